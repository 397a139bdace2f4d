/*
 * Google Tests of the error system. They cover how recorded texts are built, the byte layout of a
 * group in LOG/ERROR.LOG, the OFF, BUNCH and SEQUENCE filters and FILE_MAX read from the [ERROR]
 * section of ZSYS.INI, the limits on entries, text length, the cycle counter and log size, the
 * consistency of the error table, and the compile-time printf check on table formats. Each fixture
 * test starts from a reset server state with a fixed clock, so every group's header is a known
 * string. open_with writes the settings, opens the error system and closes the settings file
 * again.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/tests/test_support.h"

using test_support::read_file;
using test_support::write_file;

namespace {

const char* const STEP_PROTOCOL = "Open Protocol: ";
const char* const STEP_PRINTER = "Ticket Printer: ";

class ErrorSystem : public ::testing::Test {
protected:
    // The fixed clock is what makes header() match byte for byte, and the reset keeps counts and
    // cycles from leaking between tests.
    void SetUp() override {
        test_support::reset_server_state();
        test_support::use_fixed_clock();
    }
    void TearDown() override {
        test_support::reset_server_state();
        test_support::use_system_clock();
    }
    // Opens the error system with the given ERROR section lines.
    void open_with(const std::string& error_section) {
        // Every test's settings file holds only an [ERROR] section, so every other setting keeps
        // its default.
        write_file("ZSYS.INI", "[ERROR]\n" + error_section + "\n");
        error_open();
        ASSERT_EQ(error_pending(), 0) << error_recorded_text(0);
        ini_close();
    }
    std::string log() { return read_file(dir.path() / "LOG" / "ERROR.LOG"); }
    // The time set by the fixed clock and the version, as written at the head of each group.
    std::string header() { return "< 2004-02-16 10:22:33.045 76.01j >\r\n"; }

    test_support::ScratchDir dir;
};

TEST_F(ErrorSystem, RecordedTextsHaveTheirFormats) {
    open_with("");
    // error_report quotes the formatted text after <source:line>, while error_api inserts errno's
    // strerror text and its number before "at".
    error_report("_SOURCE\\protocol_b", 66, 113, "Error Io, %s", "Connect Answer");
    EXPECT_EQ(error_pending(), 113);
    errno = ENOENT;
    error_api("_SOURCE\\nt_io_c", 19, 520, "Open Io/COM: port '%d'", 3);
    EXPECT_EQ(error_pending(), 520);
    ASSERT_EQ(error_recorded_count(), 2);
    EXPECT_STREQ(error_recorded_text(0), "<_SOURCE\\protocol_b:66> \"Error Io, Connect Answer\"");
    std::string api = error_recorded_text(1);
    std::string expected_head = std::string("<_SOURCE\\nt_io_c:19> \"API error '") + std::strerror(ENOENT) + "(2)' at ";
    EXPECT_EQ(api, expected_head + "Open Io/COM: port '3'\"");
}

TEST_F(ErrorSystem, GroupIsWrittenByteForByte) {
    open_with("");
    // Steps the cycle counter to 42 so that every entry shows the field (0042).
    while (error_cycle() != 42)
        error_next_cycle();
    error_set_step(STEP_PROTOCOL, 0);
    error_report("_SOURCE\\protocol_b", 66, 113,
                 "Error Io, Connect Answer, receive time out from target, check cabling or target is busy");
    // A step heading starts each step's lines: with unit 0 only the step text is printed ("Open
    // Protocol: "), while unit 3 is appended right-aligned in three columns ("Ticket Printer:
    // 3").
    error_set_step(STEP_PRINTER, 3);
    error_report("_SOURCE\\printer_a", 10, 200, "first");
    error_report("_SOURCE\\printer_a", 11, 200, "second");
    error_flush();
    EXPECT_EQ(error_pending(), 0);
    // Each line reads number:count(cycle), where count is the number's total so far in 10 digits.
    // Number 200 was raised twice, so both of its lines show 0000000002, and "-----" closes the
    // group.
    EXPECT_EQ(log(), header() +
                         "Open Protocol: \r\n"
                         "   113:0000000001(0042) <_SOURCE\\protocol_b:66> \"Error Io, Connect Answer, receive time out "
                         "from target, check cabling or target is busy\"\r\n"
                         "Ticket Printer:   3\r\n"
                         "   200:0000000002(0042) <_SOURCE\\printer_a:10> \"first\"\r\n"
                         "   200:0000000002(0042) <_SOURCE\\printer_a:11> \"second\"\r\n"
                         "-----\r\n");
}

TEST_F(ErrorSystem, MessageIsWrittenAtOnceAndLeavesPendingAsItWas) {
    open_with("");
    error_set_step("", 0);
    // A message is written at once under an empty step, which gives a blank line after the header;
    // its text carries "Message: " and no quotes.
    error_message("_source\\run", 128, 271, "Log on");
    EXPECT_EQ(error_pending(), 0);
    EXPECT_EQ(log(), header() + "\r\n   271:0000000001(" + std::string(4 - std::to_string(error_cycle()).size(), '0') +
                         std::to_string(error_cycle()) + ") <_source\\run:128> Message: Log on\r\n-----\r\n");

    error_report("_SOURCE\\host_a", 1, 300, "pending");
    // A message raised while an error is pending leaves the pending number and the recorded
    // entries untouched.
    error_message("_source\\run", 148, 272, "Log off");
    EXPECT_EQ(error_pending(), 300);
    EXPECT_EQ(error_recorded_count(), 1);
}

TEST_F(ErrorSystem, OffErrorStopsTheStepButWritesOnlyHeaderAndTrailer) {
    // Switched off, 113 still becomes pending and is counted but records no text, so its flush
    // writes only the header and the trailer.
    open_with("OFF = 113,271");
    error_report("_SOURCE\\protocol_b", 66, 113, "x");
    EXPECT_EQ(error_pending(), 113);
    EXPECT_EQ(error_count(113), 1);
    EXPECT_EQ(error_recorded_count(), 0);
    error_flush();
    EXPECT_EQ(log(), header() + "-----\r\n");

    // A switched-off message writes nothing and leaves nothing pending.
    std::filesystem::remove(dir.path() / "LOG" / "ERROR.LOG");
    error_message("_source\\run", 128, 271, "Log on");
    EXPECT_EQ(error_pending(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "LOG" / "ERROR.LOG"));
}

TEST_F(ErrorSystem, BunchSuppressesTheFirstOccurrences) {
    // The range 1-530 is first set to 0 and then 50 is set to 3, so the first three occurrences of
    // 50 are held back and the 4th and 5th are written, giving 2.
    open_with("BUNCH = 1-530=0,50=3");
    int written = 0;
    for (int i = 0; i < 5; ++i) {
        std::filesystem::remove(dir.path() / "LOG" / "ERROR.LOG");
        error_report("_SOURCE\\x_a", 1, 50, "bunch");
        error_flush();
        if (log().find("bunch") != std::string::npos)
            ++written;
        EXPECT_EQ(log().find("bunch") != std::string::npos, i >= 3) << "occurrence " << i + 1;
    }
    EXPECT_EQ(written, 2);
}

TEST_F(ErrorSystem, SequenceLogsOnlyRepeatsWithinTheWindow) {
    // In the cases below, the repeat gaps 0, 4 and 1 are written and the gaps 5 and 9 are not. The
    // gap is counted from the previous occurrence even when that one was not written, so the
    // fourth report at gap 1 follows the unwritten third.
    open_with("SEQUENCE = 60=5");
    // The window is measured from the last cycle seen, which starts at 0.
    while (error_cycle() != 0)
        error_next_cycle();
    struct Case {
        int cycles_since_previous;
        bool written;
    } cases[] = {{0, true}, {4, true}, {5, false}, {1, true}, {9, false}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.cycles_since_previous; ++i)
            error_next_cycle();
        std::filesystem::remove(dir.path() / "LOG" / "ERROR.LOG");
        error_report("_SOURCE\\x_a", 1, 60, "seq");
        error_flush();
        EXPECT_EQ(log().find("seq") != std::string::npos, c.written) << "after " << c.cycles_since_previous;
    }
}

TEST_F(ErrorSystem, OneFilteredEntryKeepsTheWholeGroupOut) {
    // The first 61 is held back by BUNCH, and the 62 in the same group is dropped with it; no log
    // file is created and nothing stays pending.
    open_with("BUNCH = 61=1");
    error_report("_SOURCE\\x_a", 1, 62, "passes");
    error_report("_SOURCE\\x_a", 2, 61, "filtered");
    error_flush();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "LOG" / "ERROR.LOG"));
    EXPECT_EQ(error_pending(), 0);
}

TEST_F(ErrorSystem, EleventhErrorIsCountedButItsTextIsLost) {
    open_with("");
    for (int i = 0; i < ERROR_RECORDED_MAX; ++i)
        EXPECT_EQ(error_report("_SOURCE\\x_a", i, 70, "e%d", i), 0);
    EXPECT_EQ(error_report("_SOURCE\\x_a", 99, 71, "lost"), 1);
    EXPECT_EQ(error_pending(), 71);
    EXPECT_EQ(error_count(71), 1);
    EXPECT_EQ(error_recorded_count(), ERROR_RECORDED_MAX);
}

TEST_F(ErrorSystem, DropLastMakesThePreviousEntryPending) {
    open_with("");
    error_report("_SOURCE\\x_a", 1, 80, "a");
    error_report("_SOURCE\\x_a", 2, 81, "b");
    // Dropping the last entry makes the one before it pending, and 0 once none is left.
    error_drop_last();
    EXPECT_EQ(error_pending(), 80);
    error_drop_last();
    EXPECT_EQ(error_pending(), 0);
}

TEST_F(ErrorSystem, CycleCounterWrapsAfter9999) {
    // The counter runs from 0 to 9999 and then back to 0, which keeps it inside the four-digit
    // (cycle) field.
    while (error_cycle() != 9999)
        error_next_cycle();
    error_next_cycle();
    EXPECT_EQ(error_cycle(), 0);
}

TEST_F(ErrorSystem, LongTextsAreCutTo399Characters) {
    open_with("");
    std::string long_value(600, 'x');
    error_report("_SOURCE\\x_a", 1, 90, "%s", long_value.c_str());
    // The cut applies to the whole recorded text, place and quotes included, not only to the
    // formatted value.
    EXPECT_EQ(std::strlen(error_recorded_text(0)), 399u);
}

TEST_F(ErrorSystem, LogAboveFileMaxIsRotatedBeforeTheNextGroup) {
    // The 600-byte log is above FILE_MAX 500, so before the next group it becomes ERROR.OLD and
    // the new log starts afresh with a header.
    open_with("FILE_MAX = 500");
    std::string big(600, 'y');
    write_file(dir.path() / "LOG" / "ERROR.LOG", big);
    error_report("_SOURCE\\x_a", 1, 95, "after rotation");
    error_flush();
    EXPECT_EQ(read_file(dir.path() / "LOG" / "ERROR.OLD"), big);
    std::string now = log();
    EXPECT_EQ(now.rfind(header(), 0), 0u);
    EXPECT_NE(now.find("after rotation"), std::string::npos);
    EXPECT_EQ(now.find('y'), std::string::npos);
}

// The settings file itself failing is not a setting of the error system: its error keeps its
// text and is logged, where the opening's own reads would record none.
TEST_F(ErrorSystem, SettingsFileThatCannotBeOpenedStopsTheOpeningWithItsText) {
    // A directory named ZSYS.INI makes the open fail with EISDIR; unlike a bad setting, this error
    // keeps its text and number 108.
    std::filesystem::create_directory("ZSYS.INI");
    error_open();
    EXPECT_EQ(error_pending(), 108);
    ASSERT_EQ(error_recorded_count(), 1);
    const std::string text =
        std::string("<_SOURCE\\inisys_b:565> \"Open settings file 'ZSYS.INI' failed due to '") +
        std::strerror(EISDIR) + "'\"";
    EXPECT_EQ(error_recorded_text(0), text);
    error_flush();
    const std::string group = header() + "\r\n   108:0000000001(0000) " + text + "\r\n-----\r\n";
    EXPECT_EQ(log(), group);
    // The log size limit keeps its default: the next group goes after this one.
    error_message("_source\\run", 148, 272, "Log off");
    EXPECT_EQ(log(), group + header() + "\r\n   272:0000000001(0000) <_source\\run:148> Message: Log off\r\n-----\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "LOG" / "ERROR.OLD"));
}

// Each row raises one entry of the error table as the server does and names the log line it must
// leave: number, count, cycle, place and the verbatim text.
TEST_F(ErrorSystem, TableEntriesAreLoggedWithTheirNumbersAndTexts) {
    // Each row has a label for the failure output, a capture-less lambda (which converts to the
    // function pointer) and the exact log line it expects.
    struct Case {
        const char* row;
        void (*raise)();
        std::string line;
    };
    const Case cases[] = {
        {"no arguments", [] { error_report("_SOURCE\\protocol_b", 377, ErrorId::answer_check_sum); },
         "   121:0000000001(0042) <_SOURCE\\protocol_b:377> \"Error Io, Command Answer, check sum failed, "
         "check cabling\""},
        {"seconds with milliseconds",
         [] { error_report("_SOURCE\\protocol_b", 306, ErrorId::answer_time_out, 2, 50); },
         "   116:0000000001(0042) <_SOURCE\\protocol_b:306> \"Error Io, Command Answer, time out of 2.050 "
         "seconds, no replay from target, check cabling or target is busy\""},
        {"unsigned long", [] { error_report("_SOURCE\\memory_a", 637, ErrorId::memory_allocation, 4096ul); },
         "   105:0000000001(0042) <_SOURCE\\memory_a:637> \"Memory allocation for '4096' bytes failed, "
         "please make system smaller and restart\""},
        {"trailing blank", [] { error_report("_SOURCE\\queue_a", 313, ErrorId::queue_position, 7); },
         "   160:0000000001(0042) <_SOURCE\\queue_a:313> \"Address of position '7' in queue failed, out of "
         "bounds, or queue empty \""},
        {"unsigned values",
         [] {
             error_report("_SOURCE\\inifile_b", 672, ErrorId::ini_above_max, "PRINTER", "COUNT", 90u, 64u);
         },
         "   111:0000000001(0042) <_SOURCE\\inifile_b:672> \"Read settings for '[PRINTER]' value 'COUNT = "
         "90' above max value '64', corrected to max value, Please check settings\""},
        {"two hex digits",
         [] { error_report("_SOURCE\\net_host", 40, ErrorId::net_netbios, 0x0e, "NRC_NAMTFUL"); },
         "   457:0000000001(0042) <_SOURCE\\net_host:40> \"Host netbios error: '0e':'NRC_NAMTFUL'.\""},
        {"double blank",
         [] { error_report("_SOURCE\\tcpip_host", 246, ErrorId::tcp_client_async, "WSAENOBUFS"); },
         "   494:0000000001(0042) <_SOURCE\\tcpip_host:246> \"Windows Socket error 'WSAENOBUFS':  Couldn't "
         "setup Async operation on the Client socket.\""},
        {"message", [] { error_message("_source\\run", 128, ErrorId::log_on); },
         "   271:0000000001(0042) <_source\\run:128> Message: Log on"},
        {"system call",
         [] {
             errno = ENOENT;
             error_api("_SOURCE\\nt_io_c", 19, ErrorId::port_open_api, 3);
         },
         "   520:0000000001(0042) <_SOURCE\\nt_io_c:19> \"API error '" + std::string(std::strerror(ENOENT)) +
             "(2)' at Open Io/COM: port '3'\""},
    };
    for (const Case& c : cases) {
        // A fresh state and log for every row keep each count at 0000000001 and each cycle at
        // 0042.
        test_support::reset_server_state();
        std::filesystem::remove(dir.path() / "LOG" / "ERROR.LOG");
        open_with("");
        while (error_cycle() != 42)
            error_next_cycle();
        c.raise();
        error_flush();
        // The line is searched with CR LF on both sides, so it must match whole, including the
        // trailing and double blanks that the row names point to.
        EXPECT_NE(log().find("\r\n" + c.line + "\r\n"), std::string::npos) << c.row << "\n" << log();
    }
}

// A number's filters (OFF, BUNCH, SEQUENCE) act on all its texts, so a number carries several
// texts only in the families below; a new text under a number in use is a new number's work.
TEST(ErrorTable, NumbersAreInRangeAndShareTextsOnlyInTheirFamilies) {
    // Only these numbers may carry several texts, and each of them must keep at least two.
    const std::map<int, ErrorKind> families = {
        {47, ErrorKind::error}, {299, ErrorKind::message}, {520, ErrorKind::api}};
    std::map<int, std::set<std::string>> texts;
    std::map<int, std::set<ErrorKind>> kinds;
    for (const ErrorText& e : error_texts) {
        EXPECT_GE(e.number, 1) << e.format;
        EXPECT_LE(e.number, ERROR_MAX) << e.format;
        // insert answers false for a second identical format under the same number.
        EXPECT_TRUE(texts[e.number].insert(e.format).second)
            << "listed twice: " << e.number << " " << e.format;
        kinds[e.number].insert(e.kind);
    }
    for (const auto& [number, set] : texts) {
        // One number has to be raised by one kind of function only (error, message or api).
        EXPECT_EQ(kinds[number].size(), 1u) << number << " is raised by more than one function";
        auto family = families.find(number);
        if (family == families.end())
            EXPECT_EQ(set.size(), 1u) << number << " carries several texts";
        else
            EXPECT_GT(set.size(), 1u) << number << " is no longer a family";
    }
}

// The compile-time check that lets a table entry be raised with its arguments.
static_assert(printf_check::format_accepts<>("plain text, 100%% sure"));
static_assert(printf_check::format_accepts<int, const char*>("'%d' at '%s'"));
static_assert(printf_check::format_accepts<unsigned, char*>("%u %s"));
static_assert(printf_check::format_accepts<int, int>("%d.%03d seconds"));
static_assert(printf_check::format_accepts<int>("'%02x'"));
static_assert(printf_check::format_accepts<unsigned long, long>("%lu %ld"));
// The * takes an int width before the string.
static_assert(printf_check::format_accepts<int, const char*>("%-*s"));
static_assert(printf_check::format_accepts<std::size_t, double, void*>("%zu %.2f %p"));
static_assert(!printf_check::format_accepts<>("'%d'"), "too few arguments");
static_assert(!printf_check::format_accepts<int, int>("'%d'"), "too many arguments");
static_assert(!printf_check::format_accepts<const char*>("'%d'"), "a string for a number");
static_assert(!printf_check::format_accepts<int>("'%s'"), "a number for a string");
// Length modifiers must match exactly: a long is refused for %d and an int for %lu.
static_assert(!printf_check::format_accepts<long>("'%d'"), "long for int");
static_assert(!printf_check::format_accepts<int>("'%lu'"), "int for long");
static_assert(!printf_check::format_accepts<std::string>("'%s'"), "an object for a string");
static_assert(!printf_check::format_accepts<int*>("'%n'"), "%n is never accepted");
static_assert(!printf_check::format_accepts<const char*>("'%ls'"), "a wide string");
static_assert(!printf_check::format_accepts<int>("50%"), "a lone % at the end");

struct BadSetting {
    const char* line;
    int number;
};

// Lets gtest name a parameter by its settings line in test output.
void PrintTo(const BadSetting& s, std::ostream* os) { *os << s.line; }

class ErrorSettings : public ErrorSystem, public ::testing::WithParamInterface<BadSetting> {};

// Each bad item stops the opening with its own number. Because it is raised while the error system
// itself is working, it is counted and pending but records no text, so the flush writes only the
// header and trailer.
TEST_P(ErrorSettings, OutOfBoundsItemsStopTheOpening) {
    write_file("ZSYS.INI", std::string("[ERROR]\n") + GetParam().line + "\n");
    error_open();
    EXPECT_EQ(error_pending(), GetParam().number);
    // Raised while the error system itself works: counted and pending, but no text.
    EXPECT_EQ(error_recorded_count(), 0);
    error_flush();
    EXPECT_EQ(log(), header() + "-----\r\n");
}

// BUNCH ranges that start at 0, end at 531 or run backwards give 138; SEQUENCE on 531 gives 234,
// OFF 600 gives 137 and FILE_MAX 10 gives 112.
INSTANTIATE_TEST_SUITE_P(Items, ErrorSettings,
                         ::testing::Values(BadSetting{"BUNCH = 0-3=1", 138}, BadSetting{"BUNCH = 5-531=1", 138},
                                           BadSetting{"BUNCH = 9-3=1", 138}, BadSetting{"SEQUENCE = 531=2", 234},
                                           BadSetting{"OFF = 600", 137}, BadSetting{"FILE_MAX = 10", 112}));

} // namespace
