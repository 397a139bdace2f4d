// The NetBIOS-over-TCP packet readers on untrusted bytes. The first byte picks the reader:
//   0: the session stream reader fed in chunks, handing out message pieces of varying room
//      (byte 1 seeds both), against a plain reading of the whole stream;
//   1: a datagram; 2: a name service packet; 3: a session request's payload; 4: a name at the
//      offset in byte 1.
// Checks: nothing is read outside the input (ASan), the chunked reading finds exactly the
// packets of the whole reading, and whatever a reader accepts in its plain form (no scope, no
// compression) our encoder writes back byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netbios/nbt_codec.h"

using namespace platform;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Item {
    int kind; // 0 message, 1 control, 2 error
    std::uint8_t type;
    std::string bytes;
    bool operator==(const Item&) const = default;
};

// The whole stream read plainly: a header, then a message body or a whole control packet.
std::vector<Item> read_whole(const std::uint8_t* p, std::size_t n) {
    std::vector<Item> items;
    std::size_t at = 0;
    while (n - at >= 4) {
        const std::uint8_t type = p[at];
        const std::size_t length = static_cast<std::size_t>(p[at + 2] << 8 | p[at + 3]) + ((p[at + 1] & 1) ? 0x10000 : 0);
        if (type != 0x00 && (type < 0x81 || type > 0x85 || length > NbssReader::CONTROL_MAX)) {
            items.push_back(Item{2, 0, ""});
            return items;
        }
        if (n - at - 4 < length)
            break;
        items.push_back(Item{type == 0 ? 0 : 1, type, std::string(p + at + 4, p + at + 4 + length)});
        at += 4 + length;
    }
    return items;
}

void fuzz_stream(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return;
    std::uint32_t seed = data[0] * 2654435761u + 1;
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;
    const auto next_random = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    NbssReader r;
    std::vector<Item> got;
    std::string message;
    std::size_t at = 0;
    for (;;) {
        const std::size_t room = next_random() % 3 == 0 ? 0 : 1 + next_random() % 700;
        const NbssItem item = r.next(room);
        if (item.kind == NbssKind::need_more) {
            check(r.space_size() > 0);
            if (at == n)
                break;
            std::size_t chunk = 1 + next_random() % 300;
            chunk = std::min({chunk, n - at, r.space_size()});
            std::memcpy(r.space(), p + at, chunk);
            r.produced(chunk);
            at += chunk;
            continue;
        }
        if (item.kind == NbssKind::error) {
            check(r.failed());
            got.push_back(Item{2, 0, ""});
            break;
        }
        if (item.kind == NbssKind::control) {
            check(item.size <= NbssReader::CONTROL_MAX);
            got.push_back(Item{1, item.type, std::string(item.data, item.data + item.size)});
            continue;
        }
        check(item.size <= room);
        message.append(item.data, item.data + item.size);
        if (item.message_end) {
            check(message.size() <= NBSS_MESSAGE_MAX);
            got.push_back(Item{0, 0, message});
            message.clear();
        }
    }
    check(got == read_whole(p, n));
}

void fuzz_datagram(const std::uint8_t* p, std::size_t n) {
    NbdgmPacket d;
    if (!nbdgm_decode(p, n, &d))
        return;
    check(d.data >= p && d.data + d.size == p + n);
    if (d.scoped || d.size > NBDGM_DATA_MAX || n != NBDGM_HEADER_SIZE + 2 * NB_ENCODED_NAME_SIZE + d.size)
        return;
    std::uint8_t out[NBDGM_PACKET_MAX];
    const std::size_t written = nbdgm_encode(d, out, sizeof out);
    check(written == n);
    // Without scope, both names took 34 bytes: plain labels. The flags byte is not kept (the
    // node type bits); every other byte is.
    check(out[0] == p[0] && std::memcmp(out + 2, p + 2, n - 2) == 0);
}

void fuzz_name_service(const std::uint8_t* p, std::size_t n) {
    NbnsPacket packet;
    if (!nbns_decode(p, n, &packet))
        return;
    if (packet.kind == NbnsPacket::positive_response)
        check(!packet.addresses.empty() && packet.addresses.size() * 6 <= n);
    std::uint8_t query[NBNS_QUERY_SIZE];
    nbns_encode_query(packet.id, packet.name, packet.broadcast, query);
    NbnsPacket again;
    check(nbns_decode(query, sizeof query, &again));
    check(std::memcmp(again.name, packet.name, NB_NAME_SIZE) == 0 && again.id == packet.id);
}

void fuzz_request(const std::uint8_t* p, std::size_t n) {
    std::uint8_t called[NB_NAME_SIZE];
    std::uint8_t calling[NB_NAME_SIZE];
    bool scoped = false;
    if (!nbss_parse_request(p, n, called, calling, &scoped))
        return;
    if (scoped || n != 2 * NB_ENCODED_NAME_SIZE || p[0] != 32 || p[NB_ENCODED_NAME_SIZE] != 32)
        return;
    const std::vector<std::uint8_t> request = nbss_request(called, calling);
    check(std::memcmp(request.data() + NBSS_HEADER_SIZE, p, n) == 0);
}

void fuzz_name(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return;
    const std::size_t offset = data[0];
    std::uint8_t name[NB_NAME_SIZE];
    bool scoped = false;
    const std::size_t used = nb_name_decode(data + 1, size - 1, offset, name, &scoped);
    check(used == 0 || offset + used <= size - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] % 5) {
    case 0:
        fuzz_stream(p, n);
        break;
    case 1:
        fuzz_datagram(p, n);
        break;
    case 2:
        fuzz_name_service(p, n);
        break;
    case 3:
        fuzz_request(p, n);
        break;
    default:
        fuzz_name(p, n);
        break;
    }
    return 0;
}
