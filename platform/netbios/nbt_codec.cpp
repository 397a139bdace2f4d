#include "platform/netbios/nbt_codec.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t get32(const std::uint8_t* p) { return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2); }

// Name service header flags (16 bits after the transaction id).
constexpr std::uint16_t NBNS_RESPONSE = 0x8000;
constexpr std::uint16_t NBNS_OPCODE = 0x7800; // 0 = query
constexpr std::uint16_t NBNS_AUTHORITATIVE = 0x0400;
constexpr std::uint16_t NBNS_RECURSION_DESIRED = 0x0100;
constexpr std::uint16_t NBNS_BROADCAST = 0x0010;
constexpr std::uint16_t NBNS_RCODE = 0x000F;
constexpr std::uint16_t NBNS_TYPE_NB = 0x0020;
constexpr std::uint16_t NBNS_CLASS_IN = 0x0001;
constexpr std::uint16_t NBNS_GROUP = 0x8000; // NB_FLAGS

} // namespace

void nb_name_encode(const std::uint8_t* name, std::uint8_t* out) {
    out[0] = 32;
    for (std::size_t i = 0; i < NB_NAME_SIZE; ++i) {
        out[1 + 2 * i] = static_cast<std::uint8_t>('A' + (name[i] >> 4));
        out[2 + 2 * i] = static_cast<std::uint8_t>('A' + (name[i] & 0x0F));
    }
    out[33] = 0;
}

std::size_t nb_name_decode(const std::uint8_t* packet, std::size_t size, std::size_t offset,
                           std::uint8_t* name, bool* scoped) {
    std::size_t pos = offset;
    std::size_t run_start = offset; // a pointer must lead below the start of the labels being read
    std::size_t consumed = 0;       // set at the first pointer or at the end
    bool jumped = false;
    std::size_t total = 0;
    int labels = 0;
    *scoped = false;
    for (;;) {
        if (pos >= size)
            return 0;
        const std::uint8_t length = packet[pos];
        if ((length & 0xC0) == 0xC0) {
            if (pos + 1 >= size)
                return 0;
            const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | packet[pos + 1];
            if (target >= run_start)
                return 0;
            if (!jumped)
                consumed = pos + 2 - offset;
            jumped = true;
            pos = run_start = target;
            continue;
        }
        if (length & 0xC0)
            return 0;
        if (length == 0) {
            if (!jumped)
                consumed = pos + 1 - offset;
            break;
        }
        if (pos + 1 + length > size)
            return 0;
        total += length + 1u;
        if (total > 255)
            return 0;
        if (labels == 0) {
            if (length != 32)
                return 0;
            for (std::size_t i = 0; i < NB_NAME_SIZE; ++i) {
                const std::uint8_t hi = packet[pos + 1 + 2 * i];
                const std::uint8_t lo = packet[pos + 2 + 2 * i];
                if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P')
                    return 0;
                name[i] = static_cast<std::uint8_t>((hi - 'A') << 4 | (lo - 'A'));
            }
        } else {
            *scoped = true;
        }
        ++labels;
        pos += 1u + length;
    }
    return labels == 0 ? 0 : consumed;
}

// ---- session service ----

void nbss_header(std::uint8_t type, std::uint32_t length, std::uint8_t* out) {
    out[0] = type;
    out[1] = length > 0xFFFF ? 0x01 : 0x00;
    put16(out + 2, length & 0xFFFF);
}

std::vector<std::uint8_t> nbss_request(const std::uint8_t* called, const std::uint8_t* calling) {
    std::vector<std::uint8_t> packet(NBSS_HEADER_SIZE + 2 * NB_ENCODED_NAME_SIZE);
    nbss_header(NBSS_REQUEST, 2 * NB_ENCODED_NAME_SIZE, packet.data());
    nb_name_encode(called, packet.data() + NBSS_HEADER_SIZE);
    nb_name_encode(calling, packet.data() + NBSS_HEADER_SIZE + NB_ENCODED_NAME_SIZE);
    return packet;
}

bool nbss_parse_request(const std::uint8_t* payload, std::size_t size, std::uint8_t* called,
                        std::uint8_t* calling, bool* scoped) {
    bool called_scoped = false;
    bool calling_scoped = false;
    const std::size_t first = nb_name_decode(payload, size, 0, called, &called_scoped);
    if (first == 0)
        return false;
    const std::size_t second = nb_name_decode(payload, size, first, calling, &calling_scoped);
    if (second == 0 || first + second != size)
        return false;
    *scoped = called_scoped || calling_scoped;
    return true;
}

std::uint8_t* NbssReader::space() {
    if (begin_ > 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return buffer_ + end_;
}

NbssItem NbssReader::next(std::size_t max_data) {
    NbssItem item;
    if (failed_) {
        item.kind = NbssKind::error;
        return item;
    }
    const std::size_t available = end_ - begin_;
    if (in_message_) {
        if (available == 0)
            return item;
        const std::size_t n = std::min({available, static_cast<std::size_t>(message_left_), max_data});
        item.kind = NbssKind::data;
        item.data = buffer_ + begin_;
        item.size = n;
        begin_ += n;
        message_left_ -= static_cast<std::uint32_t>(n);
        if (message_left_ == 0) {
            in_message_ = false;
            item.message_end = true;
        }
        return item;
    }
    if (available < NBSS_HEADER_SIZE)
        return item;
    const std::uint8_t* h = buffer_ + begin_;
    const std::uint8_t type = h[0];
    const std::uint32_t length = get16(h + 2) + ((h[1] & 0x01) ? 0x10000u : 0u);
    if (type == NBSS_MESSAGE) {
        begin_ += NBSS_HEADER_SIZE;
        if (length == 0) {
            item.kind = NbssKind::data;
            item.data = buffer_ + begin_;
            item.message_end = true;
            return item;
        }
        in_message_ = true;
        message_left_ = length;
        return next(max_data);
    }
    if (type < NBSS_REQUEST || type > NBSS_KEEPALIVE || length > CONTROL_MAX) {
        failed_ = true;
        item.kind = NbssKind::error;
        return item;
    }
    if (available < NBSS_HEADER_SIZE + length)
        return item;
    item.kind = NbssKind::control;
    item.type = type;
    item.data = h + NBSS_HEADER_SIZE;
    item.size = length;
    begin_ += NBSS_HEADER_SIZE + length;
    return item;
}

// ---- datagram service ----

std::size_t nbdgm_encode(const NbdgmPacket& packet, std::uint8_t* out, std::size_t room) {
    if (packet.size > NBDGM_DATA_MAX || room < NBDGM_PACKET_MAX)
        return 0;
    const std::size_t length = 2 * NB_ENCODED_NAME_SIZE + packet.size;
    out[0] = packet.type;
    out[1] = NBDGM_FLAG_FIRST;
    put16(out + 2, packet.id);
    put32(out + 4, packet.source_ip);
    put16(out + 8, packet.source_port);
    put16(out + 10, static_cast<std::uint32_t>(length));
    put16(out + 12, 0); // packet offset of a whole datagram
    nb_name_encode(packet.source, out + NBDGM_HEADER_SIZE);
    nb_name_encode(packet.destination, out + NBDGM_HEADER_SIZE + NB_ENCODED_NAME_SIZE);
    if (packet.size > 0)
        std::memcpy(out + NBDGM_HEADER_SIZE + 2 * NB_ENCODED_NAME_SIZE, packet.data, packet.size);
    return NBDGM_HEADER_SIZE + length;
}

bool nbdgm_decode(const std::uint8_t* p, std::size_t n, NbdgmPacket* out) {
    if (n < NBDGM_HEADER_SIZE)
        return false;
    const std::uint8_t type = p[0];
    if (type != NBDGM_DIRECT_UNIQUE && type != NBDGM_DIRECT_GROUP && type != NBDGM_BROADCAST)
        return false;
    if ((p[1] & (NBDGM_FLAG_FIRST | NBDGM_FLAG_MORE)) != NBDGM_FLAG_FIRST || get16(p + 12) != 0)
        return false;
    const std::size_t length = get16(p + 10);
    if (length != n - NBDGM_HEADER_SIZE)
        return false;
    bool source_scoped = false;
    bool destination_scoped = false;
    const std::size_t first = nb_name_decode(p, n, NBDGM_HEADER_SIZE, out->source, &source_scoped);
    if (first == 0)
        return false;
    const std::size_t second =
        nb_name_decode(p, n, NBDGM_HEADER_SIZE + first, out->destination, &destination_scoped);
    if (second == 0)
        return false;
    out->type = type;
    out->id = get16(p + 2);
    out->source_ip = get32(p + 4);
    out->source_port = get16(p + 8);
    out->scoped = source_scoped || destination_scoped;
    out->data = p + NBDGM_HEADER_SIZE + first + second;
    out->size = n - (NBDGM_HEADER_SIZE + first + second);
    return true;
}

// ---- name service ----

void nbns_encode_query(std::uint16_t id, const std::uint8_t* name, bool broadcast, std::uint8_t* out) {
    put16(out, id);
    put16(out + 2, NBNS_RECURSION_DESIRED | (broadcast ? NBNS_BROADCAST : 0));
    put16(out + 4, 1); // questions
    put16(out + 6, 0);
    put16(out + 8, 0);
    put16(out + 10, 0);
    nb_name_encode(name, out + 12);
    put16(out + 12 + NB_ENCODED_NAME_SIZE, NBNS_TYPE_NB);
    put16(out + 14 + NB_ENCODED_NAME_SIZE, NBNS_CLASS_IN);
}

void nbns_encode_response(std::uint16_t id, const std::uint8_t* name, bool group, std::uint32_t address,
                          std::uint8_t* out) {
    put16(out, id);
    put16(out + 2, NBNS_RESPONSE | NBNS_AUTHORITATIVE | NBNS_RECURSION_DESIRED);
    put16(out + 4, 0);
    put16(out + 6, 1); // answers
    put16(out + 8, 0);
    put16(out + 10, 0);
    std::uint8_t* rr = out + 12;
    nb_name_encode(name, rr);
    rr += NB_ENCODED_NAME_SIZE;
    put16(rr, NBNS_TYPE_NB);
    put16(rr + 2, NBNS_CLASS_IN);
    put32(rr + 4, NBNS_TTL_SECONDS);
    put16(rr + 8, 6);
    put16(rr + 10, group ? NBNS_GROUP : 0); // owner node type B
    put32(rr + 12, address);
}

bool nbns_decode(const std::uint8_t* p, std::size_t n, NbnsPacket* out) {
    if (n < 12)
        return false;
    const std::uint16_t flags = get16(p + 2);
    if (flags & NBNS_OPCODE)
        return false;
    const std::uint16_t questions = get16(p + 4);
    const std::uint16_t answers = get16(p + 6);
    std::size_t at = 12;
    if (!(flags & NBNS_RESPONSE)) {
        if (questions == 0)
            return false;
        const std::size_t used = nb_name_decode(p, n, at, out->name, &out->scoped);
        if (used == 0 || at + used + 4 > n)
            return false;
        at += used;
        if (get16(p + at) != NBNS_TYPE_NB || get16(p + at + 2) != NBNS_CLASS_IN)
            return false;
        out->kind = NbnsPacket::query;
        out->id = get16(p);
        out->broadcast = (flags & NBNS_BROADCAST) != 0;
        out->addresses.clear();
        return true;
    }
    if ((flags & NBNS_RCODE) != 0 || answers == 0)
        return false;
    std::uint8_t skipped[NB_NAME_SIZE];
    bool skipped_scoped = false;
    for (std::uint16_t q = 0; q < questions; ++q) {
        const std::size_t used = nb_name_decode(p, n, at, skipped, &skipped_scoped);
        if (used == 0 || at + used + 4 > n)
            return false;
        at += used + 4;
    }
    const std::size_t used = nb_name_decode(p, n, at, out->name, &out->scoped);
    if (used == 0 || at + used + 10 > n)
        return false;
    at += used;
    if (get16(p + at) != NBNS_TYPE_NB || get16(p + at + 2) != NBNS_CLASS_IN)
        return false;
    const std::size_t rdlength = get16(p + at + 8);
    at += 10;
    if (rdlength == 0 || rdlength % 6 != 0 || at + rdlength > n)
        return false;
    out->kind = NbnsPacket::positive_response;
    out->id = get16(p);
    out->broadcast = (flags & NBNS_BROADCAST) != 0;
    out->addresses.clear();
    for (std::size_t i = 0; i < rdlength; i += 6)
        out->addresses.push_back(NbnsAddress{(get16(p + at + i) & NBNS_GROUP) != 0, get32(p + at + i + 2)});
    return true;
}

} // namespace platform
