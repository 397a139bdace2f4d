#include "api/rpc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "api/nuvra_error.h"
#include "api/nvapi_state.h"
#include "platform/client_socket.h"
#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/nuvra_event.h"
#include "platform/rpc/rpc_server.h"
#include "platform/rpc/rpc_status.h"

namespace rpc = platform::rpc;

namespace {

constexpr int PARAMETER_COUNT = 6;

[[noreturn]] void raise_error(int line, int status) {
    throw CXNuvraError(__FILE__, line, ERROR_GENERIC, "RPC Comunication error: '%d: %s'", status,
                       rpc::rpc_status_name(status));
}

[[noreturn]] void raise_exception(int line, int status) {
    throw CXNuvraError(__FILE__, line, ERROR_GENERIC, "RPC Comunication Exception: '%d: %s'", status,
                       rpc::rpc_status_name(status));
}

} // namespace

RpcParameters RpcParseParameters(const char* text) {
    std::string fields[PARAMETER_COUNT];
    if (text) {
        const char* p = text;
        while (*p == ' ')
            ++p;
        for (int i = 0; i < PARAMETER_COUNT && p; ++i) {
            const char* comma = i + 1 < PARAMETER_COUNT ? std::strchr(p, ',') : nullptr;
            fields[i] = comma ? std::string(p, comma) : std::string(p);
            p = comma ? comma + 1 : nullptr;
        }
    }
    RpcParameters r{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    if (r.protseq.empty()) r.protseq = rpc::PROTSEQ_TCP;
    if (r.event_protseq.empty()) r.event_protseq = rpc::PROTSEQ_UDP;
    return r;
}

// The event interface of the process: one server of the event program and the thread that serves
// it. ONC RPC's serving state is the process's: the server is made before the thread starts and
// closed after it has ended, so only one thread touches it at a time.
class CRpcEventServer {
  public:
    CRpcEventServer(const RpcParameters& parameters, std::uint32_t program);
    ~CRpcEventServer() { Stop(); }
    CRpcEventServer(const CRpcEventServer&) = delete;
    CRpcEventServer& operator=(const CRpcEventServer&) = delete;

    // Ends the thread, withdraws the rpcbind registration, closes the transports. Throws the
    // withdrawal's failure once everything is closed.
    void Stop();
    int Port(rpc::Protocol protocol) const { return server_.port(protocol); }

  private:
    static rpc::Handlers Handlers();
    void Run();

    rpc::Server server_;
    platform::SocketWakeup wakeup_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    bool stopped_ = false;
};

// Events arrive with the 0-based unit: nothing is subtracted, unlike the text transports.
rpc::Handlers CRpcEventServer::Handlers() {
    rpc::Handlers h;
    h.event = [](short event, short unit, const char* text) {
        try {
            ApiDeliverEvent(event, unit, text);
        } catch (...) {
            // An application callback that threw: nothing may unwind through ONC RPC's C code.
        }
    };
    return h;
}

CRpcEventServer::CRpcEventServer(const RpcParameters& parameters, std::uint32_t program)
    : server_(rpc::Program{program, NUVRA_EVENT_VERS, rpc::event_program().dispatch}, Handlers()) {
    int status = rpc::RPC_S_OK;
    if (parameters.event_endpoint.empty()) {
        status = server_.listen_dynamic();
    } else {
        rpc::Protocol protocol = rpc::Protocol::udp;
        int port = 0;
        status = rpc::protocol_from_protseq(parameters.event_protseq, &protocol);
        if (status == rpc::RPC_S_OK) status = rpc::port_from_endpoint(parameters.event_endpoint, &port);
        if (status == rpc::RPC_S_OK) status = server_.listen_endpoint(protocol, port);
        if (status == rpc::RPC_S_DUPLICATE_ENDPOINT) status = rpc::RPC_S_OK;
    }
    if (status != rpc::RPC_S_OK) raise_error(__LINE__, status);
    if (wakeup_.open() != 0) raise_error(__LINE__, rpc::RPC_S_OUT_OF_RESOURCES);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        raise_error(__LINE__, rpc::RPC_S_OUT_OF_RESOURCES);
    }
}

void CRpcEventServer::Run() {
    while (!stopping_.load()) {
        if (rpc::rpc_serve_until_woken(wakeup_.fd()) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a broken poll must not spin
    }
}

void CRpcEventServer::Stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    wakeup_.signal();
    if (thread_.joinable()) thread_.join();
    int status = server_.close();
    if (status != rpc::RPC_S_OK) raise_error(__LINE__, status);
}

// ---- the transport ----

CProtocol_RPC::Programs CProtocol_RPC::DefaultPrograms() {
    return Programs{NUVRA_COMMAND_PROG, NUVRA_EVENT_PROG};
}

CProtocol_RPC::CProtocol_RPC(const char* parameters) : CProtocol_RPC(parameters, DefaultPrograms()) {}

CProtocol_RPC::CProtocol_RPC(const char* parameters, Programs programs, Timeouts timeouts)
    : parameters_(RpcParseParameters(parameters)), programs_(programs), timeouts_(timeouts) {
    events_ = std::make_unique<CRpcEventServer>(parameters_, programs_.event);
}

CProtocol_RPC::~CProtocol_RPC() {
    try {
        events_->Stop();
    } catch (const CXNuvraError& e) {
        ApiMessageBox(e.text.c_str());
    }
    try {
        Unbind();
    } catch (const CXNuvraError& e) {
        ApiMessageBox(e.text.c_str());
    }
}

int CProtocol_RPC::EventPort(rpc::Protocol protocol) const {
    return events_->Port(protocol);
}

// Composes the binding: the protocol sequence, endpoint and address are checked here; the
// connection (and the rpcbind query for a missing endpoint) is made by the first call.
void CProtocol_RPC::Bind() {
    rpc::Protocol protocol = rpc::Protocol::tcp;
    int port = 0;
    std::uint32_t address = 0;
    int status = rpc::protocol_from_protseq(parameters_.protseq, &protocol);
    if (status == rpc::RPC_S_OK && !parameters_.endpoint.empty())
        status = rpc::port_from_endpoint(parameters_.endpoint, &port);
    if (status == rpc::RPC_S_OK)
        status = rpc::ipv4_from_network_address(parameters_.network_address, &address);
    if (status != rpc::RPC_S_OK) raise_error(__LINE__, status);
    protocol_ = protocol;
    port_ = port;
    bound_ = true;
}

void CProtocol_RPC::Unbind() {
    if (!bound_) return;
    client_.unbind();
    bound_ = false;
}

template <class Call> int CProtocol_RPC::Invoke(Call call) {
    int status = rpc::RPC_S_OK;
    if (!client_.bound())
        status =
            client_.bind(parameters_.network_address, protocol_, port_, programs_.command, NUVRA_COMMAND_VERS,
                         rpc::Timeouts{timeouts_.connect_ms, timeouts_.call_ms, timeouts_.call_ms});
    if (status == rpc::RPC_S_OK) status = call();
    if (status != rpc::RPC_S_OK) client_.unbind();
    return status;
}

void CProtocol_RPC::Begin() {
    if (!bound_) Bind();
    if (!rebind_pending_) return;
    if (!bound_) NV_RAISE(ERROR_GENERIC, "RPC Failed, No Nuvra System Server present");
    int status = Invoke([this] { return rpc::call_rebind(client_); });
    if (status != rpc::RPC_S_OK) raise_exception(__LINE__, status);
    rebind_pending_ = false;
}

// The answer is zero-terminated inside the caller's buffer: one the server had to cut arrives
// without its zero, and loses its last byte to it here.
void CProtocol_RPC::CommandAnswer(const char* command, int length, char* answer, int size) {
    answer[0] = '\0';
    if (!bound_) NV_RAISE(ERROR_GENERIC, "RPC Failed, No Nuvra System Server present");
    // The interface's sizes are 16-bit: a longer command is refused rather than sent cut to its
    // length modulo 65536, and a larger buffer is offered as the largest answer there can be,
    // rather than as its size modulo 65536 (a 64 KiB buffer would get no answer at all).
    int received = std::min(size, static_cast<int>(NUVRA_ANSWER_MAX));
    short result = 0;
    int status = length > NUVRA_COMMAND_MAX ? rpc::RPC_S_INVALID_BOUND : Invoke([&] {
        return rpc::call_command(client_, command, length, answer, &received, &result);
    });
    if (status != rpc::RPC_S_OK) {
        answer[0] = '\0';
        Unbind();
        Bind();
        raise_exception(__LINE__, status);
    }
    if (received < size)
        answer[received] = '\0';
    else if (!std::memchr(answer, '\0', static_cast<std::size_t>(size)))
        answer[size - 1] = '\0';
}
