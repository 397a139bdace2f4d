#include "platform/dde/dde.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/dde/tests/private_bus.h"
#include "platform/event_loop.h"

namespace dde = platform::dde;
using dde::Hconv;
using dde::Hdata;
using dde::Hsz;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls until pred holds, at most cap_ms; the cap only keeps a broken build from hanging.
bool eventually(const std::function<bool()>& pred, int cap_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(cap_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Serves the thread's instances until pred holds (at most cap_ms).
bool pump_until(const std::function<bool()>& pred, int cap_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(cap_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        dde::pump(20);
    }
    return true;
}

using Bus = ddetest::PrivateBus;

Bus* shared_bus = nullptr;

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        shared_bus = new Bus;
        ASSERT_TRUE(shared_bus->start()) << "cannot start dbus-daemon";
        setenv("DBUS_SESSION_BUS_ADDRESS", shared_bus->address().c_str(), 1);
    }
    void TearDown() override {
        delete shared_bus;
        shared_bus = nullptr;
    }
};

const auto* const bus_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Each test uses its own service name, so that names left by one test never meet the next.
std::string unique_service() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("Svc") + info->name();
}

struct Record {
    std::uint32_t type;
    std::uint32_t format;
    Hconv conv;
    std::string hsz1;
    std::string hsz2;
    bool has_data;
    std::string data;
    std::uintptr_t data1;
    std::uintptr_t data2;
};

std::string text_of(const std::string& bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

// Names compare without regard to case; a handle's text is the process's first spelling of it.
bool same_name(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// One DDE instance that records every transaction its callback sees. As a server it accepts the
// topic "API", takes pokes (poke_answer), answers "Answer" with `answer` (request and advise) and
// accepts advise links on "Answer".
class Peer {
public:
    explicit Peer(std::uint32_t flags = dde::APPCLASS_STANDARD) {
        rc = dde::initialize(
            &inst,
            [this](std::uint32_t type, std::uint32_t format, Hconv conv, Hsz h1, Hsz h2, Hdata data,
                   std::uintptr_t d1,
                   std::uintptr_t d2) { return on(type, format, conv, h1, h2, data, d1, d2); },
            flags);
    }
    ~Peer() {
        if (inst)
            dde::uninitialize(inst);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    Hsz hsz(const std::string& text) { return dde::create_string_handle(inst, text); }
    bool serve(const std::string& service) {
        return dde::name_service(inst, hsz(service), dde::DNS_REGISTER);
    }
    Hconv connect(const std::string& service, const std::string& topic = "API") {
        return dde::connect(inst, hsz(service), hsz(topic));
    }
    Hdata transact(Hconv conv, std::uint32_t type, const std::string& item, const std::string& data = {},
                   std::uint32_t timeout = 2000, std::uint32_t* result = nullptr) {
        return dde::client_transaction(data.empty() ? nullptr : data.data(),
                                       static_cast<std::uint32_t>(data.size()), conv, hsz(item), dde::CF_TEXT,
                                       type, timeout, result);
    }
    bool poke(Hconv conv, const std::string& text, std::uint32_t timeout = 2000) {
        std::string bytes = text + '\0';
        return transact(conv, dde::XTYP_POKE, "Command", bytes, timeout) != 0;
    }
    std::string request(Hconv conv, const std::string& item = "Answer") {
        Hdata h = transact(conv, dde::XTYP_REQUEST, item);
        if (!h)
            return "<none>";
        std::vector<std::uint8_t> bytes = dde::data_bytes(h);
        EXPECT_TRUE(dde::free_data_handle(h));
        return text_of(std::string(bytes.begin(), bytes.end()));
    }
    std::vector<Record> of(std::uint32_t type) const {
        std::vector<Record> out;
        for (const Record& r : seen)
            if (r.type == type)
                out.push_back(r);
        return out;
    }
    std::size_t count(std::uint32_t type) const { return of(type).size(); }

    dde::Instance inst = 0;
    std::uint32_t rc = 0;
    std::vector<Record> seen;
    Hdata poked = 0; // the data handle of the poke being served
    std::string answer = "No Answer Ready";
    Hdata poke_answer = dde::DDE_FACK;
    // Runs inside the callback after the record is made; its answer, when set, is the answer.
    std::function<std::optional<Hdata>(const Record&)> hook;

private:
    Hdata on(std::uint32_t type, std::uint32_t format, Hconv conv, Hsz h1, Hsz h2, Hdata data,
             std::uintptr_t d1, std::uintptr_t d2) {
        std::vector<std::uint8_t> bytes = dde::data_bytes(data);
        seen.push_back(Record{type, format, conv, dde::query_string(inst, h1), dde::query_string(inst, h2),
                              data != 0, std::string(bytes.begin(), bytes.end()), d1, d2});
        const Record& r = seen.back();
        if (type == dde::XTYP_POKE)
            poked = data;
        if (hook)
            if (auto a = hook(r))
                return *a;
        switch (type) {
        case dde::XTYP_CONNECT:
            return same_name(r.hsz1, "API");
        case dde::XTYP_POKE:
            return poke_answer;
        case dde::XTYP_REQUEST:
        case dde::XTYP_ADVREQ:
            if (!same_name(r.hsz2, "Answer"))
                return 0;
            return dde::create_data_handle(
                inst, answer.c_str(), static_cast<std::uint32_t>(answer.size() + 1), 0, h2, dde::CF_TEXT, 0);
        case dde::XTYP_ADVSTART:
            return same_name(r.hsz2, "Answer");
        default:
            return 0;
        }
    }
};

// ---- without a bus connection ------------------------------------------------------------------

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(DdeNames, ServiceBusName) {
    struct Case {
        const char* name;
        std::string service;
        std::string bus_name;
    };
    std::vector<Case> cases = {
        {"mixed case folds to lower case", "NuvraSys", "org.nuvra.dde.nuvrasys"},
        {"same name in lower case", "nuvrasys", "org.nuvra.dde.nuvrasys"},
        {"blank is escaped", "My App", "org.nuvra.dde.my_20app"},
        {"leading digit is escaped", "7up", "org.nuvra.dde._37up"},
        {"later digits stay", "a7", "org.nuvra.dde.a7"},
        {"underscore is escaped too, so names stay apart", "a_b", "org.nuvra.dde.a_5Fb"},
        {"dot and hyphen are escaped", "a.b-c", "org.nuvra.dde.a_2Eb_2Dc"},
        {"Latin-1 capital folds, then is escaped", "\xC4rger", "org.nuvra.dde._E4rger"},
        {"empty", "", ""},
        {"longest that fits", std::string(241, 'x'), "org.nuvra.dde." + std::string(241, 'x')},
        {"one too long", std::string(242, 'x'), ""},
        {"escapes count three characters: 80 fit", std::string(80, ' '),
         "org.nuvra.dde." + repeat("_20", 80)},
        {"81 do not", std::string(81, ' '), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dde::service_bus_name(c.service), c.bus_name) << c.name;
}

TEST(DdeNames, ErrorNames) {
    struct Case {
        std::uint32_t code;
        const char* name;
    };
    std::vector<Case> cases = {
        {0, "DMLERR_NO_ERROR"},
        {0x4000, "DMLERR_ADVACKTIMEOUT"},
        {0x4001, "DMLERR_BUSY"},
        {0x4003, "DMLERR_DLL_NOT_INITIALIZED"},
        {0x4009, "DMLERR_NOTPROCESSED"},
        {0x400A, "DMLERR_NO_CONV_ESTABLISHED"},
        {0x400B, "DMLERR_POKEACKTIMEOUT"},
        {0x400E, "DMLERR_SERVER_DIED"},
        {0x400F, "DMLERR_SYS_ERROR"},
        {0x4011, "DMLERR_UNFOUND_QUEUE_ID"},
        {0x3FFF, ""},
        {0x4012, ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(dde::error_name(c.code), c.name) << std::hex << c.code;
}

TEST(DdeFormats, RegisteredNamesAreSharedAndCaseBlind) {
    std::uint32_t a = dde::register_clipboard_format("Nuvra Ticket");
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(dde::register_clipboard_format("NUVRA TICKET"), a);
    EXPECT_EQ(dde::get_clipboard_format_name(a), "Nuvra Ticket");
    EXPECT_EQ(dde::get_clipboard_format_name(dde::CF_TEXT), "");
    EXPECT_EQ(dde::register_clipboard_format(""), 0u);
}

// ---- without a session bus ---------------------------------------------------------------------

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DdeNoBus, NoAddressIsAClearErrorOnBothSides) {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    for (std::uint32_t flags : {dde::APPCLASS_STANDARD, dde::APPCMD_CLIENTONLY}) {
        dde::Instance inst = 77;
        EXPECT_EQ(dde::initialize(&inst, nullptr, flags), dde::DMLERR_SYS_ERROR);
        EXPECT_EQ(inst, 0u);
        EXPECT_NE(dde::last_error_text(0).find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos)
            << dde::last_error_text(0);
        // What a client then sees when it tries to connect.
        EXPECT_EQ(dde::connect(inst, 0, 0), 0u);
        EXPECT_EQ(dde::get_last_error(inst), dde::DMLERR_DLL_NOT_INITIALIZED);
    }
}

TEST(DdeNoBus, AddressWithoutADaemonFailsAtOnce) {
    std::string path = shared_bus->dir() + "/nobody-listens";
    std::string value = "unix:path=" + path;
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", value.c_str());
    dde::Instance inst = 0;
    EXPECT_EQ(dde::initialize(&inst, nullptr, dde::APPCMD_CLIENTONLY), dde::DMLERR_SYS_ERROR);
    EXPECT_EQ(inst, 0u);
    EXPECT_NE(dde::last_error_text(0).find("session bus"), std::string::npos) << dde::last_error_text(0);
}

TEST(DdeInstance, UnknownFlagsAreRefused) {
    dde::Instance inst = 0;
    EXPECT_EQ(dde::initialize(&inst, nullptr, 0x0400), dde::DMLERR_INVALIDPARAMETER);
    EXPECT_EQ(inst, 0u);
}

// ---- handles -----------------------------------------------------------------------------------

TEST(DdeHandles, StringHandlesAreCaseBlindAndCounted) {
    Peer p;
    ASSERT_EQ(p.rc, dde::DMLERR_NO_ERROR);
    Hsz a = dde::create_string_handle(p.inst, "Topics");
    Hsz b = dde::create_string_handle(p.inst, "TOPICS");
    Hsz c = dde::create_string_handle(p.inst, "Formats");
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(dde::query_string(p.inst, b), "Topics");
    EXPECT_EQ(dde::cmp_string_handles(a, b), 0);
    EXPECT_EQ(dde::cmp_string_handles(c, a), -1);
    EXPECT_EQ(dde::cmp_string_handles(a, c), 1);
    EXPECT_EQ(dde::cmp_string_handles(0, a), -1);
    EXPECT_EQ(dde::create_string_handle(p.inst, ""), 0u);
    EXPECT_EQ(dde::create_string_handle(p.inst, std::string(256, 'x')), 0u);
    EXPECT_EQ(dde::get_last_error(p.inst), dde::DMLERR_INVALIDPARAMETER);
    EXPECT_EQ(dde::get_last_error(p.inst), dde::DMLERR_NO_ERROR); // read once

    // Two creates need two frees; the third fails and the text is gone.
    EXPECT_TRUE(dde::free_string_handle(p.inst, a));
    EXPECT_EQ(dde::query_string(p.inst, a), "Topics");
    EXPECT_TRUE(dde::free_string_handle(p.inst, b));
    EXPECT_EQ(dde::query_string(p.inst, a), "");
    EXPECT_FALSE(dde::free_string_handle(p.inst, a));
    EXPECT_EQ(dde::get_last_error(p.inst), dde::DMLERR_INVALIDPARAMETER);
}

TEST(DdeHandles, DataHandles) {
    Peer p;
    ASSERT_EQ(p.rc, dde::DMLERR_NO_ERROR);
    Hdata h = dde::create_data_handle(p.inst, "abc", 3, 2, 0, dde::CF_TEXT, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(dde::get_data(h, nullptr, 0, 0), 5u);
    EXPECT_EQ(dde::data_bytes(h), (std::vector<std::uint8_t>{0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(dde::data_format(h), dde::CF_TEXT);
    char out[8] = {};
    EXPECT_EQ(dde::get_data(h, out, 2, 3), 2u);
    EXPECT_EQ(std::string(out, 2), "bc");
    EXPECT_EQ(dde::get_data(h, out, 8, 5), 0u);
    // Growing past the end.
    EXPECT_EQ(dde::add_data(h, "XYZ", 3, 4), h);
    EXPECT_EQ(dde::data_bytes(h), (std::vector<std::uint8_t>{0, 0, 'a', 'b', 'X', 'Y', 'Z'}));
    EXPECT_TRUE(dde::free_data_handle(h));
    EXPECT_FALSE(dde::free_data_handle(h));
    EXPECT_EQ(dde::get_last_error(p.inst), dde::DMLERR_INVALIDPARAMETER);
    EXPECT_EQ(dde::add_data(h, "x", 1, 0), 0u);
}

TEST(DdeHandles, ALongTextThenAShortOneReadsAsTheShortOne) {
    Peer p;
    ASSERT_EQ(p.rc, dde::DMLERR_NO_ERROR);
    std::string first = "No Answer Ready";
    Hdata h = dde::create_data_handle(p.inst, first.c_str(), 16, 0, 0, dde::CF_TEXT, dde::HDATA_APPOWNED);
    std::string longer = "A much longer answer than before";
    dde::add_data(h, longer.c_str(), static_cast<std::uint32_t>(longer.size() + 1), 0);
    dde::add_data(h, "Y", 2, 0);
    std::vector<std::uint8_t> bytes = dde::data_bytes(h);
    EXPECT_EQ(bytes.size(), longer.size() + 1); // never shrinks
    EXPECT_EQ(text_of(std::string(bytes.begin(), bytes.end())), "Y");
}

// ---- conversations on one thread ---------------------------------------------------------------

TEST(DdeConversation, ConnectToNothingOrToARefusedTopic) {
    std::string service = unique_service();
    Peer client(dde::APPCMD_CLIENTONLY);
    ASSERT_EQ(client.rc, dde::DMLERR_NO_ERROR);
    EXPECT_EQ(client.connect(service), 0u);
    EXPECT_EQ(dde::get_last_error(client.inst), dde::DMLERR_NO_CONV_ESTABLISHED);

    Peer server;
    ASSERT_TRUE(server.serve(service));
    EXPECT_EQ(client.connect(service, "Nothing"), 0u);
    EXPECT_EQ(dde::get_last_error(client.inst), dde::DMLERR_NO_CONV_ESTABLISHED);
    ASSERT_EQ(server.count(dde::XTYP_CONNECT), 1u);
    Record c = server.of(dde::XTYP_CONNECT)[0];
    EXPECT_EQ(c.hsz1, "Nothing");
    EXPECT_EQ(c.hsz2, service);
    EXPECT_EQ(c.data2, 0u); // not the same instance
    EXPECT_EQ(server.count(dde::XTYP_CONNECT_CONFIRM), 0u);
}

TEST(DdeConversation, ConversationInfo) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_NE(conv, 0u) << dde::last_error_text(client.inst);
    ASSERT_EQ(server.count(dde::XTYP_CONNECT_CONFIRM), 1u);
    dde::ConvInfo info;
    ASSERT_TRUE(dde::query_conv_info(conv, &info));
    EXPECT_EQ(dde::query_string(client.inst, info.service), service);
    EXPECT_EQ(dde::query_string(client.inst, info.topic), "API");
    EXPECT_EQ(info.status & (dde::ST_CONNECTED | dde::ST_CLIENT | dde::ST_ISSELF | dde::ST_ADVISE),
              dde::ST_CONNECTED | dde::ST_CLIENT);
    ASSERT_TRUE(dde::query_conv_info(server.of(dde::XTYP_CONNECT_CONFIRM)[0].conv, &info));
    EXPECT_EQ(info.status & (dde::ST_CONNECTED | dde::ST_CLIENT), dde::ST_CONNECTED);
}

TEST(DdeConversation, PokeThenRequestLoop) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    server.hook = [&](const Record& r) -> std::optional<Hdata> {
        if (r.type == dde::XTYP_POKE)
            server.answer = "Y " + text_of(r.data);
        return std::nullopt;
    };
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(client.request(conv), "No Answer Ready"); // an answer asked for before any command
    for (int i = 0; i < 50; ++i) {
        std::string command = "FPRN 1 GV " + std::to_string(i);
        ASSERT_TRUE(client.poke(conv, command)) << i << ": " << dde::last_error_text(client.inst);
        ASSERT_EQ(client.request(conv), "Y " + command);
    }
    Record poke = server.of(dde::XTYP_POKE).back();
    EXPECT_EQ(poke.format, dde::CF_TEXT);
    EXPECT_EQ(poke.hsz1, "API");
    EXPECT_EQ(poke.hsz2, "Command");
    EXPECT_EQ(poke.data, std::string("FPRN 1 GV 49") + '\0'); // the terminating zero travels
}

TEST(DdeConversation, PokeAnswersBecomeResultsAndErrors) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_NE(conv, 0u);
    struct Case {
        const char* name;
        Hdata answer;
        Hdata returned;
        std::uint32_t error;
    };
    std::vector<Case> cases = {
        {"acknowledged", dde::DDE_FACK, 1, dde::DMLERR_NO_ERROR},
        {"acknowledged with an application status", dde::DDE_FACK | 0x12, 1, dde::DMLERR_NO_ERROR},
        {"not processed", dde::DDE_FNOTPROCESSED, 0, dde::DMLERR_NOTPROCESSED},
        {"busy", dde::DDE_FBUSY, 0, dde::DMLERR_BUSY},
    };
    for (const Case& c : cases) {
        server.poke_answer = c.answer;
        std::uint32_t result = 0xFFFF;
        EXPECT_EQ(client.transact(conv, dde::XTYP_POKE, "Command", std::string("X", 2), 2000, &result),
                  c.returned)
            << c.name;
        EXPECT_EQ(result, c.answer) << c.name;
        EXPECT_EQ(dde::get_last_error(client.inst), c.error) << c.name;
    }
}

TEST(DdeConversation, RequestsAndDataOwnership) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Hdata kept = dde::create_data_handle(server.inst, "kept", 5, 0, 0, dde::CF_TEXT, dde::HDATA_APPOWNED);
    Hdata given = 0;
    server.hook = [&](const Record& r) -> std::optional<Hdata> {
        if (r.type != dde::XTYP_REQUEST)
            return std::nullopt;
        if (r.hsz2 == "Kept")
            return kept;
        if (r.hsz2 == "Given")
            return given = dde::create_data_handle(server.inst, "given", 6, 0, 0, dde::CF_TEXT, 0);
        return Hdata{0};
    };
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(client.request(conv, "Kept"), "kept");
    EXPECT_EQ(client.request(conv, "Kept"), "kept");
    EXPECT_EQ(dde::get_data(kept, nullptr, 0, 0), 5u); // still the server's
    EXPECT_EQ(client.request(conv, "Given"), "given");
    EXPECT_EQ(dde::data_bytes(given).size(), 0u); // freed by the layer once sent
    EXPECT_EQ(client.request(conv, "Unknown"), "<none>");
    EXPECT_EQ(dde::get_last_error(client.inst), dde::DMLERR_NOTPROCESSED);
    EXPECT_EQ(server.of(dde::XTYP_REQUEST).back().hsz2, "Unknown");
}

TEST(DdeConversation, DataHandedToACallbackIsReadOnly) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    bool freed = true, added = true;
    Hdata poked = 0;
    server.hook = [&](const Record& r) -> std::optional<Hdata> {
        if (r.type == dde::XTYP_POKE) {
            poked = server.poked;
            freed = dde::free_data_handle(poked);
            added = dde::add_data(poked, "x", 1, 0) != 0;
        }
        return std::nullopt;
    };
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_NE(conv, 0u);
    EXPECT_TRUE(client.poke(conv, "hello"));
    ASSERT_NE(poked, 0u);
    EXPECT_FALSE(freed);
    EXPECT_FALSE(added);
    EXPECT_EQ(dde::data_bytes(poked).size(), 0u); // gone after the callback
}

TEST(DdeConversation, AdviseLoops) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Hsz api = server.hsz("API");
    Hsz item = server.hsz("Answer");
    Peer hot(dde::APPCMD_CLIENTONLY), warm(dde::APPCMD_CLIENTONLY);
    Hconv hot_conv = hot.connect(service), warm_conv = warm.connect(service);
    ASSERT_NE(hot_conv, 0u);
    ASSERT_NE(warm_conv, 0u);
    ASSERT_EQ(hot.transact(hot_conv, dde::XTYP_ADVSTART, "Answer"), 1u);
    ASSERT_EQ(warm.transact(warm_conv, dde::XTYP_ADVSTART | dde::XTYPF_NODATA, "answer"), 1u);
    EXPECT_EQ(hot.transact(hot_conv, dde::XTYP_ADVSTART, "Command"), 0u); // refused by the server
    EXPECT_EQ(dde::get_last_error(hot.inst), dde::DMLERR_NOTPROCESSED);
    dde::ConvInfo info;
    ASSERT_TRUE(dde::query_conv_info(hot_conv, &info));
    EXPECT_TRUE(info.status & dde::ST_ADVISE);

    for (int i = 0; i < 20; ++i) {
        server.answer = "answer " + std::to_string(i);
        ASSERT_TRUE(dde::post_advise(server.inst, api, item));
    }
    ASSERT_TRUE(pump_until(
        [&] { return hot.count(dde::XTYP_ADVDATA) == 20 && warm.count(dde::XTYP_ADVDATA) == 20; }));
    for (int i = 0; i < 20; ++i) {
        Record r = hot.of(dde::XTYP_ADVDATA)[i];
        EXPECT_EQ(text_of(r.data), "answer " + std::to_string(i)); // in order
        EXPECT_EQ(r.hsz1, "API");
        EXPECT_EQ(r.hsz2, "Answer");
        EXPECT_EQ(r.format, dde::CF_TEXT);
        EXPECT_FALSE(warm.of(dde::XTYP_ADVDATA)[i].has_data);
    }
    // Only the hot link asks the server for data.
    EXPECT_EQ(server.count(dde::XTYP_ADVREQ), 20u);
    EXPECT_EQ(server.of(dde::XTYP_ADVREQ)[0].data1, 0u);

    ASSERT_EQ(hot.transact(hot_conv, dde::XTYP_ADVSTOP, "Answer"), 1u);
    ASSERT_EQ(server.count(dde::XTYP_ADVSTOP), 1u);
    EXPECT_EQ(server.of(dde::XTYP_ADVSTOP)[0].hsz2, "Answer");
    ASSERT_TRUE(dde::post_advise(server.inst, api, 0));
    ASSERT_TRUE(pump_until([&] { return warm.count(dde::XTYP_ADVDATA) == 21; }));
    EXPECT_EQ(server.count(dde::XTYP_ADVREQ), 20u); // nothing more for the stopped hot link
}

TEST(DdeConversation, AdviseRequestsCountDown) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Peer a(dde::APPCMD_CLIENTONLY), b(dde::APPCMD_CLIENTONLY), c(dde::APPCMD_CLIENTONLY);
    for (Peer* p : {&a, &b, &c}) {
        Hconv conv = p->connect(service);
        ASSERT_NE(conv, 0u);
        ASSERT_EQ(p->transact(conv, dde::XTYP_ADVSTART, "Answer"), 1u);
    }
    ASSERT_TRUE(dde::post_advise(server.inst, server.hsz("API"), server.hsz("Answer")));
    std::vector<std::uintptr_t> left;
    for (const Record& r : server.of(dde::XTYP_ADVREQ))
        left.push_back(r.data1);
    EXPECT_EQ(left, (std::vector<std::uintptr_t>{2, 1, 0}));
}

TEST(DdeConversation, AdviseDataArrivesWhileAPokeWaits) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    // As a server does that answers a command at once and advises the answer.
    server.hook = [&](const Record& r) -> std::optional<Hdata> {
        if (r.type == dde::XTYP_POKE) {
            server.answer = "answer to " + text_of(r.data);
            dde::post_advise(server.inst, server.hsz("API"), server.hsz("Answer"));
        }
        return std::nullopt;
    };
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_EQ(client.transact(conv, dde::XTYP_ADVSTART, "Answer"), 1u);
    bool poke_returned = false;
    std::vector<bool> returned_before_data;
    client.hook = [&](const Record& r) -> std::optional<Hdata> {
        if (r.type == dde::XTYP_ADVDATA)
            returned_before_data.push_back(poke_returned);
        return std::nullopt;
    };
    ASSERT_TRUE(client.poke(conv, "GV"));
    poke_returned = true;
    ASSERT_EQ(client.count(dde::XTYP_ADVDATA), 1u);
    EXPECT_EQ(text_of(client.of(dde::XTYP_ADVDATA)[0].data), "answer to GV");
    EXPECT_EQ(returned_before_data, std::vector<bool>{false});
}

TEST(DdeConversation, SynchronousCallsFromACallbackAreRefused) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_EQ(client.transact(conv, dde::XTYP_ADVSTART, "Answer"), 1u);
    Hdata inner = 99;
    std::uint32_t inner_error = 0;
    std::uint32_t async_id = 0;
    client.hook = [&](const Record& r) -> std::optional<Hdata> {
        if (r.type == dde::XTYP_ADVDATA && inner == 99) {
            inner = client.transact(conv, dde::XTYP_REQUEST, "Answer");
            inner_error = dde::get_last_error(client.inst);
            client.transact(conv, dde::XTYP_REQUEST, "Answer", {}, dde::TIMEOUT_ASYNC, &async_id);
        }
        return std::nullopt;
    };
    ASSERT_TRUE(dde::post_advise(server.inst, 0, 0));
    ASSERT_TRUE(pump_until([&] { return client.count(dde::XTYP_XACT_COMPLETE) == 1; }));
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(inner_error, dde::DMLERR_REENTRANCY);
    EXPECT_NE(async_id, 0u);
    EXPECT_EQ(client.of(dde::XTYP_XACT_COMPLETE)[0].data1, async_id);
}

TEST(DdeConversation, UninitializeFromACallbackIsRefused) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_NE(conv, 0u);
    bool ended_server = true, ended_client = true;
    server.hook = [&](const Record& r) -> std::optional<Hdata> {
        if (r.type == dde::XTYP_POKE) {
            // The client waits for this poke's answer further up the stack.
            ended_client = dde::uninitialize(client.inst);
            ended_server = dde::uninitialize(server.inst);
        }
        return std::nullopt;
    };
    EXPECT_TRUE(client.poke(conv, "GV"));
    EXPECT_FALSE(ended_client);
    EXPECT_FALSE(ended_server);
    EXPECT_EQ(dde::get_last_error(server.inst), dde::DMLERR_DLL_USAGE);
}

TEST(DdeConversation, AsynchronousTransactionsComplete) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    server.answer = "async answer";
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    std::uint32_t advise_id = 0, request_id = 0, refused_id = 0;
    ASSERT_EQ(client.transact(conv, dde::XTYP_ADVSTART | dde::XTYPF_ACKREQ, "Answer", {}, dde::TIMEOUT_ASYNC,
                              &advise_id),
              1u);
    ASSERT_EQ(client.transact(conv, dde::XTYP_REQUEST, "Answer", {}, dde::TIMEOUT_ASYNC, &request_id), 1u);
    ASSERT_EQ(client.transact(conv, dde::XTYP_ADVSTART, "Event", {}, dde::TIMEOUT_ASYNC, &refused_id), 1u);
    EXPECT_EQ(server.count(dde::XTYP_ADVSTART), 0u); // nothing waited
    ASSERT_TRUE(pump_until([&] { return client.count(dde::XTYP_XACT_COMPLETE) == 3; }));
    std::vector<Record> done = client.of(dde::XTYP_XACT_COMPLETE);
    EXPECT_EQ(done[0].data1, advise_id);
    EXPECT_EQ(done[0].data2, dde::DDE_FACK);
    EXPECT_EQ(done[0].hsz2, "Answer");
    EXPECT_EQ(done[1].data1, request_id);
    EXPECT_EQ(text_of(done[1].data), "async answer");
    EXPECT_EQ(done[2].data1, refused_id);
    EXPECT_FALSE(done[2].has_data);
    EXPECT_EQ(done[2].data2, 0u);
    // The link made asynchronously carries data.
    ASSERT_TRUE(dde::post_advise(server.inst, 0, 0));
    ASSERT_TRUE(pump_until([&] { return client.count(dde::XTYP_ADVDATA) == 1; }));
}

TEST(DdeConversation, EitherSideEndsTheConversation) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Peer client(dde::APPCMD_CLIENTONLY);

    Hconv by_client = client.connect(service);
    ASSERT_NE(by_client, 0u);
    Hconv server_side = server.of(dde::XTYP_CONNECT_CONFIRM).back().conv;
    ASSERT_TRUE(dde::disconnect(by_client));
    ASSERT_TRUE(pump_until([&] { return server.count(dde::XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(server.of(dde::XTYP_DISCONNECT)[0].conv, server_side);
    EXPECT_EQ(client.count(dde::XTYP_DISCONNECT), 0u); // no callback for one's own disconnect
    EXPECT_FALSE(client.poke(by_client, "late"));
    EXPECT_EQ(dde::get_last_error(client.inst), dde::DMLERR_NO_CONV_ESTABLISHED);

    Hconv by_server = client.connect(service);
    ASSERT_NE(by_server, 0u);
    ASSERT_TRUE(dde::disconnect(server.of(dde::XTYP_CONNECT_CONFIRM).back().conv));
    ASSERT_TRUE(pump_until([&] { return client.count(dde::XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(client.of(dde::XTYP_DISCONNECT)[0].conv, by_server);
    EXPECT_EQ(server.count(dde::XTYP_DISCONNECT), 1u);
    EXPECT_FALSE(dde::query_conv_info(by_server, nullptr));
}

TEST(DdeConversation, ServerEndingAllowsAReconnection) {
    std::string service = unique_service();
    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv first;
    {
        Peer server;
        ASSERT_TRUE(server.serve(service));
        first = client.connect(service);
        ASSERT_NE(first, 0u);
    }
    ASSERT_TRUE(pump_until([&] { return client.count(dde::XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(client.connect(service), 0u);
    Peer again;
    ASSERT_TRUE(again.serve(service));
    again.answer = "second server";
    Hconv second = client.connect(service);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(client.request(second), "second server");
}

TEST(DdeConversation, ConversationWithItself) {
    std::string service = unique_service();
    Peer self;
    ASSERT_TRUE(self.serve(service));
    std::uint32_t status_in_poke = 0;
    self.hook = [&](const Record& r) -> std::optional<Hdata> {
        dde::ConvInfo info;
        if (r.type == dde::XTYP_POKE && dde::query_conv_info(r.conv, &info))
            status_in_poke = info.status;
        return std::nullopt;
    };
    Hconv conv = self.connect(service);
    ASSERT_NE(conv, 0u) << dde::last_error_text(self.inst);
    EXPECT_EQ(self.of(dde::XTYP_CONNECT)[0].data2, 1u);
    ASSERT_TRUE(self.poke(conv, "GV"));
    EXPECT_TRUE(status_in_poke & dde::ST_ISSELF);
    EXPECT_FALSE(status_in_poke & dde::ST_CLIENT);
    dde::ConvInfo info;
    ASSERT_TRUE(dde::query_conv_info(conv, &info));
    EXPECT_EQ(info.status & (dde::ST_ISSELF | dde::ST_CLIENT), dde::ST_ISSELF | dde::ST_CLIENT);
}

TEST(DdeConversation, WildConnect) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    server.hook = [&](const Record& r) -> std::optional<Hdata> {
        if (r.type == dde::XTYP_CONNECT)
            return Hdata(r.hsz1 == "API" || r.hsz1 == "System");
        if (r.type != dde::XTYP_WILDCONNECT)
            return std::nullopt;
        std::vector<dde::HszPair> pairs;
        for (const char* topic : {"API", "System"})
            if (r.hsz1.empty() || r.hsz1 == topic)
                pairs.push_back({server.hsz(service), server.hsz(topic)});
        pairs.push_back({0, 0});
        return dde::create_data_handle(server.inst, pairs.data(),
                                       static_cast<std::uint32_t>(pairs.size() * sizeof(dde::HszPair)), 0, 0,
                                       dde::CF_TEXT, 0);
    };
    Peer client(dde::APPCMD_CLIENTONLY);
    std::vector<dde::ServiceTopic> all = dde::wild_connect(client.inst, 0, 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].service, service);
    EXPECT_EQ(all[0].topic, "API");
    EXPECT_EQ(all[1].topic, "System");
    std::vector<dde::ServiceTopic> one =
        dde::wild_connect(client.inst, client.hsz(service), client.hsz("system"));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].topic, "System");
    EXPECT_TRUE(same_name(server.of(dde::XTYP_WILDCONNECT).back().hsz1, "system"));

    // A connection without a topic takes the first pair offered.
    Hconv conv = dde::connect(client.inst, client.hsz(service), 0);
    ASSERT_NE(conv, 0u);
    dde::ConvInfo info;
    ASSERT_TRUE(dde::query_conv_info(conv, &info));
    EXPECT_EQ(dde::query_string(client.inst, info.topic), "API");
}

TEST(DdeConversation, ANameHasOneServer) {
    std::string service = unique_service();
    Peer first, second;
    ASSERT_TRUE(first.serve(service));
    EXPECT_TRUE(first.serve(service)); // again by its owner: nothing changes
    EXPECT_FALSE(second.serve(service));
    EXPECT_EQ(dde::get_last_error(second.inst), dde::DMLERR_SYS_ERROR);
    EXPECT_NE(dde::last_error_text(second.inst).find("owned by another connection"), std::string::npos);
    Peer client(dde::APPCMD_CLIENTONLY);
    EXPECT_FALSE(dde::name_service(client.inst, client.hsz(service), dde::DNS_REGISTER));
    EXPECT_EQ(dde::get_last_error(client.inst), dde::DMLERR_DLL_USAGE);

    // Unregistered, the name is free for the other; open conversations stay.
    Hconv conv = client.connect(service);
    ASSERT_NE(conv, 0u);
    ASSERT_TRUE(dde::name_service(first.inst, 0, dde::DNS_UNREGISTER));
    ASSERT_TRUE(pump_until([&] { return second.serve(service); }));
    EXPECT_TRUE(client.poke(conv, "still here"));
    EXPECT_EQ(first.count(dde::XTYP_POKE), 1u);
}

// ---- a server on its own thread, served by an EventLoop ------------------------------------------

constexpr std::uint32_t PAUSE = 0x9000;

TEST(DdeLoop, TimeOutsWhileTheServerDoesNotServe) {
    std::string service = unique_service();
    std::promise<void> ready;
    std::promise<void> paused;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    platform::EventLoop* loop_ptr = nullptr;
    std::atomic<int> confirmed{0}, disconnected{0}, stopped{0};
    std::thread server_thread([&] {
        Peer server;
        server.hook = [&](const Record& r) -> std::optional<Hdata> {
            confirmed += r.type == dde::XTYP_CONNECT_CONFIRM;
            disconnected += r.type == dde::XTYP_DISCONNECT;
            stopped += r.type == dde::XTYP_ADVSTOP;
            return std::nullopt;
        };
        platform::EventLoop loop;
        loop_ptr = &loop;
        loop.set_message_handler([&](const platform::Message& m) {
            if (m.msg == PAUSE) {
                paused.set_value();
                resumed.wait();
            }
        });
        bool served = server.serve(service);
        {
            dde::LoopDriver driver(loop, server.inst);
            ready.set_value();
            if (served)
                loop.run();
        }
    });
    ready.get_future().wait();

    Peer client(dde::APPCMD_CLIENTONLY);
    Hconv conv = client.connect(service);
    ASSERT_NE(conv, 0u) << dde::last_error_text(client.inst);
    ASSERT_TRUE(client.poke(conv, "served by the loop"));
    ASSERT_EQ(client.request(conv), "No Answer Ready");

    loop_ptr->post(platform::Message{PAUSE, 0, 0, {}});
    paused.get_future().wait();
    struct Case {
        std::uint32_t type;
        const char* item;
        std::uint32_t error;
    };
    std::vector<Case> cases = {
        {dde::XTYP_POKE, "Command", dde::DMLERR_POKEACKTIMEOUT},
        {dde::XTYP_REQUEST, "Answer", dde::DMLERR_DATAACKTIMEOUT},
        {dde::XTYP_EXECUTE, "", dde::DMLERR_EXECACKTIMEOUT},
        {dde::XTYP_ADVSTOP, "Answer", dde::DMLERR_UNADVACKTIMEOUT},
        {dde::XTYP_ADVSTART, "Answer", dde::DMLERR_ADVACKTIMEOUT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.transact(conv, c.type, c.item, std::string("x", 2), 30), 0u)
            << dde::error_name(c.error);
        EXPECT_EQ(dde::get_last_error(client.inst), c.error) << dde::last_error_text(client.inst);
    }
    Peer late(dde::APPCMD_CLIENTONLY);
    EXPECT_EQ(dde::connect(late.inst, late.hsz(service), late.hsz("API"), 30), 0u);
    EXPECT_EQ(dde::get_last_error(late.inst), dde::DMLERR_NO_CONV_ESTABLISHED);

    // Served late, the connection and the advise link are undone by their clients.
    resume.set_value();
    EXPECT_TRUE(pump_until([&] { return confirmed == 2 && disconnected == 1 && stopped == 1; }))
        << confirmed << " " << disconnected << " " << stopped;
    EXPECT_TRUE(client.poke(conv, "served again"));
    loop_ptr->post_quit(0);
    server_thread.join();
}

// ---- partners in other processes -----------------------------------------------------------------

class PeerProcess {
public:
    PeerProcess(const std::string& mode, const std::string& service) {
        out_ = shared_bus->dir() + "/peer-" + mode + "-" + service + ".out";
        started_ = child_.start({DDE_PEER, mode, service}, {}, out_);
    }
    bool ready() {
        return started_ && eventually([&] { return output().find("ready\n") != std::string::npos; });
    }
    std::string output() const { return read_file(out_); }
    void kill() {
        child_.send_signal(SIGKILL);
        child_.wait(5000);
    }

private:
    platform::ChildProcess child_;
    std::string out_;
    bool started_ = false;
};

TEST(DdeProcesses, AClientVanishingMidAdviseLeavesTheOthersServed) {
    std::string service = unique_service();
    Peer server;
    ASSERT_TRUE(server.serve(service));
    Hsz api = server.hsz("API"), item = server.hsz("Answer");
    Peer stays(dde::APPCMD_CLIENTONLY);
    Hconv conv = stays.connect(service);
    ASSERT_EQ(stays.transact(conv, dde::XTYP_ADVSTART, "Answer"), 1u);

    PeerProcess vanishing("advise", service);
    ASSERT_TRUE(pump_until([&] { return server.count(dde::XTYP_ADVSTART) == 2; }));
    server.answer = "to both";
    ASSERT_TRUE(dde::post_advise(server.inst, api, item));
    EXPECT_EQ(server.of(dde::XTYP_ADVREQ).back().data1, 0u);
    EXPECT_EQ(server.of(dde::XTYP_ADVREQ).size(), 2u);
    ASSERT_TRUE(pump_until([&] { return stays.count(dde::XTYP_ADVDATA) == 1; }));
    ASSERT_TRUE(eventually([&] { return vanishing.output().find("ADVDATA to both") != std::string::npos; }));

    vanishing.kill();
    ASSERT_TRUE(pump_until([&] { return server.count(dde::XTYP_DISCONNECT) == 1; }));
    for (int i = 0; i < 10; ++i) {
        server.answer = "to one " + std::to_string(i);
        ASSERT_TRUE(dde::post_advise(server.inst, api, item));
    }
    ASSERT_TRUE(pump_until([&] { return stays.count(dde::XTYP_ADVDATA) == 11; }));
    EXPECT_EQ(text_of(stays.of(dde::XTYP_ADVDATA).back().data), "to one 9");
    EXPECT_EQ(server.count(dde::XTYP_ADVREQ), 12u); // one link left
    EXPECT_TRUE(stays.poke(conv, "GV"));
}

// In one process the handles of "svc" and "Svc" are one; across processes only the bus name
// folding makes them meet.
TEST(DdeProcesses, ServiceAndTopicIgnoreCase) {
    std::string service = unique_service();
    PeerProcess server("serve", service);
    ASSERT_TRUE(server.ready());
    Peer client(dde::APPCMD_CLIENTONLY);
    std::string lower = service;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(lower, service);
    Hconv conv = client.connect(lower, "api");
    ASSERT_NE(conv, 0u) << dde::last_error_text(client.inst);
    EXPECT_TRUE(client.poke(conv, "GV"));
    EXPECT_EQ(client.request(conv, "ANSWER"), "ECHO GV");
}

TEST(DdeProcesses, AServerLeavingTheBusEndsItsConversations) {
    std::string service = unique_service();
    Peer client(dde::APPCMD_CLIENTONLY);
    {
        PeerProcess server("serve", service);
        ASSERT_TRUE(server.ready());
        Hconv conv = client.connect(service);
        ASSERT_NE(conv, 0u) << dde::last_error_text(client.inst);
        ASSERT_EQ(client.transact(conv, dde::XTYP_ADVSTART, "Answer"), 1u);
        ASSERT_TRUE(client.poke(conv, "FPRN 1 GV"));
        ASSERT_TRUE(pump_until([&] { return client.count(dde::XTYP_ADVDATA) == 1; }));
        EXPECT_EQ(text_of(client.of(dde::XTYP_ADVDATA)[0].data), "ECHO FPRN 1 GV");
        EXPECT_EQ(client.request(conv), "ECHO FPRN 1 GV");
        server.kill();
        ASSERT_TRUE(pump_until([&] { return client.count(dde::XTYP_DISCONNECT) == 1; }));
        EXPECT_EQ(client.of(dde::XTYP_DISCONNECT)[0].conv, conv);
        EXPECT_FALSE(client.poke(conv, "GV"));
        EXPECT_EQ(dde::get_last_error(client.inst), dde::DMLERR_NO_CONV_ESTABLISHED);
    }
    EXPECT_EQ(client.connect(service), 0u);
    PeerProcess restarted("serve", service);
    ASSERT_TRUE(restarted.ready());
    Hconv again = client.connect(service);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(client.request(again), "No Answer Ready");
}

TEST(DdeProcesses, TheBusGoingAwayEndsEverythingWithoutHanging) {
    Bus own;
    ASSERT_TRUE(own.start());
    std::optional<Peer> server, client;
    {
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", own.address().c_str());
        server.emplace();
        client.emplace(dde::APPCMD_CLIENTONLY);
    }
    ASSERT_TRUE(server->serve("Lonely"));
    Hconv conv = client->connect("Lonely");
    ASSERT_NE(conv, 0u);
    own.stop();
    ASSERT_TRUE(pump_until([&] { return client->count(dde::XTYP_DISCONNECT) == 1; }));
    ASSERT_TRUE(pump_until([&] { return server->count(dde::XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(dde::get_fd(client->inst), -1);
    EXPECT_EQ(dde::process(client->inst), -1);
    EXPECT_EQ(client->connect("Lonely"), 0u);
    EXPECT_EQ(dde::get_last_error(client->inst), dde::DMLERR_SYS_ERROR);
}

} // namespace
