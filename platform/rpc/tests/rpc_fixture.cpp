#include "rpc_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace rpctest {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// Exactly n bytes, or false.
bool read_exactly(int fd, char* buffer, std::size_t n, int timeout_ms) {
    std::size_t got = 0;
    while (got < n) {
        if (!readable(fd, timeout_ms)) return false;
        ssize_t r = recv(fd, buffer + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::uint32_t word(const std::string& s, std::size_t at) {
    auto b = [&s, at](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// rpcbind's state for the tests: started by the CTest fixture; when the binary runs on its own,
// started here if nothing answers and stopped again at the end.
class RpcbindEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        state_ = "/tmp/nuvra-rpc-tests-rpcbind." + std::to_string(getpid());
        run("start");
    }
    void TearDown() override { run("stop"); }

  private:
    void run(const char* action) {
        std::string command = std::string(NUVRA_RPCBIND_SCRIPT) + " " + action + " " + state_;
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << command << " failed";
    }
    std::string state_;
};

[[maybe_unused]] testing::Environment* const rpcbind_environment =
    testing::AddGlobalTestEnvironment(new RpcbindEnvironment);

} // namespace

std::vector<std::string> rpcinfo_entries(rpcprog_t program) {
    std::vector<std::string> entries;
    FILE* p = popen("rpcinfo -p 127.0.0.1 2>&1", "r");
    if (p == nullptr) return entries;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::istringstream fields(line);
        unsigned long number = 0;
        int version = 0, port = 0;
        std::string proto;
        if (fields >> number >> version >> proto >> port && number == program)
            entries.push_back(proto + " " + std::to_string(port));
    }
    pclose(p);
    return entries;
}

Reply parse_reply(const std::string& m) {
    Reply r;
    // xid, REPLY, reply_stat, then for MSG_ACCEPTED: verifier (flavor, length, body), accept_stat.
    if (m.size() < 12 || word(m, 4) != 1) return r;
    r.xid = word(m, 0);
    r.accepted = word(m, 8) == 0;
    if (r.accepted) {
        if (m.size() < 20) return r;
        std::size_t verifier = (word(m, 16) + 3) / 4 * 4;
        if (m.size() < 24 + verifier) return r;
        r.accept_stat = word(m, 20 + verifier);
    }
    r.valid = true;
    return r;
}

int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int udp_socket() {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_record(int fd, int timeout_ms) {
    std::string record;
    for (;;) {
        char mark[4];
        if (!read_exactly(fd, mark, 4, timeout_ms)) return {};
        std::uint32_t header = word(std::string(mark, 4), 0);
        std::string fragment(header & 0x7FFFFFFFu, '\0');
        if (!read_exactly(fd, fragment.data(), fragment.size(), timeout_ms)) return {};
        record += fragment;
        if (header & 0x80000000u) return record;
    }
}

bool connection_ended(int fd, int timeout_ms) {
    char c;
    return readable(fd, timeout_ms) && recv(fd, &c, 1, 0) <= 0;
}

void send_datagram(int fd, int port, const std::string& bytes) {
    sockaddr_in a = loopback(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::string read_datagram(int fd, int timeout_ms) {
    if (!readable(fd, timeout_ms)) return {};
    std::string buffer(70000, '\0');
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
}

} // namespace rpctest
