// The DDE transport against a DDE server of the test's own on a private bus. The server runs on the
// test's thread: the transport's synchronous transactions serve it while they wait.
#include "api/dde.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/nuvra_error.h"
#include "api/nvapi32.h"
#include "api/nvapi_state.h"
#include "api/tests/support.h"
#include "platform/dde/tests/private_bus.h"

namespace dde = platform::dde;

namespace {

// "NuvraSys", topic "API": pokes on "Command" are recorded and answered with poke_result; a request
// on "Answer" gives `answer` (none when has_answer is false); "Event" takes advise links and
// post_event() pushes a text to them.
class FakeServer {
public:
    FakeServer() {
        dde::initialize(
            &inst_,
            [this](std::uint32_t type, std::uint32_t, dde::Hconv conv, dde::Hsz h1, dde::Hsz h2, dde::Hdata data,
                   std::uintptr_t, std::uintptr_t) { return on(type, conv, h1, h2, data); },
            dde::APPCLASS_STANDARD);
        api_ = dde::create_string_handle(inst_, "API");
        event_ = dde::create_string_handle(inst_, "Event");
        served_ = dde::name_service(inst_, dde::create_string_handle(inst_, "NuvraSys"), dde::DNS_REGISTER);
    }
    ~FakeServer() {
        if (inst_) dde::uninitialize(inst_);
    }
    bool served() const { return served_; }
    void post_event(const std::string& text) {
        event_text_ = text;
        dde::post_advise(inst_, api_, event_);
    }
    // Ends every conversation from the server's side.
    void end_conversations() {
        for (dde::Hconv c : convs_)
            dde::disconnect(c);
        convs_.clear();
    }
    int connects = 0;
    std::vector<std::string> pokes;
    std::string answer = "Y";
    bool has_answer = true;
    dde::Hdata poke_result = dde::DDE_FACK;

private:
    dde::Hdata on(std::uint32_t type, dde::Hconv conv, dde::Hsz h1, dde::Hsz h2, dde::Hdata data) {
        const std::string item = dde::query_string(inst_, h2);
        switch (type) {
        case dde::XTYP_CONNECT:
            return dde::cmp_string_handles(h1, api_) == 0;
        case dde::XTYP_CONNECT_CONFIRM:
            ++connects;
            convs_.push_back(conv);
            return 0;
        case dde::XTYP_POKE: {
            std::vector<std::uint8_t> b = dde::data_bytes(data);
            pokes.emplace_back(b.begin(), b.end());
            return poke_result;
        }
        case dde::XTYP_REQUEST:
            if (item != "Answer" || !has_answer) return 0;
            return text(answer, h2);
        case dde::XTYP_ADVSTART:
            return item == "Event";
        case dde::XTYP_ADVREQ:
            return text(event_text_, h2);
        default:
            return 0;
        }
    }
    dde::Hdata text(const std::string& s, dde::Hsz item) {
        return dde::create_data_handle(inst_, s.c_str(), static_cast<std::uint32_t>(s.size() + 1), 0, item,
                                       dde::CF_TEXT, 0);
    }

    dde::Instance inst_ = 0;
    dde::Hsz api_ = 0;
    dde::Hsz event_ = 0;
    bool served_ = false;
    std::string event_text_;
    std::vector<dde::Hconv> convs_;
};

ddetest::PrivateBus* bus = nullptr;

class DdeTransportTest : public apitest::ApiTest {
protected:
    static void SetUpTestSuite() {
        bus = new ddetest::PrivateBus;
        ASSERT_TRUE(bus->start_as_session());
    }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void SetUp() override {
        ApiTest::SetUp();
        write_settings("DDE");
        NuvraSetEventHandler(apitest::record_event);
        apitest::clear_events();
    }
    void TearDown() override {
        NuvraDisconnect();
        ApiTest::TearDown();
    }
    std::string command(const char* text, int* result = nullptr) {
        char answer[600] = "old";
        int r = NuvraCommandAnswer(text, static_cast<int32_t>(std::strlen(text) + 1), answer, sizeof answer);
        if (result) *result = r;
        return answer;
    }
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const std::string& line : trace())
            if (line.rfind("Error:", 0) == 0) out.push_back(line.substr(line.find('(')));
        return out;
    }
    // Serves the thread's DDE traffic (the transport's instance and the fake server) until n events
    // were delivered; bounded.
    std::vector<apitest::SeenEvent> pump_events(std::size_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            dde::pump(10);
            auto seen = apitest::wait_events(0, 0);
            if (seen.size() >= n) return seen;
        }
        return apitest::wait_events(0, 0);
    }
};

TEST_F(DdeTransportTest, WithNoServerBeginFailsWith2025AndACommandAnswersEmpty) {
    EXPECT_EQ(NuvraBegin(), 0);
    int result = 0;
    EXPECT_EQ(command("GV", &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "(2025)\tError in DDE communication, Probably no program running as server",
                            "(2025)\tError in DDE communication, Probably no program running as server"}));
}

TEST_F(DdeTransportTest, WithoutABusBeginFailsWith2025AtOnce) {
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime_dir = runtime ? runtime : "";
    unsetenv("XDG_RUNTIME_DIR");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NuvraBegin(), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (runtime) setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    EXPECT_LT(waited, std::chrono::seconds(4)) << "no connect wait without a bus";
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "(2025)\tError in DDE communication, Probably no program running as server"}));
    EXPECT_NE(trace_text().find("DDE: "), std::string::npos) << "the trace says why";
}

TEST_F(DdeTransportTest, ACommandIsOnePokeAndOneRequest) {
    FakeServer server;
    ASSERT_TRUE(server.served());
    server.answer = "TP 78.14 Z71";
    EXPECT_EQ(command("FPRN 1 GV"), "TP 78.14 Z71");
    EXPECT_EQ(server.pokes, std::vector<std::string>{std::string("FPRN 1 GV", 10)});
    EXPECT_EQ(command("GV"), "TP 78.14 Z71");
    EXPECT_EQ(server.connects, 1) << "the conversation stays open across sessions";
}

TEST_F(DdeTransportTest, AnAnswerLongerThanTheBufferIsCutWithItsZero) {
    FakeServer server;
    server.answer = std::string(700, 'a');
    EXPECT_EQ(command("GV"), std::string(599, 'a'));
}

TEST_F(DdeTransportTest, RefusalsAreNumberedErrors) {
    FakeServer server;
    server.poke_result = dde::DDE_FNOTPROCESSED;
    int result = 1;
    EXPECT_EQ(command("GV", &result), "");
    EXPECT_EQ(result, 0);
    server.poke_result = dde::DDE_FACK;
    server.has_answer = false;
    EXPECT_EQ(command("GV", &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "(2027)\tError in DDE transaction Command Answer, Command failed, due to 'DMLERR_NOTPROCESSED'",
                  "(2026)\tError in DDE transaction Command Answer, No answer, due to 'DMLERR_NOTPROCESSED'"}));
}

TEST_F(DdeTransportTest, EventsArriveThroughTheAdviseLink) {
    FakeServer server;
    // The advise link starts asynchronously at the first session: a command later it is there.
    ASSERT_EQ(command("GV"), "Y");
    struct Case {
        std::string data;
        bool delivered;
        std::int32_t code;
        std::string text;
    };
    const Case cases[] = {
        {"EVENT 3 1 out of tickets", true, 3 * 256 + 0, "out of tickets"},
        {"EVENT 0 1 zero high part", false, 0, ""},
        {"EVENT 3 0 zero unit", false, 0, ""},
        {"EVENT 3 2", false, 0, ""},
        {"garbage", false, 0, ""},
        {"EVENT 7 12 " + std::string(600, 'x'), true, 7 * 256 + 11, std::string(519 - 11, 'x')},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        server.post_event(c.data);
        if (c.delivered) ++expected;
        // A delivered marker behind each case shows that the case itself delivered nothing more.
        server.post_event("EVENT 1 1 marker");
        ++expected;
        auto seen = pump_events(expected);
        ASSERT_EQ(seen.size(), expected) << c.data;
        if (c.delivered) {
            EXPECT_EQ(seen[expected - 2].code, c.code) << c.data;
            EXPECT_EQ(seen[expected - 2].text, c.text.substr(0, 499)) << c.data;
        }
    }
}

TEST_F(DdeTransportTest, AfterTheServerEndsTheConversationTheNextSessionConnectsAgain) {
    FakeServer server;
    EXPECT_EQ(command("GV"), "Y");
    server.end_conversations();
    // The disconnect notice reaches the transport while its thread serves messages; on a loaded
    // machine the bus may pass it on only after the next command has gone to the ended conversation.
    auto* transport = dynamic_cast<CProtocol_DDE*>(ApiTransport());
    ASSERT_NE(transport, nullptr);
    for (int i = 0; i < 500 && transport->Conversation(); ++i)
        dde::pump(10);
    EXPECT_EQ(command("GV"), "Y");
    EXPECT_EQ(server.connects, 2);
    server.post_event("EVENT 2 1 after the reconnection");
    auto seen = pump_events(1);
    ASSERT_EQ(seen.size(), 1u) << "the advise link was started again";
    EXPECT_EQ(seen[0].code, 2 * 256);
}

TEST_F(DdeTransportTest, AfterTheServerRestartsTheNextSessionConnectsAgain) {
    auto server = std::make_unique<FakeServer>();
    EXPECT_EQ(command("GV"), "Y");
    server.reset();
    // The disconnect notice reaches the transport while its thread serves messages.
    auto* transport = dynamic_cast<CProtocol_DDE*>(ApiTransport());
    ASSERT_NE(transport, nullptr);
    for (int i = 0; i < 500 && transport->Conversation(); ++i)
        dde::pump(10);
    EXPECT_EQ(transport->Conversation(), 0u);
    server = std::make_unique<FakeServer>();
    ASSERT_TRUE(server->served());
    EXPECT_EQ(command("GV"), "Y");
    EXPECT_TRUE(errors().empty()) << trace_text();
}

TEST(DdeErrorNames, SpellingsOfTheMessages) {
    EXPECT_STREQ(DdeErrorName(0), "");
    EXPECT_STREQ(DdeErrorName(0x4000), "ADVACKTIMEOUT");
    EXPECT_STREQ(DdeErrorName(0x4003), "DMLERR_DLL_NOT_INITIALZIED");
    EXPECT_STREQ(DdeErrorName(0x4011), "DMLERR_UNFOUND_QUEUE_ID");
    EXPECT_STREQ(DdeErrorName(0x4012), "");
}

} // namespace
