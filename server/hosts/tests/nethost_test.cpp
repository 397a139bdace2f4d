#include "server/hosts/nethost.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/netbios/netbios.h"
#include "platform/netbios/tests/netbios_fixture.h"
#include "server/core/errorsys.h"
#include "server/core/run.h"
#include "server/core/tests/test_support.h"
#include "server/core/version.h"
#include "server/hosts/host.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nbtest::nb;

void nothing() {}

// The host on LANA 0; clients on LANAs 1 and 2, all on 127.0.0.1 (the same network).
constexpr std::uint8_t CLIENT_LANA = 1;
constexpr std::uint8_t SECOND_CLIENT_LANA = 2;

// A caller of the host through the NCB layer; its receives are asynchronous so that the test
// thread can run the server's loop meanwhile.
class Caller {
public:
    Caller(const char* name, std::uint8_t lana = CLIENT_LANA) : lana_(lana) {
        std::uint8_t num = 0;
        nbtest::delete_name(name, lana_);
        added_ = nbtest::add_name(name, false, &num, lana_) == platform::NB_OK;
        std::strncpy(name_, name, sizeof name_ - 1);
    }
    ~Caller() {
        if (lsn_)
            nbtest::hang_up(lsn_, lana_);
        if (pending_)
            nbtest::wait_done(receive_);
        nbtest::delete_name(name_, lana_);
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // The call completes once the host's listen has been posted (synchronous on the layer's side).
    std::uint8_t call(const char* server = "ZADOZIV") {
        return nbtest::call(server, name_, &lsn_, lana_);
    }
    std::uint8_t send(const std::string& data) { return nbtest::send(lsn_, data, lana_); }
    std::uint8_t command(const std::string& text) { return send(text + std::string(1, '\0')); }
    void post_receive() {
        receive_ = nbtest::make(platform::NCBRECV | platform::ASYNCH, lana_);
        receive_.ncb_lsn = lsn_;
        receive_.ncb_buffer = buffer_;
        receive_.ncb_length = sizeof buffer_;
        pending_ = platform::Netbios(&receive_) == platform::NB_OK;
    }
    // Takes a completed receive: its code, and its bytes when it succeeded.
    bool take(std::uint8_t* code, std::string* message) {
        if (!pending_ || platform::ncb_completion(&receive_) == platform::NB_COMMAND_PENDING)
            return false;
        pending_ = false;
        *code = receive_.ncb_retcode;
        message->assign(reinterpret_cast<char*>(buffer_), receive_.ncb_length);
        return true;
    }
    void hang_up() {
        nbtest::hang_up(lsn_, lana_);
        lsn_ = 0;
    }
    bool added() const { return added_; }
    std::uint8_t lsn() const { return lsn_; }

private:
    std::uint8_t lana_;
    char name_[16] = {};
    bool added_ = false;
    std::uint8_t lsn_ = 0;
    platform::NCB receive_{};
    bool pending_ = false;
    unsigned char buffer_[20000];
};

class NetHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::netbios_shutdown();
        platform::NetbiosSettings settings = nbtest::fast_settings();
        settings.timeout_unit_ms = 50; // the host's session time-outs (30 units): 1.5 s
        settings.lanas = "0=127.0.0.1;1=127.0.0.1;2=127.0.0.1";
        ports_ = nbtest::free_ports();
        settings.ports = ports_.text();
        ASSERT_EQ(platform::netbios_configure(settings), "");
        ASSERT_EQ(nbtest::reset(CLIENT_LANA), platform::NB_OK);
        ASSERT_EQ(nbtest::reset(SECOND_CLIENT_LANA), platform::NB_OK);
    }
    void TearDown() override {
        if (started_) {
            server_shutdown();
            server_attach_loop(nullptr);
        }
        test_support::reset_server_state();
        platform::netbios_shutdown();
    }

    void start(const std::string& host_line, bool expect_running = true) {
        test_support::write_file(dir_.path() / "ZSYS.INI",
                                 "[HOST]\r\nMAX = 1\r\nEVENTS = 1-7\r\nHOST1 = " + host_line + "\r\n");
        ServerTable table{};
        for (ServerModule& m : table.modules)
            m = ServerModule{"", nothing, nullptr, nothing, nothing};
        table.modules[MODULE_HOST] = {"host", host_open, host_run, host_close, nothing};
        table.hooks.host_event_deliver = host_event_deliver;
        table.hooks.host_event_waiting = host_event_waiting;
        server_set_table(table);
        loop_.set_message_handler([](const platform::Message& m) { server_window_procedure(m, nullptr); });
        server_attach_loop(&loop_);
        server_window_setup(1);
        started_ = true;
        if (expect_running) {
            ASSERT_TRUE(modules_running) << log();
        }
        server_idle();
    }

    bool pump_until(const std::function<bool()>& done, int ms = 5000) {
        const std::int64_t until = platform::monotonic_ms() + ms;
        int wait = 0;
        for (;;) {
            loop_.run_once(wait);
            if (done())
                return true;
            if (platform::monotonic_ms() > until)
                return false;
            wait = server_idle() == 0 ? 0 : 2;
        }
    }
    // The next message on the caller's session.
    std::string message_of(Caller& c, std::uint8_t* code_out = nullptr) {
        c.post_receive();
        std::uint8_t code = 0xEE;
        std::string message;
        EXPECT_TRUE(pump_until([&] { return c.take(&code, &message); })) << "no answer";
        if (code_out)
            *code_out = code;
        else
            EXPECT_EQ(code, platform::NB_OK);
        return message;
    }
    std::unique_ptr<Caller> connected(const char* name) {
        auto c = std::make_unique<Caller>(name);
        EXPECT_TRUE(c->added());
        EXPECT_EQ(c->call(), platform::NB_OK);
        return c;
    }
    std::string log() {
        error_flush();
        return test_support::read_file(dir_.path() / "LOG" / "ERROR.LOG");
    }

    test_support::ScratchDir dir_;
    nbtest::Ports ports_;
    platform::EventLoop loop_;
    bool started_ = false;
};

const std::string version_answer() { return server_version() + std::string(1, '\0'); }

// ---- commands and answers ----

TEST_F(NetHostTest, DefaultsServeCommandsOfTheSystemName) {
    start("NET");
    auto c = connected("CLIENT1");
    ASSERT_EQ(c->command("GV"), platform::NB_OK);
    EXPECT_EQ(message_of(*c), version_answer());
    ASSERT_EQ(c->command("EVENT ON 2"), platform::NB_OK);
    EXPECT_EQ(message_of(*c), std::string("Y\0", 2));
    EXPECT_THAT(log(), Not(HasSubstr("netbios error")));
}

TEST_F(NetHostTest, ACommandWithoutItsZeroIsReadAsText) {
    start("NET,ZADOZIV,ZUSER,2,0");
    auto c = connected("CLIENT1");
    ASSERT_EQ(c->send("GV"), platform::NB_OK);
    EXPECT_EQ(message_of(*c), version_answer());
    // A full buffer without a zero: the host reads exactly the 5000 bytes.
    ASSERT_EQ(c->send(std::string(NET_RECEIVE_SIZE, 'X')), platform::NB_OK);
    ASSERT_EQ(c->command("GV"), platform::NB_OK);
    std::string first = message_of(*c);
    EXPECT_NE(first, "");
}

// Answers go out on the session being served: short ones in one asynchronous send, longer ones
// synchronously in messages of at most 8196 bytes that a reader joins up to the zero.
TEST_F(NetHostTest, LongAnswersGoOutInPiecesOfAtMost8196Bytes) {
    start("NET,ZADOZIV,ZUSER,2,0");
    auto c = connected("CLIENT1");
    ASSERT_EQ(c->command("GV"), platform::NB_OK);
    ASSERT_EQ(message_of(*c), version_answer());
    struct Case {
        int length;
        std::vector<std::size_t> pieces;
    };
    for (const Case& k : {Case{499, {499}}, Case{500, {500}}, Case{600, {600}}, Case{9000, {8196, 804}},
                          Case{16392, {8196, 8196}}}) {
        std::string answer(static_cast<std::size_t>(k.length) - 1, 'a');
        for (std::size_t i = 0; i < answer.size(); ++i)
            answer[i] = static_cast<char>('a' + i % 26);
        answer.push_back('\0');
        host_select(0);
        host_slot(0)->ops.answer(answer.data(), k.length);
        std::string joined;
        for (std::size_t piece : k.pieces) {
            std::string m = message_of(*c);
            EXPECT_EQ(m.size(), piece) << k.length;
            joined += m;
        }
        EXPECT_EQ(joined, answer) << k.length;
    }
    EXPECT_THAT(log(), Not(HasSubstr("netbios error")));
}

// ---- sessions ----

TEST_F(NetHostTest, ACallerThatHangsUpFreesItsSessionWithoutAnError) {
    start("NET,ZADOZIV,ZUSER,1,0");
    for (const char* name : {"CLIENT1", "CLIENT2", "CLIENT3"}) {
        auto c = connected(name);
        ASSERT_EQ(c->command("GV"), platform::NB_OK);
        EXPECT_EQ(message_of(*c), version_answer()) << name;
        c->hang_up();
        ASSERT_TRUE(pump_until([] { return !net_session_connected(0); })) << name;
    }
    EXPECT_THAT(log(), Not(HasSubstr("netbios error")));
    NetStatistics statistics{};
    ASSERT_TRUE(net_statistics(&statistics));
    EXPECT_EQ(statistics.hardware_faults, 0);
    EXPECT_EQ(statistics.communication_faults, 0);
}

TEST_F(NetHostTest, SessionsServeCallersSideBySide) {
    start("NET,ZADOZIV,ZUSER,3,0");
    auto a = connected("CLIENT1");
    auto b = connected("CLIENT2");
    ASSERT_EQ(b->command("GV"), platform::NB_OK);
    EXPECT_EQ(message_of(*b), version_answer());
    ASSERT_EQ(a->command("EVENT ON 3"), platform::NB_OK);
    EXPECT_EQ(message_of(*a), std::string("Y\0", 2));
}

// The second command may already be read with the first: it is served all the same, in order.
TEST_F(NetHostTest, CommandsSentBackToBackAreServedInOrder) {
    start("NET,ZADOZIV,ZUSER,1,0");
    auto c = connected("CLIENT1");
    ASSERT_EQ(c->command("GV"), platform::NB_OK);
    EXPECT_EQ(message_of(*c), version_answer());
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(c->command("EVENT ON 3"), platform::NB_OK);
        ASSERT_EQ(c->command("GV"), platform::NB_OK);
        ASSERT_EQ(c->command("EVENT OFF 3"), platform::NB_OK);
        EXPECT_EQ(message_of(*c), std::string("Y\0", 2)) << round;
        EXPECT_EQ(message_of(*c), version_answer()) << round;
        EXPECT_EQ(message_of(*c), std::string("Y\0", 2)) << round;
    }
    EXPECT_THAT(log(), Not(HasSubstr("netbios error")));
}

// A caller that sends nothing: its receive times out, the time-out is logged and the session is
// hung up and listens again.
TEST_F(NetHostTest, ASilentCallerIsHungUpAfterTheReceiveTimeOut) {
    start("NET,ZADOZIV,ZUSER,1,0");
    auto silent = connected("SILENT");
    std::uint8_t code = 0;
    std::string message;
    silent->post_receive();
    ASSERT_TRUE(pump_until([&] { return silent->take(&code, &message); }, 10000));
    EXPECT_NE(code, platform::NB_OK);
    EXPECT_THAT(log(), HasSubstr("Host netbios error: '05':'NB_COMMAND_TIMED_OUT'."));
    auto c = connected("CLIENT2");
    ASSERT_EQ(c->command("GV"), platform::NB_OK);
    EXPECT_EQ(message_of(*c), version_answer());
}

// A message longer than the receive buffer: the host logs the code and hangs the caller up, so the
// rest of the message is never read as a command; the session serves the next caller.
TEST_F(NetHostTest, AnOverLongMessageEndsItsSession) {
    start("NET,ZADOZIV,ZUSER,1,0");
    auto big = connected("BIG");
    ASSERT_EQ(big->send(std::string(60000, 'G')), platform::NB_OK);
    std::uint8_t code = 0;
    std::string message = message_of(*big, &code);
    EXPECT_THAT(code, ::testing::AnyOf(platform::NB_SESSION_CLOSED, platform::NB_SESSION_ENDED_ABNORMALLY));
    EXPECT_EQ(message, "");
    EXPECT_THAT(log(), HasSubstr("Host netbios error: '06':'NB_MESSAGE_INCOMPLETE'."));
    auto c = connected("CLIENT2");
    ASSERT_EQ(c->command("GV"), platform::NB_OK);
    EXPECT_EQ(message_of(*c), version_answer());
}

// Raw session packets that break the protocol, and stray datagrams: the host answers none of them
// and keeps serving its other callers.
TEST_F(NetHostTest, MalformedPacketsAreNotServed) {
    start("NET,ZADOZIV,ZUSER,3,0");
    auto c = connected("CLIENT1");
    struct Bad {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool after_request;
    };
    std::vector<std::uint8_t> bad_name = nbtest::raw_request(nb("ZADOZIV"), nb("RAW"));
    bad_name[5] = 'z';
    std::vector<std::uint8_t> beyond = nbtest::raw_message("GV");
    beyond[2] = 0x40; // 16386 bytes announced, 3 sent
    std::vector<std::uint8_t> wrong_type = nbtest::raw_message("GV");
    wrong_type[0] = 0x87;
    const Bad cases[] = {
        {"wrong type before the request", wrong_type, false},
        {"badly encoded name", bad_name, false},
        {"wrong type in the session", wrong_type, true},
        {"length beyond the packet", beyond, true},
    };
    for (const Bad& k : cases) {
        const int s = nbtest::raw_connect(ports_.session);
        ASSERT_GE(s, 0) << k.what;
        if (k.after_request) {
            nbtest::raw_send(s, nbtest::raw_request(nb("ZADOZIV"), nb("RAW")));
            std::vector<std::uint8_t> response;
            ASSERT_TRUE(pump_until([&] {
                std::uint8_t b[4];
                const long n = ::recv(s, b, sizeof b, MSG_DONTWAIT);
                if (n > 0)
                    response.insert(response.end(), b, b + n);
                return response.size() >= 4;
            })) << k.what;
            EXPECT_EQ(response[0], 0x82) << k.what;
        }
        nbtest::raw_send(s, k.bytes);
        if (!k.after_request)
            nbtest::raw_udp(ports_.datagram, k.bytes);
        else
            ::shutdown(s, SHUT_WR);
        // Whatever the host makes of it, the caller's bytes get no answer.
        std::vector<std::uint8_t> got;
        pump_until([&] {
            std::uint8_t b[64];
            const long n = ::recv(s, b, sizeof b, MSG_DONTWAIT);
            if (n > 0)
                got.insert(got.end(), b, b + n);
            return n == 0;
        }, 500);
        EXPECT_TRUE(got.empty() || got[0] != 0x00) << k.what << ": a session message came back";
        ::close(s);
        ASSERT_EQ(c->command("GV"), platform::NB_OK) << k.what;
        EXPECT_EQ(message_of(*c), version_answer()) << k.what;
    }
    EXPECT_THAT(log(), Not(HasSubstr("Host netbios error: '06'")));
}

// ---- events ----

TEST_F(NetHostTest, EventsReachEveryClientOfTheGroupName) {
    start("NET,ZADOZIV,ZUSER,2,0");
    struct Listener {
        platform::NCB ncb{};
        unsigned char buffer[600];
    };
    Listener listeners[2];
    const std::uint8_t lanas[2] = {CLIENT_LANA, SECOND_CLIENT_LANA};
    for (int i = 0; i < 2; ++i) {
        std::uint8_t num = 0;
        ASSERT_EQ(nbtest::add_name("ZADOZIV", true, &num, lanas[i]), platform::NB_OK);
        listeners[i].ncb = nbtest::make(platform::NCBDGRECV | platform::ASYNCH, lanas[i]);
        listeners[i].ncb.ncb_num = num;
        listeners[i].ncb.ncb_buffer = listeners[i].buffer;
        listeners[i].ncb.ncb_length = sizeof listeners[i].buffer;
        ASSERT_EQ(platform::Netbios(&listeners[i].ncb), platform::NB_OK);
    }
    host_event_raise(1, 2, "TICKET 17");
    ASSERT_TRUE(pump_until([&] {
        host_event_deliver();
        return platform::ncb_completion(&listeners[0].ncb) != platform::NB_COMMAND_PENDING &&
               platform::ncb_completion(&listeners[1].ncb) != platform::NB_COMMAND_PENDING;
    }));
    for (Listener& l : listeners) {
        EXPECT_EQ(l.ncb.ncb_retcode, platform::NB_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(l.buffer), l.ncb.ncb_length),
                  std::string("EVENT 1 3 TICKET 17\0", 20));
        EXPECT_EQ(std::memcmp(l.ncb.ncb_callname, nb("ZUSER").data(), 16), 0);
    }
}

// ---- set-up ----

struct SetupCase {
    const char* line;
    int error;
    const char* text;
};

class NetHostSetup : public NetHostTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(NetHostSetup, IsReportedAndTheHostDoesNothing) {
    start(GetParam().line, false);
    EXPECT_THAT(log(), HasSubstr(" " + std::to_string(GetParam().error) + ":"));
    EXPECT_THAT(log(), HasSubstr(GetParam().text));
    // Neither name stays registered.
    EXPECT_NE(nbtest::add_name("ZADOZIV", false, nullptr, 0), platform::NB_DUPLICATE_LOCAL_NAME);
    EXPECT_NE(nbtest::add_name("ZUSER", false, nullptr, 0), platform::NB_DUPLICATE_LOCAL_NAME);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, NetHostSetup,
    ::testing::Values(
        SetupCase{"NET,ZADOZIV,ZUSER,31,0", 296,
                  "INI file, host settings for NET has incorrect value(s) in 'ZADOZIV,ZUSER,31,0'. Format is "
                  "'HOSTx=NET,system_name,user_name,sessions,lan_number (NET,ZADOZIV,ZUSER,10,0)'"},
        SetupCase{"NET,ZADOZIV,ZUSER,0,0", 296, "incorrect value(s) in 'ZADOZIV,ZUSER,0,0'"},
        SetupCase{"NET,ZADOZIV,ZUSER,x", 296, "incorrect value(s) in 'ZADOZIV,ZUSER,x'"},
        SetupCase{"NET,ZADOZIV,ZUSER,10,3", 530,
                  "Error in Net connection, Lana_num '3' not Present, change z in HOSTx=NET,ZADOZIV,ZUSER,yy,z to one "
                  "of '0,1,2'"},
        SetupCase{"NET,ABCDEFGHIJKLMNO", 455,
                  "INI file, host settings for NET has incorrect Server name or too long name 'ABCDEFGHIJKLMNO'."},
        SetupCase{"NET,ZADOZIV,ABCDEFGHIJKLMNO", 456,
                  "INI file, host settings for NET has incorrect My name or too long name 'ABCDEFGHIJKLMNO'."}));

} // namespace
