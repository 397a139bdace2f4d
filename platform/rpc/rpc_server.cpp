#include "platform/rpc/rpc_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <netinet/in.h>
#include <rpc/rpcb_clnt.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/nuvra_event.h"
#include "platform/rpc/rpc_client.h"
#include "platform/rpc/rpc_status.h"
#include "platform/rpc/sigpipe_guard.h"

// rpcgen's dispatchers (the *_svc.c files), which its headers do not declare.
extern "C" void nuvra_command_prog_1(svc_req* request, SVCXPRT* transport);
extern "C" void nuvra_event_prog_1(svc_req* request, SVCXPRT* transport);

namespace platform::rpc {
namespace {

using ProgramKey = std::pair<rpcprog_t, rpcvers_t>;

struct LiveProgram {
    Dispatch dispatch;
    Handlers* handlers;
};

struct RegistrationRecord {
    rpcprog_t program;
    rpcvers_t version;
    std::vector<RpcbindRegistration::Entry> entries;
    pid_t owner;
};

// Process-wide, like ONC RPC's own tables. Never destroyed, so that the atexit withdrawal finds
// them whatever the order of static destruction.
struct Tables {
    std::mutex lock;
    std::map<ProgramKey, LiveProgram> live;
    std::map<int, RegistrationRecord> registrations;
    int next_registration = 1;
    bool atexit_installed = false;
};

Tables& tables() {
    static Tables* t = new Tables;
    return *t;
}

// Every program is registered in ONC RPC with this one dispatcher, which passes the call on to
// the live Server's program or refuses it. ONC RPC cannot forget a program without telling
// rpcbind (svc_unregister calls pmap_unset, which would remove another process's entries of the
// same program), so a closed program stays known to it and is refused here.
void dispatch(svc_req* request, SVCXPRT* transport) {
    Dispatch target = nullptr;
    {
        std::lock_guard<std::mutex> hold(tables().lock);
        auto it = tables().live.find({request->rq_prog, request->rq_vers});
        if (it != tables().live.end()) target = it->second.dispatch;
    }
    if (target == nullptr) {
        svcerr_noprog(transport);
        return;
    }
    target(request, transport);
}

Handlers handlers_of(const svc_req* request) {
    std::lock_guard<std::mutex> hold(tables().lock);
    auto it = tables().live.find({request->rq_prog, request->rq_vers});
    if (it == tables().live.end()) return {};
    return *it->second.handlers;
}

const char* netid_of(Protocol protocol) {
    return protocol == Protocol::tcp ? "tcp" : "udp";
}

bool shortage(int e) {
    return e == ENOMEM || e == ENOBUFS || e == EMFILE || e == ENFILE;
}

sockaddr_in ipv4(std::uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    return a;
}

int local_port(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

bool is_rpc_descriptor(int fd) {
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd == fd) return true;
    return false;
}

// rpcbind's port of (program, version) for `protocol`, 0 when there is none; false when rpcbind
// did not answer.
bool registered_port(rpcprog_t program, rpcvers_t version, Protocol protocol, int* port) {
    const Timeouts local{2000, 2000, 500};
    *port = 0;
    int status = rpcbind_port(INADDR_LOOPBACK, protocol, program, version, local, port);
    return status == RPC_S_OK || status == EPT_S_NOT_REGISTERED;
}

// Withdraws one record's entries that still name its ports. RPC_S_OK or EPT_S_CANT_PERFORM_OP.
int withdraw_record(const RegistrationRecord& record) {
    if (record.owner != getpid()) return RPC_S_OK;
    int status = RPC_S_OK;
    for (const RpcbindRegistration::Entry& e : record.entries) {
        int current = 0;
        if (!registered_port(record.program, record.version, e.protocol, &current)) {
            if (status == RPC_S_OK) status = EPT_S_CANT_PERFORM_OP;
            continue;
        }
        if (current != e.port) continue; // gone already, or replaced by a newer registration
        netconfig* nc = getnetconfigent(netid_of(e.protocol));
        bool done = nc != nullptr && rpcb_unset(record.program, record.version, nc);
        if (nc != nullptr) freenetconfigent(nc);
        if (!done && status == RPC_S_OK) status = EPT_S_CANT_PERFORM_OP;
    }
    return status;
}

void withdraw_at_exit() {
    withdraw_registrations();
}

// A Server closed from inside one of its own calls (a handler that ends the server) must not
// destroy the transport ONC RPC is still serving that call on: its transports are retired, and
// destroyed once the serving returns. Process-wide, like ONC RPC's serving state, which belongs
// to one thread at a time. Not thread_local: the client library is a shared object that
// applications load and unload, and thread-local storage in it outlives an unload in every thread
// that touched it.
struct Retired {
    Protocol protocol;
    int port;
    SVCXPRT* xprt;
};
int serving_depth = 0;
std::vector<Retired> retired;

void destroy_transport(Protocol protocol, int port, SVCXPRT* xprt) {
    if (protocol == Protocol::tcp) {
        // Connections accepted on this transport are ONC RPC's own, known to us only by their
        // descriptors. Shut down, each reads as ended when served, and ONC RPC destroys it.
        std::vector<int> connections;
        for (const pollfd& p : rpc_pollfds()) {
            if (p.fd == xprt->xp_fd || local_port(p.fd) != port) continue;
            int type = 0;
            socklen_t length = sizeof type;
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            if (getsockopt(p.fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
                getpeername(p.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0)
                connections.push_back(p.fd);
        }
        for (int fd : connections) {
            shutdown(fd, SHUT_RDWR);
            // A call still queued on the socket is served (and refused) first; then the end.
            for (int tries = 0; tries < 4 && is_rpc_descriptor(fd); ++tries)
                rpc_serve(fd, POLLIN);
        }
    }
    svc_destroy(xprt);
}

} // namespace

// ---- rpcgen's server procedures: the Server of the called program handles them ----

extern "C" bool_t nuvra_command_1_svc(nuvra_command_args* args, nuvra_command_res* result, svc_req* request) {
    result->result = 0;
    result->answer.answer_len = 0;
    result->answer.answer_val = nullptr;
    Handlers handlers = handlers_of(request);
    if (!handlers.command) return TRUE;

    // The XDR bound keeps command_len at NUVRA_COMMAND_MAX or below.
    char text[NUVRA_COMMAND_MAX + 1];
    u_int length = std::min<u_int>(args->command.command_len, NUVRA_COMMAND_MAX);
    if (length > 0) std::memcpy(text, args->command.command_val, length);
    text[length] = '\0';

    int capacity = std::max<int>(args->size, 0);
    // Freed by nuvra_command_prog_1_freeresult through xdr_free.
    char* answer = static_cast<char*>(std::malloc(static_cast<std::size_t>(capacity) + 1));
    if (answer == nullptr) return TRUE;
    int size = capacity;
    short served = handlers.command(text, static_cast<int>(length), answer, &size);
    result->result = served;
    result->answer.answer_val = answer;
    result->answer.answer_len = static_cast<u_int>(std::clamp(size, 0, capacity));
    return TRUE;
}

extern "C" bool_t nuvra_rebind_1_svc(void*, void*, svc_req* request) {
    Handlers handlers = handlers_of(request);
    if (handlers.rebind) handlers.rebind();
    return TRUE;
}

extern "C" int nuvra_command_prog_1_freeresult(SVCXPRT*, xdrproc_t xdr_result, caddr_t result) {
    xdr_free(xdr_result, result);
    return 1;
}

extern "C" bool_t nuvra_event_1_svc(nuvra_event_args* args, void*, svc_req* request) {
    Handlers handlers = handlers_of(request);
    args->text[NUVRA_EVENT_TEXT - 1] = '\0';
    if (handlers.event) handlers.event(args->event, args->unit, args->text);
    return TRUE;
}

extern "C" int nuvra_event_prog_1_freeresult(SVCXPRT*, xdrproc_t xdr_result, caddr_t result) {
    xdr_free(xdr_result, result);
    return 1;
}

Program command_program() {
    return {NUVRA_COMMAND_PROG, NUVRA_COMMAND_VERS, nuvra_command_prog_1};
}
Program event_program() {
    return {NUVRA_EVENT_PROG, NUVRA_EVENT_VERS, nuvra_event_prog_1};
}

// ---- rpcbind registrations ----

int RpcbindRegistration::make(rpcprog_t program, rpcvers_t version, const std::vector<Entry>& entries) {
    withdraw();
    RegistrationRecord record{program, version, {}, getpid()};
    int status = RPC_S_OK;
    for (const Entry& e : entries) {
        netconfig* nc = getnetconfigent(netid_of(e.protocol));
        if (nc == nullptr) {
            status = RPC_S_PROTSEQ_NOT_SUPPORTED;
            break;
        }
        sockaddr_in address = ipv4(INADDR_ANY, e.port);
        netbuf buffer{sizeof address, sizeof address, &address};
        // An older entry of the program (a process that died without withdrawing it) would make
        // rpcbind refuse the new one.
        rpcb_unset(program, version, nc);
        rpc_createerr.cf_stat = RPC_SUCCESS;
        bool done = rpcb_set(program, version, nc, &buffer);
        freenetconfigent(nc);
        if (!done) {
            // rpcb_set records in rpc_createerr only a failure to reach rpcbind.
            status = rpc_createerr.cf_stat == RPC_SUCCESS ? EPT_S_CANT_CREATE : EPT_S_CANT_PERFORM_OP;
            break;
        }
        record.entries.push_back(e);
    }
    if (status != RPC_S_OK) {
        withdraw_record(record);
        return status;
    }

    Tables& t = tables();
    std::lock_guard<std::mutex> hold(t.lock);
    id_ = t.next_registration++;
    t.registrations.emplace(id_, std::move(record));
    if (!t.atexit_installed) {
        std::atexit(withdraw_at_exit);
        t.atexit_installed = true;
    }
    return RPC_S_OK;
}

int RpcbindRegistration::withdraw() {
    if (id_ == 0) return RPC_S_OK;
    RegistrationRecord record;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> hold(t.lock);
        auto it = t.registrations.find(id_);
        id_ = 0;
        if (it == t.registrations.end()) return RPC_S_OK; // withdrawn by withdraw_registrations()
        record = std::move(it->second);
        t.registrations.erase(it);
    }
    return withdraw_record(record);
}

void withdraw_registrations() {
    std::map<int, RegistrationRecord> records;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> hold(t.lock);
        records.swap(t.registrations);
    }
    for (const auto& [id, record] : records)
        withdraw_record(record);
}

// ---- Server ----

Server::Server(Program program, Handlers handlers) : program_(program), handlers_(std::move(handlers)) {}

int Server::claim_program() {
    if (claimed_) return RPC_S_OK;
    std::lock_guard<std::mutex> hold(tables().lock);
    auto [it, added] = tables().live.emplace(ProgramKey{program_.number, program_.version},
                                             LiveProgram{program_.dispatch, &handlers_});
    if (!added) return RPC_S_ALREADY_REGISTERED;
    claimed_ = true;
    return RPC_S_OK;
}

int Server::open_transport(Protocol protocol, int port, std::uint32_t address, Transport* out) {
    bool tcp = protocol == Protocol::tcp;
    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return shortage(errno) ? RPC_S_OUT_OF_RESOURCES : RPC_S_CANT_CREATE_ENDPOINT;
    if (tcp) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in a = ipv4(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (tcp && listen(fd, SOMAXCONN) != 0)) {
        ::close(fd);
        return RPC_S_CANT_CREATE_ENDPOINT;
    }
    SVCXPRT* xprt = tcp ? svctcp_create(fd, 0, 0) : svcudp_bufcreate(fd, UDP_BUFFER, UDP_BUFFER);
    if (xprt == nullptr) {
        ::close(fd);
        return RPC_S_CANT_CREATE_ENDPOINT;
    }
    if (tcp) {
        // A connection then reads without blocking and gathers a record across notices.
        int max_record = MAX_RECORD;
        SVC_CONTROL(xprt, SVCSET_CONNMAXREC, &max_record);
    }
    if (!svc_register(xprt, program_.number, program_.version, dispatch, 0)) {
        svc_destroy(xprt);
        return RPC_S_ALREADY_REGISTERED;
    }
    *out = Transport{protocol, local_port(fd), xprt};
    return RPC_S_OK;
}

void Server::close_transport(const Transport& transport) {
    if (serving_depth > 0) {
        retired.push_back(Retired{transport.protocol, transport.port, transport.xprt});
        return;
    }
    destroy_transport(transport.protocol, transport.port, transport.xprt);
}

int Server::listen_endpoint(Protocol protocol, int port, std::uint32_t address) {
    for (const Transport& t : transports_)
        if (t.protocol == protocol && t.port == port) return RPC_S_DUPLICATE_ENDPOINT;
    if (port < 1 || port > 65535) return RPC_S_INVALID_ENDPOINT_FORMAT;
    int status = claim_program();
    if (status != RPC_S_OK) return status;
    Transport transport{};
    status = open_transport(protocol, port, address, &transport);
    if (status != RPC_S_OK) return status;
    transports_.push_back(transport);
    return RPC_S_OK;
}

int Server::listen_dynamic(std::uint32_t address) {
    int status = claim_program();
    if (status != RPC_S_OK) return status;
    Transport tcp{}, udp{};
    status = open_transport(Protocol::tcp, 0, address, &tcp);
    if (status != RPC_S_OK) return status;
    status = open_transport(Protocol::udp, 0, address, &udp);
    if (status != RPC_S_OK) {
        close_transport(tcp);
        return status;
    }
    status = registration_.make(program_.number, program_.version,
                                {{Protocol::tcp, tcp.port}, {Protocol::udp, udp.port}});
    if (status != RPC_S_OK) {
        close_transport(tcp);
        close_transport(udp);
        return status;
    }
    transports_.push_back(tcp);
    transports_.push_back(udp);
    return RPC_S_OK;
}

int Server::port(Protocol protocol) const {
    for (const Transport& t : transports_)
        if (t.protocol == protocol) return t.port;
    return 0;
}

int Server::close() {
    int status = registration_.withdraw();
    if (claimed_) {
        std::lock_guard<std::mutex> hold(tables().lock);
        tables().live.erase({program_.number, program_.version});
        claimed_ = false;
    }
    for (const Transport& t : transports_)
        close_transport(t);
    transports_.clear();
    return status;
}

// ---- serving ----

std::vector<pollfd> rpc_pollfds() {
    std::vector<pollfd> fds;
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd >= 0) fds.push_back(pollfd{svc_pollfd[i].fd, POLLIN, 0});
    return fds;
}

void rpc_serve(int fd, short revents) {
    // POLLNVAL: the descriptor was closed behind ONC RPC's back; serving it would only make
    // ONC RPC forget (and leak) its transport.
    if (revents == 0 || (revents & POLLNVAL) || !is_rpc_descriptor(fd)) return;
    pollfd ready{fd, POLLIN, revents};
    {
        SigpipeGuard guard;
        ++serving_depth;
        svc_getreq_poll(&ready, 1);
        --serving_depth;
    }
    if (serving_depth == 0)
        while (!retired.empty()) {
            Retired r = retired.back();
            retired.pop_back();
            destroy_transport(r.protocol, r.port, r.xprt);
        }
}

int rpc_serve_once(int timeout_ms) {
    std::vector<pollfd> fds = rpc_pollfds();
    int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    int served = 0;
    for (const pollfd& p : fds)
        if (p.revents != 0) {
            rpc_serve(p.fd, p.revents);
            ++served;
        }
    return served;
}

int rpc_serve_until_woken(int wake_fd) {
    std::vector<pollfd> fds = rpc_pollfds();
    fds.push_back(pollfd{wake_fd, POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (fds.back().revents != 0) return 0;
    fds.pop_back();
    int served = 0;
    for (const pollfd& p : fds)
        if (p.revents != 0) {
            rpc_serve(p.fd, p.revents);
            ++served;
        }
    return served;
}

// ---- LoopWatch ----

LoopWatch::LoopWatch(EventLoop& loop) : loop_(loop) {
    sync();
}

LoopWatch::~LoopWatch() {
    for (const auto& [fd, id] : watched_)
        loop_.unwatch(id);
}

void LoopWatch::sync() {
    std::vector<pollfd> fds = rpc_pollfds();
    auto present = [&fds](int fd) {
        return std::any_of(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
    };
    std::vector<std::pair<int, int>> kept;
    for (const auto& [fd, id] : watched_) {
        if (present(fd))
            kept.emplace_back(fd, id);
        else
            loop_.unwatch(id);
    }
    for (const pollfd& p : fds) {
        bool known = std::any_of(kept.begin(), kept.end(), [&p](const auto& w) { return w.first == p.fd; });
        if (!known)
            kept.emplace_back(p.fd, loop_.watch(p.fd, POLLIN, [this](int fd, short revents) {
                rpc_serve(fd, revents);
                sync();
            }));
    }
    watched_ = std::move(kept);
}

} // namespace platform::rpc
