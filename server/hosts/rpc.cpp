#include "server/hosts/rpc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/run.h"
#include "server/core/utils.h"
// After the server's headers: ONC RPC's headers define a macro mem_free.
#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/nuvra_event.h"
#include "platform/rpc/rpc_client.h"
#include "platform/rpc/rpc_server.h"
#include "platform/rpc/rpc_status.h"

namespace {

namespace rpc = platform::rpc;

const char* const SOURCE = "_SOURCE\\host_r";
constexpr int PARAMETER_COUNT = 6;
constexpr int FIELD_SIZE = 401; // a whole "HOST%d" text fits one field
constexpr int RPC_S_INVALID_BINDING = 1702;

// Parameter fields, in the order of the host line.
enum Field { NETWORK_ADDRESS, SERVER_ENDPOINT, CLIENT_ENDPOINT, SERVER_PROTSEQ, CLIENT_PROTSEQ, OPTIONS };

struct RpcTransport {
    int slot_number = 0; // 1-based; 0: no RPC host configured
    char fields[PARAMETER_COUNT][FIELD_SIZE] = {};
    int event_retry = 0;
    std::unique_ptr<rpc::Server> server;
    std::unique_ptr<rpc::LoopWatch> watch;

    // The event binding. Composing it checks the protocol sequence, endpoint and address; the
    // connection (or the rpcbind query for the client's endpoint) is made by the first call, so
    // that a client that is not there shows as a failed call, as it does when an endpoint mapper
    // resolves a binding at its first call.
    bool bound = false;
    bool rebind_requested = false;
    rpc::Protocol event_protocol = rpc::Protocol::udp;
    int event_endpoint = 0; // 0: ask rpcbind
    rpc::Client event_client;

    // Where the answer of the call being served goes.
    char* answer = nullptr;
    int* answer_size = nullptr;
    int answer_capacity = 0;
};

RpcTransport state;

std::uint32_t command_program = NUVRA_COMMAND_PROG;
std::uint32_t event_program = NUVRA_EVENT_PROG;
rpc::Timeouts event_timeouts{RPC_EVENT_CONNECT_MS, RPC_EVENT_CALL_MS, RPC_EVENT_CALL_MS};

void report_rpc_error(int line, int status) {
    error_report(SOURCE, line, ErrorId::rpc, status, rpc::rpc_status_name(status));
}

// Fields separated by commas, leading blanks of each skipped, the last taking the rest of the
// text (network options may hold commas); an empty field keeps its default.
void parse_parameters(const char* text) {
    static const char* const defaults[PARAMETER_COUNT] = {"", "", "", rpc::PROTSEQ_TCP, rpc::PROTSEQ_UDP, ""};
    const char* p = text;
    for (int i = 0; i < PARAMETER_COUNT; ++i) {
        char* field = state.fields[i];
        int length = 0;
        if (p) {
            skip_blanks(&p);
            while (*p && (*p != ',' || i == OPTIONS)) {
                if (length < FIELD_SIZE - 1) field[length++] = *p;
                ++p;
            }
            p = *p == ',' ? p + 1 : nullptr;
        }
        field[length] = '\0';
        if (length == 0) std::strcpy(field, defaults[i]);
    }
}

// ---- the command interface ----

// The command procedure, on the main thread while the loop serves an RPC descriptor.
short command_procedure(const char* text, int, char* answer, int* size) {
    std::unique_lock lock(server_mutex, std::defer_lock);
    if (state.slot_number == 0 || !lock.try_lock_for(std::chrono::milliseconds(server_mutex_timeout_ms())))
        return 0;
    if (state.slot_number == 0 || state.slot_number > host_slot_count()) return 0;
    const int previous = host_current_index();
    char* const previous_answer = state.answer;
    int* const previous_size = state.answer_size;
    const int previous_capacity = state.answer_capacity;
    host_select(state.slot_number - 1);
    state.answer = answer;
    state.answer_size = size;
    state.answer_capacity = std::max(*size, 0);
    // A line that gets no answer (empty, or not taken) returns no bytes rather than the buffer's
    // unwritten contents.
    *size = 0;
    host_current_state()->status |= HOST_STATUS_SERVING;
    host_session(text);
    state.answer = previous_answer;
    state.answer_size = previous_size;
    state.answer_capacity = previous_capacity;
    host_select(previous);
    return 1;
}

void rebind_procedure() {
    state.rebind_requested = true;
}

// An answer longer than the caller's buffer arrives cut, without its terminating zero.
void answer_op(const char* text, int length) {
    if (!state.answer || !state.answer_size) return;
    int n = std::clamp(length, 0, state.answer_capacity);
    if (n > 0) std::memcpy(state.answer, text, static_cast<std::size_t>(n));
    *state.answer_size = n;
}

// ---- the event binding ----

void bind() {
    rpc::Protocol protocol = rpc::Protocol::udp;
    int port = 0;
    std::uint32_t address = 0;
    int status = rpc::protocol_from_protseq(state.fields[CLIENT_PROTSEQ], &protocol);
    if (status == rpc::RPC_S_OK && state.fields[CLIENT_ENDPOINT][0] != '\0')
        status = rpc::port_from_endpoint(state.fields[CLIENT_ENDPOINT], &port);
    if (status == rpc::RPC_S_OK)
        status = rpc::ipv4_from_network_address(state.fields[NETWORK_ADDRESS], &address);
    if (status != rpc::RPC_S_OK) {
        report_rpc_error(240, status);
        return;
    }
    state.event_protocol = protocol;
    state.event_endpoint = port;
    state.bound = true;
}

void free_binding() {
    state.event_client.unbind();
    state.bound = false;
    state.rebind_requested = false;
}

int call_event(const EventRecord* record) {
    if (!state.bound) return RPC_S_INVALID_BINDING;
    if (!state.event_client.bound()) {
        int status =
            state.event_client.bind(state.fields[NETWORK_ADDRESS], state.event_protocol, state.event_endpoint,
                                    event_program, NUVRA_EVENT_VERS, event_timeouts);
        if (status != rpc::RPC_S_OK) return status;
    }
    // The unit goes out 0-based, unlike the "EVENT" lines of the text transports.
    return rpc::call_event(state.event_client, record->event, record->unit, record->text);
}

// Inside server_yield, without server_mutex: touches the event binding only.
void event_op(const EventRecord* record) {
    if (state.slot_number == 0) return;
    if (state.rebind_requested) free_binding();
    if (!state.bound) bind();
    if (state.event_retry == 1) {
        if (call_event(record) == rpc::RPC_S_OK) return;
        free_binding();
        bind();
    }
    int status = call_event(record);
    if (status != rpc::RPC_S_OK) {
        error_report(SOURCE, 290, ErrorId::rpc_event, status, rpc::rpc_status_name(status));
        free_binding();
        bind();
    }
}

// ---- configure and close ----

const HostOps rpc_ops = {
    .poll = host_op_poll_nothing,
    .answer = answer_op,
    .status = host_op_status_state,
    .clear_status = host_op_clear_state,
    .unit_second = host_op_nothing,
    .tick = host_op_nothing,
    .event = event_op,
};

// With a server endpoint: that endpoint on the server protocol sequence, without rpcbind (an
// endpoint this server has already counts as taken by it). Without one: TCP and UDP at ports the
// system picks, registered with rpcbind.
int start_server() {
    rpc::Handlers handlers;
    handlers.command = command_procedure;
    handlers.rebind = rebind_procedure;
    rpc::Program program = rpc::command_program();
    program.number = command_program;
    state.server = std::make_unique<rpc::Server>(program, handlers);
    if (state.fields[SERVER_ENDPOINT][0] == '\0') return state.server->listen_dynamic();
    rpc::Protocol protocol = rpc::Protocol::tcp;
    int port = 0;
    int status = rpc::protocol_from_protseq(state.fields[SERVER_PROTSEQ], &protocol);
    if (status == rpc::RPC_S_OK) status = rpc::port_from_endpoint(state.fields[SERVER_ENDPOINT], &port);
    if (status == rpc::RPC_S_OK) status = state.server->listen_endpoint(protocol, port);
    return status == rpc::RPC_S_DUPLICATE_ENDPOINT ? rpc::RPC_S_OK : status;
}

// One RPC host per server; a fixed endpoint must name a known protocol sequence and a port.
void check(const char* parameters, int, bool first) {
    if (!first) {
        report_rpc_error(180, rpc::RPC_S_ALREADY_REGISTERED);
        return;
    }
    parse_parameters(parameters);
    if (state.fields[SERVER_ENDPOINT][0] == '\0') return;
    rpc::Protocol protocol = rpc::Protocol::tcp;
    int port = 0;
    int status = rpc::protocol_from_protseq(state.fields[SERVER_PROTSEQ], &protocol);
    if (status == rpc::RPC_S_OK) status = rpc::port_from_endpoint(state.fields[SERVER_ENDPOINT], &port);
    if (status != rpc::RPC_S_OK) report_rpc_error(200, status);
}

void configure(const char* parameters, HostSlot* slot, int slot_number) {
    slot->ops = host_ops_nothing;
    slot->transport = nullptr;
    // ONC RPC serves a program once per process: a second RPC host would be a second server of
    // the command interface.
    if (state.slot_number != 0) {
        report_rpc_error(180, rpc::RPC_S_ALREADY_REGISTERED);
        return;
    }
    parse_parameters(parameters);
    slot->ops = rpc_ops;
    slot->transport = &state;
    state.slot_number = slot_number;
    state.answer = nullptr;
    state.answer_size = nullptr;
    int status = start_server();
    if (status != rpc::RPC_S_OK) report_rpc_error(200, status);
    if (platform::EventLoop* loop = server_loop()) state.watch = std::make_unique<rpc::LoopWatch>(*loop);
    state.rebind_requested = true;
    state.event_retry = static_cast<int>(ini_get_number("HOST", "RPC_EVENT_RETRY", 0, 0, 1, INI_FILE));
}

// A slot whose configuration was refused (a second RPC host) holds no transport: its close leaves
// the configured one alone.
void close_transport(HostSlot* slot) {
    if (slot && slot->transport != &state) return;
    if (state.server) {
        int status = state.server->close();
        if (status != rpc::RPC_S_OK) report_rpc_error(330, status);
    }
    state.watch.reset();
    state.server.reset();
    free_binding();
    state.slot_number = 0;
    state.answer = nullptr;
    state.answer_size = nullptr;
    if (slot) slot->transport = nullptr;
}

} // namespace

const HostTransport host_transport_rpc = {
    .word = "RPC",
    .type = HOST_TYPE_RPC,
    .configure = configure,
    .close = close_transport,
    .check = check,
};

bool rpc_host_settings(RpcHostSettings* settings) {
    if (state.slot_number == 0) return false;
    const auto& f = state.fields;
    *settings = RpcHostSettings{state.slot_number,
                                f[NETWORK_ADDRESS],
                                f[SERVER_ENDPOINT],
                                f[CLIENT_ENDPOINT],
                                f[SERVER_PROTSEQ],
                                f[CLIENT_PROTSEQ],
                                f[OPTIONS],
                                state.event_retry,
                                state.server ? state.server->port(rpc::Protocol::tcp) : 0,
                                state.server ? state.server->port(rpc::Protocol::udp) : 0,
                                state.server && state.server->registered()};
    return true;
}

bool rpc_host_event_bound() {
    return state.bound;
}

int rpc_host_event_port() {
    return state.event_client.port();
}

void rpc_host_set_programs(std::uint32_t command, std::uint32_t event) {
    command_program = command;
    event_program = event;
}

void rpc_host_set_event_timeouts(int connect_ms, int call_ms) {
    event_timeouts = platform::rpc::Timeouts{connect_ms, call_ms, call_ms};
}
