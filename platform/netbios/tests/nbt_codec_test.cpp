// Wire formats against bytes worked out by hand from RFC 1001/1002 (the encoding example of
// RFC 1001 section 14.1 among them), never against our own encoder.
#include "platform/netbios/nbt_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace platform;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list)
        b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The system's own name shape: the text, zero bytes, 0x80 in the sixteenth byte.
std::vector<std::uint8_t> nb(const char* s, std::uint8_t suffix = 0x80) {
    std::vector<std::uint8_t> n(NB_NAME_SIZE, 0);
    std::memcpy(n.data(), s, std::strlen(s));
    n[15] = suffix;
    return n;
}

// 'ZADOZIV', eight zero bytes and 0x80, worked out nibble by nibble.
const std::string ZADOZIV_ENCODED = "FKEBEEEPFKEJFG" "AAAAAAAAAAAAAAAA" "IA";
// 'ZUSER': Z 5A, U 55, S 53, E 45, R 52; ten zero bytes; 0x80.
const std::string ZUSER_ENCODED = "FKFFFDEFFC" "AAAAAAAAAAAAAAAAAAAA" "IA";

Bytes label(const std::string& encoded) { return bytes({32}) + text(encoded) + bytes({0}); }

TEST(NbName, FirstLevelEncoding) {
    struct Case {
        std::vector<std::uint8_t> name;
        std::string encoded;
    };
    std::vector<std::uint8_t> fred(16, ' ');
    std::memcpy(fred.data(), "FRED", 4);
    const Case cases[] = {
        {fred, "EGFCEFEECACACACACACACACACACACACA"}, // RFC 1001, 14.1
        {nb("ZADOZIV"), ZADOZIV_ENCODED},
        {nb("ZUSER"), ZUSER_ENCODED},
        {std::vector<std::uint8_t>(16, 0xFF), std::string(32, 'P')},
    };
    for (const Case& c : cases) {
        std::uint8_t out[NB_ENCODED_NAME_SIZE];
        nb_name_encode(c.name.data(), out);
        EXPECT_EQ(Bytes(out, out + sizeof out), label(c.encoded)) << c.encoded;
        std::uint8_t back[NB_NAME_SIZE];
        bool scoped = true;
        EXPECT_EQ(nb_name_decode(out, sizeof out, 0, back, &scoped), NB_ENCODED_NAME_SIZE);
        EXPECT_FALSE(scoped);
        EXPECT_EQ(std::vector<std::uint8_t>(back, back + 16), c.name);
    }
}

TEST(NbName, DecodeTable) {
    const Bytes name = label(ZADOZIV_ENCODED);
    struct Case {
        const char* property;
        Bytes packet;
        std::size_t offset;
        std::size_t consumed; // 0: malformed
        bool scoped;
    };
    Bytes long_scope = bytes({32}) + text(ZADOZIV_ENCODED);
    for (int i = 0; i < 4; ++i)
        long_scope = long_scope + bytes({60}) + Bytes(60, 'x');
    long_scope = long_scope + bytes({0});
    const Case cases[] = {
        {"plain", name, 0, 34, false},
        {"at an offset", bytes({1, 2}) + name, 2, 34, false},
        {"with a scope", bytes({32}) + text(ZADOZIV_ENCODED) + bytes({3}) + text("lan") + bytes({0}), 0, 38, true},
        {"pointer back", name + bytes({0xC0, 0x00}), 34, 2, false},
        {"pointer to itself", bytes({0xC0, 0x00}), 0, 0, false},
        {"pointer forward", bytes({0xC0, 0x02}) + name, 0, 0, false},
        {"pointer loop through the name", bytes({32}) + text(ZADOZIV_ENCODED) + bytes({0xC0, 0x00}), 0, 0, false},
        {"pointer cut", name + bytes({0xC0}), 34, 0, false},
        {"empty", bytes({0}), 0, 0, false},
        {"short label", bytes({31}) + text(ZADOZIV_ENCODED.substr(1)) + bytes({0}), 0, 0, false},
        {"character past P", bytes({32}) + text("Q" + ZADOZIV_ENCODED.substr(1)) + bytes({0}), 0, 0, false},
        {"lower case", bytes({32}) + text("f" + ZADOZIV_ENCODED.substr(1)) + bytes({0}), 0, 0, false},
        {"no terminator", bytes({32}) + text(ZADOZIV_ENCODED), 0, 0, false},
        {"label past the end", bytes({32}) + text("AAAA"), 0, 0, false},
        {"reserved label bits", bytes({0x60}) + text(ZADOZIV_ENCODED) + bytes({0}), 0, 0, false},
        {"longer than 255", long_scope, 0, 0, false},
        {"offset past the end", name, 40, 0, false},
    };
    for (const Case& c : cases) {
        std::uint8_t out[NB_NAME_SIZE];
        bool scoped = false;
        EXPECT_EQ(nb_name_decode(c.packet.data(), c.packet.size(), c.offset, out, &scoped), c.consumed)
            << c.property;
        if (c.consumed) {
            EXPECT_EQ(std::vector<std::uint8_t>(out, out + 16), nb("ZADOZIV")) << c.property;
            EXPECT_EQ(scoped, c.scoped) << c.property;
        }
    }
}

TEST(NbssPackets, RequestAndHeaders) {
    const Bytes request = nbss_request(nb("ZADOZIV").data(), nb("ZUSER").data());
    EXPECT_EQ(request, bytes({0x81, 0x00, 0x00, 0x44}) + label(ZADOZIV_ENCODED) + label(ZUSER_ENCODED));

    struct Case {
        std::uint8_t type;
        std::uint32_t length;
        Bytes header;
    };
    const Case cases[] = {
        {NBSS_MESSAGE, 0, bytes({0x00, 0x00, 0x00, 0x00})},
        {NBSS_MESSAGE, 9000, bytes({0x00, 0x00, 0x23, 0x28})},
        {NBSS_MESSAGE, 0xFFFF, bytes({0x00, 0x00, 0xFF, 0xFF})},
        {NBSS_MESSAGE, 70000, bytes({0x00, 0x01, 0x11, 0x70})},
        {NBSS_KEEPALIVE, 0, bytes({0x85, 0x00, 0x00, 0x00})},
        {NBSS_NEGATIVE, 1, bytes({0x83, 0x00, 0x00, 0x01})},
    };
    for (const Case& c : cases) {
        std::uint8_t out[4];
        nbss_header(c.type, c.length, out);
        EXPECT_EQ(Bytes(out, out + 4), c.header) << c.length;
    }
}

TEST(NbssPackets, ParseRequestTable) {
    const Bytes called = label(ZADOZIV_ENCODED);
    const Bytes calling = label(ZUSER_ENCODED);
    struct Case {
        const char* property;
        Bytes payload;
        bool ok;
        bool scoped;
    };
    const Case cases[] = {
        {"both names", called + calling, true, false},
        {"scoped caller", called + bytes({32}) + text(ZUSER_ENCODED) + bytes({2}) + text("ab") + bytes({0}), true, true},
        {"calling name missing", called, false, false},
        {"byte after the names", called + calling + bytes({0}), false, false},
        {"badly encoded called name", bytes({32}) + text("Z" + ZADOZIV_ENCODED.substr(1)) + bytes({0}) + calling,
         false, false},
        {"cut in the calling name", called + Bytes(calling.begin(), calling.begin() + 20), false, false},
        {"empty", Bytes(), false, false},
    };
    for (const Case& c : cases) {
        std::uint8_t a[16];
        std::uint8_t b[16];
        bool scoped = false;
        EXPECT_EQ(nbss_parse_request(c.payload.data(), c.payload.size(), a, b, &scoped), c.ok) << c.property;
        if (c.ok) {
            EXPECT_EQ(std::vector<std::uint8_t>(a, a + 16), nb("ZADOZIV")) << c.property;
            EXPECT_EQ(std::vector<std::uint8_t>(b, b + 16), nb("ZUSER")) << c.property;
            EXPECT_EQ(scoped, c.scoped) << c.property;
        }
    }
}

// What a reader makes of a stream: items in order, message pieces joined per message.
struct Read {
    std::vector<std::string> items; // "M:<bytes>" whole messages, "C<type>:<payload>", "E" error
    bool dangling = false;          // bytes of an unfinished packet left
};

Read read_stream(const Bytes& stream, std::size_t chunk, std::size_t max_data) {
    NbssReader r;
    Read out;
    std::string message;
    std::size_t at = 0;
    for (;;) {
        const NbssItem item = r.next(max_data);
        if (item.kind == NbssKind::need_more) {
            if (at == stream.size())
                break;
            const std::size_t n = std::min({chunk, stream.size() - at, r.space_size()});
            std::memcpy(r.space(), stream.data() + at, n);
            r.produced(n);
            at += n;
            continue;
        }
        if (item.kind == NbssKind::error) {
            out.items.push_back("E");
            return out;
        }
        if (item.kind == NbssKind::control) {
            out.items.push_back("C" + std::to_string(item.type) + ":" +
                                std::string(item.data, item.data + item.size));
            continue;
        }
        EXPECT_LE(item.size, max_data);
        message.append(item.data, item.data + item.size);
        if (item.message_end) {
            out.items.push_back("M:" + message);
            message.clear();
        }
    }
    out.dangling = r.buffered() || r.in_message();
    return out;
}

TEST(NbssReader, StreamTable) {
    const Bytes hello = bytes({0x00, 0x00, 0x00, 0x05}) + text("hello");
    const Bytes keepalive = bytes({0x85, 0x00, 0x00, 0x00});
    Bytes big = bytes({0x00, 0x01, 0x00, 0x10}) + Bytes(0x10010, 'b'); // 65552 bytes, E bit
    struct Case {
        const char* property;
        Bytes stream;
        std::vector<std::string> items;
        bool dangling;
    };
    const Case cases[] = {
        {"one message", hello, {"M:hello"}, false},
        {"empty message", bytes({0, 0, 0, 0}), {"M:"}, false},
        {"keep-alive between messages", hello + keepalive + hello, {"M:hello", "C133:", "M:hello"}, false},
        {"positive response", bytes({0x82, 0, 0, 0}), {"C130:"}, false},
        {"negative response", bytes({0x83, 0, 0, 1, 0x80}), {"C131:\x80"}, false},
        {"length extension", big, {"M:" + std::string(0x10010, 'b')}, false},
        {"header cut", bytes({0x00, 0x00, 0x00}), {}, true},
        {"message cut", bytes({0x00, 0x00, 0x00, 0x09}) + text("abc"), {}, true},
        {"control payload cut", bytes({0x83, 0, 0, 1}), {}, true},
        {"unknown type", hello + bytes({0x07, 0, 0, 0}) + hello, {"M:hello", "E"}, false},
        {"type 0x80", bytes({0x80, 0, 0, 0}), {"E"}, false},
        {"control too long", bytes({0x81, 0x00, 0x04, 0x01}) + Bytes(1025, 'A'), {"E"}, false},
        {"control at the limit", bytes({0x81, 0x00, 0x04, 0x00}) + Bytes(1024, 'A'),
         {"C129:" + std::string(1024, 'A')}, false},
        {"flag bits other than E ignored", bytes({0x00, 0xFE, 0x00, 0x01}) + text("x"), {"M:x"}, false},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{1} << 20}) {
            for (std::size_t max_data : {std::size_t{1}, std::size_t{2}, std::size_t{5000}}) {
                const Read r = read_stream(c.stream, chunk, max_data);
                EXPECT_EQ(r.items, c.items) << c.property << " chunk " << chunk << " max " << max_data;
                EXPECT_EQ(r.dangling, c.dangling) << c.property;
            }
        }
    }
}

TEST(NbssReader, AnErrorIsFinal) {
    NbssReader r;
    const Bytes junk = bytes({0x42, 0, 0, 0, 0x00, 0x00, 0x00, 0x00});
    std::memcpy(r.space(), junk.data(), junk.size());
    r.produced(junk.size());
    EXPECT_EQ(r.next(100).kind, NbssKind::error);
    EXPECT_EQ(r.next(100).kind, NbssKind::error);
    EXPECT_TRUE(r.failed());
}

TEST(NbssReader, PiecesRespectTheCallersRoom) {
    NbssReader r;
    const Bytes m = bytes({0x00, 0x00, 0x00, 0x0A}) + text("0123456789");
    std::memcpy(r.space(), m.data(), m.size());
    r.produced(m.size());
    NbssItem a = r.next(4);
    EXPECT_EQ(std::string(a.data, a.data + a.size), "0123");
    EXPECT_FALSE(a.message_end);
    NbssItem b = r.next(0);
    EXPECT_EQ(b.kind, NbssKind::data);
    EXPECT_EQ(b.size, 0u);
    NbssItem c = r.next(100);
    EXPECT_EQ(std::string(c.data, c.data + c.size), "456789");
    EXPECT_TRUE(c.message_end);
    EXPECT_EQ(r.next(100).kind, NbssKind::need_more);
}

const Bytes EVENT_DATA = text(std::string("EVENT 1 3 ticket", 17)); // with its terminating zero

Bytes group_datagram() {
    // type, flags F, id 0x0102, 127.0.0.1, port 138, length 68 + 17 = 85, offset 0
    return bytes({0x11, 0x02, 0x01, 0x02, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x8A, 0x00, 0x55, 0x00, 0x00}) +
           label(ZUSER_ENCODED) + label(ZADOZIV_ENCODED) + EVENT_DATA;
}

TEST(NbdgmPackets, EncodeAGroupDatagram) {
    NbdgmPacket d;
    d.type = NBDGM_DIRECT_GROUP;
    d.id = 0x0102;
    d.source_ip = 0x7F000001;
    d.source_port = 138;
    std::memcpy(d.source, nb("ZUSER").data(), 16);
    std::memcpy(d.destination, nb("ZADOZIV").data(), 16);
    d.data = EVENT_DATA.data();
    d.size = EVENT_DATA.size();
    std::uint8_t out[NBDGM_PACKET_MAX];
    const std::size_t n = nbdgm_encode(d, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), group_datagram());

    const Bytes too_long(NBDGM_DATA_MAX + 1, 'x');
    d.data = too_long.data();
    d.size = too_long.size();
    EXPECT_EQ(nbdgm_encode(d, out, sizeof out), 0u);
}

TEST(NbdgmPackets, DecodeTable) {
    const Bytes good = group_datagram();
    const auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes unique = with(0, 0x10);
    Bytes empty_data = Bytes(good.begin(), good.end() - static_cast<long>(EVENT_DATA.size()));
    empty_data[11] = 0x44;
    struct Case {
        const char* property;
        Bytes packet;
        bool ok;
        std::uint8_t type;
        std::size_t data_size;
    };
    const Case cases[] = {
        {"group", good, true, NBDGM_DIRECT_GROUP, EVENT_DATA.size()},
        {"unique", unique, true, NBDGM_DIRECT_UNIQUE, EVENT_DATA.size()},
        {"no user data", empty_data, true, NBDGM_DIRECT_GROUP, 0},
        {"error packet type", with(0, 0x13), false, 0, 0},
        {"query request type", with(0, 0x14), false, 0, 0},
        {"first of several fragments", with(1, 0x03), false, 0, 0},
        {"a later fragment", with(1, 0x00), false, 0, 0},
        {"packet offset", with(13, 0x01), false, 0, 0},
        {"length longer than the packet", with(11, 0x56), false, 0, 0},
        {"length shorter than the packet", with(11, 0x54), false, 0, 0},
        {"bad source name", with(15, 'z'), false, 0, 0},
        {"bad destination label", with(48, 31), false, 0, 0},
        {"header only", Bytes(good.begin(), good.begin() + 14), false, 0, 0},
        {"short", Bytes(good.begin(), good.begin() + 9), false, 0, 0},
    };
    for (const Case& c : cases) {
        NbdgmPacket d;
        ASSERT_EQ(nbdgm_decode(c.packet.data(), c.packet.size(), &d), c.ok) << c.property;
        if (!c.ok)
            continue;
        EXPECT_EQ(d.type, c.type) << c.property;
        EXPECT_EQ(d.id, 0x0102) << c.property;
        EXPECT_EQ(d.source_ip, 0x7F000001u) << c.property;
        EXPECT_EQ(d.source_port, 138) << c.property;
        EXPECT_EQ(std::vector<std::uint8_t>(d.source, d.source + 16), nb("ZUSER")) << c.property;
        EXPECT_EQ(std::vector<std::uint8_t>(d.destination, d.destination + 16), nb("ZADOZIV")) << c.property;
        EXPECT_EQ(Bytes(d.data, d.data + d.size), Bytes(EVENT_DATA.begin(), EVENT_DATA.begin() + static_cast<long>(c.data_size)))
            << c.property;
    }
}

const Bytes QUERY = bytes({0x12, 0x34, 0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) +
                    label(ZADOZIV_ENCODED) + bytes({0x00, 0x20, 0x00, 0x01});
const Bytes RESPONSE = bytes({0x12, 0x34, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}) +
                       label(ZADOZIV_ENCODED) +
                       bytes({0x00, 0x20, 0x00, 0x01, 0x00, 0x04, 0x93, 0xE0, 0x00, 0x06, 0x80, 0x00, 0x7F, 0x00,
                              0x00, 0x01});

TEST(NbnsPackets, EncodeQueryAndResponse) {
    std::uint8_t query[NBNS_QUERY_SIZE];
    nbns_encode_query(0x1234, nb("ZADOZIV").data(), true, query);
    EXPECT_EQ(Bytes(query, query + sizeof query), QUERY);
    std::uint8_t response[NBNS_RESPONSE_SIZE];
    nbns_encode_response(0x1234, nb("ZADOZIV").data(), true, 0x7F000001, response);
    EXPECT_EQ(Bytes(response, response + sizeof response), RESPONSE);
}

TEST(NbnsPackets, DecodeTable) {
    const auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    // A response that repeats the question and points at it (0xC00C) in its answer, with two
    // owners: the form other NetBIOS nodes send.
    const Bytes compressed = bytes({0xAB, 0xCD, 0x85, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}) +
                             label(ZADOZIV_ENCODED) + bytes({0x00, 0x20, 0x00, 0x01}) +
                             bytes({0xC0, 0x0C, 0x00, 0x20, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x0C}) +
                             bytes({0x00, 0x00, 10, 0, 0, 7, 0x80, 0x00, 127, 0, 0, 2});
    struct Case {
        const char* property;
        Bytes packet;
        bool ok;
        NbnsPacket::Kind kind;
        std::vector<std::uint32_t> addresses;
    };
    const Case cases[] = {
        {"broadcast query", QUERY, true, NbnsPacket::query, {}},
        {"response", RESPONSE, true, NbnsPacket::positive_response, {0x7F000001}},
        {"compressed response, two owners", compressed, true, NbnsPacket::positive_response, {0x0A000007, 0x7F000002}},
        {"negative response", with(RESPONSE, 3, 0x03), false, NbnsPacket::query, {}},
        {"registration", with(QUERY, 2, 0x29), false, NbnsPacket::query, {}},
        {"node status query", with(QUERY, QUERY.size() - 3, 0x21), false, NbnsPacket::query, {}},
        {"query without question", with(QUERY, 5, 0x00), false, NbnsPacket::query, {}},
        {"response without answer", with(RESPONSE, 7, 0x00), false, NbnsPacket::query, {}},
        {"address length 5", with(RESPONSE, RESPONSE.size() - 7, 0x05), false, NbnsPacket::query, {}},
        {"address length past the end", with(RESPONSE, RESPONSE.size() - 7, 0x0C), false, NbnsPacket::query, {}},
        {"cut response", Bytes(RESPONSE.begin(), RESPONSE.end() - 1), false, NbnsPacket::query, {}},
        {"cut query", Bytes(QUERY.begin(), QUERY.end() - 1), false, NbnsPacket::query, {}},
        {"header only", Bytes(QUERY.begin(), QUERY.begin() + 12), false, NbnsPacket::query, {}},
    };
    for (const Case& c : cases) {
        NbnsPacket p;
        ASSERT_EQ(nbns_decode(c.packet.data(), c.packet.size(), &p), c.ok) << c.property;
        if (!c.ok)
            continue;
        EXPECT_EQ(p.kind, c.kind) << c.property;
        EXPECT_EQ(std::vector<std::uint8_t>(p.name, p.name + 16), nb("ZADOZIV")) << c.property;
        std::vector<std::uint32_t> addresses;
        for (const NbnsAddress& a : p.addresses)
            addresses.push_back(a.address);
        EXPECT_EQ(addresses, c.addresses) << c.property;
    }
    NbnsPacket p;
    ASSERT_TRUE(nbns_decode(compressed.data(), compressed.size(), &p));
    EXPECT_FALSE(p.addresses[0].group);
    EXPECT_TRUE(p.addresses[1].group);
    ASSERT_TRUE(nbns_decode(QUERY.data(), QUERY.size(), &p));
    EXPECT_TRUE(p.broadcast);
    EXPECT_EQ(p.id, 0x1234);
}

} // namespace
