#include "platform/netbios/netbios_config.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using namespace platform;

TEST(NetbiosPorts, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        int name, datagram, session;
    };
    const Case cases[] = {
        {"137,138,139", true, 137, 138, 139},
        {" 41137 , 41138 ,41139 ", true, 41137, 41138, 41139},
        {"1,1,65535", true, 1, 1, 65535},
        {"137,138", false, 0, 0, 0},
        {"137,138,139,140", false, 0, 0, 0},
        {"0,138,139", false, 0, 0, 0},
        {"137,138,65536", false, 0, 0, 0},
        {"137,x,139", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        NetbiosPorts p;
        std::string error;
        EXPECT_EQ(netbios_parse_ports(c.text, &p, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(p.name, c.name);
            EXPECT_EQ(p.datagram, c.datagram);
            EXPECT_EQ(p.session, c.session);
        } else {
            EXPECT_NE(error, "") << c.text;
        }
    }
}

TEST(NetbiosLanas, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> numbers;
    };
    const Case cases[] = {
        {"0=127.0.0.1/127.255.255.255", true, {0}},
        {"0=lo", true, {0}},
        {"3=127.0.0.2;0=lo", true, {3, 0}},
        {"0=lo 1=eth0:1@1,2,3", true, {0, 1}},
        {"254=192.168.1.10/192.168.1.255", true, {254}},
        {"", false, {}},
        {"0", false, {}},
        {"255=lo", false, {}},
        {"-1=lo", false, {}},
        {"0=lo;0=lo", false, {}},
        {"0=", false, {}},
        {"0=192.168.1.10", false, {}}, // no broadcast outside loopback
        {"0=127.0.0.1/127.255", false, {}},
        {"0=300.0.0.1/127.255.255.255", false, {}},
        {"0=lo@1,2", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<NetbiosLanaSpec> lanas;
        std::string error;
        EXPECT_EQ(netbios_parse_lanas(c.text, &lanas, &error), c.ok) << c.text << ": " << error;
        std::vector<int> numbers;
        for (const NetbiosLanaSpec& l : lanas)
            numbers.push_back(l.number);
        if (c.ok) {
            EXPECT_EQ(numbers, c.numbers) << c.text;
        }
    }
}

TEST(NetbiosLanas, AddressesInterfacesAndPorts) {
    std::vector<NetbiosLanaSpec> lanas;
    std::string error;
    ASSERT_TRUE(netbios_parse_lanas("0=127.0.0.5;1=lo@41137,41138,41139;2=10.1.2.3/10.1.255.255", &lanas, &error));
    EXPECT_EQ(lanas[0].address, 0x7F000005u);
    EXPECT_EQ(lanas[0].broadcast, 0x7FFFFFFFu);
    EXPECT_FALSE(lanas[0].ports_given);
    EXPECT_EQ(lanas[1].interface_name, "lo");
    EXPECT_TRUE(lanas[1].ports_given);
    EXPECT_EQ(lanas[1].ports.name, 41137);
    EXPECT_EQ(lanas[1].ports.session, 41139);
    EXPECT_EQ(lanas[2].broadcast, 0x0A01FFFFu);
}

TEST(NetbiosLanas, LoopbackInterfaceBroadcastsOnItsNetwork) {
    std::uint32_t address = 0;
    std::uint32_t broadcast = 0;
    int index = 0;
    ASSERT_TRUE(netbios_interface_address("lo", &address, &broadcast, &index));
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_EQ(broadcast, 0x7FFFFFFFu);
    EXPECT_GT(index, 0);
    EXPECT_FALSE(netbios_interface_address("no-such-interface", &address, &broadcast, &index));
}

TEST(NetbiosLanas, SameNetworkIsThePrefixAddressAndBroadcastShare) {
    struct Case {
        std::uint32_t address, broadcast, source;
        bool same;
    };
    const Case cases[] = {
        {0x7F000001, 0x7FFFFFFF, 0x7F000001, true},
        {0x7F000001, 0x7FFFFFFF, 0x7F0A0B0C, true},
        {0x7F000001, 0x7FFFFFFF, 0xC0A80101, false},
        {0xC0A8010A, 0xC0A801FF, 0xC0A80163, true},
        {0xC0A8010A, 0xC0A801FF, 0xC0A80263, false},
        {0x0A010203, 0x0A01FFFF, 0x0A01FE01, true},
        {0x0A010203, 0x0A01FFFF, 0x0A02FE01, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(netbios_same_network(c.address, c.broadcast, c.source), c.same) << std::hex << c.source;
}

std::vector<std::uint8_t> nb(const char* s, std::uint8_t suffix = 0x80) {
    std::vector<std::uint8_t> n(16, 0);
    std::memcpy(n.data(), s, std::strlen(s));
    n[15] = suffix;
    return n;
}

TEST(Lmhosts, FindTable) {
    const char* file = "# a comment line\n"
                       "127.0.0.2   zadoziv   #PRE  #DOM:ORVIK\n"
                       "\n"
                       "127.0.0.3\tPRINTSRV\r\n"
                       "127.0.0.4 \"EXACT\\0x00\\0x00\\0x00\\0x00\\0x00\\0x00\\0x00\\0x00\\0x00\\0x00\\0x80\"\n"
                       "127.0.0.5 \"Quoted\"\n"
                       "#INCLUDE \\\\server\\share\\lmhosts\n"
                       "not-an-address NAME\n"
                       "127.0.0.6\n"
                       "127.0.0.7 SIXTEENCHARSNAME\n"
                       "127.0.0.8 \"UNCLOSED\n"
                       "127.0.0.9 zadoziv\n";
    const std::vector<LmhostsEntry> entries = lmhosts_parse(file);
    ASSERT_EQ(entries.size(), 5u);
    struct Case {
        std::vector<std::uint8_t> name;
        bool found;
        std::uint32_t address;
    };
    std::vector<std::uint8_t> spaced(16, ' ');
    std::memcpy(spaced.data(), "PRINTSRV", 8);
    spaced[15] = 0x20;
    const Case cases[] = {
        {nb("ZADOZIV"), true, 0x7F000002},        // case ignored, first entry wins
        {nb("ZADOZIV", 0x00), true, 0x7F000002},  // any suffix
        {nb("PRINTSRV"), true, 0x7F000003},
        {spaced, true, 0x7F000003},               // blank padding
        {nb("EXACT"), true, 0x7F000004},          // all sixteen bytes
        {nb("EXACT", 0x20), false, 0},
        {nb("Quoted"), true, 0x7F000005},
        {nb("QUOTED"), false, 0},                 // quoted names keep their case
        {nb("ZADOZI"), false, 0},
        {nb("NAME"), false, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t address = 0;
        EXPECT_EQ(lmhosts_find(entries, c.name.data(), &address), c.found)
            << std::string(c.name.begin(), c.name.begin() + 8);
        if (c.found) {
            EXPECT_EQ(address, c.address);
        }
    }
}

} // namespace
