#include "server/hosts/tcpip.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/socket.h"
#include "server/core/errorsys.h"
#include "server/core/run.h"
#include "server/core/utils.h"

namespace {

using platform::INVALID_SOCKET;
using platform::Socket;

const char* const SOURCE = "_SOURCE\\host_t";
const char* const FORMAT_TEXT = "HOSTx=TCP_IP,port_number,clients (TCP_IP,500,10)";
const char* const HEADER_TEMPLATE = "&&000&00000&&";
const char* const TOO_LONG_ANSWER = "N Error";

constexpr int DEFAULT_COMMAND_PORT = 500;
constexpr int DEFAULT_EVENT_PORT = 501;
constexpr int DEFAULT_CLIENTS = 5;
constexpr int CLIENTS_MIN = 3;
constexpr int EVENT_ID_MAX = 999;
constexpr int LENGTH_FIELD_MAX = 99999;
constexpr int PORT_MAX = 65535;
constexpr int ADDRESS_TEXT_MAX = 64;
constexpr int WSAEMSGSIZE = 10040;
constexpr long IDLE_TIMEOUT_MAX = 86400;
// Keep-alive on every command connection: after 30 s without traffic a probe every 10 s; the
// third unanswered probe ends the connection, so a vanished peer frees its record within a minute.
constexpr int KEEPALIVE_IDLE_S = 30;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 3;

struct TcpClient {
    Socket socket; // INVALID_SOCKET: the record is free
    int watch;     // the main loop's watch of the socket, 0: none
    short watch_events;
    TcpReceiver receiver;
    // Stream bytes read and not yet taken by the receiver: input[input_start .. input_end).
    char* input;
    int input_start;
    int input_end;
    bool readable;    // found readable and not read since
    bool peer_closed; // a recv saw the end of the stream
    bool pending;     // input holds bytes behind the command served last
    // Answer bytes the socket would not take yet; no further command is read from the client
    // until they are gone.
    char* output;
    int output_length;
    int output_capacity;
    int idle_seconds; // ticks since the client's last byte in or out
};

struct TcpTransport {
    bool configured = false;
    int slot_number = 0; // 1-based once the sockets are open, 0 before
    platform::EventLoop* loop = nullptr; // the loop watching the sockets, once they are open
    Socket listener = INVALID_SOCKET;
    int listener_watch = 0;
    Socket events = INVALID_SOCKET;
    bool events_connected = false;
    TcpClient* clients = nullptr; // TCP_CLIENT_TABLE records, the first client_count used
    int client_count = 0;
    int command_port = 0;
    int event_port = 0;
    bool keep_header = false;
    std::uint32_t event_address = 0;
    int idle_timeout = 0; // seconds, 0: none
    std::uint32_t listen_address = 0;
    TcpClient* current = nullptr; // the client whose command is served: it gets the answer
    bool any_pending = false;     // some client's input holds bytes behind its last command
    int event_counter = 0;
};

TcpTransport tcp;

const char* last_error_name() { return platform::socket_error_name(platform::socket_last_error()); }

// ---- configuration ----

struct TcpParameters {
    long numbers[4]; // command port, event port, clients, keep-header flag
    std::uint32_t event_address;
    long idle_timeout; // seconds, 0: none
    std::uint32_t listen_address;
};

// One address field up to the next comma, blank or the end; an empty field leaves *address.
// Returns false for a malformed address.
bool scan_address(const char** cursor, std::uint32_t* address) {
    const char* p = *cursor;
    skip_blanks(&p);
    char field[ADDRESS_TEXT_MAX];
    int length = 0;
    while (p[length] != '\0' && p[length] != ',' && !is_blank(p[length])) {
        if (length == ADDRESS_TEXT_MAX - 1)
            return false;
        field[length] = p[length];
        ++length;
    }
    field[length] = '\0';
    *cursor = p + length;
    return length == 0 || platform::parse_ipv4(field, address);
}

// The numbers as the scan format "%i%*[,]%i%*[,]%i%*[,]%i" reads them (each in decimal, 0x
// hexadecimal or 0 octal; a run of commas between them; the first misfit ends the scan), then
// optional fields each after one comma: the event address (after a run of commas), the idle
// time-out in seconds and the listen address. An empty field keeps its default. Returns false
// for a malformed field.
bool scan_parameters(const char* text, TcpParameters* out) {
    const char* p = text;
    for (int read = 0; read < 4; ++read) {
        if (read > 0) {
            if (*p != ',')
                return true;
            while (*p == ',')
                ++p;
        }
        if (!scan_int_prefixed(&p, &out->numbers[read]))
            return true;
    }
    if (*p != ',')
        return true;
    while (*p == ',')
        ++p;
    if (!scan_address(&p, &out->event_address))
        return false;
    if (*p != ',')
        return true;
    ++p;
    skip_blanks(&p);
    if (*p != ',' && *p != '\0') {
        long n = 0;
        if (!scan_int_prefixed(&p, &n) || n < 0 || n > IDLE_TIMEOUT_MAX)
            return false;
        out->idle_timeout = n;
    }
    if (*p != ',')
        return true;
    ++p;
    return scan_address(&p, &out->listen_address);
}

RunDue poll_op();
void answer_op(const char* text, int length);
void event_op(const EventRecord* record);
void tick_op();

// Reads the parameters; raises 296 and answers false when they are wrong or `second` (one
// TCP/IP host per server).
bool read_parameters(const char* parameters, bool second, TcpParameters* out) {
    *out = TcpParameters{{DEFAULT_COMMAND_PORT, DEFAULT_EVENT_PORT, DEFAULT_CLIENTS, 0},
                         platform::IPV4_BROADCAST,
                         0,
                         platform::IPV4_ANY};
    const bool fields_ok = scan_parameters(parameters, out);
    const long* numbers = out->numbers;
    auto valid_port = [](long port) { return port >= 1 && port <= PORT_MAX; };
    // A port outside 1..65535 would be cut to 16 bits by the socket layer: refused with the rest.
    if (numbers[2] >= TCP_CLIENT_TABLE || second || !fields_ok || !valid_port(numbers[0]) ||
        !valid_port(numbers[1])) {
        error_report(SOURCE, 110, ErrorId::host_settings_format,
                     "TCP_IP", parameters, FORMAT_TEXT);
        return false;
    }
    return true;
}

const HostOps tcp_ops = {
    .poll = poll_op,
    .answer = answer_op,
    .status = host_op_status_state,
    .clear_status = host_op_clear_state,
    .unit_second = host_op_nothing,
    .tick = tick_op,
    .event = event_op,
};

void check(const char* parameters, int, bool first) {
    TcpParameters parameters_read;
    read_parameters(parameters, !first, &parameters_read);
}

void configure(const char* parameters, HostSlot* slot, int) {
    slot->ops = host_ops_nothing;
    slot->transport = nullptr;
    TcpParameters parameters_read;
    if (!read_parameters(parameters, tcp.configured, &parameters_read))
        return;
    const long* numbers = parameters_read.numbers;
    tcp.command_port = static_cast<int>(numbers[0]);
    tcp.event_port = static_cast<int>(numbers[1]);
    tcp.client_count = static_cast<int>(numbers[2] < CLIENTS_MIN ? CLIENTS_MIN : numbers[2]);
    tcp.keep_header = numbers[3] != 0;
    tcp.event_address = parameters_read.event_address;
    tcp.idle_timeout = static_cast<int>(parameters_read.idle_timeout);
    tcp.listen_address = parameters_read.listen_address;
    tcp.clients = static_cast<TcpClient*>(mem_alloc_zero(sizeof(TcpClient) * TCP_CLIENT_TABLE));
    if (!tcp.clients)
        return;
    for (int i = 0; i < TCP_CLIENT_TABLE; ++i)
        tcp.clients[i].socket = INVALID_SOCKET;
    tcp.configured = true;
    tcp.current = nullptr;
    tcp.event_counter = 0;
    slot->ops = tcp_ops;
    slot->transport = &tcp;
}

// ---- opening ----

void accept_client();

void on_listener_ready(short revents) {
    if (revents & POLLERR) {
        error_report(SOURCE, 200, ErrorId::tcp_server_message,
                     platform::socket_error_name(platform::socket_pending_error(tcp.listener)));
        return;
    }
    accept_client();
}

void open_listener(platform::EventLoop* loop) {
    Socket s = platform::socket_stream();
    if (s == INVALID_SOCKET) {
        error_report(SOURCE, 160, ErrorId::tcp_server_socket, last_error_name());
        return;
    }
    tcp.listener = s;
    // Like a Windows listener, bind even while connections of an earlier run linger in TIME_WAIT.
    if (platform::socket_set_reuse_address(s, true) != 0 ||
        platform::socket_bind(s, tcp.listen_address, tcp.command_port) != 0) {
        error_report(SOURCE, 166, ErrorId::tcp_bind,
                     last_error_name());
        return;
    }
    if (platform::socket_set_blocking(s, false) != 0) {
        error_report(SOURCE, 171, ErrorId::tcp_server_async,
                     last_error_name());
        return;
    }
    // A backlog of one more than the client table: a full backlog refuses nothing here, it drops
    // the handshake's last step, and the client then waits seconds for the retransmission.
    if (platform::socket_listen(s, tcp.client_count + 1) != 0) {
        error_report(SOURCE, 176, ErrorId::tcp_listen,
                     last_error_name());
        return;
    }
    tcp.listener_watch = loop->watch(s, POLLIN, [](int, short revents) { on_listener_ready(revents); });
}

// Connecting a datagram socket to a broadcast address needs the broadcast permission here.
void open_event_socket() {
    Socket s = platform::socket_datagram();
    if (s == INVALID_SOCKET) {
        error_report(SOURCE, 184, ErrorId::tcp_event_socket, last_error_name());
        return;
    }
    tcp.events = s;
    if (platform::socket_set_broadcast(s, true) != 0 ||
        platform::socket_connect(s, tcp.event_address, tcp.event_port) != 0) {
        error_report(SOURCE, 190, ErrorId::tcp_event_connect,
                     last_error_name());
        return;
    }
    tcp.events_connected = true;
}

void open_sockets(platform::EventLoop* loop) {
    platform::SocketLayerInfo info{};
    if (platform::socket_startup(1, 1, &info) != 0) {
        error_report(SOURCE, 140, ErrorId::tcp_startup);
        return;
    }
    if (info.major == 0 || (info.major == 1 && info.minor < 1)) {
        error_report(SOURCE, 144, ErrorId::tcp_version, info.major,
                     info.minor);
        platform::socket_cleanup();
        return;
    }
    if (info.max_sockets < tcp.client_count + 1) {
        error_report(SOURCE, 150, ErrorId::tcp_socket_count,
                     tcp.client_count + 1);
        platform::socket_cleanup();
        return;
    }
    tcp.loop = loop;
    open_listener(loop);
    open_event_socket();
    // Open also when a socket failed: the error is logged, and only RESTART tries again.
    tcp.slot_number = host_current_index() + 1;
}

void serve_pending();

// The sockets need the main loop, which watches them. Everything after that is served by the
// watchers, but for the commands clients sent behind others.
RunDue poll_op() {
    platform::EventLoop* loop = server_loop();
    if (tcp.configured && tcp.slot_number == 0 && loop)
        open_sockets(loop);
    if (tcp.any_pending)
        serve_pending();
    return tcp.any_pending ? RUN_NOW : RUN_ON_MESSAGE;
}

// ---- clients ----
//
// Each connection is watched on the main loop: for reading while no answer bytes wait, for writing
// while some do (no further command is read until they are gone). A readable connection costs one
// recv into the client's input buffer; commands are cut from that buffer, one per loop pass: bytes
// left behind a served command make the host's poll due at once, so that the other clients and the
// devices get their turn between two commands of a client that sends many at a time.

TcpClient* find_client(Socket s) {
    for (int i = 0; i < tcp.client_count; ++i)
        if (tcp.clients[i].socket == s)
            return &tcp.clients[i];
    return nullptr;
}

void watch_client(TcpClient* c) {
    const short events = c->output_length > 0 ? POLLOUT : POLLIN;
    if (c->watch_events != events) {
        tcp.loop->set_watch_events(c->watch, events);
        c->watch_events = events;
    }
}

void drop_output(TcpClient* c) {
    std::free(c->output);
    c->output = nullptr;
    c->output_length = 0;
    c->output_capacity = 0;
}

bool keep_output(TcpClient* c, const char* data, int size) {
    int needed = c->output_length + size;
    if (needed > c->output_capacity) {
        char* grown = static_cast<char*>(std::realloc(c->output, static_cast<std::size_t>(needed)));
        if (!grown)
            return false;
        c->output = grown;
        c->output_capacity = needed;
    }
    std::memcpy(c->output + c->output_length, data, static_cast<std::size_t>(size));
    c->output_length = needed;
    return true;
}

void close_client(TcpClient* c) {
    if (c->watch != 0)
        tcp.loop->unwatch(c->watch);
    c->watch = 0;
    if (platform::socket_close(c->socket) != 0)
        error_report(SOURCE, 300, ErrorId::tcp_close, last_error_name());
    c->socket = INVALID_SOCKET; // the buffers stay for the record's next client
    c->input_start = c->input_end = 0;
    c->readable = c->peer_closed = c->pending = false;
    drop_output(c);
    if (tcp.current == c)
        tcp.current = nullptr;
}

void on_client_ready(TcpClient* c, short revents);

void accept_client() {
    TcpClient* c = find_client(INVALID_SOCKET);
    Socket s = platform::socket_accept(tcp.listener);
    if (!c) {
        if (s == INVALID_SOCKET)
            error_report(SOURCE, 220, ErrorId::tcp_accept,
                         last_error_name());
        else if (platform::socket_close(s) != 0)
            error_report(SOURCE, 224, ErrorId::tcp_close, last_error_name());
        error_report(SOURCE, 226, ErrorId::tcp_clients_full);
        return;
    }
    if (s == INVALID_SOCKET) {
        error_report(SOURCE, 230, ErrorId::tcp_accept,
                     last_error_name());
        return;
    }
    c->socket = s;
    if (!c->receiver.body)
        c->receiver.body = static_cast<char*>(mem_alloc(TCP_RECEIVE_BUFFER_SIZE));
    if (!c->input)
        c->input = static_cast<char*>(mem_alloc(TCP_INPUT_BUFFER_SIZE));
    if (!c->receiver.body || !c->input) {
        close_client(c);
        return;
    }
    std::memset(c->receiver.body, 0, TCP_RECEIVE_BUFFER_SIZE);
    tcp_receiver_reset(&c->receiver);
    c->input_start = c->input_end = 0;
    c->readable = c->peer_closed = c->pending = false;
    drop_output(c);
    c->idle_seconds = 0;
    // Answers go out in one or two sends: Nagle's wait for the client's delayed ACK would hold
    // the second send of every long answer back by tens of milliseconds. A peer that vanished
    // without a word (power cut, cable pulled) would hold its record for good: keep-alive's
    // failed probes end the connection.
    if (platform::socket_set_nodelay(s, true) != 0 ||
        platform::socket_set_keepalive(s, KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S, KEEPALIVE_PROBES) != 0) {
        error_report(SOURCE, 246, ErrorId::tcp_client_async,
                     last_error_name());
        close_client(c);
        return;
    }
    c->watch_events = POLLIN;
    c->watch = tcp.loop->watch(s, POLLIN, [c](int, short revents) { on_client_ready(c, revents); });
}

// The stream as tcp_receive reads it: the input buffer, refilled by at most one recv per time the
// connection was found readable (`readable`), so that a request costs one recv, not one for its
// header and one for its body. An end of stream is left for on_client_ready.
long read_client(void* source, char* buffer, long size) {
    auto* c = static_cast<TcpClient*>(source);
    if (c->input_start == c->input_end) {
        if (!c->readable)
            return 0;
        c->readable = false;
        long n = platform::socket_recv(c->socket, c->input, TCP_INPUT_BUFFER_SIZE);
        if (n < 0)
            return platform::socket_last_error() == platform::WSAEWOULDBLOCK ? 0 : -1;
        if (n == 0) {
            c->peer_closed = true;
            return 0;
        }
        c->input_start = 0;
        c->input_end = static_cast<int>(n);
        c->idle_seconds = 0;
    }
    const long have = c->input_end - c->input_start;
    const long take = have < size ? have : size;
    std::memcpy(buffer, c->input + c->input_start, static_cast<std::size_t>(take));
    c->input_start += static_cast<int>(take);
    return take;
}

void serve_command(TcpClient* c) {
    const int previous = host_current_index();
    host_select(tcp.slot_number - 1);
    if (HostState* state = host_state(tcp.slot_number - 1))
        state->status |= HOST_STATUS_SERVING;
    host_session(c->receiver.body);
    host_select(previous);
}

// Serves at most one command of the client. False when the connection ended (the record is free).
bool receive_client(TcpClient* c) {
    TcpClient* previous = tcp.current;
    tcp.current = c;
    const TcpReceiveResult result = tcp_receive(&c->receiver, tcp.keep_header, read_client, c);
    switch (result) {
    case TCP_RECEIVE_FAILED:
        // A connection reset or keep-alive failure: the record is freed, or every such client
        // would hold its record for good and the table would fill up.
        error_report(SOURCE, 240, ErrorId::tcp_client_message, last_error_name());
        break;
    case TCP_RECEIVE_COMMAND:
        serve_command(c);
        break;
    case TCP_RECEIVE_TOO_LONG:
        // One answer for the one frame, as for every command; nothing of it was served.
        error_report(SOURCE, 280, ErrorId::tcp_read,
                     platform::socket_error_name(WSAEMSGSIZE));
        answer_op(TOO_LONG_ANSWER, static_cast<int>(std::strlen(TOO_LONG_ANSWER)) + 1);
        break;
    case TCP_RECEIVE_WAIT:
        break;
    }
    tcp.current = previous;
    if (c->socket == INVALID_SOCKET)
        return false;
    if (result == TCP_RECEIVE_FAILED || (c->peer_closed && c->input_start == c->input_end)) {
        close_client(c);
        return false;
    }
    c->pending = c->input_start < c->input_end;
    tcp.any_pending = tcp.any_pending || c->pending;
    watch_client(c);
    return true;
}

// Sends from data until all is sent or the socket would take no more; returns the bytes sent, or
// -1 when the send failed otherwise (the error is the socket layer's last).
int send_some(TcpClient* c, const char* data, int size) {
    int sent = 0;
    while (sent < size) {
        long n = platform::socket_send(c->socket, data + sent, static_cast<std::size_t>(size - sent));
        if (n < 0)
            return platform::socket_last_error() == platform::WSAEWOULDBLOCK ? sent : -1;
        sent += static_cast<int>(n);
        c->idle_seconds = 0;
    }
    return sent;
}

// Sends all of data, or keeps what the socket would not take until the client is writable again.
// False when the send failed.
bool send_to_client(TcpClient* c, const char* data, int size) {
    int sent = 0;
    if (c->output_length == 0) {
        sent = send_some(c, data, size);
        if (sent == size)
            return true;
        if (sent < 0) {
            error_report(SOURCE, 330, ErrorId::tcp_send,
                         last_error_name());
            return false;
        }
    }
    if (!keep_output(c, data + sent, size - sent)) {
        error_report(SOURCE, 337, ErrorId::tcp_send,
                     platform::socket_error_name(10055));
        return false;
    }
    watch_client(c);
    return true;
}

void flush_client(TcpClient* c) {
    int sent = send_some(c, c->output, c->output_length);
    if (sent < 0) {
        error_report(SOURCE, 350, ErrorId::tcp_send,
                     last_error_name());
        sent = c->output_length; // the rest of the answer is lost; the client must resynchronise
    }
    std::memmove(c->output, c->output + sent, static_cast<std::size_t>(c->output_length - sent));
    c->output_length -= sent;
    if (c->output_length == 0)
        drop_output(c);
}

void on_client_ready(TcpClient* c, short revents) {
    if (c->output_length > 0) {
        if (revents & (POLLOUT | POLLERR | POLLHUP))
            flush_client(c);
        if (c->output_length > 0 || !c->pending) {
            watch_client(c);
            return;
        }
    }
    if (revents & (POLLIN | POLLERR | POLLHUP))
        c->readable = true;
    receive_client(c);
}

// Commands a client sent behind the one served last: one each per cycle.
void serve_pending() {
    tcp.any_pending = false;
    for (int i = 0; i < tcp.client_count; ++i) {
        TcpClient* c = &tcp.clients[i];
        if (c->socket == INVALID_SOCKET || !c->pending || c->output_length > 0)
            continue;
        if (receive_client(c) && c->pending)
            tcp.any_pending = true;
    }
}

// Echoes the command's header with the answer's LENGTH; short answers travel with it in one send.
void answer_op(const char* text, int length) {
    TcpClient* c = tcp.current;
    if (!c || c->socket == INVALID_SOCKET)
        return;
    if (length < 0)
        length = 0;
    if (length > LENGTH_FIELD_MAX)
        length = LENGTH_FIELD_MAX;
    char* frame = c->receiver.frame;
    for (int i = 10, n = length; i >= 6; --i, n /= 10)
        frame[i] = static_cast<char>('0' + n % 10);
    if (length <= TCP_SHORT_ANSWER_MAX) {
        std::memcpy(frame + TCP_HEADER_SIZE, text, static_cast<std::size_t>(length));
        send_to_client(c, frame, length + TCP_HEADER_SIZE);
    } else if (send_to_client(c, frame, TCP_HEADER_SIZE)) {
        send_to_client(c, text, length);
    }
}

// Runs inside server_yield without server_mutex: touches the event socket and counter only.
void event_op(const EventRecord* record) {
    if (tcp.slot_number == 0 || tcp.events == INVALID_SOCKET)
        return;
    char buffer[TCP_EVENT_BUFFER_SIZE] = {};
    std::memcpy(buffer, HEADER_TEMPLATE, TCP_HEADER_SIZE);
    constexpr int body_room = TCP_EVENT_BUFFER_SIZE - TCP_HEADER_SIZE;
    int body = std::snprintf(buffer + TCP_HEADER_SIZE, body_room, "EVENT %d %lld %.*s", record->event,
                             static_cast<long long>(record->unit) + 1, EVENT_TEXT_SIZE - 1, record->text);
    if (body < 0 || body > body_room - 1)
        body = body_room - 1; // cut (only absurd numbers can make it that long)
    const int length = TCP_HEADER_SIZE + body + 1;
    char header[32];
    std::snprintf(header, sizeof header, "&&%03u&%05u", static_cast<unsigned>(tcp.event_counter),
                  static_cast<unsigned>(length));
    std::memcpy(buffer, header, 11); // bytes 11 and 12 stay "&&"
    if (platform::socket_send(tcp.events, buffer, static_cast<std::size_t>(length)) < 0)
        error_report(SOURCE, 400, ErrorId::tcp_event_send,
                     last_error_name());
    tcp.event_counter = tcp.event_counter >= EVENT_ID_MAX ? 0 : tcp.event_counter + 1;
}

// With an idle time-out, once a second: a client that sent nothing and took no answer bytes for
// the time-out is closed, so that connections left open by clients that went quiet cannot hold
// every record. A client whose answer the socket would not take counts as idle too.
void tick_op() {
    if (tcp.idle_timeout <= 0)
        return;
    for (int i = 0; tcp.clients && i < tcp.client_count; ++i) {
        TcpClient* c = &tcp.clients[i];
        if (c->socket == INVALID_SOCKET)
            continue;
        if (++c->idle_seconds > tcp.idle_timeout)
            close_client(c);
    }
}

// ---- closing ----

// A slot whose configuration was refused (a second TCP_IP host) holds no transport: its close
// leaves the configured one alone.
void close_transport(HostSlot* slot) {
    if (slot && slot->transport != &tcp)
        return;
    if (tcp.clients) {
        for (int i = 0; i < tcp.client_count; ++i) {
            TcpClient* c = &tcp.clients[i];
            if (c->watch != 0)
                tcp.loop->unwatch(c->watch);
            if (c->socket != INVALID_SOCKET) {
                if (platform::socket_shutdown(c->socket) != 0)
                    error_report(SOURCE, 420, ErrorId::tcp_shutdown_socket,
                                 last_error_name(), c->socket);
                if (platform::socket_close(c->socket) != 0)
                    error_report(SOURCE, 423, ErrorId::tcp_close_socket,
                                 last_error_name(), c->socket);
                c->socket = INVALID_SOCKET;
            }
        }
        for (int i = 0; i < TCP_CLIENT_TABLE; ++i) {
            mem_free(&tcp.clients[i].receiver.body);
            mem_free(&tcp.clients[i].input);
            drop_output(&tcp.clients[i]);
        }
    }
    if (tcp.listener_watch != 0)
        tcp.loop->unwatch(tcp.listener_watch);
    if (tcp.listener != INVALID_SOCKET && platform::socket_close(tcp.listener) != 0)
        error_report(SOURCE, 432, ErrorId::tcp_close_socket, last_error_name(),
                     tcp.listener);
    if (tcp.events != INVALID_SOCKET) {
        if ((tcp.events_connected && platform::socket_shutdown(tcp.events) != 0) ||
            platform::socket_close(tcp.events) != 0)
            error_report(SOURCE, 437, ErrorId::tcp_close_socket,
                         last_error_name(), tcp.events);
    }
    if (tcp.slot_number != 0)
        platform::socket_cleanup();
    mem_free(&tcp.clients);
    tcp = TcpTransport{};
    if (slot)
        slot->transport = nullptr;
}

// ---- receiving ----

// A header: "&" at bytes 0, 1, 5, 11 and 12; LENGTH is the decimal number from byte 6 (read as
// atoi reads it, so it stops at the "&" of byte 11). A negative LENGTH is no header.
bool header_length(const char* h, long* length) {
    if (h[0] != '&' || h[1] != '&' || h[5] != '&' || h[11] != '&' || h[12] != '&')
        return false;
    long n = 0;
    int digits = 0;
    while (digits < 5 && h[6 + digits] >= '0' && h[6 + digits] <= '9')
        n = n * 10 + (h[6 + digits++] - '0');
    if (digits < 5) { // blanks, a sign, or fewer digits: the general scan
        const char* p = h + 6;
        n = 0;
        if (!scan_int(&p, &n))
            n = 0; // no digit: atoi's 0
    }
    if (n < 0)
        return false;
    *length = n;
    return true;
}

} // namespace

const HostTransport host_transport_tcp_ip = {
    .word = "TCP_IP",
    .type = HOST_TYPE_TCP_IP,
    .configure = configure,
    .close = close_transport,
    .check = check,
};

bool tcp_settings(TcpSettings* settings) {
    if (!tcp.configured)
        return false;
    *settings = TcpSettings{tcp.command_port, tcp.event_port,   tcp.client_count,  tcp.keep_header,
                            tcp.event_address, tcp.idle_timeout, tcp.listen_address};
    return true;
}

platform::Socket tcp_client_socket(int record) {
    if (!tcp.clients || record < 0 || record >= tcp.client_count)
        return INVALID_SOCKET;
    return tcp.clients[record].socket;
}

int tcp_connected_clients() {
    int n = 0;
    for (int i = 0; tcp.clients && i < tcp.client_count; ++i)
        n += tcp.clients[i].socket != INVALID_SOCKET;
    return n;
}

void tcp_receiver_reset(TcpReceiver* r) {
    r->state = 1;
    r->scan_length = 0;
    r->write_position = 0;
    r->expected = 0;
}

// The receive state machine of one connection.
//
// State 1 looks for a header: it fills `scan` to 13 bytes from the stream (keeping a partial header
// until the rest arrives) and checks it. A header is copied into `frame`; it is then taken out of
// the stream unless keep_header is set, in which case the scan bytes stay as the front of the
// stream and become the first body bytes. LENGTH 0 takes the header out in either case (kept, it
// would be found again and again) and serves nothing. A LENGTH up to 5000 goes to state 2, a longer
// one to state 3. Thirteen bytes that are no header lose their first byte; since a header starts
// with "&", every byte before the next "&" goes at once.
//
// State 2 takes the held scan bytes first, then reads the stream into body until the expected
// count is there, puts the zero behind it and goes back to state 1.
//
// State 3 drops LENGTH bytes the same way, reading into body as scratch space, and goes back to
// state 1. An over-long body is neither served cut nor searched for headers: whatever it carries
// past its 5000th byte would otherwise run as commands of their own.
//
// Between calls survive: the state, the partial header in scan, the body read (or the count of
// bytes still to drop) so far.
TcpReceiveResult tcp_receive(TcpReceiver* r, bool keep_header, TcpRead read, void* source) {
    for (;;) {
        if (r->state == 1) {
            if (r->scan_length < TCP_HEADER_SIZE) {
                long n = read(source, r->scan + r->scan_length, TCP_HEADER_SIZE - r->scan_length);
                if (n < 0)
                    return TCP_RECEIVE_FAILED;
                if (n == 0)
                    return TCP_RECEIVE_WAIT;
                r->scan_length += static_cast<int>(n);
                continue;
            }
            long length = 0;
            if (!header_length(r->scan, &length)) {
                int drop = 1;
                while (drop < TCP_HEADER_SIZE && r->scan[drop] != '&')
                    ++drop;
                std::memmove(r->scan, r->scan + drop, static_cast<std::size_t>(TCP_HEADER_SIZE - drop));
                r->scan_length -= drop;
                continue;
            }
            std::memcpy(r->frame, r->scan, TCP_HEADER_SIZE);
            if (length == 0 || !keep_header)
                r->scan_length = 0;
            if (length == 0)
                continue;
            r->write_position = 0;
            r->expected = static_cast<int>(length); // five digits at most
            if (length > TCP_BODY_MAX) {
                r->state = 3;
                continue;
            }
            r->state = 2;
            r->body[r->expected] = '\0';
        }
        const bool dropping = r->state == 3;
        int wanted = r->expected - r->write_position;
        if (r->scan_length > 0) {
            const int take = wanted < r->scan_length ? wanted : r->scan_length;
            if (!dropping)
                std::memcpy(r->body + r->write_position, r->scan, static_cast<std::size_t>(take));
            std::memmove(r->scan, r->scan + take, static_cast<std::size_t>(r->scan_length - take));
            r->scan_length -= take;
            r->write_position += take;
        } else if (wanted > 0) {
            if (dropping && wanted > TCP_RECEIVE_BUFFER_SIZE)
                wanted = TCP_RECEIVE_BUFFER_SIZE;
            long n = read(source, r->body + (dropping ? 0 : r->write_position), wanted);
            if (n < 0)
                return TCP_RECEIVE_FAILED;
            if (n == 0)
                return TCP_RECEIVE_WAIT;
            r->write_position += static_cast<int>(n);
        }
        if (r->write_position == r->expected) {
            r->state = 1;
            return dropping ? TCP_RECEIVE_TOO_LONG : TCP_RECEIVE_COMMAND;
        }
    }
}
