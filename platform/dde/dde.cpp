#include "platform/dde/dde.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

namespace platform::dde {
namespace {

constexpr const char* BUS_PREFIX = "org.nuvra.dde.";
constexpr const char* SERVICE_PATH = "/org/nuvra/dde";
constexpr const char* CONV_PATH = "/org/nuvra/dde/conv";
constexpr const char* SERVICE_INTERFACE = "org.nuvra.dde.Service";
constexpr const char* CONV_INTERFACE = "org.nuvra.dde.Conversation";
constexpr const char* ERROR_NO_CONV = "org.nuvra.dde.Error.NoConversation";
constexpr const char* ERROR_NOT_PROCESSED = "org.nuvra.dde.Error.NotProcessed";
constexpr const char* ERROR_BUSY = "org.nuvra.dde.Error.Busy";
constexpr const char* ERROR_ACCESS = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* ERROR_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* NAME_LOST_MATCH =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";

constexpr std::size_t BUS_NAME_MAX = 255;
// The largest D-Bus array.
constexpr std::uint64_t DATA_MAX = 1u << 26;
// Messages one process() serves before it lets the owner's loop run again.
constexpr int PROCESS_BATCH = 64;
// A synchronous wait relies on sd-bus to end the call at its time-out; this much later it gives
// up by itself.
constexpr int WAIT_GRACE_MS = 1000;
// Timed-out calls whose late replies are still watched for; the oldest is forgotten first.
constexpr std::size_t STALE_MAX = 64;

struct Atom {
    std::string text;
    std::string key;
    std::map<Instance, int> refs;
};

struct Block {
    Instance owner;
    std::vector<std::uint8_t> bytes;
    std::uint32_t format;
    bool app_owned;
    bool received; // handed to a callback: read-only, freed by the layer
};

struct Link {
    Hsz item; // a reference held by the instance
    std::uint32_t format;
    std::uint32_t flags;
};

struct Conversation {
    Hconv id = 0;
    bool client = false;
    std::string partner; // unique bus name
    std::string path;    // the server's object; empty for a one-call conversation
    Hsz service = 0;     // references held by the instance
    Hsz topic = 0;
    bool self = false;
    bool ending = false; // its XTYP_DISCONNECT is being delivered
    std::vector<Link> links;
};

struct InstanceState;

// A call that timed out but may still succeed at the server, which would then keep state for a
// client that no longer knows of it: a conversation or an advise link. Its late reply undoes it.
struct Stale {
    std::uint32_t type; // XTYP_CONNECT or XTYP_ADVSTART
    std::string partner;
    std::string path;
    std::string item; // UTF-8, as sent
    std::uint32_t format;
};

struct AsyncContext {
    InstanceState* state;
    std::uint32_t id;
};

struct Async {
    Hconv conv;
    std::uint32_t type;
    Hsz item; // a reference held by the instance
    std::uint32_t format;
    std::uint32_t flags;
    sd_bus_slot* slot;
    std::unique_ptr<AsyncContext> context;
};

struct InstanceState {
    Instance id = 0;
    std::thread::id owner;
    Callback callback;
    bool client_only = false;
    sd_bus* bus = nullptr;
    std::string unique;
    bool lost = false;
    std::map<std::string, Hsz> names; // bus name -> service handle
    std::map<Hconv, Conversation> convs;
    std::map<std::string, Hconv> server_paths;
    std::uint64_t next_path = 1;
    std::map<std::uint32_t, Async> async;
    std::uint32_t next_transaction = 1;
    std::map<std::uint64_t, Stale> stale; // by the call's cookie
    int callback_depth = 0;
    std::uint32_t last_error = DMLERR_NO_ERROR;
    std::string error_text;
    std::function<void()> io_hook;
};

// Process-wide tables. An instance's own fields belong to its thread; the lock guards the maps
// that any thread may reach through a bare handle.
struct Registry {
    std::mutex lock;
    std::map<Instance, std::unique_ptr<InstanceState>> instances;
    std::map<Hsz, Atom> atoms;
    std::map<std::string, Hsz> atom_keys;
    std::map<Hdata, Block> blocks;
    std::map<Hconv, Instance> conv_owner;
    std::map<std::uint32_t, std::string> formats;
    Instance next_instance = 1;
    Hsz next_atom = 1;
    Hdata next_data = 1;
    Hconv next_conv = 1;
};

Registry& registry() {
    static Registry* r = new Registry; // lives until exit: instances may end in static destructors
    return *r;
}

struct ThreadState {
    int callback_depth = 0;
    bool waiting = false;
    std::vector<InstanceState*> instances;
    std::string init_error;
};
thread_local ThreadState tls;

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// ---- texts ----------------------------------------------------------------------------------

// Case folding of Windows-1252/Latin-1 letters, the way names compare.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
            ch = static_cast<char>(c + 32);
    }
    return out;
}

// DDE texts are 8-bit; D-Bus strings are UTF-8. Each byte becomes the code point of that number.
std::string to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The reverse; false for a code point above 0xFF. sd-bus has already checked the UTF-8.
bool from_utf8(std::string_view text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if ((c & 0xE0) == 0xC0 && c <= 0xC3 && i + 1 < text.size()) {
            *out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

std::string text_until_zero(const std::vector<std::uint8_t>& bytes) {
    auto end = std::find(bytes.begin(), bytes.end(), 0);
    return std::string(bytes.begin(), end);
}

// ---- registry helpers (lock held) -----------------------------------------------------------

Hsz atom_add(Registry& r, Instance inst, std::string_view text) {
    std::string key = fold(text);
    Hsz h;
    auto k = r.atom_keys.find(key);
    if (k != r.atom_keys.end()) {
        h = k->second;
    } else {
        h = r.next_atom++;
        r.atoms[h] = Atom{std::string(text), key, {}};
        r.atom_keys[key] = h;
    }
    ++r.atoms[h].refs[inst];
    return h;
}

bool atom_keep(Registry& r, Instance inst, Hsz h) {
    auto a = r.atoms.find(h);
    if (a == r.atoms.end())
        return false;
    ++a->second.refs[inst];
    return true;
}

bool atom_release(Registry& r, Instance inst, Hsz h) {
    auto a = r.atoms.find(h);
    if (a == r.atoms.end())
        return false;
    auto ref = a->second.refs.find(inst);
    if (ref == a->second.refs.end())
        return false;
    if (--ref->second == 0)
        a->second.refs.erase(ref);
    if (a->second.refs.empty()) {
        r.atom_keys.erase(a->second.key);
        r.atoms.erase(a);
    }
    return true;
}

std::string atom_text(Registry& r, Hsz h) {
    auto a = r.atoms.find(h);
    return a == r.atoms.end() ? std::string() : a->second.text;
}

// ---- instance helpers -----------------------------------------------------------------------

void set_error(InstanceState& st, std::uint32_t code, std::string text = {}) {
    st.last_error = code;
    st.error_text = text.empty() ? error_name(code) : std::move(text);
}

// Errors of calls that name no instance go to the calling thread's instances.
void set_thread_error(std::uint32_t code) {
    for (InstanceState* st : tls.instances)
        set_error(*st, code);
}

// The instance, when it exists and belongs to the calling thread.
InstanceState* own(Instance inst) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.instances.find(inst);
    if (it == r.instances.end())
        return nullptr;
    InstanceState* st = it->second.get();
    if (st->owner != std::this_thread::get_id()) {
        // Another thread's instance: its error fields are not ours to touch.
        return nullptr;
    }
    return st;
}

// The conversation's instance and record, when both belong to the calling thread.
Conversation* own_conv(Hconv conv, InstanceState** state) {
    Registry& r = registry();
    Instance inst;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.conv_owner.find(conv);
        if (it == r.conv_owner.end())
            return nullptr;
        inst = it->second;
    }
    InstanceState* st = own(inst);
    if (!st)
        return nullptr;
    auto c = st->convs.find(conv);
    if (c == st->convs.end())
        return nullptr;
    *state = st;
    return &c->second;
}

void notify_io(InstanceState& st) {
    if (st.io_hook) {
        std::function<void()> hook = st.io_hook; // the hook may replace itself
        hook();
    }
}

Hdata invoke(InstanceState& st, std::uint32_t type, std::uint32_t format, Hconv conv, Hsz hsz1, Hsz hsz2,
             Hdata data, std::uintptr_t data1, std::uintptr_t data2) {
    if (!st.callback)
        return 0;
    Callback callback = st.callback;
    ++tls.callback_depth;
    ++st.callback_depth;
    Hdata answer = 0;
    try {
        answer = callback(type, format, conv, hsz1, hsz2, data, data1, data2);
    } catch (...) {
        // The callback runs under sd-bus, which is C: nothing may unwind through it.
        answer = 0;
    }
    --st.callback_depth;
    --tls.callback_depth;
    return answer;
}

// A string handle that lives for one callback.
class TempHsz {
public:
    TempHsz(InstanceState& st, std::string_view text) : inst_(st.id) {
        if (text.empty())
            return;
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        h_ = atom_add(r, inst_, text);
    }
    ~TempHsz() {
        if (!h_)
            return;
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        atom_release(r, inst_, h_);
    }
    TempHsz(const TempHsz&) = delete;
    TempHsz& operator=(const TempHsz&) = delete;
    Hsz get() const { return h_; }

private:
    Instance inst_;
    Hsz h_ = 0;
};

// A read-only data handle that lives for one callback.
class TempData {
public:
    TempData(InstanceState& st, const void* bytes, std::size_t size, std::uint32_t format) {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        h_ = r.next_data++;
        auto* p = static_cast<const std::uint8_t*>(bytes);
        r.blocks[h_] = Block{st.id, std::vector<std::uint8_t>(p, p + size), format, false, true};
    }
    ~TempData() {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.blocks.erase(h_);
    }
    TempData(const TempData&) = delete;
    TempData& operator=(const TempData&) = delete;
    Hdata get() const { return h_; }

private:
    Hdata h_ = 0;
};

// The bytes of a data handle a callback answered with; a handle the instance does not keep
// (not HDATA_APPOWNED) is freed, as its ownership passed to the layer.
bool take_answer(Hdata h, std::vector<std::uint8_t>* bytes) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto b = r.blocks.find(h);
    if (b == r.blocks.end())
        return false;
    *bytes = b->second.bytes;
    if (!b->second.app_owned && !b->second.received)
        r.blocks.erase(b);
    return true;
}

Hconv add_conversation(InstanceState& st, Conversation conv, std::string_view service,
                       std::string_view topic) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        conv.id = r.next_conv++;
        conv.service = service.empty() ? 0 : atom_add(r, st.id, service);
        conv.topic = topic.empty() ? 0 : atom_add(r, st.id, topic);
        r.conv_owner[conv.id] = st.id;
    }
    if (!conv.path.empty() && !conv.client)
        st.server_paths[conv.path] = conv.id;
    Hconv id = conv.id;
    st.convs[id] = std::move(conv);
    return id;
}

void drop_async(InstanceState& st, std::map<std::uint32_t, Async>::iterator it) {
    sd_bus_slot_unref(it->second.slot);
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        atom_release(r, st.id, it->second.item);
    }
    st.async.erase(it);
}

void remove_conversation(InstanceState& st, Hconv id) {
    auto c = st.convs.find(id);
    if (c == st.convs.end())
        return;
    for (auto a = st.async.begin(); a != st.async.end();) {
        if (a->second.conv == id)
            drop_async(st, a++);
        else
            ++a;
    }
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        for (const Link& link : c->second.links)
            atom_release(r, st.id, link.item);
        if (c->second.service)
            atom_release(r, st.id, c->second.service);
        if (c->second.topic)
            atom_release(r, st.id, c->second.topic);
        r.conv_owner.erase(id);
    }
    if (!c->second.client && !c->second.path.empty())
        st.server_paths.erase(c->second.path);
    st.convs.erase(c);
}

// The partner is gone or ended the conversation: the callback hears of it, then it is removed.
void end_conversation(InstanceState& st, Hconv id) {
    auto c = st.convs.find(id);
    if (c == st.convs.end() || c->second.ending)
        return;
    c->second.ending = true;
    bool self = c->second.self;
    invoke(st, XTYP_DISCONNECT, 0, id, 0, 0, 0, 0, self ? 1 : 0);
    remove_conversation(st, id);
}

void partner_left(InstanceState& st, const std::string& name) {
    std::vector<Hconv> ids;
    for (const auto& [id, conv] : st.convs)
        if (conv.partner == name)
            ids.push_back(id);
    for (Hconv id : ids)
        end_conversation(st, id);
}

void bus_lost(InstanceState& st, int error) {
    st.lost = true;
    set_error(st, DMLERR_SYS_ERROR, std::string("the bus connection is gone: ") + std::strerror(error));
    std::vector<Hconv> ids;
    for (const auto& [id, conv] : st.convs)
        ids.push_back(id);
    for (Hconv id : ids)
        end_conversation(st, id);
}

int process_state(InstanceState& st) {
    if (st.lost)
        return -1;
    int served = 0;
    while (served < PROCESS_BATCH) {
        int r = sd_bus_process(st.bus, nullptr);
        if (r == -EBUSY) // already being processed further up this thread's stack
            break;
        if (r < 0) {
            bus_lost(st, -r);
            notify_io(st);
            return -1;
        }
        if (r == 0)
            break;
        ++served;
    }
    notify_io(st);
    return served;
}

int relative_ms(std::uint64_t absolute_usec) {
    if (absolute_usec == UINT64_MAX)
        return -1;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t now =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
    if (absolute_usec <= now)
        return 0;
    std::uint64_t ms = (absolute_usec - now + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int timeout_of(InstanceState& st) {
    std::uint64_t usec = UINT64_MAX;
    if (sd_bus_get_timeout(st.bus, &usec) <= 0)
        return -1;
    return relative_ms(usec);
}

// One wait on every instance of the thread, at most max_ms (-1: no limit), then serves them.
int pump_once(int max_ms) {
    std::vector<InstanceState*> list;
    for (InstanceState* st : tls.instances)
        if (!st->lost)
            list.push_back(st);
    if (list.empty())
        return 0;
    std::vector<pollfd> fds;
    int timeout = max_ms;
    for (InstanceState* st : list) {
        int events = sd_bus_get_events(st->bus);
        fds.push_back(pollfd{sd_bus_get_fd(st->bus), static_cast<short>(events < 0 ? 0 : events), 0});
        int t = timeout_of(*st);
        if (t >= 0 && (timeout < 0 || t < timeout))
            timeout = t;
    }
    poll(fds.data(), fds.size(), timeout);
    int served = 0;
    for (InstanceState* st : list) {
        int n = process_state(*st);
        if (n > 0)
            served += n;
    }
    return served;
}

struct Wait {
    bool done = false;
    MessagePtr reply;
    // Runs as the successful reply is served, before anything that follows it on the bus.
    std::function<void(sd_bus_message*)> on_success;
};

int wait_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* w = static_cast<Wait*>(userdata);
    w->done = true;
    w->reply.reset(sd_bus_message_ref(m));
    if (!sd_bus_message_is_method_error(m, nullptr) && w->on_success) {
        w->on_success(m);
        sd_bus_message_rewind(m, 1);
    }
    return 1;
}

struct CallOutcome {
    bool ok = false;
    bool timed_out = false;
    bool send_failed = false;
    std::string error; // D-Bus error name
    std::string message;
    MessagePtr reply;
    std::uint64_t cookie = 0;
};

// Sends a method call and serves the thread's instances until its reply arrives or timeout_ms
// pass. The caller has checked for re-entrance.
CallOutcome call_and_wait(InstanceState& st, sd_bus_message* call, int timeout_ms, Wait* w) {
    CallOutcome out;
    sd_bus_slot* slot = nullptr;
    std::uint64_t usec = static_cast<std::uint64_t>(timeout_ms > 0 ? timeout_ms : 1) * 1000u;
    // Taken before sd-bus takes its own, so that its time-out is never before our deadline.
    auto start = std::chrono::steady_clock::now();
    int r = sd_bus_call_async(st.bus, &slot, call, wait_reply, w, usec);
    if (r < 0) {
        out.send_failed = true;
        out.message = std::strerror(-r);
        return out;
    }
    sd_bus_message_get_cookie(call, &out.cookie);
    notify_io(st);
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    auto give_up = deadline + std::chrono::milliseconds(WAIT_GRACE_MS);
    tls.waiting = true;
    while (!w->done && !st.lost) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pump_once(static_cast<int>(left.count()));
    }
    tls.waiting = false;
    sd_bus_slot_unref(slot);
    bool past_deadline = std::chrono::steady_clock::now() >= deadline;
    if (!w->done) {
        out.timed_out = !st.lost;
        out.error = st.lost ? "org.freedesktop.DBus.Error.Disconnected" : "";
        return out;
    }
    out.reply = std::move(w->reply);
    const sd_bus_error* e = sd_bus_message_get_error(out.reply.get());
    if (!e) {
        out.ok = true;
        return out;
    }
    out.error = e->name ? e->name : "";
    out.message = e->message ? e->message : "";
    // sd-bus ends a call at its time-out with NoReply; the bus sends the same when the partner
    // leaves without answering, which can only be before the deadline.
    out.timed_out = out.error == SD_BUS_ERROR_NO_REPLY && past_deadline;
    return out;
}

void remember_stale(InstanceState& st, const CallOutcome& out, Stale stale) {
    if (!out.timed_out || !out.cookie)
        return;
    if (st.stale.size() >= STALE_MAX)
        st.stale.erase(st.stale.begin());
    st.stale[out.cookie] = std::move(stale);
}

// The DMLERR_ code for a failed call. `timeout_code` is the transaction's own time-out error.
std::uint32_t failure_code(const CallOutcome& out, std::uint32_t timeout_code, bool connecting) {
    if (out.send_failed)
        return DMLERR_POSTMSG_FAILED;
    if (out.timed_out)
        return timeout_code;
    const std::string& e = out.error;
    if (e == ERROR_BUSY)
        return DMLERR_BUSY;
    if (e == ERROR_NOT_PROCESSED)
        return DMLERR_NOTPROCESSED;
    if (connecting)
        return DMLERR_NO_CONV_ESTABLISHED;
    if (e == SD_BUS_ERROR_NO_REPLY || e == SD_BUS_ERROR_SERVICE_UNKNOWN ||
        e == SD_BUS_ERROR_NAME_HAS_NO_OWNER || e == SD_BUS_ERROR_DISCONNECTED)
        return DMLERR_SERVER_DIED;
    if (e == ERROR_NO_CONV || e == SD_BUS_ERROR_UNKNOWN_OBJECT || e == ERROR_ACCESS)
        return DMLERR_NO_CONV_ESTABLISHED;
    return DMLERR_SYS_ERROR;
}

void fail_call(InstanceState& st, const CallOutcome& out, std::uint32_t code) {
    std::string text = error_name(code);
    if (!out.error.empty())
        text += ": " + out.error;
    if (!out.message.empty())
        text += ": " + out.message;
    set_error(st, code, text);
}

bool reentrant(InstanceState& st) {
    if (tls.callback_depth > 0 || tls.waiting) {
        set_error(st, DMLERR_REENTRANCY);
        return true;
    }
    return false;
}

sd_bus_message* new_call(InstanceState& st, const std::string& destination, const char* path,
                         const char* interface, const char* member) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(st.bus, &m, destination.c_str(), path, interface, member) < 0)
        return nullptr;
    return m;
}

// An advise link on both sides: the server serves it, the client takes its data.
void add_link(InstanceState& st, Hconv id, Hsz item, std::uint32_t format, std::uint32_t flags) {
    auto c = st.convs.find(id);
    if (c == st.convs.end())
        return;
    auto& links = c->second.links;
    auto same = std::find_if(links.begin(), links.end(),
                             [&](const Link& l) { return l.item == item && l.format == format; });
    if (same != links.end()) {
        same->flags = flags;
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    atom_keep(r, st.id, item);
    links.push_back(Link{item, format, flags});
}

// False when there was no such link.
bool remove_link(InstanceState& st, Conversation& conv, Hsz item, std::uint32_t format) {
    auto same = std::find_if(conv.links.begin(), conv.links.end(),
                             [&](const Link& l) { return l.item == item && l.format == format; });
    if (same == conv.links.end())
        return false;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        atom_release(r, st.id, same->item);
    }
    conv.links.erase(same);
    return true;
}

// ---- server side ----------------------------------------------------------------------------

InstanceState* state_of(void* userdata) {
    return static_cast<InstanceState*>(userdata);
}

// The service a method call addressed: its destination, or the instance's only service when the
// caller used the unique name.
bool addressed_service(InstanceState& st, sd_bus_message* m, std::string* service) {
    const char* dest = sd_bus_message_get_destination(m);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = dest ? st.names.find(dest) : st.names.end();
    if (it == st.names.end()) {
        if (st.names.size() != 1)
            return false;
        it = st.names.begin();
    }
    *service = atom_text(r, it->second);
    return true;
}

bool read_text(sd_bus_message* m, std::string* out) {
    const char* s = nullptr;
    if (sd_bus_message_read_basic(m, 's', &s) < 0)
        return false;
    return from_utf8(s, out);
}

int invalid_args(sd_bus_error* error) {
    return sd_bus_error_set(error, ERROR_ARGS, "topic and item must be given, texts in 8-bit characters");
}

// Offers the topic to the callback: XTYP_CONNECT, then on acceptance the conversation and
// XTYP_CONNECT_CONFIRM. 0 when refused. The confirmation is left to the caller (after its reply).
Hconv accept_conversation(InstanceState& st, sd_bus_message* m, const std::string& service,
                          const std::string& topic, const std::string& path) {
    const char* sender = sd_bus_message_get_sender(m);
    std::string partner = sender ? sender : "";
    bool self = partner == st.unique;
    TempHsz topic_h(st, topic);
    TempHsz service_h(st, service);
    if (!invoke(st, XTYP_CONNECT, 0, 0, topic_h.get(), service_h.get(), 0, 0, self ? 1 : 0))
        return 0;
    Conversation conv;
    conv.client = false;
    conv.partner = partner;
    conv.path = path;
    conv.self = self;
    return add_conversation(st, std::move(conv), service, topic);
}

void confirm_conversation(InstanceState& st, Hconv id) {
    auto c = st.convs.find(id);
    if (c == st.convs.end())
        return;
    invoke(st, XTYP_CONNECT_CONFIRM, 0, id, c->second.topic, c->second.service, 0, 0, c->second.self ? 1 : 0);
}

int method_connect(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    InstanceState& st = *state_of(userdata);
    std::string topic, service;
    if (!read_text(m, &topic) || topic.empty())
        return invalid_args(error);
    if (!addressed_service(st, m, &service))
        return sd_bus_error_set(error, ERROR_NO_CONV, "no service is registered under the name called");
    std::string path = std::string(CONV_PATH) + "/" + std::to_string(st.next_path++);
    Hconv id = accept_conversation(st, m, service, topic, path);
    if (!id)
        return sd_bus_error_setf(error, ERROR_NO_CONV, "the server refused topic '%s'",
                                 to_utf8(topic).c_str());
    int r = sd_bus_reply_method_return(m, "os", path.c_str(), to_utf8(service).c_str());
    confirm_conversation(st, id);
    notify_io(st);
    return r;
}

int method_wild_connect(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    InstanceState& st = *state_of(userdata);
    std::string service, topic;
    if (!read_text(m, &service) || !read_text(m, &topic))
        return invalid_args(error);
    const char* sender = sd_bus_message_get_sender(m);
    bool self = sender && st.unique == sender;
    TempHsz service_h(st, service);
    TempHsz topic_h(st, topic);
    Hdata answer = invoke(st, XTYP_WILDCONNECT, 0, 0, topic_h.get(), service_h.get(), 0, 0, self ? 1 : 0);
    std::vector<std::uint8_t> bytes;
    if (answer)
        take_answer(answer, &bytes);
    sd_bus_message* reply_raw = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply_raw);
    if (r < 0)
        return r;
    MessagePtr reply(reply_raw);
    sd_bus_message_open_container(reply.get(), 'a', "(ss)");
    Registry& reg = registry();
    for (std::size_t at = 0; at + sizeof(HszPair) <= bytes.size(); at += sizeof(HszPair)) {
        HszPair pair;
        std::memcpy(&pair, bytes.data() + at, sizeof pair);
        if (!pair.service && !pair.topic)
            break;
        std::string s, t;
        {
            std::lock_guard<std::mutex> guard(reg.lock);
            s = atom_text(reg, pair.service);
            t = atom_text(reg, pair.topic);
        }
        sd_bus_message_append(reply.get(), "(ss)", to_utf8(s).c_str(), to_utf8(t).c_str());
    }
    sd_bus_message_close_container(reply.get());
    r = sd_bus_send(st.bus, reply.get(), nullptr);
    notify_io(st);
    return r < 0 ? r : 1;
}

// A poke or request made in one call (PokeText, RequestText): the caller is connected for the
// length of the call, as a client that connects, transacts and disconnects would be.
int one_call(sd_bus_message* m, InstanceState& st, bool poke, sd_bus_error* error) {
    std::string topic, item, text, service;
    if (!read_text(m, &topic) || !read_text(m, &item) || (poke && !read_text(m, &text)) || topic.empty() ||
        item.empty())
        return invalid_args(error);
    if (!addressed_service(st, m, &service))
        return sd_bus_error_set(error, ERROR_NO_CONV, "no service is registered under the name called");
    Hconv id = accept_conversation(st, m, service, topic, "");
    if (!id)
        return sd_bus_error_setf(error, ERROR_NO_CONV, "the server refused topic '%s'",
                                 to_utf8(topic).c_str());
    confirm_conversation(st, id);
    int r;
    auto c = st.convs.find(id);
    if (c == st.convs.end() || c->second.ending) {
        r = sd_bus_error_set(error, ERROR_NO_CONV, "the server ended the conversation");
    } else {
        TempHsz item_h(st, item);
        if (poke) {
            std::string bytes = text;
            bytes += '\0';
            TempData data(st, bytes.data(), bytes.size(), CF_TEXT);
            Hdata flags = invoke(st, XTYP_POKE, CF_TEXT, id, c->second.topic, item_h.get(), data.get(), 0, 0);
            if (flags & DDE_FACK)
                r = sd_bus_reply_method_return(m, "");
            else if (flags & DDE_FBUSY)
                r = sd_bus_error_set(error, ERROR_BUSY, "the server is busy");
            else
                r = sd_bus_error_set(error, ERROR_NOT_PROCESSED, "the server did not take the poke");
        } else {
            Hdata answer = invoke(st, XTYP_REQUEST, CF_TEXT, id, c->second.topic, item_h.get(), 0, 0, 0);
            std::vector<std::uint8_t> bytes;
            if (answer && take_answer(answer, &bytes))
                r = sd_bus_reply_method_return(m, "s", to_utf8(text_until_zero(bytes)).c_str());
            else
                r = sd_bus_error_set(error, ERROR_NOT_PROCESSED, "the server has no data for this item");
        }
    }
    end_conversation(st, id);
    notify_io(st);
    return r;
}

int method_poke_text(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return one_call(m, *state_of(userdata), true, error);
}

int method_request_text(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return one_call(m, *state_of(userdata), false, error);
}

// The conversation a call on a conversation object belongs to; only its client may use it.
Conversation* called_conversation(InstanceState& st, sd_bus_message* m, sd_bus_error* error, int* r) {
    const char* path = sd_bus_message_get_path(m);
    auto p = path ? st.server_paths.find(path) : st.server_paths.end();
    auto c = p == st.server_paths.end() ? st.convs.end() : st.convs.find(p->second);
    if (c == st.convs.end() || c->second.ending) {
        *r = sd_bus_error_set(error, ERROR_NO_CONV, "no such conversation");
        return nullptr;
    }
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || c->second.partner != sender) {
        *r = sd_bus_error_set(error, ERROR_ACCESS, "the conversation belongs to another client");
        return nullptr;
    }
    return &c->second;
}

int conv_find(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    InstanceState& st = *state_of(userdata);
    if (!st.server_paths.count(path))
        return 0;
    *found = userdata;
    return 1;
}

// What a conversation method is called with: the conversation and, for the item methods, a
// non-empty item name and a clipboard format.
struct ConvCall {
    Conversation* conv = nullptr;
    Hconv id = 0;
    Hsz topic = 0;
    std::string item;
    std::uint32_t format = 0;
};

// Reads the caller's conversation and, with `with_item`, the item and format that come first in
// the arguments. 1 when `call` is filled; else the value the method returns (an error reply set).
int read_conv_call(InstanceState& st, sd_bus_message* m, sd_bus_error* error, bool with_item, ConvCall* call) {
    int r = 0;
    call->conv = called_conversation(st, m, error, &r);
    if (!call->conv)
        return r;
    call->id = call->conv->id;
    call->topic = call->conv->topic;
    if (with_item && (!read_text(m, &call->item) || call->item.empty() ||
                      sd_bus_message_read_basic(m, 'u', &call->format) < 0))
        return invalid_args(error);
    return 1;
}

int method_poke(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    InstanceState& st = *state_of(userdata);
    ConvCall call;
    if (int r = read_conv_call(st, m, error, true, &call); r != 1)
        return r;
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
        return invalid_args(error);
    TempHsz item_h(st, call.item);
    TempData data(st, bytes, size, call.format);
    Hdata flags = invoke(st, XTYP_POKE, call.format, call.id, call.topic, item_h.get(), data.get(), 0, 0);
    const int r = sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(flags & 0xFFFF));
    notify_io(st);
    return r;
}

int method_execute(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    InstanceState& st = *state_of(userdata);
    ConvCall call;
    if (int r = read_conv_call(st, m, error, false, &call); r != 1)
        return r;
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
        return invalid_args(error);
    TempData data(st, bytes, size, CF_TEXT);
    Hdata flags = invoke(st, XTYP_EXECUTE, 0, call.id, call.topic, 0, data.get(), 0, 0);
    const int r = sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(flags & 0xFFFF));
    notify_io(st);
    return r;
}

int method_request(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    InstanceState& st = *state_of(userdata);
    ConvCall call;
    if (int r = read_conv_call(st, m, error, true, &call); r != 1)
        return r;
    TempHsz item_h(st, call.item);
    Hdata answer = invoke(st, XTYP_REQUEST, call.format, call.id, call.topic, item_h.get(), 0, 0, 0);
    std::vector<std::uint8_t> bytes;
    int has = answer && take_answer(answer, &bytes) ? 1 : 0;
    sd_bus_message* reply_raw = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply_raw);
    if (r < 0)
        return r;
    MessagePtr reply(reply_raw);
    sd_bus_message_append_basic(reply.get(), 'b', &has);
    sd_bus_message_append_array(reply.get(), 'y', bytes.data(), bytes.size());
    r = sd_bus_send(st.bus, reply.get(), nullptr);
    notify_io(st);
    return r < 0 ? r : 1;
}

int method_advise_start(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    InstanceState& st = *state_of(userdata);
    ConvCall call;
    if (int r = read_conv_call(st, m, error, true, &call); r != 1)
        return r;
    std::uint32_t flags = 0;
    if (sd_bus_message_read_basic(m, 'u', &flags) < 0)
        return invalid_args(error);
    TempHsz item_h(st, call.item);
    int accepted = invoke(st, XTYP_ADVSTART, call.format, call.id, call.topic, item_h.get(), 0, 0, 0) ? 1 : 0;
    if (accepted)
        add_link(st, call.id, item_h.get(), call.format, flags);
    const int r = sd_bus_reply_method_return(m, "b", accepted);
    notify_io(st);
    return r;
}

int method_advise_stop(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    InstanceState& st = *state_of(userdata);
    ConvCall call;
    if (int r = read_conv_call(st, m, error, true, &call); r != 1)
        return r;
    TempHsz item_h(st, call.item);
    bool had = remove_link(st, *call.conv, item_h.get(), call.format);
    const int r = sd_bus_reply_method_return(m, "");
    if (had)
        invoke(st, XTYP_ADVSTOP, call.format, call.id, call.topic, item_h.get(), 0, 0, 0);
    notify_io(st);
    return r;
}

int method_disconnect(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    InstanceState& st = *state_of(userdata);
    int r = 0;
    Conversation* c = called_conversation(st, m, error, &r);
    if (!c)
        return r;
    end_conversation(st, c->id);
    if (sd_bus_message_get_expect_reply(m))
        sd_bus_reply_method_return(m, "");
    notify_io(st);
    return 1;
}

const sd_bus_vtable service_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("Connect", "s", SD_BUS_PARAM(topic), "os",
                             SD_BUS_PARAM(conversation) SD_BUS_PARAM(service), method_connect,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("WildConnect", "ss", SD_BUS_PARAM(service) SD_BUS_PARAM(topic), "a(ss)",
                             SD_BUS_PARAM(pairs), method_wild_connect, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("PokeText", "sss", SD_BUS_PARAM(topic) SD_BUS_PARAM(item) SD_BUS_PARAM(text), "",
                             "", method_poke_text, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("RequestText", "ss", SD_BUS_PARAM(topic) SD_BUS_PARAM(item), "s",
                             SD_BUS_PARAM(text), method_request_text, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable conv_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("Poke", "suay", SD_BUS_PARAM(item) SD_BUS_PARAM(format) SD_BUS_PARAM(data), "u",
                             SD_BUS_PARAM(flags), method_poke, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Request", "su", SD_BUS_PARAM(item) SD_BUS_PARAM(format), "bay",
                             SD_BUS_PARAM(has_data) SD_BUS_PARAM(data), method_request,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Execute", "ay", SD_BUS_PARAM(command), "u", SD_BUS_PARAM(flags), method_execute,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("AdviseStart", "suu",
                             SD_BUS_PARAM(item) SD_BUS_PARAM(format) SD_BUS_PARAM(flags), "b",
                             SD_BUS_PARAM(accepted), method_advise_start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("AdviseStop", "su", SD_BUS_PARAM(item) SD_BUS_PARAM(format), "", "",
                             method_advise_stop, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Disconnect", "", "", method_disconnect, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES("Advise", "suay", SD_BUS_PARAM(item) SD_BUS_PARAM(format) SD_BUS_PARAM(data), 0),
    SD_BUS_SIGNAL("Disconnected", "", 0),
    SD_BUS_VTABLE_END};

// ---- client side ----------------------------------------------------------------------------

Conversation* client_conversation(InstanceState& st, sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    const char* path = sd_bus_message_get_path(m);
    if (!sender || !path)
        return nullptr;
    for (auto& [id, conv] : st.convs)
        if (conv.client && !conv.ending && conv.partner == sender && conv.path == path)
            return &conv;
    return nullptr;
}

void advise_data(InstanceState& st, Conversation& conv, sd_bus_message* m) {
    std::string item;
    std::uint32_t format = 0;
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (!read_text(m, &item) || sd_bus_message_read_basic(m, 'u', &format) < 0 ||
        sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
        return;
    TempHsz item_h(st, item);
    auto link = std::find_if(conv.links.begin(), conv.links.end(),
                             [&](const Link& l) { return l.item == item_h.get() && l.format == format; });
    if (link == conv.links.end()) // stopped meanwhile
        return;
    Hconv id = conv.id;
    Hsz topic = conv.topic;
    if (link->flags & XTYPF_NODATA) {
        invoke(st, XTYP_ADVDATA, format, id, topic, item_h.get(), 0, 0, 0);
    } else {
        TempData data(st, bytes, size, format);
        invoke(st, XTYP_ADVDATA, format, id, topic, item_h.get(), data.get(), 0, 0);
    }
}

void send_no_reply(InstanceState& st, const std::string& destination, const std::string& path,
                   const char* member, const std::string& item, std::uint32_t format) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(st.bus, &raw, destination.c_str(), path.c_str(), CONV_INTERFACE,
                                       member) < 0)
        return;
    MessagePtr m(raw);
    sd_bus_message_set_expect_reply(m.get(), 0);
    if (!item.empty() && sd_bus_message_append(m.get(), "su", item.c_str(), format) < 0)
        return;
    sd_bus_send(st.bus, m.get(), nullptr);
}

// Tells the partner that this side ends the conversation.
void say_goodbye(InstanceState& st, const Conversation& conv) {
    if (st.lost || conv.path.empty())
        return;
    if (conv.client) {
        send_no_reply(st, conv.partner, conv.path, "Disconnect", "", 0);
        return;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(st.bus, &raw, conv.path.c_str(), CONV_INTERFACE, "Disconnected") < 0)
        return;
    MessagePtr m(raw);
    if (sd_bus_message_set_destination(m.get(), conv.partner.c_str()) >= 0)
        sd_bus_send(st.bus, m.get(), nullptr);
}

// A late success of a call that timed out: the conversation is ended, the link stopped.
bool late_reply(InstanceState& st, sd_bus_message* m) {
    std::uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(m, &cookie) < 0)
        return false;
    auto it = st.stale.find(cookie);
    if (it == st.stale.end())
        return false;
    Stale stale = std::move(it->second);
    st.stale.erase(it);
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || sd_bus_message_is_method_error(m, nullptr))
        return true;
    if (stale.type == XTYP_CONNECT) {
        const char* path = nullptr;
        if (sd_bus_message_read_basic(m, 'o', &path) >= 0)
            send_no_reply(st, sender, path, "Disconnect", "", 0);
    } else {
        int accepted = 0;
        if (sd_bus_message_read_basic(m, 'b', &accepted) >= 0 && accepted)
            send_no_reply(st, sender, stale.path, "AdviseStop", stale.item, stale.format);
    }
    return true;
}

// Unicast signals of servers to this client (advise data and the end of a conversation), and
// replies that came after their call timed out.
int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
    InstanceState& st = *state_of(userdata);
    std::uint8_t type = 0;
    if (!st.stale.empty() && sd_bus_message_get_type(m, &type) >= 0 &&
        (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR))
        return late_reply(st, m) ? 1 : 0;
    if (!sd_bus_message_is_signal(m, CONV_INTERFACE, nullptr))
        return 0;
    Conversation* conv = client_conversation(st, m);
    if (!conv)
        return 0;
    const char* member = sd_bus_message_get_member(m);
    if (std::strcmp(member, "Advise") == 0)
        advise_data(st, *conv, m);
    else if (std::strcmp(member, "Disconnected") == 0)
        end_conversation(st, conv->id);
    return 1;
}

int on_name_lost(sd_bus_message* m, void* userdata, sd_bus_error*) {
    InstanceState& st = *state_of(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    if (name[0] == ':' && new_owner[0] == '\0')
        partner_left(st, name);
    return 0;
}

Hdata new_block(Instance owner, const void* bytes, std::size_t size, std::uint32_t format, bool app_owned) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    Hdata h = r.next_data++;
    auto* p = static_cast<const std::uint8_t*>(bytes);
    r.blocks[h] = Block{owner, std::vector<std::uint8_t>(p, p + size), format, app_owned, false};
    return h;
}

std::uint32_t timeout_code(std::uint32_t type) {
    switch (type) {
    case XTYP_POKE:
        return DMLERR_POKEACKTIMEOUT;
    case XTYP_REQUEST:
        return DMLERR_DATAACKTIMEOUT;
    case XTYP_EXECUTE:
        return DMLERR_EXECACKTIMEOUT;
    case XTYP_ADVSTART:
        return DMLERR_ADVACKTIMEOUT;
    default:
        return DMLERR_UNADVACKTIMEOUT;
    }
}

int async_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* context = static_cast<AsyncContext*>(userdata);
    InstanceState& st = *context->state;
    auto it = st.async.find(context->id);
    if (it == st.async.end())
        return 1;
    std::uint32_t id = it->first;
    Async tx{
        it->second.conv, it->second.type, it->second.item, it->second.format, it->second.flags, nullptr, {}};
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        atom_keep(r, st.id, tx.item); // outlives the record for the callback
    }
    drop_async(st, it);

    Hdata data = 0;
    std::uint32_t flags = 0;
    std::unique_ptr<TempData> block;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        CallOutcome out;
        out.error = e->name ? e->name : "";
        out.message = e->message ? e->message : "";
        fail_call(st, out, failure_code(out, timeout_code(tx.type), false));
    } else if (tx.type == XTYP_POKE || tx.type == XTYP_EXECUTE) {
        sd_bus_message_read_basic(m, 'u', &flags);
        data = (flags & DDE_FACK) ? 1 : 0;
    } else if (tx.type == XTYP_REQUEST) {
        int has = 0;
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (sd_bus_message_read_basic(m, 'b', &has) >= 0 &&
            sd_bus_message_read_array(m, 'y', &bytes, &size) >= 0 && has) {
            block = std::make_unique<TempData>(st, bytes, size, tx.format);
            data = block->get();
            flags = DDE_FACK;
        }
    } else if (tx.type == XTYP_ADVSTART) {
        int accepted = 0;
        sd_bus_message_read_basic(m, 'b', &accepted);
        if (accepted) {
            add_link(st, tx.conv, tx.item, tx.format, tx.flags);
            data = 1;
            flags = DDE_FACK;
        }
    } else {
        data = 1;
        flags = DDE_FACK;
    }
    auto c = st.convs.find(tx.conv);
    if (c != st.convs.end() && !c->second.ending)
        invoke(st, XTYP_XACT_COMPLETE, tx.format, tx.conv, c->second.topic, tx.item, data, id, flags);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    atom_release(r, st.id, tx.item);
    return 1;
}

Hconv connect_one(InstanceState& st, const std::string& service, const std::string& topic, int timeout_ms) {
    std::string name = service_bus_name(service);
    if (name.empty()) {
        set_error(st, DMLERR_INVALIDPARAMETER, "no bus name for service '" + service + "'");
        return 0;
    }
    MessagePtr call(new_call(st, name, SERVICE_PATH, SERVICE_INTERFACE, "Connect"));
    if (!call || sd_bus_message_append(call.get(), "s", to_utf8(topic).c_str()) < 0) {
        set_error(st, DMLERR_SYS_ERROR);
        return 0;
    }
    Hconv made = 0;
    Wait w;
    w.on_success = [&](sd_bus_message* reply) {
        const char* path = nullptr;
        std::string server_service;
        if (sd_bus_message_read_basic(reply, 'o', &path) < 0 || !read_text(reply, &server_service))
            return;
        const char* sender = sd_bus_message_get_sender(reply);
        Conversation conv;
        conv.client = true;
        conv.partner = sender ? sender : "";
        conv.path = path;
        conv.self = conv.partner == st.unique;
        made = add_conversation(st, std::move(conv), server_service, topic);
    };
    CallOutcome out = call_and_wait(st, call.get(), timeout_ms, &w);
    remember_stale(st, out, Stale{XTYP_CONNECT, {}, {}, {}, 0});
    if (!out.ok || !made) {
        fail_call(st, out, out.ok ? DMLERR_SYS_ERROR : failure_code(out, DMLERR_NO_CONV_ESTABLISHED, true));
        return 0;
    }
    return made;
}

std::vector<std::string> service_names(InstanceState& st, int timeout_ms) {
    std::vector<std::string> names;
    MessagePtr call(
        new_call(st, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"));
    if (!call)
        return names;
    Wait w;
    CallOutcome out = call_and_wait(st, call.get(), timeout_ms, &w);
    char** list = nullptr;
    if (!out.ok || sd_bus_message_read_strv(out.reply.get(), &list) < 0)
        return names;
    std::size_t prefix = std::strlen(BUS_PREFIX);
    for (char** p = list; *p; ++p) {
        if (std::strncmp(*p, BUS_PREFIX, prefix) == 0)
            names.emplace_back(*p);
        std::free(*p);
    }
    std::free(list);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<ServiceTopic> wild_query(InstanceState& st, const std::string& service, const std::string& topic,
                                     int timeout_ms) {
    std::vector<std::string> names;
    if (!service.empty()) {
        std::string name = service_bus_name(service);
        if (!name.empty())
            names.push_back(name);
    } else {
        names = service_names(st, timeout_ms);
    }
    std::vector<ServiceTopic> pairs;
    std::set<std::pair<std::string, std::string>> seen;
    for (const std::string& name : names) {
        MessagePtr call(new_call(st, name, SERVICE_PATH, SERVICE_INTERFACE, "WildConnect"));
        if (!call ||
            sd_bus_message_append(call.get(), "ss", to_utf8(service).c_str(), to_utf8(topic).c_str()) < 0)
            continue;
        Wait w;
        CallOutcome out = call_and_wait(st, call.get(), timeout_ms, &w);
        if (!out.ok || sd_bus_message_enter_container(out.reply.get(), 'a', "(ss)") < 0)
            continue;
        while (sd_bus_message_enter_container(out.reply.get(), 'r', "ss") > 0) {
            std::string s, t;
            if (read_text(out.reply.get(), &s) && read_text(out.reply.get(), &t) &&
                seen.insert({fold(s), fold(t)}).second)
                pairs.push_back(ServiceTopic{s, t});
            sd_bus_message_exit_container(out.reply.get());
        }
    }
    return pairs;
}

// ---- clipboard formats ----------------------------------------------------------------------

std::uint32_t format_number(const std::string& key) {
    std::uint32_t hash = 2166136261u; // FNV-1a, 32 bits
    for (char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return 0xC000u + hash % 0x4000u;
}

} // namespace

// ---- public interface -----------------------------------------------------------------------

const char* error_name(std::uint32_t code) {
    static const char* const names[] = {
        "DMLERR_ADVACKTIMEOUT",       "DMLERR_BUSY",
        "DMLERR_DATAACKTIMEOUT",      "DMLERR_DLL_NOT_INITIALIZED",
        "DMLERR_DLL_USAGE",           "DMLERR_EXECACKTIMEOUT",
        "DMLERR_INVALIDPARAMETER",    "DMLERR_LOW_MEMORY",
        "DMLERR_MEMORY_ERROR",        "DMLERR_NOTPROCESSED",
        "DMLERR_NO_CONV_ESTABLISHED", "DMLERR_POKEACKTIMEOUT",
        "DMLERR_POSTMSG_FAILED",      "DMLERR_REENTRANCY",
        "DMLERR_SERVER_DIED",         "DMLERR_SYS_ERROR",
        "DMLERR_UNADVACKTIMEOUT",     "DMLERR_UNFOUND_QUEUE_ID",
    };
    if (code == DMLERR_NO_ERROR)
        return "DMLERR_NO_ERROR";
    if (code >= DMLERR_ADVACKTIMEOUT && code <= DMLERR_UNFOUND_QUEUE_ID)
        return names[code - DMLERR_ADVACKTIMEOUT];
    return "";
}

std::string service_bus_name(const std::string& service) {
    if (service.empty())
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string name = BUS_PREFIX;
    std::string folded = fold(service);
    for (std::size_t i = 0; i < folded.size(); ++i) {
        auto c = static_cast<unsigned char>(folded[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9' && i > 0)) {
            name += static_cast<char>(c);
        } else {
            name += '_';
            name += hex[c >> 4];
            name += hex[c & 0x0F];
        }
    }
    if (name.size() > BUS_NAME_MAX)
        return {};
    return name;
}

std::uint32_t initialize(Instance* instance, Callback callback, std::uint32_t flags) {
    if (!instance)
        return DMLERR_INVALIDPARAMETER;
    *instance = 0;
    if (flags & ~APPCMD_CLIENTONLY) {
        tls.init_error = "unknown initialisation flags";
        return DMLERR_INVALIDPARAMETER;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    const char* unique = nullptr;
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0) {
        if (r == -ENOMEDIUM)
            tls.init_error =
                "no D-Bus session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set";
        else
            tls.init_error = std::string("cannot use the D-Bus session bus: ") + std::strerror(-r);
        sd_bus_flush_close_unref(bus);
        return DMLERR_SYS_ERROR;
    }

    auto st = std::make_unique<InstanceState>();
    st->owner = std::this_thread::get_id();
    st->callback = std::move(callback);
    st->client_only = flags & APPCMD_CLIENTONLY;
    st->bus = bus;
    st->unique = unique;
    InstanceState* p = st.get();
    // The match goes to the bus before any conversation can exist, so no partner can leave unseen.
    r = sd_bus_add_match_async(bus, nullptr, NAME_LOST_MATCH, on_name_lost, nullptr, p);
    if (r >= 0)
        r = sd_bus_add_filter(bus, nullptr, on_message, p);
    if (r >= 0 && !st->client_only) {
        r = sd_bus_add_object_vtable(bus, nullptr, SERVICE_PATH, SERVICE_INTERFACE, service_vtable, p);
        if (r >= 0)
            r = sd_bus_add_fallback_vtable(bus, nullptr, CONV_PATH, CONV_INTERFACE, conv_vtable, conv_find,
                                           p);
    }
    if (r < 0) {
        tls.init_error = std::string("cannot set up the bus connection: ") + std::strerror(-r);
        sd_bus_flush_close_unref(bus);
        return DMLERR_SYS_ERROR;
    }
    Registry& reg = registry();
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        st->id = reg.next_instance++;
        *instance = st->id;
        reg.instances[st->id] = std::move(st);
    }
    tls.instances.push_back(p);
    tls.init_error.clear();
    return DMLERR_NO_ERROR;
}

bool uninitialize(Instance instance) {
    InstanceState* st = own(instance);
    if (!st)
        return false;
    // A callback or a wait further up this thread's stack may hold on to any of its instances.
    if (tls.callback_depth > 0 || tls.waiting) {
        set_error(*st, DMLERR_DLL_USAGE, "uninitialize from inside a callback");
        return false;
    }
    for (const auto& [id, conv] : st->convs)
        say_goodbye(*st, conv);
    while (!st->async.empty())
        drop_async(*st, st->async.begin());
    while (!st->convs.empty())
        remove_conversation(*st, st->convs.begin()->first);
    // Closing the connection gives up its names; what is queued (the goodbyes) goes first.
    sd_bus_flush_close_unref(st->bus);
    st->bus = nullptr;

    tls.instances.erase(std::remove(tls.instances.begin(), tls.instances.end(), st), tls.instances.end());
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto a = r.atoms.begin(); a != r.atoms.end();) {
        a->second.refs.erase(instance);
        if (a->second.refs.empty()) {
            r.atom_keys.erase(a->second.key);
            a = r.atoms.erase(a);
        } else {
            ++a;
        }
    }
    for (auto b = r.blocks.begin(); b != r.blocks.end();) {
        if (b->second.owner == instance)
            b = r.blocks.erase(b);
        else
            ++b;
    }
    r.instances.erase(instance);
    return true;
}

std::uint32_t get_last_error(Instance instance) {
    InstanceState* st = own(instance);
    if (!st)
        return DMLERR_DLL_NOT_INITIALIZED;
    std::uint32_t code = st->last_error;
    st->last_error = DMLERR_NO_ERROR;
    return code;
}

std::string last_error_text(Instance instance) {
    if (instance == 0)
        return tls.init_error;
    InstanceState* st = own(instance);
    if (!st)
        return error_name(DMLERR_DLL_NOT_INITIALIZED);
    return st->error_text;
}

bool name_service(Instance instance, Hsz service, std::uint32_t flags) {
    InstanceState* st = own(instance);
    if (!st)
        return false;
    if (st->client_only) {
        set_error(*st, DMLERR_DLL_USAGE, "a client-only instance offers no service");
        return false;
    }
    if (st->lost) {
        set_error(*st, DMLERR_SYS_ERROR, "the bus connection is gone");
        return false;
    }
    Registry& r = registry();
    if (flags & DNS_REGISTER) {
        std::string text;
        {
            std::lock_guard<std::mutex> guard(r.lock);
            text = atom_text(r, service);
        }
        std::string name = service_bus_name(text);
        if (name.empty()) {
            set_error(*st, DMLERR_INVALIDPARAMETER, "no bus name for service '" + text + "'");
            return false;
        }
        if (st->names.count(name))
            return true;
        // Not queued: a name that another connection owns is refused at once.
        int rc = sd_bus_request_name(st->bus, name.c_str(), 0);
        notify_io(*st);
        if (rc < 0 && rc != -EALREADY) {
            set_error(*st, DMLERR_SYS_ERROR,
                      rc == -EEXIST ? "the bus name " + name + " is owned by another connection"
                                    : "cannot own the bus name " + name + ": " + std::strerror(-rc));
            return false;
        }
        std::lock_guard<std::mutex> guard(r.lock);
        atom_keep(r, st->id, service);
        st->names[name] = service;
        return true;
    }
    if (flags & DNS_UNREGISTER) {
        for (auto it = st->names.begin(); it != st->names.end();) {
            if (service && cmp_string_handles(service, it->second) != 0) {
                ++it;
                continue;
            }
            sd_bus_release_name_async(st->bus, nullptr, it->first.c_str(), nullptr, nullptr);
            {
                std::lock_guard<std::mutex> guard(r.lock);
                atom_release(r, st->id, it->second);
            }
            it = st->names.erase(it);
        }
        notify_io(*st);
        return true;
    }
    set_error(*st, DMLERR_INVALIDPARAMETER);
    return false;
}

Hsz create_string_handle(Instance instance, const std::string& text) {
    InstanceState* st = own(instance);
    if (!st)
        return 0;
    if (text.empty())
        return 0;
    if (text.size() > STRING_HANDLE_MAX || text.find('\0') != std::string::npos) {
        set_error(*st, DMLERR_INVALIDPARAMETER,
                  "string handle text longer than 255 bytes or with a zero byte");
        return 0;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return atom_add(r, instance, text);
}

bool free_string_handle(Instance instance, Hsz hsz) {
    InstanceState* st = own(instance);
    if (!st)
        return false;
    Registry& r = registry();
    bool ok;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        ok = atom_release(r, instance, hsz);
    }
    if (!ok)
        set_error(*st, DMLERR_INVALIDPARAMETER, "the instance holds no such string handle");
    return ok;
}

bool keep_string_handle(Instance instance, Hsz hsz) {
    InstanceState* st = own(instance);
    if (!st)
        return false;
    Registry& r = registry();
    bool ok;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        ok = atom_keep(r, instance, hsz);
    }
    if (!ok)
        set_error(*st, DMLERR_INVALIDPARAMETER, "no such string handle");
    return ok;
}

std::string query_string(Instance instance, Hsz hsz) {
    if (!own(instance))
        return {};
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return atom_text(r, hsz);
}

int cmp_string_handles(Hsz a, Hsz b) {
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    Registry& r = registry();
    std::string ka, kb;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto x = r.atoms.find(a);
        auto y = r.atoms.find(b);
        ka = x == r.atoms.end() ? std::string() : x->second.key;
        kb = y == r.atoms.end() ? std::string() : y->second.key;
    }
    int c = ka.compare(kb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Hdata create_data_handle(Instance instance, const void* data, std::uint32_t size, std::uint32_t offset, Hsz,
                         std::uint32_t format, std::uint32_t flags) {
    InstanceState* st = own(instance);
    if (!st)
        return 0;
    std::uint64_t total = std::uint64_t{size} + offset;
    if (total > DATA_MAX || (flags & ~HDATA_APPOWNED)) {
        set_error(*st, DMLERR_INVALIDPARAMETER, "data handle larger than 64 MiB or unknown flags");
        return 0;
    }
    std::vector<std::uint8_t> bytes(total);
    if (data && size)
        std::memcpy(bytes.data() + offset, data, size);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    Hdata h = r.next_data++;
    r.blocks[h] = Block{instance, std::move(bytes), format, (flags & HDATA_APPOWNED) != 0, false};
    return h;
}

Hdata add_data(Hdata data, const void* bytes, std::uint32_t size, std::uint32_t offset) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto b = r.blocks.find(data);
        std::uint64_t end = std::uint64_t{size} + offset;
        if (b != r.blocks.end() && !b->second.received && end <= DATA_MAX) {
            if (end > b->second.bytes.size())
                b->second.bytes.resize(end);
            if (bytes && size)
                std::memcpy(b->second.bytes.data() + offset, bytes, size);
            return data;
        }
    }
    set_thread_error(DMLERR_INVALIDPARAMETER);
    return 0;
}

std::uint32_t get_data(Hdata data, void* out, std::uint32_t max, std::uint32_t offset) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto b = r.blocks.find(data);
        if (b != r.blocks.end()) {
            const auto& bytes = b->second.bytes;
            if (!out)
                return static_cast<std::uint32_t>(bytes.size());
            if (offset >= bytes.size())
                return 0;
            std::size_t n = std::min<std::size_t>(max, bytes.size() - offset);
            std::memcpy(out, bytes.data() + offset, n);
            return static_cast<std::uint32_t>(n);
        }
    }
    set_thread_error(DMLERR_INVALIDPARAMETER);
    return 0;
}

std::vector<std::uint8_t> data_bytes(Hdata data) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto b = r.blocks.find(data);
    return b == r.blocks.end() ? std::vector<std::uint8_t>() : b->second.bytes;
}

std::uint32_t data_format(Hdata data) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto b = r.blocks.find(data);
    return b == r.blocks.end() ? 0 : b->second.format;
}

bool free_data_handle(Hdata data) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto b = r.blocks.find(data);
        if (b != r.blocks.end() && !b->second.received) {
            r.blocks.erase(b);
            return true;
        }
    }
    set_thread_error(DMLERR_INVALIDPARAMETER);
    return false;
}

Hconv connect(Instance instance, Hsz service, Hsz topic, int timeout_ms) {
    InstanceState* st = own(instance);
    if (!st)
        return 0;
    if (reentrant(*st))
        return 0;
    if (st->lost) {
        set_error(*st, DMLERR_SYS_ERROR, "the bus connection is gone");
        return 0;
    }
    std::string service_text, topic_text;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        service_text = atom_text(r, service);
        topic_text = atom_text(r, topic);
    }
    if (!service_text.empty() && !topic_text.empty())
        return connect_one(*st, service_text, topic_text, timeout_ms);
    for (const ServiceTopic& pair : wild_query(*st, service_text, topic_text, timeout_ms))
        if (Hconv h = connect_one(*st, pair.service, pair.topic, timeout_ms))
            return h;
    set_error(*st, DMLERR_NO_CONV_ESTABLISHED, "no server offers the service and topic asked for");
    return 0;
}

std::vector<ServiceTopic> wild_connect(Instance instance, Hsz service, Hsz topic, int timeout_ms) {
    InstanceState* st = own(instance);
    if (!st || reentrant(*st) || st->lost)
        return {};
    std::string service_text, topic_text;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        service_text = atom_text(r, service);
        topic_text = atom_text(r, topic);
    }
    return wild_query(*st, service_text, topic_text, timeout_ms);
}

bool disconnect(Hconv conv) {
    InstanceState* st = nullptr;
    Conversation* c = own_conv(conv, &st);
    if (!c) {
        set_thread_error(DMLERR_NO_CONV_ESTABLISHED);
        return false;
    }
    if (c->ending)
        return true;
    say_goodbye(*st, *c);
    remove_conversation(*st, conv);
    notify_io(*st);
    return true;
}

Hdata client_transaction(const void* data, std::uint32_t size, Hconv conv, Hsz item, std::uint32_t format,
                         std::uint32_t type, std::uint32_t timeout_ms, std::uint32_t* result) {
    if (result)
        *result = 0;
    InstanceState* st = nullptr;
    Conversation* c = own_conv(conv, &st);
    if (!c || c->ending) {
        if (st)
            set_error(*st, DMLERR_NO_CONV_ESTABLISHED);
        else
            set_thread_error(DMLERR_NO_CONV_ESTABLISHED);
        return 0;
    }
    if (!c->client) {
        set_error(*st, DMLERR_DLL_USAGE, "transactions go from the client of a conversation");
        return 0;
    }
    std::uint32_t link_flags = 0;
    std::uint32_t base = type;
    if ((type & ~(XTYPF_NODATA | XTYPF_ACKREQ)) == XTYP_ADVSTART) {
        base = XTYP_ADVSTART;
        link_flags = type & (XTYPF_NODATA | XTYPF_ACKREQ);
    }
    const char* member = base == XTYP_POKE       ? "Poke"
                         : base == XTYP_REQUEST  ? "Request"
                         : base == XTYP_EXECUTE  ? "Execute"
                         : base == XTYP_ADVSTART ? "AdviseStart"
                         : base == XTYP_ADVSTOP  ? "AdviseStop"
                                                 : nullptr;
    std::string item_text;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        item_text = atom_text(r, item);
    }
    bool async = timeout_ms == TIMEOUT_ASYNC;
    if (!member || (base != XTYP_EXECUTE && item_text.empty()) || (!data && size) || size > DATA_MAX ||
        (!async && timeout_ms > static_cast<std::uint32_t>(INT_MAX))) {
        set_error(*st, DMLERR_INVALIDPARAMETER);
        return 0;
    }
    if (!async && reentrant(*st))
        return 0;
    if (st->lost) {
        set_error(*st, DMLERR_SYS_ERROR, "the bus connection is gone");
        return 0;
    }

    // Callbacks served while waiting may end the conversation: nothing of *c is used after.
    std::string partner = c->partner, path = c->path;
    MessagePtr call(new_call(*st, partner, path.c_str(), CONV_INTERFACE, member));
    int r = call ? 0 : -ENOMEM;
    std::string item_utf8 = to_utf8(item_text);
    if (r >= 0 && base != XTYP_EXECUTE)
        r = sd_bus_message_append(call.get(), "su", item_utf8.c_str(), format);
    if (r >= 0 && (base == XTYP_POKE || base == XTYP_EXECUTE))
        r = sd_bus_message_append_array(call.get(), 'y', data, size);
    if (r >= 0 && base == XTYP_ADVSTART)
        r = sd_bus_message_append_basic(call.get(), 'u', &link_flags);
    if (r < 0) {
        set_error(*st, DMLERR_SYS_ERROR, std::string("cannot build the call: ") + std::strerror(-r));
        return 0;
    }
    // Advise data that crosses a stop on the bus is dropped, as the link is gone at once.
    if (base == XTYP_ADVSTOP) {
        TempHsz item_h(*st, item_text);
        remove_link(*st, *c, item_h.get(), format);
    }

    if (async) {
        std::uint32_t id = st->next_transaction++;
        auto context = std::make_unique<AsyncContext>(AsyncContext{st, id});
        sd_bus_slot* slot = nullptr;
        r = sd_bus_call_async(st->bus, &slot, call.get(), async_reply, context.get(), 0);
        if (r < 0) {
            set_error(*st, DMLERR_POSTMSG_FAILED, std::string("cannot send: ") + std::strerror(-r));
            return 0;
        }
        Hsz held;
        {
            Registry& reg = registry();
            std::lock_guard<std::mutex> guard(reg.lock);
            held = atom_add(reg, st->id, item_text);
        }
        st->async[id] = Async{conv, base, held, format, link_flags, slot, std::move(context)};
        notify_io(*st);
        if (result)
            *result = id;
        return 1;
    }

    Wait w;
    if (base == XTYP_ADVSTART) {
        // The link must exist before the server's first advise data, which may follow the reply
        // in the same read.
        w.on_success = [&](sd_bus_message* reply) {
            int accepted = 0;
            if (sd_bus_message_read_basic(reply, 'b', &accepted) >= 0 && accepted) {
                TempHsz item_h(*st, item_text);
                add_link(*st, conv, item_h.get(), format, link_flags);
            }
        };
    }
    CallOutcome out = call_and_wait(*st, call.get(), static_cast<int>(timeout_ms), &w);
    if (base == XTYP_ADVSTART)
        remember_stale(*st, out, Stale{XTYP_ADVSTART, partner, path, item_utf8, format});
    if (!out.ok) {
        fail_call(*st, out, failure_code(out, timeout_code(base), false));
        return 0;
    }
    sd_bus_message* reply = out.reply.get();
    switch (base) {
    case XTYP_POKE:
    case XTYP_EXECUTE: {
        std::uint32_t flags = 0;
        sd_bus_message_read_basic(reply, 'u', &flags);
        if (result)
            *result = flags;
        if (flags & DDE_FACK)
            return 1;
        set_error(*st, (flags & DDE_FBUSY) ? DMLERR_BUSY : DMLERR_NOTPROCESSED);
        return 0;
    }
    case XTYP_REQUEST: {
        int has = 0;
        const void* bytes = nullptr;
        std::size_t n = 0;
        if (sd_bus_message_read_basic(reply, 'b', &has) < 0 ||
            sd_bus_message_read_array(reply, 'y', &bytes, &n) < 0 || !has) {
            set_error(*st, DMLERR_NOTPROCESSED);
            return 0;
        }
        if (result)
            *result = DDE_FACK;
        return new_block(st->id, bytes, n, format, false);
    }
    case XTYP_ADVSTART: {
        int accepted = 0;
        sd_bus_message_read_basic(reply, 'b', &accepted);
        if (!accepted) {
            set_error(*st, DMLERR_NOTPROCESSED);
            return 0;
        }
        if (result)
            *result = DDE_FACK;
        return 1;
    }
    default:
        if (result)
            *result = DDE_FACK;
        return 1;
    }
}

bool post_advise(Instance instance, Hsz topic, Hsz item) {
    InstanceState* st = own(instance);
    if (!st)
        return false;
    if (st->client_only) {
        set_error(*st, DMLERR_DLL_USAGE, "a client-only instance has no advise links to serve");
        return false;
    }
    struct Target {
        Hconv conv;
        Hsz item;
        std::uint32_t format;
        std::uint32_t flags;
    };
    std::vector<Target> targets;
    for (const auto& [id, conv] : st->convs) {
        if (conv.client || conv.ending || conv.path.empty())
            continue;
        if (topic && cmp_string_handles(topic, conv.topic) != 0)
            continue;
        for (const Link& link : conv.links)
            if (!item || cmp_string_handles(item, link.item) == 0)
                targets.push_back(Target{id, link.item, link.format, link.flags});
    }
    // XTYP_ADVREQ's count: the hot links still to be asked for after this one.
    std::size_t remaining = std::count_if(targets.begin(), targets.end(),
                                          [](const Target& t) { return !(t.flags & XTYPF_NODATA); });
    for (const Target& t : targets) {
        if (!(t.flags & XTYPF_NODATA))
            --remaining;
        auto c = st->convs.find(t.conv);
        if (c == st->convs.end() || c->second.ending)
            continue;
        std::string item_text;
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> guard(r.lock);
            item_text = atom_text(r, t.item);
        }
        std::vector<std::uint8_t> bytes;
        if (!(t.flags & XTYPF_NODATA)) {
            Hdata answer =
                invoke(*st, XTYP_ADVREQ, t.format, t.conv, c->second.topic, t.item, 0, remaining, 0);
            if (!answer || !take_answer(answer, &bytes))
                continue;
            c = st->convs.find(t.conv);
            if (c == st->convs.end() || c->second.ending)
                continue;
        }
        sd_bus_message* m = nullptr;
        if (st->lost ||
            sd_bus_message_new_signal(st->bus, &m, c->second.path.c_str(), CONV_INTERFACE, "Advise") < 0)
            continue;
        MessagePtr signal(m);
        if (sd_bus_message_set_destination(m, c->second.partner.c_str()) >= 0 &&
            sd_bus_message_append(m, "su", to_utf8(item_text).c_str(), t.format) >= 0 &&
            sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()) >= 0)
            sd_bus_send(st->bus, m, nullptr);
    }
    notify_io(*st);
    return true;
}

bool query_conv_info(Hconv conv, ConvInfo* info) {
    InstanceState* st = nullptr;
    Conversation* c = own_conv(conv, &st);
    if (!c || !info) {
        set_thread_error(DMLERR_NO_CONV_ESTABLISHED);
        return false;
    }
    info->service = c->service;
    info->topic = c->topic;
    info->status = ST_CONNECTED | (c->client ? ST_CLIENT : 0) | (c->links.empty() ? 0 : ST_ADVISE) |
                   (c->self ? ST_ISSELF : 0);
    info->partner = c->partner;
    return true;
}

std::uint32_t register_clipboard_format(const std::string& name) {
    if (name.empty() || name.size() > STRING_HANDLE_MAX)
        return 0;
    std::string key = fold(name);
    std::uint32_t number = format_number(key);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.formats.find(number);
    if (it == r.formats.end()) {
        r.formats[number] = name;
        return number;
    }
    return fold(it->second) == key ? number : 0;
}

std::string get_clipboard_format_name(std::uint32_t format) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.formats.find(format);
    return it == r.formats.end() ? std::string() : it->second;
}

int get_fd(Instance instance) {
    InstanceState* st = own(instance);
    if (!st || st->lost)
        return -1;
    return sd_bus_get_fd(st->bus);
}

short get_events(Instance instance) {
    InstanceState* st = own(instance);
    if (!st || st->lost)
        return -1;
    int events = sd_bus_get_events(st->bus);
    return events < 0 ? -1 : static_cast<short>(events);
}

int get_timeout_ms(Instance instance) {
    InstanceState* st = own(instance);
    if (!st || st->lost)
        return -1;
    return timeout_of(*st);
}

int process(Instance instance) {
    InstanceState* st = own(instance);
    if (!st)
        return -1;
    return process_state(*st);
}

void set_io_hook(Instance instance, std::function<void()> hook) {
    if (InstanceState* st = own(instance))
        st->io_hook = std::move(hook);
}

int pump(int timeout_ms) {
    if (tls.callback_depth > 0 || tls.waiting)
        return 0;
    return pump_once(timeout_ms);
}

LoopDriver::LoopDriver(EventLoop& loop, Instance instance) : loop_(loop), instance_(instance) {
    int fd = get_fd(instance);
    if (fd < 0)
        return;
    watch_ = loop_.watch(fd, get_events(instance), [this](int, short) { serve(); });
    set_io_hook(instance, [this] { rearm(); });
    rearm();
}

LoopDriver::~LoopDriver() {
    stop();
}

void LoopDriver::serve() {
    if (process(instance_) < 0) {
        stop();
        return;
    }
    rearm();
}

void LoopDriver::rearm() {
    if (!watch_)
        return;
    short events = get_events(instance_);
    if (events < 0) {
        stop();
        return;
    }
    loop_.set_watch_events(watch_, events);
    if (timer_)
        loop_.cancel_timer(timer_);
    timer_ = 0;
    int timeout = get_timeout_ms(instance_);
    if (timeout >= 0)
        timer_ = loop_.add_timer(
            timeout,
            [this] {
                timer_ = 0;
                serve();
            },
            false);
}

void LoopDriver::stop() {
    if (!watch_)
        return;
    loop_.unwatch(watch_);
    if (timer_)
        loop_.cancel_timer(timer_);
    watch_ = 0;
    timer_ = 0;
    set_io_hook(instance_, nullptr);
}

} // namespace platform::dde
