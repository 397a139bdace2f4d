// The NET host transport: commands and answers as NetBIOS session messages, events as NetBIOS
// datagrams to the system (group) name.
//
// Host line: "NET,<system name>,<user name>,<sessions>,<LANA>", every field optional ("ZADOZIV",
// "ZUSER", 20, 0). The server adds the system name as a group name and the user name as a unique
// name, keeps <sessions> listens for callers of the system name, serves one command per message
// and answers on the same session. An answer above 499 bytes goes out in messages of at most 8196
// bytes: a reader takes messages until one ends with the answer's zero.
#pragma once

#include <cstdint>

#include "server/hosts/hostslot.h"

extern const HostTransport host_transport_net;

constexpr int NET_SESSIONS_MAX = 30;
constexpr int NET_RECEIVE_SIZE = 5000;
constexpr int NET_SHORT_ANSWER_SIZE = 500;
constexpr int NET_ANSWER_PIECE = 8196;

// For inspection: the fault counters since configuration, and whether session s holds a caller.
struct NetStatistics {
    int hardware_faults;
    int communication_faults;
};
bool net_statistics(NetStatistics* statistics); // false when no NET host is configured
bool net_session_connected(int session);
