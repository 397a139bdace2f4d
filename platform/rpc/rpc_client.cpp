#include "platform/rpc/rpc_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/nuvra_event.h"
#include "platform/rpc/rpc_status.h"
#include "platform/rpc/sigpipe_guard.h"

namespace platform::rpc {
namespace {

constexpr int RPC_S_INVALID_BINDING = 1702;

timeval duration(int ms) {
    ms = std::max(ms, 1);
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

sockaddr_in ipv4(std::uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    return a;
}

int status_from_errno(int e) {
    if (e == ENOMEM || e == ENOBUFS || e == EMFILE || e == ENFILE) return RPC_S_OUT_OF_RESOURCES;
    return RPC_S_SERVER_UNAVAILABLE;
}

// A blocking TCP socket connected to `server` within timeout_ms, or -1 with *status set.
int connect_within(const sockaddr_in& server, int timeout_ms, int* status) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *status = status_from_errno(errno);
        return -1;
    }
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do
                ready = poll(&p, 1, timeout_ms);
            while (ready < 0 && errno == EINTR);
            socklen_t length = sizeof error;
            if (ready <= 0)
                error = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        close(fd);
        *status = status_from_errno(error);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

} // namespace

// rpcbind is asked through its portmapper interface (version 2, IPv4, what `rpcinfo -p` lists):
// libtirpc's own lookups leak memory on every call (clnt_create_timed, rpcb_getaddr) or wait up to
// 60 s (pmap_getport).
int rpcbind_port(std::uint32_t address, Protocol protocol, rpcprog_t program, rpcvers_t version,
                 const Timeouts& timeouts, int* port) {
    sockaddr_in rpcbind = ipv4(address, PMAPPORT);
    int fd = RPC_ANYSOCK;
    CLIENT* client = clntudp_bufcreate(&rpcbind, PMAPPROG, PMAPVERS, duration(timeouts.retry_ms), &fd,
                                       RPCSMALLMSGSIZE, RPCSMALLMSGSIZE);
    if (client == nullptr) return rpc_status_of_create();
    pmap query{program, version, static_cast<u_long>(protocol == Protocol::tcp ? IPPROTO_TCP : IPPROTO_UDP),
               0};
    u_long found = 0;
    enum clnt_stat stat = clnt_call(client, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(xdr_pmap),
                                    reinterpret_cast<char*>(&query), reinterpret_cast<xdrproc_t>(xdr_u_long),
                                    reinterpret_cast<char*>(&found), duration(timeouts.connect_ms));
    clnt_destroy(client);
    if (stat != RPC_SUCCESS) return EPT_S_CANT_PERFORM_OP;
    if (found == 0 || found > 65535) return EPT_S_NOT_REGISTERED;
    *port = static_cast<int>(found);
    return RPC_S_OK;
}

int Client::bind(const std::string& network_address, Protocol protocol, int port, rpcprog_t program,
                 rpcvers_t version, const Timeouts& timeouts) {
    unbind();
    std::uint32_t address = 0;
    int status = ipv4_from_network_address(network_address, &address);
    if (status != RPC_S_OK) return status;
    if (port == 0) {
        status = rpcbind_port(address, protocol, program, version, timeouts, &port);
        if (status != RPC_S_OK) return status;
    }
    sockaddr_in server = ipv4(address, port);
    CLIENT* client = nullptr;
    if (protocol == Protocol::tcp) {
        int fd = connect_within(server, timeouts.connect_ms, &status);
        if (fd < 0) return status;
        client = clnttcp_create(&server, program, version, &fd, 0, 0);
        if (client == nullptr) {
            close(fd);
            return rpc_status_of_create();
        }
        clnt_control(client, CLSET_FD_CLOSE, nullptr);
    } else {
        int fd = RPC_ANYSOCK;
        client = clntudp_bufcreate(&server, program, version, duration(timeouts.retry_ms), &fd, UDP_BUFFER,
                                   UDP_BUFFER);
        if (client == nullptr) return rpc_status_of_create();
    }
    // Replaces the 25 s that rpcgen's stubs pass with every call.
    timeval total = duration(timeouts.call_ms);
    clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char*>(&total));
    client_ = client;
    port_ = port;
    return RPC_S_OK;
}

void Client::unbind() {
    if (client_ != nullptr) clnt_destroy(client_);
    client_ = nullptr;
    port_ = 0;
}

int call_command(const Client& client, const char* command, int length, char* answer, int* size,
                 short* result) {
    *result = 0;
    if (!client.bound()) return RPC_S_INVALID_BINDING;
    auto length16 = static_cast<short>(length);
    auto size16 = static_cast<short>(*size);
    if (length16 < 0 || length16 > NUVRA_COMMAND_MAX) return RPC_S_INVALID_BOUND;
    nuvra_command_args args{};
    args.command.command_len = static_cast<u_int>(length16);
    args.command.command_val = const_cast<char*>(command);
    args.size = size16;
    nuvra_command_res res{};
    enum clnt_stat stat;
    {
        SigpipeGuard guard;
        stat = nuvra_command_1(&args, &res, client.handle());
    }
    int status = rpc_status_of_call(client.handle(), stat);
    if (status == RPC_S_OK) {
        u_int capacity = static_cast<u_int>(std::max<short>(size16, 0));
        u_int n = std::min(res.answer.answer_len, capacity);
        if (n > 0) std::memcpy(answer, res.answer.answer_val, n);
        *size = static_cast<int>(n);
        *result = res.result;
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_nuvra_command_res), reinterpret_cast<char*>(&res));
    return status;
}

int call_rebind(const Client& client) {
    if (!client.bound()) return RPC_S_INVALID_BINDING;
    SigpipeGuard guard;
    return rpc_status_of_call(client.handle(), nuvra_rebind_1(nullptr, nullptr, client.handle()));
}

int call_event(const Client& client, int event, int unit, const char* text) {
    if (!client.bound()) return RPC_S_INVALID_BINDING;
    nuvra_event_args args{};
    args.event = static_cast<short>(event);
    args.unit = static_cast<short>(unit);
    std::size_t n = text == nullptr ? 0 : strnlen(text, NUVRA_EVENT_TEXT - 1);
    if (n > 0) std::memcpy(args.text, text, n);
    SigpipeGuard guard;
    return rpc_status_of_call(client.handle(), nuvra_event_1(&args, nullptr, client.handle()));
}

} // namespace platform::rpc
