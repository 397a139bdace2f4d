#include "platform/netbios/netbios.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/netbios/nbt_codec.h"
#include "platform/netbios/netbios_config.h"

namespace platform {
namespace {

using Name16 = std::array<std::uint8_t, NCBNAMSZ>;

constexpr int DEFAULT_SESSIONS = 64;
constexpr int DEFAULT_NAMES = 64;
constexpr std::uint8_t ANY_NAME = 0xFF;
constexpr int LISTEN_BACKLOG = 64;
constexpr int READS_PER_WAKE = 64; // datagrams and name packets served per readiness
constexpr std::int64_t LISTEN_PAUSE_MS = 100;
constexpr std::size_t CACHE_MAX = 256; // names whose owners a LANA remembers
constexpr std::int64_t NO_DEADLINE = std::numeric_limits<std::int64_t>::max();

Name16 to_name(const std::uint8_t* bytes) {
    Name16 n;
    std::memcpy(n.data(), bytes, NCBNAMSZ);
    return n;
}

bool is_loopback(std::uint32_t address) { return (address >> 24) == 127; }

void publish(NCB* ncb, std::uint8_t code) {
    ncb->ncb_retcode = code;
    std::atomic_ref<std::uint8_t>(ncb->ncb_cmd_cplt).store(code, std::memory_order_release);
}

sockaddr_in ipv4(std::uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    return a;
}

void set_option(int fd, int level, int option, int value) { setsockopt(fd, level, option, &value, sizeof value); }

// A UDP socket bound to address:port. Returns -1 with errno set.
int udp_socket(std::uint32_t address, int port, bool shared) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (shared)
        set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_option(fd, SOL_SOCKET, SO_BROADCAST, 1);
    set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    sockaddr_in a = ipv4(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Received datagram with its sender and the interface it came in on.
long receive_from(int fd, std::uint8_t* buffer, std::size_t size, std::uint32_t* source, int* port, int* ifindex) {
    sockaddr_in from{};
    iovec iov{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const long n = ::recvmsg(fd, &m, MSG_TRUNC);
    if (n < 0)
        return n;
    *source = ntohl(from.sin_addr.s_addr);
    *port = ntohs(from.sin_port);
    *ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            *ifindex = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
    return n;
}

void send_to(int fd, const std::uint8_t* data, std::size_t size, std::uint32_t address, int port) {
    sockaddr_in a = ipv4(address, port);
    // Datagrams are unreliable by definition: a failed send is a lost datagram.
    (void)::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

struct Waiter {
    std::condition_variable cv;
    bool done = false;
    int wake_fd = -1; // set while the caller waits in poll() on its session's socket
};

// An eventfd of the calling thread that ends its poll() when another thread completes its receive.
int thread_wake_fd() {
    struct Fd {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ~Fd() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    thread_local Fd wake;
    return wake.fd;
}

// `immediate`: a command that completes inside Netbios() (names, reset, status, ...).
enum class Op { immediate, listen, call, hangup, send, receive, dgsend, dgrecv };

// Outgoing connection attempts of one call: the addresses found for the name are tried in
// turn; each attempt connects, sends the session request and reads the response.
struct CallState {
    enum Phase { resolving, connecting, requesting } phase = resolving;
    Name16 called{};
    Name16 calling{};
    std::vector<std::uint32_t> candidates;
    std::size_t next = 0;
    bool queried = false; // a name query was (or is being) made for this call
    int fd = -1;
    std::unique_ptr<NbssReader> reader;
    std::vector<std::uint8_t> request;
    std::size_t request_sent = 0;
    std::uint8_t last_error = NB_CANNOT_FIND_CALLED_NAME;
};

struct Pending {
    NCB* ncb = nullptr;
    Op op = Op::immediate;
    int lana = 0;
    void (*post)(NCB*) = nullptr;
    NcbEvent* event = nullptr;
    Waiter* waiter = nullptr;
    std::int64_t deadline = NO_DEADLINE;
    std::uint8_t lsn = 0;
    std::uint8_t num = 0;
    std::size_t capacity = 0; // receive: the buffer size asked for
    std::size_t done = 0;     // receives: bytes placed; send: bytes written, header included
    std::uint8_t header[NBSS_HEADER_SIZE] = {};
    std::unique_ptr<CallState> call;
};

struct NameEntry {
    std::uint8_t num;
    Name16 name;
    bool group;
    bool deregistered;
};

struct Session {
    std::uint8_t lsn = 0;
    std::uint8_t num = 0;
    Name16 remote{};
    int fd = -1;
    std::unique_ptr<NbssReader> reader;
    std::uint8_t rto = 0;
    std::uint8_t sto = 0;
    std::deque<NCB*> receives;
    std::deque<NCB*> sends;
    NCB* hangup = nullptr;
    std::vector<std::uint8_t> control; // response or keep-alive bytes still to write
    std::size_t control_sent = 0;
    std::uint8_t end_code = 0; // once the connection has ended: what the next command gets
    bool hup = false;          // the socket can no longer block: read it without waiting
    bool peer_done = false;    // the peer sends no more: no keep-alives for it
    bool driven = false;       // synchronous receives' callers read the socket themselves
    bool loop = false;         // the owner's event loop reads the socket (netbios_watch_session)
    std::uint32_t events = 0;  // epoll interest
    std::int64_t last_sent = 0;
};

// A caller that has connected and not yet sent its session request.
struct Incoming {
    int fd = -1;
    std::unique_ptr<NbssReader> reader;
    std::int64_t deadline = 0;
};

struct Query {
    Name16 name{};
    std::uint16_t id = 0;
    int sent = 0;
    std::int64_t next = 0;
    bool answered = false; // then it is not sent again, only its late answers are taken
};

struct CacheEntry {
    std::vector<NbnsAddress> owners;
    std::int64_t expires = 0;
};

struct Lana {
    NetbiosLanaSpec spec;
    NetbiosPorts ports;
    bool active = false;
    unsigned generation = 0;
    std::string failure;
    std::size_t max_sessions = DEFAULT_SESSIONS;
    std::size_t max_names = DEFAULT_NAMES;
    std::uint32_t address = 0;
    std::uint32_t broadcast = 0;
    int ifindex = 0;
    int name_fd = -1;
    int query_fd = -1;
    int dgram_fd = -1;
    int listen_fd = -1;
    std::int64_t listen_paused = 0; // until when accepting rests after running out of descriptors
    std::vector<NameEntry> names;
    std::uint8_t next_num = 1;
    std::map<std::uint8_t, Session> sessions;
    std::uint8_t next_lsn = 1;
    std::deque<NCB*> listens;
    std::deque<NCB*> dgrecvs;
    std::vector<NCB*> calls;
    std::vector<NCB*> dgsends;
    std::map<int, Incoming> incoming; // by descriptor
    std::vector<Query> queries;
    std::map<Name16, CacheEntry> cache;
    std::vector<LmhostsEntry> lmhosts;
    std::uint16_t next_query_id = 1;
    std::uint16_t next_dgm_id = 1;
    int holds = 0; // receive-datagram post routines running
};

enum class FdKind { wake, timer, name, query, dgram, listener, incoming, call, session };

struct FdOwner {
    FdKind kind;
    int lana;
    std::uint8_t lsn;
    NCB* ncb;
};

struct Completion {
    NCB* ncb;
    void (*post)(NCB*);
    int hold_lana;
    unsigned hold_generation;
};

class Stack {
public:
    static Stack& get() {
        static Stack stack;
        return stack;
    }
    ~Stack() { shutdown(); }

    std::uint8_t submit(NCB* ncb);
    std::string configure(const NetbiosSettings& settings);
    void shutdown();
    std::string failure(int lana);
    int watch_session(int lana, std::uint8_t lsn);
    NetbiosDrive drive(NCB* ncb);

private:
    Stack() = default;

    struct Submit {
        NCB* ncb;
        Lana* lana;
        bool async;
        Waiter* waiter;
    };

    bool start_locked();
    bool load_settings_locked(const NetbiosSettings& settings, std::string* error);
    Lana* find_lana(int number);
    std::int64_t now() const { return monotonic_ms(); }
    std::int64_t units(std::uint8_t count) const {
        return count == 0 ? NO_DEADLINE : now() + static_cast<std::int64_t>(count) * settings_.timeout_unit_ms;
    }

    // Commands; each returns a refusal code, or NB_COMMAND_PENDING once the command is
    // registered (it may be complete already).
    std::uint8_t dispatch(std::uint8_t command, const Submit& s);
    void drive_receive(std::unique_lock<std::mutex>& lock, const Submit& submit, Waiter* waiter);
    std::uint8_t cmd_reset(const Submit& s);
    std::uint8_t cmd_enum(const Submit& s);
    std::uint8_t cmd_add_name(const Submit& s, bool group);
    std::uint8_t cmd_delete_name(const Submit& s);
    std::uint8_t cmd_status(const Submit& s);
    std::uint8_t cmd_cancel(const Submit& s);
    std::uint8_t cmd_call(const Submit& s);
    std::uint8_t cmd_listen(const Submit& s);
    std::uint8_t cmd_hangup(const Submit& s);
    std::uint8_t cmd_send(const Submit& s);
    std::uint8_t cmd_receive(const Submit& s);
    std::uint8_t cmd_dgsend(const Submit& s);
    std::uint8_t cmd_dgrecv(const Submit& s);

    Pending& accept(const Submit& s, Op op);
    std::uint8_t finish(const Submit& s, Op op, std::uint8_t code) {
        accept(s, op);
        complete(s.ncb, code);
        return NB_COMMAND_PENDING;
    }
    void complete(NCB* ncb, std::uint8_t code);

    // LANA set-up and tear-down.
    std::uint8_t open_lana(Lana& l);
    void end_lana(Lana& l, std::uint8_t code);
    void watch(int fd, std::uint32_t events, FdOwner owner);
    void forget(int fd);
    void close_fd(int* fd);
    void arm(std::int64_t deadline);

    NameEntry* find_name(Lana& l, const std::uint8_t* name);
    NameEntry* find_num(Lana& l, std::uint8_t num);
    void end_name_commands(Lana& l, std::uint8_t num, std::uint8_t code);
    void remove_name(Lana& l, std::uint8_t num);
    // When the session sends its next keep-alive: after keepalive_ms without sending.
    std::int64_t keepalive_due(const Session& s) const {
        if (settings_.keepalive_ms <= 0 || s.fd < 0 || s.end_code || s.peer_done || !s.sends.empty() ||
            !s.control.empty())
            return NO_DEADLINE;
        return s.last_sent + settings_.keepalive_ms;
    }
    // At the end of the stream: a packet was left unfinished (told only once the packets before
    // it have been received).
    static bool cut_short(const Session& s) { return s.reader->in_message() || s.reader->buffered(); }
    std::size_t session_load(const Lana& l) const { return l.sessions.size() + l.listens.size() + l.calls.size(); }
    std::uint8_t new_lsn(Lana& l);

    // Sessions.
    Session* find_session(Lana& l, std::uint8_t lsn);
    Session& add_session(Lana& l, std::uint8_t num, const Name16& remote, int fd, std::unique_ptr<NbssReader> reader,
                         std::uint8_t rto, std::uint8_t sto);
    void update_interest(Session& s);
    bool flush(Lana& l, Session& s);
    void deliver(Lana& l, Session& s);
    void end_connection(Lana& l, Session& s, std::uint8_t code, bool abortive);
    void finish_session_commands(Lana& l, Session& s, std::uint8_t code);
    void remove_session(Lana& l, std::uint8_t lsn);
    long fill(Session& s);
    // One fill; an end of the connection becomes the session's end code.
    void read_session(Session& s);

    // Calls and name queries.
    void call_resolve(Lana& l, NCB* ncb);
    void call_next(Lana& l, NCB* ncb);
    void call_close(CallState& c);
    void call_event(Lana& l, NCB* ncb, std::uint32_t events);
    void call_failed_attempt(Lana& l, NCB* ncb, std::uint8_t code);
    void start_query(Lana& l, const Name16& name);
    bool query_running(const Lana& l, const Name16& name) const;
    bool resolve_cached(Lana& l, const Name16& name, std::vector<NbnsAddress>* owners);
    void query_answered(Lana& l, const NbnsPacket& p);
    void send_datagram(Lana& l, NCB* ncb, bool group, std::uint32_t address);

    // The I/O thread.
    void io_main(unsigned generation);
    void completer_main(unsigned generation);
    void on_event(const epoll_event& e);
    void on_listener(Lana& l);
    void on_incoming(Lana& l, int fd);
    void close_incoming(Lana& l, int fd, std::uint8_t negative);
    void on_name_socket(Lana& l);
    void on_query_socket(Lana& l);
    void on_dgram_socket(Lana& l);
    void on_session(Lana& l, Session& s, std::uint32_t events);
    void on_timer();
    void rearm();
    void update_dgram_interest(Lana& l);
    bool accept_source(const Lana& l, std::uint32_t source, int ifindex) const;

    std::mutex mu_;
    NetbiosSettings settings_;
    std::vector<NetbiosLanaSpec> specs_;
    NetbiosPorts ports_;
    bool configured_ = false;
    std::string config_error_;

    bool running_ = false;
    bool stopping_ = false;
    unsigned generation_ = 0;
    std::deque<Lana> lanas_; // stable addresses
    std::unordered_map<NCB*, Pending> pending_;
    std::unordered_map<int, FdOwner> fds_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int timer_fd_ = -1;
    std::int64_t armed_ = NO_DEADLINE;
    NCB* quiet_ = nullptr; // the receive netbios_drive() is reading for: its completion signals nothing
    std::thread io_;
    std::thread completer_;
    // The completion queue has a lock of its own, so that the completion thread never waits
    // for the I/O thread's: lock order mu_, then completion_lock_.
    std::mutex completion_lock_;
    std::deque<Completion> completions_;
    std::condition_variable completion_cv_;
    unsigned completer_generation_ = 0; // the completion thread that may run

};

// ---- set-up ----

bool Stack::load_settings_locked(const NetbiosSettings& settings, std::string* error) {
    const auto pick = [](const std::string& given, const char* variable) {
        if (!given.empty())
            return given;
        const char* value = std::getenv(variable);
        return std::string(value ? value : "");
    };
    const std::string lanas = pick(settings.lanas, "NUVRA_NETBIOS_LANAS");
    const std::string ports = pick(settings.ports, "NUVRA_NETBIOS_PORTS");
    std::vector<NetbiosLanaSpec> specs;
    NetbiosPorts p = netbios_default_ports();
    if (!netbios_parse_lanas(lanas.empty() ? "0=127.0.0.1/127.255.255.255" : lanas, &specs, error))
        return false;
    if (!ports.empty() && !netbios_parse_ports(ports, &p, error))
        return false;
    settings_ = settings;
    settings_.lanas = lanas;
    settings_.ports = ports;
    settings_.lmhosts = pick(settings.lmhosts, "NUVRA_NETBIOS_LMHOSTS");
    specs_ = std::move(specs);
    ports_ = p;
    configured_ = true;
    lanas_.clear();
    for (const NetbiosLanaSpec& spec : specs_) {
        Lana& l = lanas_.emplace_back();
        l.spec = spec;
        l.ports = spec.ports_given ? spec.ports : ports_;
    }
    return true;
}

std::string Stack::configure(const NetbiosSettings& settings) {
    std::lock_guard lock(mu_);
    for (const Lana& l : lanas_)
        if (l.active)
            return "the NetBIOS layer is in use";
    std::string error;
    if (!load_settings_locked(settings, &error))
        return error;
    config_error_.clear();
    return "";
}

bool Stack::start_locked() {
    if (!configured_) {
        std::string error;
        if (!load_settings_locked(NetbiosSettings{}, &error))
            config_error_ = error;
        configured_ = true;
    }
    if (!config_error_.empty())
        return false;
    if (running_)
        return true;
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || timer_fd_ < 0) {
        close_fd(&epoll_fd_);
        close_fd(&wake_fd_);
        close_fd(&timer_fd_);
        return false;
    }
    watch(wake_fd_, EPOLLIN, FdOwner{FdKind::wake, 0, 0, nullptr});
    watch(timer_fd_, EPOLLIN, FdOwner{FdKind::timer, 0, 0, nullptr});
    armed_ = NO_DEADLINE;
    running_ = true;
    stopping_ = false;
    ++generation_;
    {
        std::lock_guard queue(completion_lock_);
        completer_generation_ = generation_;
    }
    io_ = std::thread([this, g = generation_] { io_main(g); });
    completer_ = std::thread([this, g = generation_] { completer_main(g); });
    return true;
}

void Stack::shutdown() {
    std::unique_lock lock(mu_);
    if (!running_)
        return;
    for (Lana& l : lanas_)
        end_lana(l, NB_COMMAND_CANCELED);
    stopping_ = true;
    {
        std::lock_guard queue(completion_lock_);
        completions_.clear();
        ++completer_generation_;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    completion_cv_.notify_all();
    std::thread io = std::move(io_);
    std::thread completer = std::move(completer_);
    lock.unlock();
    io.join();
    // Called from a post routine, the completion thread cannot wait for itself: it ends by its
    // generation once the routine returns.
    if (completer.get_id() == std::this_thread::get_id())
        completer.detach();
    else
        completer.join();
    lock.lock();
    fds_.clear();
    close_fd(&epoll_fd_);
    close_fd(&wake_fd_);
    close_fd(&timer_fd_);
    running_ = false;
    ++generation_;
}

std::string Stack::failure(int lana) {
    std::lock_guard lock(mu_);
    if (!config_error_.empty())
        return config_error_; // every command is answered NB_NETBIOS_NOT_LOADED
    const Lana* l = find_lana(lana);
    return l ? l->failure : std::string();
}

Lana* Stack::find_lana(int number) {
    for (Lana& l : lanas_)
        if (l.spec.number == number)
            return &l;
    return nullptr;
}

void Stack::watch(int fd, std::uint32_t events, FdOwner owner) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e);
    fds_[fd] = owner;
}

void Stack::forget(int fd) {
    if (fd < 0)
        return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    fds_.erase(fd);
}

void Stack::close_fd(int* fd) {
    if (*fd >= 0) {
        forget(*fd);
        ::close(*fd);
        *fd = -1;
    }
}

// The timer descriptor fires at the earliest deadline; any thread that adds an earlier one
// moves it forward, so the I/O thread never needs a wake-up for it.
void Stack::arm(std::int64_t deadline) {
    if (deadline >= armed_ || timer_fd_ < 0)
        return;
    armed_ = deadline;
    const std::int64_t wait = std::max<std::int64_t>(deadline - now(), 1);
    itimerspec t{};
    t.it_value.tv_sec = wait / 1000;
    t.it_value.tv_nsec = (wait % 1000) * 1000000;
    timerfd_settime(timer_fd_, 0, &t, nullptr);
}

std::uint8_t Stack::open_lana(Lana& l) {
    const auto fail = [&](const std::string& what) {
        l.failure = what + ": " + std::strerror(errno);
        close_fd(&l.name_fd);
        close_fd(&l.query_fd);
        close_fd(&l.dgram_fd);
        return NB_LANA_SYSTEM_ERROR;
    };
    l.failure.clear();
    l.address = l.spec.address;
    l.broadcast = l.spec.broadcast;
    l.ifindex = 0;
    if (!l.spec.interface_name.empty() &&
        !netbios_interface_address(l.spec.interface_name, &l.address, &l.broadcast, &l.ifindex)) {
        errno = ENODEV;
        return fail("interface " + l.spec.interface_name);
    }
    // Name and datagram ports are shared by every process on the host (address reuse): a
    // broadcast reaches them all. Queries go out from a socket of our own, so that the answers,
    // sent back to the asking port, come to us alone.
    l.name_fd = udp_socket(0, l.ports.name, true);
    if (l.name_fd < 0)
        return fail("name port " + std::to_string(l.ports.name));
    l.dgram_fd = udp_socket(0, l.ports.datagram, true);
    if (l.dgram_fd < 0)
        return fail("datagram port " + std::to_string(l.ports.datagram));
    l.query_fd = udp_socket(l.address, 0, false);
    if (l.query_fd < 0)
        return fail("query socket");
    l.lmhosts.clear();
    if (!settings_.lmhosts.empty()) {
        std::ifstream in(settings_.lmhosts);
        std::stringstream text;
        text << in.rdbuf();
        l.lmhosts = lmhosts_parse(text.str());
    }
    watch(l.name_fd, EPOLLIN, FdOwner{FdKind::name, l.spec.number, 0, nullptr});
    watch(l.query_fd, EPOLLIN, FdOwner{FdKind::query, l.spec.number, 0, nullptr});
    watch(l.dgram_fd, EPOLLIN, FdOwner{FdKind::dgram, l.spec.number, 0, nullptr});
    l.active = true;
    return NB_OK;
}

void Stack::end_lana(Lana& l, std::uint8_t code) {
    std::vector<NCB*> ending;
    for (auto& [ncb, p] : pending_)
        if (p.lana == l.spec.number)
            ending.push_back(ncb);
    for (NCB* ncb : ending) {
        Pending& p = pending_.at(ncb);
        if (p.call)
            call_close(*p.call);
        complete(ncb, code);
    }
    for (auto& [lsn, s] : l.sessions)
        if (s.fd >= 0) {
            forget(s.fd);
            ::shutdown(s.fd, SHUT_RDWR);
            ::close(s.fd);
        }
    l.sessions.clear();
    for (auto& [fd, in] : l.incoming) {
        forget(fd);
        ::close(fd);
    }
    l.incoming.clear();
    close_fd(&l.listen_fd);
    close_fd(&l.name_fd);
    close_fd(&l.query_fd);
    close_fd(&l.dgram_fd);
    l.names.clear();
    l.listens.clear();
    l.dgrecvs.clear();
    l.calls.clear();
    l.dgsends.clear();
    l.queries.clear();
    l.cache.clear();
    l.holds = 0;
    l.listen_paused = 0;
    ++l.generation;
    l.active = false;
}

// ---- commands ----

std::uint8_t Stack::submit(NCB* ncb) {
    const bool async = (ncb->ncb_command & ASYNCH) != 0;
    const std::uint8_t command = ncb->ncb_command & static_cast<std::uint8_t>(~ASYNCH);
    std::unique_lock lock(mu_);
    if (pending_.count(ncb))
        return NB_INTERFACE_BUSY; // still the layer's: not a field of it may change
    if (!start_locked()) {
        publish(ncb, NB_NETBIOS_NOT_LOADED);
        return NB_NETBIOS_NOT_LOADED;
    }
    Waiter waiter;
    Submit s{ncb, nullptr, async, async ? nullptr : &waiter};
    publish(ncb, NB_COMMAND_PENDING);
    std::uint8_t code;
    if (command != NCBENUM) {
        s.lana = find_lana(ncb->ncb_lana_num);
    }
    if (command != NCBENUM && !s.lana)
        code = NB_INVALID_ADAPTER_NUMBER;
    else if (command != NCBENUM && command != NCBRESET && !s.lana->active)
        code = NB_ENVIRONMENT_UNDEFINED_RESET_REQUIRED;
    else
        code = dispatch(command, s);
    if (code != NB_COMMAND_PENDING) {
        publish(ncb, code);
        return code;
    }
    if (async)
        return NB_OK;
    if (command == NCBRECV && !waiter.done)
        drive_receive(lock, s, &waiter);
    waiter.cv.wait(lock, [&] { return waiter.done; });
    return ncb->ncb_retcode;
}

// A synchronous receive, the only one on its session, waits on the session's socket in its own
// thread rather than for the I/O thread: the peer's answer then wakes the caller directly, one
// thread switch instead of two. Everything else that may end the receive (time-out, cancel,
// hang-up, reset, a reset connection reported to the I/O thread) completes it under the lock
// and wakes the caller's poll through its eventfd.
//
// The session stays with its callers until an asynchronous receive comes (the I/O thread reads
// it again then), so a client's command after command costs no change of the epoll interest.
void Stack::drive_receive(std::unique_lock<std::mutex>& lock, const Submit& submit, Waiter* waiter) {
    Lana& l = *submit.lana;
    const std::uint8_t lsn = pending_.at(submit.ncb).lsn;
    Session* s = find_session(l, lsn);
    const int wake = thread_wake_fd();
    if (!s)
        return;
    if (s->receives.size() != 1 || s->fd < 0 || s->hup || s->end_code || wake < 0) {
        s->driven = false; // the I/O thread reads for the receives
        update_interest(*s);
        return;
    }
    s->driven = true;
    update_interest(*s);
    waiter->wake_fd = wake;
    while (!waiter->done) {
        pollfd fds[2] = {{s->fd, POLLIN, 0}, {wake, POLLIN, 0}};
        lock.unlock();
        ::poll(fds, 2, -1);
        lock.lock();
        if (fds[1].revents) {
            std::uint64_t value;
            (void)::read(wake, &value, sizeof value);
        }
        if (waiter->done)
            break;
        // Still waiting: the session is there (it goes only once its commands are told).
        s = find_session(l, lsn);
        if (!fds[0].revents)
            continue;
        read_session(*s);
        waiter->wake_fd = -1; // no need to wake this thread
        deliver(l, *s);
        waiter->wake_fd = wake;
    }
    waiter->wake_fd = -1;
}

int Stack::watch_session(int lana, std::uint8_t lsn) {
    std::lock_guard lock(mu_);
    Lana* l = find_lana(lana);
    Session* s = l && l->active ? find_session(*l, lsn) : nullptr;
    if (!s || s->fd < 0 || s->hup || s->end_code)
        return -1;
    // A descriptor of its own: whatever the layer does with the session's, the caller's watch
    // never refers to a number the process has given to another socket meanwhile.
    const int fd = ::fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    s->loop = true;
    update_interest(*s);
    return fd;
}

// One read of the connection, on the caller's thread, like drive_receive's.
NetbiosDrive Stack::drive(NCB* ncb) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(ncb);
    if (it == pending_.end() || it->second.op != Op::receive)
        return NetbiosDrive::not_waiting;
    Lana* l = find_lana(it->second.lana);
    Session* s = l ? find_session(*l, it->second.lsn) : nullptr;
    if (!s) // a waiting receive keeps its session: not reached
        return NetbiosDrive::not_waiting;
    if (s->fd >= 0 && !s->hup && !s->end_code) {
        read_session(*s);
    }
    quiet_ = ncb;
    deliver(*l, *s);
    quiet_ = nullptr;
    return pending_.count(ncb) ? NetbiosDrive::waiting : NetbiosDrive::completed;
}

std::uint8_t Stack::dispatch(std::uint8_t command, const Submit& s) {
    switch (command) {
    case NCBRESET:
        return cmd_reset(s);
    case NCBENUM:
        return cmd_enum(s);
    case NCBADDNAME:
        return cmd_add_name(s, false);
    case NCBADDGRNAME:
        return cmd_add_name(s, true);
    case NCBDELNAME:
        return cmd_delete_name(s);
    case NCBSSTAT:
        return cmd_status(s);
    case NCBCANCEL:
        return cmd_cancel(s);
    case NCBCALL:
        return cmd_call(s);
    case NCBLISTEN:
        return cmd_listen(s);
    case NCBHANGUP:
        return cmd_hangup(s);
    case NCBSEND:
        return cmd_send(s);
    case NCBRECV:
        return cmd_receive(s);
    case NCBDGSEND:
        return cmd_dgsend(s);
    case NCBDGRECV:
        return cmd_dgrecv(s);
    default:
        return NB_INVALID_COMMAND;
    }
}

Pending& Stack::accept(const Submit& s, Op op) {
    Pending& p = pending_[s.ncb];
    p.ncb = s.ncb;
    p.op = op;
    p.lana = s.lana ? s.lana->spec.number : 0;
    p.waiter = s.waiter;
    if (s.async) {
        p.post = s.ncb->ncb_post;
        p.event = s.ncb->ncb_event;
    }
    return p;
}

// The NCB leaves the layer here: nothing may touch it after its completion code is published,
// except the post routine the completion thread hands it to.
void Stack::complete(NCB* ncb, std::uint8_t code) {
    auto node = pending_.extract(ncb);
    if (node.empty())
        return;
    Pending& p = node.mapped();
    if (p.op == Op::receive || p.op == Op::dgrecv)
        ncb->ncb_length = static_cast<std::uint16_t>(p.done); // whatever the outcome
    Completion c{ncb, p.post, -1, 0};
    if (p.op == Op::dgrecv && p.post) {
        Lana* l = find_lana(p.lana);
        c.hold_lana = p.lana;
        c.hold_generation = l->generation;
        ++l->holds;
        update_dgram_interest(*l);
    }
    NcbEvent* event = p.event;
    Waiter* waiter = p.waiter;
    publish(ncb, code);
    if (waiter) {
        waiter->done = true;
        waiter->cv.notify_all();
        if (waiter->wake_fd >= 0) {
            const std::uint64_t one = 1;
            (void)::write(waiter->wake_fd, &one, sizeof one);
        }
    } else if (ncb == quiet_) {
        // Its caller learns of it from netbios_drive()'s answer.
    } else if (c.post) {
        std::lock_guard queue(completion_lock_);
        completions_.push_back(c);
        completion_cv_.notify_one();
    } else if (event) {
        event->set();
    }
}

std::uint8_t Stack::cmd_reset(const Submit& s) {
    Lana& l = *s.lana;
    end_lana(l, NB_COMMAND_CANCELED);
    if (s.ncb->ncb_lsn != 0)
        return finish(s, Op::immediate, NB_OK);
    const auto limit = [](std::uint8_t asked, int fallback) {
        return static_cast<std::size_t>(asked == 0 ? fallback : std::min<int>(asked, MAX_LANA));
    };
    l.max_sessions = limit(s.ncb->ncb_callname[0], DEFAULT_SESSIONS);
    l.max_names = limit(s.ncb->ncb_callname[2], DEFAULT_NAMES);
    return finish(s, Op::immediate, open_lana(l));
}

std::uint8_t Stack::cmd_enum(const Submit& s) {
    NCB* ncb = s.ncb;
    if (!ncb->ncb_buffer || ncb->ncb_length == 0)
        return NB_ILLEGAL_BUFFER_LENGTH;
    const std::size_t fits = std::min<std::size_t>(ncb->ncb_length - 1u, lanas_.size());
    ncb->ncb_buffer[0] = static_cast<std::uint8_t>(fits);
    for (std::size_t i = 0; i < fits; ++i)
        ncb->ncb_buffer[1 + i] = static_cast<std::uint8_t>(lanas_[i].spec.number);
    ncb->ncb_length = static_cast<std::uint16_t>(1 + fits);
    return finish(s, Op::immediate, fits < lanas_.size() ? NB_MESSAGE_INCOMPLETE : NB_OK);
}

NameEntry* Stack::find_name(Lana& l, const std::uint8_t* name) {
    for (NameEntry& n : l.names)
        if (std::memcmp(n.name.data(), name, NCBNAMSZ) == 0)
            return &n;
    return nullptr;
}

NameEntry* Stack::find_num(Lana& l, std::uint8_t num) {
    for (NameEntry& n : l.names)
        if (n.num == num)
            return &n;
    return nullptr;
}

std::uint8_t Stack::cmd_add_name(const Submit& s, bool group) {
    Lana& l = *s.lana;
    NCB* ncb = s.ncb;
    if (ncb->ncb_name[0] == 0 || ncb->ncb_name[0] == '*')
        return NB_NAME_NOT_FOUND_OR_ILLEGAL;
    if (find_name(l, ncb->ncb_name))
        return finish(s, Op::immediate, NB_DUPLICATE_LOCAL_NAME);
    if (l.names.size() >= l.max_names)
        return finish(s, Op::immediate, NB_NAME_TABLE_FULL);
    std::uint8_t num = l.next_num;
    while (find_num(l, num))
        num = static_cast<std::uint8_t>(num % MAX_LANA + 1);
    l.next_num = static_cast<std::uint8_t>(num % MAX_LANA + 1);
    l.names.push_back(NameEntry{num, to_name(ncb->ncb_name), group, false});
    ncb->ncb_num = num;
    return finish(s, Op::immediate, NB_OK);
}

// Listens and datagram receives on the name end with `code`.
void Stack::end_name_commands(Lana& l, std::uint8_t num, std::uint8_t code) {
    for (auto* queue : {&l.listens, &l.dgrecvs}) {
        std::vector<NCB*> ending;
        for (NCB* n : *queue)
            if (pending_.at(n).num == num)
                ending.push_back(n);
        for (NCB* n : ending) {
            queue->erase(std::find(queue->begin(), queue->end(), n));
            complete(n, code);
        }
    }
}

void Stack::remove_name(Lana& l, std::uint8_t num) {
    end_name_commands(l, num, NB_NAME_DELETED);
    l.names.erase(std::remove_if(l.names.begin(), l.names.end(), [&](const NameEntry& n) { return n.num == num; }),
                  l.names.end());
}

std::uint8_t Stack::cmd_delete_name(const Submit& s) {
    Lana& l = *s.lana;
    NameEntry* name = find_name(l, s.ncb->ncb_name);
    if (!name)
        return finish(s, Op::immediate, NB_NAME_NOT_FOUND_OR_ILLEGAL);
    const std::uint8_t num = name->num;
    bool in_use = false;
    for (const auto& [lsn, session] : l.sessions)
        in_use = in_use || session.num == num;
    for (NCB* c : l.calls)
        in_use = in_use || pending_.at(c).num == num;
    if (in_use) {
        name->deregistered = true;
        end_name_commands(l, num, NB_NAME_DELETED);
        return finish(s, Op::immediate, NB_NAME_HAS_ACTIVE_SESSIONS);
    }
    remove_name(l, num);
    return finish(s, Op::immediate, NB_OK);
}

std::uint8_t Stack::cmd_status(const Submit& s) {
    Lana& l = *s.lana;
    NCB* ncb = s.ncb;
    if (!ncb->ncb_buffer || ncb->ncb_length < sizeof(SessionHeader))
        return NB_ILLEGAL_BUFFER_LENGTH;
    const bool all = ncb->ncb_name[0] == '*';
    const NameEntry* name = all ? nullptr : find_name(l, ncb->ncb_name);
    if (!all && !name)
        return finish(s, Op::immediate, NB_NAME_NOT_FOUND_OR_ILLEGAL);
    const auto wanted = [&](std::uint8_t num) { return all || num == name->num; };
    const auto local_name = [&](std::uint8_t num, std::uint8_t* out) {
        if (const NameEntry* n = find_num(l, num))
            std::memcpy(out, n->name.data(), NCBNAMSZ);
    };
    std::vector<SessionBuffer> records;
    for (const auto& [lsn, session] : l.sessions) {
        if (!wanted(session.num))
            continue;
        SessionBuffer b{};
        b.lsn = lsn;
        b.state = session.end_code ? SESSION_ABORTED : session.hangup ? HANGUP_PENDING : SESSION_ESTABLISHED;
        local_name(session.num, b.local_name);
        std::memcpy(b.remote_name, session.remote.data(), NCBNAMSZ);
        b.rcvs_outstanding = static_cast<std::uint8_t>(std::min<std::size_t>(session.receives.size(), 255));
        b.sends_outstanding = static_cast<std::uint8_t>(std::min<std::size_t>(session.sends.size(), 255));
        records.push_back(b);
    }
    const auto add_waiting = [&](NCB* n, std::uint8_t state) {
        const Pending& p = pending_.at(n);
        if (!wanted(p.num))
            return;
        SessionBuffer b{};
        b.state = state;
        local_name(p.num, b.local_name);
        std::memcpy(b.remote_name, n->ncb_callname, NCBNAMSZ);
        records.push_back(b);
    };
    for (NCB* n : l.listens)
        add_waiting(n, LISTEN_OUTSTANDING);
    for (NCB* n : l.calls)
        add_waiting(n, CALL_PENDING);
    std::size_t datagrams = 0;
    for (NCB* n : l.dgrecvs)
        datagrams += wanted(pending_.at(n).num) ? 1 : 0;
    SessionHeader header{static_cast<std::uint8_t>(all ? 0 : name->num),
                         static_cast<std::uint8_t>(std::min<std::size_t>(records.size(), 255)),
                         static_cast<std::uint8_t>(std::min<std::size_t>(datagrams, 255)), 0};
    std::memcpy(ncb->ncb_buffer, &header, sizeof header);
    const std::size_t fits =
        std::min(records.size(), (ncb->ncb_length - sizeof header) / sizeof(SessionBuffer));
    if (fits > 0)
        std::memcpy(ncb->ncb_buffer + sizeof header, records.data(), fits * sizeof(SessionBuffer));
    ncb->ncb_length = static_cast<std::uint16_t>(sizeof header + fits * sizeof(SessionBuffer));
    return finish(s, Op::immediate, fits < records.size() ? NB_MESSAGE_INCOMPLETE : NB_OK);
}

std::uint8_t Stack::cmd_cancel(const Submit& s) {
    NCB* target = reinterpret_cast<NCB*>(s.ncb->ncb_buffer);
    if (!target)
        return NB_ILLEGAL_BUFFER_ADDRESS;
    auto it = pending_.find(target);
    if (it == pending_.end())
        return finish(s, Op::immediate, NB_CMD_COMPLETED_DURING_CANCEL);
    Pending& p = it->second;
    Lana& l = *find_lana(p.lana);
    switch (p.op) {
    case Op::immediate:
    case Op::hangup:
        return finish(s, Op::immediate, NB_CMD_NOT_VALID_TO_CANCEL);
    case Op::listen:
        l.listens.erase(std::find(l.listens.begin(), l.listens.end(), target));
        complete(target, NB_COMMAND_CANCELED);
        break;
    case Op::dgrecv:
        l.dgrecvs.erase(std::find(l.dgrecvs.begin(), l.dgrecvs.end(), target));
        complete(target, NB_COMMAND_CANCELED);
        break;
    case Op::dgsend:
        l.dgsends.erase(std::find(l.dgsends.begin(), l.dgsends.end(), target));
        complete(target, NB_COMMAND_CANCELED);
        break;
    case Op::call:
        call_close(*p.call);
        l.calls.erase(std::find(l.calls.begin(), l.calls.end(), target));
        complete(target, NB_COMMAND_CANCELED);
        break;
    case Op::receive: {
        Session& session = l.sessions.at(p.lsn);
        session.receives.erase(std::find(session.receives.begin(), session.receives.end(), target));
        complete(target, NB_COMMAND_CANCELED);
        update_interest(session);
        break;
    }
    case Op::send: {
        // Part of the message may be on the wire: the session cannot go on.
        Session& session = l.sessions.at(p.lsn);
        session.sends.erase(std::find(session.sends.begin(), session.sends.end(), target));
        complete(target, NB_COMMAND_CANCELED);
        end_connection(l, session, NB_SESSION_ENDED_ABNORMALLY, true);
        break;
    }
    }
    return finish(s, Op::immediate, NB_OK);
}

// ---- sessions ----

Session* Stack::find_session(Lana& l, std::uint8_t lsn) {
    auto it = l.sessions.find(lsn);
    return it == l.sessions.end() ? nullptr : &it->second;
}

std::uint8_t Stack::new_lsn(Lana& l) {
    // Round robin, so that a number just given up is not at once someone else's session.
    std::uint8_t lsn = l.next_lsn;
    while (l.sessions.count(lsn))
        lsn = static_cast<std::uint8_t>(lsn % MAX_LANA + 1);
    l.next_lsn = static_cast<std::uint8_t>(lsn % MAX_LANA + 1);
    return lsn;
}

Session& Stack::add_session(Lana& l, std::uint8_t num, const Name16& remote, int fd,
                            std::unique_ptr<NbssReader> reader, std::uint8_t rto, std::uint8_t sto) {
    const std::uint8_t lsn = new_lsn(l);
    Session& s = l.sessions[lsn];
    s.lsn = lsn;
    s.num = num;
    s.remote = remote;
    s.fd = fd;
    s.reader = std::move(reader);
    s.rto = rto;
    s.sto = sto;
    s.last_sent = now();
    watch(fd, 0, FdOwner{FdKind::session, l.spec.number, lsn, nullptr});
    update_interest(s);
    arm(keepalive_due(s));
    return s;
}

void Stack::update_interest(Session& s) {
    std::uint32_t events = 0;
    if (s.fd >= 0 && !s.hup && !s.end_code) {
        // Bytes are read ahead into the reader whether or not a receive waits: the next receive
        // then often completes at once on its caller's thread. A full reader stops the reading,
        // so the peer's flow is held by TCP and the buffer cannot grow.
        if (s.reader->space_size() > 0 && !s.driven && !s.loop)
            events |= EPOLLIN;
        if (!s.sends.empty() || s.control_sent < s.control.size())
            events |= EPOLLOUT;
        if (!s.peer_done)
            events |= EPOLLRDHUP;
    }
    if (events == s.events || s.fd < 0 || s.hup)
        return;
    epoll_event e{};
    e.events = events;
    e.data.fd = s.fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s.fd, &e);
    s.events = events;
}

void Stack::read_session(Session& s) {
    const long n = fill(s);
    if (n == 0) // whether a packet was cut short shows when the receives get that far
        s.end_code = NB_SESSION_CLOSED;
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        s.end_code = NB_SESSION_ENDED_ABNORMALLY;
    if (s.end_code) {
        forget(s.fd);
        s.events = 0;
    }
}

long Stack::fill(Session& s) {
    std::uint8_t* at = s.reader->space();
    const std::size_t room = s.reader->space_size();
    if (room == 0) {
        errno = EAGAIN; // nothing read: the reader waits for a receive to take its bytes
        return -1;
    }
    const long n = ::recv(s.fd, at, room, 0);
    if (n > 0)
        s.reader->produced(static_cast<std::size_t>(n));
    return n;
}

// Writes what the session has to send: response or keep-alive bytes first, then the sends in
// order. False when the connection failed (the session's commands are then finished).
bool Stack::flush(Lana& l, Session& s) {
    while (s.fd >= 0 && !s.end_code) {
        long n;
        if (s.control_sent < s.control.size()) {
            n = ::send(s.fd, s.control.data() + s.control_sent, s.control.size() - s.control_sent, MSG_NOSIGNAL);
            if (n > 0) {
                s.control_sent += static_cast<std::size_t>(n);
                if (s.control_sent == s.control.size()) {
                    s.control.clear();
                    s.control_sent = 0;
                }
            }
        } else if (!s.sends.empty()) {
            NCB* ncb = s.sends.front();
            Pending& p = pending_.at(ncb);
            const std::size_t total = NBSS_HEADER_SIZE + ncb->ncb_length;
            iovec iov[2];
            int count = 0;
            if (p.done < NBSS_HEADER_SIZE)
                iov[count++] = iovec{p.header + p.done, NBSS_HEADER_SIZE - p.done};
            const std::size_t body_at = p.done > NBSS_HEADER_SIZE ? p.done - NBSS_HEADER_SIZE : 0;
            if (ncb->ncb_length > body_at)
                iov[count++] = iovec{ncb->ncb_buffer + body_at, ncb->ncb_length - body_at};
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = static_cast<std::size_t>(count);
            n = ::sendmsg(s.fd, &m, MSG_NOSIGNAL);
            if (n > 0) {
                p.done += static_cast<std::size_t>(n);
                if (p.done == total) {
                    s.sends.pop_front();
                    complete(ncb, NB_OK);
                }
            }
        } else {
            break;
        }
        if (n > 0) {
            s.last_sent = now();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        end_connection(l, s, NB_SESSION_ENDED_ABNORMALLY, true);
        return false;
    }
    if (s.hangup && s.sends.empty() && s.control.empty()) {
        NCB* hangup = s.hangup;
        s.hangup = nullptr;
        const std::uint8_t lsn = s.lsn;
        remove_session(l, lsn);
        complete(hangup, NB_OK);
        return false;
    }
    update_interest(s);
    return true;
}

// Hands buffered session messages to the waiting receives, each receive taking one message or
// as much of it as fits. When the connection has ended and nothing is left to hand out, every
// waiting receive gets the end code and the session goes.
void Stack::deliver(Lana& l, Session& s) {
    while (!s.receives.empty()) {
        NCB* ncb = s.receives.front();
        Pending& p = pending_.at(ncb);
        const NbssItem item = s.reader->next(p.capacity - p.done);
        if (item.kind == NbssKind::data) {
            if (item.size > 0)
                std::memcpy(ncb->ncb_buffer + p.done, item.data, item.size);
            p.done += item.size;
            if (item.message_end || p.done == p.capacity) {
                s.receives.pop_front();
                complete(ncb, item.message_end ? NB_OK : NB_MESSAGE_INCOMPLETE);
            }
            continue;
        }
        if (item.kind == NbssKind::control && item.type == NBSS_KEEPALIVE)
            continue;
        if (item.kind == NbssKind::control || item.kind == NbssKind::error) {
            // A request or response inside a session, or no session packet at all.
            end_connection(l, s, NB_SESSION_ENDED_ABNORMALLY, true);
            return;
        }
        if (s.end_code) {
            finish_session_commands(l, s, cut_short(s) ? NB_SESSION_ENDED_ABNORMALLY : s.end_code);
            return;
        }
        if (!s.hup)
            break;
        const long n = fill(s);
        if (n > 0)
            continue;
        s.end_code = n == 0 && !cut_short(s) ? NB_SESSION_CLOSED : NB_SESSION_ENDED_ABNORMALLY;
    }
    update_interest(s);
}

// The connection is over (peer gone, protocol error, cancelled send, time-out): the socket is
// closed at once (abortive: the peer sees a reset) and the session keeps only its end code.
void Stack::end_connection(Lana& l, Session& s, std::uint8_t code, bool abortive) {
    if (s.fd >= 0) {
        forget(s.fd);
        if (abortive) {
            linger off{1, 0};
            setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        ::close(s.fd);
        s.fd = -1;
    }
    if (!s.end_code)
        s.end_code = code;
    finish_session_commands(l, s, code);
}

// Every command waiting on the session ends with `code`; a session whose end was told to a
// command goes. One with nothing waiting stays until the next command learns of the end.
void Stack::finish_session_commands(Lana& l, Session& s, std::uint8_t code) {
    if (!s.end_code)
        s.end_code = code;
    if (s.fd >= 0) {
        forget(s.fd);
        ::close(s.fd);
        s.fd = -1;
    }
    std::vector<NCB*> ending(s.receives.begin(), s.receives.end());
    ending.insert(ending.end(), s.sends.begin(), s.sends.end());
    NCB* hangup = s.hangup;
    s.receives.clear();
    s.sends.clear();
    s.hangup = nullptr;
    const bool told = !ending.empty() || hangup;
    for (NCB* n : ending)
        complete(n, code);
    if (hangup)
        complete(hangup, NB_OK);
    if (told)
        remove_session(l, s.lsn);
}

void Stack::remove_session(Lana& l, std::uint8_t lsn) {
    auto it = l.sessions.find(lsn);
    if (it == l.sessions.end())
        return;
    Session& s = it->second;
    if (s.fd >= 0) {
        // An orderly end: the peer reads everything sent, then the end of the stream. Bytes it
        // sent that nobody will read are drained first, since closing over them sends a reset.
        forget(s.fd);
        ::shutdown(s.fd, SHUT_WR);
        std::uint8_t sink[4096];
        for (int i = 0; i < 16 && ::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
        ::close(s.fd);
    }
    const std::uint8_t num = s.num;
    l.sessions.erase(it);
    NameEntry* name = find_num(l, num);
    if (name && name->deregistered) {
        bool in_use = false;
        for (const auto& [other, session] : l.sessions)
            in_use = in_use || session.num == num;
        if (!in_use)
            remove_name(l, num);
    }
}

std::uint8_t Stack::cmd_hangup(const Submit& s) {
    Lana& l = *s.lana;
    Session* session = find_session(l, s.ncb->ncb_lsn);
    if (!session)
        return NB_ILLEGAL_LSN;
    if (session->end_code) { // the command learns of the end, and the session goes
        const std::uint8_t code = session->end_code;
        remove_session(l, session->lsn);
        return code;
    }
    if (session->hangup)
        return NB_SESSION_CLOSED;
    std::vector<NCB*> receives(session->receives.begin(), session->receives.end());
    session->receives.clear();
    for (NCB* n : receives)
        complete(n, NB_SESSION_CLOSED);
    Pending& p = accept(s, Op::hangup);
    p.lsn = session->lsn;
    if (session->sends.empty() && session->control.empty()) {
        remove_session(l, session->lsn);
        complete(s.ncb, NB_OK);
        return NB_COMMAND_PENDING;
    }
    p.deadline = now() + settings_.hangup_timeout_ms;
    arm(p.deadline);
    session->hangup = s.ncb;
    update_interest(*session);
    return NB_COMMAND_PENDING;
}

std::uint8_t Stack::cmd_send(const Submit& s) {
    Lana& l = *s.lana;
    NCB* ncb = s.ncb;
    Session* session = find_session(l, ncb->ncb_lsn);
    if (!session)
        return NB_ILLEGAL_LSN;
    if (session->end_code) { // the command learns of the end, and the session goes
        const std::uint8_t code = session->end_code;
        remove_session(l, session->lsn);
        return code;
    }
    if (session->hangup)
        return NB_SESSION_CLOSED;
    if (!ncb->ncb_buffer && ncb->ncb_length > 0)
        return NB_ILLEGAL_BUFFER_ADDRESS;
    Pending& p = accept(s, Op::send);
    p.lsn = session->lsn;
    nbss_header(NBSS_MESSAGE, ncb->ncb_length, p.header);
    p.deadline = units(session->sto);
    arm(p.deadline);
    session->sends.push_back(ncb);
    if (session->sends.size() == 1)
        flush(l, *session);
    else
        update_interest(*session);
    return NB_COMMAND_PENDING;
}

std::uint8_t Stack::cmd_receive(const Submit& s) {
    Lana& l = *s.lana;
    NCB* ncb = s.ncb;
    Session* session = find_session(l, ncb->ncb_lsn);
    if (!session)
        return NB_ILLEGAL_LSN;
    if (session->hangup)
        return NB_SESSION_CLOSED;
    if (!ncb->ncb_buffer && ncb->ncb_length > 0)
        return NB_ILLEGAL_BUFFER_ADDRESS;
    Pending& p = accept(s, Op::receive);
    p.lsn = session->lsn;
    p.capacity = ncb->ncb_length;
    if (s.async)
        session->driven = false;
    p.deadline = units(session->rto);
    arm(p.deadline);
    session->receives.push_back(ncb);
    deliver(l, *session);
    return NB_COMMAND_PENDING;
}

// ---- names on the wire ----

bool Stack::accept_source(const Lana& l, std::uint32_t source, int ifindex) const {
    if (l.ifindex != 0 && ifindex != 0 && ifindex != l.ifindex)
        return false;
    return netbios_same_network(l.address, l.broadcast, source);
}

bool Stack::query_running(const Lana& l, const Name16& name) const {
    for (const Query& q : l.queries)
        if (q.name == name)
            return true;
    return false;
}

void Stack::start_query(Lana& l, const Name16& name) {
    if (query_running(l, name))
        return;
    Query q;
    q.name = name;
    q.id = l.next_query_id++;
    q.sent = 1;
    q.next = now() + settings_.query_interval_ms;
    std::uint8_t packet[NBNS_QUERY_SIZE];
    nbns_encode_query(q.id, name.data(), true, packet);
    send_to(l.query_fd, packet, sizeof packet, l.broadcast, l.ports.name);
    arm(q.next);
    l.queries.push_back(q);
}

bool Stack::resolve_cached(Lana& l, const Name16& name, std::vector<NbnsAddress>* owners) {
    std::uint32_t address = 0;
    if (lmhosts_find(l.lmhosts, name.data(), &address)) {
        *owners = {NbnsAddress{false, address}};
        return true;
    }
    auto it = l.cache.find(name);
    if (it == l.cache.end())
        return false;
    if (it->second.expires <= now()) {
        l.cache.erase(it);
        return false;
    }
    *owners = it->second.owners;
    return true;
}

void Stack::query_answered(Lana& l, const NbnsPacket& p) {
    const Name16 name = to_name(p.name);
    bool ours = false;
    for (Query& q : l.queries)
        if (q.id == p.id && q.name == name)
            ours = q.answered = true;
    if (!ours)
        return;
    if (l.cache.size() >= CACHE_MAX && !l.cache.count(name)) {
        const std::int64_t t = now();
        std::erase_if(l.cache, [&](const auto& e) { return e.second.expires <= t; });
        if (l.cache.size() >= CACHE_MAX)
            l.cache.clear();
    }
    CacheEntry& entry = l.cache[name];
    entry.expires = now() + settings_.cache_ms;
    for (const NbnsAddress& a : p.addresses) {
        bool known = false;
        for (const NbnsAddress& b : entry.owners)
            known = known || b.address == a.address;
        if (!known)
            entry.owners.push_back(a);
    }
    for (NCB* ncb : std::vector<NCB*>(l.calls)) {
        auto it = pending_.find(ncb);
        if (it == pending_.end() || it->second.call->called != name)
            continue;
        CallState& c = *it->second.call;
        for (const NbnsAddress& a : p.addresses)
            if (std::find(c.candidates.begin(), c.candidates.end(), a.address) == c.candidates.end())
                c.candidates.push_back(a.address);
        if (c.phase == CallState::resolving)
            call_next(l, ncb);
    }
    for (NCB* ncb : std::vector<NCB*>(l.dgsends)) {
        if (std::memcmp(ncb->ncb_callname, name.data(), NCBNAMSZ) != 0)
            continue;
        l.dgsends.erase(std::find(l.dgsends.begin(), l.dgsends.end(), ncb));
        send_datagram(l, ncb, entry.owners.front().group, entry.owners.front().address);
    }
}

// ---- calls ----

std::uint8_t Stack::cmd_call(const Submit& s) {
    Lana& l = *s.lana;
    NCB* ncb = s.ncb;
    const NameEntry* local = find_name(l, ncb->ncb_name);
    if (!local || local->deregistered)
        return NB_NAME_NOT_FOUND_OR_ILLEGAL;
    if (ncb->ncb_callname[0] == 0 || ncb->ncb_callname[0] == '*')
        return NB_NAME_NOT_FOUND_OR_ILLEGAL;
    if (session_load(l) >= l.max_sessions)
        return finish(s, Op::immediate, NB_LOCAL_SESSION_TABLE_FULL);
    Pending& p = accept(s, Op::call);
    p.num = local->num;
    p.call = std::make_unique<CallState>();
    p.call->called = to_name(ncb->ncb_callname);
    p.call->calling = to_name(ncb->ncb_name);
    l.calls.push_back(ncb);
    call_resolve(l, ncb);
    return NB_COMMAND_PENDING;
}

void Stack::call_resolve(Lana& l, NCB* ncb) {
    CallState& c = *pending_.at(ncb).call;
    std::vector<NbnsAddress> owners;
    if (resolve_cached(l, c.called, &owners)) {
        for (const NbnsAddress& a : owners)
            c.candidates.push_back(a.address);
    } else {
        c.queried = true;
        start_query(l, c.called);
    }
    call_next(l, ncb);
}

void Stack::call_close(CallState& c) {
    if (c.fd >= 0) {
        forget(c.fd);
        ::close(c.fd);
        c.fd = -1;
    }
    c.reader.reset();
}

// Starts the next connection attempt, or waits for more answers to the name query, or ends the
// call with the most telling failure seen.
void Stack::call_next(Lana& l, NCB* ncb) {
    Pending& p = pending_.at(ncb);
    CallState& c = *p.call;
    call_close(c);
    while (c.next < c.candidates.size()) {
        const std::uint32_t address = c.candidates[c.next++];
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            c.last_error = NB_REQUIRED_OS_RESOURCES_EXHAUSTED;
            continue;
        }
        set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        sockaddr_in a = ipv4(address, l.ports.session);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            c.last_error = NB_SESSION_OPEN_REJECTED;
            continue;
        }
        c.fd = fd;
        c.phase = CallState::connecting;
        c.reader = std::make_unique<NbssReader>();
        c.request = nbss_request(c.called.data(), c.calling.data());
        c.request_sent = 0;
        p.deadline = now() + settings_.call_timeout_ms;
        arm(p.deadline);
        watch(fd, EPOLLOUT, FdOwner{FdKind::call, l.spec.number, 0, ncb});
        return;
    }
    p.deadline = NO_DEADLINE;
    c.phase = CallState::resolving;
    if (query_running(l, c.called))
        return;
    if (!c.queried) {
        // The name table or cache named owners that did not take the call: ask the network.
        c.queried = true;
        l.cache.erase(c.called);
        start_query(l, c.called);
        return;
    }
    l.calls.erase(std::find(l.calls.begin(), l.calls.end(), ncb));
    complete(ncb, c.last_error);
}

void Stack::call_failed_attempt(Lana& l, NCB* ncb, std::uint8_t code) {
    pending_.at(ncb).call->last_error = code;
    call_next(l, ncb);
}

void Stack::call_event(Lana& l, NCB* ncb, std::uint32_t events) {
    Pending& p = pending_.at(ncb);
    CallState& c = *p.call;
    if (c.phase == CallState::connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0 || (events & EPOLLERR))
            return call_failed_attempt(l, ncb, NB_SESSION_OPEN_REJECTED);
        c.phase = CallState::requesting;
    }
    if (c.request_sent < c.request.size()) {
        const long n = ::send(c.fd, c.request.data() + c.request_sent, c.request.size() - c.request_sent,
                              MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return call_failed_attempt(l, ncb, NB_SESSION_OPEN_REJECTED);
        if (n > 0)
            c.request_sent += static_cast<std::size_t>(n);
        epoll_event e{};
        e.events = c.request_sent < c.request.size() ? EPOLLOUT : EPOLLIN;
        e.data.fd = c.fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &e);
        if (c.request_sent < c.request.size())
            return;
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        return;
    const long n = c.reader->space_size() ? ::recv(c.fd, c.reader->space(), c.reader->space_size(), 0) : -1;
    if (n > 0)
        c.reader->produced(static_cast<std::size_t>(n));
    for (;;) {
        const NbssItem item = c.reader->next(0);
        if (item.kind == NbssKind::control && item.type == NBSS_KEEPALIVE)
            continue;
        if (item.kind == NbssKind::need_more) {
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return call_failed_attempt(l, ncb, NB_SESSION_OPEN_REJECTED);
            return;
        }
        if (item.kind == NbssKind::control && item.type == NBSS_POSITIVE && item.size == 0) {
            const int fd = c.fd;
            forget(fd);
            c.fd = -1;
            Session& s = add_session(l, p.num, c.called, fd, std::move(c.reader), ncb->ncb_rto, ncb->ncb_sto);
            ncb->ncb_lsn = s.lsn;
            l.calls.erase(std::find(l.calls.begin(), l.calls.end(), ncb));
            complete(ncb, NB_OK);
            deliver(l, s);
            return;
        }
        if (item.kind == NbssKind::control && item.type == NBSS_NEGATIVE && item.size == 1)
            return call_failed_attempt(l, ncb, item.data[0] == NBSS_CALLED_NOT_PRESENT ? NB_CANNOT_FIND_CALLED_NAME
                                                                                   : NB_SESSION_OPEN_REJECTED);
        // A retarget, a message before the response, or no session protocol at all.
        return call_failed_attempt(l, ncb, NB_SESSION_OPEN_REJECTED);
    }
}

// ---- listens ----

std::uint8_t Stack::cmd_listen(const Submit& s) {
    Lana& l = *s.lana;
    NCB* ncb = s.ncb;
    const NameEntry* local = find_name(l, ncb->ncb_name);
    if (!local || local->deregistered)
        return NB_NAME_NOT_FOUND_OR_ILLEGAL;
    if (ncb->ncb_callname[0] == 0)
        return NB_NAME_NOT_FOUND_OR_ILLEGAL;
    if (session_load(l) >= l.max_sessions)
        return finish(s, Op::immediate, NB_LOCAL_SESSION_TABLE_FULL);
    if (l.listen_fd < 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = ipv4(l.address, l.ports.session);
        if (fd >= 0)
            set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, LISTEN_BACKLOG) != 0) {
            l.failure = "session port " + std::to_string(l.ports.session) + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return finish(s, Op::immediate, NB_REQUIRED_OS_RESOURCES_EXHAUSTED);
        }
        l.listen_fd = fd;
        watch(fd, EPOLLIN, FdOwner{FdKind::listener, l.spec.number, 0, nullptr});
    }
    Pending& p = accept(s, Op::listen);
    p.num = local->num;
    l.listens.push_back(ncb);
    return NB_COMMAND_PENDING;
}

void Stack::on_listener(Lana& l) {
    for (;;) {
        const int fd = ::accept4(l.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The caller stays in the backlog and the listener stays readable: rest a while
                // rather than spin on it.
                epoll_event e{};
                e.data.fd = l.listen_fd;
                epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, l.listen_fd, &e);
                l.listen_paused = now() + LISTEN_PAUSE_MS;
                arm(l.listen_paused);
            }
            return;
        }
        set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        // Callers that never send their request must not use up the descriptors: past the limit
        // the one waiting longest is dropped.
        if (static_cast<int>(l.incoming.size()) >= settings_.incoming_max) {
            auto oldest = std::min_element(l.incoming.begin(), l.incoming.end(),
                                           [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; });
            close_incoming(l, oldest->first, 0);
        }
        Incoming& in = l.incoming[fd];
        in.fd = fd;
        in.reader = std::make_unique<NbssReader>();
        in.deadline = now() + settings_.request_timeout_ms;
        arm(in.deadline);
        watch(fd, EPOLLIN, FdOwner{FdKind::incoming, l.spec.number, 0, nullptr});
    }
}

void Stack::close_incoming(Lana& l, int fd, std::uint8_t negative) {
    if (negative) {
        std::uint8_t packet[NBSS_HEADER_SIZE + 1];
        nbss_header(NBSS_NEGATIVE, 1, packet);
        packet[NBSS_HEADER_SIZE] = negative;
        (void)::send(fd, packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
    }
    forget(fd);
    ::close(fd);
    l.incoming.erase(fd);
}

// An accepted caller's bytes up to its session request. The request is answered: positive with
// a session for the first listen that takes it, otherwise negative ("called name not present",
// "not listening on called name", "not listening for calling name", or "unspecified error" for
// a malformed request); anything else before the request ends the connection.
void Stack::on_incoming(Lana& l, int fd) {
    Incoming& in = l.incoming.at(fd);
    const long n = in.reader->space_size() ? ::recv(fd, in.reader->space(), in.reader->space_size(), 0) : -1;
    if (n > 0)
        in.reader->produced(static_cast<std::size_t>(n));
    NbssItem item = in.reader->next(0);
    while (item.kind == NbssKind::control && item.type == NBSS_KEEPALIVE)
        item = in.reader->next(0);
    if (item.kind == NbssKind::need_more) {
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            close_incoming(l, fd, 0);
        return;
    }
    if (item.kind != NbssKind::control || item.type != NBSS_REQUEST)
        return close_incoming(l, fd, item.kind == NbssKind::error ? 0 : NBSS_UNSPECIFIED);
    std::uint8_t called[NB_NAME_SIZE];
    std::uint8_t calling[NB_NAME_SIZE];
    bool scoped = false;
    if (!nbss_parse_request(item.data, item.size, called, calling, &scoped))
        return close_incoming(l, fd, NBSS_UNSPECIFIED);
    const NameEntry* name = scoped ? nullptr : find_name(l, called);
    if (!name || name->deregistered)
        return close_incoming(l, fd, NBSS_CALLED_NOT_PRESENT);
    NCB* listen = nullptr;
    bool for_name = false;
    for (NCB* candidate : l.listens) {
        if (pending_.at(candidate).num != name->num)
            continue;
        for_name = true;
        if (candidate->ncb_callname[0] == '*' || std::memcmp(candidate->ncb_callname, calling, NCBNAMSZ) == 0) {
            listen = candidate;
            break;
        }
    }
    if (!listen)
        return close_incoming(l, fd, for_name ? NBSS_NOT_LISTENING_FOR_CALLING : NBSS_NOT_LISTENING_ON_CALLED);
    std::unique_ptr<NbssReader> reader = std::move(in.reader);
    forget(fd);
    l.incoming.erase(fd);
    l.listens.erase(std::find(l.listens.begin(), l.listens.end(), listen));
    Session& s = add_session(l, name->num, to_name(calling), fd, std::move(reader), listen->ncb_rto, listen->ncb_sto);
    s.control.resize(NBSS_HEADER_SIZE);
    nbss_header(NBSS_POSITIVE, 0, s.control.data());
    listen->ncb_lsn = s.lsn;
    std::memcpy(listen->ncb_callname, calling, NCBNAMSZ);
    complete(listen, NB_OK);
    flush(l, s);
}

// ---- datagrams ----

void Stack::send_datagram(Lana& l, NCB* ncb, bool group, std::uint32_t address) {
    const NameEntry* source = find_num(l, pending_.at(ncb).num);
    if (source) {
        NbdgmPacket d;
        d.type = group ? NBDGM_DIRECT_GROUP : NBDGM_DIRECT_UNIQUE;
        d.id = l.next_dgm_id++;
        d.source_ip = l.address;
        d.source_port = static_cast<std::uint16_t>(l.ports.datagram);
        std::memcpy(d.source, source->name.data(), NCBNAMSZ);
        std::memcpy(d.destination, ncb->ncb_callname, NCBNAMSZ);
        d.data = ncb->ncb_buffer;
        d.size = ncb->ncb_length;
        std::uint8_t packet[NBDGM_PACKET_MAX];
        const std::size_t size = nbdgm_encode(d, packet, sizeof packet);
        // Every process on this host shares the datagram port, and a unicast would reach only
        // one of them: an owner on this host is reached by the broadcast.
        const bool here = address == l.address || (is_loopback(address) && is_loopback(l.address));
        send_to(l.dgram_fd, packet, size, group || here ? l.broadcast : address, l.ports.datagram);
    }
    complete(ncb, source ? NB_OK : NB_ILLEGAL_NAME_NUMBER);
}

std::uint8_t Stack::cmd_dgsend(const Submit& s) {
    Lana& l = *s.lana;
    NCB* ncb = s.ncb;
    const NameEntry* source = find_num(l, ncb->ncb_num);
    if (!source || source->deregistered)
        return NB_ILLEGAL_NAME_NUMBER;
    if (ncb->ncb_length > NBDGM_DATA_MAX)
        return NB_ILLEGAL_BUFFER_LENGTH;
    if (!ncb->ncb_buffer && ncb->ncb_length > 0)
        return NB_ILLEGAL_BUFFER_ADDRESS;
    if (ncb->ncb_callname[0] == 0 || ncb->ncb_callname[0] == '*')
        return NB_NAME_NOT_FOUND_OR_ILLEGAL;
    Pending& p = accept(s, Op::dgsend);
    p.num = source->num;
    const Name16 destination = to_name(ncb->ncb_callname);
    if (const NameEntry* local = find_name(l, ncb->ncb_callname)) {
        send_datagram(l, ncb, local->group, l.address);
        return NB_COMMAND_PENDING;
    }
    std::vector<NbnsAddress> owners;
    if (resolve_cached(l, destination, &owners)) {
        send_datagram(l, ncb, owners.front().group, owners.front().address);
        return NB_COMMAND_PENDING;
    }
    l.dgsends.push_back(ncb);
    start_query(l, destination);
    return NB_COMMAND_PENDING;
}

std::uint8_t Stack::cmd_dgrecv(const Submit& s) {
    Lana& l = *s.lana;
    NCB* ncb = s.ncb;
    if (ncb->ncb_num != ANY_NAME) {
        const NameEntry* name = find_num(l, ncb->ncb_num);
        if (!name || name->deregistered)
            return NB_ILLEGAL_NAME_NUMBER;
    }
    if (!ncb->ncb_buffer && ncb->ncb_length > 0)
        return NB_ILLEGAL_BUFFER_ADDRESS;
    Pending& p = accept(s, Op::dgrecv);
    p.num = ncb->ncb_num;
    p.capacity = ncb->ncb_length;
    l.dgrecvs.push_back(ncb);
    return NB_COMMAND_PENDING;
}

void Stack::update_dgram_interest(Lana& l) {
    if (l.dgram_fd < 0)
        return;
    epoll_event e{};
    e.events = l.holds > 0 ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    e.data.fd = l.dgram_fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, l.dgram_fd, &e);
}

void Stack::on_dgram_socket(Lana& l) {
    std::uint8_t packet[2048];
    for (int i = 0; i < READS_PER_WAKE && l.holds == 0 && l.dgram_fd >= 0; ++i) {
        std::uint32_t source = 0;
        int port = 0;
        int ifindex = 0;
        const long n = receive_from(l.dgram_fd, packet, sizeof packet, &source, &port, &ifindex);
        if (n < 0)
            return;
        NbdgmPacket d;
        if (static_cast<std::size_t>(n) > sizeof packet || !accept_source(l, source, ifindex) ||
            !nbdgm_decode(packet, static_cast<std::size_t>(n), &d) || d.scoped || d.type == NBDGM_BROADCAST)
            continue;
        const NameEntry* name = find_name(l, d.destination);
        if (!name || name->deregistered || name->group != (d.type == NBDGM_DIRECT_GROUP))
            continue;
        auto it = std::find_if(l.dgrecvs.begin(), l.dgrecvs.end(),
                               [&](NCB* r) { return pending_.at(r).num == name->num; });
        if (it == l.dgrecvs.end())
            it = std::find_if(l.dgrecvs.begin(), l.dgrecvs.end(),
                              [&](NCB* r) { return pending_.at(r).num == ANY_NAME; });
        if (it == l.dgrecvs.end())
            continue;
        NCB* r = *it;
        l.dgrecvs.erase(it);
        const std::size_t capacity = pending_.at(r).capacity;
        const std::size_t size = std::min(capacity, d.size);
        if (size > 0)
            std::memcpy(r->ncb_buffer, d.data, size);
        pending_.at(r).done = size;
        std::memcpy(r->ncb_callname, d.source, NCBNAMSZ);
        r->ncb_num = name->num;
        complete(r, size < d.size ? NB_MESSAGE_INCOMPLETE : NB_OK);
    }
}

// ---- name service ----

void Stack::on_name_socket(Lana& l) {
    std::uint8_t packet[1024];
    for (int i = 0; i < READS_PER_WAKE; ++i) {
        std::uint32_t source = 0;
        int port = 0;
        int ifindex = 0;
        const long n = receive_from(l.name_fd, packet, sizeof packet, &source, &port, &ifindex);
        if (n < 0)
            return;
        NbnsPacket p;
        if (static_cast<std::size_t>(n) > sizeof packet || !accept_source(l, source, ifindex) ||
            !nbns_decode(packet, static_cast<std::size_t>(n), &p) || p.kind != NbnsPacket::query || p.scoped)
            continue;
        const NameEntry* name = find_name(l, p.name);
        if (!name || name->deregistered)
            continue;
        std::uint8_t response[NBNS_RESPONSE_SIZE];
        nbns_encode_response(p.id, p.name, name->group, l.address, response);
        send_to(l.name_fd, response, sizeof response, source, port);
    }
}

void Stack::on_query_socket(Lana& l) {
    std::uint8_t packet[1024];
    for (int i = 0; i < READS_PER_WAKE && l.query_fd >= 0; ++i) {
        std::uint32_t source = 0;
        int port = 0;
        int ifindex = 0;
        const long n = receive_from(l.query_fd, packet, sizeof packet, &source, &port, &ifindex);
        if (n < 0)
            return;
        NbnsPacket p;
        if (static_cast<std::size_t>(n) > sizeof packet || !nbns_decode(packet, static_cast<std::size_t>(n), &p) ||
            p.kind != NbnsPacket::positive_response || p.scoped)
            continue;
        query_answered(l, p);
    }
}

// ---- the I/O thread ----

void Stack::on_session(Lana& l, Session& s, std::uint32_t events) {
    if (events & EPOLLRDHUP) {
        s.peer_done = true;
        if (!(events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            update_interest(s);
            return;
        }
    }
    if ((events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN)) {
        // Reported whatever the interest: stop watching, read what is left when asked.
        forget(s.fd);
        s.hup = true;
        s.events = 0;
        if (!s.sends.empty() && !flush(l, s))
            return;
        deliver(l, s);
        return;
    }
    if (events & EPOLLOUT) {
        if (!flush(l, s))
            return;
    }
    if (events & EPOLLIN) {
        read_session(s);
        deliver(l, s);
    }
}

void Stack::on_event(const epoll_event& e) {
    auto it = fds_.find(e.data.fd);
    if (it == fds_.end())
        return;
    const FdOwner owner = it->second;
    if (owner.kind == FdKind::wake) {
        std::uint64_t value;
        (void)::read(wake_fd_, &value, sizeof value);
        return;
    }
    if (owner.kind == FdKind::timer) {
        std::uint64_t value;
        (void)::read(timer_fd_, &value, sizeof value);
        armed_ = NO_DEADLINE;
        on_timer();
        return;
    }
    Lana* l = find_lana(owner.lana);
    if (!l || !l->active)
        return;
    switch (owner.kind) {
    case FdKind::name:
        return on_name_socket(*l);
    case FdKind::query:
        return on_query_socket(*l);
    case FdKind::dgram:
        return on_dgram_socket(*l);
    case FdKind::listener:
        return on_listener(*l);
    case FdKind::incoming:
        return on_incoming(*l, e.data.fd);
    case FdKind::call:
        if (auto p = pending_.find(owner.ncb); p != pending_.end() && p->second.call && p->second.call->fd == e.data.fd)
            call_event(*l, owner.ncb, e.events);
        return;
    case FdKind::session:
        if (Session* s = find_session(*l, owner.lsn); s && s->fd == e.data.fd)
            on_session(*l, *s, e.events);
        return;
    default:
        return;
    }
}

void Stack::on_timer() {
    const std::int64_t t = now();
    std::vector<NCB*> due;
    for (auto& [ncb, p] : pending_)
        if (p.deadline <= t)
            due.push_back(ncb);
    for (NCB* ncb : due) {
        auto it = pending_.find(ncb);
        if (it == pending_.end())
            continue;
        Pending& p = it->second;
        Lana& l = *find_lana(p.lana);
        switch (p.op) {
        case Op::receive: {
            Session& s = l.sessions.at(p.lsn);
            s.receives.erase(std::find(s.receives.begin(), s.receives.end(), ncb));
            // Bytes already placed are part of a message whose rest comes with the next receive.
            complete(ncb, p.done > 0 ? NB_MESSAGE_INCOMPLETE : NB_COMMAND_TIMED_OUT);
            update_interest(s);
            break;
        }
        case Op::send: {
            Session& s = l.sessions.at(p.lsn);
            s.sends.erase(std::find(s.sends.begin(), s.sends.end(), ncb));
            complete(ncb, NB_COMMAND_TIMED_OUT);
            end_connection(l, s, NB_SESSION_ENDED_ABNORMALLY, true);
            break;
        }
        case Op::hangup: {
            Session& s = l.sessions.at(p.lsn);
            s.hangup = nullptr;
            complete(ncb, NB_COMMAND_TIMED_OUT);
            end_connection(l, s, NB_SESSION_ENDED_ABNORMALLY, true);
            break;
        }
        case Op::call:
            call_failed_attempt(l, ncb, NB_COMMAND_TIMED_OUT);
            break;
        default:
            p.deadline = NO_DEADLINE;
            break;
        }
    }
    for (Lana& l : lanas_) {
        if (!l.active)
            continue;
        if (l.listen_paused && l.listen_paused <= t && l.listen_fd >= 0) {
            l.listen_paused = 0;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = l.listen_fd;
            epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, l.listen_fd, &e);
        }
        std::vector<int> late;
        for (auto& [fd, in] : l.incoming)
            if (in.deadline <= t)
                late.push_back(fd);
        for (int fd : late)
            close_incoming(l, fd, 0);
        for (std::size_t i = 0; i < l.queries.size();) {
            Query& q = l.queries[i];
            if (q.next > t) {
                ++i;
                continue;
            }
            if (q.sent < settings_.query_tries && !q.answered) {
                ++q.sent;
                q.next = t + settings_.query_interval_ms;
                std::uint8_t packet[NBNS_QUERY_SIZE];
                nbns_encode_query(q.id, q.name.data(), true, packet);
                send_to(l.query_fd, packet, sizeof packet, l.broadcast, l.ports.name);
                ++i;
                continue;
            }
            const Name16 name = q.name;
            l.queries.erase(l.queries.begin() + static_cast<long>(i));
            for (NCB* ncb : std::vector<NCB*>(l.calls)) {
                auto it = pending_.find(ncb);
                if (it != pending_.end() && it->second.call->called == name &&
                    it->second.call->phase == CallState::resolving)
                    call_next(l, ncb);
            }
            // Nobody owns the name: the datagram is lost, as a datagram may be.
            for (NCB* ncb : std::vector<NCB*>(l.dgsends))
                if (std::memcmp(ncb->ncb_callname, name.data(), NCBNAMSZ) == 0) {
                    l.dgsends.erase(std::find(l.dgsends.begin(), l.dgsends.end(), ncb));
                    complete(ncb, NB_OK);
                }
        }
        for (auto& [lsn, s] : l.sessions) {
            if (keepalive_due(s) > t)
                continue;
            s.control.resize(NBSS_HEADER_SIZE);
            nbss_header(NBSS_KEEPALIVE, 0, s.control.data());
            s.control_sent = 0;
            flush(l, s);
            break; // flush may have ended the session: the map is looked at again next time
        }
    }
}

void Stack::rearm() {
    std::int64_t next = NO_DEADLINE;
    for (const auto& [ncb, p] : pending_)
        next = std::min(next, p.deadline);
    for (const Lana& l : lanas_) {
        for (const auto& [fd, in] : l.incoming)
            next = std::min(next, in.deadline);
        for (const Query& q : l.queries)
            next = std::min(next, q.next);
        if (l.listen_paused)
            next = std::min(next, l.listen_paused);
        for (const auto& [lsn, s] : l.sessions)
            next = std::min(next, keepalive_due(s));
    }
    // A timer set for an earlier deadline than needed is left alone: it fires, finds nothing
    // due and is set again. That saves a system call on most passes.
    arm(next);
}

void Stack::io_main(unsigned generation) {
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(epoll_fd_, events, 64, -1);
        std::lock_guard lock(mu_);
        if (stopping_ || generation != generation_)
            return;
        for (int i = 0; i < n; ++i)
            on_event(events[i]);
        rearm();
    }
}

void Stack::completer_main(unsigned generation) {
    std::unique_lock queue(completion_lock_);
    for (;;) {
        completion_cv_.wait(queue, [&] { return !completions_.empty() || generation != completer_generation_; });
        if (generation != completer_generation_)
            return;
        const Completion c = completions_.front();
        completions_.pop_front();
        queue.unlock();
        c.post(c.ncb);
        if (c.hold_lana >= 0) {
            std::lock_guard lock(mu_);
            Lana* l = find_lana(c.hold_lana);
            if (generation == generation_ && l && l->generation == c.hold_generation && --l->holds == 0)
                update_dgram_interest(*l);
        }
        queue.lock();
    }
}

struct ReturnName {
    std::uint8_t code;
    const char* name;
};

constexpr ReturnName RETURN_NAMES[] = {
    {0x01, "NB_ILLEGAL_BUFFER_LENGTH"},
    {0x03, "NB_INVALID_COMMAND"},
    {0x05, "NB_COMMAND_TIMED_OUT"},
    {0x06, "NB_MESSAGE_INCOMPLETE"},
    {0x07, "NB_ILLEGAL_BUFFER_ADDRESS"},
    {0x08, "NB_ILLEGAL_LSN"},
    {0x09, "NB_NO_RESOURCE_AVAILABLE"},
    {0x0A, "NB_SESSION_CLOSED"},
    {0x0B, "NB_COMMAND_CANCELED"},
    {0x0D, "NB_DUPLICATE_LOCAL_NAME"},
    {0x0E, "NB_NAME_TABLE_FULL"},
    {0x0F, "NB_NAME_HAS_ACTIVE_SESSIONS"},
    {0x11, "NB_LOCAL_SESSION_TABLE_FULL"},
    {0x12, "NB_SESSION_OPEN_REJECTED"},
    {0x13, "NB_ILLEGAL_NAME_NUMBER"},
    {0x14, "NB_CANNOT_FIND_CALLED_NAME"},
    {0x15, "NB_NAME_NOT_FOUND_OR_ILLEGAL"},
    {0x16, "NB_NAME_USED_ON_RMT_ADAPTER"},
    {0x17, "NB_NAME_DELETED"},
    {0x18, "NB_SESSION_ENDED_ABNORMALLY"},
    {0x19, "NB_NAME_CONFLICT_DETECTED"},
    {0x1A, "NB_INCOMPATIBLE_RMT_DEVICE"},
    {0x21, "NB_INTERFACE_BUSY"},
    {0x22, "NB_TOO_MANY_COMMANDS_PENDING"},
    {0x23, "NB_INVALID_ADAPTER_NUMBER"},
    {0x24, "NB_CMD_COMPLETED_DURING_CANCEL"},
    {0x25, "NB_RESERVED_NAME_SPECIFIED"},
    {0x26, "NB_CMD_NOT_VALID_TO_CANCEL"},
    {0x30, "NB_NAME_DEFINED_BY_ANTHER_LOCAL_PROCESS"},
    {0x34, "NB_ENVIRONMENT_UNDEFINED_RESET_REQUIRED"},
    {0x35, "NB_REQUIRED_OS_RESOURCES_EXHAUSTED"},
    {0x36, "NB_MAX_NUMBER_OF_APPLICATION_EXCEEDED"},
    {0x37, "NB_NO_SWAP_AVAILABLE_FOR_NETBIOS"},
    {0x38, "NB_REQUESTED_RESOURCE_ARE_NOT_AVAILABLE"},
    {0x39, "NB_INVALID_NCB_ADDRESS_OR_LENGTH>SEGMENT"},
    {0x3B, "NB_INVALID_NCB_DDID"},
    {0x3C, "NB_LOCK_OF_USER_AREA_FAILED"},
    {0x3F, "NB_NETBIOS_NOT_LOADED"},
    {0x40, "NB_LANA_SYSTEM_ERROR"},
    {0x41, "NB_LANA_REMOTE_HOT_CARRIER"},
    {0x42, "NB_LANA_LOCAL_HOT_CARRIER"},
    {0x43, "NB_LANA_NO_CARRIER_DETECTED"},
    {0x44, "NB_UNUSUAL_NETWORK_CONDITION"},
    {0x50, "NB_ADAPTER_MALFUNCTION"},
    {0xFF, "NB_COMMAND_PENDING"},
};

} // namespace

std::string netbios_lana_failure(std::uint8_t lana) { return Stack::get().failure(lana); }

const char* netbios_return_name(std::uint8_t code) {
    for (const ReturnName& r : RETURN_NAMES)
        if (r.code == code)
            return r.name;
    return "No listed error";
}

NcbEvent::NcbEvent() {
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

NcbEvent::~NcbEvent() { ::close(fd_); }

void NcbEvent::set() {
    const std::uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
}

void NcbEvent::reset() {
    std::uint64_t value;
    (void)::read(fd_, &value, sizeof value);
}

bool NcbEvent::wait(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

std::uint8_t Netbios(NCB* ncb) {
    if (!ncb)
        return NB_INVALID_NCB_ADDRESS_OR_LENGTH;
    return Stack::get().submit(ncb);
}

std::uint8_t ncb_completion(const NCB* ncb) {
    return std::atomic_ref<std::uint8_t>(const_cast<NCB*>(ncb)->ncb_cmd_cplt).load(std::memory_order_acquire);
}

std::string netbios_configure(const NetbiosSettings& settings) { return Stack::get().configure(settings); }

void netbios_shutdown() { Stack::get().shutdown(); }

int netbios_watch_session(std::uint8_t lana, std::uint8_t lsn) { return Stack::get().watch_session(lana, lsn); }

NetbiosDrive netbios_drive(NCB* ncb) { return ncb ? Stack::get().drive(ncb) : NetbiosDrive::not_waiting; }

} // namespace platform
