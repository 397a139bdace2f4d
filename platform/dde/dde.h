// The DDE management interface (instances, name service, string and data handles, conversations,
// transactions, advise loops, last errors, clipboard format names) carried over the D-Bus session
// bus through sd-bus. docs/dde.md gives the bus mapping; in short:
//
//   service "NuvraSys"   -> the well-known bus name "org.nuvra.dde.nuvrasys" (service_bus_name())
//   the service          -> object /org/nuvra/dde, interface org.nuvra.dde.Service
//   a conversation       -> object /org/nuvra/dde/conv/<n> of the server, interface
//                           org.nuvra.dde.Conversation, callable only by the client that opened it
//   topic, item          -> string arguments; texts travel as UTF-8 made from their 8-bit bytes
//   advise data          -> the signal Advise, sent to the client alone
//   end of a conversation-> Disconnect (client) or the signal Disconnected (server), or either
//                           side leaving the bus (NameOwnerChanged)
//
// Threads and pumping. An instance belongs to the thread that initialised it: every call on it
// and its conversations comes from that thread (from another one it fails as if the instance did
// not exist: sd-bus connections are not shared between threads), and its callback runs only
// there, inside process(), pump() or a synchronous transaction's wait. Nothing here starts a
// thread.
// The owner drives an instance from its own poll loop with get_fd(), get_events(),
// get_timeout_ms() and process() (LoopDriver does that for a platform::EventLoop). A synchronous
// transaction waits in poll() on every instance of its thread and serves them meanwhile, as a
// modal loop would: a client and a server in one thread can talk to each other.
//
// Errors: a call that fails returns 0 or false and sets the instance's last error, a DMLERR_
// code, which get_last_error() returns and clears; last_error_text() adds a line of detail.
// Handles are process-wide numbers, 0 is never a valid handle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace platform::dde {

using Instance = std::uint32_t;
using Hsz = std::uint32_t;
using Hconv = std::uint32_t;
// A data handle, or the flag word of a callback's answer (DDE_FACK...) or a boolean, depending
// on the transaction type.
using Hdata = std::uint32_t;

// Callback of an instance: transaction type, clipboard format, conversation, two string handles
// (their meaning depends on the type, see below), a data handle and two data words. String and
// data handles passed in are valid until the callback returns; keep_string_handle() keeps one.
// A callback must not throw (an exception is taken as the answer 0).
using Callback = std::function<Hdata(std::uint32_t type, std::uint32_t format, Hconv conv, Hsz hsz1, Hsz hsz2,
                                     Hdata data, std::uintptr_t data1, std::uintptr_t data2)>;

// Transaction classes: the answer a callback gives.
constexpr std::uint32_t XCLASS_BOOL = 0x1000;         // true (non-zero) or false
constexpr std::uint32_t XCLASS_DATA = 0x2000;         // a data handle or 0
constexpr std::uint32_t XCLASS_FLAGS = 0x4000;        // DDE_FACK, DDE_FBUSY or DDE_FNOTPROCESSED
constexpr std::uint32_t XCLASS_NOTIFICATION = 0x8000; // ignored
constexpr std::uint32_t XCLASS_MASK = 0xFC00;

constexpr std::uint32_t XTYPF_NODATA = 0x0004; // advise start: a warm link (no data in Advise)
constexpr std::uint32_t XTYPF_ACKREQ = 0x0008; // advise start: accepted, no effect (see docs)
constexpr std::uint32_t XTYP_MASK = 0x00F0;

// Server side (hsz1, hsz2):
//   XTYP_CONNECT          topic, service; data2 = 1 when the client is this instance. Accept: true.
//   XTYP_CONNECT_CONFIRM  topic, service; conv is the new conversation.
//   XTYP_WILDCONNECT      topic or 0, service or 0; answer: a data handle holding HszPair
//                         entries ended by a {0, 0} pair.
//   XTYP_REQUEST          topic, item; answer: a data handle or 0.
//   XTYP_POKE             topic, item, data; answer: DDE_FACK, DDE_FBUSY or DDE_FNOTPROCESSED.
//   XTYP_EXECUTE          topic, 0, data; answer as for poke.
//   XTYP_ADVSTART         topic, item; accept: true.
//   XTYP_ADVSTOP          topic, item.
//   XTYP_ADVREQ           topic, item; data1 = links still to serve after this one; answer: a
//                         data handle or 0 (nothing is sent).
// Client side:
//   XTYP_ADVDATA          topic, item, data (0 on a warm link); the answer is not sent back.
//   XTYP_XACT_COMPLETE    topic, item, data (request: the data; others: 1 or 0);
//                         data1 = transaction id, data2 = the DDE_F flags.
// Both sides:
//   XTYP_DISCONNECT       the partner ended the conversation or left the bus; conv is then gone.
constexpr std::uint32_t XTYP_ADVDATA = 0x0010 | XCLASS_FLAGS;
constexpr std::uint32_t XTYP_ADVREQ = 0x0020 | XCLASS_DATA;
constexpr std::uint32_t XTYP_ADVSTART = 0x0030 | XCLASS_BOOL;
constexpr std::uint32_t XTYP_ADVSTOP = 0x0040 | XCLASS_NOTIFICATION;
constexpr std::uint32_t XTYP_EXECUTE = 0x0050 | XCLASS_FLAGS;
constexpr std::uint32_t XTYP_CONNECT = 0x0060 | XCLASS_BOOL;
constexpr std::uint32_t XTYP_CONNECT_CONFIRM = 0x0070 | XCLASS_NOTIFICATION;
constexpr std::uint32_t XTYP_XACT_COMPLETE = 0x0080 | XCLASS_NOTIFICATION;
constexpr std::uint32_t XTYP_POKE = 0x0090 | XCLASS_FLAGS;
constexpr std::uint32_t XTYP_REQUEST = 0x00B0 | XCLASS_DATA;
constexpr std::uint32_t XTYP_DISCONNECT = 0x00C0 | XCLASS_NOTIFICATION;
constexpr std::uint32_t XTYP_WILDCONNECT = 0x00E0 | XCLASS_DATA;

constexpr Hdata DDE_FACK = 0x8000;
constexpr Hdata DDE_FBUSY = 0x4000;
constexpr Hdata DDE_FNOTPROCESSED = 0x0000;

constexpr std::uint32_t DMLERR_NO_ERROR = 0;
constexpr std::uint32_t DMLERR_ADVACKTIMEOUT = 0x4000;
constexpr std::uint32_t DMLERR_BUSY = 0x4001;
constexpr std::uint32_t DMLERR_DATAACKTIMEOUT = 0x4002;
constexpr std::uint32_t DMLERR_DLL_NOT_INITIALIZED = 0x4003;
constexpr std::uint32_t DMLERR_DLL_USAGE = 0x4004;
constexpr std::uint32_t DMLERR_EXECACKTIMEOUT = 0x4005;
constexpr std::uint32_t DMLERR_INVALIDPARAMETER = 0x4006;
constexpr std::uint32_t DMLERR_LOW_MEMORY = 0x4007;
constexpr std::uint32_t DMLERR_MEMORY_ERROR = 0x4008;
constexpr std::uint32_t DMLERR_NOTPROCESSED = 0x4009;
constexpr std::uint32_t DMLERR_NO_CONV_ESTABLISHED = 0x400A;
constexpr std::uint32_t DMLERR_POKEACKTIMEOUT = 0x400B;
constexpr std::uint32_t DMLERR_POSTMSG_FAILED = 0x400C;
constexpr std::uint32_t DMLERR_REENTRANCY = 0x400D;
constexpr std::uint32_t DMLERR_SERVER_DIED = 0x400E;
constexpr std::uint32_t DMLERR_SYS_ERROR = 0x400F;
constexpr std::uint32_t DMLERR_UNADVACKTIMEOUT = 0x4010;
constexpr std::uint32_t DMLERR_UNFOUND_QUEUE_ID = 0x4011;

// The identifier of a DMLERR_ code ("DMLERR_BUSY"), "DMLERR_NO_ERROR" for 0, empty for any other
// number. Programs that show their own texts for these codes keep their own table.
const char* error_name(std::uint32_t code);

// initialize() flags. Any other bit is an invalid parameter.
constexpr std::uint32_t APPCLASS_STANDARD = 0x0000;
constexpr std::uint32_t APPCMD_CLIENTONLY = 0x0010; // no name service, no incoming conversations

// name_service() flags.
constexpr std::uint32_t DNS_REGISTER = 0x0001;
constexpr std::uint32_t DNS_UNREGISTER = 0x0002; // with service 0: every name of the instance

// Data handles.
constexpr std::uint32_t HDATA_APPOWNED = 0x0001; // the owner frees it; it may be answered many times

// Conversation status bits (ConvInfo::status).
constexpr std::uint32_t ST_CONNECTED = 0x0001;
constexpr std::uint32_t ST_ADVISE = 0x0002;
constexpr std::uint32_t ST_CLIENT = 0x0010;
constexpr std::uint32_t ST_ISSELF = 0x0100; // client and server are the same instance

// Standard clipboard formats. Registered formats are numbered from 0xC000.
constexpr std::uint32_t CF_TEXT = 1; // 8-bit text ended by a zero byte
constexpr std::uint32_t CF_BITMAP = 2;
constexpr std::uint32_t CF_METAFILEPICT = 3;
constexpr std::uint32_t CF_SYLK = 4;
constexpr std::uint32_t CF_DIF = 5;
constexpr std::uint32_t CF_TIFF = 6;
constexpr std::uint32_t CF_OEMTEXT = 7;
constexpr std::uint32_t CF_DIB = 8;
constexpr std::uint32_t CF_PALETTE = 9;
constexpr std::uint32_t CF_PENDATA = 10;
constexpr std::uint32_t CF_RIFF = 11;
constexpr std::uint32_t CF_WAVE = 12;

// client_transaction() time-out for an asynchronous transaction (XTYP_XACT_COMPLETE follows).
constexpr std::uint32_t TIMEOUT_ASYNC = 0xFFFFFFFF;
constexpr int CONNECT_TIMEOUT_MS = 5000;

// Initialises an instance on the session bus ($DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus). Returns DMLERR_NO_ERROR and sets *instance, or an error code with
// *instance = 0: DMLERR_SYS_ERROR when there is no usable bus (last_error_text(0) says why, e.g.
// that no bus address is set), DMLERR_INVALIDPARAMETER for unknown flags. Never blocks longer
// than a bus that is there takes to answer.
std::uint32_t initialize(Instance* instance, Callback callback, std::uint32_t flags);
// Ends every conversation of the instance (the partners see XTYP_DISCONNECT; this instance's
// callback is not called), releases its names and frees its string and data handles. False
// (DMLERR_DLL_USAGE) when called from inside a callback.
bool uninitialize(Instance instance);

// The last error of the instance, cleared by the call; DMLERR_DLL_NOT_INITIALIZED for 0 or an
// unknown instance.
std::uint32_t get_last_error(Instance instance);
// A line about the last failure of the instance; for instance 0, about the calling thread's last
// failed initialize().
std::string last_error_text(Instance instance);

// DNS_REGISTER: own the bus name of the service, so that clients can connect; fails (SYS_ERROR)
// when another connection owns it. DNS_UNREGISTER: give it up; conversations stay open.
bool name_service(Instance instance, Hsz service, std::uint32_t flags);
// "org.nuvra.dde." and the service name in lower case, each character other than a-z and 0-9
// (and a leading digit) written as "_" and two upper-case hex digits. Empty when the name is
// empty or the bus name would be longer than 255 characters.
std::string service_bus_name(const std::string& service);

// String handles: one handle per text, compared without regard to ASCII and Latin-1 case (the
// first spelling is kept). Each create or keep by an instance needs one free by it.
constexpr std::size_t STRING_HANDLE_MAX = 255;
Hsz create_string_handle(Instance instance, const std::string& text); // 0 for an empty text
bool free_string_handle(Instance instance, Hsz hsz);
bool keep_string_handle(Instance instance, Hsz hsz);
std::string query_string(Instance instance, Hsz hsz); // empty for 0 or an unknown handle
// -1, 0, 1 as the texts compare without regard to case; 0 sorts first.
int cmp_string_handles(Hsz a, Hsz b);

// One (service, topic) entry of a wild connect answer.
struct HszPair {
    Hsz service;
    Hsz topic;
};

// Data handles: a block of bytes with a clipboard format. create makes `size` + `offset` bytes
// with `data` (may be null: zeros) at `offset`; add writes at `offset`, growing the block when
// needed (it never shrinks). A handle received in a callback is read-only and freed by the layer.
Hdata create_data_handle(Instance instance, const void* data, std::uint32_t size, std::uint32_t offset,
                         Hsz item, std::uint32_t format, std::uint32_t flags);
Hdata add_data(Hdata data, const void* bytes, std::uint32_t size, std::uint32_t offset);
// Copies at most max bytes from offset; with out null, returns the block's size.
std::uint32_t get_data(Hdata data, void* out, std::uint32_t max, std::uint32_t offset);
std::vector<std::uint8_t> data_bytes(Hdata data);
std::uint32_t data_format(Hdata data);
bool free_data_handle(Hdata data);

// Opens a conversation with a server of `service` on `topic`; a 0 service or topic takes the
// first pair any server offers (wild connect). 0 with DMLERR_NO_CONV_ESTABLISHED when no server
// accepts; DMLERR_REENTRANCY from inside a callback.
Hconv connect(Instance instance, Hsz service, Hsz topic, int timeout_ms = CONNECT_TIMEOUT_MS);
// The (service, topic) pairs the servers of `service` (0: every server) offer on `topic` (0: all),
// without opening a conversation.
struct ServiceTopic {
    std::string service;
    std::string topic;
};
std::vector<ServiceTopic> wild_connect(Instance instance, Hsz service, Hsz topic,
                                       int timeout_ms = CONNECT_TIMEOUT_MS);
// Ends a conversation; the partner sees XTYP_DISCONNECT, this side's callback is not called.
bool disconnect(Hconv conv);

// A client transaction: XTYP_POKE (data, size), XTYP_REQUEST, XTYP_EXECUTE (data, size),
// XTYP_ADVSTART (optionally | XTYPF_NODATA, XTYPF_ACKREQ), XTYP_ADVSTOP, on `item` in `format`.
// Synchronous with timeout_ms: a request returns its data handle (the caller frees it), the others
// 1; *result gets the server's DDE_F flags. Waits at most timeout_ms (serving the thread's
// instances) and then fails with DMLERR_POKEACKTIMEOUT, DATAACKTIMEOUT, EXECACKTIMEOUT,
// ADVACKTIMEOUT or UNADVACKTIMEOUT. Refusals: DMLERR_NOTPROCESSED, DMLERR_BUSY; a server gone
// meanwhile: DMLERR_SERVER_DIED. With TIMEOUT_ASYNC: returns 1 at once, *result gets the
// transaction id, and XTYP_XACT_COMPLETE follows.
Hdata client_transaction(const void* data, std::uint32_t size, Hconv conv, Hsz item, std::uint32_t format,
                         std::uint32_t type, std::uint32_t timeout_ms, std::uint32_t* result);

// Server: serves every advise link on (topic, item) (0 = any) of this instance's conversations:
// XTYP_ADVREQ for each hot link, then the data to its client. A warm link gets the signal without
// data and no XTYP_ADVREQ.
bool post_advise(Instance instance, Hsz topic, Hsz item);

struct ConvInfo {
    Hsz service = 0; // the server's service
    Hsz topic = 0;
    std::uint32_t status = 0; // ST_ bits
    std::string partner;      // the partner's unique bus name
};
bool query_conv_info(Hconv conv, ConvInfo* info);

// Registered clipboard formats: the same name (without regard to case) gives the same number in
// every process (0xC000 + a hash of the name; two names that collide within one process make the
// second registration fail with 0). get_clipboard_format_name: the registered name, empty for
// standard and unknown formats.
std::uint32_t register_clipboard_format(const std::string& name);
std::string get_clipboard_format_name(std::uint32_t format);

// Driving an instance from a poll loop: poll get_fd() for get_events() at most get_timeout_ms()
// (-1: no limit, 0: at once), then call process(). process() serves what has arrived (calling
// the callback) and returns how many messages it served, or -1 when the bus connection is gone
// (every conversation has then seen XTYP_DISCONNECT; the instance stays until uninitialize()).
int get_fd(Instance instance);
short get_events(Instance instance);
int get_timeout_ms(Instance instance);
int process(Instance instance);
// Called whenever get_events() or get_timeout_ms() may have changed (after sending or serving).
void set_io_hook(Instance instance, std::function<void()> hook);
// Waits at most timeout_ms for traffic on the calling thread's instances and serves it; returns
// the messages served. Refused (0) inside a callback.
int pump(int timeout_ms);

// Serves an instance from an EventLoop: a watcher on its descriptor and a timer for its
// time-outs, kept up to date through the io hook. Destroy it before uninitialising the instance.
class LoopDriver {
public:
    LoopDriver(EventLoop& loop, Instance instance);
    ~LoopDriver();
    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;

private:
    void serve();
    void rearm();
    void stop();

    EventLoop& loop_;
    Instance instance_;
    int watch_ = 0;
    int timer_ = 0;
};

} // namespace platform::dde
