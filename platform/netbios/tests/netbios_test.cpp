// The NCB commands of one process over loopback: both ends of each session are this process,
// meeting through the session port, so every exchange crosses the real wire format.
#include "platform/netbios/netbios.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include <poll.h>

#include "platform/netbios/tests/netbios_fixture.h"

namespace {

using namespace nbtest;

TEST_F(NetbiosTest, EnumeratesTheConfiguredLanasInOrder) {
    start("3=127.0.0.1/127.255.255.255;0=lo;7=127.0.0.2");
    LanaEnum lanas{};
    NCB n = make(NCBENUM);
    n.ncb_buffer = reinterpret_cast<unsigned char*>(&lanas);
    n.ncb_length = sizeof lanas;
    ASSERT_EQ(Netbios(&n), NB_OK);
    ASSERT_EQ(lanas.length, 3);
    EXPECT_EQ(lanas.lana[0], 3);
    EXPECT_EQ(lanas.lana[1], 0);
    EXPECT_EQ(lanas.lana[2], 7);

    std::uint8_t small[2] = {};
    n = make(NCBENUM);
    n.ncb_buffer = small;
    n.ncb_length = sizeof small;
    EXPECT_EQ(Netbios(&n), NB_MESSAGE_INCOMPLETE);
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(small[1], 3);
}

TEST_F(NetbiosTest, RefusedCommandsTable) {
    const auto run = [](NCB n) { return Netbios(&n); };
    NCB add = make(NCBADDNAME);
    std::memcpy(add.ncb_name, nb("ZUSER").data(), 16);
    EXPECT_EQ(run(add), NB_ENVIRONMENT_UNDEFINED_RESET_REQUIRED);
    NCB other_lana = add;
    other_lana.ncb_lana_num = 5;
    EXPECT_EQ(run(other_lana), NB_INVALID_ADAPTER_NUMBER);
    ASSERT_EQ(reset(), NB_OK);
    EXPECT_EQ(run(make(0x7F)), NB_INVALID_COMMAND);
    NCB hangup = make(NCBHANGUP);
    hangup.ncb_lsn = 9;
    EXPECT_EQ(run(hangup), NB_ILLEGAL_LSN);
    NCB receive = make(NCBRECV);
    receive.ncb_lsn = 9;
    EXPECT_EQ(run(receive), NB_ILLEGAL_LSN);
    NCB datagram = make(NCBDGSEND);
    datagram.ncb_num = 33;
    EXPECT_EQ(run(datagram), NB_ILLEGAL_NAME_NUMBER);
    NCB enumerate = make(NCBENUM);
    EXPECT_EQ(run(enumerate), NB_ILLEGAL_BUFFER_LENGTH);
    NCB cancel = make(NCBCANCEL);
    EXPECT_EQ(run(cancel), NB_ILLEGAL_BUFFER_ADDRESS);
    // Asynchronous refusals return the code at once and leave it in both fields.
    NCB async = make(NCBRECV | ASYNCH);
    async.ncb_lsn = 9;
    EXPECT_EQ(Netbios(&async), NB_ILLEGAL_LSN);
    EXPECT_EQ(async.ncb_retcode, NB_ILLEGAL_LSN);
    EXPECT_EQ(ncb_completion(&async), NB_ILLEGAL_LSN);
    EXPECT_EQ(Netbios(nullptr), NB_INVALID_NCB_ADDRESS_OR_LENGTH);
}

TEST_F(NetbiosTest, NameTable) {
    ASSERT_EQ(reset(0, 0, 3), NB_OK);
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    ASSERT_EQ(add_name("ZUSER", false, &first), NB_OK);
    ASSERT_EQ(add_name("ZADOZIV", true, &second), NB_OK);
    EXPECT_NE(first, 0);
    EXPECT_NE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(add_name("ZUSER", false), NB_DUPLICATE_LOCAL_NAME);
    EXPECT_EQ(add_name("ZUSER", true), NB_DUPLICATE_LOCAL_NAME);
    EXPECT_EQ(add_name("*ANY", false), NB_NAME_NOT_FOUND_OR_ILLEGAL);
    EXPECT_EQ(add_name("", false), NB_NAME_NOT_FOUND_OR_ILLEGAL);
    ASSERT_EQ(add_name("THIRD", false), NB_OK);
    EXPECT_EQ(add_name("FOURTH", false), NB_NAME_TABLE_FULL);
    EXPECT_EQ(delete_name("NOBODY"), NB_NAME_NOT_FOUND_OR_ILLEGAL);
    EXPECT_EQ(delete_name("ZUSER"), NB_OK);
    EXPECT_EQ(delete_name("ZUSER"), NB_NAME_NOT_FOUND_OR_ILLEGAL);
    std::uint8_t again = 0;
    EXPECT_EQ(add_name("ZUSER", false, &again), NB_OK);
    EXPECT_NE(again, first); // numbers are not reused at once
    // A reset forgets every name.
    ASSERT_EQ(reset(), NB_OK);
    EXPECT_EQ(add_name("ZUSER", false), NB_OK);
}

// Messages of every size reach the other end whole, one receive per message when the buffer is
// big enough, otherwise in pieces: NB_MESSAGE_INCOMPLETE with a full buffer until the last.
TEST_F(NetbiosTest, MessagesArriveWholeOrInPieces) {
    const Pair p = connect_pair();
    struct Case {
        std::size_t size;
        std::size_t buffer;
    };
    const Case cases[] = {{10, 5000}, {600, 5000}, {8196, 8196}, {804, 5000}, {0, 5000},
                          {9000, 520}, {65535, 5000}, {520, 520}, {521, 520}};
    for (const Case& c : cases) {
        std::string message(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i)
            message[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(send(p.client, message), NB_OK) << c.size;
        std::string got;
        std::uint8_t code;
        int pieces = 0;
        do {
            std::string piece;
            code = receive(p.server, &piece, c.buffer);
            got += piece;
            ++pieces;
            if (code == NB_MESSAGE_INCOMPLETE) {
                EXPECT_EQ(piece.size(), c.buffer);
            }
        } while (code == NB_MESSAGE_INCOMPLETE);
        EXPECT_EQ(code, NB_OK) << c.size;
        EXPECT_EQ(got, message) << c.size;
        EXPECT_EQ(pieces, c.size == 0 ? 1 : static_cast<int>((c.size + c.buffer - 1) / c.buffer)) << c.size;
    }
    // And the other way, several messages queued before the receives.
    ASSERT_EQ(send(p.server, std::string("Y\0", 2)), NB_OK);
    ASSERT_EQ(send(p.server, std::string(9000, 'x')), NB_OK);
    std::string got;
    EXPECT_EQ(receive(p.client, &got, 5000), NB_OK);
    EXPECT_EQ(got, std::string("Y\0", 2));
    EXPECT_EQ(receive(p.client, &got, 9000), NB_OK);
    EXPECT_EQ(got, std::string(9000, 'x'));
}

TEST_F(NetbiosTest, HangUpEndsThePeersReceiveWithSessionClosed) {
    const Pair p = connect_pair();
    std::vector<unsigned char> buffer(5000);
    NCB waiting = make(NCBRECV | ASYNCH);
    waiting.ncb_lsn = p.server;
    waiting.ncb_buffer = buffer.data();
    waiting.ncb_length = 5000;
    ASSERT_EQ(Netbios(&waiting), NB_OK);
    EXPECT_EQ(ncb_completion(&waiting), NB_COMMAND_PENDING);
    EXPECT_EQ(hang_up(p.client), NB_OK);
    EXPECT_EQ(wait_done(waiting), NB_SESSION_CLOSED);
    // The end was told: the session is gone on both sides.
    std::string got;
    EXPECT_EQ(receive(p.server, &got, 10), NB_ILLEGAL_LSN);
    EXPECT_EQ(hang_up(p.client), NB_ILLEGAL_LSN);
}

TEST_F(NetbiosTest, AnEndSeenWithoutReceiveIsToldToTheNextCommand) {
    const Pair p = connect_pair();
    ASSERT_EQ(send(p.client, "last words"), NB_OK);
    ASSERT_EQ(hang_up(p.client), NB_OK);
    std::string got;
    EXPECT_EQ(receive(p.server, &got, 100), NB_OK); // what came before the end is kept
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(receive(p.server, &got, 100), NB_SESSION_CLOSED);
    EXPECT_EQ(receive(p.server, &got, 100), NB_ILLEGAL_LSN);
}

TEST_F(NetbiosTest, LocalHangUpEndsOwnReceivesAndWaitsForSends) {
    const Pair p = connect_pair();
    std::vector<unsigned char> buffer(10);
    NCB waiting = make(NCBRECV | ASYNCH);
    waiting.ncb_lsn = p.client;
    waiting.ncb_buffer = buffer.data();
    waiting.ncb_length = 10;
    ASSERT_EQ(Netbios(&waiting), NB_OK);
    const std::string big(60000, 'q');
    NCB sending = make(NCBSEND | ASYNCH);
    sending.ncb_lsn = p.client;
    sending.ncb_buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(big.data()));
    sending.ncb_length = static_cast<std::uint16_t>(big.size());
    ASSERT_EQ(Netbios(&sending), NB_OK);
    ASSERT_EQ(hang_up(p.client), NB_OK);
    EXPECT_EQ(wait_done(waiting), NB_SESSION_CLOSED);
    EXPECT_EQ(wait_done(sending), NB_OK);
    std::string got;
    EXPECT_EQ(receive(p.server, &got, 60000), NB_OK);
    EXPECT_EQ(got, big);
    EXPECT_EQ(receive(p.server, &got, 10), NB_SESSION_CLOSED);
}

TEST_F(NetbiosTest, CallFailuresTable) {
    ASSERT_EQ(reset(), NB_OK);
    ASSERT_EQ(add_name("CLIENT", false), NB_OK);
    ASSERT_EQ(add_name("IDLE", false), NB_OK);
    ASSERT_EQ(add_name("PICKY", false), NB_OK);
    NCB listen;
    ASSERT_EQ(post_listen(&listen, "PICKY", nb("FRIEND")), NB_OK);
    struct Case {
        const char* to;
        const char* from;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"NOBODY", "CLIENT", NB_CANNOT_FIND_CALLED_NAME},     // no answer to the name query
        {"IDLE", "CLIENT", NB_SESSION_OPEN_REJECTED},         // owner without a listen
        {"PICKY", "CLIENT", NB_SESSION_OPEN_REJECTED},        // listen for another caller
        {"IDLE", "STRANGER", NB_NAME_NOT_FOUND_OR_ILLEGAL},   // calling name not ours
    };
    for (const Case& c : cases) {
        std::uint8_t lsn = 0;
        EXPECT_EQ(call(c.to, c.from, &lsn), c.code) << c.to << " from " << c.from;
    }
    EXPECT_EQ(ncb_completion(&listen), NB_COMMAND_PENDING); // the refused calls left it waiting
    ASSERT_EQ(add_name("FRIEND", false), NB_OK);
    std::uint8_t lsn = 0;
    EXPECT_EQ(call("PICKY", "FRIEND", &lsn), NB_OK);
    EXPECT_EQ(wait_done(listen), NB_OK);
}

TEST_F(NetbiosTest, ReceiveTimeOutLeavesTheSessionOpen) {
    const Pair p = connect_pair(2, 0);
    std::string got;
    EXPECT_EQ(receive(p.server, &got, 100), NB_COMMAND_TIMED_OUT);
    ASSERT_EQ(send(p.client, "late"), NB_OK);
    EXPECT_EQ(receive(p.server, &got, 100), NB_OK);
    EXPECT_EQ(got, "late");
}

TEST_F(NetbiosTest, SendTimeOutEndsTheSession) {
    // The server never receives, so its socket buffers fill and a send finally waits too long.
    const Pair p = connect_pair(0, 1);
    const std::string block(65535, 's');
    std::uint8_t code = NB_OK;
    for (int i = 0; i < 2000 && code == NB_OK; ++i)
        code = send(p.client, block);
    EXPECT_EQ(code, NB_COMMAND_TIMED_OUT);
    std::string got;
    EXPECT_EQ(send(p.client, "x"), NB_SESSION_ENDED_ABNORMALLY);
    EXPECT_EQ(send(p.client, "x"), NB_ILLEGAL_LSN);
}

TEST_F(NetbiosTest, CancelTable) {
    const Pair p = connect_pair();
    std::vector<unsigned char> buffer(10);
    NCB receiving = make(NCBRECV | ASYNCH);
    receiving.ncb_lsn = p.server;
    receiving.ncb_buffer = buffer.data();
    receiving.ncb_length = 10;
    ASSERT_EQ(Netbios(&receiving), NB_OK);
    NCB listening;
    ASSERT_EQ(post_listen(&listening, "SERVER", star()), NB_OK);
    NCB added = make(NCBADDNAME);
    std::memcpy(added.ncb_name, nb("OTHER").data(), 16);
    ASSERT_EQ(Netbios(&added), NB_OK);

    const auto cancel = [](NCB* target) {
        NCB c = make(NCBCANCEL);
        c.ncb_buffer = reinterpret_cast<unsigned char*>(target);
        return Netbios(&c);
    };
    EXPECT_EQ(cancel(&receiving), NB_OK);
    EXPECT_EQ(ncb_completion(&receiving), NB_COMMAND_CANCELED);
    EXPECT_EQ(cancel(&listening), NB_OK);
    EXPECT_EQ(ncb_completion(&listening), NB_COMMAND_CANCELED);
    EXPECT_EQ(cancel(&receiving), NB_CMD_COMPLETED_DURING_CANCEL);
    EXPECT_EQ(cancel(&added), NB_CMD_COMPLETED_DURING_CANCEL);
    // The session outlived the cancelled receive.
    ASSERT_EQ(send(p.client, "still here"), NB_OK);
    std::string got;
    EXPECT_EQ(receive(p.server, &got, 100), NB_OK);
    EXPECT_EQ(got, "still here");
}

TEST_F(NetbiosTest, AWaitingSynchronousReceiveEndsWhenAnotherThreadEndsIt) {
    struct Case {
        const char* action;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"cancel", NB_COMMAND_CANCELED},
        {"hang up", NB_SESSION_CLOSED},
        {"peer hangs up", NB_SESSION_CLOSED},
        {"reset", NB_COMMAND_CANCELED},
        {"message", NB_OK},
    };
    for (const Case& c : cases) {
        const Pair p = connect_pair();
        std::vector<unsigned char> buffer(100);
        NCB n = make(NCBRECV);
        n.ncb_lsn = p.server;
        n.ncb_buffer = buffer.data();
        n.ncb_length = 100;
        std::uint8_t code = 0xEE;
        std::thread receiver([&] { code = Netbios(&n); });
        for (int i = 0; i < 5000 && ncb_completion(&n) != NB_COMMAND_PENDING; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string action = c.action;
        if (action == "cancel") {
            NCB cancel = make(NCBCANCEL);
            cancel.ncb_buffer = reinterpret_cast<unsigned char*>(&n);
            EXPECT_EQ(Netbios(&cancel), NB_OK);
        } else if (action == "hang up") {
            EXPECT_EQ(hang_up(p.server), NB_OK);
        } else if (action == "peer hangs up") {
            EXPECT_EQ(hang_up(p.client), NB_OK);
        } else if (action == "reset") {
            EXPECT_EQ(reset(), NB_OK);
        } else {
            EXPECT_EQ(send(p.client, "hello"), NB_OK);
        }
        receiver.join();
        EXPECT_EQ(code, c.code) << c.action;
    }
}

std::mutex post_lock;
std::vector<std::thread::id> post_threads;
std::uint8_t post_nested_code = 0xEE;

void post_routine(NCB* ncb) {
    std::lock_guard lock(post_lock);
    post_threads.push_back(std::this_thread::get_id());
    // A synchronous command from inside a post routine: the reply on the same session.
    NCB answer = make(NCBSEND);
    answer.ncb_lsn = ncb->ncb_lsn;
    static unsigned char text[] = "answer";
    answer.ncb_buffer = text;
    answer.ncb_length = sizeof text;
    post_nested_code = Netbios(&answer);
}

TEST_F(NetbiosTest, PostRoutinesRunOnTheLayersThreadAndMayCallSynchronously) {
    const Pair p = connect_pair();
    post_threads.clear();
    std::vector<unsigned char> buffer(100);
    NCB receiving = make(NCBRECV | ASYNCH);
    receiving.ncb_lsn = p.server;
    receiving.ncb_buffer = buffer.data();
    receiving.ncb_length = 100;
    receiving.ncb_post = post_routine;
    ASSERT_EQ(Netbios(&receiving), NB_OK);
    ASSERT_EQ(send(p.client, "question"), NB_OK);
    std::string got;
    ASSERT_EQ(receive(p.client, &got, 100), NB_OK);
    EXPECT_EQ(got, std::string("answer", 7));
    std::lock_guard lock(post_lock);
    ASSERT_EQ(post_threads.size(), 1u);
    EXPECT_NE(post_threads[0], std::this_thread::get_id());
    EXPECT_EQ(post_nested_code, NB_OK);
    EXPECT_EQ(receiving.ncb_length, 8);
}

TEST_F(NetbiosTest, AsynchronousCompletionSetsTheEvent) {
    const Pair p = connect_pair();
    NcbEvent event;
    std::vector<unsigned char> buffer(100);
    NCB receiving = make(NCBRECV | ASYNCH);
    receiving.ncb_lsn = p.server;
    receiving.ncb_buffer = buffer.data();
    receiving.ncb_length = 100;
    receiving.ncb_event = &event;
    ASSERT_EQ(Netbios(&receiving), NB_OK);
    EXPECT_FALSE(event.wait(0));
    ASSERT_EQ(send(p.client, "ping"), NB_OK);
    EXPECT_TRUE(event.wait(5000));
    EXPECT_EQ(ncb_completion(&receiving), NB_OK);
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

// ---- sessions read on the caller's loop ----

// The server end's asynchronous receive, read through the session's descriptor.
struct LoopReceive {
    NCB ncb{};
    NcbEvent event;
    unsigned char buffer[5000];

    void post(std::uint8_t lsn) {
        ncb = make(NCBRECV | ASYNCH);
        ncb.ncb_lsn = lsn;
        ncb.ncb_buffer = buffer;
        ncb.ncb_length = sizeof buffer;
        ncb.ncb_event = &event;
        ASSERT_EQ(Netbios(&ncb), NB_OK);
    }
    // Drives the receive each time the descriptor is readable, until it no longer waits.
    NetbiosDrive drive(int fd) {
        NetbiosDrive result = NetbiosDrive::waiting;
        for (int i = 0; i < 1000 && result == NetbiosDrive::waiting; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                break;
            result = netbios_drive(&ncb);
        }
        return result;
    }
    std::string text() const { return std::string(reinterpret_cast<const char*>(buffer), ncb.ncb_length); }
};

TEST_F(NetbiosTest, ALoopReadSessionCompletesItsReceivesOnTheCallersThread) {
    const Pair p = connect_pair();
    EXPECT_EQ(netbios_watch_session(0, 200), -1);
    EXPECT_EQ(netbios_watch_session(1, p.server), -1);
    const int fd = netbios_watch_session(0, p.server);
    ASSERT_GE(fd, 0);
    LoopReceive r;
    const std::size_t sizes[] = {4, 600, 0, 9000, 65535};
    for (std::size_t size : sizes) {
        std::string message(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            message[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(send(p.client, message), NB_OK) << size;
        std::string got;
        std::uint8_t code;
        do {
            r.post(p.server);
            if (ncb_completion(&r.ncb) == NB_COMMAND_PENDING) {
                ASSERT_EQ(r.drive(fd), NetbiosDrive::completed) << size;
                EXPECT_FALSE(r.event.wait(0)) << "a driven completion is told by the answer alone";
            } else {
                // The rest of a message the descriptor's last read brought.
                EXPECT_TRUE(r.event.wait(0)) << size;
                r.event.reset();
            }
            code = r.ncb.ncb_retcode;
            got += r.text();
        } while (code == NB_MESSAGE_INCOMPLETE);
        EXPECT_EQ(code, NB_OK) << size;
        EXPECT_EQ(got, message) << size;
    }
    // Two messages that came in one read: the second completes its receive as it is posted.
    ASSERT_EQ(send(p.client, "one"), NB_OK);
    ASSERT_EQ(send(p.client, "two"), NB_OK);
    r.post(p.server);
    ASSERT_EQ(r.drive(fd), NetbiosDrive::completed);
    EXPECT_EQ(r.text(), "one");
    r.post(p.server);
    EXPECT_TRUE(r.event.wait(5000));
    EXPECT_EQ(ncb_completion(&r.ncb), NB_OK);
    EXPECT_EQ(r.text(), "two");
    EXPECT_EQ(netbios_drive(&r.ncb), NetbiosDrive::not_waiting);
    // The other way the session works as ever.
    ASSERT_EQ(send(p.server, "answer"), NB_OK);
    std::string got;
    EXPECT_EQ(receive(p.client, &got, 100), NB_OK);
    EXPECT_EQ(got, "answer");
    ::close(fd);
}

TEST_F(NetbiosTest, EndsOfALoopReadSession) {
    struct Case {
        const char* what;
        std::uint8_t rto;
        std::function<void(const Pair&, NCB*)> end;
        NetbiosDrive drive; // what netbios_drive answers once the descriptor is readable or the receive ended
        std::uint8_t code;
    };
    const auto cancel = [](const Pair&, NCB* target) {
        NCB c = make(NCBCANCEL);
        c.ncb_buffer = reinterpret_cast<unsigned char*>(target);
        EXPECT_EQ(Netbios(&c), NB_OK);
    };
    const Case cases[] = {
        {"peer hangs up", 0, [](const Pair& p, NCB*) { EXPECT_EQ(hang_up(p.client), NB_OK); },
         NetbiosDrive::completed, NB_SESSION_CLOSED},
        {"peer sends, then hangs up", 0,
         [](const Pair& p, NCB*) {
             EXPECT_EQ(send(p.client, "last"), NB_OK);
             EXPECT_EQ(hang_up(p.client), NB_OK);
         },
         NetbiosDrive::completed, NB_OK},
        {"receive time-out", 2, [](const Pair&, NCB*) {}, NetbiosDrive::not_waiting, NB_COMMAND_TIMED_OUT},
        {"cancel", 0, cancel, NetbiosDrive::not_waiting, NB_COMMAND_CANCELED},
        {"local hang-up", 0, [](const Pair& p, NCB*) { EXPECT_EQ(hang_up(p.server), NB_OK); },
         NetbiosDrive::not_waiting, NB_SESSION_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start("0=127.0.0.1/127.255.255.255");
        const Pair p = connect_pair(c.rto);
        const int fd = netbios_watch_session(0, p.server);
        ASSERT_GE(fd, 0);
        LoopReceive r;
        r.post(p.server);
        c.end(p, &r.ncb);
        if (c.drive == NetbiosDrive::completed) {
            EXPECT_EQ(r.drive(fd), NetbiosDrive::completed);
            EXPECT_FALSE(r.event.wait(0));
        } else {
            // Ended on the layer's side: told through the event, as ever.
            EXPECT_TRUE(r.event.wait(5000));
            EXPECT_EQ(netbios_drive(&r.ncb), NetbiosDrive::not_waiting);
        }
        EXPECT_EQ(ncb_completion(&r.ncb), c.code);
        ::close(fd);
    }
}

TEST_F(NetbiosTest, ResetEndsSessionsAndCommands) {
    const Pair p = connect_pair();
    NCB listening;
    ASSERT_EQ(post_listen(&listening, "SERVER", star()), NB_OK);
    std::vector<unsigned char> buffer(10);
    NCB receiving = make(NCBRECV | ASYNCH);
    receiving.ncb_lsn = p.client;
    receiving.ncb_buffer = buffer.data();
    receiving.ncb_length = 10;
    ASSERT_EQ(Netbios(&receiving), NB_OK);
    ASSERT_EQ(reset(), NB_OK);
    EXPECT_EQ(ncb_completion(&listening), NB_COMMAND_CANCELED);
    EXPECT_EQ(ncb_completion(&receiving), NB_COMMAND_CANCELED);
    EXPECT_EQ(delete_name("SERVER"), NB_NAME_NOT_FOUND_OR_ILLEGAL);
    std::string got;
    EXPECT_EQ(receive(p.server, &got, 10), NB_ILLEGAL_LSN);
    // A reset with a non-zero session count frees the LANA: nothing works until the next one.
    NCB free_lana = make(NCBRESET);
    free_lana.ncb_lsn = 1;
    ASSERT_EQ(Netbios(&free_lana), NB_OK);
    EXPECT_EQ(add_name("SERVER", false), NB_ENVIRONMENT_UNDEFINED_RESET_REQUIRED);
}

TEST_F(NetbiosTest, SessionTableLimitCountsListensAndSessions) {
    ASSERT_EQ(reset(0, 2), NB_OK);
    ASSERT_EQ(add_name("SERVER", false), NB_OK);
    ASSERT_EQ(add_name("CLIENT", false), NB_OK);
    NCB first;
    ASSERT_EQ(post_listen(&first, "SERVER", star()), NB_OK);
    std::uint8_t lsn = 0;
    ASSERT_EQ(call("SERVER", "CLIENT", &lsn), NB_OK); // two sessions now
    NCB second;
    ASSERT_EQ(post_listen(&second, "SERVER", star()), NB_OK);
    EXPECT_EQ(wait_done(second), NB_LOCAL_SESSION_TABLE_FULL);
    EXPECT_EQ(call("SERVER", "CLIENT", &lsn), NB_LOCAL_SESSION_TABLE_FULL);
}

TEST_F(NetbiosTest, DeletingANameInUseWaitsForItsLastSession) {
    const Pair p = connect_pair();
    NCB listening;
    ASSERT_EQ(post_listen(&listening, "SERVER", star()), NB_OK);
    EXPECT_EQ(delete_name("SERVER"), NB_NAME_HAS_ACTIVE_SESSIONS);
    EXPECT_EQ(ncb_completion(&listening), NB_NAME_DELETED);
    EXPECT_EQ(post_listen(&listening, "SERVER", star()), NB_NAME_NOT_FOUND_OR_ILLEGAL);
    EXPECT_EQ(add_name("SERVER", false), NB_DUPLICATE_LOCAL_NAME);
    ASSERT_EQ(send(p.client, "still served"), NB_OK);
    std::string got;
    EXPECT_EQ(receive(p.server, &got, 100), NB_OK);
    ASSERT_EQ(hang_up(p.server), NB_OK);
    EXPECT_EQ(add_name("SERVER", false), NB_OK);
}

TEST_F(NetbiosTest, SessionStatus) {
    const Pair p = connect_pair();
    NCB listening;
    ASSERT_EQ(post_listen(&listening, "SERVER", star()), NB_OK);
    std::uint8_t num = 0;
    ASSERT_EQ(add_name("GROUP", true, &num), NB_OK);
    std::vector<unsigned char> dbuffer(10);
    NCB datagram = make(NCBDGRECV | ASYNCH);
    datagram.ncb_num = num;
    datagram.ncb_buffer = dbuffer.data();
    datagram.ncb_length = 10;
    ASSERT_EQ(Netbios(&datagram), NB_OK);

    struct Status {
        SessionHeader header;
        SessionBuffer sessions[4];
    } status{};
    NCB n = make(NCBSSTAT);
    std::memcpy(n.ncb_name, nb("SERVER").data(), 16);
    n.ncb_buffer = reinterpret_cast<unsigned char*>(&status);
    n.ncb_length = sizeof status;
    ASSERT_EQ(Netbios(&n), NB_OK);
    ASSERT_EQ(status.header.num_sess, 2); // the session and the listen
    EXPECT_EQ(status.sessions[0].lsn, p.server);
    EXPECT_EQ(status.sessions[0].state, SESSION_ESTABLISHED);
    EXPECT_EQ(std::memcmp(status.sessions[0].local_name, nb("SERVER").data(), 16), 0);
    EXPECT_EQ(std::memcmp(status.sessions[0].remote_name, nb("CLIENT").data(), 16), 0);
    EXPECT_EQ(status.sessions[1].state, LISTEN_OUTSTANDING);

    std::memcpy(n.ncb_name, nb("GROUP").data(), 16);
    n.ncb_length = sizeof status;
    ASSERT_EQ(Netbios(&n), NB_OK);
    EXPECT_EQ(status.header.num_sess, 0);
    EXPECT_EQ(status.header.rcv_dg_outstanding, 1);

    n.ncb_name[0] = '*';
    n.ncb_length = sizeof(SessionHeader) + sizeof(SessionBuffer);
    EXPECT_EQ(Netbios(&n), NB_MESSAGE_INCOMPLETE); // three records, room for one
    EXPECT_EQ(status.header.num_sess, 3);
    std::memcpy(n.ncb_name, nb("NOBODY").data(), 16);
    EXPECT_EQ(Netbios(&n), NB_NAME_NOT_FOUND_OR_ILLEGAL);
    netbios_shutdown(); // the listen and the datagram receive still hold their NCBs
}

TEST_F(NetbiosTest, TwoLanasOnOneNetworkAndOneOnAnother) {
    const Ports other = free_ports();
    start("0=127.0.0.1;1=127.0.0.1;2=127.0.0.1@" + other.text());
    for (std::uint8_t lana : {0, 1, 2})
        ASSERT_EQ(reset(lana), NB_OK);
    ASSERT_EQ(add_name("SERVER", false, nullptr, 0), NB_OK);
    ASSERT_EQ(add_name("CLIENT", false, nullptr, 1), NB_OK);
    ASSERT_EQ(add_name("CLIENT", false, nullptr, 2), NB_OK);
    NCB listen;
    ASSERT_EQ(post_listen(&listen, "SERVER", star(), 0), NB_OK);
    std::uint8_t lsn = 0;
    EXPECT_EQ(call("SERVER", "CLIENT", &lsn, 2), NB_CANNOT_FIND_CALLED_NAME);
    ASSERT_EQ(call("SERVER", "CLIENT", &lsn, 1), NB_OK);
    ASSERT_EQ(wait_done(listen), NB_OK);
    ASSERT_EQ(send(lsn, "across", 1), NB_OK);
    std::string got;
    EXPECT_EQ(receive(listen.ncb_lsn, &got, 100, 0), NB_OK);
    EXPECT_EQ(got, "across");
}

TEST_F(NetbiosTest, LmhostsNamesOwnersTheBroadcastCannotReach) {
    // LANA 1 has name and datagram ports of its own, so its broadcasts never reach LANA 0;
    // both share the session port, on two loopback addresses.
    const Ports other = free_ports();
    const std::string lanas = "0=127.0.0.1;1=127.0.0.2@" + std::to_string(other.name) + "," +
                              std::to_string(other.datagram) + ",";
    const std::string path = ::testing::TempDir() + "/netbios-lmhosts";
    std::ofstream(path) << "# test\n127.0.0.1  server  #PRE\n";
    for (const std::string& lmhosts : {std::string(), path}) {
        netbios_shutdown();
        settings_.lmhosts = lmhosts;
        settings_.lanas = lanas + std::to_string(ports_.session);
        apply();
        ASSERT_EQ(reset(0), NB_OK);
        ASSERT_EQ(reset(1), NB_OK);
        ASSERT_EQ(add_name("SERVER", false, nullptr, 0), NB_OK);
        ASSERT_EQ(add_name("CLIENT", false, nullptr, 1), NB_OK);
        NCB listen;
        ASSERT_EQ(post_listen(&listen, "SERVER", star(), 0), NB_OK);
        std::uint8_t lsn = 0;
        EXPECT_EQ(call("SERVER", "CLIENT", &lsn, 1), lmhosts.empty() ? NB_CANNOT_FIND_CALLED_NAME : NB_OK);
        netbios_shutdown();
    }
    std::remove(path.c_str());
}

TEST_F(NetbiosTest, ConfigurationIsRefusedWhileInUseOrMalformed) {
    ASSERT_EQ(reset(), NB_OK);
    EXPECT_NE(netbios_configure(settings_), "");
    netbios_shutdown();
    NetbiosSettings bad = settings_;
    bad.lanas = "0=";
    EXPECT_NE(netbios_configure(bad), "");
    bad = settings_;
    bad.ports = "1,2";
    EXPECT_NE(netbios_configure(bad), "");
    EXPECT_EQ(netbios_configure(settings_), "");
    EXPECT_EQ(reset(), NB_OK);
}

TEST_F(NetbiosTest, ResetFailsWhenAPortCannotBeHad) {
    // A datagram port held without address reuse (as a foreign program may hold it).
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(ports_.datagram));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(reset(), NB_LANA_SYSTEM_ERROR);
    EXPECT_NE(netbios_lana_failure(0).find(std::to_string(ports_.datagram)), std::string::npos);
    ::close(holder);
    EXPECT_EQ(reset(), NB_OK);
    EXPECT_EQ(netbios_lana_failure(0), "");
}

} // namespace
