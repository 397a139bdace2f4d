#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/rpcb_clnt.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/nuvra_event.h"
#include "platform/rpc/rpc_client.h"
#include "platform/rpc/rpc_server.h"
#include "platform/rpc/rpc_status.h"
#include "rpc_fixture.h"

namespace {

using namespace platform::rpc;
using rpctest::ServingThread;
using rpctest::test_program;
using rpctest::Xdr;

const Timeouts QUICK{2000, 5000, 200};

constexpr const char* VERSION_TEXT = "Orvik System Server 76.1";

// What the handlers saw, written on the serving thread and read by the test.
struct Seen {
    std::mutex lock;
    std::vector<std::string> commands; // the bytes as counted by the caller
    bool zero_after_text = true;
    int rebinds = 0;
    struct Event {
        short event;
        short unit;
        std::string text;
    };
    std::vector<Event> events;

    std::vector<std::string> command_list() {
        std::lock_guard<std::mutex> hold(lock);
        return commands;
    }
};

// "V..." is answered with the version text, anything else with "Y"; answers carry their zero.
Handlers handlers_for(Seen& seen) {
    Handlers h;
    h.command = [&seen](const char* text, int length, char* answer, int* size) -> short {
        std::lock_guard<std::mutex> hold(seen.lock);
        seen.commands.emplace_back(text, static_cast<std::size_t>(length));
        seen.zero_after_text = seen.zero_after_text && text[length] == '\0';
        const char* reply = text[0] == 'V' ? VERSION_TEXT : "Y";
        int n = std::min(*size, static_cast<int>(std::strlen(reply)) + 1);
        std::memcpy(answer, reply, static_cast<std::size_t>(n));
        *size = n;
        return 1;
    };
    h.rebind = [&seen] {
        std::lock_guard<std::mutex> hold(seen.lock);
        ++seen.rebinds;
    };
    h.event = [&seen](short event, short unit, const char* text) {
        std::lock_guard<std::mutex> hold(seen.lock);
        seen.events.push_back({event, unit, text});
    };
    return h;
}

// A port that was free a moment ago.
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

// xdr_void as the xdrproc_t that calls take (its declaration has no parameters).
xdrproc_t xdr_nothing() {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

Program command_at(rpcprog_t number) {
    return {number, NUVRA_COMMAND_VERS, command_program().dispatch};
}
Program event_at(rpcprog_t number) {
    return {number, NUVRA_EVENT_VERS, event_program().dispatch};
}

// A command server of a test program on a serving thread, at a fixed TCP and UDP endpoint.
class CommandServer : public testing::Test {
  protected:
    void SetUp() override {
        program_ = command_at(test_program(0));
        tcp_port_ = free_port(Protocol::tcp);
        udp_port_ = free_port(Protocol::udp);
        serving_.on_loop([this] {
            server_ = std::make_unique<Server>(program_, handlers_for(seen_));
            ASSERT_EQ(server_->listen_endpoint(Protocol::tcp, tcp_port_), RPC_S_OK);
            ASSERT_EQ(server_->listen_endpoint(Protocol::udp, udp_port_), RPC_S_OK);
        });
    }
    void TearDown() override {
        serving_.on_loop([this] { server_.reset(); });
    }
    int port(Protocol p) const { return p == Protocol::tcp ? tcp_port_ : udp_port_; }
    void bind(Client& client, Protocol p = Protocol::tcp) {
        ASSERT_EQ(client.bind("", p, port(p), program_.number, program_.version, QUICK), RPC_S_OK);
    }
    // A command call that must be answered.
    void expect_served(Client& client, const std::string& command) {
        char answer[64];
        int size = sizeof answer;
        short result = 0;
        ASSERT_EQ(
            call_command(client, command.data(), static_cast<int>(command.size()), answer, &size, &result),
            RPC_S_OK);
        EXPECT_EQ(result, 1);
    }

    ServingThread serving_;
    Seen seen_;
    Program program_{};
    int tcp_port_ = 0;
    int udp_port_ = 0;
    std::unique_ptr<Server> server_;
};

// ---- both interfaces end to end ----

struct Route {
    const char* name;
    Protocol protocol;
    bool rpcbind;
};

class RoundTrip : public testing::TestWithParam<Route> {};

TEST_P(RoundTrip, CommandRebindAndEventThroughTheGeneratedStubs) {
    const Route route = GetParam();
    ServingThread serving;
    Seen seen;
    Program commands = command_at(test_program(0));
    Program events = event_at(test_program(1));
    std::unique_ptr<Server> command_server, event_server;
    int command_port = route.rpcbind ? 0 : free_port(route.protocol);
    int event_port = route.rpcbind ? 0 : free_port(route.protocol);
    serving.on_loop([&] {
        command_server = std::make_unique<Server>(commands, handlers_for(seen));
        event_server = std::make_unique<Server>(events, handlers_for(seen));
        if (route.rpcbind) {
            EXPECT_EQ(command_server->listen_dynamic(), RPC_S_OK);
            EXPECT_EQ(event_server->listen_dynamic(), RPC_S_OK);
        } else {
            EXPECT_EQ(command_server->listen_endpoint(route.protocol, command_port), RPC_S_OK);
            EXPECT_EQ(event_server->listen_endpoint(route.protocol, event_port), RPC_S_OK);
        }
        EXPECT_EQ(command_server->registered(), route.rpcbind);
    });

    Client client;
    ASSERT_EQ(client.bind("", route.protocol, command_port, commands.number, commands.version, QUICK),
              RPC_S_OK);
    EXPECT_EQ(client.port(), command_server->port(route.protocol));
    char answer[64];
    int size = sizeof answer;
    short result = 0;
    ASSERT_EQ(call_command(client, "FPRN 1 GV", 10, answer, &size, &result), RPC_S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::string(answer, static_cast<std::size_t>(size)), std::string("Y", 2));
    EXPECT_EQ(call_rebind(client), RPC_S_OK);

    Client event_client;
    ASSERT_EQ(
        event_client.bind("127.0.0.1", route.protocol, event_port, events.number, events.version, QUICK),
        RPC_S_OK);
    EXPECT_EQ(call_event(event_client, 1, 0, "ticket 4711 printed"), RPC_S_OK);

    {
        std::lock_guard<std::mutex> hold(seen.lock);
        EXPECT_EQ(seen.commands, std::vector<std::string>{std::string("FPRN 1 GV", 10)});
        EXPECT_EQ(seen.rebinds, 1);
        ASSERT_EQ(seen.events.size(), 1u);
        EXPECT_EQ(seen.events[0].event, 1);
        EXPECT_EQ(seen.events[0].unit, 0);
        EXPECT_EQ(seen.events[0].text, "ticket 4711 printed");
    }
    serving.on_loop([&] {
        command_server.reset();
        event_server.reset();
    });
}

INSTANTIATE_TEST_SUITE_P(Routes, RoundTrip,
                         testing::Values(Route{"tcp_fixed_endpoint", Protocol::tcp, false},
                                         Route{"udp_fixed_endpoint", Protocol::udp, false},
                                         Route{"tcp_through_rpcbind", Protocol::tcp, true},
                                         Route{"udp_through_rpcbind", Protocol::udp, true}),
                         [](const auto& route) { return std::string(route.param.name); });

// The client library's way of serving: a thread of its own around rpc_serve_once().
TEST(RpcServeOnce, AThreadOfItsOwnServesTheEventInterface) {
    Seen seen;
    Server server(event_at(test_program(1)), handlers_for(seen));
    ASSERT_EQ(server.listen_dynamic(), RPC_S_OK);
    std::atomic<bool> stop{false};
    std::thread serving([&stop] {
        while (!stop)
            rpc_serve_once(20);
    });
    Client client;
    ASSERT_EQ(client.bind("", Protocol::udp, 0, test_program(1), NUVRA_EVENT_VERS, QUICK), RPC_S_OK);
    EXPECT_EQ(call_event(client, 7, 11, "card read"), RPC_S_OK);
    stop = true;
    serving.join();
    EXPECT_EQ(server.close(), RPC_S_OK);
    std::lock_guard<std::mutex> hold(seen.lock);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].event, 7);
    EXPECT_EQ(seen.events[0].unit, 11);
    EXPECT_EQ(seen.events[0].text, "card read");
}

// The same with a wake-up that ends the serving thread's wait at once.
TEST(RpcServeOnce, AServingThreadIsWokenToEnd) {
    Seen seen;
    Server server(event_at(test_program(1)), handlers_for(seen));
    ASSERT_EQ(server.listen_dynamic(), RPC_S_OK);
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread serving([&] {
        while (!stop) {
            int n = rpc_serve_until_woken(wake[0]);
            if (n > 0) served += n;
        }
    });
    Client client;
    ASSERT_EQ(client.bind("", Protocol::tcp, 0, test_program(1), NUVRA_EVENT_VERS, QUICK), RPC_S_OK);
    EXPECT_EQ(call_event(client, 3, 1, "roll"), RPC_S_OK);
    client.unbind();
    stop = true;
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    serving.join(); // returns only when the wake-up ends the wait: no time-out is involved
    close(wake[0]);
    close(wake[1]);
    EXPECT_GE(served.load(), 1);
    EXPECT_EQ(server.close(), RPC_S_OK);
    std::lock_guard<std::mutex> hold(seen.lock);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].text, "roll");
}

// ---- the interfaces' limits ----

struct AnswerCase {
    const char* row;
    std::string command;
    int size;
    int expected_size;
    std::string expected;
};

TEST_F(CommandServer, AnswerSizesFollowTheCallersBuffer) {
    const AnswerCase cases[] = {
        {"Y into 2 bytes: Y and its zero", std::string("FPRN 1 GV", 10), 2, 2, std::string("Y", 2)},
        {"version text into 2 bytes: cut, no zero", std::string("V", 2), 2, 2, "Or"},
        {"version text whole", std::string("V", 2), 64, 25, std::string(VERSION_TEXT) + '\0'},
        {"no room", std::string("V", 2), 0, 0, ""},
        {"size 40000 turns negative in 16 bits: no room", std::string("V", 2), 40000, 0, ""},
        {"size 65600 wraps to 64", std::string("V", 2), 65600, 25, std::string(VERSION_TEXT) + '\0'},
    };
    for (Protocol p : {Protocol::tcp, Protocol::udp}) {
        Client client;
        bind(client, p);
        for (const AnswerCase& c : cases) {
            std::vector<char> answer(70000, '#');
            int size = c.size;
            short result = 0;
            ASSERT_EQ(call_command(client, c.command.data(), static_cast<int>(c.command.size()),
                                   answer.data(), &size, &result),
                      RPC_S_OK)
                << c.row;
            EXPECT_EQ(result, 1) << c.row;
            EXPECT_EQ(size, c.expected_size) << c.row;
            EXPECT_EQ(std::string(answer.data(), c.expected.size()), c.expected) << c.row;
            EXPECT_EQ(answer[c.expected.size()], '#') << c.row << ": nothing written past the answer";
        }
    }
}

TEST_F(CommandServer, CommandLengthsTravelAs16BitValuesUpToTheCommandLimit) {
    struct Case {
        const char* row;
        int length;
        int status;
        int length_seen; // -1: nothing reaches the server
    };
    const Case cases[] = {
        {"without its terminating zero", 9, RPC_S_OK, 9},
        {"with it", 10, RPC_S_OK, 10},
        {"empty", 0, RPC_S_OK, 0},
        {"the largest command", NUVRA_COMMAND_MAX, RPC_S_OK, NUVRA_COMMAND_MAX},
        {"one byte over", NUVRA_COMMAND_MAX + 1, RPC_S_INVALID_BOUND, -1},
        {"30000", 30000, RPC_S_INVALID_BOUND, -1},
        {"40000 is negative in 16 bits", 40000, RPC_S_INVALID_BOUND, -1},
        {"65546 wraps to 10", 65546, RPC_S_OK, 10},
    };
    std::string command(70000, 'x');
    std::memcpy(command.data(), "FPRN 1 GV", 10);
    Client client;
    bind(client);
    for (const Case& c : cases) {
        std::size_t before = seen_.command_list().size();
        char answer[8];
        int size = sizeof answer;
        short result = 0;
        EXPECT_EQ(call_command(client, command.data(), c.length, answer, &size, &result), c.status) << c.row;
        std::vector<std::string> commands = seen_.command_list();
        if (c.length_seen < 0) {
            EXPECT_EQ(commands.size(), before) << c.row;
            continue;
        }
        ASSERT_EQ(commands.size(), before + 1) << c.row;
        EXPECT_EQ(commands.back(), command.substr(0, static_cast<std::size_t>(c.length_seen))) << c.row;
    }
    std::lock_guard<std::mutex> hold(seen_.lock);
    EXPECT_TRUE(seen_.zero_after_text) << "every handler text ends, counted zero or not";
}

TEST_F(CommandServer, ALongAnswerFromAServerNeverOverrunsTheCallersBuffer) {
    // A server that ignores the size it was given and sends 100 answer bytes.
    Program rogue{test_program(2), NUVRA_COMMAND_VERS, [](svc_req* request, SVCXPRT* transport) {
                      if (request->rq_proc != NUVRA_COMMAND) {
                          svc_sendreply(transport, xdr_nothing(), nullptr);
                          return;
                      }
                      nuvra_command_args args{};
                      svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_nuvra_command_args),
                                  reinterpret_cast<char*>(&args));
                      char big[100];
                      std::memset(big, 'R', sizeof big);
                      nuvra_command_res res{1, {sizeof big, big}};
                      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_nuvra_command_res),
                                    reinterpret_cast<char*>(&res));
                      svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_nuvra_command_args),
                                   reinterpret_cast<char*>(&args));
                  }};
    int rogue_port = free_port(Protocol::tcp);
    std::unique_ptr<Server> server;
    serving_.on_loop([&] {
        server = std::make_unique<Server>(rogue, Handlers{});
        ASSERT_EQ(server->listen_endpoint(Protocol::tcp, rogue_port), RPC_S_OK);
    });
    Client client;
    ASSERT_EQ(client.bind("", Protocol::tcp, rogue_port, rogue.number, rogue.version, QUICK), RPC_S_OK);
    auto answer = std::make_unique<char[]>(10); // exactly the capacity: an overrun is a sanitizer report
    int size = 10;
    short result = 0;
    ASSERT_EQ(call_command(client, "GV", 3, answer.get(), &size, &result), RPC_S_OK);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(std::string(answer.get(), 10), std::string(10, 'R'));
    serving_.on_loop([&] { server.reset(); });
}

TEST(RpcEvents, TextsAreCutTo499CharactersAndAlwaysEnd) {
    ServingThread serving;
    Seen seen;
    Program events = event_at(test_program(1));
    int port = free_port(Protocol::udp);
    std::unique_ptr<Server> server;
    serving.on_loop([&] {
        server = std::make_unique<Server>(events, handlers_for(seen));
        ASSERT_EQ(server->listen_endpoint(Protocol::udp, port), RPC_S_OK);
    });
    Client client;
    ASSERT_EQ(client.bind("", Protocol::udp, port, events.number, events.version, QUICK), RPC_S_OK);
    EXPECT_EQ(call_event(client, 2, 0, std::string(600, 'x').c_str()), RPC_S_OK);
    EXPECT_EQ(call_event(client, 65536 + 3, 65536 + 4, ""), RPC_S_OK); // 16-bit: 3 and 4

    // A caller that fills all 500 bytes without a zero.
    Xdr call;
    call.call(77, events.number, events.version, NUVRA_EVENT).u32(5).u32(1).fixed(std::string(500, 'A'));
    int fd = rpctest::udp_socket();
    rpctest::send_datagram(fd, port, call.bytes);
    rpctest::Reply reply = rpctest::parse_reply(rpctest::read_datagram(fd, 3000));
    close(fd);
    EXPECT_TRUE(reply.valid && reply.accepted && reply.accept_stat == 0);

    serving.on_loop([&] { server.reset(); });
    std::lock_guard<std::mutex> hold(seen.lock);
    ASSERT_EQ(seen.events.size(), 3u);
    EXPECT_EQ(seen.events[0].text, std::string(499, 'x'));
    EXPECT_EQ(seen.events[1].event, 3);
    EXPECT_EQ(seen.events[1].unit, 4);
    EXPECT_EQ(seen.events[2].event, 5);
    EXPECT_EQ(seen.events[2].text, std::string(499, 'A'));
}

// ---- bad calls get error replies, and the server goes on ----

TEST_F(CommandServer, WrongProgramVersionOrProcedureGetErrorReplies) {
    struct Case {
        const char* row;
        rpcprog_t program;
        rpcvers_t version;
        rpcproc_t procedure;
        int status;
    };
    const Case cases[] = {
        {"wrong version", program_.number, program_.version + 1, NUVRA_REBIND, RPC_S_UNKNOWN_IF},
        {"version 0", program_.number, 0, NUVRA_REBIND, RPC_S_UNKNOWN_IF},
        {"unknown program", test_program(5), 1, NUVRA_REBIND, RPC_S_UNKNOWN_IF},
        {"unknown procedure", program_.number, program_.version, 9, RPC_S_PROCNUM_OUT_OF_RANGE},
    };
    for (Protocol p : {Protocol::tcp, Protocol::udp})
        for (const Case& c : cases) {
            Client client;
            ASSERT_EQ(client.bind("", p, port(p), c.program, c.version, QUICK), RPC_S_OK) << c.row;
            timeval wait{5, 0};
            enum clnt_stat stat =
                clnt_call(client.handle(), c.procedure, xdr_nothing(), nullptr, xdr_nothing(), nullptr, wait);
            EXPECT_EQ(rpc_status_of_call(client.handle(), stat), c.status) << c.row;
        }
    Client client;
    bind(client);
    expect_served(client, std::string("V", 2));
}

TEST_F(CommandServer, GarbageOverTcpGetsErrorRepliesOrEndsOnlyItsConnection) {
    Xdr over_limit;
    over_limit.call(1, program_.number, program_.version, NUVRA_COMMAND)
        .opaque(std::string(NUVRA_COMMAND_MAX + 1, 'x'))
        .u32(100);
    Xdr truncated;
    truncated.call(2, program_.number, program_.version, NUVRA_COMMAND).u32(10).fixed("FP");
    Xdr count_past_the_end;
    count_past_the_end.call(3, program_.number, program_.version, NUVRA_COMMAND).u32(0xFFFFFFF0u).u32(100);

    for (const Xdr* call : {&over_limit, &truncated, &count_past_the_end}) {
        int fd = rpctest::tcp_connect(tcp_port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(rpctest::send_all(fd, call->record()));
        rpctest::Reply reply = rpctest::parse_reply(rpctest::read_record(fd, 3000));
        EXPECT_TRUE(reply.valid && reply.accepted);
        EXPECT_EQ(reply.accept_stat, 4u) << "GARBAGE_ARGS";
        close(fd);
    }

    const std::string ended[] = {
        std::string("\x80\x00\x00\x08not-rpc!", 12),               // a record that is no call
        std::string("\x80\x10\x00\x00", 4) + std::string(64, 'z'), // a record of 1 MiB announced
        std::string("\x00\x00\x00\x00", 4),                        // an empty fragment
    };
    for (const std::string& bytes : ended) {
        int fd = rpctest::tcp_connect(tcp_port_);
        ASSERT_GE(fd, 0);
        rpctest::send_all(fd, bytes);
        EXPECT_TRUE(rpctest::connection_ended(fd, 3000));
        close(fd);
    }
    EXPECT_TRUE(seen_.command_list().empty());
    Client client;
    bind(client);
    expect_served(client, std::string("V", 2));
}

TEST_F(CommandServer, AHalfSentCallDoesNotHoldTheLoop) {
    Xdr call;
    call.call(9, program_.number, program_.version, NUVRA_COMMAND).opaque(std::string("V", 2)).u32(64);
    std::string record = call.record();
    int slow = rpctest::tcp_connect(tcp_port_);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(rpctest::send_all(slow, record.substr(0, 20)));

    // Served while the other call is incomplete: the loop is not waiting on the slow connection.
    Client client;
    bind(client);
    expect_served(client, "GV");

    ASSERT_TRUE(rpctest::send_all(slow, record.substr(20)));
    rpctest::Reply reply = rpctest::parse_reply(rpctest::read_record(slow, 3000));
    EXPECT_TRUE(reply.valid && reply.accepted && reply.accept_stat == 0);
    EXPECT_EQ(reply.xid, 9u);
    close(slow);
}

TEST_F(CommandServer, GarbageDatagramsAreDroppedOrRefused) {
    int fd = rpctest::udp_socket();
    rpctest::send_datagram(fd, udp_port_, "not an rpc call");
    rpctest::send_datagram(fd, udp_port_, std::string(3, '\0'));
    EXPECT_EQ(rpctest::read_datagram(fd, 300), "");

    Xdr over_limit;
    over_limit.call(5, program_.number, program_.version, NUVRA_COMMAND)
        .opaque(std::string(NUVRA_COMMAND_MAX + 1, 'x'))
        .u32(100);
    rpctest::send_datagram(fd, udp_port_, over_limit.bytes);
    rpctest::Reply reply = rpctest::parse_reply(rpctest::read_datagram(fd, 3000));
    close(fd);
    EXPECT_TRUE(reply.valid && reply.accepted);
    EXPECT_EQ(reply.accept_stat, 4u) << "GARBAGE_ARGS";
    EXPECT_TRUE(seen_.command_list().empty());

    Client client;
    bind(client, Protocol::udp);
    expect_served(client, std::string("V", 2));
}

// ---- endpoints and closing ----

TEST_F(CommandServer, EndpointsAlreadyTakenAreReported) {
    serving_.on_loop([this] {
        EXPECT_EQ(server_->listen_endpoint(Protocol::tcp, tcp_port_), RPC_S_DUPLICATE_ENDPOINT);
        Server second(command_at(program_.number), Handlers{});
        EXPECT_EQ(second.listen_endpoint(Protocol::tcp, free_port(Protocol::tcp)), RPC_S_ALREADY_REGISTERED);
        Server other(event_at(test_program(1)), Handlers{});
        EXPECT_EQ(other.listen_endpoint(Protocol::tcp, tcp_port_), RPC_S_CANT_CREATE_ENDPOINT);
        EXPECT_EQ(other.listen_endpoint(Protocol::udp, udp_port_), RPC_S_CANT_CREATE_ENDPOINT);
        EXPECT_FALSE(other.listening());
    });
    EXPECT_TRUE(rpctest::rpcinfo_entries(program_.number).empty()) << "fixed endpoints stay out of rpcbind";
}

TEST_F(CommandServer, CloseEndsConnectionsAndARestartedServerIsReachedAgain) {
    Client client;
    bind(client);
    expect_served(client, "GV");
    std::size_t before = serving_.on_loop([] { return rpc_pollfds().size(); });
    serving_.on_loop([this] { server_.reset(); });
    EXPECT_EQ(serving_.on_loop([] { return rpc_pollfds().size(); }), before - 3)
        << "both transports and the client's connection are gone";

    char answer[8];
    int size = sizeof answer;
    short result = 0;
    int status = call_command(client, "GV", 3, answer, &size, &result);
    EXPECT_NE(status, RPC_S_OK);
    EXPECT_STRNE(rpc_status_name(status), "");

    serving_.on_loop([this] {
        server_ = std::make_unique<Server>(program_, handlers_for(seen_));
        ASSERT_EQ(server_->listen_endpoint(Protocol::tcp, tcp_port_), RPC_S_OK);
        ASSERT_EQ(server_->listen_endpoint(Protocol::udp, udp_port_), RPC_S_OK);
    });
    bind(client);
    expect_served(client, "GV");
}

TEST_F(CommandServer, AHandlerMayEndItsOwnServer) {
    Program events = event_at(test_program(1));
    int port = free_port(Protocol::tcp);
    std::unique_ptr<Server> server;
    std::size_t before = serving_.on_loop([] { return rpc_pollfds().size(); });
    serving_.on_loop([&] {
        Handlers h;
        h.event = [&server](short, short, const char*) { server.reset(); };
        server = std::make_unique<Server>(events, h);
        ASSERT_EQ(server->listen_endpoint(Protocol::tcp, port), RPC_S_OK);
    });
    Client client;
    ASSERT_EQ(client.bind("", Protocol::tcp, port, events.number, events.version, QUICK), RPC_S_OK);
    EXPECT_EQ(call_event(client, 1, 0, "the last one"), RPC_S_OK) << "answered before the end";
    EXPECT_NE(call_event(client, 1, 0, "too late"), RPC_S_OK);
    EXPECT_EQ(serving_.on_loop([] { return rpc_pollfds().size(); }), before);
}

TEST_F(CommandServer, CallsForAClosedProgramAreRefusedOnTransportsThatRemain) {
    Program events = event_at(test_program(1));
    int port = free_port(Protocol::tcp);
    std::unique_ptr<Server> event_server;
    serving_.on_loop([&] {
        event_server = std::make_unique<Server>(events, Handlers{});
        ASSERT_EQ(event_server->listen_endpoint(Protocol::tcp, port), RPC_S_OK);
        server_->close();
    });
    // ONC RPC serves every program on every transport of the process: the command program, now
    // closed, is asked for on the event server's port.
    Client client;
    ASSERT_EQ(client.bind("", Protocol::tcp, port, program_.number, program_.version, QUICK), RPC_S_OK);
    EXPECT_EQ(call_rebind(client), RPC_S_UNKNOWN_IF);
    std::lock_guard<std::mutex> hold(seen_.lock);
    EXPECT_EQ(seen_.rebinds, 0);
    serving_.on_loop([&] { event_server.reset(); });
}

// ---- a peer that is not there ----

TEST(RpcUnreachable, CallsToAnAbsentOrSilentPeerEndWithTheirStatus) {
    const Timeouts fast{1000, 300, 100};
    // A UDP socket that never reads, a TCP listener that never accepts: the call times out.
    int silent_udp = rpctest::udp_socket();
    int silent_tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent_udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(bind(silent_tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent_tcp, 4), 0);
    socklen_t length = sizeof a;
    getsockname(silent_udp, reinterpret_cast<sockaddr*>(&a), &length);
    int udp_port = ntohs(a.sin_port);
    getsockname(silent_tcp, reinterpret_cast<sockaddr*>(&a), &length);
    int tcp_port = ntohs(a.sin_port);

    struct Case {
        const char* row;
        Protocol protocol;
        int port;
        int bind_status;
        int call_status;
    };
    const Case cases[] = {
        {"udp, nobody answers", Protocol::udp, udp_port, RPC_S_OK, RPC_S_COMM_FAILURE},
        {"tcp, connected but nobody answers", Protocol::tcp, tcp_port, RPC_S_OK, RPC_S_COMM_FAILURE},
        {"udp, nothing at the port", Protocol::udp, free_port(Protocol::udp), RPC_S_OK,
         RPC_S_SERVER_UNAVAILABLE},
        {"tcp, nothing at the port", Protocol::tcp, free_port(Protocol::tcp), RPC_S_SERVER_UNAVAILABLE, 0},
        {"rpcbind knows no such program", Protocol::udp, 0, EPT_S_NOT_REGISTERED, 0},
    };
    for (const Case& c : cases) {
        Client client;
        int status = client.bind("", c.protocol, c.port, test_program(6), NUVRA_EVENT_VERS, fast);
        EXPECT_EQ(status, c.bind_status) << c.row << ": " << rpc_status_name(status);
        if (status != RPC_S_OK) continue;
        status = call_event(client, 1, 0, "event");
        EXPECT_EQ(status, c.call_status) << c.row << ": " << rpc_status_name(status);
    }
    EXPECT_STREQ(rpc_status_name(RPC_S_COMM_FAILURE), "RPC_S_COMM_FAILURE");
    close(silent_udp);
    close(silent_tcp);
}

// ---- rpcbind registrations ----

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(RpcbindRegistrations, ListedWhileTheServerLivesAndNotAfter) {
    ServingThread serving;
    Program commands = command_at(test_program(0));
    Program events = event_at(test_program(1));
    std::unique_ptr<Server> command_server, event_server;
    serving.on_loop([&] {
        command_server = std::make_unique<Server>(commands, Handlers{});
        event_server = std::make_unique<Server>(events, Handlers{});
        ASSERT_EQ(command_server->listen_dynamic(), RPC_S_OK);
        ASSERT_EQ(event_server->listen_dynamic(), RPC_S_OK);
    });
    for (const auto& [program, server] :
         {std::pair{commands.number, command_server.get()}, std::pair{events.number, event_server.get()}})
        EXPECT_EQ(sorted(rpctest::rpcinfo_entries(program)),
                  (std::vector<std::string>{"tcp " + std::to_string(server->port(Protocol::tcp)),
                                            "udp " + std::to_string(server->port(Protocol::udp))}));
    serving.on_loop([&] {
        EXPECT_EQ(command_server->close(), RPC_S_OK);
        event_server.reset();
    });
    EXPECT_TRUE(rpctest::rpcinfo_entries(commands.number).empty());
    EXPECT_TRUE(rpctest::rpcinfo_entries(events.number).empty());
}

TEST(RpcbindRegistrations, AStaleEntryIsReplacedAndANewerOneIsLeftAlone) {
    rpcprog_t program = test_program(3);
    // What a process killed outright leaves behind.
    netconfig* tcp = getnetconfigent("tcp");
    sockaddr_in port_1{};
    port_1.sin_family = AF_INET;
    port_1.sin_port = htons(1);
    netbuf address{sizeof port_1, sizeof port_1, &port_1};
    ASSERT_TRUE(rpcb_set(program, 1, tcp, &address));
    freenetconfigent(tcp);
    ASSERT_EQ(rpctest::rpcinfo_entries(program), std::vector<std::string>{"tcp 1"});

    RpcbindRegistration older;
    ASSERT_EQ(older.make(program, 1, {{Protocol::tcp, 1111}}), RPC_S_OK);
    EXPECT_EQ(rpctest::rpcinfo_entries(program), std::vector<std::string>{"tcp 1111"});
    RpcbindRegistration newer;
    ASSERT_EQ(newer.make(program, 1, {{Protocol::tcp, 2222}}), RPC_S_OK);
    EXPECT_EQ(rpctest::rpcinfo_entries(program), std::vector<std::string>{"tcp 2222"});

    EXPECT_EQ(older.withdraw(), RPC_S_OK);
    EXPECT_EQ(rpctest::rpcinfo_entries(program), std::vector<std::string>{"tcp 2222"});
    EXPECT_EQ(newer.withdraw(), RPC_S_OK);
    EXPECT_TRUE(rpctest::rpcinfo_entries(program).empty());
    EXPECT_FALSE(newer.active());
}

// How a process that registered ends, in a child process.
enum class Ending { loop_ended_by_sigterm, exit_without_destructors, hook_then_killed, killed };

void child_registers_then_ends(rpcprog_t program, Ending ending, int ready_fd) {
    platform::EventLoop loop;
    loop.catch_signals({SIGTERM}, [&loop](int) { loop.post_quit(0); });
    {
        Server server(event_at(program), Handlers{});
        if (server.listen_dynamic() != RPC_S_OK) _exit(3);
        LoopWatch watch(loop);
        char ready = 1;
        if (write(ready_fd, &ready, 1) != 1) _exit(4);
        switch (ending) {
        case Ending::loop_ended_by_sigterm:
            loop.run();
            break;
        case Ending::exit_without_destructors:
            std::exit(0);
        case Ending::hook_then_killed: // a fatal-error path: the hook, then the end
            withdraw_registrations();
            raise(SIGKILL);
            break;
        case Ending::killed:
            raise(SIGKILL);
            break;
        }
    }
    _exit(0);
}

TEST(RpcbindRegistrations, EveryExitPathWithdrawsButAKill) {
    struct Case {
        const char* row;
        Ending ending;
        bool listed_after;
    };
    const Case cases[] = {
        {"SIGTERM ends the loop, destructors run", Ending::loop_ended_by_sigterm, false},
        {"exit() without destructors: the atexit hook", Ending::exit_without_destructors, false},
        {"the hook on a fatal path", Ending::hook_then_killed, false},
        {"SIGKILL: nothing can run", Ending::killed, true},
    };
    for (const Case& c : cases) {
        rpcprog_t program = test_program(4);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            child_registers_then_ends(program, c.ending, ready[1]);
        }
        close(ready[1]);
        char byte = 0;
        bool registered = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        EXPECT_TRUE(registered) << c.row;
        if (c.ending == Ending::loop_ended_by_sigterm) {
            EXPECT_EQ(rpctest::rpcinfo_entries(program).size(), 2u) << c.row;
            kill(child, SIGTERM);
        }
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        EXPECT_EQ(!rpctest::rpcinfo_entries(program).empty(), c.listed_after) << c.row;
        // A killed process's entries: the next registration of the program replaces them.
        Server server(event_at(program), Handlers{});
        EXPECT_EQ(server.listen_dynamic(), RPC_S_OK) << c.row;
        server.close();
        EXPECT_TRUE(rpctest::rpcinfo_entries(program).empty()) << c.row;
    }
}

} // namespace
