/*
 * The NET host transport: one host slot served over NetBIOS sessions, with all of its state in the
 * single global `net`. configure reads the parameters, checks that the lana is present, resets it
 * and allocates the session table; start then registers the two names and posts a listen on every
 * session. poll_op takes each completed listen, records the caller's session and posts a receive.
 * A completed receive reaches serve_receive from on_event or on_session_input, which runs
 * host_session under server_mutex on the NET slot and posts the next receive. answer_op sends to
 * the session in `serving`; a failed session is restarted, and close stops everything and frees
 * the table.
 */
#include "server/hosts/nethost.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "platform/netbios/netbios.h"
#include "server/core/errorsys.h"
#include "server/core/run.h"
#include "server/core/utils.h"

namespace {

using namespace platform;

const char* const SOURCE = "_SOURCE\\host_n";
const char* const FORMAT_TEXT = "HOSTx=NET,system_name,user_name,sessions,lan_number (NET,ZADOZIV,ZUSER,10,0)";
constexpr int NAME_TEXT_MAX = 14;
constexpr int NAME_FIELD_SIZE = 64;
constexpr int DEFAULT_SESSIONS = 20;
// Used as both the receive and the send timeout of every listen.
constexpr std::uint8_t SESSION_TIMEOUT_UNITS = 30;

// One per configured session; its receive block carries first the listen and then the receives,
// and that block's command tells poll_op which stage the session is in.
struct NetSession {
    NCB receive; // listen, then receive
    NCB send;
    // Allocated with NET_RECEIVE_SIZE + 1 bytes, so serve_receive can write the zero right after a
    // message of full length.
    unsigned char* buffer; // NET_RECEIVE_SIZE bytes and room for a terminating zero
    // Answers shorter than NET_SHORT_ANSWER_SIZE are copied here and sent asynchronously, so the
    // caller's text need not outlive the call; wait_send must come before this buffer or `send` is
    // reused.
    unsigned char short_answer[NET_SHORT_ANSWER_SIZE];
    // Set from a completed listen in poll_op and reset to 0 by hang_up; net_session_connected
    // reads it.
    std::uint8_t lsn; // the caller's session, 0 while listening
    // The session's connection as the server loop watches it (while input_watch is not 0): its
    // messages are read and served on the main thread, with no switch to the layer's thread.
    int input_fd;
    // Watch id from the loop in net.watch_loop; input_fd means something only while this is not 0.
    int input_watch;
};

// State of the one NET host; slot_number not 0 marks it configured, and close puts it back to that
// unconfigured state.
struct NetTransport {
    int slot_number = 0; // 1-based, 0: not configured
    char system_name[NAME_FIELD_SIZE] = {};
    char user_name[NAME_FIELD_SIZE] = {};
    int session_count = 0;
    int lana = 0;
    // session_count entries from mem_alloc_zero, null until configure succeeds.
    NetSession* sessions = nullptr;
    // Name numbers answered by register_name; 0 means the name is not registered, and event_op
    // sends nothing while user_number is 0.
    std::uint8_t system_number = 0;
    std::uint8_t user_number = 0;
    // Index of the session whose command is being served; answer_op sends only to it, and -1 means
    // none.
    int serving = -1;
    // The session where the last poll round stopped; the next round begins with it.
    int poll_position = 0;
    // Counted by poll_op; close reports them and net_statistics answers them.
    int hardware_faults = 0;
    int communication_faults = 0;
    // Set by every listen and receive on completion; its descriptor wakes the main loop.
    NcbEvent* event = nullptr;
    // Watch on net.event's descriptor; watch_loop is the loop this watch and every session watch
    // are registered with.
    int watch_id = 0;
    platform::EventLoop* watch_loop = nullptr;
};

NetTransport net;

void report_netbios(int line, std::uint8_t code) {
    error_report(SOURCE, line, ErrorId::net_netbios, code, netbios_return_name(code));
}

// Fills the NCBNAMSZ-byte name field: the text, zero padding, and 0x80 as the last byte; the text
// must leave that last byte free.
void set_name(std::uint8_t* field, const char* text) {
    std::memset(field, 0, NCBNAMSZ);
    std::memcpy(field, text, std::strlen(text));
    field[NCBNAMSZ - 1] = 0x80;
}

// Zeroes the whole block so nothing from an earlier command remains, and takes the lana from
// net.lana, which configure sets before its NCBRESET.
void clear_ncb(NCB* ncb, std::uint8_t command) {
    std::memset(ncb, 0, sizeof *ncb);
    ncb->ncb_command = command;
    ncb->ncb_lana_num = static_cast<std::uint8_t>(net.lana);
}

// ---- configuration ----

// One field up to the next comma; blanks before it are skipped and a blank ends it. An empty field
// keeps the default already in `out`.
const char* scan_field(const char* p, char* out, std::size_t size) {
    // Example: "  SRV X,USR" gives "SRV" (the blank ends the field and " X" is skipped up to the
    // comma) and returns a pointer to "USR"; a longer field is cut to size - 1 characters.
    while (is_blank(static_cast<unsigned char>(*p)))
        ++p;
    std::size_t n = 0;
    const char* start = p;
    while (*p && *p != ',' && !is_blank(static_cast<unsigned char>(*p)))
        ++p;
    if (p > start) {
        n = static_cast<std::size_t>(p - start);
        if (n >= size)
            n = size - 1;
        std::memcpy(out, start, n);
        out[n] = '\0';
    }
    while (*p && *p != ',')
        ++p;
    // At the end of the text the pointer stays on the zero, so later calls get empty fields and
    // keep their defaults.
    return *p == ',' ? p + 1 : p;
}

// Empty text is accepted and leaves *out unchanged; "10" gives 10, while "10x" and "x" answer
// false.
bool scan_number(const char* text, long* out) {
    if (!*text)
        return true;
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0')
        return false;
    *out = n;
    return true;
}

RunDue poll_op();
void answer_op(const char* text, int length);
void event_op(const EventRecord* record);

// Status goes through the slot's HostState; this transport has no per-second work.
constexpr HostOps net_ops = {
    .poll = poll_op,
    .answer = answer_op,
    .status = host_op_status_state,
    .clear_status = host_op_clear_state,
    .unit_second = host_op_nothing,
    .tick = host_op_nothing,
    .event = event_op,
};

void start();

// Defaults are those shown in FORMAT_TEXT.
struct NetParameters {
    char system_name[NAME_FIELD_SIZE] = "ZADOZIV";
    char user_name[NAME_FIELD_SIZE] = "ZUSER";
    long sessions = DEFAULT_SESSIONS;
    long lana = 0;
};

// Reads the parameters; raises 296 and answers false when they are wrong or `second` (one NET
// host per server).
bool read_parameters(const char* parameters, bool second, NetParameters* out) {
    // Start empty so a missing field keeps the default through scan_number.
    char sessions_text[NAME_FIELD_SIZE] = "";
    char lana_text[NAME_FIELD_SIZE] = "";
    const char* p = scan_field(parameters, out->system_name, sizeof out->system_name);
    p = scan_field(p, out->user_name, sizeof out->user_name);
    p = scan_field(p, sessions_text, sizeof sessions_text);
    scan_field(p, lana_text, sizeof lana_text);
    // Example: "SRV,USR,0,0" fails because sessions is 0, and so does any text when `second` is
    // true.
    const bool numbers_ok = scan_number(sessions_text, &out->sessions) && scan_number(lana_text, &out->lana);
    if (second || !numbers_ok || out->sessions <= 0 || out->sessions > NET_SESSIONS_MAX || out->lana < 0 ||
        out->lana > MAX_LANA) {
        error_report(SOURCE, 120, ErrorId::host_settings_format,
                     "NET", parameters, FORMAT_TEXT);
        return false;
    }
    return true;
}

// The lana number's presence is a matter of the NetBIOS layer, found only when the host opens.
void check(const char* parameters, int, bool first) {
    NetParameters read;
    read_parameters(parameters, !first, &read);
}

void configure(const char* parameters, HostSlot* slot, int slot_number) {
    slot->ops = host_ops_nothing;
    slot->transport = nullptr;
    NetParameters read;
    // A NET host already exists when the table is allocated or a slot number is recorded.
    if (!read_parameters(parameters, net.sessions || net.slot_number != 0, &read)) return;
    const char* const system_name = read.system_name;
    const char* const user_name = read.user_name;
    const long sessions = read.sessions;
    const long lana = read.lana;

    // NCBENUM lists the lanas present; the list is joined as "0,3" (say) for the error message
    // when the wanted lana is not among them.
    LanaEnum lanas{};
    NCB ncb{};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<unsigned char*>(&lanas);
    ncb.ncb_length = sizeof lanas;
    std::uint8_t code = Netbios(&ncb);
    if (code != NB_OK) {
        report_netbios(140, code);
        return;
    }
    char list[4 * (MAX_LANA + 1) + 1] = "";
    bool present = false;
    for (int i = 0; i < lanas.length; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, i ? ",%d" : "%d", lanas.lana[i]);
        std::strcat(list, number);
        present = present || lanas.lana[i] == lana;
    }
    if (!present) {
        error_report(SOURCE, 150, ErrorId::net_lana,
                     static_cast<int>(lana), list);
        return;
    }
    net.lana = static_cast<int>(lana);
    clear_ncb(&ncb, NCBRESET);
    if (Netbios(&ncb) != NB_OK) {
        error_report(SOURCE, 160, ErrorId::net_not_present);
        return;
    }
    // An error raised earlier in this open stops before anything is allocated.
    if (error_pending())
        return;

    NcbEvent* event = new (std::nothrow) NcbEvent();
    NetSession* table =
        static_cast<NetSession*>(mem_alloc_zero(sizeof(NetSession) * static_cast<std::size_t>(sessions)));
    // When either allocation fails, what was taken is released and the slot keeps the do-nothing
    // operations.
    if (!event || !table) {
        delete event;
        mem_free(&table);
        return;
    }
    // A failed buffer releases the buffers before it, the table and the event, leaving `net`
    // unconfigured.
    for (long i = 0; i < sessions; ++i) {
        table[i].buffer = static_cast<unsigned char*>(mem_alloc_zero(NET_RECEIVE_SIZE + 1));
        if (!table[i].buffer) {
            for (long j = 0; j < i; ++j)
                mem_free(&table[j].buffer);
            mem_free(&table);
            delete event;
            return;
        }
    }
    // The fields have the same size as NetParameters' fields, so the copies fit.
    std::strcpy(net.system_name, system_name);
    std::strcpy(net.user_name, user_name);
    net.slot_number = slot_number;
    net.session_count = static_cast<int>(sessions);
    net.sessions = table;
    net.event = event;
    net.serving = -1;
    net.poll_position = 0;
    net.hardware_faults = 0;
    net.communication_faults = 0;
    slot->ops = net_ops;
    slot->transport = &net;
    // Runs only after the slot has its operations; a failure in start is reported but the slot
    // keeps net_ops.
    start();
}

// ---- names and sessions ----

// Deletes the name first (a name left by an earlier run), then adds it. 0 when it was not added.
std::uint8_t register_name(const char* name, std::uint8_t command) {
    // Longer names are refused before any NetBIOS call; the answer is the name number from
    // ncb_num.
    if (std::strlen(name) > NAME_TEXT_MAX)
        return 0;
    NCB ncb;
    clear_ncb(&ncb, NCBDELNAME);
    set_name(ncb.ncb_name, name);
    // The result of the delete is ignored: the name need not exist.
    Netbios(&ncb);
    clear_ncb(&ncb, command);
    set_name(ncb.ncb_name, name);
    if (Netbios(&ncb) != NB_OK) {
        report_netbios(200, ncb.ncb_retcode);
        return 0;
    }
    return ncb.ncb_num;
}

void delete_name(const char* name) {
    NCB ncb;
    clear_ncb(&ncb, NCBDELNAME);
    set_name(ncb.ncb_name, name);
    Netbios(&ncb);
}

void unwatch_input(NetSession* s) {
    if (!s->input_watch)
        return;
    if (net.watch_loop)
        net.watch_loop->unwatch(s->input_watch);
    ::close(s->input_fd);
    s->input_watch = 0;
    s->input_fd = -1;
}

void on_session_input(int index);

// With a descriptor the server loop reads the session directly; without one (fd < 0) the layer's
// thread completes the receive and net.event wakes the loop.
void watch_input(int index) {
    NetSession* s = &net.sessions[index];
    if (!net.watch_loop)
        return;
    const int fd = netbios_watch_session(static_cast<std::uint8_t>(net.lana), s->lsn);
    if (fd < 0)
        return; // the layer's thread reads the session and the event tells
    s->input_fd = fd;
    s->input_watch = net.watch_loop->watch(fd, POLLIN, [index](int, short) { on_session_input(index); });
}

// The watch goes first, so the loop never reads a connection that has been hung up.
void hang_up(NetSession* s) {
    unwatch_input(s);
    if (s->lsn == 0)
        return;
    NCB ncb;
    clear_ncb(&ncb, NCBHANGUP);
    ncb.ncb_lsn = s->lsn;
    Netbios(&ncb);
    s->lsn = 0;
}

// NB_OK when the listen is pending (or already complete).
std::uint8_t post_listen(NetSession* s) {
    NCB* ncb = &s->receive;
    clear_ncb(ncb, NCBLISTEN | ASYNCH);
    set_name(ncb->ncb_name, net.system_name);
    set_name(ncb->ncb_callname, "*");
    ncb->ncb_rto = SESSION_TIMEOUT_UNITS;
    ncb->ncb_sto = SESSION_TIMEOUT_UNITS;
    ncb->ncb_event = net.event;
    return Netbios(ncb);
}

// Turns POLLIN back on, which on_session_input switched off after the previous receive.
void post_receive(NetSession* s) {
    NCB* ncb = &s->receive;
    clear_ncb(ncb, NCBRECV | ASYNCH);
    ncb->ncb_lsn = s->lsn;
    ncb->ncb_buffer = s->buffer;
    ncb->ncb_length = NET_RECEIVE_SIZE;
    ncb->ncb_event = net.event;
    Netbios(ncb); // a refusal completes the NCB: the poll restarts the session
    if (s->input_watch)
        net.watch_loop->set_watch_events(s->input_watch, POLLIN);
}

// Polls every 200 microseconds until the previous send has finished, so `send` and short_answer
// can be reused.
void wait_send(NetSession* s) {
    while (ncb_completion(&s->send) == NB_COMMAND_PENDING)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Every session's commands end and the names go; the table stays.
void stop() {
    for (int i = 0; i < net.session_count; ++i) {
        NetSession* s = &net.sessions[i];
        for (NCB* pending : {&s->receive, &s->send}) {
            if (ncb_completion(pending) != NB_COMMAND_PENDING)
                continue;
            NCB cancel;
            clear_ncb(&cancel, NCBCANCEL);
            cancel.ncb_buffer = reinterpret_cast<unsigned char*>(pending);
            Netbios(&cancel);
        }
        hang_up(s);
        wait_send(s);
    }
    if (net.user_number)
        delete_name(net.user_name);
    if (net.system_number)
        delete_name(net.system_name);
    net.user_number = 0;
    net.system_number = 0;
}

// The system name is added as a group name and the user name as a unique one; if the user name
// fails, the system name is removed again so nothing is left registered.
void start() {
    net.system_number = register_name(net.system_name, NCBADDGRNAME);
    if (!net.system_number) {
        error_report(SOURCE, 250, ErrorId::net_server_name,
                     net.system_name);
        return;
    }
    net.user_number = register_name(net.user_name, NCBADDNAME);
    if (!net.user_number) {
        delete_name(net.system_name);
        net.system_number = 0;
        error_report(SOURCE, 260, ErrorId::net_my_name,
                     net.user_name);
        return;
    }
    for (int i = 0; i < net.session_count; ++i) {
        // A failed listen stops the loop; the sessions already listening keep their listens.
        std::uint8_t code = post_listen(&net.sessions[i]);
        if (code != NB_OK) {
            report_netbios(270, code);
            return;
        }
    }
}

// A session that ended or failed: the caller (a receive that failed or a message cut short
// included) is hung up, so nothing it sent later is read as a new command, and the session
// listens again.
void restart(NetSession* s) {
    hang_up(s);
    wait_send(s);
    std::uint8_t code = post_listen(s);
    if (code != NB_OK) {
        report_netbios(300, code);
        stop();
        start();
    }
}

bool serve_receive(int index);

// netbios_drive advances the receive from the descriptor; waiting means the message is not
// complete yet.
void on_session_input(int index) {
    NetSession* s = &net.sessions[index];
    const NetbiosDrive result = netbios_drive(&s->receive);
    if (result == NetbiosDrive::waiting)
        return;
    if (result == NetbiosDrive::completed && s->receive.ncb_retcode == NB_OK && serve_receive(index))
        return;
    // No receive to read for until the next is posted; a failed one restarts the session in
    // the poll.
    if (s->input_watch)
        net.watch_loop->set_watch_events(s->input_watch, 0);
}

// Resets first, so a completion arriving during the scan sets the event again; only completed
// receives are served here, and listens are left to poll_op. The scan ends early when slot_number
// drops to 0.
void on_event(int, short) {
    net.event->reset();
    for (int i = 0; i < net.session_count && net.slot_number; ++i) {
        const NCB* r = &net.sessions[i].receive;
        if (r->ncb_command == (NCBRECV | ASYNCH) && ncb_completion(r) == NB_OK)
            serve_receive(i);
    }
}

// Moves the watches when server_loop() changes; with no loop, every session descriptor is closed
// and its watch cleared.
void watch_event() {
    platform::EventLoop* loop = server_loop();
    if (net.watch_id && net.watch_loop == loop)
        return;
    if (net.watch_id && net.watch_loop)
        net.watch_loop->unwatch(net.watch_id);
    for (int i = 0; i < net.session_count; ++i) {
        NetSession* s = &net.sessions[i];
        if (!s->input_watch)
            continue;
        if (net.watch_loop)
            net.watch_loop->unwatch(s->input_watch);
        s->input_watch = loop ? loop->watch(s->input_fd, POLLIN, [i](int, short) { on_session_input(i); }) : 0;
        if (!s->input_watch) {
            ::close(s->input_fd);
            s->input_fd = -1;
        }
    }
    net.watch_id = 0;
    net.watch_loop = loop;
    if (loop)
        net.watch_id = loop->watch(net.event->fd(), POLLIN, on_event);
}

// Handles at most one session per call and answers RUN_NOW after it, so the next poll continues
// the round.
RunDue poll_op() {
    if (!net.sessions || !net.event)
        return RUN_ON_MESSAGE;
    watch_event();
    const int n = net.session_count;
    for (int i = 0; i < n; ++i) {
        // Example: n = 5 and poll_position 3 give the order 3, 4, 0, 1, 2.
        const int k = (net.poll_position + i) % n;
        NetSession* s = &net.sessions[k];
        const std::uint8_t code = ncb_completion(&s->receive);
        const std::uint8_t command = s->receive.ncb_command & static_cast<std::uint8_t>(~ASYNCH);
        // Pending blocks and completed receives are skipped: the receives are served through
        // on_event or on_session_input.
        if (code == NB_COMMAND_PENDING || (code == NB_OK && command == NCBRECV))
            continue;
        net.poll_position = k;
        if (code == NB_OK && command == NCBLISTEN) {
            s->lsn = s->receive.ncb_lsn;
            watch_input(k);
            post_receive(s);
            return RUN_NOW;
        }
        // Any other completion counts as a fault or is reported, and the session is hung up and
        // listens again.
        if (code == NB_OK)
            ++net.hardware_faults;
        else if (code == NB_ILLEGAL_LSN)
            ++net.communication_faults;
        else if (code == NB_SESSION_ENDED_ABNORMALLY)
            ++net.hardware_faults;
        else if (code != NB_SESSION_CLOSED)
            report_netbios(330, code);
        restart(s);
        return RUN_NOW;
    }
    return RUN_ON_MESSAGE;
}

// Answers of NET_SHORT_ANSWER_SIZE bytes or more are sent synchronously from the caller's text in
// pieces of at most NET_ANSWER_PIECE bytes; with length = 2 * NET_ANSWER_PIECE + 10 that is three
// sends, the last of 10 bytes.
void answer_op(const char* text, int length) {
    if (net.serving < 0 || net.serving >= net.session_count || length <= 0)
        return;
    NetSession* s = &net.sessions[net.serving];
    wait_send(s);
    if (length >= NET_SHORT_ANSWER_SIZE) {
        for (int sent = 0; sent < length;) {
            const int piece = length - sent < NET_ANSWER_PIECE ? length - sent : NET_ANSWER_PIECE;
            clear_ncb(&s->send, NCBSEND);
            s->send.ncb_lsn = s->lsn;
            s->send.ncb_buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(text + sent));
            s->send.ncb_length = static_cast<std::uint16_t>(piece);
            const std::uint8_t code = Netbios(&s->send);
            if (code != NB_OK) {
                report_netbios(360, code);
                return;
            }
            sent += piece;
        }
        return;
    }
    // Shorter answers are copied and sent asynchronously; wait_send above has already let the
    // previous send finish.
    std::memcpy(s->short_answer, text, static_cast<std::size_t>(length));
    clear_ncb(&s->send, NCBSEND | ASYNCH);
    s->send.ncb_lsn = s->lsn;
    s->send.ncb_buffer = s->short_answer;
    s->send.ncb_length = static_cast<std::uint16_t>(length);
    const std::uint8_t code = Netbios(&s->send);
    if (code != NB_OK)
        report_netbios(380, code);
}

// Runs inside server_yield without server_mutex: uses the user name and a control block of its own.
void event_op(const EventRecord* record) {
    if (!net.user_number)
        return;
    char text[NET_SHORT_ANSWER_SIZE + 32];
    // The unit goes out 1-based, and the text includes its terminating zero (length + 1).
    const int length = std::snprintf(text, sizeof text, "EVENT %d %d %s", record->event, record->unit + 1, record->text);
    NCB ncb;
    clear_ncb(&ncb, NCBDGSEND);
    ncb.ncb_num = net.user_number;
    set_name(ncb.ncb_callname, net.system_name);
    ncb.ncb_buffer = reinterpret_cast<unsigned char*>(text);
    ncb.ncb_length = static_cast<std::uint16_t>(length + 1);
    if (Netbios(&ncb) != NB_OK)
        report_netbios(400, ncb.ncb_retcode);
}

// Watches go first; stop then ends the commands, and NCBRESET frees the lana before the buffers
// and the table are released.
void close(HostSlot* slot) {
    for (int i = 0; i < net.session_count; ++i)
        unwatch_input(&net.sessions[i]);
    if (net.watch_id && net.watch_loop)
        net.watch_loop->unwatch(net.watch_id);
    net.watch_id = 0;
    net.watch_loop = nullptr;
    if (net.sessions) {
        stop();
        // Frees the LANA: nothing of this process on it refers to the table any more.
        NCB ncb;
        clear_ncb(&ncb, NCBRESET);
        ncb.ncb_lsn = 1;
        Netbios(&ncb);
        for (int i = 0; i < net.session_count; ++i)
            mem_free(&net.sessions[i].buffer);
        mem_free(&net.sessions);
    }
    delete net.event;
    net.event = nullptr;
    if (net.hardware_faults || net.communication_faults)
        error_message(SOURCE, 450, ErrorId::net_statistics,
                      net.hardware_faults, net.communication_faults);
    net.slot_number = 0;
    net.session_count = 0;
    net.serving = -1;
    slot->transport = nullptr;
}

// Serves the command the session's receive completed with, and posts the next receive. False when
// server_mutex cannot be had or no NET host is configured.
bool serve_receive(int index) {
    std::unique_lock lock(server_mutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(server_mutex_timeout_ms())) || net.slot_number == 0)
        return false;
    NetSession* s = &net.sessions[index];
    NCB* r = &s->receive;
    if (r->ncb_command != (NCBRECV | ASYNCH) || ncb_completion(r) != NB_OK)
        return false;
    // The message is read as a zero-terminated text whether or not the caller sent the zero.
    s->buffer[r->ncb_length] = '\0';
    const int previous = host_current_index();
    host_select(net.slot_number - 1);
    net.serving = index;
    host_current_state()->status |= HOST_STATUS_SERVING;
    host_session(reinterpret_cast<const char*>(s->buffer));
    host_select(previous);
    // Checked again because it is 0 once close has run, and then no receive is posted.
    if (net.slot_number)
        post_receive(s);
    return true;
}

} // namespace

const HostTransport host_transport_net = {"NET", HOST_TYPE_NET, configure, close, check};

// False while no NET host is configured.
bool net_statistics(NetStatistics* statistics) {
    if (!net.slot_number)
        return false;
    *statistics = {net.hardware_faults, net.communication_faults};
    return true;
}

// A session counts as connected while it holds a caller's session number.
bool net_session_connected(int session) {
    return net.slot_number && session >= 0 && session < net.session_count && net.sessions[session].lsn != 0;
}
