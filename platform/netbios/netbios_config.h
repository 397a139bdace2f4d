// The texts that say how the NetBIOS layer meets the network (NetbiosSettings in netbios.h): the
// LANA map, the ports and the LMHOSTS file, read into values the layer uses at each reset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct NetbiosPorts {
    int name = 0;
    int datagram = 0;
    int session = 0;
};

struct NetbiosLanaSpec {
    int number = 0;
    std::string interface_name; // empty when the address is given
    std::uint32_t address = 0;  // host order
    std::uint32_t broadcast = 0;
    bool ports_given = false;
    NetbiosPorts ports;
};

// "NAME,DATAGRAM,SESSION", each 1..65535, blanks allowed around the numbers.
bool netbios_parse_ports(std::string_view text, NetbiosPorts* ports, std::string* error);
// The LANA map of NetbiosSettings::lanas. LANA numbers 0..254, each at most once.
bool netbios_parse_lanas(std::string_view text, std::vector<NetbiosLanaSpec>* lanas, std::string* error);

// 137,138,139 when this process may bind port 137, else 10137,10138,10139.
NetbiosPorts netbios_default_ports();

// An interface's IPv4 address, broadcast address and index. False when it has none.
bool netbios_interface_address(const std::string& name, std::uint32_t* address, std::uint32_t* broadcast,
                               int* index);

// True when `source` is on the network that `address` and `broadcast` describe (the prefix on
// which they agree): the LANA answers and takes packets from there only.
bool netbios_same_network(std::uint32_t address, std::uint32_t broadcast, std::uint32_t source);

// One line of an LMHOSTS file: "ADDRESS NAME [#keywords and comments]". A name in double quotes
// keeps its case and may hold \0xNN escapes; with 16 bytes it must match all 16 bytes, otherwise
// (and for every unquoted name, compared without regard to case) it matches any NetBIOS name
// whose first 15 bytes, less trailing zeros and blanks, are the name. Lines starting with '#'
// (#INCLUDE and the alternate blocks too) and lines without a valid address are skipped.
struct LmhostsEntry {
    std::uint32_t address = 0;
    std::string name;
    bool quoted = false;
};

std::vector<LmhostsEntry> lmhosts_parse(std::string_view text);
// The address of the first entry that matches the 16-byte `name`.
bool lmhosts_find(const std::vector<LmhostsEntry>& entries, const std::uint8_t* name, std::uint32_t* address);

} // namespace platform
