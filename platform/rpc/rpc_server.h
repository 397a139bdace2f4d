// Serving the system's RPC interfaces with ONC RPC (libtirpc) inside the owner's own poll loop.
//
// A Server serves one program (number, version) on TCP and UDP transports:
// - at a fixed endpoint: a socket bound to the given port (and, for TCP, listening) is handed to
//   svctcp_create/svcudp_bufcreate and registered in the process only (svc_register(..., 0)): no
//   rpcbind is needed or told;
// - at dynamic endpoints: TCP and UDP on ports the system picks, registered with rpcbind (the
//   endpoint mapper) by an RpcbindRegistration.
//
// ONC RPC keeps its transports, its table of programs and its poll list (svc_pollfd) per process,
// not per object: every transport of the process serves every program registered in it, and all
// of it belongs to one thread. Create, serve and close Servers on that thread only (the server's
// main thread; the client library's event thread). Calls are served when the owner sees a
// transport readable: watch its descriptors with a LoopWatch on an EventLoop, or call
// rpc_serve_once() from a thread of its own. A served call runs its handler on that thread.
//
// TCP connections are served without blocking: a call that arrives in pieces is gathered across
// readiness notices, and a record larger than MAX_RECORD ends its connection, so a slow or
// hostile peer never holds the loop. Sending a reply to a peer that does not read waits at most
// 2 s (libtirpc's limit for non-blocking connections) before the connection is dropped.
//
// Registrations with rpcbind outlive the process. Every exit path must withdraw them:
// - normal ends: the Server (or the RpcbindRegistration guard) is destroyed or closed;
// - exit() and returning from main: withdraw_registrations() runs from an atexit handler;
// - signals: a caught signal must end the program through its loop (EventLoop::catch_signals,
//   then destructors run) or call withdraw_registrations() on the loop's thread before it exits;
//   a fatal-error path that aborts calls it before abort(). A process killed outright (SIGKILL)
//   leaves its entries behind; the next registration of the same program replaces them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <rpc/rpc.h>

#include "platform/event_loop.h"
#include "platform/rpc/rpc_address.h"

namespace platform::rpc {

// Largest call record a TCP connection may send (a command call needs about 5.5 KiB).
constexpr int MAX_RECORD = 16 * 1024;

using Dispatch = void (*)(svc_req* request, SVCXPRT* transport);

// An ONC RPC program as served: number, version and the dispatcher rpcgen generated for it.
struct Program {
    rpcprog_t number;
    rpcvers_t version;
    Dispatch dispatch;
};

// The command interface (nuvra_command.x) and the event interface (nuvra_event.x) at their
// fixed program numbers. Tests serve the same dispatchers under numbers of their own.
Program command_program();
Program event_program();

// What a Server does with the calls of its program. Empty members are answered as not served
// (command: result 0, no answer bytes) or accepted without effect (rebind, event).
struct Handlers {
    // `text` holds the `length` command bytes as sent, with a zero after them (so the text ends
    // even when the caller did not count its terminating zero). `answer` has room for *size
    // bytes; set *size to the bytes written. Returns 1 = served, 0 = not served.
    std::function<short(const char* text, int length, char* answer, int* size)> command;
    std::function<void()> rebind;
    // `text` is the 500-byte event array; its last byte is always zero.
    std::function<void(short event, short unit, const char* text)> event;
};

// A program's entries with rpcbind (one per transport), withdrawn when the guard ends. Making it
// replaces older entries of the program (a process that died without withdrawing them, or
// another server of the same program: the newest registration wins, as with an endpoint mapper).
// Withdrawing removes an entry only while it still names this guard's port and only in the
// process that made it (a forked child's exit leaves its parent's entries alone).
class RpcbindRegistration {
  public:
    struct Entry {
        Protocol protocol;
        int port;
    };

    RpcbindRegistration() = default;
    ~RpcbindRegistration() { withdraw(); }
    RpcbindRegistration(const RpcbindRegistration&) = delete;
    RpcbindRegistration& operator=(const RpcbindRegistration&) = delete;

    // Registers every entry; on a failure withdraws those made. Returns RPC_S_OK,
    // EPT_S_CANT_PERFORM_OP (rpcbind not reachable) or EPT_S_CANT_CREATE (rpcbind refused).
    int make(rpcprog_t program, rpcvers_t version, const std::vector<Entry>& entries);
    // Returns RPC_S_OK (also when there is nothing to withdraw) or the status of the first entry
    // that could not be withdrawn (EPT_S_CANT_PERFORM_OP: rpcbind not reachable).
    int withdraw();
    bool active() const { return id_ != 0; }

  private:
    int id_ = 0; // key in the process-wide table; 0 = nothing registered
};

// Withdraws every registration this process still holds with rpcbind. For exits that skip
// destructors (see above). Not async-signal-safe: call it on a normal thread, never from inside
// a signal handler.
void withdraw_registrations();

class Server {
  public:
    Server(Program program, Handlers handlers);
    ~Server() { close(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens at a fixed port on `address` (host byte order; 0 = every local address), without
    // rpcbind. An endpoint this server already listens on gives RPC_S_DUPLICATE_ENDPOINT (the
    // caller may count it as success); a port taken by someone else RPC_S_CANT_CREATE_ENDPOINT;
    // another live Server of the same program in this process RPC_S_ALREADY_REGISTERED.
    int listen_endpoint(Protocol protocol, int port, std::uint32_t address = 0);
    // Listens on TCP and UDP at ports the system picks and registers both with rpcbind. On a
    // failure nothing of this call stays open.
    int listen_dynamic(std::uint32_t address = 0);

    // The port this server listens on for `protocol` (the first, when it has several); 0 = none.
    int port(Protocol protocol) const;
    bool listening() const { return !transports_.empty(); }
    bool registered() const { return registration_.active(); }

    // Withdraws the rpcbind registration, ends open connections and closes the transports.
    // Calls that arrive later are refused (PROG_UNAVAIL). Returns RPC_S_OK or the withdrawal's
    // failure; the transports are closed either way.
    int close();

  private:
    struct Transport {
        Protocol protocol;
        int port;
        SVCXPRT* xprt;
    };

    int claim_program();
    int open_transport(Protocol protocol, int port, std::uint32_t address, Transport* out);
    void close_transport(const Transport& transport);

    Program program_;
    Handlers handlers_;
    bool claimed_ = false;
    std::vector<Transport> transports_;
    RpcbindRegistration registration_;
};

// The descriptors ONC RPC wants watched for reading (svc_pollfd), and the serving of those that
// are ready. Both on the serving thread.
std::vector<pollfd> rpc_pollfds();
// Serves one descriptor that poll() reported with `revents`; a descriptor that is no longer an
// RPC transport is ignored.
void rpc_serve(int fd, short revents);
// Waits up to timeout_ms for any RPC transport and serves the ready ones. Returns the number
// served (0 on time-out), -1 when poll() failed.
int rpc_serve_once(int timeout_ms);
// The same without a time-out: waits until an RPC transport is ready or `wake_fd` is readable
// (the wake-up wins; it is not read). Returns the number served, 0 when woken or interrupted, -1
// when poll() failed. For a serving thread that another thread ends.
int rpc_serve_until_woken(int wake_fd);

// Keeps the process's RPC descriptors watched on an EventLoop: connections accepted or ended
// while serving are picked up at once; after a Server has been started or closed outside a
// served call, call sync().
class LoopWatch {
  public:
    explicit LoopWatch(EventLoop& loop);
    ~LoopWatch();
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    void sync();

  private:
    EventLoop& loop_;
    std::vector<std::pair<int, int>> watched_; // fd, watch id
};

} // namespace platform::rpc
