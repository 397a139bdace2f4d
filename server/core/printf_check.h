// Compile-time agreement between a printf format and the types of the arguments passed with it,
// for formats that are not string literals at the call (the compiler's own check needs a literal).
// It follows what printf reads, not what the compiler would convert: an `unsigned` is accepted for
// %d as printf reads the same bits, but a `long` for %d or a `std::string` for %s is refused.
#pragma once

#include <cstddef>
#include <type_traits>

namespace printf_check {

enum class ArgClass {
    int_width,
    long_width,
    long_long_width,
    c_string,
    pointer,
    floating,
    long_double,
    other
};

template <typename T> consteval ArgClass arg_class() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, long> || std::is_same_v<U, unsigned long>)
        return ArgClass::long_width;
    else if constexpr (std::is_same_v<U, long long> || std::is_same_v<U, unsigned long long>)
        return ArgClass::long_long_width;
    else if constexpr (std::is_integral_v<U> && sizeof(U) <= sizeof(int))
        return ArgClass::int_width; // promoted to int or unsigned int
    else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>)
        return ArgClass::c_string;
    else if constexpr (std::is_pointer_v<U>)
        return ArgClass::pointer;
    else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>)
        return ArgClass::floating; // float is promoted to double
    else if constexpr (std::is_same_v<U, long double>)
        return ArgClass::long_double;
    else
        return ArgClass::other;
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// True when `format` consumes exactly the classes in `args`, in order. Unknown or unsupported
// conversions (%n, wide strings, %j and %t lengths) are refused.
consteval bool accepts(const char* format, const ArgClass* args, std::size_t count) {
    std::size_t used = 0;
    auto take = [&](ArgClass wanted) {
        if (used >= count || args[used] != wanted) return false;
        ++used;
        return true;
    };
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            ++p;
        if (*p == '*') {
            if (!take(ArgClass::int_width)) return false;
            ++p;
        }
        while (is_digit(*p))
            ++p;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if (!take(ArgClass::int_width)) return false;
                ++p;
            }
            while (is_digit(*p))
                ++p;
        }
        const char* length = p;
        ArgClass integer = ArgClass::int_width;
        bool long_double = false;
        if (*p == 'h') {
            p += p[1] == 'h' ? 2 : 1;
        } else if (*p == 'l') {
            integer = p[1] == 'l' ? ArgClass::long_long_width : ArgClass::long_width;
            p += p[1] == 'l' ? 2 : 1;
        } else if (*p == 'z') {
            integer = arg_class<std::size_t>();
            ++p;
        } else if (*p == 'L') {
            long_double = true;
            ++p;
        }
        const bool plain = p == length; // no length modifier
        bool ok = false;
        switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            ok = !long_double && take(integer);
            break;
        case 'c':
            ok = plain && take(ArgClass::int_width);
            break;
        case 's':
            ok = plain && take(ArgClass::c_string);
            break;
        case 'p':
            ok = plain && (take(ArgClass::pointer) || take(ArgClass::c_string));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            ok = take(long_double ? ArgClass::long_double : ArgClass::floating);
            break;
        default:
            return false;
        }
        if (!ok) return false;
    }
    return used == count;
}

template <typename... Args> consteval bool format_accepts(const char* format) {
    const ArgClass classes[] = {arg_class<Args>()..., ArgClass::other};
    return accepts(format, classes, sizeof...(Args));
}

} // namespace printf_check
