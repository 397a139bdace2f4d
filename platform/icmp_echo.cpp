#include "platform/icmp_echo.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t ECHO_DATA = 32;

enum class Outcome { reply, no_reply, forbidden };

bool resolve(const std::string& host, sockaddr_in* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    std::memcpy(address, found->ai_addr, sizeof *address);
    freeaddrinfo(found);
    return true;
}

std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// On an ICMP datagram socket the kernel owns the identifier (the socket's "port") and hands back
// only replies to it, ICMP header first, without the IP header.
Outcome echo_by_socket(const std::string& host, int timeout_ms) {
    sockaddr_in address{};
    if (!resolve(host, &address)) return Outcome::no_reply;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT ? Outcome::forbidden
                                                                             : Outcome::no_reply;
    static std::uint16_t sequence = 0;
    const std::uint16_t seq = ++sequence;
    std::uint8_t packet[8 + ECHO_DATA] = {};
    packet[0] = ICMP_ECHO;
    packet[6] = static_cast<std::uint8_t>(seq >> 8);
    packet[7] = static_cast<std::uint8_t>(seq);
    for (std::size_t i = 0; i < ECHO_DATA; ++i)
        packet[8 + i] = static_cast<std::uint8_t>('a' + i % 26);
    std::uint16_t sum = internet_checksum(packet, sizeof packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);

    Outcome outcome = Outcome::no_reply;
    if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
        static_cast<ssize_t>(sizeof packet)) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            std::uint8_t reply[512];
            ssize_t n = recv(fd, reply, sizeof reply, 0);
            if (n >= 8 && reply[0] == ICMP_ECHOREPLY && reply[6] == packet[6] && reply[7] == packet[7]) {
                outcome = Outcome::reply;
                break;
            }
        }
    }
    close(fd);
    return outcome;
}

// "ping -n -q -c 1 -W seconds host", its output thrown away; exit status 0 means a reply came.
bool echo_by_program(const std::string& host, int timeout_ms) {
    if (host.empty() || host[0] == '-') return false;
    const std::string seconds = std::to_string(timeout_ms <= 1000 ? 1 : (timeout_ms + 999) / 1000);
    std::vector<std::string> argv = {"ping", "-n", "-q", "-c", "1", "-W", seconds, host};
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, "ping", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    // ping keeps its own time-out; a name lookup that hangs is cut off a little later.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms + 2000);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool icmp_echo(const std::string& host, int timeout_ms, EchoMethod method) {
    if (method == EchoMethod::ping_program) return echo_by_program(host, timeout_ms);
    Outcome outcome = echo_by_socket(host, timeout_ms);
    if (outcome == Outcome::forbidden && method == EchoMethod::automatic)
        return echo_by_program(host, timeout_ms);
    return outcome == Outcome::reply;
}

} // namespace platform
