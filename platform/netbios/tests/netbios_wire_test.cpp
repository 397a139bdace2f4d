// Datagrams, keep-alives and misbehaving peers: raw sockets put bytes on the layer's ports that
// no well-behaved NetBIOS node sends, and the layer must answer nothing wrong and go on serving.
#include "platform/netbios/netbios.h"

#include <chrono>
#include <mutex>

#include "platform/netbios/nbt_codec.h"
#include "platform/netbios/tests/netbios_fixture.h"

namespace {

using namespace nbtest;
using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Datagram {
    NCB ncb{};
    std::vector<unsigned char> buffer;
    std::uint8_t post(std::uint8_t num, std::size_t size = 520, std::uint8_t lana = 0,
                      void (*routine)(NCB*) = nullptr) {
        buffer.assign(size, 0);
        ncb = make(NCBDGRECV | ASYNCH, lana);
        ncb.ncb_num = num;
        ncb.ncb_buffer = buffer.data();
        ncb.ncb_length = static_cast<std::uint16_t>(size);
        ncb.ncb_post = routine;
        return Netbios(&ncb);
    }
    std::string data() const { return std::string(buffer.begin(), buffer.begin() + ncb.ncb_length); }
};

std::uint8_t send_datagram(std::uint8_t from, const char* to, const std::string& data, std::uint8_t lana = 0) {
    NCB n = make(NCBDGSEND, lana);
    n.ncb_num = from;
    std::memcpy(n.ncb_callname, nb(to).data(), 16);
    n.ncb_buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    n.ncb_length = static_cast<std::uint16_t>(data.size());
    return Netbios(&n);
}

TEST_F(NetbiosTest, GroupAndUniqueDatagrams) {
    ASSERT_EQ(reset(), NB_OK);
    std::uint8_t group = 0;
    std::uint8_t user = 0;
    ASSERT_EQ(add_name("ZADOZIV", true, &group), NB_OK);
    ASSERT_EQ(add_name("ZUSER", false, &user), NB_OK);
    const std::string event("EVENT 1 3 ticket 12", 20);

    Datagram to_group;
    ASSERT_EQ(to_group.post(group), NB_OK);
    ASSERT_EQ(send_datagram(user, "ZUSER", "nobody waits for this"), NB_OK);
    ASSERT_EQ(send_datagram(user, "ZADOZIV", event), NB_OK);
    ASSERT_EQ(wait_done(to_group.ncb), NB_OK);
    EXPECT_EQ(to_group.data(), event); // not the datagram for ZUSER before it
    EXPECT_EQ(std::memcmp(to_group.ncb.ncb_callname, nb("ZUSER").data(), 16), 0);

    Datagram any;
    ASSERT_EQ(any.post(0xFF), NB_OK);
    ASSERT_EQ(send_datagram(group, "ZUSER", "unique"), NB_OK);
    ASSERT_EQ(wait_done(any.ncb), NB_OK);
    EXPECT_EQ(any.data(), "unique");
    EXPECT_EQ(any.ncb.ncb_num, user);
    EXPECT_EQ(std::memcmp(any.ncb.ncb_callname, nb("ZADOZIV").data(), 16), 0);

    Datagram small;
    ASSERT_EQ(small.post(group, 10), NB_OK);
    ASSERT_EQ(send_datagram(user, "ZADOZIV", std::string(512, 'd')), NB_OK);
    ASSERT_EQ(wait_done(small.ncb), NB_MESSAGE_INCOMPLETE);
    EXPECT_EQ(small.data(), std::string(10, 'd'));

    EXPECT_EQ(send_datagram(user, "ZADOZIV", std::string(513, 'd')), NB_ILLEGAL_BUFFER_LENGTH);
    EXPECT_EQ(send_datagram(user, "NOBODY", "lost"), NB_OK); // after its unanswered query
}

TEST_F(NetbiosTest, AGroupDatagramReachesEveryHolderOfTheName) {
    start("0=127.0.0.1;1=127.0.0.1;2=127.0.0.1");
    std::uint8_t group[3] = {};
    Datagram got[3];
    for (std::uint8_t lana : {0, 1, 2}) {
        ASSERT_EQ(reset(lana), NB_OK);
        ASSERT_EQ(add_name("ZADOZIV", true, &group[lana], lana), NB_OK);
        ASSERT_EQ(got[lana].post(group[lana], 520, lana), NB_OK);
    }
    std::uint8_t server = 0;
    ASSERT_EQ(add_name("ZUSER", false, &server, 0), NB_OK);
    ASSERT_EQ(send_datagram(server, "ZADOZIV", "EVENT 7 1 card"), NB_OK);
    for (std::uint8_t lana : {0, 1, 2}) {
        EXPECT_EQ(wait_done(got[lana].ncb), NB_OK) << int(lana);
        EXPECT_EQ(got[lana].data(), "EVENT 7 1 card") << int(lana);
    }
    // From a LANA that does not hold the name: found by its name query, sent to the group.
    ASSERT_EQ(delete_name("ZADOZIV", 2), NB_OK);
    std::uint8_t other = 0;
    ASSERT_EQ(add_name("OTHER", false, &other, 2), NB_OK);
    ASSERT_EQ(got[0].post(group[0], 520, 0), NB_OK);
    ASSERT_EQ(got[1].post(group[1], 520, 1), NB_OK);
    ASSERT_EQ(send_datagram(other, "ZADOZIV", "EVENT 2 4 x", 2), NB_OK);
    EXPECT_EQ(wait_done(got[0].ncb), NB_OK);
    EXPECT_EQ(wait_done(got[1].ncb), NB_OK);
    EXPECT_EQ(got[1].data(), "EVENT 2 4 x");
}

// The client's pattern: the post routine handles the datagram and posts the next receive.
// Datagrams that arrive meanwhile wait in the socket instead of finding no receive.
std::mutex chain_lock;
std::vector<std::string> chain_got;
Datagram* chain_datagram = nullptr;

void chain_post(NCB* ncb) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a slow event callback
    std::lock_guard lock(chain_lock);
    chain_got.push_back(std::string(reinterpret_cast<char*>(ncb->ncb_buffer), ncb->ncb_length));
    if (chain_got.size() < 3)
        chain_datagram->post(ncb->ncb_num, 520, 0, chain_post);
}

TEST_F(NetbiosTest, DatagramsWaitWhileTheReceivePostRoutineRuns) {
    ASSERT_EQ(reset(), NB_OK);
    std::uint8_t group = 0;
    std::uint8_t user = 0;
    ASSERT_EQ(add_name("ZADOZIV", true, &group), NB_OK);
    ASSERT_EQ(add_name("ZUSER", false, &user), NB_OK);
    Datagram d;
    chain_datagram = &d;
    chain_got.clear();
    ASSERT_EQ(d.post(group, 520, 0, chain_post), NB_OK);
    for (const char* event : {"EVENT 1 1 a", "EVENT 1 1 b", "EVENT 1 1 c"})
        ASSERT_EQ(send_datagram(user, "ZADOZIV", event), NB_OK);
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard lock(chain_lock);
            if (chain_got.size() == 3)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    netbios_shutdown();
    EXPECT_EQ(chain_got, (std::vector<std::string>{"EVENT 1 1 a", "EVENT 1 1 b", "EVENT 1 1 c"}));
}

// Another session of the same server that must go on working whatever a bad peer does.
class MisbehavingPeerTest : public NetbiosTest {
protected:
    void SetUp() override {
        NetbiosTest::SetUp();
        good_ = connect_pair();
        ASSERT_EQ(add_name("IDLE", false), NB_OK);
        ASSERT_EQ(post_listen(&listen_, "SERVER", star()), NB_OK);
    }
    void TearDown() override {
        ASSERT_EQ(send(good_.client, "still served"), NB_OK);
        std::string got;
        EXPECT_EQ(receive(good_.server, &got, 100), NB_OK);
        EXPECT_EQ(got, "still served");
        NetbiosTest::TearDown();
    }
    Pair good_;
    NCB listen_;
};

TEST_F(MisbehavingPeerTest, BadSessionRequestsAreRefusedAndTheListenWaits) {
    Bytes bad_name = raw_request(nb("SERVER"), nb("RAW"));
    bad_name[5] = 'z'; // a character outside 'A'..'P' in the called name
    Bytes cut = raw_request(nb("SERVER"), nb("RAW"));
    cut.resize(24);
    struct Case {
        const char* property;
        Bytes bytes;
        Bytes answer; // what comes back before the connection ends
    };
    const Case cases[] = {
        {"a message first", raw_message("FPRN 1 GV"), {0x83, 0x00, 0x00, 0x01, 0x8F}},
        {"unknown packet type", {0x07, 0x00, 0x00, 0x00}, {}},
        {"a positive response first", {0x82, 0x00, 0x00, 0x00}, {0x83, 0x00, 0x00, 0x01, 0x8F}},
        {"badly encoded name", bad_name, {0x83, 0x00, 0x00, 0x01, 0x8F}},
        {"name nobody has", raw_request(nb("NOBODY"), nb("RAW")), {0x83, 0x00, 0x00, 0x01, 0x82}},
        {"name without a listen", raw_request(nb("IDLE"), nb("RAW")), {0x83, 0x00, 0x00, 0x01, 0x80}},
        {"length beyond the packet", cut, {}},
        {"oversized request", Bytes{0x81, 0x00, 0x10, 0x00} + Bytes(4096, 'A'), {}},
        {"nothing at all", {}, {}},
    };
    for (const Case& c : cases) {
        const int s = raw_connect(ports_.session);
        ASSERT_GE(s, 0);
        if (!c.bytes.empty())
            raw_send(s, c.bytes);
        ::shutdown(s, SHUT_WR);
        EXPECT_EQ(raw_read(s, 64), c.answer) << c.property;
        ::close(s);
        EXPECT_EQ(ncb_completion(&listen_), NB_COMMAND_PENDING) << c.property;
    }
    // A keep-alive before the request is harmless, and the listen takes the caller.
    const int s = raw_connect(ports_.session);
    raw_send(s, Bytes{0x85, 0, 0, 0} + raw_request(nb("SERVER"), nb("RAW")));
    EXPECT_EQ(raw_read(s, 4), (Bytes{0x82, 0x00, 0x00, 0x00}));
    EXPECT_EQ(wait_done(listen_), NB_OK);
    EXPECT_EQ(std::memcmp(listen_.ncb_callname, nb("RAW").data(), 16), 0);
    ::close(s);
}

TEST_F(MisbehavingPeerTest, ASilentCallerIsDroppedAndHoldsUpNobody) {
    const int silent = raw_connect(ports_.session);
    ASSERT_GE(silent, 0);
    std::uint8_t lsn = 0;
    ASSERT_EQ(call("SERVER", "CLIENT", &lsn), NB_OK); // served while the silent one waits
    EXPECT_EQ(wait_done(listen_), NB_OK);
    EXPECT_TRUE(raw_closed(silent)); // after the request time-out
    ::close(silent);
}

TEST_F(NetbiosTest, SilentCallersBeyondTheLimitPushOutTheOldest) {
    settings_.request_timeout_ms = 60000;
    settings_.incoming_max = 2;
    apply();
    ASSERT_EQ(reset(), NB_OK);
    ASSERT_EQ(add_name("SERVER", false), NB_OK);
    NCB listen;
    ASSERT_EQ(post_listen(&listen, "SERVER", star()), NB_OK);
    int callers[3];
    for (int& c : callers) {
        c = raw_connect(ports_.session);
        ASSERT_GE(c, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // accepted in this order
    }
    EXPECT_TRUE(raw_closed(callers[0]));
    for (int c : callers)
        ::close(c);
    netbios_shutdown();
}

// A peer that got its session and then breaks the protocol ends only its own session.
TEST_F(MisbehavingPeerTest, BadPacketsInsideASessionEndItAbnormally) {
    const auto raw_session = [&](int* s) {
        *s = raw_connect(ports_.session);
        raw_send(*s, raw_request(nb("SERVER"), nb("RAW")));
        EXPECT_EQ(raw_read(*s, 4), (Bytes{0x82, 0x00, 0x00, 0x00}));
        EXPECT_EQ(wait_done(listen_), NB_OK);
        return listen_.ncb_lsn;
    };
    struct Case {
        const char* property;
        Bytes bytes;
        bool reset;                         // end with a reset instead of an orderly close
        std::vector<std::uint8_t> codes;    // of the receives, in order
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {
        {"unknown packet type after a message", raw_message("ok") + Bytes{0x07, 0, 0, 0}, false,
         {NB_OK, NB_SESSION_ENDED_ABNORMALLY}, {2, 0}},
        {"a request inside the session", raw_request(nb("SERVER"), nb("RAW")), false,
         {NB_SESSION_ENDED_ABNORMALLY}, {0}},
        {"a positive response inside the session", Bytes{0x82, 0, 0, 0}, false, {NB_SESSION_ENDED_ABNORMALLY}, {0}},
        {"length beyond the packet, then the end", Bytes{0x00, 0x00, 0x00, 100} + text("ten bytes!"), false,
         {NB_SESSION_ENDED_ABNORMALLY}, {10}},
        {"keep-alive, message, orderly end", Bytes{0x85, 0, 0, 0} + raw_message("GV"), false,
         {NB_OK, NB_SESSION_CLOSED}, {2, 0}},
        {"reset", raw_message("x"), true, {NB_OK, NB_SESSION_ENDED_ABNORMALLY}, {1, 0}},
    };
    for (const Case& c : cases) {
        int s = -1;
        const std::uint8_t lsn = raw_session(&s);
        raw_send(s, c.bytes);
        if (c.reset) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the message first
            linger off{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        } else {
            ::shutdown(s, SHUT_WR);
        }
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            if (c.reset && i == 1)
                ::close(s);
            std::string got;
            EXPECT_EQ(receive(lsn, &got, 5000), c.codes[i]) << c.property << " #" << i;
            EXPECT_EQ(got.size(), c.lengths[i]) << c.property << " #" << i;
        }
        std::string got;
        EXPECT_EQ(receive(lsn, &got, 10), NB_ILLEGAL_LSN) << c.property;
        if (!c.reset)
            ::close(s);
        ASSERT_EQ(post_listen(&listen_, "SERVER", star()), NB_OK);
    }
}

TEST_F(MisbehavingPeerTest, AMessageOf200000BytesIsCutAtTheLengthFieldsLimit) {
    int s = raw_connect(ports_.session);
    raw_send(s, raw_request(nb("SERVER"), nb("RAW")));
    ASSERT_EQ(raw_read(s, 4), (Bytes{0x82, 0x00, 0x00, 0x00}));
    ASSERT_EQ(wait_done(listen_), NB_OK);
    // The length field says 0x1FFFF, the most it can; the sender goes on to 200000 bytes, so the
    // rest reads as a packet header of type 'm'.
    std::thread sender([&] {
        // The layer resets the connection once it reads past the message: sends may fail then.
        const Bytes bytes = Bytes{0x00, 0x01, 0xFF, 0xFF} + Bytes(200000, 'm');
        (void)::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(s, SHUT_WR);
    });
    std::size_t message = 0;
    std::vector<std::uint8_t> codes;
    std::uint8_t code;
    do {
        std::string got;
        code = receive(listen_.ncb_lsn, &got, 5000);
        codes.push_back(code);
        if (code == NB_OK || code == NB_MESSAGE_INCOMPLETE)
            message += got.size();
    } while (code == NB_OK || code == NB_MESSAGE_INCOMPLETE);
    sender.join();
    ::close(s);
    EXPECT_EQ(message, 0x1FFFFu);
    ASSERT_EQ(codes.size(), 28u);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), NB_MESSAGE_INCOMPLETE), 26);
    EXPECT_EQ(codes[26], NB_OK);
    EXPECT_EQ(codes[27], NB_SESSION_ENDED_ABNORMALLY);
}

TEST_F(NetbiosTest, IdleSessionsSendKeepAlives) {
    settings_.keepalive_ms = 50;
    apply();
    ASSERT_EQ(reset(), NB_OK);
    ASSERT_EQ(add_name("SERVER", false), NB_OK);
    NCB listen;
    ASSERT_EQ(post_listen(&listen, "SERVER", star()), NB_OK);
    const int s = raw_connect(ports_.session);
    raw_send(s, raw_request(nb("SERVER"), nb("RAW")));
    EXPECT_EQ(raw_read(s, 4), (Bytes{0x82, 0x00, 0x00, 0x00}));
    EXPECT_EQ(raw_read(s, 8), (Bytes{0x85, 0, 0, 0, 0x85, 0, 0, 0}));
    ::close(s);
}

TEST_F(NetbiosTest, APeerThatHasFinishedGetsNoKeepAlives) {
    // A keep-alive to a socket its owner has closed comes back as a reset.
    settings_.keepalive_ms = 30;
    apply();
    ASSERT_EQ(reset(), NB_OK);
    ASSERT_EQ(add_name("SERVER", false), NB_OK);
    NCB listen;
    ASSERT_EQ(post_listen(&listen, "SERVER", star()), NB_OK);
    const int s = raw_connect(ports_.session);
    raw_send(s, raw_request(nb("SERVER"), nb("RAW")));
    EXPECT_EQ(raw_read(s, 8), (Bytes{0x82, 0, 0, 0, 0x85, 0, 0, 0}));
    ASSERT_EQ(wait_done(listen), NB_OK);
    ::shutdown(s, SHUT_WR);
    std::uint8_t sink[64];
    while (::recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // ten keep-alive intervals
    ASSERT_EQ(hang_up(listen.ncb_lsn), NB_SESSION_CLOSED); // the end was seen, and is told now
    EXPECT_EQ(raw_read(s, 64), Bytes()); // the end of the stream and nothing before it
    ::close(s);
}

TEST_F(NetbiosTest, MalformedDatagramsAreDropped) {
    ASSERT_EQ(reset(), NB_OK);
    std::uint8_t group = 0;
    std::uint8_t user = 0;
    ASSERT_EQ(add_name("ZADOZIV", true, &group), NB_OK);
    ASSERT_EQ(add_name("ZUSER", false, &user), NB_OK);
    Datagram got;
    ASSERT_EQ(got.post(0xFF), NB_OK);
    const auto datagram = [](std::uint8_t type, std::uint8_t flags, const Name& to, const std::string& data) {
        Bytes d{type, flags, 0, 1, 127, 0, 0, 1, 0, 138, 0, 0, 0, 0};
        d = d + encoded(nb("RAW")) + encoded(to) + text(data);
        const std::size_t length = d.size() - 14;
        d[10] = static_cast<std::uint8_t>(length >> 8);
        d[11] = static_cast<std::uint8_t>(length);
        return d;
    };
    Bytes wrong_length = datagram(0x11, 0x02, nb("ZADOZIV"), "length");
    wrong_length[11] ^= 0x10;
    Bytes bad_name = datagram(0x11, 0x02, nb("ZADOZIV"), "name");
    bad_name[15] = '!';
    const Bytes junk[] = {
        Bytes{},
        Bytes{0x11},
        text("not a datagram at all"),
        datagram(0x11, 0x03, nb("ZADOZIV"), "first fragment"),
        datagram(0x11, 0x00, nb("ZADOZIV"), "later fragment"),
        datagram(0x12, 0x02, nb("ZADOZIV"), "broadcast"),
        datagram(0x13, 0x02, nb("ZADOZIV"), "error"),
        datagram(0x10, 0x02, nb("ZADOZIV"), "unique to a group name"),
        datagram(0x11, 0x02, nb("ZUSER"), "group to a unique name"),
        datagram(0x11, 0x02, nb("NOBODY"), "unknown name"),
        wrong_length,
        bad_name,
        Bytes(2000, 0x11),
    };
    for (const Bytes& b : junk)
        raw_udp(ports_.datagram, b);
    raw_udp(ports_.datagram, datagram(0x11, 0x02, nb("ZADOZIV"), "EVENT 1 1 good"));
    ASSERT_EQ(wait_done(got.ncb), NB_OK);
    EXPECT_EQ(got.data(), "EVENT 1 1 good");
    EXPECT_EQ(std::memcmp(got.ncb.ncb_callname, nb("RAW").data(), 16), 0);
}

TEST_F(NetbiosTest, NameQueriesAreAnsweredOnlyForOwnNames) {
    ASSERT_EQ(reset(), NB_OK);
    ASSERT_EQ(add_name("ZADOZIV", true), NB_OK);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval t{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    a.sin_port = htons(static_cast<std::uint16_t>(ports_.name));
    const auto query = [](std::uint8_t id, const Name& name) {
        return Bytes{0x00, id, 0x01, 0x10, 0x00, 0x01, 0, 0, 0, 0, 0, 0} + encoded(name) + Bytes{0x00, 0x20, 0x00, 0x01};
    };
    Bytes pointer_loop = Bytes{0x00, 9, 0x01, 0x10, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0x00, 0x20, 0x00, 0x01};
    const Bytes sent[] = {text("junk"), Bytes{}, pointer_loop, query(1, nb("NOBODY")), query(2, nb("ZADOZIV"))};
    for (const Bytes& b : sent)
        ::sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::uint8_t response[600];
    const long n = ::recv(s, response, sizeof response, 0);
    ::close(s);
    ASSERT_EQ(n, static_cast<long>(NBNS_RESPONSE_SIZE));
    NbnsPacket p;
    ASSERT_TRUE(nbns_decode(response, static_cast<std::size_t>(n), &p));
    EXPECT_EQ(p.id, 2); // nothing for the name nobody has
    ASSERT_EQ(p.addresses.size(), 1u);
    EXPECT_TRUE(p.addresses[0].group);
    EXPECT_EQ(p.addresses[0].address, 0x7F000001u);
}

} // namespace
