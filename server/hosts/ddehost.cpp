/*
 * Runs a DDE server service named by SERVICE_NAME and connects it to one host slot. Topics and
 * items are kept newest first in the global service. callback routes each transaction to an item's
 * request or poke function, falling back to its topic's. dde_configure allocates the command
 * buffer, initialises the instance, registers the System and API items and creates the app-owned
 * Answer and Event blocks. A poke of API!Command runs host_session under that slot's selection.
 * Answers and events are written into their blocks, then an advise is posted. dde_poll attaches
 * the main loop driver once a loop exists, and dde_close frees everything in reverse.
 */
#include "server/hosts/ddehost.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dde/dde.h"
#include "server/core/errorsys.h"
#include "server/core/run.h"

namespace dde = platform::dde;

namespace {

// Source tag passed to error_message for every message of this module.
const char* const SOURCE = "_SOURCE\\host_d";
const char* const SERVICE_NAME = "NuvraSys";
const char* const HELP_TEXT = "DDE Help for the Nuvra System Server Service.\r\n"
                              "\tPoke a Command as 'API!Command'.\r\n"
                              "\tRequest on 'API!<items>'.\r\n"
                              "\tItems are: 'Command, Answer, Event'.";
// Initial content of the command buffer, returned by a request on API!Command before any poke.
const char* const NO_COMMAND = "No Command Ready";
// Initial texts of the Answer and Event blocks before anything is stored in them.
const char* const NO_ANSWER = "No Answer Ready";
const char* const NO_EVENT = "No Event Ready";
// Logged, not raised: the server goes on without the DDE host.
constexpr int LINE_DDE_UNAVAILABLE = 120;

// ---- the DDE service layer: a service with topics and items over one server instance ----

struct Topic;
struct Item;
// Request: a data handle (the layer frees it after sending unless it is HDATA_APPOWNED) or 0.
using RequestFn = dde::Hdata (*)(const Topic& topic, const Item& item, std::uint32_t format);
// Poke: true when the data was taken.
using PokeFn = bool (*)(const Topic& topic, const Item& item, dde::Hconv conv, dde::Hdata data,
                        std::uint32_t format);

// One item of a topic. request and poke override the topic's handlers; when either is null,
// callback uses the topic's.
struct Item {
    std::string name;
    dde::Hsz hsz = 0;
    std::vector<std::uint32_t> formats; // ends with 0
    RequestFn request = nullptr;
    PokeFn poke = nullptr;
};

// Items are kept newest first, the order the name lists report.
struct Topic {
    std::string name;
    dde::Hsz hsz = 0;
    std::vector<std::unique_ptr<Item>> items;
    RequestFn request = nullptr;
    PokeFn poke = nullptr;
};

// One open conversation. It is recorded on XTYP_CONNECT_CONFIRM and dropped on XTYP_DISCONNECT or
// when its topic is removed.
struct Conversation {
    dde::Hconv conv;
    dde::Hsz topic;
};

// The single global service. instance 0 means DDE is not initialised, and the functions that talk
// to the layer check for that.
struct Service {
    dde::Instance instance = 0;
    dde::Hsz name = 0;
    std::vector<std::unique_ptr<Topic>> topics; // newest first
    std::vector<Conversation> conversations;
    // Created by drive_from_loop once a loop is present, and destroyed first in dde_done so the
    // loop stops serving before the instance goes.
    std::unique_ptr<dde::LoopDriver> driver;
};

Service service;

// Matches by string handle with cmp_string_handles, where 0 means equal. A null result makes
// callback refuse the transaction.
Topic* find_topic(dde::Hsz hsz) {
    for (auto& t : service.topics)
        if (dde::cmp_string_handles(t->hsz, hsz) == 0) return t.get();
    return nullptr;
}

// A null topic gives a null item, so callback can chain both lookups and check only the item.
Item* find_item(Topic* topic, dde::Hsz hsz) {
    if (!topic) return nullptr;
    for (auto& i : topic->items)
        if (dde::cmp_string_handles(i->hsz, hsz) == 0) return i.get();
    return nullptr;
}

// Looks up by plain names, for the API items, without needing their handles.
Item* find_item(const char* topic, const char* item) {
    for (auto& t : service.topics)
        if (t->name == topic)
            for (auto& i : t->items)
                if (i->name == item) return i.get();
    return nullptr;
}

// Stops at the first matching entry, and a match on the terminating 0 gives false. Asking for
// format 0 against {CF_TEXT, 0} therefore reaches the 0 entry and is refused.
bool offers(const Item& item, std::uint32_t format) {
    for (std::uint32_t f : item.formats)
        if (f == format) return f != 0;
    return false;
}

// Standard formats are looked up by format − 1, so the table starts at format 1. Entries with an
// empty name, and any format outside CF_TEXT..CF_WAVE, go to the registered clipboard name.
std::string format_name(std::uint32_t format) {
    static const char* const standard[] = {"TEXT", "BITMAP",  "METAFILEPICT", "SYLK", "", "TIFF",
                                           "OEMTEXT", "", "PALETTE", "PENDATA", "RIFF", "WAVE"};
    if (format >= dde::CF_TEXT && format <= dde::CF_WAVE && standard[format - 1][0]) return standard[format - 1];
    return dde::get_clipboard_format_name(format);
}

// A tab-separated name list with its terminating zero.
dde::Hdata text_data(const std::string& text, const Item& item) {
    // The size counts the terminating zero. The final 0 flags leave the handle for the layer to
    // free after sending.
    return dde::create_data_handle(service.instance, text.c_str(), static_cast<std::uint32_t>(text.size() + 1), 0,
                                   item.hsz, dde::CF_TEXT, 0);
}

// Tab between names, none at the ends; an empty list gives an empty string.
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += '\t';
        out += n;
    }
    return out;
}

// Walks items newest first, stopping each format list at its 0. A name already in the list or an
// empty name is skipped, so each format appears once.
void add_format_names(const Topic& topic, std::vector<std::string>* names) {
    for (const auto& i : topic.items)
        for (std::uint32_t f : i->formats) {
            if (f == 0) break;
            std::string n = format_name(f);
            if (!n.empty() && std::find(names->begin(), names->end(), n) == names->end()) names->push_back(n);
        }
}

// Lists the topic's item names in stored order, newest first.
dde::Hdata request_item_list(const Topic& topic, const Item& item, std::uint32_t) {
    std::vector<std::string> names;
    for (const auto& i : topic.items)
        names.push_back(i->name);
    return text_data(join(names), item);
}

dde::Hdata request_formats(const Topic& topic, const Item& item, std::uint32_t) {
    std::vector<std::string> names;
    add_format_names(topic, &names);
    return text_data(join(names), item);
}

// The System topic's Formats item: formats of all topics merged without repeats.
dde::Hdata request_all_formats(const Topic&, const Item& item, std::uint32_t) {
    std::vector<std::string> names;
    for (const auto& t : service.topics)
        add_format_names(*t, &names);
    return text_data(join(names), item);
}

dde::Hdata request_topics(const Topic&, const Item& item, std::uint32_t) {
    std::vector<std::string> names;
    for (const auto& t : service.topics)
        names.push_back(t->name);
    return text_data(join(names), item);
}

// SysItems answers with the System topic's item list, or 0 when there is no System topic.
dde::Hdata request_system_items(const Topic&, const Item& item, std::uint32_t format) {
    for (const auto& t : service.topics)
        if (t->name == "System") return request_item_list(*t, item, format);
    return 0;
}

const std::vector<std::uint32_t> TEXT_ONLY = {dde::CF_TEXT, 0};

// Adding a name that exists replaces its formats and handlers in place, keeping its string handle
// and position. A new item goes to the front.
void add_item_to(Topic* topic, const char* name, const std::vector<std::uint32_t>& formats, RequestFn request,
                 PokeFn poke) {
    for (auto& i : topic->items)
        if (i->name == name) {
            i->formats = formats;
            i->request = request;
            i->poke = poke;
            return;
        }
    auto item = std::make_unique<Item>();
    item->name = name;
    item->hsz = dde::create_string_handle(service.instance, name);
    item->formats = formats;
    item->request = request;
    item->poke = poke;
    topic->items.insert(topic->items.begin(), std::move(item));
}

// Creates the topic on first use; a new topic starts with "TopicItemList" and "Formats".
void dde_add_item(const char* topic_name, const char* item_name, const std::vector<std::uint32_t>& formats,
                  RequestFn request, PokeFn poke) {
    // A new topic gets TopicItemList and Formats before the requested item. dde_init re-adding
    // System's TopicItemList and Formats therefore only swaps their handlers.
    Topic* topic = nullptr;
    for (auto& t : service.topics)
        if (t->name == topic_name) topic = t.get();
    if (!topic) {
        auto t = std::make_unique<Topic>();
        t->name = topic_name;
        t->hsz = dde::create_string_handle(service.instance, topic_name);
        topic = t.get();
        service.topics.insert(service.topics.begin(), std::move(t));
        add_item_to(topic, "TopicItemList", TEXT_ONLY, request_item_list, nullptr);
        add_item_to(topic, "Formats", TEXT_ONLY, request_formats, nullptr);
    }
    add_item_to(topic, item_name, formats, request, poke);
}

// Does nothing without an instance or when a lookup came back null, so callers need not check.
void dde_post_advise(const Item* item, const Topic* topic) {
    if (service.instance && item && topic) dde::post_advise(service.instance, topic->hsz, item->hsz);
}

// Finds the owner by comparing item pointers across all topics; null when the item is no longer
// registered.
Topic* topic_of(const Item* item) {
    for (auto& t : service.topics)
        for (auto& i : t->items)
            if (i.get() == item) return t.get();
    return nullptr;
}

// Ends the topic's conversations and frees its items.
void dde_remove_topic(Topic* topic) {
    // Conversations on the topic are disconnected before its handles are freed, so none refers to
    // a freed topic handle.
    for (auto c = service.conversations.begin(); c != service.conversations.end();) {
        if (dde::cmp_string_handles(c->topic, topic->hsz) == 0) {
            dde::disconnect(c->conv);
            c = service.conversations.erase(c);
        } else {
            ++c;
        }
    }
    for (auto& i : topic->items)
        dde::free_string_handle(service.instance, i->hsz);
    dde::free_string_handle(service.instance, topic->hsz);
    // Erasing the unique_ptr destroys the topic and its items after their string handles were
    // freed above.
    service.topics.erase(std::remove_if(service.topics.begin(), service.topics.end(),
                                        [&](const std::unique_ptr<Topic>& t) { return t.get() == topic; }),
                         service.topics.end());
}

bool is_self(dde::Hconv conv) {
    dde::ConvInfo info;
    // True only when the conversation's info can be queried and marks it as one of this instance's
    // own.
    return dde::query_conv_info(conv, &info) && (info.status & dde::ST_ISSELF);
}

// A null topic handle means any topic. The pair list ends with {0, 0}. With no matching topic, 0
// is returned and no conversation is offered.
dde::Hdata wild_connect(dde::Hsz topic) {
    std::vector<dde::HszPair> pairs;
    for (auto& t : service.topics)
        if (!topic || dde::cmp_string_handles(topic, t->hsz) == 0) pairs.push_back({service.name, t->hsz});
    if (pairs.empty()) return 0;
    pairs.push_back({0, 0});
    return dde::create_data_handle(service.instance, pairs.data(),
                                   static_cast<std::uint32_t>(pairs.size() * sizeof(dde::HszPair)), 0, 0, 0, 0);
}

// Dispatches every transaction of the instance. Connects are accepted only for existing topics.
// Requests and advise starts are accepted only for items offering the asked format. Execute and
// unknown types return 0.
dde::Hdata callback(std::uint32_t type, std::uint32_t format, dde::Hconv conv, dde::Hsz hsz1, dde::Hsz hsz2,
                    dde::Hdata data, std::uintptr_t, std::uintptr_t) {
    switch (type) {
    case dde::XTYP_CONNECT:
        return find_topic(hsz1) ? 1 : 0;
    case dde::XTYP_WILDCONNECT:
        // A wild connect naming another service is refused; a null service name accepts any.
        if (hsz2 && dde::cmp_string_handles(hsz2, service.name) != 0) return 0;
        return wild_connect(hsz1);
    case dde::XTYP_CONNECT_CONFIRM:
        service.conversations.push_back({conv, hsz1});
        return 0;
    case dde::XTYP_DISCONNECT:
        service.conversations.erase(std::remove_if(service.conversations.begin(), service.conversations.end(),
                                                   [&](const Conversation& c) { return c.conv == conv; }),
                                    service.conversations.end());
        return 0;
    case dde::XTYP_REQUEST:
    // Advise data is produced by the same request handlers as a plain request, item handler first,
    // topic handler second.
    case dde::XTYP_ADVREQ: {
        Topic* topic = find_topic(hsz1);
        Item* item = find_item(topic, hsz2);
        if (!item || !offers(*item, format)) return 0;
        if (item->request) return item->request(*topic, *item, format);
        return topic->request ? topic->request(*topic, *item, format) : 0;
    }
    case dde::XTYP_ADVSTART: {
        Item* item = find_item(find_topic(hsz1), hsz2);
        return item && offers(*item, format) ? 1 : 0;
    }
    case dde::XTYP_POKE: {
        Topic* topic = find_topic(hsz1);
        Item* item = find_item(topic, hsz2);
        if (!item || !offers(*item, format)) return dde::DDE_FNOTPROCESSED;
        // The item's poke comes before the topic's. A missing handler or a false result answers
        // DDE_FNOTPROCESSED.
        PokeFn poke = item->poke ? item->poke : topic->poke;
        if (!poke || !poke(*topic, *item, conv, data, format)) return dde::DDE_FNOTPROCESSED;
        // Other conversations advising on this item are told of the new data, except for a poke
        // that came from this instance itself.
        if (!is_self(conv)) dde_post_advise(item, topic);
        return dde::DDE_FACK;
    }
    case dde::XTYP_EXECUTE: // no topic of this service takes executes
    default:
        return 0;
    }
}

// Initialises the server instance and registers the service with the System items. False when there
// is no DDE (no session bus): the service then answers nothing.
bool dde_init(const char* name) {
    // On failure the error is logged and instance is set back to 0, so every later check treats
    // DDE as absent.
    if (dde::initialize(&service.instance, callback, dde::APPCLASS_STANDARD) != dde::DMLERR_NO_ERROR) {
        error_message(SOURCE, LINE_DDE_UNAVAILABLE, ErrorId::dde_unavailable, name,
                      dde::last_error_text(0).c_str());
        service.instance = 0;
        return false;
    }
    service.name = dde::create_string_handle(service.instance, name);
    dde_add_item("System", "Topics", TEXT_ONLY, request_topics, nullptr);
    dde_add_item("System", "SysItems", TEXT_ONLY, request_system_items, nullptr);
    dde_add_item("System", "TopicItemList", TEXT_ONLY, request_item_list, nullptr);
    // Replaces the per-topic Formats handler that dde_add_item gave System with the one listing
    // all topics' formats.
    dde_add_item("System", "Formats", TEXT_ONLY, request_all_formats, nullptr);
    // A failed name registration is only logged; the instance stays up and the function still
    // reports success.
    if (!dde::name_service(service.instance, service.name, dde::DNS_REGISTER)) {
        error_message(SOURCE, LINE_DDE_UNAVAILABLE, ErrorId::dde_unavailable, name,
                      dde::last_error_text(service.instance).c_str());
    }
    return true;
}

void dde_done() {
    // Nothing was set up when init failed or never ran.
    if (!service.instance) return;
    service.driver.reset();
    dde::name_service(service.instance, service.name, dde::DNS_UNREGISTER);
    dde::free_string_handle(service.instance, service.name);
    // Removes topics from the front until none is left, since dde_remove_topic erases from the
    // same vector.
    while (!service.topics.empty())
        dde_remove_topic(service.topics.front().get());
    service.conversations.clear();
    dde::uninitialize(service.instance);
    // Resets every field, including instance to 0, so a later dde_init starts from empty.
    service = Service{};
}

// The main loop serves the instance once there is one; the first poll after it appears attaches.
void drive_from_loop() {
    // Needs both an instance and a server loop. Called from dde_configure and every poll, it
    // attaches on the first call where both exist.
    if (service.instance && !service.driver)
        if (platform::EventLoop* loop = server_loop())
            service.driver = std::make_unique<dde::LoopDriver>(*loop, service.instance);
}

// ---- the transport ----

struct DdeTransport {
    int slot_number = 0; // 1-based, 0 when not configured
    // Owned buffer of DDE_COMMAND_BUFFER_SIZE + 1 bytes. Being non-null also marks that a DDE slot
    // was claimed.
    char* command = nullptr;
    // App-owned data handles that requests return as they are. Stored texts are written into them,
    // and dde_close frees them.
    dde::Hdata answer = 0;
    dde::Hdata event = 0;
};

DdeTransport dde_host;

dde::Hdata request_command(const Topic&, const Item& item, std::uint32_t) {
    // An empty string is served when no buffer exists.
    const char* text = dde_host.command ? dde_host.command : "";
    return text_data(text, item);
}

dde::Hdata request_answer(const Topic&, const Item&, std::uint32_t) {
    // Returns the stored handle itself; being app-owned, it is not freed by the layer after
    // sending.
    return dde_host.answer;
}

dde::Hdata request_event(const Topic&, const Item&, std::uint32_t) {
    return dde_host.event;
}

bool poke_command(const Topic&, const Item&, dde::Hconv, dde::Hdata data, std::uint32_t) {
    // Refused until configuration finished or after close. Init failure also leaves slot_number at
    // 0.
    if (dde_host.slot_number == 0 || !dde_host.command) return false;
    // The session runs as this DDE slot. The previously selected host is restored afterwards so
    // the poke does not move the caller's selection.
    const int previous = host_current_index();
    host_select(dde_host.slot_number - 1);
    host_current_state()->status |= HOST_STATUS_SERVING;
    // Poked data need not end with a zero: the buffer has room for one after the longest command.
    std::uint32_t n = dde::get_data(data, dde_host.command, DDE_COMMAND_BUFFER_SIZE, 0);
    // get_data copies at most DDE_COMMAND_BUFFER_SIZE bytes, so n indexes inside the buffer's
    // extra byte.
    dde_host.command[n] = '\0';
    host_session(dde_host.command);
    host_select(previous);
    return true;
}

RunDue dde_poll() {
    // Attaches the driver once a loop exists, then returns RUN_ON_MESSAGE.
    drive_from_loop();
    return RUN_ON_MESSAGE;
}

// The block never shrinks: a shorter text after a longer one reads as the shorter one up to its zero.
void store_and_advise(dde::Hdata block, const char* text, int length, const char* item) {
    // A zero block, when init failed, or a length of zero or less stores nothing and posts no
    // advise.
    if (!block || length <= 0) return;
    // Writes from offset 0 over the block's start, then advises the API item's listeners.
    dde::add_data(block, text, static_cast<std::uint32_t>(length), 0);
    const Item* i = find_item("API", item);
    dde_post_advise(i, topic_of(i));
}

void dde_answer(const char* text, int length) {
    store_and_advise(dde_host.answer, text, length, "Answer");
}

void dde_event(const EventRecord* record) {
    // Events are dropped unless the slot finished configuring.
    if (dde_host.slot_number == 0) return;
    char line[DDE_EVENT_BUFFER_SIZE];
    // The unit is shown 1-based: event 3 for unit 0 with text "X" becomes "EVENT 3 1 X".
    int n = std::snprintf(line, sizeof line, "EVENT %d %d %s", record->event, record->unit + 1, record->text);
    // snprintf returns the untruncated length; clamping it keeps n + 1, which counts the zero,
    // within the line buffer.
    n = std::min(n, DDE_EVENT_BUFFER_SIZE - 1);
    store_and_advise(dde_host.event, line, n + 1, "Event");
}

// Poll, answer and event are this module's own; status and clear_status use the shared
// host_op_state functions.
const HostOps dde_ops = {
    .poll = dde_poll,
    .answer = dde_answer,
    .status = host_op_status_state,
    .clear_status = host_op_clear_state,
    .unit_second = host_op_nothing,
    .tick = host_op_nothing,
    .event = dde_event,
};

// HDATA_APPOWNED keeps these blocks alive across requests until dde_close. The item handle is 0 if
// the API item is missing.
dde::Hdata text_block(const char* text, const char* item) {
    const Item* i = find_item("API", item);
    return dde::create_data_handle(service.instance, text, static_cast<std::uint32_t>(std::strlen(text) + 1), 0,
                                   i ? i->hsz : 0, dde::CF_TEXT, dde::HDATA_APPOWNED);
}

void dde_configure(const char*, HostSlot* slot, int slot_number) {
    // One service name has one server: a second DDE slot does nothing.
    if (dde_host.command) {
        // The second slot is given host_ops_nothing, so dde_close later finds its poll is not
        // dde_poll and leaves the shared state alone.
        slot->ops = host_ops_nothing;
        error_message(SOURCE, LINE_DDE_UNAVAILABLE, ErrorId::dde_served_already, SERVICE_NAME,
                      dde_host.slot_number, slot_number);
        return;
    }
    slot->ops = dde_ops;
    // Allocated before init, so a failed init still marks DDE as claimed and still leaves
    // NO_COMMAND to serve.
    dde_host.command = new char[DDE_COMMAND_BUFFER_SIZE + 1];
    std::snprintf(dde_host.command, DDE_COMMAND_BUFFER_SIZE + 1, "%s", NO_COMMAND);
    if (!dde_init(SERVICE_NAME)) return; // slot_number stays 0: no poke is accepted
    dde_add_item("System", "Help", TEXT_ONLY,
                 [](const Topic&, const Item& item, std::uint32_t) { return text_data(HELP_TEXT, item); }, nullptr);
    dde_add_item("API", "Command", TEXT_ONLY, request_command, poke_command);
    dde_add_item("API", "Answer", TEXT_ONLY, request_answer, nullptr);
    dde_add_item("API", "Event", TEXT_ONLY, request_event, nullptr);
    dde_host.answer = text_block(NO_ANSWER, "Answer");
    dde_host.event = text_block(NO_EVENT, "Event");
    // Set last, so pokes are refused until every item and block exists.
    dde_host.slot_number = slot_number;
    // Attaches the driver now if the server loop already exists; otherwise the first poll does.
    drive_from_loop();
}

void dde_close(HostSlot* slot) {
    // Only the slot that owns dde_ops tears down the shared state.
    if (slot->ops.poll != dde_poll) return;
    dde_host.slot_number = 0;
    // The app-owned blocks are freed before the instance is uninitialised in dde_done.
    if (dde_host.answer) dde::free_data_handle(dde_host.answer);
    if (dde_host.event) dde::free_data_handle(dde_host.event);
    dde_done();
    delete[] dde_host.command;
    // Clears command and slot_number, so a later dde_configure is treated as the first.
    dde_host = DdeTransport{};
}

} // namespace

// The host transport entry: type name, type, and the configure and close functions for DDE slots.
const HostTransport host_transport_dde = {"DDE", HOST_TYPE_DDE, dde_configure, dde_close, nullptr};

unsigned dde_host_instance() {
    // Reports the instance only after dde_configure completed; 0 after a failed init or close.
    return dde_host.slot_number ? service.instance : 0;
}

// Counts conversations confirmed and not yet disconnected.
int dde_host_conversations() {
    return static_cast<int>(service.conversations.size());
}
