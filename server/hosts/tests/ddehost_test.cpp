#include "server/hosts/ddehost.h"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/dde/dde.h"
#include "platform/dde/tests/private_bus.h"
#include "platform/event_loop.h"
#include "server/core/errorsys.h"
#include "server/core/run.h"
#include "server/core/tests/test_support.h"
#include "server/core/version.h"
#include "server/hosts/host.h"

namespace dde = platform::dde;

namespace {

void nothing() {}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    std::string s(bytes.begin(), bytes.end());
    return s.substr(0, s.find('\0'));
}

// A client of "NuvraSys" on the test's thread. Its synchronous transactions serve every instance
// of the thread meanwhile, the server's too, as a modal loop would.
class Client {
public:
    Client() {
        dde::initialize(
            &inst_,
            [this](std::uint32_t type, std::uint32_t, dde::Hconv, dde::Hsz, dde::Hsz item, dde::Hdata data,
                   std::uintptr_t, std::uintptr_t) -> dde::Hdata {
                if (type == dde::XTYP_ADVDATA) {
                    advised.push_back(dde::query_string(inst_, item) + ": " + text_of(dde::data_bytes(data)));
                    return dde::DDE_FACK;
                }
                if (type == dde::XTYP_DISCONNECT) conv_ = 0;
                return 0;
            },
            dde::APPCMD_CLIENTONLY);
    }
    ~Client() {
        if (inst_) dde::uninitialize(inst_);
    }
    bool connect(const std::string& topic = "API") {
        conv_ = dde::connect(inst_, hsz("NuvraSys"), hsz(topic));
        return conv_ != 0;
    }
    dde::Hdata transact(std::uint32_t type, const std::string& item, const std::string& data = {},
                        std::uint32_t format = dde::CF_TEXT) {
        std::uint32_t result = 0;
        return dde::client_transaction(data.empty() ? nullptr : data.data(), static_cast<std::uint32_t>(data.size()),
                                       conv_, hsz(item), format, type, 2000, &result);
    }
    bool poke(const std::string& command) { return transact(dde::XTYP_POKE, "Command", command + '\0') != 0; }
    // The text of a request, "<none>" without data.
    std::string request(const std::string& item) {
        dde::Hdata h = transact(dde::XTYP_REQUEST, item);
        if (!h) return "<none>";
        std::string s = text_of(dde::data_bytes(h));
        dde::free_data_handle(h);
        return s;
    }
    bool advise(const std::string& item) { return transact(dde::XTYP_ADVSTART, item) != 0; }
    dde::Hconv conv() const { return conv_; }

    std::vector<std::string> advised;

private:
    dde::Hsz hsz(const std::string& text) {
        // The handles live as long as the instance.
        return dde::create_string_handle(inst_, text);
    }

    dde::Instance inst_ = 0;
    dde::Hconv conv_ = 0;
};

ddetest::PrivateBus* bus = nullptr;

// The host manager with HOST1 = DDE on the real main loop functions, the loop run on the test's thread.
class DdeHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!bus) {
            bus = new ddetest::PrivateBus;
            ASSERT_TRUE(bus->start_as_session());
        }
    }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        if (started_) {
            server_shutdown();
            server_attach_loop(nullptr);
        }
        test_support::reset_server_state();
    }
    void start(const std::string& hosts = "MAX = 1\r\nHOST1 = DDE") {
        test_support::write_file(dir_.path() / "ZSYS.INI", "[HOST]\r\nEVENTS = 1-7\r\n" + hosts + "\r\n");
        ServerTable table{};
        for (ServerModule& m : table.modules)
            m = ServerModule{"", nothing, nullptr, nothing, nothing};
        table.modules[MODULE_HOST] = {"host", host_open, host_run, host_close, nothing};
        table.hooks.host_event_deliver = host_event_deliver;
        table.hooks.host_event_waiting = host_event_waiting;
        server_set_table(table);
        server_attach_loop(&loop_);
        server_window_setup(1);
        started_ = true;
        ASSERT_TRUE(modules_running) << log();
        server_idle();
    }
    // Runs the loop until done() or 5 s have passed.
    bool pump_until(const std::function<bool()>& done) {
        std::int64_t until = platform::monotonic_ms() + 5000;
        while (!done()) {
            if (platform::monotonic_ms() > until) return false;
            loop_.run_once(server_idle() == 0 ? 0 : 5);
        }
        return true;
    }
    void raise_event(int event, int unit, const char* text) {
        host_event_raise(event, unit, text);
        host_event_deliver();
    }
    std::string log() {
        error_flush();
        return test_support::read_file(dir_.path() / "LOG" / "ERROR.LOG");
    }

    test_support::ScratchDir dir_;
    platform::EventLoop loop_;
    bool started_ = false;
};

TEST_F(DdeHostTest, ItemsReadTheirInitialTextsBeforeAnyCommand) {
    start();
    Client c;
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.request("Answer"), "No Answer Ready");
    EXPECT_EQ(c.request("Event"), "No Event Ready");
    EXPECT_EQ(c.request("Command"), "No Command Ready");
}

TEST_F(DdeHostTest, SystemAndTopicLists) {
    start();
    struct Case {
        const char* topic;
        const char* item;
        std::string text;
    };
    const Case cases[] = {
        {"System", "Topics", "API\tSystem"},
        {"System", "SysItems", "Help\tSysItems\tTopics\tFormats\tTopicItemList"},
        {"System", "TopicItemList", "Help\tSysItems\tTopics\tFormats\tTopicItemList"},
        {"System", "Formats", "TEXT"},
        {"System", "Help",
         "DDE Help for the Nuvra System Server Service.\r\n\tPoke a Command as 'API!Command'.\r\n"
         "\tRequest on 'API!<items>'.\r\n\tItems are: 'Command, Answer, Event'."},
        {"API", "TopicItemList", "Event\tAnswer\tCommand\tFormats\tTopicItemList"},
        {"API", "Formats", "TEXT"},
        {"API", "Help", "<none>"},
        {"System", "Answer", "<none>"},
    };
    for (const Case& k : cases) {
        Client c;
        ASSERT_TRUE(c.connect(k.topic)) << k.topic;
        EXPECT_EQ(c.request(k.item), k.text) << k.topic << "!" << k.item;
    }
}

TEST_F(DdeHostTest, UnknownTopicsItemsAndFormatsAreRefused) {
    start();
    Client other;
    EXPECT_FALSE(other.connect("Printers"));
    Client c;
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.transact(dde::XTYP_POKE, "Answer", std::string("GV", 3)), 0u) << "Answer takes no poke";
    EXPECT_EQ(c.transact(dde::XTYP_POKE, "Command", std::string("GV", 3), dde::CF_OEMTEXT), 0u);
    EXPECT_EQ(c.transact(dde::XTYP_ADVSTART, "Nothing"), 0u);
    EXPECT_EQ(c.transact(dde::XTYP_EXECUTE, "", std::string("GV", 3)), 0u);
    EXPECT_EQ(c.request("Command"), "No Command Ready") << "no refused poke was served";
}

TEST_F(DdeHostTest, PokeThenRequestReadsTheAnswerToTheCommand) {
    start();
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.poke("GV"));
    EXPECT_EQ(c.request("Answer"), server_version());
    EXPECT_EQ(c.request("Command"), "GV");
    // A poke without a terminating zero is served the same.
    ASSERT_NE(c.transact(dde::XTYP_POKE, "Command", "EVENT ON 3"), 0u);
    EXPECT_EQ(c.request("Answer"), "Y");
    EXPECT_TRUE(host_event_enabled(3));
}

TEST_F(DdeHostTest, AdviseLoopsReceiveAnswersAndEvents) {
    start();
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.advise("Answer"));
    ASSERT_TRUE(c.advise("Event"));
    ASSERT_TRUE(c.advise("Command"));
    ASSERT_TRUE(c.poke("GV"));
    // The session answers inside the poke: the advise data is there when the poke returns.
    EXPECT_EQ(c.advised, (std::vector<std::string>{std::string("Answer: ") + server_version(), "Command: GV"}));
    c.advised.clear();

    raise_event(3, 0, "out of tickets");
    ASSERT_TRUE(pump_until([&] {
        dde::pump(0);
        return !c.advised.empty();
    }));
    EXPECT_EQ(c.advised, std::vector<std::string>{"Event: EVENT 3 1 out of tickets"});
    EXPECT_EQ(c.request("Event"), "EVENT 3 1 out of tickets");
}

TEST_F(DdeHostTest, ALongAnswerThenAShortOneReadsAsTheShortOne) {
    start();
    Client c;
    ASSERT_TRUE(c.connect());
    host_select(0);
    host_answer(std::string(3000, 'L').c_str());
    EXPECT_EQ(c.request("Answer"), std::string(3000, 'L'));
    host_answer("Y");
    EXPECT_EQ(c.request("Answer"), "Y");
}

TEST_F(DdeHostTest, AnOverlongEventLineIsCutAtTheBuffer) {
    start();
    Client c;
    ASSERT_TRUE(c.connect());
    raise_event(1, 9, std::string(499, 'x').c_str());
    std::string line = "EVENT 1 10 " + std::string(499, 'x');
    EXPECT_EQ(c.request("Event"), line.substr(0, DDE_EVENT_BUFFER_SIZE - 1));
}

TEST_F(DdeHostTest, AnOverlongCommandIsCutToTheBuffer) {
    start();
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.poke("SETS X " + std::string(DDE_COMMAND_BUFFER_SIZE + 100, 'a')));
    EXPECT_EQ(c.request("Command").size(), static_cast<std::size_t>(DDE_COMMAND_BUFFER_SIZE));
}

TEST_F(DdeHostTest, AClientVanishingMidAdviseLeavesTheOthersServed) {
    start();
    Client stays;
    ASSERT_TRUE(stays.connect());
    ASSERT_TRUE(stays.advise("Answer"));

    std::string out = bus->dir() + "/vanishing.out";
    platform::ChildProcess vanishing;
    ASSERT_TRUE(vanishing.start({DDE_PEER, "advise", "NuvraSys"}, {}, out));
    ASSERT_TRUE(pump_until([&] { return test_support::read_file(out).find("ready\n") != std::string::npos; }));
    host_select(0);
    host_answer("to both");
    ASSERT_TRUE(pump_until([&] {
        dde::pump(0);
        return test_support::read_file(out).find("ADVDATA to both") != std::string::npos && stays.advised.size() == 1;
    }));

    vanishing.send_signal(SIGKILL);
    vanishing.wait(5000);
    // The server learns of it from the bus; the one left still gets every answer.
    ASSERT_EQ(dde_host_conversations(), 2);
    ASSERT_TRUE(pump_until([] { return dde_host_conversations() == 1; }));
    for (int i = 0; i < 5; ++i) {
        host_select(0);
        host_answer(("to one " + std::to_string(i)).c_str());
    }
    ASSERT_TRUE(pump_until([&] {
        dde::pump(0);
        return stays.advised.size() == 6;
    }));
    EXPECT_EQ(stays.advised.back(), "Answer: to one 4");
    ASSERT_TRUE(stays.poke("GV"));
    EXPECT_EQ(stays.request("Answer"), server_version());
}

TEST_F(DdeHostTest, ClosingTheHostEndsConversationsAndFreesTheName) {
    start();
    Client c;
    ASSERT_TRUE(c.connect());
    server_shutdown();
    started_ = false;
    ASSERT_TRUE(pump_until([&] {
        dde::pump(0);
        return c.conv() == 0;
    })) << "the client saw the conversation end";
    Client later;
    EXPECT_FALSE(later.connect());
    server_attach_loop(nullptr);
}

TEST_F(DdeHostTest, OnlyOneSlotServesTheName) {
    start("MAX = 2\r\nHOST1 = DDE\r\nHOST2 = DDE");
    EXPECT_NE(log().find("host '2' does nothing"), std::string::npos) << log();
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.poke("GV"));
    EXPECT_EQ(c.request("Answer"), server_version());
}

// Without a session bus the host says why once and the server runs on.
TEST_F(DdeHostTest, WithoutABusTheHostSaysSoAndDoesNothing) {
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime_dir = runtime ? runtime : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    start();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (runtime) setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    EXPECT_EQ(dde_host_instance(), 0u);
    EXPECT_FALSE(error_pending());
    const std::string text = log();
    EXPECT_NE(text.find("DDE service 'NuvraSys' is not available"), std::string::npos) << text;
    EXPECT_NE(text.find("299"), std::string::npos) << text;
    raise_event(1, 0, "nobody listens");
    host_select(0);
    host_answer("nobody asks");
    server_idle();
    EXPECT_FALSE(error_pending());
    Client c;
    EXPECT_FALSE(c.connect());
}

} // namespace
