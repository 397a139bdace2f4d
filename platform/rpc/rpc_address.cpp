#include "platform/rpc/rpc_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include "platform/rpc/rpc_status.h"

namespace platform::rpc {
namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

int protocol_from_protseq(std::string_view protseq, Protocol* protocol) {
    if (protseq == PROTSEQ_TCP) {
        *protocol = Protocol::tcp;
        return RPC_S_OK;
    }
    if (protseq == PROTSEQ_UDP) {
        *protocol = Protocol::udp;
        return RPC_S_OK;
    }
    if (protseq.starts_with("ncacn_") || protseq.starts_with("ncadg_") || protseq == "ncalrpc")
        return RPC_S_PROTSEQ_NOT_SUPPORTED;
    return RPC_S_INVALID_RPC_PROTSEQ;
}

int port_from_endpoint(std::string_view endpoint, int* port) {
    std::string_view s = trimmed(endpoint);
    if (s.empty() || s.size() > 5) return RPC_S_INVALID_ENDPOINT_FORMAT;
    int value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return RPC_S_INVALID_ENDPOINT_FORMAT;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return RPC_S_INVALID_ENDPOINT_FORMAT;
    *port = value;
    return RPC_S_OK;
}

int ipv4_from_network_address(const std::string& network_address, std::uint32_t* address) {
    std::string_view name = trimmed(network_address);
    if (name.empty()) {
        *address = INADDR_LOOPBACK;
        return RPC_S_OK;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return RPC_S_INVALID_NET_ADDR;
    *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return RPC_S_OK;
}

} // namespace platform::rpc
