#include "platform/netbios/netbios_config.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/netbios/nbt_codec.h"
#include "platform/netbios/netbios.h"
#include "platform/socket.h"

namespace platform {
namespace {

constexpr std::uint32_t LOOPBACK_NET = 0x7F000000;
constexpr std::uint32_t LOOPBACK_BROADCAST = 0x7FFFFFFF;

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool parse_number(std::string_view text, int low, int high, int* value) {
    text = trim(text);
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool parse_address(std::string_view text, std::uint32_t* address) {
    return parse_ipv4(std::string(text).c_str(), address);
}

bool is_loopback(std::uint32_t address) { return (address & 0xFF000000) == LOOPBACK_NET; }

} // namespace

bool netbios_parse_ports(std::string_view text, NetbiosPorts* ports, std::string* error) {
    int values[3] = {};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = i < 2 ? text.find(',', at) : text.size();
        if (comma == std::string_view::npos || !parse_number(text.substr(at, comma - at), 1, 65535, &values[i])) {
            *error = "ports '" + std::string(text) + "' are not NAME,DATAGRAM,SESSION";
            return false;
        }
        at = comma + 1;
    }
    *ports = NetbiosPorts{values[0], values[1], values[2]};
    return true;
}

bool netbios_parse_lanas(std::string_view text, std::vector<NetbiosLanaSpec>* lanas, std::string* error) {
    std::vector<NetbiosLanaSpec> result;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of("; \t", at);
        const std::string_view entry = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (entry.empty())
            continue;
        const auto bad = [&](const char* why) {
            *error = "LANA entry '" + std::string(entry) + "': " + why;
            return false;
        };
        NetbiosLanaSpec spec;
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos || !parse_number(entry.substr(0, equals), 0, MAX_LANA, &spec.number))
            return bad("not N=WHERE with N from 0 to 254");
        for (const NetbiosLanaSpec& other : result)
            if (other.number == spec.number)
                return bad("the LANA number is given twice");
        std::string_view where = entry.substr(equals + 1);
        const std::size_t at_sign = where.find('@');
        if (at_sign != std::string_view::npos) {
            std::string why;
            if (!netbios_parse_ports(where.substr(at_sign + 1), &spec.ports, &why))
                return bad(why.c_str());
            spec.ports_given = true;
            where = where.substr(0, at_sign);
        }
        if (where.empty())
            return bad("no interface or address");
        if (std::isdigit(static_cast<unsigned char>(where.front()))) {
            const std::size_t slash = where.find('/');
            if (!parse_address(where.substr(0, slash), &spec.address))
                return bad("the address is not dotted decimal");
            if (slash != std::string_view::npos) {
                if (!parse_address(where.substr(slash + 1), &spec.broadcast))
                    return bad("the broadcast address is not dotted decimal");
            } else if (is_loopback(spec.address)) {
                spec.broadcast = LOOPBACK_BROADCAST;
            } else {
                return bad("an address outside 127.0.0.0/8 needs its broadcast address");
            }
        } else {
            spec.interface_name = std::string(where);
        }
        result.push_back(spec);
    }
    if (result.empty()) {
        *error = "no LANA in '" + std::string(text) + "'";
        return false;
    }
    *lanas = std::move(result);
    return true;
}

NetbiosPorts netbios_default_ports() {
    static const NetbiosPorts ports = [] {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool privileged = true;
        if (s >= 0) {
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(137);
            // A port in use by another program still counts as one this process may bind.
            if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EACCES)
                privileged = false;
            ::close(s);
        }
        return privileged ? NetbiosPorts{137, 138, 139} : NetbiosPorts{10137, 10138, 10139};
    }();
    return ports;
}

bool netbios_interface_address(const std::string& name, std::uint32_t* address, std::uint32_t* broadcast,
                               int* index) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name)
            continue;
        *address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
            *broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
        else if (is_loopback(*address))
            *broadcast = LOOPBACK_BROADCAST;
        else
            continue;
        *index = static_cast<int>(if_nametoindex(i->ifa_name));
        found = true;
    }
    freeifaddrs(list);
    return found;
}

bool netbios_same_network(std::uint32_t address, std::uint32_t broadcast, std::uint32_t source) {
    const std::uint32_t differ = address ^ broadcast;
    const int host_bits = 32 - std::countl_zero(differ);
    const std::uint32_t mask = host_bits >= 32 ? 0 : ~0u << host_bits;
    return (source & mask) == (address & mask);
}

std::vector<LmhostsEntry> lmhosts_parse(std::string_view text) {
    std::vector<LmhostsEntry> entries;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t blank = line.find_first_of(" \t");
        if (blank == std::string_view::npos)
            continue;
        LmhostsEntry entry;
        if (!parse_address(line.substr(0, blank), &entry.address))
            continue;
        line = trim(line.substr(blank));
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '"') {
            const std::size_t close = line.find('"', 1);
            if (close == std::string_view::npos)
                continue;
            const std::string_view quoted = line.substr(1, close - 1);
            for (std::size_t i = 0; i < quoted.size(); ++i) {
                if (quoted.substr(i, 3) == "\\0x" && i + 4 < quoted.size() &&
                    std::isxdigit(static_cast<unsigned char>(quoted[i + 3])) &&
                    std::isxdigit(static_cast<unsigned char>(quoted[i + 4]))) {
                    entry.name += static_cast<char>(std::stoi(std::string(quoted.substr(i + 3, 2)), nullptr, 16));
                    i += 4;
                } else {
                    entry.name += quoted[i];
                }
            }
            entry.quoted = true;
            if (entry.name.empty() || entry.name.size() > NB_NAME_SIZE)
                continue;
        } else {
            const std::size_t end = line.find_first_of(" \t#");
            entry.name = std::string(line.substr(0, end));
            if (entry.name.size() > NB_NAME_SIZE - 1)
                continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool lmhosts_find(const std::vector<LmhostsEntry>& entries, const std::uint8_t* name, std::uint32_t* address) {
    std::size_t text_size = NB_NAME_SIZE - 1;
    while (text_size > 0 && (name[text_size - 1] == 0 || name[text_size - 1] == ' '))
        --text_size;
    for (const LmhostsEntry& e : entries) {
        bool match;
        if (e.quoted && e.name.size() == NB_NAME_SIZE) {
            match = std::memcmp(e.name.data(), name, NB_NAME_SIZE) == 0;
        } else if (e.name.size() != text_size) {
            match = false;
        } else {
            match = true;
            for (std::size_t i = 0; i < text_size && match; ++i) {
                const unsigned char a = static_cast<unsigned char>(e.name[i]);
                const unsigned char b = name[i];
                match = e.quoted ? a == b : std::toupper(a) == std::toupper(b);
            }
        }
        if (match) {
            *address = e.address;
            return true;
        }
    }
    return false;
}

} // namespace platform
