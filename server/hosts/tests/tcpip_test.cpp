/*
 * Tests the TCP_IP host transport in two ways. Most tests run it end to end: TcpHostTest writes a
 * one-host ZSYS.INI, starts the server's host module on a real EventLoop, and drives that loop on
 * the test thread. Meanwhile Client and EventListener talk to the command port and the event port
 * over loopback sockets. Other tests check parameter parsing through configure and tcp_settings
 * alone. The last group feeds tcp_receive scripted chunk streams from ChunkSource to check its
 * frame state machine byte by byte, without sockets.
 */
#include "server/hosts/tcpip.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/socket.h"
#include "server/core/errorsys.h"
#include "server/core/run.h"
#include "server/core/tests/test_support.h"
#include "server/core/version.h"
#include "server/hosts/host.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace net = platform;

// Ports of this process: tests of other processes run side by side on their own.
int command_port() { return 20000 + static_cast<int>(getpid() % 4000) * 5; }
// With command_port's formula, a process id of 12345 gives 20000 + 345 * 5 = 21725, so this
// returns 21726. The step of 5 keeps the port pairs of processes running side by side from
// overlapping.
int event_port() { return command_port() + 1; }

// Needed because many expected strings hold embedded zero bytes, and a std::string built from a
// bare const char* would stop at the first one.
std::string bytes(const char* text, std::size_t n) { return std::string(text, n); }

// A command frame as a client writes it: header with the body length, then the body.
std::string frame(int id, const std::string& body) {
    char header[32];
    // The header is 2 + 3 + 1 + 5 + 2 = 13 bytes when id stays within 0..999. For example,
    // frame(42, "GV") gives "&&042&00002&&GV".
    std::snprintf(header, sizeof header, "&&%03d&%05zu&&", id, body.size());
    return header + body;
}
// Commands travel zero-terminated, so the terminator counts in LENGTH: command(1, "GV") is
// "&&001&00003&&GV\0", 16 bytes.
std::string command(int id, const std::string& text) { return frame(id, text + std::string(1, '\0')); }

// One answer frame split at the header boundary, so tests can check the echoed id and LENGTH apart
// from the body.
struct Answer {
    std::string header;
    std::string body;
};

// A client of the command port, non-blocking so the test thread can run the server's loop.
class Client {
public:
    // The connect runs while the socket still blocks, so a refused connection shows at once as
    // connected() being false. Only afterwards does the socket switch to non-blocking for the test
    // thread's polling.
    explicit Client(int port, std::uint32_t address = net::IPV4_LOOPBACK) {
        s_ = net::socket_stream();
        if (s_ == net::INVALID_SOCKET || net::socket_connect(s_, address, port) != 0) {
            close();
            return;
        }
        net::socket_set_nodelay(s_, true);
        net::socket_set_blocking(s_, false);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return s_ != net::INVALID_SOCKET; }
    void send(const std::string& data) {
        std::size_t sent = 0;
        while (connected() && sent < data.size()) {
            // Any negative return, would-block included, ends the loop and fails the assertion
            // below. Callers must therefore keep each piece small enough for the socket buffer, as
            // the late-reader test does by sending 4000-byte pieces.
            long n = net::socket_send(s_, data.data() + sent, data.size() - sent);
            if (n < 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(sent, data.size());
    }
    // Takes what has arrived; notes the server's close.
    void poll() {
        char b[4096];
        for (;;) {
            if (!connected())
                return;
            // Drains everything already queued into in_; the loop only stops on zero, an error or
            // would-block.
            long n = net::socket_recv(s_, b, sizeof b);
            if (n > 0) {
                in_.append(b, static_cast<std::size_t>(n));
                continue;
            }
            // Zero means the server closed the connection; an error other than would-block is
            // treated the same way. closed_ is never cleared again.
            if (n == 0 || net::socket_last_error() != net::WSAEWOULDBLOCK)
                closed_ = true;
            return;
        }
    }
    // One whole answer frame from the front of what arrived.
    bool take(Answer* a) {
        poll();
        if (in_.size() < TCP_HEADER_SIZE)
            return false;
        // Bytes 6 to 10 are the five-digit LENGTH field. Until the whole header and body are
        // present nothing is consumed, so a half-arrived answer stays in in_ for the next call.
        std::size_t length = std::stoul(in_.substr(6, 5));
        if (in_.size() < TCP_HEADER_SIZE + length)
            return false;
        a->header = in_.substr(0, TCP_HEADER_SIZE);
        a->body = in_.substr(TCP_HEADER_SIZE, length);
        // Only the returned frame is removed, so answers that arrived together are handed out one
        // per call in arrival order.
        in_.erase(0, TCP_HEADER_SIZE + length);
        return true;
    }
    void reset() {
        // Set before closing so the server sees a reset instead of an orderly close. The
        // WSAECONNRESET log check in ClientsGoneMidFrameFreeTheirRecords depends on this.
        net::socket_reset_on_close(s_);
        close();
    }
    void close() {
        if (s_ != net::INVALID_SOCKET)
            net::socket_close(s_);
        s_ = net::INVALID_SOCKET;
    }
    // Gives raw access so tests can assert exact byte counts, or that nothing at all arrived,
    // without framing.
    std::string& in() { return in_; }
    // Polls first, so a close that arrived since the last read is noticed here.
    bool closed() {
        poll();
        return closed_;
    }

private:
    net::Socket s_ = net::INVALID_SOCKET;
    std::string in_;
    bool closed_ = false;
};

// A UDP listener on the event port, bound to the loopback broadcast address: it receives the
// datagrams sent to 127.255.255.255 and nothing from outside the machine.
class EventListener {
public:
    explicit EventListener(int port) {
        s_ = net::socket_datagram();
        // Set before bind so the listener can share the port it binds.
        net::socket_set_reuse_address(s_, true);
        // 0x7FFFFFFF is the address that the parameter tests show as the parse of 127.255.255.255.
        // bound_ records whether the bind succeeded, so tests can assert on it before starting the
        // server.
        bound_ = net::socket_bind(s_, 0x7FFFFFFF, port) == 0;
        net::socket_set_blocking(s_, false);
    }
    ~EventListener() { net::socket_close(s_); }
    bool bound() const { return bound_; }
    bool take(std::string* datagram) {
        char b[1024];
        // Non-blocking: returns false when no datagram is waiting, which lets pump_until keep
        // polling.
        long n = net::socket_recv(s_, b, sizeof b);
        if (n < 0)
            return false;
        datagram->assign(b, static_cast<std::size_t>(n));
        return true;
    }

private:
    net::Socket s_;
    bool bound_ = false;
};

// Placeholder for every module entry point and finisher that these tests leave inactive.
void nothing() {}

// The host manager with one TCP_IP host on the real main loop functions, the loop run on the
// test's own thread.
class TcpHostTest : public ::testing::Test {
protected:
    // Shutdown and detaching the loop happen only if start got far enough to attach it. Shared
    // server state is reset in every case, so the next test starts clean.
    void TearDown() override {
        if (started_) {
            server_shutdown();
            server_attach_loop(nullptr);
        }
        test_support::reset_server_state();
    }

    void start(const std::string& host_line, int queue_max = 5) {
        // One host (MAX = 1), event numbers 1-7, and a queue limit chosen by the caller; HOST1
        // carries the transport line under test.
        test_support::write_file(dir_.path() / "ZSYS.INI",
                                 "[HOST]\r\nMAX = 1\r\nEVENTS = 1-7\r\nEVENT_QUEUE_MAX = " + std::to_string(queue_max) +
                                     "\r\nHOST1 = " + host_line + "\r\n");
        ServerTable table{};
        // Every module slot is first filled with do-nothing entries. Only MODULE_HOST gets the
        // real open, run and close functions, so failures come from the host code alone.
        for (ServerModule& m : table.modules)
            m = ServerModule{"", nothing, nullptr, nothing, nothing};
        table.modules[MODULE_HOST] = {"host", host_open, host_run, host_close, nothing};
        table.hooks.host_event_deliver = host_event_deliver;
        table.hooks.host_event_waiting = host_event_waiting;
        server_set_table(table);
        // Routes each message the loop dispatches into the server's window procedure, the path
        // socket notices take to reach the host.
        loop_.set_message_handler([](const platform::Message& m) { server_window_procedure(m, nullptr); });
        // The table must be set and the loop attached before server_window_setup, which starts the
        // modules and sets modules_running.
        server_attach_loop(&loop_);
        server_window_setup(1);
        started_ = true;
        ASSERT_TRUE(modules_running) << log();
        server_idle(); // the first cycle polls the host: the sockets open
    }
    void start_default(int clients = 5, int keep = 0, const std::string& more = "") {
        start("TCP_IP," + std::to_string(command_port()) + "," + std::to_string(event_port()) + "," +
              std::to_string(clients) + "," + std::to_string(keep) + ",127.255.255.255" + more);
    }

    // Runs the loop (messages, then an idle call) until done() or 5 s have passed.
    bool pump_until(const std::function<bool()>& done) {
        std::int64_t until = platform::monotonic_ms() + 5000;
        // The first pass waits 0 ms. Later passes wait 2 ms only when server_idle reported work
        // left, and otherwise spin without waiting.
        int wait = 0;
        for (;;) {
            loop_.run_once(wait);
            // done is tested after the messages are handled and before the idle call, so a result
            // that a notice produced is seen without an extra idle cycle.
            if (done())
                return true;
            if (platform::monotonic_ms() > until)
                return false;
            int idle = server_idle();
            wait = idle == 0 ? 0 : 2;
        }
    }
    // A fixed number of loop passes with no stop test. Used to give the server a chance to act,
    // and then to check that nothing happened.
    void pump_passes(int n) {
        for (int i = 0; i < n; ++i) {
            loop_.run_once(2);
            server_idle();
        }
    }
    Answer answer_of(Client& c) {
        Answer a;
        // EXPECT rather than ASSERT, so a timeout returns an empty Answer and the caller's own
        // comparisons report what was missing.
        EXPECT_TRUE(pump_until([&] { return c.take(&a); })) << "no answer; received " << c.in().size() << " bytes";
        return a;
    }
    std::unique_ptr<Client> served_client() {
        auto c = std::make_unique<Client>(command_port());
        EXPECT_TRUE(c->connected());
        // A Y answer proves the server accepted and served this connection, so it is counted in
        // tcp_connected_clients from here on.
        c->send(command(1, "EVENT ON 1"));
        EXPECT_EQ(answer_of(*c).body, bytes("Y\0", 2));
        return c;
    }
    std::string log() {
        // Pending errors are written to ERROR.LOG only on flush, so each read of the log flushes
        // first.
        error_flush();
        return test_support::read_file(dir_.path() / "LOG" / "ERROR.LOG");
    }

    test_support::ScratchDir dir_;
    platform::EventLoop loop_;
    bool started_ = false;
};

// ---- answers ----

TEST_F(TcpHostTest, AnswerYIsTheFifteenByteFrame) {
    start_default();
    Client c(command_port());
    // LENGTH 11 is "EVENT ON 2" plus its zero byte. The expected answer is the 13-byte header plus
    // "Y\0", 15 bytes in all.
    c.send("&&042&00011&&EVENT ON 2" + std::string(1, '\0'));
    // Stops on a close too, so a dropped connection fails at once instead of after the 5 s
    // deadline.
    ASSERT_TRUE(pump_until([&] { return c.closed() || c.in().size() >= 15; })) << log() << " clients " << tcp_connected_clients();
    EXPECT_EQ(c.in(), bytes("&&042&00002&&Y\0", 15));
}

TEST_F(TcpHostTest, GvAnswerEchoesTheHeaderWithTheVersionLength) {
    start_default();
    Client c(command_port());
    c.send(bytes("&&042&00003&&GV\0", 16));
    Answer a = answer_of(c);
    std::string version = server_version();
    char length[8];
    // The answer body is the version string plus its zero byte; a version of "1.0" would give
    // LENGTH "00004".
    std::snprintf(length, sizeof length, "%05zu", version.size() + 1);
    EXPECT_EQ(a.header, "&&042&" + std::string(length) + "&&");
    EXPECT_EQ(a.body, version + std::string(1, '\0'));
}

TEST_F(TcpHostTest, LengthZeroGetsNoAnswer) {
    start_default();
    Client c(command_port());
    // The LENGTH 0 frame comes first. The answer to frame 8 arrives, and the passes after it show
    // that frame 7 never gets one.
    c.send("&&007&00000&&" + command(8, "EVENT ON 2"));
    Answer a = answer_of(c);
    EXPECT_EQ(a.header, "&&008&00002&&");
    pump_passes(5);
    EXPECT_EQ(c.in(), "");
}

TEST_F(TcpHostTest, TwoCommandsInOneSegmentAreServedInOrder) {
    start_default();
    Client c(command_port());
    // Both frames arrive in one segment. Event 9 lies outside the 1-7 range that start configures,
    // and it is answered N.
    c.send(command(1, "GV") + command(2, "EVENT ON 9"));
    EXPECT_EQ(answer_of(c).header.substr(0, 6), "&&001&");
    Answer second = answer_of(c);
    EXPECT_EQ(second.header, "&&002&00002&&");
    EXPECT_EQ(second.body, bytes("N\0", 2));
}

TEST_F(TcpHostTest, StrayBytesBeforeAHeaderAreDropped) {
    start_default();
    Client c(command_port());
    // A lone byte before the first header, and a "&&&junk&&" run that is not a valid header
    // between the two frames.
    c.send("x" + command(3, "EVENT ON 2") + "&&&junk&&" + command(4, "EVENT ON 3"));
    EXPECT_EQ(answer_of(c).header, "&&003&00002&&");
    EXPECT_EQ(answer_of(c).header, "&&004&00002&&");
}

// A header split over two reads is kept, not cut by its first byte.
TEST_F(TcpHostTest, SplitHeaderIsServedWhole) {
    start_default();
    Client c(command_port());
    std::string whole = command(5, "EVENT ON 2");
    // Only the first six header bytes are sent, and the server runs ten passes on them before the
    // rest comes.
    c.send(whole.substr(0, 6));
    pump_passes(10);
    c.send(whole.substr(6));
    EXPECT_EQ(answer_of(c).header, "&&005&00002&&");
}

TEST_F(TcpHostTest, NegativeLengthIsNoHeader) {
    start_default();
    Client c(command_port());
    // "-0001" is read as a negative LENGTH, so these 13 bytes are searched past, and only frame 2
    // is answered.
    c.send("&&001&-0001&&" + command(2, "EVENT ON 2"));
    EXPECT_EQ(answer_of(c).header, "&&002&00002&&");
}

// A body above 5000 bytes is read to its end and dropped: nothing in it runs, neither its first
// 5000 bytes cut nor a frame hidden behind them, and the frame gets one answer.
TEST_F(TcpHostTest, OverlongBodyRunsNoCommandHiddenInIt) {
    start_default();
    Client c(command_port());
    const std::string hidden = "&&003&00014&&DISP 1 SMUGGLE" + std::string(1, '\0');
    // 13 + 5000 + hidden.size() bytes are sent, all inside a frame that declares 6000 body bytes.
    c.send("&&002&06000&&" + std::string(5000, 'y') + hidden);
    pump_passes(20);
    EXPECT_EQ(c.in(), "") << "answered before the body's 6000 bytes came";
    // The padding brings the body to exactly 6000 bytes, so command 4 begins right where the
    // dropped body ends.
    c.send(std::string(6000 - 5000 - hidden.size(), 'z') + command(4, "EVENT ON 2"));
    Answer a = answer_of(c);
    // The overlong frame is answered once, with its own id and an 8-byte "N Error", before
    // anything that follows it.
    EXPECT_EQ(a.header, "&&002&00008&&");
    EXPECT_EQ(a.body, bytes("N Error\0", 8));
    a = answer_of(c);
    EXPECT_EQ(a.header, "&&004&00002&&") << "the hidden frame was served";
    EXPECT_EQ(a.body, bytes("Y\0", 2));
    EXPECT_THAT(log(), HasSubstr("\"Windows Socket error 'WSAEMSGSIZE':  An Error ocurred when reading from the "
                                 "Client.\""));
}

TEST_F(TcpHostTest, OverlongCommandIsNotServedCut) {
    start_default();
    Client c(command_port());
    // The body is 16 + 6000 + 1 bytes, over the 5000 limit.
    c.send(command(1, "SETS TEST VALUE " + std::string(6000, 'v')));
    EXPECT_EQ(answer_of(c).body, bytes("N Error\0", 8));
    c.send(command(2, "SETG TEST VALUE 100"));
    Answer a = answer_of(c);
    EXPECT_EQ(a.header, "&&002&00001&&");
    // An empty zero-terminated value means the refused SETS stored nothing.
    EXPECT_EQ(a.body, bytes("\0", 1)) << "a cut value was written";
    // 16 bytes of "SETS TEST VALUE ", 4983 fill bytes and the zero byte make exactly 5000.
    c.send(frame(3, "SETS TEST VALUE " + std::string(5000 - 17, 'w') + std::string(1, '\0')));
    EXPECT_EQ(answer_of(c).body, bytes("Y\0", 2)) << "a body of exactly 5000 bytes is served";
}

TEST_F(TcpHostTest, GarbageThenACommandIsServed) {
    start_default();
    Client c(command_port());
    std::string garbage;
    std::uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        // A fixed seed and formula, so every run sends the same 3000 bytes.
        x = x * 1103515245u + 12345u;
        garbage += static_cast<char>((x >> 16) & 0xFF);
    }
    c.send(garbage + std::string(13, '\0') + command(77, "EVENT ON 2"));
    Answer a;
    ASSERT_TRUE(pump_until([&] {
        if (!c.take(&a))
            return false;
        return a.header == "&&077&00002&&"; // garbage may hold a header by chance: its answer goes first
    }));
    EXPECT_EQ(a.body, bytes("Y\0", 2));
}

struct LongAnswerCase {
    const char* name;
    std::size_t value_length; // answer = value + zero
};
// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const LongAnswerCase& c, std::ostream* os) { *os << c.name; }

class TcpLongAnswerTest : public TcpHostTest, public ::testing::WithParamInterface<LongAnswerCase> {};

TEST_P(TcpLongAnswerTest, AnswerArrivesWholeBehindItsHeader) {
    start_default();
    Client c(command_port());
    std::string value;
    // A repeating alphabet, so a cut, shifted or reordered answer cannot compare equal.
    for (std::size_t i = 0; i < GetParam().value_length; ++i)
        value += static_cast<char>('a' + i % 26);
    c.send(command(10, "SETS TEST VALUE " + value));
    ASSERT_EQ(answer_of(c).body, bytes("Y\0", 2));
    c.send(command(11, "SETG TEST VALUE 1000"));
    Answer a = answer_of(c);
    char header[16];
    // For value_length 186 this is "&&011&00187&&".
    std::snprintf(header, sizeof header, "&&011&%05zu&&", value.size() + 1);
    EXPECT_EQ(a.header, header);
    EXPECT_EQ(a.body, value + std::string(1, '\0'));
}

// Three answer lengths, 185, 186 and 450, with case names taken from the struct.
INSTANTIATE_TEST_SUITE_P(Lengths, TcpLongAnswerTest,
                         ::testing::Values(LongAnswerCase{"one_send_185", 185}, LongAnswerCase{"two_sends_186", 186},
                                           LongAnswerCase{"long_450", 450}),
                         [](const ::testing::TestParamInfo<LongAnswerCase>& p) { return std::string(p.param.name); });

// A client that reads its answers late gets every one of them, whole and in order, however full
// its connection got meanwhile.
TEST_F(TcpHostTest, AnswersToAClientThatReadsLateArriveWholeInOrder) {
    start_default();
    Client c(command_port());
    const std::string value(400, 'v');
    c.send(command(1, "SETS TEST VALUE " + value));
    ASSERT_EQ(answer_of(c).body, bytes("Y\0", 2));
    // Each answer is 13 header bytes plus 401 body bytes, 414 bytes; 600 of them make 248,400
    // bytes.
    constexpr int COUNT = 600; // about 250 KB of answers
    std::string batch;
    for (int id = 0; id < COUNT; ++id)
        batch += command(id % 1000, "SETG TEST VALUE 1000");
    // Sent in pieces while the server runs, so neither side's buffers need to hold it all.
    for (std::size_t at = 0; at < batch.size(); at += 4000) {
        c.send(batch.substr(at, 4000));
        pump_passes(3);
    }
    std::vector<Answer> answers;
    ASSERT_TRUE(pump_until([&] {
        Answer a;
        while (c.take(&a))
            answers.push_back(a);
        return answers.size() == COUNT;
    })) << answers.size();
    for (int id = 0; id < COUNT; ++id) {
        char header[16];
        // Ids repeat the order the commands were sent in, so a lost, doubled or swapped answer
        // fails at its index.
        std::snprintf(header, sizeof header, "&&%03d&00401&&", id % 1000);
        ASSERT_EQ(answers[static_cast<std::size_t>(id)].header, header);
        ASSERT_EQ(answers[static_cast<std::size_t>(id)].body, value + std::string(1, '\0'));
    }
}

// With the keep-header flag the session's command begins with the header.
TEST_F(TcpHostTest, KeepHeaderPassesTheHeaderToTheSession) {
    start_default(5, 1);
    Client c(command_port());
    // With the keep flag, LENGTH 16 covers the 13-byte header plus "GV\0". The session then
    // receives a command that starts with "&&001&", and it answers "Syntax Error".
    c.send("&&001&00016&&GV" + std::string(1, '\0') + "&&002&00000&&" + "&&003&00016&&GV" + std::string(1, '\0'));
    Answer a = answer_of(c);
    EXPECT_EQ(a.header, "&&001&00013&&");
    EXPECT_EQ(a.body, bytes("Syntax Error\0", 13));
    // The header after frame 1 has LENGTH 0. Frame 3's answer coming next shows that header was
    // consumed once, not found again forever.
    EXPECT_EQ(answer_of(c).header, "&&003&00013&&") << "a kept LENGTH 0 header is taken out, not found forever";
}

// ---- clients ----

TEST_F(TcpHostTest, SixthClientIsRefusedWithError485) {
    start_default(5);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(served_client());
    EXPECT_EQ(tcp_connected_clients(), 5);
    Client sixth(command_port());
    ASSERT_TRUE(sixth.connected());
    // The sixth TCP connect succeeds, but the server closes it as soon as it finds the table full.
    ASSERT_TRUE(pump_until([&] { return sixth.closed(); }));
    EXPECT_THAT(log(), HasSubstr("485:0000000001"));
    EXPECT_THAT(log(), HasSubstr("<_SOURCE\\host_t:226> \"Couldn't accept more Clients now. Try later.\""));

    // Freeing one record makes room, and the next client is served, so the limit counts live
    // records only.
    clients[2].reset();
    ASSERT_TRUE(pump_until([&] { return tcp_connected_clients() == 4; }));
    auto again = served_client();
    EXPECT_EQ(tcp_connected_clients(), 5);
}

TEST_F(TcpHostTest, ClientsGoneMidFrameFreeTheirRecords) {
    start_default(3);
    for (int round = 0; round < 4; ++round) {
        auto c = served_client();
        // 15 bytes: the 13-byte header and two of the twelve body bytes. The rest never comes.
        c->send(command(9, "EVENT ON 2").substr(0, 15)); // the header and two body bytes
        pump_passes(3);
        if (round % 2)
            c->reset();
        else
            c->close();
        // With a limit of 3 and four rounds, any record left over from a client gone mid-frame
        // would fill the table. The final checks require no 485 in the log.
        ASSERT_TRUE(pump_until([&] { return tcp_connected_clients() == 0; })) << "round " << round;
    }
    auto last = served_client();
    EXPECT_EQ(tcp_connected_clients(), 1);
    EXPECT_THAT(log(), HasSubstr("\"Windows Socket error 'WSAECONNRESET':  On Client Message.\""));
    EXPECT_THAT(log(), Not(HasSubstr("485:")));
}

// Clients that connect and then say nothing fill the table; with an idle time-out the tick frees
// their records, while a client that keeps talking stays.
TEST_F(TcpHostTest, IdleTimeOutFreesRecordsOfSilentClients) {
    // ",2" fills the idle time-out field that follows the keep-header field.
    start_default(5, 0, ",2");
    auto talking = served_client();
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<Client>(command_port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    ASSERT_TRUE(pump_until([&] { return tcp_connected_clients() == 5; }));
    Client refused(command_port());
    // A refused fifth-plus-one client proves all five records are in use before the ticks begin.
    ASSERT_TRUE(pump_until([&] { return refused.closed(); })) << "the table was not full";

    for (int second = 1; second <= 3; ++second) {
        talking->send(command(second, "EVENT ON 2"));
        ASSERT_EQ(answer_of(*talking).body, bytes("Y\0", 2));
        pump_passes(1); // the loop logs the refused client's 485: no tick runs while an error is pending
        host_tick();
        pump_passes(2);
        // Ticks one and two leave all five records; the third frees the four silent ones. The
        // talking client, active before every tick, stays.
        EXPECT_EQ(tcp_connected_clients(), second < 3 ? 5 : 1) << "after tick " << second;
    }
    for (auto& c : silent)
        EXPECT_TRUE(pump_until([&] { return c->closed(); }));
    auto next = served_client();
    EXPECT_EQ(tcp_connected_clients(), 2);
    EXPECT_FALSE(talking->closed());
}

TEST_F(TcpHostTest, WithoutIdleTimeOutSilentClientsStay) {
    start_default(3);
    Client silent(command_port());
    ASSERT_TRUE(pump_until([&] { return tcp_connected_clients() == 1; }));
    // Five ticks with no idle time-out configured; the silent client must survive them all.
    for (int i = 0; i < 5; ++i)
        host_tick();
    pump_passes(3);
    EXPECT_FALSE(silent.closed());
    EXPECT_EQ(tcp_connected_clients(), 1);
}

// A peer that vanished without closing is found by TCP keep-alive: 30 s, then every 10 s, 3 probes.
TEST_F(TcpHostTest, AcceptedConnectionsHaveKeepAlive) {
    start_default(3);
    Client c(command_port());
    ASSERT_TRUE(pump_until([&] { return tcp_connected_clients() == 1; }));
    // The server-side socket of client record 0, so the options read are the ones the host set on
    // accept.
    const net::Socket s = tcp_client_socket(0);
    ASSERT_NE(s, net::INVALID_SOCKET);
    // Each row holds a getsockopt level, option, name for the failure message, and the value
    // required on the accepted socket.
    const struct {
        int level;
        int option;
        const char* name;
        int expected;
    } options[] = {{SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
                   {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", 30},
                   {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", 10},
                   {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", 3}};
    for (const auto& o : options) {
        int value = -1;
        socklen_t size = sizeof value;
        ASSERT_EQ(getsockopt(s, o.level, o.option, &value, &size), 0) << o.name;
        EXPECT_EQ(value, o.expected) << o.name;
    }
}

// 127.0.0.2 is a local address too: a listener on 127.0.0.1 alone does not take it.
TEST_F(TcpHostTest, ListenAddressLimitsWhereClientsConnect) {
    start_default(3, 0, ",0,127.0.0.1");
    Client elsewhere(command_port(), 0x7F000002);
    EXPECT_FALSE(elsewhere.connected());
    Client here(command_port());
    ASSERT_TRUE(here.connected());
    here.send(command(1, "EVENT ON 2"));
    EXPECT_EQ(answer_of(here).body, bytes("Y\0", 2));
}

TEST_F(TcpHostTest, DefaultListensOnAllInterfaces) {
    start_default(3);
    Client elsewhere(command_port(), 0x7F000002);
    ASSERT_TRUE(elsewhere.connected());
    elsewhere.send(command(1, "EVENT ON 2"));
    EXPECT_EQ(answer_of(elsewhere).body, bytes("Y\0", 2));
}

// ---- events ----

TEST_F(TcpHostTest, QueuedEventReachesTheListenerAsADatagram) {
    // Created before start, so the port is bound before the host can send its first datagram.
    EventListener listener(event_port());
    ASSERT_TRUE(listener.bound());
    start_default();
    Client c(command_port());
    c.send(command(1, "EVENT SEND 2 5 HELLO"));
    EXPECT_EQ(answer_of(c).body, bytes("Y\0", 2));
    c.send(command(2, "EVENT SEND 7 1"));
    EXPECT_EQ(answer_of(c).body, bytes("Y\0", 2));
    std::vector<std::string> datagrams;
    ASSERT_TRUE(pump_until([&] {
        std::string d;
        while (listener.take(&d))
            datagrams.push_back(d);
        return datagrams.size() >= 2;
    }));
    // In event datagrams LENGTH counts the whole datagram, header included: 13 + 16 = 29. Ids
    // count from 000, apart from the command ids.
    EXPECT_EQ(datagrams[0], bytes("&&000&00029&&EVENT 2 5 HELLO\0", 29));
    // An event sent with no text still carries a blank after its numbers: 13 + 11 = 24 bytes.
    EXPECT_EQ(datagrams[1], bytes("&&001&00024&&EVENT 7 1 \0", 24));
}

TEST_F(TcpHostTest, EventIdWrapsFrom999To0) {
    EventListener listener(event_port());
    ASSERT_TRUE(listener.bound());
    start_default();
    EventRecord record{};
    record.event = 3;
    record.unit = 0;
    std::vector<std::string> ids;
    for (int i = 0; i < 1002; ++i) {
        // Calls the slot's event operation directly, bypassing the command path, and waits for
        // each datagram before the next.
        host_slot(0)->ops.event(&record);
        std::string d;
        ASSERT_TRUE(pump_until([&] { return listener.take(&d); })) << i;
        ids.push_back(d.substr(0, 6));
    }
    EXPECT_EQ(ids[0], "&&000&");
    EXPECT_EQ(ids[999], "&&999&");
    // After 999 the id wraps to 000, not to 1000, so the three-digit field never widens.
    EXPECT_EQ(ids[1000], "&&000&");
    EXPECT_EQ(ids[1001], "&&001&");
}

// ---- parameters ----

struct ParameterCase {
    const char* name;
    const char* parameters;
    TcpSettings expected;
};
void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.name; }

class TcpParameterTest : public ::testing::TestWithParam<ParameterCase> {
protected:
    void TearDown() override {
        // Closes the slot whether or not configure succeeded, so no transport state reaches the
        // next case.
        host_transport_tcp_ip.close(&slot_);
        test_support::reset_server_state();
    }
    HostSlot slot_{};
};

TEST_P(TcpParameterTest, NumbersAndAddressAreRead) {
    const ParameterCase& c = GetParam();
    // Only configure runs: no loop and no sockets. The trailing argument is the host number, 1
    // here.
    host_transport_tcp_ip.configure(c.parameters, &slot_, 1);
    ASSERT_EQ(error_pending(), 0);
    TcpSettings s{};
    ASSERT_TRUE(tcp_settings(&s));
    EXPECT_EQ(s.command_port, c.expected.command_port);
    EXPECT_EQ(s.event_port, c.expected.event_port);
    EXPECT_EQ(s.clients, c.expected.clients);
    EXPECT_EQ(s.keep_header, c.expected.keep_header);
    EXPECT_EQ(s.event_address, c.expected.event_address);
    EXPECT_EQ(s.idle_timeout, c.expected.idle_timeout);
    EXPECT_EQ(s.listen_address, c.expected.listen_address);
    // A successful configure replaces the slot's poll and event operations with the transport's
    // own.
    EXPECT_NE(slot_.ops.poll, host_ops_nothing.poll);
    EXPECT_NE(slot_.ops.event, host_ops_nothing.event);
}

INSTANTIATE_TEST_SUITE_P(
    Hostlines, TcpParameterTest,
    ::testing::Values(
        ParameterCase{"empty_takes_the_defaults", "", {500, 501, 5, false, 0xFFFFFFFF, 0, 0}},
        ParameterCase{"three_numbers", "600,601,10", {600, 601, 10, false, 0xFFFFFFFF, 0, 0}},
        ParameterCase{"second_number_is_the_event_port", "500,10", {500, 10, 5, false, 0xFFFFFFFF, 0, 0}},
        ParameterCase{"hex_octal_and_clients_raised_to_3", "0x1F4,0764,2", {500, 500, 3, false, 0xFFFFFFFF, 0, 0}},
        ParameterCase{"63_clients", "1,2,63", {1, 2, 63, false, 0xFFFFFFFF, 0, 0}},
        ParameterCase{"keep_header_and_address", "700,701,4,1,127.255.255.255", {700, 701, 4, true, 0x7FFFFFFF, 0, 0}},
        ParameterCase{"run_of_commas", "700,,701", {700, 701, 5, false, 0xFFFFFFFF, 0, 0}},
        ParameterCase{"run_of_commas_before_the_address", "700,701,4,0,,127.255.255.255",
                      {700, 701, 4, false, 0x7FFFFFFF, 0, 0}},
        ParameterCase{"blank_before_comma_ends_the_scan", "700 ,701", {700, 501, 5, false, 0xFFFFFFFF, 0, 0}},
        ParameterCase{"idle_time_out", "700,701,4,0,127.255.255.255,90", {700, 701, 4, false, 0x7FFFFFFF, 90, 0}},
        ParameterCase{"idle_time_out_in_hex", "700,701,4,0,127.255.255.255,0x3C", {700, 701, 4, false, 0x7FFFFFFF, 60, 0}},
        ParameterCase{"listen_address", "700,701,4,0,127.255.255.255,30,127.0.0.1",
                      {700, 701, 4, false, 0x7FFFFFFF, 30, 0x7F000001}},
        ParameterCase{"empty_idle_field_keeps_none", "700,701,4,0,127.255.255.255,,10.1.2.3",
                      {700, 701, 4, false, 0x7FFFFFFF, 0, 0x0A010203}},
        ParameterCase{"empty_listen_field_keeps_all", "700,701,4,0,127.255.255.255,5,",
                      {700, 701, 4, false, 0x7FFFFFFF, 5, 0}}),
    [](const ::testing::TestParamInfo<ParameterCase>& p) { return std::string(p.param.name); });

class TcpParameterErrorTest : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override {
        host_transport_tcp_ip.close(&slot_);
        test_support::reset_server_state();
    }
    HostSlot slot_{};
};

TEST_P(TcpParameterErrorTest, Error296NamesTheParametersAndTheFormat) {
    // Every rejected line records exactly one error 296, which quotes the line as given.
    host_transport_tcp_ip.configure(GetParam(), &slot_, 1);
    ASSERT_EQ(error_pending(), 296);
    ASSERT_EQ(error_recorded_count(), 1);
    EXPECT_EQ(std::string(error_recorded_text(0)),
              std::string("<_SOURCE\\host_t:110> \"INI file, host settings for TCP_IP has incorrect value(s) in '") +
                  GetParam() + "'. Format is 'HOSTx=TCP_IP,port_number,clients (TCP_IP,500,10)'\"");
    TcpSettings s{};
    EXPECT_FALSE(tcp_settings(&s));
    // After a rejected line the slot keeps the do-nothing poll operation, and no settings are
    // readable.
    EXPECT_EQ(slot_.ops.poll, host_ops_nothing.poll);
}

INSTANTIATE_TEST_SUITE_P(Hostlines, TcpParameterErrorTest,
                         ::testing::Values("500,501,64", "500,501,0x40", "500,501,5,0,127.1", "500,501,5,0,nowhere",
                                           "70000,501", "500,0", "500,501,5,0,127.255.255.255,-1",
                                           "500,501,5,0,127.255.255.255,soon", "500,501,5,0,127.255.255.255,86401",
                                           "500,501,5,0,127.255.255.255,60,127.1",
                                           "500,501,5,0,127.255.255.255,60,localhost"));

TEST(TcpParameters, SecondTcpIpHostIsRefused) {
    HostSlot first{}, second{};
    host_transport_tcp_ip.configure("600", &first, 1);
    ASSERT_EQ(error_pending(), 0);
    // Only one TCP_IP host may be configured at a time; a second one is refused with 296.
    host_transport_tcp_ip.configure("700", &second, 2);
    EXPECT_EQ(error_pending(), 296);
    host_transport_tcp_ip.close(&second); // the refused slot's close leaves the first host alone
    TcpSettings s{};
    ASSERT_TRUE(tcp_settings(&s));
    EXPECT_EQ(s.command_port, 600);
    host_transport_tcp_ip.close(&first);
    // Closing the slot that owns the host clears the settings, so tcp_settings fails again.
    EXPECT_FALSE(tcp_settings(&s));
    test_support::reset_server_state();
}

// ---- the receive state machine ----

// A stream handed out in the chunks a test chose; a chunk of -1 is a failed read.
struct ChunkSource {
    std::string data;
    std::vector<int> chunks;
    std::size_t at = 0;
    std::size_t chunk = 0;
    int left_in_chunk = 0;
    // A chunk with bytes still unread stays open. Otherwise the next size is taken, and false
    // comes only once every chunk is used.
    bool open_chunk() {
        if (left_in_chunk > 0 || chunk >= chunks.size())
            return left_in_chunk > 0;
        left_in_chunk = chunks[chunk++];
        return true;
    }
};

long read_chunks(void* source, char* buffer, long size) {
    auto* s = static_cast<ChunkSource*>(source);
    // A -1 chunk fails exactly one read and is then spent, so the following chunk carries on from
    // the same byte.
    if (s->left_in_chunk == -1) {
        s->left_in_chunk = 0;
        return -1;
    }
    // A read returns no more than the caller's buffer, the chunk's remainder and the data left.
    // For example, size 4096 with 6 left in the chunk gives 6.
    long n = std::min<long>(size, s->left_in_chunk);
    n = std::min<long>(n, static_cast<long>(s->data.size() - s->at));
    std::memcpy(buffer, s->data.data() + s->at, static_cast<std::size_t>(n));
    s->at += static_cast<std::size_t>(n);
    s->left_in_chunk -= static_cast<int>(n);
    // Once the data runs out, the remaining chunk sizes are skipped, so lists such as {split, 100}
    // need no exact total.
    if (s->at == s->data.size()) {
        s->left_in_chunk = 0;
        s->chunk = s->chunks.size(); // the stream has ended
    }
    return n;
}

// Feeds the stream chunk by chunk, as read notices would, and lists "ID:body" of every command.
std::vector<std::string> commands_of(const std::string& data, const std::vector<int>& chunks, bool keep,
                                     int* failures = nullptr) {
    // The receiver writes bodies into caller-supplied memory, so this buffer must outlive every
    // tcp_receive call below.
    std::vector<char> body(TCP_RECEIVE_BUFFER_SIZE);
    TcpReceiver r{};
    r.body = body.data();
    // Reset after the body pointer is set and before the first receive; the framing state starts
    // from here.
    tcp_receiver_reset(&r);
    ChunkSource s{data, chunks};
    std::vector<std::string> out;
    while (s.open_chunk()) {
        // One call per loop pass. If a call leaves bytes in the chunk, open_chunk keeps it open
        // and the next pass reads on.
        TcpReceiveResult result = tcp_receive(&r, keep, read_chunks, &s);
        if (result == TCP_RECEIVE_COMMAND)
            out.push_back(std::string(r.frame + 2, 3) + ":" + std::string(r.body, static_cast<std::size_t>(r.expected)));
        if (result == TCP_RECEIVE_TOO_LONG)
            out.push_back(std::string(r.frame + 2, 3) + ": too long");
        if (result == TCP_RECEIVE_FAILED && failures)
            ++*failures;
    }
    return out;
}

TEST(TcpReceiver, HeaderSplitAtAnyByteIsKept) {
    const std::string data = command(42, "GV");
    // Every split point from 1 to size - 1, inside the header and inside the body, must yield the
    // same single command.
    for (int split = 1; split < static_cast<int>(data.size()); ++split) {
        EXPECT_EQ(commands_of(data, {split, 100}, false), std::vector<std::string>{bytes("042:GV\0", 7)})
            << "split after " << split;
    }
}

TEST(TcpReceiver, ByteByByteStreamGivesTheSameCommands) {
    // Leading junk, a "&&&" run, and a LENGTH 0 header all drop out. One big chunk and one-byte
    // chunks give the same three commands.
    const std::string data = "zz" + command(1, "A") + "&&&" + command(2, "BB") + "&&009&00000&&" + command(3, "C");
    std::vector<int> ones(data.size(), 1);
    std::vector<std::string> expected = {bytes("001:A\0", 6), bytes("002:BB\0", 7), bytes("003:C\0", 6)};
    EXPECT_EQ(commands_of(data, {1000}, false), expected);
    EXPECT_EQ(commands_of(data, ones, false), expected);
}

TEST(TcpReceiver, FailedReadTakesNothing) {
    const std::string data = command(5, "GV");
    int failures = 0;
    // Three failed reads fall between good ones. The command still arrives whole, and each failure
    // is reported once.
    EXPECT_EQ(commands_of(data, {4, -1, 8, -1, 2, -1, 100}, false, &failures),
              std::vector<std::string>{bytes("005:GV\0", 7)});
    EXPECT_EQ(failures, 3);
}

// LENGTH as atoi reads it from byte 6: blanks and a sign before the digits, anything after them.
TEST(TcpReceiver, LengthFieldIsReadAsAtoiReadsIt) {
    const struct {
        const char* field;
        std::vector<std::string> served;
    } cases[] = {
        {"00002", {"001:GV", "002:X"}},
        {" 0002", {"001:GV", "002:X"}},
        {"  +02", {"001:GV", "002:X"}},
        {"2    ", {"001:GV", "002:X"}},
        {"0002z", {"001:GV", "002:X"}},
        {"-0002", {"002:X"}}, // no header: its bytes are searched and dropped
        {"zzzzz", {"002:X"}}, // LENGTH 0: nothing served
    };
    for (const auto& c : cases) {
        // Frame 1's LENGTH field is replaced by each case's five bytes, with "GV" as a 2-byte
        // body, and frame 2 follows.
        const std::string data = std::string("&&001&") + c.field + "&&GV" + frame(2, "X");
        EXPECT_EQ(commands_of(data, {1000}, false), c.served) << "LENGTH field '" << c.field << "'";
    }
}

TEST(TcpReceiver, KeepHeaderWithShortLengthLeavesTheRestToTheSearch) {
    // LENGTH 5: the body is the first five header bytes; the other eight are searched again and
    // dropped up to the next header, whose LENGTH 2 takes its own first two bytes.
    const std::string data = "&&001&00005&&" + command(2, "X");
    EXPECT_EQ(commands_of(data, {1000}, true), (std::vector<std::string>{"001:&&001", "002:&&"}));
}

struct OverlongCase {
    const char* name;
    bool keep_header;
    std::vector<int> chunks; // empty: one byte at a time
};
void PrintTo(const OverlongCase& c, std::ostream* os) { *os << c.name; }

class TcpReceiverOverlong : public ::testing::TestWithParam<OverlongCase> {};

// LENGTH 6000: the whole body goes, a frame inside it included, and the next frame is served.
TEST_P(TcpReceiverOverlong, BodyIsDroppedWhole) {
    const OverlongCase& c = GetParam();
    const std::string hidden = command(3, "DISP 1 SMUGGLE");
    const std::string body = std::string(5000, 'y') + hidden + std::string(1000 - hidden.size(), 'z');
    // With the keep-header flag LENGTH counts the header too.
    const std::string next = c.keep_header ? bytes("&&004&00016&&GV\0", 16) : command(4, "GV");
    // Under the keep flag the first 13 body bytes are dropped, so header plus body still total
    // 6000 and next starts at the same place.
    const std::string data = "&&002&06000&&" + (c.keep_header ? body.substr(13) : body) + next;
    std::vector<int> chunks = c.chunks.empty() ? std::vector<int>(data.size(), 1) : c.chunks;
    const std::string served = c.keep_header ? next : bytes("GV\0", 3);
    EXPECT_EQ(commands_of(data, chunks, c.keep_header), (std::vector<std::string>{"002: too long", "004:" + served}));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TcpReceiverOverlong,
    ::testing::Values(OverlongCase{"at_once", false, {100000}}, OverlongCase{"byte_by_byte", false, {}},
                      OverlongCase{"split_at_5000", false, {13 + 5000, 100000}},
                      OverlongCase{"split_inside_the_hidden_header", false, {13 + 5005, 100000}},
                      OverlongCase{"keep_header_at_once", true, {100000}},
                      OverlongCase{"keep_header_byte_by_byte", true, {}}),
    [](const ::testing::TestParamInfo<OverlongCase>& p) { return std::string(p.param.name); });

TEST(TcpReceiver, LengthOf5000IsServedAnd5001IsNot) {
    const std::string exact(5000, 'a');
    const std::string over(5001, 'b');
    // The 5000-byte body is served, the 5001-byte one is reported too long, and the frame after
    // them is still found.
    EXPECT_EQ(commands_of(frame(1, exact) + frame(2, over) + command(3, "GV"), {100000}, false),
              (std::vector<std::string>{"001:" + exact, "002: too long", bytes("003:GV\0", 7)}));
}

} // namespace
