#include "platform/rpc/rpc_address.h"

#include <gtest/gtest.h>

#include "platform/rpc/rpc_status.h"

namespace {

using namespace platform::rpc;

TEST(RpcAddress, ProtocolSequencesMapToTransports) {
    struct Case {
        const char* protseq;
        int status;
        Protocol protocol;
    };
    const Case cases[] = {
        {"ncacn_ip_tcp", RPC_S_OK, Protocol::tcp},
        {"ncadg_ip_udp", RPC_S_OK, Protocol::udp},
        {"ncacn_np", RPC_S_PROTSEQ_NOT_SUPPORTED, Protocol::tcp},
        {"ncacn_nb_tcp", RPC_S_PROTSEQ_NOT_SUPPORTED, Protocol::tcp},
        {"ncalrpc", RPC_S_PROTSEQ_NOT_SUPPORTED, Protocol::tcp},
        {"NCACN_IP_TCP", RPC_S_INVALID_RPC_PROTSEQ, Protocol::tcp},
        {"tcp", RPC_S_INVALID_RPC_PROTSEQ, Protocol::tcp},
        {"", RPC_S_INVALID_RPC_PROTSEQ, Protocol::tcp},
    };
    for (const Case& c : cases) {
        Protocol p = c.protocol == Protocol::tcp ? Protocol::udp : Protocol::tcp; // must be overwritten
        EXPECT_EQ(protocol_from_protseq(c.protseq, &p), c.status) << c.protseq;
        if (c.status == RPC_S_OK) {
            EXPECT_EQ(p, c.protocol) << c.protseq;
        }
    }
}

TEST(RpcAddress, EndpointsArePortNumbers) {
    struct Case {
        const char* endpoint;
        int status;
        int port;
    };
    const Case cases[] = {
        {"4747", RPC_S_OK, 4747},
        {" 1 ", RPC_S_OK, 1},
        {"65535", RPC_S_OK, 65535},
        {"0", RPC_S_INVALID_ENDPOINT_FORMAT, 0},
        {"65536", RPC_S_INVALID_ENDPOINT_FORMAT, 0},
        {"123456", RPC_S_INVALID_ENDPOINT_FORMAT, 0},
        {"47a", RPC_S_INVALID_ENDPOINT_FORMAT, 0},
        {"-5", RPC_S_INVALID_ENDPOINT_FORMAT, 0},
        {"\\pipe\\nuvra", RPC_S_INVALID_ENDPOINT_FORMAT, 0},
        {"", RPC_S_INVALID_ENDPOINT_FORMAT, 0},
    };
    for (const Case& c : cases) {
        int port = -1;
        EXPECT_EQ(port_from_endpoint(c.endpoint, &port), c.status) << c.endpoint;
        EXPECT_EQ(port, c.status == RPC_S_OK ? c.port : -1) << c.endpoint;
    }
}

TEST(RpcAddress, NetworkAddressesResolveToIpv4) {
    std::uint32_t a = 0;
    EXPECT_EQ(ipv4_from_network_address("", &a), RPC_S_OK);
    EXPECT_EQ(a, 0x7F000001u);
    EXPECT_EQ(ipv4_from_network_address("127.0.0.2", &a), RPC_S_OK);
    EXPECT_EQ(a, 0x7F000002u);
    EXPECT_EQ(ipv4_from_network_address("localhost", &a), RPC_S_OK);
    EXPECT_EQ(a >> 24, 127u);
}

} // namespace
