// The DDE host transport: the DDE service "NuvraSys" (platform/dde, over the D-Bus session bus).
//
//   topic "API":    item "Command" takes a command by poke (CF_TEXT) and runs it as a host session;
//                   "Answer" and "Event" hold the last answer and the last event line ("EVENT %d %d %s")
//                   and are pushed to every client with an advise link on them; a request on
//                   "Command" reads the last command.
//   topic "System": "Help", "SysItems", "Topics", "Formats", "TopicItemList".
//
// A session answers before its poke returns, so a client that pokes and then requests "Answer" reads
// the answer to its own command. The instance is served from the main loop (a LoopDriver); callbacks
// run on the main thread and do not take server_mutex.
#pragma once

#include <string>

#include "server/hosts/hostslot.h"

extern const HostTransport host_transport_dde;

constexpr int DDE_COMMAND_BUFFER_SIZE = 5000; // the longest command served; longer pokes are cut
constexpr int DDE_EVENT_BUFFER_SIZE = 520;

// The DDE instance of the configured host, 0 when none is serving (not configured, or no bus).
unsigned dde_host_instance();
// Conversations open with the service now.
int dde_host_conversations();
