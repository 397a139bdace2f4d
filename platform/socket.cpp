#include "platform/socket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

thread_local int last_error = 0;

int fail(int errno_value) {
    last_error = socket_error_from_errno(errno_value);
    return SOCKET_ERROR;
}

// Every Windows Sockets error number this layer knows: its name and the errno values reported as
// it (0 for none: numbers that only the Windows layer itself produces).
struct WindowsSocketError {
    int code;
    const char* name;
    int errnos[2];
};

constexpr WindowsSocketError WINDOWS_SOCKET_ERRORS[] = {
    {10004, "WSAEINTR", {EINTR}},
    {10009, "WSAEBADF", {EBADF}},
    {10013, "WSAEACCES", {EACCES, EPERM}},
    {10014, "WSAEFAULT", {EFAULT}},
    {10022, "WSAEINVAL", {EINVAL}},
    {10024, "WSAEMFILE", {EMFILE, ENFILE}},
    {10035, "WSAEWOULDBLOCK", {EAGAIN, EWOULDBLOCK}},
    {10036, "WSAEINPROGRESS", {EINPROGRESS}},
    {10037, "WSAEALREADY", {EALREADY}},
    {10038, "WSAENOTSOCK", {ENOTSOCK}},
    {10039, "WSAEDESTADDRREQ", {EDESTADDRREQ}},
    {10040, "WSAEMSGSIZE", {EMSGSIZE}},
    {10041, "WSAEPROTOTYPE", {EPROTOTYPE}},
    {10042, "WSAENOPROTOOPT", {ENOPROTOOPT}},
    {10043, "WSAEPROTONOSUPPORT", {EPROTONOSUPPORT}},
    {10044, "WSAESOCKTNOSUPPORT", {ESOCKTNOSUPPORT}},
    {10045, "WSAEOPNOTSUPP", {EOPNOTSUPP}},
    {10046, "WSAEPFNOSUPPORT", {EPFNOSUPPORT}},
    {10047, "WSAEAFNOSUPPORT", {EAFNOSUPPORT}},
    {10048, "WSAEADDRINUSE", {EADDRINUSE}},
    {10049, "WSAEADDRNOTAVAIL", {EADDRNOTAVAIL}},
    {10050, "WSAENETDOWN", {ENETDOWN}},
    {10051, "WSAENETUNREACH", {ENETUNREACH}},
    {10052, "WSAENETRESET", {ENETRESET}},
    {10053, "WSAECONNABORTED", {ECONNABORTED}},
    {10054, "WSAECONNRESET", {ECONNRESET, EPIPE}}, // EPIPE: writing to a connection the peer dropped
    {10055, "WSAENOBUFS", {ENOBUFS, ENOMEM}},
    {10056, "WSAEISCONN", {EISCONN}},
    {10057, "WSAENOTCONN", {ENOTCONN}},
    {10058, "WSAESHUTDOWN", {ESHUTDOWN}},
    {10059, "WSAETOOMANYREFS", {ETOOMANYREFS}},
    {10060, "WSAETIMEDOUT", {ETIMEDOUT}},
    {10061, "WSAECONNREFUSED", {ECONNREFUSED}},
    {10062, "WSAELOOP", {ELOOP}},
    {10063, "WSAENAMETOOLONG", {ENAMETOOLONG}},
    {10064, "WSAEHOSTDOWN", {EHOSTDOWN}},
    {10065, "WSAEHOSTUNREACH", {EHOSTUNREACH}},
    {10066, "WSAENOTEMPTY", {ENOTEMPTY}},
    {10067, "WSAEPROCLIM", {}},
    {10068, "WSAEUSERS", {EUSERS}},
    {10069, "WSAEDQUOT", {EDQUOT}},
    {10070, "WSAESTALE", {ESTALE}},
    {10071, "WSAEREMOTE", {EREMOTE}},
    {10091, "WSASYSNOTREADY", {}},
    {10092, "WSAVERNOTSUPPORTED", {}},
    {10093, "WSANOTINITIALISED", {}},
    {10101, "WSAEDISCON", {}},
};

sockaddr_in ipv4_address(std::uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    return a;
}

int set_flag(Socket s, int level, int option, bool on) {
    int value = on ? 1 : 0;
    if (setsockopt(s, level, option, &value, sizeof value) != 0)
        return fail(errno);
    return 0;
}

} // namespace

int socket_error_from_errno(int e) {
    if (e == 0)
        return 0;
    for (const WindowsSocketError& w : WINDOWS_SOCKET_ERRORS)
        for (int value : w.errnos)
            if (value == e)
                return w.code;
    return e;
}

const char* socket_error_name(int code) {
    for (const WindowsSocketError& w : WINDOWS_SOCKET_ERRORS)
        if (w.code == code)
            return w.name;
    return "No listed errror";
}

int socket_last_error() { return last_error; }

int socket_startup(int major, int minor, SocketLayerInfo* info) {
    constexpr int VERSION_NOT_SUPPORTED = 10092;
    if (major < 1) {
        last_error = VERSION_NOT_SUPPORTED;
        return VERSION_NOT_SUPPORTED;
    }
    rlimit limit{};
    long max_sockets = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        max_sockets = static_cast<long>(limit.rlim_cur);
    if (info)
        *info = SocketLayerInfo{major > 2 ? 2 : major, major > 2 ? 2 : minor, max_sockets};
    return 0;
}

void socket_cleanup() {}

bool parse_ipv4(const char* text, std::uint32_t* address) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *address = ntohl(a.s_addr);
    return true;
}

Socket socket_stream() {
    Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? fail(errno) : s;
}

Socket socket_datagram() {
    Socket s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return s < 0 ? fail(errno) : s;
}

int socket_bind(Socket s, std::uint32_t address, int port) {
    sockaddr_in a = ipv4_address(address, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return fail(errno);
    return 0;
}

int socket_listen(Socket s, int backlog) {
    if (::listen(s, backlog) != 0)
        return fail(errno);
    return 0;
}

Socket socket_accept(Socket listener) {
    const int listener_flags = ::fcntl(listener, F_GETFL);
    int flags = SOCK_CLOEXEC | (listener_flags >= 0 && (listener_flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    Socket s = ::accept4(listener, nullptr, nullptr, flags);
    return s < 0 ? fail(errno) : s;
}

int socket_connect(Socket s, std::uint32_t address, int port) {
    sockaddr_in a = ipv4_address(address, port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return fail(errno == EINPROGRESS ? EAGAIN : errno);
    return 0;
}

long socket_send(Socket s, const void* data, std::size_t size) {
    ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<long>(n);
    return fail(errno);
}

long socket_recv(Socket s, void* buffer, std::size_t size, bool peek) {
    ssize_t n = ::recv(s, buffer, size, peek ? MSG_PEEK : 0);
    return n < 0 ? fail(errno) : static_cast<long>(n);
}

long socket_recv_from(Socket s, void* buffer, std::size_t size, int* port) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0)
        return fail(errno);
    if (port)
        *port = ntohs(from.sin_port);
    return static_cast<long>(n);
}

int socket_shutdown(Socket s) {
    if (::shutdown(s, SHUT_RDWR) != 0)
        return fail(errno);
    return 0;
}

int socket_close(Socket s) {
    if (::close(s) != 0)
        return fail(errno);
    return 0;
}

int socket_set_nodelay(Socket s, bool on) { return set_flag(s, IPPROTO_TCP, TCP_NODELAY, on); }
int socket_set_broadcast(Socket s, bool on) { return set_flag(s, SOL_SOCKET, SO_BROADCAST, on); }
int socket_set_reuse_address(Socket s, bool on) { return set_flag(s, SOL_SOCKET, SO_REUSEADDR, on); }

int socket_set_keepalive(Socket s, int idle_s, int interval_s, int probes) {
    const int values[] = {idle_s, interval_s, probes};
    const int options[] = {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT};
    for (int i = 0; i < 3; ++i)
        if (setsockopt(s, IPPROTO_TCP, options[i], &values[i], sizeof values[i]) != 0)
            return fail(errno);
    return set_flag(s, SOL_SOCKET, SO_KEEPALIVE, true);
}

int socket_set_blocking(Socket s, bool blocking) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0)
        return fail(errno);
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(s, F_SETFL, wanted) != 0)
        return fail(errno);
    return 0;
}

int socket_set_receive_buffer(Socket s, int bytes) {
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        return fail(errno);
    return 0;
}

int socket_reset_on_close(Socket s) {
    linger l{1, 0};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        return fail(errno);
    return 0;
}

int socket_set_timeouts(Socket s, int receive_ms, int send_ms) {
    timeval r{receive_ms / 1000, (receive_ms % 1000) * 1000};
    timeval w{send_ms / 1000, (send_ms % 1000) * 1000};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0)
        return fail(errno);
    return 0;
}

int socket_pending_error(Socket s) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return fail(errno);
    return socket_error_from_errno(error);
}

int socket_local_port(Socket s) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return fail(errno);
    return ntohs(a.sin_port);
}

long socket_wait(Socket s, long events, int timeout_ms) {
    pollfd p{s, 0, 0};
    if (events & FD_READ)
        p.events |= POLLIN;
    if (events & FD_WRITE)
        p.events |= POLLOUT;
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0)
        return fail(errno);
    long ready = 0;
    if ((events & FD_READ) && (p.revents & (POLLIN | POLLHUP | POLLERR)))
        ready |= FD_READ;
    if ((events & FD_WRITE) && (p.revents & (POLLOUT | POLLHUP | POLLERR)))
        ready |= FD_WRITE;
    return ready;
}

} // namespace platform
