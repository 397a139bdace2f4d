/*
 * Provides the shared parsing and file helpers the server modules call. Character tests and cursor
 * scanners read numbers and separators from text in the manner of scanf, each moving a caller's
 * cursor past what it consumed. The from-to readers fetch a setting through ini_get_string and
 * walk its comma-separated items with for_each_list_item and scan_number. make_path_dirs creates a
 * path's directories and rewrites the path in its absolute form. Most entry points return at once
 * while error_pending() is set and report their own failures through error_report, so a chain of
 * calls stops after the first error.
 */
#include "server/core/utils.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "server/core/errorsys.h"
#include "server/core/inisys.h"

namespace fs = std::filesystem;

namespace {

const char* const SOURCE = "_SOURCE\\utils_a";

// Both limits size stack buffers with one extra byte for the terminator, so a longer setting is
// cut to this length by ini_get_string.
constexpr int FROM_TO_TEXT_MAX = 400; // characters of a from-to setting
constexpr int COPY_TEXT_MAX = 499;    // characters of ini_get_copy

// Calls item(from, to) for every item of a list "1-5,8,10-12". Whatever follows an item's numbers
// up to its "," is passed over; blanks around the items are allowed.
template <typename Item> void for_each_list_item(const char* text, Item item) {
    // Worked example: "1-5, 8" calls item(1,5) and then item(8,8). Because scan_number leaves the
    // cursor on the '-', the range dash is seen here.
    const char* p = text;
    for (;;) {
        skip_blanks(&p);
        if (!*p)
            break;
        long from = scan_number(&p);
        long to = from;
        skip_blanks(&p);
        if (*p == '-') {
            ++p;
            to = scan_number(&p);
        }
        item(from, to);
        // Skipping up to the comma means trailing junk inside an item is ignored rather than
        // misread as the next number.
        while (*p && *p != ',')
            ++p;
        if (*p == ',')
            ++p;
    }
}

} // namespace

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int skip_blanks(const char** cursor) {
    int n = 0;
    // The cast to unsigned char keeps negative char values out of the test functions.
    while (is_blank(static_cast<unsigned char>(**cursor))) {
        ++*cursor;
        ++n;
    }
    return n;
}

void skip_letters(const char** cursor) {
    while (is_letter(static_cast<unsigned char>(**cursor)) || **cursor == '_')
        ++*cursor;
}

void skip_digits(const char** cursor) {
    while (is_digit(static_cast<unsigned char>(**cursor)))
        ++*cursor;
}

void skip_name(const char** cursor) {
    while (is_letter(static_cast<unsigned char>(**cursor)) || is_digit(static_cast<unsigned char>(**cursor)) ||
           **cursor == '_')
        ++*cursor;
}

// The value saturates at the limits of a 32-bit long, as the system's conversion does.
long scan_number(const char** cursor) {
    const char* p = *cursor;
    while (is_blank(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // A 64-bit accumulator that stops growing once past INT32_MAX can't overflow, so the clamps
    // below see the true sign. For example, "-99999999999" yields INT32_MIN.
    std::int64_t value = 0;
    while (is_digit(static_cast<unsigned char>(*p))) {
        if (value <= INT32_MAX)
            value = value * 10 + (*p - '0');
        ++p;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    // The cursor moves over blanks and digits only: a sign stops it.
    skip_blanks(cursor);
    skip_digits(cursor);
    return static_cast<long>(value);
}

namespace {

// scanf's "%d" (prefixed false) or "%i" (true); see scan_int and scan_int_prefixed.
bool scan_signed(const char** cursor, long* value, bool prefixed) {
    const char* p = *cursor;
    while (is_blank(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!is_digit(static_cast<unsigned char>(*p)))
        return false;
    int base = 10;
    // "0x" counts as a prefix only when a hexadecimal digit follows. Otherwise "0xg" reads as
    // octal 0 and leaves the cursor on the 'x'.
    if (prefixed && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) {
        base = 16;
        p += 2;
    } else if (prefixed && p[0] == '0') {
        base = 8;
    }
    // A non-digit maps to 99, which is above every base, so it ends the number. In base 8 the
    // digit '9' ends it the same way: "019" reads as 1 and stops at the '9'.
    auto digit = [base](char c) {
        const int d = is_digit(static_cast<unsigned char>(c)) ? c - '0'
                      : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                                      : 99;
        return d < base ? d : -1;
    };
    long v = 0;
    for (int d; (d = digit(*p)) >= 0; ++p)
        if (v < 1000000000L)
            v = v * base + d;
    *value = negative ? -v : v;
    *cursor = p;
    return true;
}

} // namespace

bool scan_int(const char** cursor, long* value) { return scan_signed(cursor, value, false); }

bool scan_int_prefixed(const char** cursor, long* value) { return scan_signed(cursor, value, true); }

bool scan_run(const char** cursor, char c) {
    if (**cursor != c)
        return false;
    while (**cursor == c)
        ++*cursor;
    return true;
}

// Every number after the first needs a separator run before it. For example, with ':' and count 3,
// "10::20:x" fills 10 and 20, stops at 'x' and returns 2. scan_int skips blanks, so "10: 20" reads
// as well.
int scan_separated(const char* text, char separator, long* numbers, int count) {
    const char* p = text;
    int got = 0;
    while (got < count) {
        if (got > 0 && !scan_run(&p, separator))
            break;
        if (!scan_int(&p, &numbers[got]))
            break;
        ++got;
    }
    return got;
}

bool scan_literal(const char** cursor, char c) {
    if (**cursor != c || c == '\0')
        return false;
    ++*cursor;
    return true;
}

bool scan_field_char(const char** cursor, char separator, long* value) {
    const char* p = *cursor;
    skip_blanks(&p);
    if (*p == '\0' || *p == separator)
        return false;
    *value = static_cast<unsigned char>(*p);
    *cursor = p + 1;
    return true;
}

// Once v reaches UINT32_MAX it stays there, so "4294967300" gives 4294967295.
bool scan_uint32(const char** cursor, std::uint32_t* value) {
    const char* p = *cursor;
    while (*p == ' ')
        ++p;
    if (!is_digit(static_cast<unsigned char>(*p)))
        return false;
    std::uint64_t v = 0;
    for (; is_digit(static_cast<unsigned char>(*p)); ++p)
        if (v < UINT32_MAX)
            v = std::min<std::uint64_t>(v * 10 + static_cast<unsigned>(*p - '0'), UINT32_MAX);
    *value = static_cast<std::uint32_t>(v);
    *cursor = p;
    return true;
}

int scan_char(int c, const char** cursor) {
    // This returns 0 while an error is pending, so a parse chain built from these calls stops
    // advancing after any failure.
    if (error_pending() || **cursor != c || c == '\0')
        return 0;
    ++*cursor;
    return 1;
}

void from_to_flags(const char* app, const char* key, const char* def, char* flags, int size, const char* file) {
    if (error_pending())
        return;
    char text[FROM_TO_TEXT_MAX + 1];
    ini_get_string(app, key, def, text, sizeof text, file);
    if (error_pending())
        return;
    // Every flag is cleared first, so only the listed items end up set.
    if (size > 0)
        std::memset(flags, 0, static_cast<std::size_t>(size));
    for_each_list_item(text, [&](long from, long to) {
        // An item is accepted only when 1 ≤ from ≤ to < size. A bad item is reported and skipped,
        // and the loop goes on with the rest.
        if (from < 1 || to < from || to >= size) {
            error_report(SOURCE, 46, ErrorId::from_to_syntax, text);
            return;
        }
        for (long i = from; i <= to; ++i)
            flags[i - 1] = 1;
    });
}

int from_to_numbers(const char* app, const char* key, const char* def, int* numbers, int max, const char* file) {
    if (error_pending())
        return 0;
    char text[FROM_TO_TEXT_MAX + 1];
    ini_get_string(app, key, def, text, sizeof text, file);
    if (error_pending())
        return 0;
    if (max > 0)
        std::memset(numbers, 0, static_cast<std::size_t>(max) * sizeof *numbers);
    int count = 0;
    for_each_list_item(text, [&](long from, long to) {
        // The span is computed in long long so that a huge range can't overflow the capacity test.
        // A reversed item such as "5-3" gets span 0 and adds nothing.
        long long span = to >= from ? static_cast<long long>(to) - from + 1 : 0;
        // Example with max 4: "3-5,9" appends 3, 4 and 5, then 9 fits exactly (3+1 is not above
        // 4), so the count is 4.
        if (from == 0 || to == 0 || count + span > max) {
            error_report(SOURCE, 200, ErrorId::from_to_syntax, text);
            return;
        }
        for (long n = from; n <= to; ++n)
            numbers[count++] = static_cast<int>(n);
    });
    return count;
}

const char* from_to_next(const char* cursor, int* from, int* to, int* value) {
    *from = 0;
    *to = 0;
    *value = 0;
    if (error_pending())
        return cursor;
    // Example: "2-4=7,9=1" gives from 2, to 4 and value 7, with the cursor returned at "9=1". An
    // item without "=" leaves value at 0.
    const char* p = cursor;
    *from = static_cast<int>(scan_number(&p));
    // A bare number followed by '=' is a one-number range. The '=' isn't consumed here; the
    // scan_char below takes it.
    if (*p == '=') {
        *to = *from;
    } else if (scan_char('-', &p)) {
        *to = static_cast<int>(scan_number(&p));
    } else {
        error_report(SOURCE, 353, ErrorId::from_to_equal_syntax, cursor);
        return p;
    }
    if (scan_char('=', &p))
        *value = static_cast<int>(scan_number(&p));
    scan_char(',', &p);
    return p;
}

char* ini_get_copy(const char* app, const char* key, const char* def, const char* file) {
    if (error_pending())
        return nullptr;
    char text[COPY_TEXT_MAX + 1];
    ini_get_string(app, key, def, text, sizeof text, file);
    if (error_pending())
        return nullptr;
    // The copy is sized to the text actually read. It is null when an error is pending or the
    // allocation fails.
    std::size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(mem_alloc(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

// The directory part is made absolute against the current directory and created with its
// missing parents. The current directory is never changed: other threads run meanwhile.
void make_path_dirs(char* path, int size) {
    if (error_pending() || size <= 0)
        return;
    std::string text(path, strnlen(path, static_cast<std::size_t>(size)));
    // Example: "C:\data\logs\run.txt" becomes "\data\logs\run.txt", then name "run.txt" and dir
    // "/data/logs". A path with no separator returns unchanged.
    if (text.size() >= 2 && text[1] == ':' && is_letter(static_cast<unsigned char>(text[0])))
        text.erase(0, 2);
    std::size_t last = text.find_last_of("\\/");
    if (last == std::string::npos)
        return;
    std::string name = text.substr(last + 1);
    std::string dir = text.substr(0, last);
    for (char& c : dir)
        if (c == '\\')
            c = '/';

    std::error_code ec;
    fs::path folder;
    // A separator at index 0 means the file sits directly under the root, which leaves dir empty.
    if (last == 0)
        folder = "/";
    else if (dir[0] == '/')
        folder = dir;
    else
        folder = fs::current_path(ec) / dir;
    if (!ec)
        fs::create_directories(folder, ec);
    // An existing entry that isn't a directory is turned into an error here. If is_directory
    // itself fails, its own error is kept instead.
    if (!ec && !fs::is_directory(folder, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    fs::path absolute;
    if (!ec)
        absolute = fs::canonical(folder, ec);
    if (ec) {
        error_report(SOURCE, 501, ErrorId::make_directory, dir.empty() ? "/" : dir.c_str(),
                     ec.message().c_str());
        return;
    }
    std::string result = absolute.string();
    if (result.empty() || result.back() != '/')
        result += '/';
    result += name;
    // The length test leaves room for the terminator before the path buffer is overwritten.
    if (result.size() >= static_cast<std::size_t>(size)) {
        // A server started in a deep folder: report it and keep the path as it was.
        std::string why = "absolute path '" + result + "' is longer than " + std::to_string(size - 1) + " characters";
        error_report(SOURCE, 501, ErrorId::make_directory, dir.c_str(), why.c_str());
        return;
    }
    std::memcpy(path, result.c_str(), result.size() + 1);
}
