// NetBIOS-over-TCP wire formats (RFC 1001/1002): first-level name encoding, the session service
// packets on TCP, the direct datagrams on UDP and the name query of the name service. Pure byte
// work, no sockets; every reader takes untrusted bytes.
//
// All multi-byte fields are big-endian (network order). A NetBIOS name is 16 raw bytes; on the
// wire it is a label of 32 characters, each byte split into two nibbles and each nibble sent as
// 'A' + nibble ("first-level encoding"), followed by the scope's labels and a zero byte. This
// layer uses no scope: names that carry one are never ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

constexpr std::size_t NB_NAME_SIZE = 16;
constexpr std::size_t NB_ENCODED_NAME_SIZE = 34; // 0x20, 32 characters, the empty scope's 0

// Session service packet types.
constexpr std::uint8_t NBSS_MESSAGE = 0x00;
constexpr std::uint8_t NBSS_REQUEST = 0x81;
constexpr std::uint8_t NBSS_POSITIVE = 0x82;
constexpr std::uint8_t NBSS_NEGATIVE = 0x83;
constexpr std::uint8_t NBSS_RETARGET = 0x84;
constexpr std::uint8_t NBSS_KEEPALIVE = 0x85;
// Negative session response codes.
constexpr std::uint8_t NBSS_NOT_LISTENING_ON_CALLED = 0x80;
constexpr std::uint8_t NBSS_NOT_LISTENING_FOR_CALLING = 0x81;
constexpr std::uint8_t NBSS_CALLED_NOT_PRESENT = 0x82;
constexpr std::uint8_t NBSS_INSUFFICIENT_RESOURCES = 0x83;
constexpr std::uint8_t NBSS_UNSPECIFIED = 0x8F;
// The 17-bit length field (16 bits plus the E flag) bounds a session message.
constexpr std::uint32_t NBSS_MESSAGE_MAX = 0x1FFFF;
constexpr std::size_t NBSS_HEADER_SIZE = 4;

// Datagram service packet types.
constexpr std::uint8_t NBDGM_DIRECT_UNIQUE = 0x10;
constexpr std::uint8_t NBDGM_DIRECT_GROUP = 0x11;
constexpr std::uint8_t NBDGM_BROADCAST = 0x12;
// FLAGS: M (more fragments) 0x01, F (first fragment) 0x02; node type bits 0x0C are 0 for a B node.
constexpr std::uint8_t NBDGM_FLAG_MORE = 0x01;
constexpr std::uint8_t NBDGM_FLAG_FIRST = 0x02;
// A NetBIOS datagram carries at most 512 bytes of user data.
constexpr std::size_t NBDGM_DATA_MAX = 512;
constexpr std::size_t NBDGM_HEADER_SIZE = 14;
constexpr std::size_t NBDGM_PACKET_MAX = NBDGM_HEADER_SIZE + 2 * NB_ENCODED_NAME_SIZE + NBDGM_DATA_MAX;

constexpr std::size_t NBNS_QUERY_SIZE = 12 + NB_ENCODED_NAME_SIZE + 4;
constexpr std::size_t NBNS_RESPONSE_SIZE = 12 + NB_ENCODED_NAME_SIZE + 10 + 6;
constexpr std::uint32_t NBNS_TTL_SECONDS = 300000;

// Writes the 34-byte wire form of `name` (no scope) to `out`.
void nb_name_encode(const std::uint8_t* name, std::uint8_t* out);

// Reads a wire name at `offset` of the packet [packet, packet + size). Compression pointers
// (two bytes 0xC0 | offset) may lead only backwards, so a loop cannot form. On success fills the
// 16 raw bytes, sets *scoped when scope labels follow the name, and returns the bytes the name
// occupies at `offset`; 0 for anything malformed (a first label other than 32 characters 'A'..'P',
// a label or pointer past the end, a forward pointer, a name longer than 255 bytes).
std::size_t nb_name_decode(const std::uint8_t* packet, std::size_t size, std::size_t offset,
                           std::uint8_t* name, bool* scoped);

// ---- session service ----

// Writes a packet header (type, flags with E for lengths above 0xFFFF, length).
void nbss_header(std::uint8_t type, std::uint32_t length, std::uint8_t* out);
// The 72 bytes of a session request.
std::vector<std::uint8_t> nbss_request(const std::uint8_t* called, const std::uint8_t* calling);

// A session request's payload: the called and the calling name, nothing after them. Returns false
// for a malformed payload; *scoped tells that either name carries a scope.
bool nbss_parse_request(const std::uint8_t* payload, std::size_t size, std::uint8_t* called,
                        std::uint8_t* calling, bool* scoped);

// What NbssReader::next() found.
enum class NbssKind {
    need_more, // read more bytes into space()
    data,      // a piece of the current session message (possibly empty)
    control,   // a whole packet of another type: request, responses, keep-alive
    error,     // the stream is not the session protocol; nothing more will be read
};

struct NbssItem {
    NbssKind kind = NbssKind::need_more;
    std::uint8_t type = 0;               // control: the packet type
    const std::uint8_t* data = nullptr;  // valid until the reader is used again
    std::size_t size = 0;                // data: the piece; control: the payload
    bool message_end = false;            // data: the last piece of its message
};

// The receiving side of a session connection. Bytes are read into space() and announced with
// produced(); next() then hands out session messages in pieces of at most the size the caller
// can take, and every other packet whole. The buffer is fixed, so a peer can never make it grow:
// message bodies pass through in pieces, and a non-message packet longer than CONTROL_MAX is an
// error, as is an unknown packet type.
//
// State between calls: the unread bytes, and inside a message the count of its bytes still to
// come. Only the E bit of the flags byte means anything; the other bits are ignored.
class NbssReader {
public:
    static constexpr std::size_t CAPACITY = 8192;
    static constexpr std::size_t CONTROL_MAX = 1024;

    // Where to read, space_size() bytes; 0 only while the reader holds CAPACITY unread bytes.
    std::uint8_t* space();
    std::size_t space_size() const { return CAPACITY - (end_ - begin_); }
    void produced(std::size_t n) { end_ += n; }

    // The next item; a data piece holds at most max_data bytes (0 gives an empty piece).
    NbssItem next(std::size_t max_data);

    bool buffered() const { return end_ > begin_; }
    bool in_message() const { return in_message_; }
    bool failed() const { return failed_; }

private:
    std::uint8_t buffer_[CAPACITY];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool in_message_ = false;
    std::uint32_t message_left_ = 0;
    bool failed_ = false;
};

// ---- datagram service ----

struct NbdgmPacket {
    std::uint8_t type = 0;
    std::uint16_t id = 0;
    std::uint32_t source_ip = 0; // host order
    std::uint16_t source_port = 0;
    std::uint8_t source[NB_NAME_SIZE] = {};
    std::uint8_t destination[NB_NAME_SIZE] = {};
    bool scoped = false;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Writes a whole (unfragmented) direct or broadcast datagram; returns its size, 0 when `size`
// is above NBDGM_DATA_MAX or `out` has less than NBDGM_PACKET_MAX bytes room.
std::size_t nbdgm_encode(const NbdgmPacket& packet, std::uint8_t* out, std::size_t room);
// Reads a direct unique, direct group or broadcast datagram. False for other types, fragments
// (only a first packet without "more" is whole), a DGM_LENGTH that disagrees with the packet,
// or malformed names.
bool nbdgm_decode(const std::uint8_t* p, std::size_t n, NbdgmPacket* out);

// ---- name service ----

struct NbnsAddress {
    bool group;
    std::uint32_t address; // host order
};

struct NbnsPacket {
    enum Kind { query, positive_response } kind = query;
    std::uint16_t id = 0;
    bool broadcast = false;
    std::uint8_t name[NB_NAME_SIZE] = {};
    bool scoped = false;
    std::vector<NbnsAddress> addresses; // positive_response
};

// A name query request (broadcast flag set when `broadcast`): NBNS_QUERY_SIZE bytes.
void nbns_encode_query(std::uint16_t id, const std::uint8_t* name, bool broadcast, std::uint8_t* out);
// A positive name query response naming one owner: NBNS_RESPONSE_SIZE bytes.
void nbns_encode_response(std::uint16_t id, const std::uint8_t* name, bool group, std::uint32_t address,
                          std::uint8_t* out);
// Reads a name query request (type NB) or a positive name query response; false for every other
// packet, and for malformed ones.
bool nbns_decode(const std::uint8_t* p, std::size_t n, NbnsPacket* out);

} // namespace platform
