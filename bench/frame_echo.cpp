// frame_echo: the loopback limit for the TCP/IP host's framing. One thread, one poll() over the
// listener and the clients; each command frame ("&&" ID "&" LENGTH "&&", then LENGTH bytes) is
// answered with a frame of the same ID carrying the same body. A request that arrives whole, as
// the benchmark's clients send it, costs one recv and one send. Written on the bare system calls
// on purpose: it measures what loopback TCP costs, not any layer of ours.
//
// usage: frame_echo PORT   (listens on 127.0.0.1:PORT until SIGTERM)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t HEADER = 13;
constexpr std::size_t BODY_MAX = 99999; // five decimal digits

struct Client {
    std::string in;
    std::string out;
};

// The body length of a complete, well-formed header; -1 for a malformed one.
long body_length(const char* h) {
    if (h[0] != '&' || h[1] != '&' || h[5] != '&' || h[11] != '&' || h[12] != '&')
        return -1;
    long length = 0;
    for (int i = 6; i < 11; ++i) {
        if (h[i] < '0' || h[i] > '9')
            return -1;
        length = length * 10 + (h[i] - '0');
    }
    return length;
}

// Answers every complete frame in the buffer; false for a malformed one.
bool answer_frames(Client& c) {
    std::size_t used = 0;
    while (c.in.size() - used >= HEADER) {
        long length = body_length(c.in.data() + used);
        if (length < 0 || static_cast<std::size_t>(length) > BODY_MAX)
            return false;
        std::size_t frame = HEADER + static_cast<std::size_t>(length);
        if (c.in.size() - used < frame)
            break;
        c.out.append(c.in, used, frame); // same ID, same length, same body
        used += frame;
    }
    c.in.erase(0, used);
    return true;
}

// Sends what can go now; false when the connection failed.
bool flush(int fd, Client& c) {
    while (!c.out.empty()) {
        ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int port = argc == 2 ? std::atoi(argv[1]) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: frame_echo PORT\n");
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0) {
        std::fprintf(stderr, "frame_echo: port %d: %s\n", port, std::strerror(errno));
        return 1;
    }

    // fds[i] belongs to clients[i]; fds[0] is the listener.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<Client> clients(1);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "frame_echo: poll: %s\n", std::strerror(errno));
            return 1;
        }
        for (std::size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents == 0)
                continue;
            Client& c = clients[i];
            bool alive = true;
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                char buffer[65536];
                ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    c.in.append(buffer, static_cast<std::size_t>(n));
                    alive = answer_frames(c);
                } else {
                    alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
                }
            }
            alive = alive && flush(fds[i].fd, c);
            if (!alive) {
                close(fds[i].fd);
                fds[i] = fds.back();
                fds.pop_back();
                clients[i] = std::move(clients.back());
                clients.pop_back();
                continue;
            }
            fds[i].events = c.out.empty() ? POLLIN : POLLIN | POLLOUT;
        }
        if (fds[0].revents & POLLIN) {
            for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                fds.push_back({fd, POLLIN, 0});
                clients.emplace_back();
            }
        }
    }
}
