// The RPC host on the real main loop functions, the loop run on the test's own thread: command
// calls come from other threads through ONC RPC's own client, and the client program's event
// interface is played by hand-written sockets that decode each call from its bytes.
#include "server/hosts/rpc.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "server/core/errorsys.h"
#include "server/core/run.h"
#include "server/core/tests/test_support.h"
#include "server/core/version.h"
#include "server/hosts/host.h"
// After the server's headers: ONC RPC's headers define a macro mem_free.
#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/nuvra_event.h"
#include "platform/rpc/rpc_client.h"
#include "platform/rpc/rpc_status.h"
#include "platform/rpc/tests/rpc_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using namespace platform::rpc;

// Error number under which failed event calls are logged; the tests read it back through
// error_count to see how many event deliveries failed.
constexpr int ERROR_RPC_EVENT = error_number(ErrorId::rpc_event);

// This process's own program numbers (the fixed ones belong to the real programs).
const rpcprog_t COMMANDS = rpctest::test_program(0);
const rpcprog_t EVENTS = rpctest::test_program(1);
// Client timeouts for the command calls made by bind below; they are passed as they stand to
// Client::bind.
const Timeouts QUICK{2000, 5000, 5000};

// Binds a socket of the given kind to port 0 on loopback so the system picks a port, reads that
// port back, then closes the socket and returns the number. The port is only free at that moment;
// the tests pass it straight into a host line or use it as an address where nothing listens.
int free_port(Protocol protocol) {
    int fd = socket(AF_INET, protocol == Protocol::tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// Reads a big-endian 32-bit word at byte offset `at`, the byte order of XDR. It does no bounds
// check, so callers test the message size first.
std::uint32_t word(const std::string& s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// ---- a client program's event interface, by hand ----

struct SeenEvent {
    // Fields as decoded from the call's arguments; text keeps only the bytes before the first zero
    // of the fixed 500-byte field.
    std::int32_t event;
    std::int32_t unit;
    std::string text;
    bool operator==(const SeenEvent&) const = default;
};
// Lets gtest print events in failure messages instead of dumping raw bytes.
void PrintTo(const SeenEvent& e, std::ostream* os) {
    *os << "{" << e.event << ", " << e.unit << ", \"" << e.text << "\"}";
}

// success answers SUCCESS and records calls to the event procedure; program_gone answers every
// call with PROG_UNAVAIL; never sends no reply at all.
enum class Answer { success, program_gone, never };

// Listens on loopback (UDP, or TCP taking connections), decodes every call (header, AUTH_NONE
// credentials, then event, unit and the fixed 500-byte text of the event procedure) and answers
// SUCCESS, PROG_UNAVAIL (the process is there, its event interface is not) or nothing.
class HandMadeEventClient {
  public:
    // Binds to port 0 on loopback so the port is chosen by the system and read back for the test,
    // then starts the serving thread last, once fd_ and port_ are set.
    HandMadeEventClient(Protocol protocol, Answer answer) : protocol_(protocol), answer_(answer) {
        bool tcp = protocol == Protocol::tcp;
        fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (tcp) listen(fd_, 4);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // Stops and joins the thread before closing any descriptor, so run() never polls or reads a
    // socket that has already been closed.
    ~HandMadeEventClient() {
        stop_ = true;
        thread_.join();
        for (int c : connections_)
            close(c);
        close(fd_);
    }
    // The bound port, for use as a host line's client endpoint or as an rpcbind registration.
    int port() const { return port_; }
    // Counts every well-formed call, whatever was answered, so tests can see retries and how many
    // datagrams were sent.
    int calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    std::vector<SeenEvent> events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }

  private:
    // Each pass polls the listening or datagram socket plus every accepted TCP connection. The 20
    // ms poll timeout bounds how long the destructor waits for stop_ to be seen.
    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : connections_)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            // On TCP, readiness of the listening socket means a new connection, which is polled
            // from the next pass on.
            if (fds[0].revents) {
                if (protocol_ == Protocol::tcp) {
                    connections_.push_back(accept(fd_, nullptr, nullptr));
                } else {
                    char b[2048];
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &length);
                    // A failed recvfrom gives an empty message, which serve rejects as shorter
                    // than 40 bytes, so no reply is sent.
                    std::string reply = serve(std::string(b, n > 0 ? static_cast<std::size_t>(n) : 0));
                    if (!reply.empty())
                        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               length);
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // An empty record is taken as the peer closing the connection, or as an unreadable
                // record: the connection is dropped and no longer polled.
                std::string record = rpctest::read_record(fds[i].fd, 1000);
                if (record.empty()) {
                    close(fds[i].fd);
                    std::erase(connections_, fds[i].fd);
                    continue;
                }
                std::string reply = serve(record);
                if (!reply.empty()) {
                    // The reply goes out wrapped as a record, the same TCP framing that
                    // read_record removes on the way in.
                    rpctest::Xdr r;
                    r.bytes = reply;
                    rpctest::send_all(fds[i].fd, r.record());
                }
            }
        }
    }
    // Offsets follow the call header: xid 0, message type 4 (0 is CALL), program 12, version 16,
    // procedure 20, credential length 28, credential body from 32. A message of 40 bytes is the
    // smallest with empty credentials and verifier. With AUTH_NONE, at is 32, then 40 past the
    // verifier; event is at 40, unit at 44 and text at 48 to 548.
    std::string serve(const std::string& m) {
        if (m.size() < 40 || word(m, 4) != 0) return {};
        // Opaque bodies are padded to a multiple of four: a length of 5 skips 8 bytes.
        std::size_t at = 32 + (word(m, 28) + 3) / 4 * 4; // past the credentials
        if (m.size() < at + 8) return {};
        at += 8 + (word(m, at + 4) + 3) / 4 * 4; // past the verifier
        std::lock_guard<std::mutex> hold(lock_);
        ++calls_;
        // Program and version must be the test's event program. The procedure is checked only when
        // deciding whether to record, so other procedures still get answered.
        bool ours = word(m, 12) == EVENTS && word(m, 16) == NUVRA_EVENT_VERS;
        if (answer_ == Answer::success && ours && word(m, 20) == NUVRA_EVENT && m.size() >= at + 8 + 500) {
            std::string text = m.substr(at + 8, 500);
            events_.push_back(SeenEvent{static_cast<std::int32_t>(word(m, at)),
                                        static_cast<std::int32_t>(word(m, at + 4)),
                                        text.substr(0, text.find('\0'))});
        }
        if (answer_ == Answer::never) return {};
        rpctest::Xdr reply;
        // Reply header: the call's xid, REPLY (1), MSG_ACCEPTED (0), then an empty AUTH_NONE
        // verifier (flavor 0, length 0).
        reply.u32(word(m, 0)).u32(1).u32(0).u32(0).u32(0);
        // Accept status 0 (SUCCESS) only for a success client called on its own program and
        // version; every other case gets 1.
        reply.u32(answer_ == Answer::success && ours ? 0 : 1);
        return reply.bytes;
    }

    Protocol protocol_;
    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    // Used only by the serving thread until the destructor has joined it, so it needs no lock.
    std::vector<int> connections_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards calls_ and events_, which the test thread reads while the serving thread writes them.
    std::mutex lock_;
    int calls_ = 0;
    std::vector<SeenEvent> events_;
};

// ---- the host on the main loop ----

struct CallResult {
    // Stays -1 if the call never ran; answer is filled only when status is RPC_S_OK.
    int status = -1;
    short result = 0;
    std::string answer; // the bytes returned, as many as the size says
};

// No-op used to fill every module and hook slot the tests do not exercise.
void nothing() {}

class RpcHostTest : public ::testing::Test {
  protected:
    // Moves the host to the test's program numbers so it does not collide with the real programs
    // in rpcbind. The shorter event timeouts keep failing event calls quick.
    void SetUp() override {
        rpc_host_set_programs(COMMANDS, EVENTS);
        rpc_host_set_event_timeouts(1000, 1000);
    }
    // Shuts down before detaching the loop, then puts the programs and timeouts back to their
    // defaults for the next test.
    void TearDown() override {
        if (started_) {
            server_shutdown();
            server_attach_loop(nullptr);
        }
        test_support::reset_server_state();
        rpc_host_set_programs(NUVRA_COMMAND_PROG, NUVRA_EVENT_PROG);
        rpc_host_set_event_timeouts(RPC_EVENT_CONNECT_MS, RPC_EVENT_CALL_MS);
    }

    // Opens the host manager with HOST1 (and the "HOST" lines of `more`) on the real loop
    // functions.
    void start(const std::string& host_line, const std::string& more = "", int max = 1) {
        // ZSYS.INI lines end in CRLF; EVENTS = 1-7 sets which event numbers the host section
        // takes, and `more` adds lines such as RPC_EVENT_RETRY or HOST2.
        test_support::write_file(dir_.path() / "ZSYS.INI", "[HOST]\r\nMAX = " + std::to_string(max) +
                                                               "\r\nEVENTS = 1-7\r\nHOST1 = " + host_line +
                                                               "\r\n" + more);
        // Every module is a no-op except the host module, so only the host runs on the loop.
        ServerTable table{};
        for (ServerModule& m : table.modules)
            m = ServerModule{"", nothing, nullptr, nothing, nothing};
        table.modules[MODULE_HOST] = {"host", host_open, host_run, host_close, nothing};
        table.hooks.host_event_deliver = host_event_deliver;
        table.hooks.host_event_waiting = host_event_waiting;
        server_set_table(table);
        // Loop messages go to the server's window procedure, the path the host module's work takes
        // on the main loop.
        loop_.set_message_handler([](const platform::Message& m) { server_window_procedure(m, nullptr); });
        server_attach_loop(&loop_);
        server_window_setup(1);
        started_ = true;
    }
    // Same teardown as TearDown plus a state reset, so a test can start again with another host
    // line within one case.
    void stop() {
        server_shutdown();
        started_ = false;
        server_attach_loop(nullptr);
        test_support::reset_server_state();
    }
    // A fixed number of passes, used to show that nothing more happens afterwards.
    void pump_passes(int n) {
        for (int i = 0; i < n; ++i) {
            loop_.run_once(2);
            server_idle();
        }
    }

    // Runs the loop (a pass, then an idle call) until done() or 10 s have passed.
    bool pump_until(const std::function<bool()>& done) {
        // The first pass does not wait; after that each pass waits 2 ms unless server_idle
        // returned 0, so pending work runs without delay.
        std::int64_t until = platform::monotonic_ms() + 10000;
        int wait = 0;
        for (;;) {
            loop_.run_once(wait);
            if (done()) return true;
            if (platform::monotonic_ms() > until) return false;
            wait = server_idle() == 0 ? 0 : 2;
        }
    }
    // Runs `work` on a thread of its own while this thread serves the loop.
    template <class Work> auto aside(Work work) -> decltype(work()) {
        auto done = std::async(std::launch::async, std::move(work));
        EXPECT_TRUE(
            pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return done.get();
    }
    CallResult call(Client& client, const std::string& command, int size) {
        return aside([&] {
            CallResult r;
            // The buffer is larger than any answer size tested and filled with '#'. n goes in as
            // the caller's size and comes back as the number of bytes written, and only those
            // bytes are kept.
            std::vector<char> answer(70000, '#');
            int n = size;
            r.status = call_command(client, command.data(), static_cast<int>(command.size()), answer.data(),
                                    &n, &r.result);
            if (r.status == RPC_S_OK) r.answer.assign(answer.data(), static_cast<std::size_t>(n));
            return r;
        });
    }
    // A client bound to the command interface (port 0: through rpcbind).
    void bind(Client& client, Protocol protocol, int port) {
        ASSERT_EQ(client.bind("", protocol, port, COMMANDS, NUVRA_COMMAND_VERS, QUICK), RPC_S_OK);
    }
    // The one answer of a line, its terminating zero included.
    std::string ask(Client& client, const std::string& line) {
        // Sends the line with its zero and a 512-byte answer buffer, expecting the call to succeed
        // with result 1.
        CallResult r = call(client, line + '\0', 512);
        EXPECT_EQ(r.status, RPC_S_OK) << rpc_status_name(r.status);
        EXPECT_EQ(r.result, 1);
        return r.answer;
    }
    std::string log() {
        // Flushes first so entries still buffered are in ERROR.LOG when it is read.
        error_flush();
        return test_support::read_file(dir_.path() / "LOG" / "ERROR.LOG");
    }
    RpcHostSettings settings() {
        RpcHostSettings s{};
        EXPECT_TRUE(rpc_host_settings(&s));
        return s;
    }

    test_support::ScratchDir dir_;
    platform::EventLoop loop_;
    bool started_ = false;
};

std::string with_zero(const std::string& s) {
    return s + '\0';
}

// Takes the vector by value and sorts that copy, so rpcinfo entries compare in a fixed order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- set-up ----

TEST_F(RpcHostTest, NoParametersListensEverywhereThroughRpcbindAndSendsEventsOverUdpHere) {
    // A bare "RPC" line leaves every field at its default, as the expectations below show.
    start("RPC");
    ASSERT_TRUE(modules_running) << log();
    RpcHostSettings s = settings();
    EXPECT_EQ(s.slot_number, 1);
    EXPECT_EQ(s.network_address, "");
    EXPECT_EQ(s.server_protseq, "ncacn_ip_tcp");
    EXPECT_EQ(s.client_protseq, "ncadg_ip_udp");
    EXPECT_EQ(s.event_retry, 0);
    EXPECT_TRUE(s.registered);
    // Registration through rpcbind covers both transports, one entry each for the TCP and the UDP
    // port.
    EXPECT_EQ(
        sorted(rpctest::rpcinfo_entries(COMMANDS)),
        (std::vector<std::string>{"tcp " + std::to_string(s.tcp_port), "udp " + std::to_string(s.udp_port)}));

    // Both transports reach the same command interface through rpcbind, with port 0.
    for (Protocol p : {Protocol::tcp, Protocol::udp}) {
        Client client;
        bind(client, p, 0);
        EXPECT_EQ(ask(client, "GV"), with_zero(server_version()));
    }

    // The client program's event interface, found through rpcbind on this computer.
    HandMadeEventClient tcp_events(Protocol::tcp, Answer::success);
    HandMadeEventClient udp_events(Protocol::udp, Answer::success);
    RpcbindRegistration registration;
    ASSERT_EQ(registration.make(EVENTS, NUVRA_EVENT_VERS,
                                {{Protocol::tcp, tcp_events.port()}, {Protocol::udp, udp_events.port()}}),
              RPC_S_OK);
    host_event_raise(1, 0, "ticket printed");
    ASSERT_TRUE(pump_until([&] { return !udp_events.events().empty(); })) << log();
    EXPECT_EQ(udp_events.events(), (std::vector<SeenEvent>{{1, 0, "ticket printed"}}));
    EXPECT_EQ(tcp_events.calls(), 0);
    EXPECT_EQ(rpc_host_event_port(), udp_events.port());

    // Shut down by hand so the check below runs after close but before the loop is detached;
    // started_ is cleared so TearDown does not shut down twice.
    server_shutdown();
    started_ = false;
    EXPECT_TRUE(rpctest::rpcinfo_entries(COMMANDS).empty()) << "withdrawn at close";
    server_attach_loop(nullptr);
}

TEST_F(RpcHostTest, AFixedEndpointListensThereWithoutRpcbind) {
    for (Protocol p : {Protocol::tcp, Protocol::udp}) {
        int port = free_port(p);
        // The third field is the server endpoint; for UDP the fourth field stays empty and the
        // fifth selects ncadg_ip_udp.
        start("RPC,," + std::to_string(port) + (p == Protocol::udp ? ",,ncadg_ip_udp" : ""));
        ASSERT_TRUE(modules_running) << log();
        RpcHostSettings s = settings();
        // Only the chosen transport listens, and with a fixed endpoint nothing goes to rpcbind.
        EXPECT_EQ(p == Protocol::tcp ? s.tcp_port : s.udp_port, port);
        EXPECT_EQ(p == Protocol::tcp ? s.udp_port : s.tcp_port, 0);
        EXPECT_FALSE(s.registered);
        EXPECT_TRUE(rpctest::rpcinfo_entries(COMMANDS).empty());
        Client client;
        bind(client, p, port);
        EXPECT_EQ(ask(client, "EVENT ON 3"), with_zero("Y"));
        stop();
    }
}

// Field order, as the expected vectors show: address, server endpoint, client endpoint, server
// protocol sequence, client protocol sequence, options.
TEST_F(RpcHostTest, ParametersAreCommaFieldsAndEmptyOnesKeepTheirDefaults) {
    const std::string port = std::to_string(free_port(Protocol::tcp));
    const struct {
        std::string line;
        std::vector<std::string> fields; // address, server and client endpoint, protocol sequences, options
    } cases[] = {
        {"RPC,127.0.0.1," + port, {"127.0.0.1", port, "", "ncacn_ip_tcp", "ncadg_ip_udp", ""}},
        {"RPC,  localhost ,  " + port + ",,", {"localhost ", port, "", "ncacn_ip_tcp", "ncadg_ip_udp", ""}},
        {"RPC,," + port + ",6001,,ncacn_ip_tcp,opt=1,x",
         {"", port, "6001", "ncacn_ip_tcp", "ncacn_ip_tcp", "opt=1,x"}},
    };
    for (const auto& c : cases) {
        start(c.line, "RPC_EVENT_RETRY = 1\r\n");
        ASSERT_TRUE(modules_running) << c.line << log();
        RpcHostSettings s = settings();
        EXPECT_EQ((std::vector<std::string>{s.network_address, s.server_endpoint, s.client_endpoint,
                                            s.server_protseq, s.client_protseq, s.options}),
                  c.fields)
            << c.line;
        EXPECT_EQ(s.event_retry, 1) << c.line;
        EXPECT_EQ(s.tcp_port, std::stoi(port)) << c.line;
        stop();
    }
}

TEST_F(RpcHostTest, SetUpFailuresReport527WithTheStatusName) {
    // A port someone else holds.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(taken, 1);
    socklen_t length = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
    const struct {
        std::string line;
        const char* status;
    } cases[] = {
        {"RPC,,7000,,ncacn_nb_tcp", "'1703: RPC_S_PROTSEQ_NOT_SUPPORTED'"},
        {"RPC,,7000,,tcp", "'1704: RPC_S_INVALID_RPC_PROTSEQ'"},
        {"RPC,,port7", "'1706: RPC_S_INVALID_ENDPOINT_FORMAT'"},
        {"RPC,," + std::to_string(ntohs(a.sin_port)), "'1720: RPC_S_CANT_CREATE_ENDPOINT'"},
    };
    for (const auto& c : cases) {
        start(c.line);
        EXPECT_FALSE(modules_running) << c.line;
        EXPECT_THAT(log(), HasSubstr("Host RPC error: " + std::string(c.status))) << c.line;
        stop();
        // Removing the log makes each row's HasSubstr see only its own error.
        std::filesystem::remove(dir_.path() / "LOG" / "ERROR.LOG");
    }
    close(taken);
}

TEST_F(RpcHostTest, ASecondRpcHostIsRefusedAndTheFirstServesOn) {
    int port = free_port(Protocol::tcp);
    // MAX = 2 allows a second host slot; HOST2 is another RPC host, which must be refused without
    // disturbing HOST1.
    start("RPC,," + std::to_string(port), "HOST2 = RPC,," + std::to_string(free_port(Protocol::tcp)) + "\r\n",
          2);
    EXPECT_THAT(log(), HasSubstr("Host RPC error: '1711: RPC_S_ALREADY_REGISTERED'"));
    EXPECT_EQ(settings().slot_number, 1);
    Client client;
    bind(client, Protocol::tcp, port);
    EXPECT_EQ(ask(client, "EVENT ON 3"), with_zero("Y"));
}

// ---- commands ----

TEST_F(RpcHostTest, AnswerSizesFollowTheCallersBuffer) {
    int port = free_port(Protocol::tcp);
    start("RPC,," + std::to_string(port));
    const std::string version = server_version();
    const struct {
        const char* row;
        std::string command;
        int size;
        std::string expected;
    } cases[] = {
        {"Y into 2 bytes: Y and its zero", with_zero("EVENT ON 2"), 2, with_zero("Y")},
        {"the version text into 2 bytes: its first two characters", with_zero("GV"), 2, version.substr(0, 2)},
        {"the version text whole", with_zero("GV"), 512, with_zero(version)},
        {"no room", with_zero("GV"), 0, ""},
        {"a command without its zero", "GV", 512, with_zero(version)},
        {"an empty line gets no answer: no bytes", with_zero(""), 512, ""},
        {"blanks only: no answer", with_zero("   "), 512, ""},
    };
    Client client;
    bind(client, Protocol::tcp, port);
    for (const auto& c : cases) {
        CallResult r = call(client, c.command, c.size);
        EXPECT_EQ(r.status, RPC_S_OK) << c.row;
        EXPECT_EQ(r.result, 1) << c.row;
        EXPECT_EQ(r.answer, c.expected) << c.row;
    }
}

TEST_F(RpcHostTest, BadCallsGetErrorRepliesAndTheHostServesOn) {
    int port = free_port(Protocol::tcp);
    start("RPC,," + std::to_string(port));
    // Each case is an XDR call made by hand and sent on a raw TCP connection, so the host's
    // replies to malformed calls can be checked.
    struct Case {
        const char* row;
        rpctest::Xdr call;
        std::uint32_t accept_stat; // 2 PROG_MISMATCH, 3 PROC_UNAVAIL, 4 GARBAGE_ARGS
    };
    std::vector<Case> cases;
    cases.push_back({"wrong version", {}, 2});
    // The version one past the served one must be refused with PROG_MISMATCH.
    cases.back().call.call(1, COMMANDS, NUVRA_COMMAND_VERS + 1, NUVRA_COMMAND).opaque("GV").u32(64);
    cases.push_back({"unknown procedure", {}, 3});
    cases.back().call.call(2, COMMANDS, NUVRA_COMMAND_VERS, 7);
    // Row name and the 5001-byte argument show commands longer than 5000 bytes are refused as
    // GARBAGE_ARGS.
    cases.push_back({"a command over 5000 bytes", {}, 4});
    cases.back()
        .call.call(3, COMMANDS, NUVRA_COMMAND_VERS, NUVRA_COMMAND)
        .opaque(std::string(5001, 'x'))
        .u32(64);
    cases.push_back({"arguments cut short", {}, 4});
    // The opaque length claims 40 bytes but only a fixed "GV" follows, so the arguments end too
    // early.
    cases.back().call.call(4, COMMANDS, NUVRA_COMMAND_VERS, NUVRA_COMMAND).u32(40).fixed("GV");
    for (Case& c : cases) {
        int fd = rpctest::tcp_connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(rpctest::send_all(fd, c.call.record()));
        std::string record;
        // The connection is polled with no wait inside the pump, because the host only replies
        // while the loop is served here.
        ASSERT_TRUE(pump_until([&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) record = rpctest::read_record(fd, 1000);
            return !record.empty();
        })) << c.row;
        rpctest::Reply reply = rpctest::parse_reply(record);
        EXPECT_TRUE(reply.valid && reply.accepted) << c.row;
        EXPECT_EQ(reply.accept_stat, c.accept_stat) << c.row;
        close(fd);
    }
    int garbage = rpctest::tcp_connect(port);
    // A record mark for one final 8-byte fragment, followed by 8 bytes that are not an RPC call.
    // The host must close this connection and keep serving, which the final ask shows.
    rpctest::send_all(garbage, std::string("\x80\x00\x00\x08not-rpc!", 12));
    EXPECT_TRUE(pump_until([&] { return rpctest::connection_ended(garbage, 0); }));
    close(garbage);

    Client client;
    bind(client, Protocol::tcp, port);
    EXPECT_EQ(ask(client, "EVENT ON 3"), with_zero("Y"));
}

// ---- events ----

TEST_F(RpcHostTest, EventsCarryTheZeroBasedUnit) {
    int port = free_port(Protocol::tcp);
    for (Protocol p : {Protocol::udp, Protocol::tcp}) {
        HandMadeEventClient events(p, Answer::success);
        // The fourth field is the client endpoint, the hand-made client's port; the sixth selects
        // the transport used to deliver events.
        start("RPC,127.0.0.1," + std::to_string(port) + "," + std::to_string(events.port()) + ",," +
              (p == Protocol::tcp ? "ncacn_ip_tcp" : "ncadg_ip_udp"));
        Client client;
        bind(client, Protocol::tcp, port);
        // The text transports would say "EVENT 2 5 ...": the unit here is the index, 4.
        EXPECT_EQ(ask(client, "EVENT SEND 2 5 ticket 17 printed"), with_zero("Y"));
        // Events raised inside the server pass their unit as given: 0 and 11 arrive unchanged.
        host_event_raise(3, 0, "out of tickets");
        // A 600-character text arrives as 499 characters, as the expectation below shows, so the
        // host cuts it to fit the 500-byte field with its zero.
        host_event_raise(6, 11, std::string(600, 'z').c_str());
        ASSERT_TRUE(pump_until([&] { return events.events().size() >= 3; })) << log();
        EXPECT_EQ(events.events(), (std::vector<SeenEvent>{{2, 4, "ticket 17 printed"},
                                                           {3, 0, "out of tickets"},
                                                           {6, 11, std::string(499, 'z')}}));
        EXPECT_EQ(error_count(ERROR_RPC_EVENT), 0);
        stop();
    }
}

struct GoneCase {
    const char* row;
    // RPC_EVENT_RETRY; each event makes retry + 1 calls, which is what calls_per_event holds in
    // every row.
    int retry;
    Answer answer; // the client's process answers PROG_UNAVAIL; no process: nothing at the port
    bool process_there;
    const char* status;
    int calls_per_event;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.row;
}

class RpcHostGone : public RpcHostTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(RpcHostGone, EachEventCostsOneFailedCallOrTwoThen526) {
    const GoneCase& c = GetParam();
    // Short connect and call timeouts keep each failed event, and its retry, well inside
    // pump_until's 10 s.
    rpc_host_set_event_timeouts(200, 200);
    std::unique_ptr<HandMadeEventClient> client;
    // With no process, events go to a free UDP port where nothing listens.
    int event_port = free_port(Protocol::udp);
    if (c.process_there) {
        client = std::make_unique<HandMadeEventClient>(Protocol::udp, c.answer);
        event_port = client->port();
    }
    start("RPC,,," + std::to_string(event_port), "RPC_EVENT_RETRY = " + std::to_string(c.retry) + "\r\n");
    ASSERT_TRUE(modules_running) << log();
    for (int i = 1; i <= 3; ++i) {
        host_event_raise(1, 0, "ticket");
        // Waits for one more logged failure and an empty queue per event, so each event is
        // finished before the next is raised.
        ASSERT_TRUE(pump_until([&] { return error_count(ERROR_RPC_EVENT) >= i && host_event_queued() == 0; }))
            << c.row;
    }
    pump_passes(20); // nothing more comes
    EXPECT_EQ(error_count(ERROR_RPC_EVENT), 3) << c.row;
    if (client) {
        EXPECT_EQ(client->calls(), 3 * c.calls_per_event) << c.row;
    }
    EXPECT_THAT(log(), HasSubstr("Host Event failed: Client may not working. RPC Comunication Exception: '" +
                                 std::string(c.status) + "'"))
        << c.row;
    // After failures the host is bound again, ready for the next event.
    EXPECT_TRUE(rpc_host_event_bound()) << "bound again for the next event";
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RpcHostGone,
    ::testing::Values(
        GoneCase{"interface_gone_retry_0", 0, Answer::program_gone, true, "1717: RPC_S_UNKNOWN_IF", 1},
        GoneCase{"interface_gone_retry_1", 1, Answer::program_gone, true, "1717: RPC_S_UNKNOWN_IF", 2},
        GoneCase{"process_gone_retry_0", 0, Answer::never, false, "1722: RPC_S_SERVER_UNAVAILABLE", 1},
        GoneCase{"process_gone_retry_1", 1, Answer::never, false, "1722: RPC_S_SERVER_UNAVAILABLE", 2},
        GoneCase{"never_answers_retry_0", 0, Answer::never, true, "1820: RPC_S_COMM_FAILURE", 1},
        GoneCase{"never_answers_retry_1", 1, Answer::never, true, "1820: RPC_S_COMM_FAILURE", 2}),
    [](const auto& row) { return std::string(row.param.row); });

// The three events are queued before the command call, so the command is served while the silent
// client makes each event wait for its 200 ms call timeout.
TEST_F(RpcHostTest, AClientThatNeverAnswersCostsTheLoopOnlyTheCallTimeOut) {
    rpc_host_set_event_timeouts(200, 200);
    HandMadeEventClient silent(Protocol::udp, Answer::never);
    int port = free_port(Protocol::tcp);
    start("RPC,," + std::to_string(port) + "," + std::to_string(silent.port()));
    for (int i = 0; i < 3; ++i)
        host_event_raise(1, 0, "ticket");
    Client client;
    bind(client, Protocol::tcp, port);
    // Served while (or after) the events go unanswered.
    EXPECT_EQ(ask(client, "EVENT ON 3"), with_zero("Y"));
    ASSERT_TRUE(pump_until([&] { return error_count(ERROR_RPC_EVENT) == 3; })) << log();
    // Each unanswered event reaches the client once, so calls equals events.
    EXPECT_EQ(silent.calls(), 3) << "one datagram per call: a UDP event is not sent again";
    EXPECT_THAT(log(), HasSubstr("RPC Comunication Exception: '1820: RPC_S_COMM_FAILURE'"));
}

TEST_F(RpcHostTest, RebindMakesTheNextEventFindTheClientAgain) {
    start("RPC");
    Client client;
    bind(client, Protocol::tcp, 0);
    // The first client is found through rpcbind, since the bare "RPC" line has no client endpoint.
    auto first = std::make_unique<HandMadeEventClient>(Protocol::udp, Answer::success);
    auto registration = std::make_unique<RpcbindRegistration>();
    ASSERT_EQ(registration->make(EVENTS, NUVRA_EVENT_VERS, {{Protocol::udp, first->port()}}), RPC_S_OK);
    host_event_raise(1, 0, "one");
    ASSERT_TRUE(pump_until([&] { return first->events().size() == 1; }));

    // The client program starts anew at another port and says so.
    HandMadeEventClient second(Protocol::udp, Answer::success);
    RpcbindRegistration newer;
    ASSERT_EQ(newer.make(EVENTS, NUVRA_EVENT_VERS, {{Protocol::udp, second.port()}}), RPC_S_OK);
    EXPECT_EQ(aside([&] { return call_rebind(client); }), RPC_S_OK);
    host_event_raise(1, 1, "two");
    ASSERT_TRUE(pump_until([&] { return second.events().size() == 1; })) << log();
    EXPECT_EQ(second.events()[0], (SeenEvent{1, 1, "two"}));
    EXPECT_EQ(first->events().size(), 1u);
    EXPECT_EQ(error_count(ERROR_RPC_EVENT), 0);
}

TEST_F(RpcHostTest, ARestartedServerIsReachedAgainAfterOneFailedCall) {
    start("RPC");
    Client client;
    bind(client, Protocol::tcp, 0);
    // EXE RESTART closes and reopens the host; the pump waits until the restart request is
    // cleared.
    EXPECT_EQ(ask(client, "EXE RESTART"), with_zero("Y"));
    ASSERT_TRUE(pump_until([&] { return !server_requests().restart; }));
    ASSERT_TRUE(modules_running);
    EXPECT_THAT(log(), HasSubstr("Log off")) << "closed and opened again";
    RpcHostSettings s = settings();
    // After the restart the registrations are there again, for whatever ports the new host listens
    // on.
    EXPECT_EQ(
        sorted(rpctest::rpcinfo_entries(COMMANDS)),
        (std::vector<std::string>{"tcp " + std::to_string(s.tcp_port), "udp " + std::to_string(s.udp_port)}));

    // The client's old binding fails once, with a status that has a name; binding again through
    // rpcbind reaches the new host.
    CallResult failed = call(client, with_zero("GV"), 512);
    EXPECT_NE(failed.status, RPC_S_OK);
    EXPECT_STRNE(rpc_status_name(failed.status), "") << failed.status;
    bind(client, Protocol::tcp, 0);
    EXPECT_EQ(ask(client, "GV"), with_zero(server_version()));
}

// ---- exits ----

TEST_F(RpcHostTest, TheFatalPathWithdrawsTheRegistrations) {
    // The body runs in a death-test child. _Exit(5) ends it without the expected assertion text if
    // registration did not happen. An event number past EVENT_MAX must end the program through the
    // assertion.
    EXPECT_DEATH(
        {
            start("RPC");
            if (rpctest::rpcinfo_entries(COMMANDS).size() != 2) std::_Exit(5);
            host_event_raise(EVENT_MAX + 1, 0, ""); // a broken invariant: the program ends
        },
        "Assertion failed: event <= EVENT_MAX");
    // Checked in the parent after the child died: the registrations the child made are withdrawn
    // on its fatal path.
    EXPECT_TRUE(rpctest::rpcinfo_entries(COMMANDS).empty());
}

} // namespace
