// Shared by the NetBIOS layer tests: a layer configured on free loopback ports with short
// time-outs, NCB helpers, and raw sockets that play a misbehaving peer.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/netbios/netbios.h"

namespace nbtest {

using namespace platform;
using Name = std::array<std::uint8_t, 16>;

// The system's name shape: the text, zero bytes, 0x80 in the sixteenth byte.
inline Name nb(const char* text) {
    Name n{};
    std::memcpy(n.data(), text, std::strlen(text));
    n[15] = 0x80;
    return n;
}

inline Name star() {
    Name n{};
    n[0] = '*';
    return n;
}

inline int free_port(int type) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(s);
    return ntohs(a.sin_port);
}

struct Ports {
    int name = 0;
    int datagram = 0;
    int session = 0;
    std::string text() const {
        return std::to_string(name) + "," + std::to_string(datagram) + "," + std::to_string(session);
    }
};

inline Ports free_ports() { return Ports{free_port(SOCK_DGRAM), free_port(SOCK_DGRAM), free_port(SOCK_STREAM)}; }

inline NetbiosSettings fast_settings() {
    NetbiosSettings s;
    s.timeout_unit_ms = 20;
    s.query_interval_ms = 20;
    s.query_tries = 3;
    s.call_timeout_ms = 2000;
    s.request_timeout_ms = 300;
    s.keepalive_ms = 600000;
    return s;
}

inline NCB make(std::uint8_t command, std::uint8_t lana = 0) {
    NCB n{};
    n.ncb_command = command;
    n.ncb_lana_num = lana;
    return n;
}

inline std::uint8_t reset(std::uint8_t lana = 0, std::uint8_t sessions = 0, std::uint8_t names = 0) {
    NCB n = make(NCBRESET, lana);
    n.ncb_callname[0] = sessions;
    n.ncb_callname[2] = names;
    return Netbios(&n);
}

inline std::uint8_t add_name(const char* name, bool group, std::uint8_t* num = nullptr, std::uint8_t lana = 0) {
    NCB n = make(group ? NCBADDGRNAME : NCBADDNAME, lana);
    std::memcpy(n.ncb_name, nb(name).data(), 16);
    const std::uint8_t code = Netbios(&n);
    if (num)
        *num = n.ncb_num;
    return code;
}

inline std::uint8_t delete_name(const char* name, std::uint8_t lana = 0) {
    NCB n = make(NCBDELNAME, lana);
    std::memcpy(n.ncb_name, nb(name).data(), 16);
    return Netbios(&n);
}

// Posts an asynchronous listen (no post routine, no event).
inline std::uint8_t post_listen(NCB* n, const char* name, const Name& caller, std::uint8_t lana = 0,
                                std::uint8_t rto = 0) {
    *n = make(NCBLISTEN | ASYNCH, lana);
    std::memcpy(n->ncb_name, nb(name).data(), 16);
    std::memcpy(n->ncb_callname, caller.data(), 16);
    n->ncb_rto = rto;
    return Netbios(n);
}

inline std::uint8_t call(const char* to, const char* from, std::uint8_t* lsn, std::uint8_t lana = 0,
                         std::uint8_t rto = 0, std::uint8_t sto = 0) {
    NCB n = make(NCBCALL, lana);
    std::memcpy(n.ncb_callname, nb(to).data(), 16);
    std::memcpy(n.ncb_name, nb(from).data(), 16);
    n.ncb_rto = rto;
    n.ncb_sto = sto;
    const std::uint8_t code = Netbios(&n);
    *lsn = n.ncb_lsn;
    return code;
}

inline std::uint8_t send(std::uint8_t lsn, const std::string& data, std::uint8_t lana = 0) {
    NCB n = make(NCBSEND, lana);
    n.ncb_lsn = lsn;
    n.ncb_buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    n.ncb_length = static_cast<std::uint16_t>(data.size());
    return Netbios(&n);
}

inline std::uint8_t receive(std::uint8_t lsn, std::string* data, std::size_t size, std::uint8_t lana = 0) {
    std::vector<unsigned char> buffer(size);
    NCB n = make(NCBRECV, lana);
    n.ncb_lsn = lsn;
    n.ncb_buffer = buffer.data();
    n.ncb_length = static_cast<std::uint16_t>(size);
    const std::uint8_t code = Netbios(&n);
    data->assign(buffer.begin(), buffer.begin() + n.ncb_length);
    return code;
}

inline std::uint8_t hang_up(std::uint8_t lsn, std::uint8_t lana = 0) {
    NCB n = make(NCBHANGUP, lana);
    n.ncb_lsn = lsn;
    return Netbios(&n);
}

// Waits (bounded) for an asynchronous NCB to complete; returns its code, NB_COMMAND_PENDING when
// it did not.
inline std::uint8_t wait_done(const NCB& n, int ms = 5000) {
    for (int i = 0; i < ms && ncb_completion(&n) == NB_COMMAND_PENDING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ncb_completion(&n);
}

// A layer on fresh loopback ports for each test, stopped after it.
class NetbiosTest : public ::testing::Test {
protected:
    void SetUp() override { start("0=127.0.0.1/127.255.255.255"); }
    void TearDown() override { netbios_shutdown(); }

    void start(const std::string& lanas, const std::string& lmhosts = "") {
        netbios_shutdown();
        ports_ = free_ports();
        settings_ = fast_settings();
        settings_.lanas = lanas;
        settings_.ports = ports_.text();
        settings_.lmhosts = lmhosts;
        apply();
    }
    void apply() { ASSERT_EQ(netbios_configure(settings_), ""); }

    // SERVER listening for anyone, CLIENT calling it: the two ends of one session.
    struct Pair {
        std::uint8_t server = 0;
        std::uint8_t client = 0;
    };
    Pair connect_pair(std::uint8_t rto = 0, std::uint8_t sto = 0) {
        Pair p;
        EXPECT_EQ(reset(), NB_OK);
        EXPECT_EQ(add_name("SERVER", false), NB_OK);
        EXPECT_EQ(add_name("CLIENT", false), NB_OK);
        NCB listen;
        EXPECT_EQ(post_listen(&listen, "SERVER", star(), 0, rto), NB_OK);
        EXPECT_EQ(call("SERVER", "CLIENT", &p.client, 0, rto, sto), NB_OK);
        EXPECT_EQ(wait_done(listen), NB_OK);
        EXPECT_EQ(std::memcmp(listen.ncb_callname, nb("CLIENT").data(), 16), 0);
        p.server = listen.ncb_lsn;
        return p;
    }

    NetbiosSettings settings_;
    Ports ports_;
};

// ---- a raw peer ----

inline int raw_connect(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    timeval t{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    return s;
}

inline void raw_send(int s, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<long>(bytes.size()));
}

// Reads until n bytes came or the peer closed; returns what came.
inline std::vector<std::uint8_t> raw_read(int s, std::size_t n) {
    std::vector<std::uint8_t> got;
    std::uint8_t buffer[4096];
    while (got.size() < n) {
        const long r = ::recv(s, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (r <= 0)
            break;
        got.insert(got.end(), buffer, buffer + r);
    }
    return got;
}

// True when the peer ends the connection (end of stream or reset) within the receive time-out.
inline bool raw_closed(int s) {
    std::uint8_t b;
    const long r = ::recv(s, &b, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

inline std::vector<std::uint8_t> encoded(const Name& n) {
    std::vector<std::uint8_t> out{32};
    for (std::uint8_t b : n) {
        out.push_back(static_cast<std::uint8_t>('A' + (b >> 4)));
        out.push_back(static_cast<std::uint8_t>('A' + (b & 15)));
    }
    out.push_back(0);
    return out;
}

inline std::vector<std::uint8_t> raw_request(const Name& called, const Name& calling) {
    std::vector<std::uint8_t> r{0x81, 0x00, 0x00, 0x44};
    const auto a = encoded(called);
    const auto b = encoded(calling);
    r.insert(r.end(), a.begin(), a.end());
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

inline std::vector<std::uint8_t> raw_message(const std::string& text) {
    std::vector<std::uint8_t> m{0x00, 0x00, static_cast<std::uint8_t>(text.size() >> 8),
                                static_cast<std::uint8_t>(text.size())};
    m.insert(m.end(), text.begin(), text.end());
    return m;
}

inline void raw_udp(int port, const std::vector<std::uint8_t>& bytes, std::uint32_t to = INADDR_LOOPBACK) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(to);
    ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
}

} // namespace nbtest
