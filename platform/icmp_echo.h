// ICMP echo ("ping") to one host, the reachability check the monitor makes of a remote server.
#pragma once

#include <string>

namespace platform {

enum class EchoMethod {
    automatic,       // the datagram socket, else the ping program where the kernel forbids it
    datagram_socket, // an unprivileged ICMP datagram socket (net.ipv4.ping_group_range)
    ping_program,    // the system's ping program, found on the PATH
};

// True when an echo reply came back within timeout_ms. The host is an IPv4 address or a name.
// One request is sent; nothing else goes on the network.
bool icmp_echo(const std::string& host, int timeout_ms, EchoMethod method = EchoMethod::automatic);

} // namespace platform
