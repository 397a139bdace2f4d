// The RPC host transport: the command language as a remote procedure of ONC RPC (the command
// interface, nuvra_command.x), and events as calls of the event interface (nuvra_event.x) that the
// client program offers.
//
// Host line: "RPC,<network address>,<server endpoint>,<client endpoint>,<server protocol
// sequence>,<client protocol sequence>,<network options>", every field optional: the client on
// this computer, dynamic server endpoints registered with rpcbind, the client's event endpoint
// looked up with rpcbind, "ncacn_ip_tcp" and "ncadg_ip_udp". An endpoint is a port number;
// "ncacn_ip_tcp" is TCP and "ncadg_ip_udp" UDP. Network options have no counterpart in ONC RPC.
// "HOST" "RPC_EVENT_RETRY" = 1: a failed event call is tried once more over a fresh binding.
//
// Calls are served on the main thread, when the loop sees an RPC descriptor ready: a yield that
// finds one cuts the cycle short, as for a socket notice. Events are called from the yield's
// delivery, each call bounded by the event time-outs below.
#pragma once

#include <cstdint>
#include <string>

#include "server/hosts/hostslot.h"

extern const HostTransport host_transport_rpc;

// Time-outs of an event call: a client that never answers holds the main loop this long per call
// (twice per event with RPC_EVENT_RETRY = 1), well inside the 20000 ms that threads wait for
// server_mutex. UDP calls are not resent: a lost datagram costs the event rather than risking it
// twice at a client that was only slow.
constexpr int RPC_EVENT_CONNECT_MS = 2000;
constexpr int RPC_EVENT_CALL_MS = 3000;

// The configured RPC host, for inspection.
struct RpcHostSettings {
    int slot_number; // 1-based
    std::string network_address;
    std::string server_endpoint;
    std::string client_endpoint;
    std::string server_protseq;
    std::string client_protseq;
    std::string options;
    int event_retry;
    int tcp_port; // the command interface's ports; 0 = not listening there
    int udp_port;
    bool registered; // with rpcbind
};
// False when no RPC host is configured.
bool rpc_host_settings(RpcHostSettings* settings);
// The event binding: bound (its string binding composed), and the port of its connection to the
// client's event interface, 0 until a call has reached it.
bool rpc_host_event_bound();
int rpc_host_event_port();

// Tests: program numbers of their own (so that test processes never meet the real programs'
// rpcbind entries, nor each other's), and shorter event time-outs. Taken at the next configure.
void rpc_host_set_programs(std::uint32_t command_program, std::uint32_t event_program);
void rpc_host_set_event_timeouts(int connect_ms, int call_ms);
