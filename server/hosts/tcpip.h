// The TCP/IP host transport: commands over TCP behind 13-byte frame headers, events as UDP
// datagrams.
//
// Host line: "TCP_IP,<command port>,<event port>,<clients>,<keep header>,<event address>,
// <idle time-out>,<listen address>", every field optional (500, 501, 5, 0, 255.255.255.255, 0 = none,
// 0.0.0.0 = all interfaces); numbers in decimal, 0x hexadecimal or 0 octal. The idle time-out, in
// seconds, closes a command connection that carried no byte in either direction for that long.
// Every command connection has TCP keep-alive on: probes after 30 s of silence, every 10 s, and the
// third unanswered one ends the connection.
//
// Frame header, commands, answers and events alike: "&&" ID(3 digits) "&" LENGTH(5 digits) "&&".
// An answer echoes its command's header with LENGTH = answer bytes including the terminating
// zero, which is sent. An event datagram is a header (ID = event counter 0..999, LENGTH = the whole
// datagram including the header and the zero) and "EVENT <event> <unit + 1> <text>" with its zero.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "server/hosts/hostslot.h"

extern const HostTransport host_transport_tcp_ip;

constexpr int TCP_HEADER_SIZE = 13;
constexpr int TCP_FRAME_SIZE = 200;           // the last command's header; short answers are built behind it
constexpr int TCP_BODY_MAX = 5000;            // longer command bodies are drained, not served
constexpr int TCP_RECEIVE_BUFFER_SIZE = 5030; // a body, its terminating zero and room to spare
constexpr int TCP_INPUT_BUFFER_SIZE = 8192;   // stream bytes read at a time
constexpr int TCP_SHORT_ANSWER_MAX = 186;     // longer answers go out as header send + body send
constexpr int TCP_EVENT_BUFFER_SIZE = 532;
constexpr int TCP_CLIENT_TABLE = 64;

// The settings of the configured TCP_IP host (for inspection).
struct TcpSettings {
    int command_port;
    int event_port;
    int clients;
    bool keep_header;
    std::uint32_t event_address;  // host byte order
    int idle_timeout;             // seconds, 0: none
    std::uint32_t listen_address; // host byte order, 0: all interfaces
};
// False when no TCP_IP host is configured.
bool tcp_settings(TcpSettings* settings);
// Client records holding a connection now.
int tcp_connected_clients();
// The connection of client record `record` (0-based), INVALID_SOCKET when it has none.
platform::Socket tcp_client_socket(int record);

// The receive side of one command connection, apart from its socket.
struct TcpReceiver {
    int state;                  // 1 waiting for a header, 2 reading a body, 3 draining an over-long body
    char scan[TCP_HEADER_SIZE]; // stream bytes taken while looking for a header
    int scan_length;
    char frame[TCP_FRAME_SIZE]; // bytes 0-12: the header of the last command
    char* body;                 // TCP_RECEIVE_BUFFER_SIZE bytes, owned by the caller
    int write_position;         // body bytes taken so far (state 3: dropped)
    int expected;               // the body's LENGTH
};

// Reads up to `size` bytes of the connection's stream into buffer. Returns the count; 0 when no
// byte is there now (or the peer has closed); -1 on failure, having taken nothing.
using TcpRead = long (*)(void* source, char* buffer, long size);

enum TcpReceiveResult {
    TCP_RECEIVE_WAIT,     // every byte available was taken; call again when more arrive
    TCP_RECEIVE_COMMAND,  // body[0 .. expected) holds a command, zero-terminated; its header is in frame
    TCP_RECEIVE_TOO_LONG, // a body above TCP_BODY_MAX was read and dropped whole; its header is in frame
    TCP_RECEIVE_FAILED,   // the read failed; the state is as before it
};

void tcp_receiver_reset(TcpReceiver* receiver); // waiting for a header, nothing held
// Takes bytes until one command is complete (or an over-long one is dropped), no byte is left, or a
// read fails. Either end leaves the receiver waiting for the next header. With keep_header, a
// command's header stays in the stream and is read as the first bytes of its body.
TcpReceiveResult tcp_receive(TcpReceiver* receiver, bool keep_header, TcpRead read, void* source);
