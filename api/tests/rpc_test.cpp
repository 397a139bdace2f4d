// The RPC transport on its own: its parameters, its event interface (called here through ONC RPC's
// own client), and what it reports when there is no server to reach. Against the real server:
// rpc_system_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/nuvra_error.h"
#include "api/nvapi32.h"
#include "api/nvapi_state.h"
#include "api/rpc.h"
#include "api/tests/support.h"
#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/nuvra_event.h"
#include "platform/rpc/rpc_status.h"
#include "platform/rpc/tests/rpc_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace platform::rpc;

// This process's own program numbers, so that no server of the real programs answers here.
const CProtocol_RPC::Programs TEST_PROGRAMS{rpctest::test_program(2), rpctest::test_program(3)};
const Timeouts QUICK{2000, 5000, 5000};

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

// The error a call throws: "number text", or "" when it throws nothing.
template <class Call> std::string error_of(Call call) {
    try {
        call();
    } catch (const CXNuvraError& e) {
        return std::to_string(e.number) + " " + e.text;
    }
    return "";
}

struct ParameterCase {
    const char* row;
    const char* text;
    RpcParameters expected;
};

TEST(RpcParameters, SixCommaFieldsTheLastTakingTheRest) {
    const ParameterCase cases[] = {
        {"none", nullptr, {"", "", "", "ncacn_ip_tcp", "ncadg_ip_udp", ""}},
        {"empty", "", {"", "", "", "ncacn_ip_tcp", "ncadg_ip_udp", ""}},
        {"blanks before the first field only",
         "  server, 5000",
         {"server", " 5000", "", "ncacn_ip_tcp", "ncadg_ip_udp", ""}},
        {"an event endpoint alone", ",,6001", {"", "", "6001", "ncacn_ip_tcp", "ncadg_ip_udp", ""}},
        {"all six, options with commas",
         "10.1.2.3,5000,6001,ncadg_ip_udp,ncacn_ip_tcp,a=1,b=2",
         {"10.1.2.3", "5000", "6001", "ncadg_ip_udp", "ncacn_ip_tcp", "a=1,b=2"}},
        {"empty protocol sequences keep their defaults",
         "h,1,2,,,",
         {"h", "1", "2", "ncacn_ip_tcp", "ncadg_ip_udp", ""}},
    };
    for (const ParameterCase& c : cases) {
        RpcParameters p = RpcParseParameters(c.text);
        EXPECT_EQ((std::vector<std::string>{p.network_address, p.endpoint, p.event_endpoint, p.protseq,
                                            p.event_protseq, p.network_options}),
                  (std::vector<std::string>{c.expected.network_address, c.expected.endpoint,
                                            c.expected.event_endpoint, c.expected.protseq,
                                            c.expected.event_protseq, c.expected.network_options}))
            << c.row;
    }
}

class RpcTransport : public apitest::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        apitest::clear_events();
        NuvraSetEventHandler(apitest::record_event);
    }
    void TearDown() override {
        NuvraSetEventHandler(nullptr);
        ApiTest::TearDown();
    }
};

TEST_F(RpcTransport, AloneItListensForEventsOnTcpAndUdpRegisteredWithRpcbind) {
    auto t = std::make_unique<CProtocol_RPC>(nullptr, TEST_PROGRAMS);
    EXPECT_FALSE(t->Bound());
    EXPECT_TRUE(t->RebindPending());
    int tcp = t->EventPort(Protocol::tcp);
    int udp = t->EventPort(Protocol::udp);
    ASSERT_GT(tcp, 0);
    ASSERT_GT(udp, 0);
    std::vector<std::string> entries = rpctest::rpcinfo_entries(TEST_PROGRAMS.event);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"tcp " + std::to_string(tcp), "udp " + std::to_string(udp)}));
    t.reset();
    EXPECT_TRUE(rpctest::rpcinfo_entries(TEST_PROGRAMS.event).empty()) << "withdrawn by the destructor";
}

TEST_F(RpcTransport, EventsReachTheCallbackWithTheUnitAsItCame) {
    for (Protocol p : {Protocol::udp, Protocol::tcp}) {
        int port = free_port(p);
        std::string parameters =
            ",," + std::to_string(port) + ",," + (p == Protocol::udp ? "ncadg_ip_udp" : "ncacn_ip_tcp");
        CProtocol_RPC t(parameters.c_str(), TEST_PROGRAMS);
        EXPECT_EQ(t.EventPort(p), port);
        EXPECT_TRUE(rpctest::rpcinfo_entries(TEST_PROGRAMS.event).empty())
            << "a fixed endpoint stays out of rpcbind";
        Client server_side;
        ASSERT_EQ(server_side.bind("", p, port, TEST_PROGRAMS.event, NUVRA_EVENT_VERS, QUICK), RPC_S_OK);
        apitest::clear_events();
        EXPECT_EQ(call_event(server_side, 2, 0, "ticket printed"), RPC_S_OK);
        EXPECT_EQ(call_event(server_side, 6, 11, "card"), RPC_S_OK);
        std::vector<apitest::SeenEvent> seen = apitest::wait_events(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].code, 2 * 256) << "low part 0: printer 1";
        EXPECT_EQ(seen[0].text, "ticket printed");
        EXPECT_EQ(seen[1].code, 6 * 256 + 11) << "nothing subtracted from the unit";
        EXPECT_EQ(seen[1].text, "card");
    }
}

TEST_F(RpcTransport, ACallbackThatThrowsDoesNotEndTheEventServer) {
    int port = free_port(Protocol::udp);
    CProtocol_RPC t((",," + std::to_string(port)).c_str(), TEST_PROGRAMS);
    Client server_side;
    ASSERT_EQ(server_side.bind("", Protocol::udp, port, TEST_PROGRAMS.event, NUVRA_EVENT_VERS, QUICK),
              RPC_S_OK);
    NuvraSetEventHandler([](std::int32_t, const char*) { throw std::runtime_error("application"); });
    EXPECT_EQ(call_event(server_side, 1, 0, "thrown at"), RPC_S_OK) << "answered all the same";
    NuvraSetEventHandler(apitest::record_event);
    EXPECT_EQ(call_event(server_side, 1, 1, "next"), RPC_S_OK);
    std::vector<apitest::SeenEvent> seen = apitest::wait_events(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "next");
}

TEST_F(RpcTransport, BindingFailuresLeaveItUnboundAndCommandsSaySo) {
    const struct {
        const char* parameters;
        const char* error;
    } cases[] = {
        {",,,tcp", "2000 RPC Comunication error: '1704: RPC_S_INVALID_RPC_PROTSEQ'"},
        {",,,ncacn_nb_tcp", "2000 RPC Comunication error: '1703: RPC_S_PROTSEQ_NOT_SUPPORTED'"},
        {",endpoint", "2000 RPC Comunication error: '1706: RPC_S_INVALID_ENDPOINT_FORMAT'"},
        {",70000", "2000 RPC Comunication error: '1706: RPC_S_INVALID_ENDPOINT_FORMAT'"},
    };
    for (const auto& c : cases) {
        CProtocol_RPC t(c.parameters, TEST_PROGRAMS);
        EXPECT_EQ(error_of([&] { t.Begin(); }), c.error) << c.parameters;
        EXPECT_FALSE(t.Bound());
        char answer[16] = "stale";
        EXPECT_EQ(error_of([&] { t.CommandAnswer("GV", 3, answer, sizeof answer); }),
                  "2000 RPC Failed, No Nuvra System Server present")
            << c.parameters;
        EXPECT_STREQ(answer, "");
    }
}

TEST_F(RpcTransport, AServerThatIsNotThereShowsInTheFirstCallAndTheRebindStaysPending) {
    const struct {
        std::string parameters;
        const char* error;
    } cases[] = {
        {"127.0.0.1," + std::to_string(free_port(Protocol::tcp)),
         "2000 RPC Comunication Exception: '1722: RPC_S_SERVER_UNAVAILABLE'"},
        {"", "2000 RPC Comunication Exception: '1753: EPT_S_NOT_REGISTERED'"},
    };
    for (const auto& c : cases) {
        CProtocol_RPC t(c.parameters.c_str(), TEST_PROGRAMS);
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(error_of([&] { t.Begin(); }), c.error) << c.parameters;
            EXPECT_TRUE(t.Bound());
            EXPECT_TRUE(t.RebindPending()) << "sent again by the next Begin";
        }
        char answer[16] = "stale";
        EXPECT_EQ(error_of([&] { t.CommandAnswer("GV", 3, answer, sizeof answer); }), c.error);
        EXPECT_STREQ(answer, "");
        EXPECT_TRUE(t.Bound()) << "bound again for the next command";
    }
}

TEST_F(RpcTransport, AUdpCommandIsSentOnceAndNeverAgain) {
    // A server that takes every datagram and answers none.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length);
    std::string parameters = "127.0.0.1," + std::to_string(ntohs(a.sin_port)) + ",,ncadg_ip_udp";
    CProtocol_RPC t(parameters.c_str(), TEST_PROGRAMS, CProtocol_RPC::Timeouts{1000, 1500});
    const char* timed_out = "2000 RPC Comunication Exception: '1820: RPC_S_COMM_FAILURE'";
    EXPECT_EQ(error_of([&] { t.Begin(); }), timed_out);
    char answer[16];
    EXPECT_EQ(error_of([&] { t.CommandAnswer("FPRN 1 PB 3 1", 14, answer, sizeof answer); }), timed_out);
    int datagrams = 0;
    while (!rpctest::read_datagram(silent, 0).empty())
        ++datagrams;
    EXPECT_EQ(datagrams, 2) << "the rebind call and the command, each once in its 1.5 s";
    close(silent);
}

TEST_F(RpcTransport, AnEventEndpointTakenElsewhereFailsTheConnection) {
    int taken = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
    std::string parameters = ",," + std::to_string(ntohs(a.sin_port));
    EXPECT_EQ(error_of([&] { CProtocol_RPC t(parameters.c_str(), TEST_PROGRAMS); }),
              "2000 RPC Comunication error: '1720: RPC_S_CANT_CREATE_ENDPOINT'");
    close(taken);
}

TEST_F(RpcTransport, TheFactoryBuildsItForRpc) {
    std::unique_ptr<CProtocol> t = CreateTransport("RPC,127.0.0.1,5000");
    auto* rpc = dynamic_cast<CProtocol_RPC*>(t.get());
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->Parameters().network_address, "127.0.0.1");
    EXPECT_EQ(rpc->Parameters().endpoint, "5000");
    EXPECT_EQ(rpctest::rpcinfo_entries(NUVRA_EVENT_PROG).size(), 2u) << "the event interface's own number";
    t.reset();
    EXPECT_TRUE(rpctest::rpcinfo_entries(NUVRA_EVENT_PROG).empty());
}

} // namespace
