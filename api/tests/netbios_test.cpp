#include "api/netbios.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/nuvra_error.h"
#include "api/nvapi32.h"
#include "api/tests/support.h"
#include "platform/netbios/tests/netbios_fixture.h"

namespace {

using namespace platform;

// LANA 0 is a network of its own (other ports) where nobody serves; LANAs 1 and 2 share one, the
// server's on an address of its own.
constexpr std::uint8_t SERVER_LANA = 2;

// A server on LANA 2: the group name ZADOZIV, the unique name ZSRV.
// "GV" is answered "V1"; "LONG" with 9000 bytes sent as 8196 + 804, as the NET host does.
class Responder {
public:
    Responder() { open(); }
    ~Responder() { close(); }
    // Ends every session and starts again, as a restarted server.
    void restart() {
        close();
        open();
    }
    void event(const std::string& text) {
        NCB n = nbtest::make(NCBDGSEND, SERVER_LANA);
        n.ncb_num = user_number_;
        std::memcpy(n.ncb_callname, nbtest::nb("ZADOZIV").data(), 16);
        std::string bytes = text + std::string(1, '\0');
        n.ncb_buffer = reinterpret_cast<unsigned char*>(bytes.data());
        n.ncb_length = static_cast<std::uint16_t>(bytes.size());
        ASSERT_EQ(Netbios(&n), NB_OK);
    }

private:
    void open() {
        ASSERT_EQ(nbtest::reset(SERVER_LANA), NB_OK);
        ASSERT_EQ(nbtest::add_name("ZADOZIV", true, nullptr, SERVER_LANA), NB_OK);
        ASSERT_EQ(nbtest::add_name("ZSRV", false, &user_number_, SERVER_LANA), NB_OK);
        stop_ = false;
        for (std::thread& t : threads_)
            t = std::thread([this] { run(); });
        wait_for_listens();
    }
    // Until every listen is posted: a call made before would be rejected.
    void wait_for_listens() {
        for (int i = 0; i < 500; ++i) {
            struct {
                SessionHeader header;
                SessionBuffer sessions[8];
            } status{};
            NCB n = nbtest::make(NCBSSTAT, SERVER_LANA);
            std::memcpy(n.ncb_name, nbtest::nb("ZADOZIV").data(), 16);
            n.ncb_buffer = reinterpret_cast<unsigned char*>(&status);
            n.ncb_length = sizeof status;
            int listening = 0;
            if (Netbios(&n) == NB_OK)
                for (int s = 0; s < status.header.num_sess; ++s)
                    listening += status.sessions[s].state == LISTEN_OUTSTANDING;
            if (listening == static_cast<int>(std::size(threads_)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        FAIL() << "the server's listens were not posted";
    }
    void close() {
        stop_ = true;
        NCB n = nbtest::make(NCBRESET, SERVER_LANA);
        n.ncb_lsn = 1; // frees the LANA: the waiting listen or receive ends
        Netbios(&n);
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }
    void run() {
        while (!stop_) {
            NCB listen = nbtest::make(NCBLISTEN, SERVER_LANA);
            std::memcpy(listen.ncb_name, nbtest::nb("ZADOZIV").data(), 16);
            std::memcpy(listen.ncb_callname, nbtest::star().data(), 16);
            if (Netbios(&listen) != NB_OK)
                return;
            for (;;) {
                std::string command;
                if (nbtest::receive(listen.ncb_lsn, &command, 5000, SERVER_LANA) != NB_OK)
                    break;
                if (command == std::string("LONG\0", 5)) {
                    std::string answer(8999, 'L');
                    answer.push_back('\0');
                    nbtest::send(listen.ncb_lsn, answer.substr(0, 8196), SERVER_LANA);
                    nbtest::send(listen.ncb_lsn, answer.substr(8196), SERVER_LANA);
                } else {
                    nbtest::send(listen.ncb_lsn, std::string("V1\0", 3), SERVER_LANA);
                }
            }
            nbtest::hang_up(listen.ncb_lsn, SERVER_LANA);
        }
    }

    std::uint8_t user_number_ = 0;
    std::atomic<bool> stop_{false};
    // A listen for each session a command may open with its retries: a client calls again as soon
    // as it has hung up, before the thread that served it has listened again.
    std::thread threads_[6];
};

class NetbiosClientTest : public apitest::ApiTest {
protected:
    void SetUp() override {
        apitest::ApiTest::SetUp();
        netbios_shutdown();
        NetbiosSettings settings = nbtest::fast_settings();
        // A name query is answered by the client's own LANA and by the server's: on a loaded
        // machine the second answer may come later than the fast settings keep a query open.
        settings.query_interval_ms = 200;
        const nbtest::Ports lonely = nbtest::free_ports();
        settings.lanas = "0=127.0.0.1@" + lonely.text() + ";1=127.0.0.1;2=127.0.0.2";
        settings.ports = nbtest::free_ports().text();
        ASSERT_EQ(netbios_configure(settings), "");
    }
    void TearDown() override {
        netbios_shutdown();
        netbios_configure(NetbiosSettings{});
        apitest::ApiTest::TearDown();
    }
    std::string exchange(CProtocol_netbios& t, const char* command, int size = 20000) {
        std::vector<char> answer(static_cast<std::size_t>(size), 'x');
        t.Begin();
        t.CommandAnswer(command, static_cast<int>(std::strlen(command)) + 1, answer.data(), size);
        t.End();
        return std::string(answer.data());
    }
};

TEST_F(NetbiosClientTest, NetAloneTakesTheDefaults) {
    CProtocol_netbios t(nullptr);
    EXPECT_EQ(t.ServerName(), "ZADOZIV");
    EXPECT_EQ(t.TerminalName(), "ZUSER");
    EXPECT_EQ(t.Lana(), 0);
    EXPECT_EQ(t.TimeOutUnits(), 2);
    EXPECT_NE(t.ServerNumber(), 0);
    EXPECT_NE(t.TerminalNumber(), 0);
}

TEST_F(NetbiosClientTest, AMissingLanaNamesTheLanasThere) {
    try {
        CProtocol_netbios t("ZADOZIV,ZUSER,5");
        ADD_FAILURE() << "built";
    } catch (const CXNuvraError& e) {
        EXPECT_EQ(e.number, 2000);
        EXPECT_EQ(e.text, "Error in NET connection, Lana_num '5' not Present, change x in NET,ZADOZIV,ZUSER,x to one "
                          "of '0,1,2'");
    }
}

TEST_F(NetbiosClientTest, TheLanaSearchKeepsTheFirstLanaWhereTheServerAnswers) {
    Responder server;
    CProtocol_netbios t(" ZADOZIV,CLIENT,-7");
    EXPECT_EQ(t.Lana(), 1);
    EXPECT_EQ(exchange(t, "GV"), "V1");
}

TEST_F(NetbiosClientTest, TheLanaSearchFailsWithTheLastCodeWhenNobodyAnswers) {
    try {
        CProtocol_netbios t("ZADOZIV,CLIENT,-");
        ADD_FAILURE() << "built";
    } catch (const CXNuvraError& e) {
        EXPECT_EQ(e.number, 2127);
        // The client's own group name answers the query, without a listen.
        EXPECT_EQ(e.text, "Error in NET connection: '12':'NB_SESSION_OPEN_REJECTED'.");
    }
}

// The server sends a long answer in two messages: the client joins them, and the next answer is
// the next command's own.
TEST_F(NetbiosClientTest, AnAnswerInPiecesArrivesWhole) {
    Responder server;
    CProtocol_netbios t("ZADOZIV,CLIENT,1");
    EXPECT_EQ(exchange(t, "LONG"), std::string(8999, 'L'));
    EXPECT_EQ(exchange(t, "GV"), "V1");
}

TEST_F(NetbiosClientTest, AnAnswerLargerThanTheBufferFailsAndLeavesNothingBehind) {
    Responder server;
    CProtocol_netbios t("ZADOZIV,CLIENT,1");
    try {
        exchange(t, "LONG", 100);
        ADD_FAILURE() << "answered";
    } catch (const CXNuvraError& e) {
        EXPECT_EQ(e.number, 2124);
        EXPECT_EQ(e.text, "Error in NET connection: '06':'NB_MESSAGE_INCOMPLETE'.");
    }
    t.End();
    EXPECT_EQ(exchange(t, "GV"), "V1");
}

TEST_F(NetbiosClientTest, ACommandAfterAServerRestartGoesOnANewSession) {
    Responder server;
    CProtocol_netbios t("ZADOZIV,CLIENT,1");
    char answer[100];
    t.Begin();
    t.CommandAnswer("GV", 3, answer, sizeof answer);
    EXPECT_STREQ(answer, "V1");
    server.restart();
    t.CommandAnswer("GV", 3, answer, sizeof answer);
    EXPECT_STREQ(answer, "V1");
    t.End();
}

TEST_F(NetbiosClientTest, EventDatagramsAreDelivered) {
    Responder server;
    NuvraSetEventHandler(apitest::record_event);
    apitest::clear_events();
    CProtocol_netbios t("ZADOZIV,CLIENT,1");
    server.event("EVENT 0 3 DROPPED");
    server.event("EVENT 1 0 DROPPED");
    server.event("EVENT 1 3");
    server.event("EVENT 1 3 TICKET 17");
    std::vector<apitest::SeenEvent> seen = apitest::wait_events(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, (1 << 8) | 2);
    EXPECT_EQ(seen[0].text, "TICKET 17");
    NuvraSetEventHandler(nullptr);
}

} // namespace
