// ICMP echo on loopback. Run as root, the program first moves into a network namespace of its own
// where ICMP datagram sockets are allowed, so that both ways of pinging can be tried and the
// loopback interface can be switched off without touching the machine's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/icmp_echo.h"

namespace {

bool own_namespace = false;

bool set_loopback(bool up) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        if (up)
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        else
            request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return ok;
}

bool datagram_sockets_allowed() {
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool ping_program_there() {
    return std::system("command -v ping >/dev/null 2>&1") == 0;
}

TEST(IcmpEcho, LoopbackAnswersTheDatagramSocket) {
    if (!datagram_sockets_allowed()) GTEST_SKIP() << "ICMP datagram sockets are not allowed here";
    EXPECT_TRUE(platform::icmp_echo("127.0.0.1", 1000, platform::EchoMethod::datagram_socket));
    EXPECT_TRUE(platform::icmp_echo("localhost", 1000, platform::EchoMethod::datagram_socket));
}

TEST(IcmpEcho, LoopbackAnswersThePingProgram) {
    if (!ping_program_there()) GTEST_SKIP() << "no ping program";
    EXPECT_TRUE(platform::icmp_echo("127.0.0.1", 1000, platform::EchoMethod::ping_program));
}

TEST(IcmpEcho, AutomaticFindsAWayWhereOneExists) {
    if (!datagram_sockets_allowed() && !ping_program_there()) GTEST_SKIP() << "neither way is available";
    EXPECT_TRUE(platform::icmp_echo("127.0.0.1", 1000));
}

TEST(IcmpEcho, NoReplyWithTheInterfaceDown) {
    if (!own_namespace) GTEST_SKIP() << "needs a network namespace of its own (root)";
    ASSERT_TRUE(set_loopback(false));
    EXPECT_FALSE(platform::icmp_echo("127.0.0.1", 300, platform::EchoMethod::datagram_socket));
    if (ping_program_there()) {
        EXPECT_FALSE(platform::icmp_echo("127.0.0.1", 300, platform::EchoMethod::ping_program));
    }
    ASSERT_TRUE(set_loopback(true));
}

TEST(IcmpEcho, BadHostsAreNoReply) {
    EXPECT_FALSE(platform::icmp_echo("", 300));
    EXPECT_FALSE(platform::icmp_echo("-c", 300, platform::EchoMethod::ping_program));
}

} // namespace

int main(int argc, char** argv) {
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
        own_namespace = set_loopback(true);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
