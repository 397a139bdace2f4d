// The pieces of an RPC binding as the system's settings write them, turned into what ONC RPC
// needs: a protocol sequence becomes a transport, an endpoint a port number, a network address
// an IPv4 address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::rpc {

enum class Protocol { tcp, udp };

constexpr const char* PROTSEQ_TCP = "ncacn_ip_tcp";
constexpr const char* PROTSEQ_UDP = "ncadg_ip_udp";

// Datagram buffer of UDP transports, server and client side (ONC RPC's default is 8800 bytes): a
// call or reply with the largest answer (32767 bytes) fits in one datagram.
constexpr unsigned UDP_BUFFER = 64 * 1024 - 512;

// "ncacn_ip_tcp" -> tcp, "ncadg_ip_udp" -> udp (exact, lower case). Another protocol sequence of
// the ncacn_/ncadg_/ncalrpc families gives RPC_S_PROTSEQ_NOT_SUPPORTED, any other text
// RPC_S_INVALID_RPC_PROTSEQ.
int protocol_from_protseq(std::string_view protseq, Protocol* protocol);

// An endpoint is a decimal port number 1..65535 (blanks around it allowed); anything else gives
// RPC_S_INVALID_ENDPOINT_FORMAT.
int port_from_endpoint(std::string_view endpoint, int* port);

// The IPv4 address (host byte order) of a network address: dotted decimal or a host name; an
// empty one is this computer (127.0.0.1). RPC_S_INVALID_NET_ADDR when it does not resolve.
int ipv4_from_network_address(const std::string& network_address, std::uint32_t* address);

} // namespace platform::rpc
