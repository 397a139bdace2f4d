// Other processes on the same host: nbt_peer programs with their own NetBIOS environments meet
// this process only on the wire (name queries, the session port, broadcast datagrams).
#include <chrono>
#include <fstream>
#include <sstream>

#include <signal.h>

#include "platform/child_process.h"
#include "platform/netbios/tests/netbios_fixture.h"

namespace {

using namespace nbtest;

class Peer {
public:
    void start(const std::vector<std::string>& steps, const Ports& ports) {
        static int count = 0;
        output_ = ::testing::TempDir() + "/nbt_peer-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
        std::vector<std::string> argv{NBT_PEER};
        argv.insert(argv.end(), steps.begin(), steps.end());
        ASSERT_TRUE(child_.start(argv,
                                 {"NUVRA_NETBIOS_PORTS=" + ports.text(), "NUVRA_NETBIOS_LANAS=0=127.0.0.1",
                                  "NUVRA_NETBIOS_LMHOSTS="},
                                 output_));
    }
    ~Peer() { std::remove(output_.c_str()); }

    std::string output() const {
        std::ifstream in(output_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits (bounded) for a line of output.
    bool has_line(const std::string& line, int ms = 10000) const {
        for (int i = 0; i < ms / 10; ++i) {
            if (output().find(line + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    platform::ChildProcess& child() { return child_; }

private:
    platform::ChildProcess child_;
    std::string output_;
};

// Calls until the peer's listen is there (it is posted after the peer starts).
std::uint8_t call_peer(std::uint8_t* lsn) {
    std::uint8_t code = NB_COMMAND_PENDING;
    for (int i = 0; i < 200 && code != NB_OK; ++i) {
        code = call("SERVER", "CLIENT", lsn);
        if (code != NB_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return code;
}

TEST_F(NetbiosTest, AGroupDatagramReachesEveryProcessHoldingTheName) {
    Peer peers[2];
    for (Peer& p : peers)
        p.start({"reset", "group", "ZADOZIV", "dgrecv", "ZADOZIV"}, ports_);
    ASSERT_EQ(reset(), NB_OK);
    std::uint8_t user = 0;
    ASSERT_EQ(add_name("ZADOZIV", true), NB_OK);
    ASSERT_EQ(add_name("ZUSER", false, &user), NB_OK);
    // Each peer posts its receive some time after it starts: send until both have one.
    static const char event[] = "EVENT 1 2 ticket 17";
    for (int i = 0; i < 200; ++i) {
        NCB n = make(NCBDGSEND);
        n.ncb_num = user;
        std::memcpy(n.ncb_callname, nb("ZADOZIV").data(), 16);
        n.ncb_buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(event));
        n.ncb_length = sizeof event;
        ASSERT_EQ(Netbios(&n), NB_OK);
        if (peers[0].has_line("datagram ZUSER EVENT 1 2 ticket 17", 50) &&
            peers[1].has_line("datagram ZUSER EVENT 1 2 ticket 17", 50))
            break;
    }
    for (Peer& p : peers) {
        EXPECT_TRUE(p.has_line("datagram ZUSER EVENT 1 2 ticket 17")) << p.output();
        EXPECT_EQ(p.child().wait(10000), 0) << p.output();
    }
}

TEST_F(NetbiosTest, ASessionWithAnotherProcess) {
    Peer server;
    server.start({"reset", "unique", "SERVER", "listen", "SERVER", "echo", "2"}, ports_);
    ASSERT_EQ(reset(), NB_OK);
    ASSERT_EQ(add_name("CLIENT", false), NB_OK);
    std::uint8_t lsn = 0;
    ASSERT_EQ(call_peer(&lsn), NB_OK) << server.output();
    for (const char* command : {"FPRN 1 GV", "VERSION"}) {
        ASSERT_EQ(send(lsn, std::string(command) + '\0'), NB_OK);
        std::string answer;
        ASSERT_EQ(receive(lsn, &answer, 5000), NB_OK);
        EXPECT_EQ(answer, "echo:" + std::string(command) + '\0');
    }
    // The peer ends after two answers; its end reaches us as an orderly close.
    std::string answer;
    EXPECT_EQ(receive(lsn, &answer, 5000), NB_SESSION_CLOSED);
    EXPECT_EQ(server.child().wait(10000), 0) << server.output();
}

TEST_F(NetbiosTest, AServerRestartedUnderAConnectedClient) {
    ASSERT_EQ(reset(), NB_OK);
    ASSERT_EQ(add_name("CLIENT", false), NB_OK);
    Peer first;
    first.start({"reset", "unique", "SERVER", "listen", "SERVER", "echo", "1", "sleep", "60000"}, ports_);
    std::uint8_t lsn = 0;
    ASSERT_EQ(call_peer(&lsn), NB_OK) << first.output();
    ASSERT_EQ(send(lsn, std::string("GV\0", 3)), NB_OK);
    std::string answer;
    ASSERT_EQ(receive(lsn, &answer, 5000), NB_OK);
    first.child().send_signal(SIGKILL);
    first.child().wait(10000);

    // The client learns of the end on its next exchange, whichever way the wire tells it.
    std::uint8_t code = send(lsn, std::string("GV\0", 3));
    if (code == NB_OK)
        code = receive(lsn, &answer, 5000);
    EXPECT_TRUE(code == NB_SESSION_CLOSED || code == NB_SESSION_ENDED_ABNORMALLY) << netbios_return_name(code);
    EXPECT_EQ(hang_up(lsn), NB_ILLEGAL_LSN);

    Peer second;
    second.start({"reset", "unique", "SERVER", "listen", "SERVER", "echo", "1"}, ports_);
    ASSERT_EQ(call_peer(&lsn), NB_OK) << second.output();
    ASSERT_EQ(send(lsn, std::string("GV\0", 3)), NB_OK);
    ASSERT_EQ(receive(lsn, &answer, 5000), NB_OK);
    EXPECT_EQ(answer, std::string("echo:GV\0", 8));
}

} // namespace
