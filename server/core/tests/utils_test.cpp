/*
 * Tests the parsing and path helpers: from-to lists read from an INI setting into flag or number
 * arrays, single from-to=value items, scanf-like character scanners, copies of setting values, and
 * the creation of folders for a file path. Most tests use a fixture that resets server state
 * around each test and writes a one-line HOST section into ZSYS.INI. The expected absolute paths
 * are built from the scratch directory, so those tests rely on it being the working directory.
 * Many cases check the pending error code (12, 23 or 233) and that a routine does nothing while an
 * error is pending.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/tests/test_support.h"
#include "server/core/utils.h"

using test_support::write_file;
namespace fs = std::filesystem;

namespace {

class SharedRoutines : public ::testing::Test {
protected:
    // Resetting on both sides keeps a pending error or open settings from one test out of the
    // next.
    void SetUp() override { test_support::reset_server_state(); }
    void TearDown() override { test_support::reset_server_state(); }
    // Writes ZSYS.INI holding a HOST section with only the given line and CRLF endings; an empty
    // line leaves the section without the key.
    static void setting(const std::string& line) { write_file("ZSYS.INI", "[HOST]\r\n" + line + "\r\n"); }
    // Gives "(none)" when nothing is recorded at that index, so a failed comparison shows a
    // readable value instead of a string built from null.
    static std::string recorded(int index) {
        const char* text = error_recorded_text(index);
        return text ? text : "(none)";
    }

    test_support::ScratchDir dir;
};

// ---- from-to lists -----------------------------------------------------------------------------

struct FlagsCase {
    const char* name;
    const char* line;
    // Indexes are zero based: item n sets flags[n-1], so "1-3,7" gives 0, 1, 2 and 6.
    std::vector<int> set; // indexes expected to be 1
    // The error code expected to be pending after the call; 0 means none.
    int error;
};

class FromToFlags : public SharedRoutines, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(FromToFlags, SetsTheFlagsOfEachItemAndSkipsBadOnes) {
    setting(GetParam().line);
    char flags[33];
    // Filling with 7 proves every slot gets written, since the loop below accepts only 0 or 1.
    std::memset(flags, 7, sizeof flags);
    // With 33 slots the allowed items are 1 to 32; 0 and 33 are rejected with 23.
    from_to_flags("HOST", "EVENTS", "", flags, sizeof flags, INI_FILE);
    EXPECT_EQ(error_pending(), GetParam().error);
    std::vector<int> set;
    for (int i = 0; i < 33; ++i) {
        EXPECT_TRUE(flags[i] == 0 || flags[i] == 1) << i;
        if (flags[i])
            set.push_back(i);
    }
    EXPECT_EQ(set, GetParam().set);
}

// "0-3,5" gives only index 4: the bad item is skipped with error 23, yet the good item after it is
// still applied.
const FlagsCase flags_cases[] = {
    {"RangeAndSingle", "EVENTS = 1-3,7", {0, 1, 2, 6}, 0},
    {"BlanksAroundItems", "EVENTS = 1 - 2 , 5 ", {0, 1, 4}, 0},
    {"Empty", "EVENTS =", {}, 0},
    {"HighestAllowedIsBelowSize", "EVENTS = 32", {31}, 0},
    {"FromZero", "EVENTS = 0-3", {}, 23},
    {"ToAtSize", "EVENTS = 33", {}, 23},
    {"ToBeyondSize", "EVENTS = 5-40", {}, 23},
    {"ToBelowFrom", "EVENTS = 3-2", {}, 23},
    {"BadItemIsSkippedOthersStay", "EVENTS = 0-3,5", {4}, 23},
    {"Letters", "EVENTS = abc", {}, 23},
    {"Negative", "EVENTS = -3", {}, 23},
};

INSTANTIATE_TEST_SUITE_P(Cases, FromToFlags, ::testing::ValuesIn(flags_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The message quotes the whole setting "1-3,5-40", not only the bad item 5-40.
TEST_F(SharedRoutines, FlagsErrorNamesTheWholeSetting) {
    setting("EVENTS = 1-3,5-40");
    char flags[33];
    from_to_flags("HOST", "EVENTS", "", flags, sizeof flags, INI_FILE);
    EXPECT_EQ(recorded(0), "<_SOURCE\\utils_a:46> \"INI file, read SETTINGS, a set of 'from-to' failed in string "
                           "'1-3,5-40', syntax error.\"");
}

TEST_F(SharedRoutines, FlagsMissingKeyIsAddedWithTheDefault) {
    // With EVENTS absent the default "2-3" is used and written into the file.
    setting("");
    char flags[10];
    from_to_flags("HOST", "EVENTS", "2-3", flags, sizeof flags, INI_FILE);
    EXPECT_EQ(error_pending(), 0);
    // "2-3" sets indexes 1 and 2, so the first four bytes are 0,1,1,0.
    EXPECT_EQ(std::string(flags, 4), std::string("\0\1\1\0", 4));
    // Closing the settings writes the added key out, padded to the value column.
    ini_close();
    EXPECT_NE(test_support::read_file("ZSYS.INI").find("EVENTS           = 2-3\r\n"), std::string::npos);
}

struct NumbersCase {
    const char* name;
    const char* line;
    std::vector<int> numbers;
    int error;
};

class FromToNumbers : public SharedRoutines, public ::testing::WithParamInterface<NumbersCase> {};

TEST_P(FromToNumbers, AppendsEveryNumberWithinTheBound) {
    setting(GetParam().line);
    int numbers[10];
    // -7 marks slots never written; every slot past the returned count must end up 0.
    std::fill(std::begin(numbers), std::end(numbers), -7);
    // The return is the count of numbers written; the limit 10 bounds that count, not the values.
    int n = from_to_numbers("HOST", "OFF", "", numbers, 10, INI_FILE);
    EXPECT_EQ(error_pending(), GetParam().error);
    EXPECT_EQ(std::vector<int>(numbers, numbers + n), GetParam().numbers);
    for (int i = n; i < 10; ++i)
        EXPECT_EQ(numbers[i], 0) << i;
}

// "1-11" is refused whole; in "1-8,20-25,9" the six numbers of 20-25 would pass ten after eight,
// so only that item is skipped and 9 is still added. A reversed range "5-3" adds nothing and
// raises no error, unlike "3-2" for flags. "4-" reads the missing to as zero, which is error 23.
const NumbersCase numbers_cases[] = {
    {"RangesAndSingles", "OFF = 1-3,7", {1, 2, 3, 7}, 0},
    {"ExactlyMax", "OFF = 1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
    {"OneBeyondMax", "OFF = 1-11", {}, 23},
    {"CountBeyondMaxSkipsOnlyThatItem", "OFF = 1-8,20-25,9", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 23},
    {"ZeroFrom", "OFF = 0-2", {}, 23},
    {"ZeroTo", "OFF = 4-", {}, 23},
    {"ToBelowFromAddsNothing", "OFF = 5-3,2", {2}, 0},
    {"HugeRangeIsRefused", "OFF = 1-2000000000", {}, 23},
    {"Empty", "OFF =", {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, FromToNumbers, ::testing::ValuesIn(numbers_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The number routine reports from its own source line, 200 instead of 46.
TEST_F(SharedRoutines, NumbersErrorHasItsOwnLine) {
    setting("OFF = 0");
    int numbers[4];
    from_to_numbers("HOST", "OFF", "", numbers, 4, INI_FILE);
    EXPECT_EQ(recorded(0), "<_SOURCE\\utils_a:200> \"INI file, read SETTINGS, a set of 'from-to' failed in string "
                           "'0', syntax error.\"");
}

// ---- from-to=value items -----------------------------------------------------------------------

struct Item {
    int from, to, value;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of items.
    bool operator==(const Item&) const = default;
};

// Lets the test framework print a mismatched item as from-to=value.
void PrintTo(const Item& i, std::ostream* os) { *os << i.from << "-" << i.to << "=" << i.value; }

struct NextCase {
    const char* name;
    const char* text;
    std::vector<Item> items;
    int error;
};

class FromToNext : public SharedRoutines, public ::testing::WithParamInterface<NextCase> {};

TEST_P(FromToNext, ReadsItemsUntilTheEndOrAnError) {
    const char* cursor = GetParam().text;
    std::vector<Item> items;
    // The guard ends the loop after 100 rounds, so a call that never moves the cursor fails the
    // test instead of hanging.
    int guard = 0;
    while (!error_pending() && *cursor && ++guard < 100) {
        // Starting at -1 shows any output a call leaves untouched.
        Item i{-1, -1, -1};
        const char* next = from_to_next(cursor, &i.from, &i.to, &i.value);
        if (!error_pending()) {
            // A successful read must move the cursor forward.
            EXPECT_GT(next, cursor);
            items.push_back(i);
        }
        cursor = next;
    }
    EXPECT_LT(guard, 100);
    EXPECT_EQ(items, GetParam().items);
    EXPECT_EQ(error_pending(), GetParam().error);
}

// Blanks before a number are skipped, but a blank between a number and '=' is error 12. A range
// without '=' gets value 0, a lone number is 12, and "=5" reads from and to as 0 without error.
const NextCase next_cases[] = {
    {"SingleWithValue", "3=2", {{3, 3, 2}}, 0},
    {"RangeWithValue", "1-530=0", {{1, 530, 0}}, 0},
    {"SeveralItems", "3=2,5-7=1", {{3, 3, 2}, {5, 7, 1}}, 0},
    {"BlanksBeforeNumbers", " 3=2, 5-7= 1", {{3, 3, 2}, {5, 7, 1}}, 0},
    {"BlankAfterANumberIs12", "3 =2", {}, 12},
    {"RangeWithoutValue", "5-7", {{5, 7, 0}}, 0},
    {"NumberAloneIs12", "3", {}, 12},
    {"LettersAre12", "x", {}, 12},
    {"SecondItemBad", "3=2,4", {{3, 3, 2}}, 12},
    {"MissingFromReadsZero", "=5", {{0, 0, 5}}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, FromToNext, ::testing::ValuesIn(next_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SharedRoutines, FromToNextErrorNamesTheTextAtTheCursor) {
    int from = 9, to = 9, value = 9;
    // A lone "3" fails with 12 after from was read as 3 and to set to 0.
    from_to_next("3", &from, &to, &value);
    EXPECT_EQ(error_pending(), 12);
    EXPECT_EQ(recorded(0), "<_SOURCE\\utils_a:353> \"INI file, read SETTINGS, 'from-to=equal' failed in string '3', "
                           "syntax error.\"");
    EXPECT_EQ(from, 3);
    EXPECT_EQ(to, 0);
    // While an error is pending it reads nothing and clears its results.
    const char* text = "1-2=3";
    // With 12 still pending, the call returns the cursor unchanged and zeroes all three results.
    EXPECT_EQ(from_to_next(text, &from, &to, &value), text);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 0);
    EXPECT_EQ(value, 0);
}

// ---- scanners ----------------------------------------------------------------------------------

struct ScanCase {
    const char* text;
    long value;
    int rest; // cursor offset after the scan
};

TEST(Scanners, ScanNumber) {
    // Leading white space of any kind is skipped, a sign returns a value but leaves the cursor at
    // the start, and values beyond int range saturate to the int limits while the digits are still
    // passed.
    const ScanCase cases[] = {
        {"42", 42, 2}, {"  42 x", 42, 4}, // blanks after the digits stay
        {"12  34x", 12, 2},  {"", 0, 0},
        {"abc", 0, 0},       {"-5", -5, 0}, // a sign stops the cursor
        {"+7", 7, 0},        {"\t\r\n\v\f9", 9, 6},       {"99999999999", 2147483647, 11},
        {"-99999999999", -2147483647 - 1, 0},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        EXPECT_EQ(scan_number(&cursor), c.value) << "'" << c.text << "'";
        EXPECT_EQ(cursor - c.text, c.rest) << "'" << c.text << "'";
    }
}

// A scanner's answer, value and cursor for one text.
struct ReadCase {
    const char* text;
    bool read;
    long value;
    int rest; // characters the cursor passed
};

// Runs a scanner over each case and checks its answer, the value and how far the cursor moved;
// value starts at 0, so a failed scan must leave it 0.
template <std::size_t N> void expect_scans(bool (*scan)(const char**, long*), const ReadCase (&cases)[N]) {
    for (const ReadCase& c : cases) {
        const char* cursor = c.text;
        long value = 0;
        EXPECT_EQ(scan(&cursor, &value), c.read) << "'" << c.text << "'";
        EXPECT_EQ(value, c.value) << "'" << c.text << "'";
        EXPECT_EQ(cursor - c.text, c.rest) << "'" << c.text << "'";
    }
}

// scanf's "%d": unlike scan_number the cursor passes the sign, and no digit is no number.
TEST(Scanners, ScanIntReadsAsScanfDoes) {
    // Here the cursor passes blanks and the sign; a lone "-" or no digit is a failed read that
    // leaves the cursor at the start.
    const ReadCase cases[] = {
        {"42", true, 42, 2},          {" \t-5x", true, -5, 4}, {"+7", true, 7, 2},
        {"-", false, 0, 0},           {"", false, 0, 0},       {"x1", false, 0, 0},
        {"99999999999", true, 9999999999, 11}, {"-99999999999", true, -9999999999, 12},
    };
    expect_scans(scan_int, cases);
}

// scanf's "%i": the base from the prefix.
TEST(Scanners, ScanIntPrefixedReadsAsScanfDoes) {
    // "0764" is octal 7*64+6*8+4 = 500. In "089", "0x" and "0xg" only the leading 0 is read and
    // the cursor moves one.
    const ReadCase cases[] = {
        {"500", true, 500, 3},   {" 0x1F4,", true, 500, 6}, {"0X1f4", true, 500, 5}, {"0764", true, 500, 4},
        {"-0x10", true, -16, 5}, {"089", true, 0, 1},       {"0x", true, 0, 1},       {"0xg", true, 0, 1},
        {"0", true, 0, 1},       {"x5", false, 0, 0},       {"-", false, 0, 0},
    };
    expect_scans(scan_int_prefixed, cases);
}

// The return counts the numbers stored, at most three. A separator must follow a number directly,
// so "12 :30" stops at 12, while a blank after it is skipped; "1:2:3:4" stops when the three slots
// are full.
TEST(Scanners, ScanSeparatedCountsAsScanfDoes) {
    const struct {
        const char* text;
        int got;
        long first, last;
    } cases[] = {
        {"12:30:45", 3, 12, 45}, {"12::30", 2, 12, 30}, {"12: 30", 2, 12, 30},
        {"12 :30", 1, 12, 12},   {":12", 0, 0, 0},     {"1:2:3:4", 3, 1, 3},
    };
    for (const auto& c : cases) {
        long numbers[3] = {};
        const int got = scan_separated(c.text, ':', numbers, 3);
        EXPECT_EQ(got, c.got) << c.text;
        if (got > 0) {
            EXPECT_EQ(numbers[0], c.first) << c.text;
            EXPECT_EQ(numbers[got - 1], c.last) << c.text;
        }
    }
}

// The pieces of a "%d,%d,%c" list: a literal is exactly one character, a letter field takes one
// character after blanks unless the list ends or separates there.
TEST(Scanners, LiteralAndLetterFieldsOfAList) {
    const struct {
        const char* text;
        bool literal; // scan_literal(',')
        int literal_rest;
        bool field; // scan_field_char(',')
        long value;
        int field_rest;
    } cases[] = {
        {",N", true, 1, true, 'N', 1}, // the letter field is read after the literal
        {",,", true, 1, false, 0, 0},  {"", false, 0, false, 0, 0},
        {"N,1", false, 0, true, 'N', 1}, {" \tE", false, 0, true, 'E', 3},
        {"  ,", false, 0, false, 0, 0},  {"\xe9", false, 0, true, 0xe9, 1}, // a byte above 127 reads unsigned
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        EXPECT_EQ(scan_literal(&cursor, ','), c.literal) << "'" << c.text << "'";
        EXPECT_EQ(cursor - c.text, c.literal_rest) << "'" << c.text << "'";
        // The field scan starts past a leading comma, so ",N" checks the letter after the literal.
        cursor = c.text[0] == ',' ? c.text + 1 : c.text;
        const char* start = cursor;
        long value = 0;
        EXPECT_EQ(scan_field_char(&cursor, ',', &value), c.field) << "'" << c.text << "'";
        EXPECT_EQ(value, c.value) << "'" << c.text << "'";
        EXPECT_EQ(cursor - start, c.field_rest) << "'" << c.text << "'";
    }
    const char* end = "";
    // The terminating NUL never matches, even when asked for.
    EXPECT_FALSE(scan_literal(&end, '\0')); // the end of the text is never a literal
}

TEST(Scanners, ScanUint32TakesSpacesAndDigitsOnly) {
    const struct {
        const char* text;
        bool read;
        std::uint32_t value;
        int rest;
    } cases[] = {
        {"7", true, 7, 1},           {"  12 3", true, 12, 4},          {"", false, 0, 0},
        {"-1", false, 0, 0},         {"+1", false, 0, 0},              {"\t1", false, 0, 0},
        {"4294967295", true, 4294967295u, 10}, {"4294967296", true, 4294967295u, 10},
        {"99999999999999999999999", true, 4294967295u, 23},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        std::uint32_t value = 0;
        EXPECT_EQ(scan_uint32(&cursor, &value), c.read) << "'" << c.text << "'";
        EXPECT_EQ(value, c.value) << "'" << c.text << "'";
        EXPECT_EQ(cursor - c.text, c.rest) << "'" << c.text << "'";
    }
}

TEST(Scanners, SkipsMoveOverTheirClass) {
    // Four blanks, then a name where '_' counts as a letter ("Ab_c"), then a digit that skip_name
    // also takes.
    const char* text = " \t\r\nAb_c9 x";
    const char* p = text;
    EXPECT_EQ(skip_blanks(&p), 4);
    const char* name = p;
    skip_letters(&p);
    EXPECT_EQ(p - name, 4); // "Ab_c"
    skip_digits(&p);
    EXPECT_EQ(p - name, 5);
    p = name;
    skip_name(&p);
    EXPECT_EQ(p - name, 5);
    EXPECT_EQ(skip_blanks(&p), 1);
    EXPECT_EQ(skip_blanks(&p), 0);
    // The byte 0xC4 is not a letter, and NUL is not a blank.
    EXPECT_FALSE(is_letter(0xC4));
    EXPECT_FALSE(is_blank(0));
}

TEST(Scanners, ScanCharMovesOnlyOverItsCharacterAndNotWhileAnErrorIsPending) {
    // This test has no fixture, so it clears any pending error itself.
    error_discard();
    const char* text = "=,";
    const char* p = text;
    // scan_char returns 1 and moves one place only when the character at the cursor matches.
    EXPECT_EQ(scan_char(',', &p), 0);
    EXPECT_EQ(scan_char('=', &p), 1);
    EXPECT_EQ(p, text + 1);
    // While an error is pending it returns 0 and leaves the cursor where it is.
    error_report("_SOURCE\\x_a", 1, 300, "pending");
    EXPECT_EQ(scan_char(',', &p), 0);
    EXPECT_EQ(p, text + 1);
    error_discard();
    const char* end = "";
    EXPECT_EQ(scan_char('\0', &end), 0);
}

// ---- settings copies ---------------------------------------------------------------------------

TEST_F(SharedRoutines, IniGetCopyReturnsAnOwnedCopyOfAtMost499Characters) {
    // A 600-character value comes back cut to 499; the caller owns the copy and mem_free sets the
    // pointer to null.
    setting("TEXT = " + std::string(600, 'c'));
    char* copy = ini_get_copy("HOST", "TEXT", "d", INI_FILE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), std::string(499, 'c'));
    mem_free(&copy);
    EXPECT_EQ(copy, nullptr);

    // While an error is pending no copy is made and null is returned.
    error_report("_SOURCE\\x_a", 1, 300, "pending");
    EXPECT_EQ(ini_get_copy("HOST", "TEXT", "d", INI_FILE), nullptr);
}

// ---- path directories --------------------------------------------------------------------------

class PathDirs : public SharedRoutines {
protected:
    // Copies the input into a buffer of the given size, rewrites it in place, checks the working
    // directory did not change, and returns the buffer text.
    std::string run(const std::string& in, int size = 512) {
        std::vector<char> buffer(static_cast<std::size_t>(size));
        std::snprintf(buffer.data(), buffer.size(), "%s", in.c_str());
        fs::path before = fs::current_path();
        make_path_dirs(buffer.data(), size);
        EXPECT_EQ(fs::current_path(), before);
        return buffer.data();
    }
    // Canonical form resolves links, so it matches the absolute path the routine writes.
    std::string here() { return fs::canonical(dir.path()).string(); }
};

TEST_F(PathDirs, RelativePathWithBackslashBecomesAbsoluteAndItsFolderIsMade) {
    EXPECT_EQ(run("LOG\\ERROR.LOG"), here() + "/LOG/ERROR.LOG");
    EXPECT_TRUE(fs::is_directory("LOG"));
    EXPECT_EQ(error_pending(), 0);
}

TEST_F(PathDirs, NestedFoldersAndMixedSeparators) {
    EXPECT_EQ(run("A/B\\C\\F.TXT"), here() + "/A/B/C/F.TXT");
    EXPECT_TRUE(fs::is_directory("A/B/C"));
    // An existing folder is fine.
    EXPECT_EQ(run("A\\G.TXT"), here() + "/A/G.TXT");
}

TEST_F(PathDirs, DriveLetterIsIgnored) {
    EXPECT_EQ(run("D:SUB\\F.LOG"), here() + "/SUB/F.LOG");
    // With "D:\" the rest is taken as an absolute path, so the leading slash of here() is dropped
    // to rebuild it.
    EXPECT_EQ(run("D:\\" + here().substr(1) + "\\ABS\\F.LOG"), here() + "/ABS/F.LOG");
}

// Without a separator the text stays as given and no folder is made.
TEST_F(PathDirs, PathWithoutSeparatorIsLeftAsItIs) {
    EXPECT_EQ(run("ERROR.LOG"), "ERROR.LOG");
    EXPECT_EQ(run("C:ERROR.LOG"), "C:ERROR.LOG");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(PathDirs, FileInTheWayIs233) {
    write_file("X", "file");
    // X exists as a file, so making X/Y fails with 233 and the buffer keeps the original text.
    EXPECT_EQ(run("X\\Y\\F.LOG"), "X\\Y\\F.LOG");
    EXPECT_EQ(error_pending(), 233);
    EXPECT_EQ(recorded(0).rfind("<_SOURCE\\utils_a:501> \"Make directory 'X/Y' failed due to '", 0), 0u)
        << recorded(0);
}

TEST_F(PathDirs, AbsolutePathTooLongForTheBufferIs233AndThePathStays) {
    std::string in = "LOG\\ERROR.LOG";
    // The buffer holds exactly the absolute path's characters with no room for the terminating
    // NUL; one more byte makes it fit.
    int size = static_cast<int>(here().size() + std::strlen("/LOG/ERROR.LOG")); // one short
    EXPECT_EQ(run(in, size), in);
    EXPECT_EQ(error_pending(), 233);
    EXPECT_NE(recorded(0).find("is longer than"), std::string::npos) << recorded(0);
    error_discard();
    EXPECT_EQ(run(in, size + 1), here() + "/LOG/ERROR.LOG");
    EXPECT_EQ(error_pending(), 0);
}

TEST_F(PathDirs, NothingWhileAnErrorIsPending) {
    // With an error pending the path stays as given and no folder is created.
    error_report("_SOURCE\\x_a", 1, 300, "pending");
    EXPECT_EQ(run("LOG\\ERROR.LOG"), "LOG\\ERROR.LOG");
    EXPECT_FALSE(fs::exists("LOG"));
}

} // namespace
