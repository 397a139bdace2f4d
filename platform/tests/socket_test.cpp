#include "platform/socket.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/event_loop.h"

namespace {

using namespace platform;

constexpr std::uint32_t MSG_NOTICE = 0x403;

struct NameCase {
    int errno_value;
    int code;
    const char* name;
};

TEST(SocketErrorNames, ErrnoMapsToTheWindowsNumberAndName) {
    const NameCase cases[] = {
        {ECONNRESET, 10054, "WSAECONNRESET"},   {EPIPE, 10054, "WSAECONNRESET"},
        {EAGAIN, 10035, "WSAEWOULDBLOCK"},      {EADDRINUSE, 10048, "WSAEADDRINUSE"},
        {ECONNREFUSED, 10061, "WSAECONNREFUSED"}, {ENOTSOCK, 10038, "WSAENOTSOCK"},
        {EBADF, 10009, "WSAEBADF"},             {ETIMEDOUT, 10060, "WSAETIMEDOUT"},
        {EREMOTE, 10071, "WSAEREMOTE"},         {EACCES, 10013, "WSAEACCES"},
        {0, 0, "No listed errror"},             {EINTR, 10004, "WSAEINTR"},
        {EPERM, 10013, "WSAEACCES"},            {EFAULT, 10014, "WSAEFAULT"},
        {EINVAL, 10022, "WSAEINVAL"},           {EMFILE, 10024, "WSAEMFILE"},
        {ENFILE, 10024, "WSAEMFILE"},           {EWOULDBLOCK, 10035, "WSAEWOULDBLOCK"},
        {EINPROGRESS, 10036, "WSAEINPROGRESS"}, {EALREADY, 10037, "WSAEALREADY"},
        {EDESTADDRREQ, 10039, "WSAEDESTADDRREQ"}, {EMSGSIZE, 10040, "WSAEMSGSIZE"},
        {EPROTOTYPE, 10041, "WSAEPROTOTYPE"},   {ENOPROTOOPT, 10042, "WSAENOPROTOOPT"},
        {EPROTONOSUPPORT, 10043, "WSAEPROTONOSUPPORT"}, {ESOCKTNOSUPPORT, 10044, "WSAESOCKTNOSUPPORT"},
        {EOPNOTSUPP, 10045, "WSAEOPNOTSUPP"},   {EPFNOSUPPORT, 10046, "WSAEPFNOSUPPORT"},
        {EAFNOSUPPORT, 10047, "WSAEAFNOSUPPORT"}, {EADDRNOTAVAIL, 10049, "WSAEADDRNOTAVAIL"},
        {ENETDOWN, 10050, "WSAENETDOWN"},       {ENETUNREACH, 10051, "WSAENETUNREACH"},
        {ENETRESET, 10052, "WSAENETRESET"},     {ECONNABORTED, 10053, "WSAECONNABORTED"},
        {ENOBUFS, 10055, "WSAENOBUFS"},         {ENOMEM, 10055, "WSAENOBUFS"},
        {EISCONN, 10056, "WSAEISCONN"},         {ENOTCONN, 10057, "WSAENOTCONN"},
        {ESHUTDOWN, 10058, "WSAESHUTDOWN"},     {ETOOMANYREFS, 10059, "WSAETOOMANYREFS"},
        {ELOOP, 10062, "WSAELOOP"},             {ENAMETOOLONG, 10063, "WSAENAMETOOLONG"},
        {EHOSTDOWN, 10064, "WSAEHOSTDOWN"},     {EHOSTUNREACH, 10065, "WSAEHOSTUNREACH"},
        {ENOTEMPTY, 10066, "WSAENOTEMPTY"},     {EUSERS, 10068, "WSAEUSERS"},
        {EDQUOT, 10069, "WSAEDQUOT"},           {ESTALE, 10070, "WSAESTALE"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(socket_error_from_errno(c.errno_value), c.code) << std::strerror(c.errno_value);
        EXPECT_STREQ(socket_error_name(c.code), c.name);
    }
}

TEST(SocketErrorNames, NumbersOutsideTheTableHaveNoName) {
    EXPECT_STREQ(socket_error_name(10101), "WSAEDISCON");
    EXPECT_STREQ(socket_error_name(10093), "WSANOTINITIALISED");
    EXPECT_STREQ(socket_error_name(10092), "WSAVERNOTSUPPORTED");
    EXPECT_STREQ(socket_error_name(10091), "WSASYSNOTREADY");
    EXPECT_STREQ(socket_error_name(10067), "WSAEPROCLIM");
    EXPECT_STREQ(socket_error_name(10000), "No listed errror");
    EXPECT_STREQ(socket_error_name(10072), "No listed errror");
    EXPECT_STREQ(socket_error_name(0), "No listed errror");
    EXPECT_EQ(socket_error_from_errno(ENOEXEC), ENOEXEC); // no Windows number: unchanged, unnamed
}

TEST(SocketAddresses, OnlyDottedDecimalParses) {
    std::uint32_t a = 0;
    EXPECT_TRUE(parse_ipv4("127.255.255.255", &a));
    EXPECT_EQ(a, 0x7FFFFFFFu);
    EXPECT_TRUE(parse_ipv4("255.255.255.255", &a));
    EXPECT_EQ(a, IPV4_BROADCAST);
    EXPECT_FALSE(parse_ipv4("127.1", &a));
    EXPECT_FALSE(parse_ipv4("localhost", &a));
    EXPECT_FALSE(parse_ipv4("256.0.0.1", &a));
    EXPECT_FALSE(parse_ipv4("", &a));
}

// A listener and a connected pair of client and accepted sockets; the accepted one is watched by
// a loop.
class SocketPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = socket_stream();
        ASSERT_NE(listener_, INVALID_SOCKET);
        ASSERT_EQ(socket_bind(listener_, IPV4_LOOPBACK, 0), 0);
        ASSERT_EQ(socket_listen(listener_, 2), 0);
        port_ = socket_local_port(listener_);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        for (Socket s : {client_, server_, listener_})
            if (s != INVALID_SOCKET)
                socket_close(s);
    }
    void connect_pair() {
        client_ = socket_stream();
        ASSERT_EQ(socket_connect(client_, IPV4_LOOPBACK, port_), 0);
        server_ = socket_accept(listener_);
        ASSERT_NE(server_, INVALID_SOCKET);
        loop_.watch(server_, POLLIN, [](int, short) {});
    }

    EventLoop loop_;
    Socket listener_ = INVALID_SOCKET;
    Socket client_ = INVALID_SOCKET;
    Socket server_ = INVALID_SOCKET;
    int port_ = 0;
};

TEST_F(SocketPairTest, AcceptedSocketBlocksOnlyWhenTheListenerDoes) {
    for (bool listener_blocks : {true, false}) {
        ASSERT_EQ(socket_set_blocking(listener_, listener_blocks), 0);
        Socket client = socket_stream();
        ASSERT_EQ(socket_connect(client, IPV4_LOOPBACK, port_), 0);
        ASSERT_EQ(socket_wait(listener_, FD_READ, 2000), FD_READ);
        Socket accepted = socket_accept(listener_);
        ASSERT_NE(accepted, INVALID_SOCKET);
        EXPECT_EQ((fcntl(accepted, F_GETFL) & O_NONBLOCK) == 0, listener_blocks);
        socket_close(accepted);
        socket_close(client);
    }
}

// The yields' cheap check: within the interval since the last poll of the descriptors, a socket
// that became ready is not looked at (a posted message still is); past it, it is.
TEST_F(SocketPairTest, IntervalCheckPollsDescriptorsOnlyWhenTheIntervalIsOver) {
    connect_pair();
    constexpr int HOUR_US = 2000000000;
    loop_.run_once(0);
    ASSERT_EQ(socket_send(client_, "a", 1), 1);
    ASSERT_EQ(socket_wait(server_, FD_READ, 2000), FD_READ);
    EXPECT_FALSE(loop_.message_waiting(HOUR_US));
    EXPECT_TRUE(loop_.message_waiting(0));
    EXPECT_TRUE(loop_.message_waiting());
    loop_.post(Message{MSG_NOTICE, 0, 0, {}});
    EXPECT_TRUE(loop_.message_waiting(HOUR_US));
}

TEST_F(SocketPairTest, SendToAGoneClientIsAnErrorNotASignal) {
    connect_pair();
    ASSERT_EQ(socket_reset_on_close(client_), 0);
    socket_close(client_);
    client_ = INVALID_SOCKET;
    ASSERT_EQ(socket_wait(server_, FD_READ, 2000), FD_READ) << "the reset arrives";
    std::string big(4096, 'x');
    long result = 0;
    for (int i = 0; i < 4 && result >= 0; ++i)
        result = socket_send(server_, big.data(), big.size());
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(socket_last_error(), 10054);
}

} // namespace
