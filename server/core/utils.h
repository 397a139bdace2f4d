// Shared routines of the server: memory that reports failure through the error system,
// "from-to" set readers, text scanners and the creation of a path's directories.
#pragma once

#include <cstddef>
#include <cstdint>

void* mem_alloc(std::size_t size);
void* mem_alloc_zero(std::size_t size);
// Takes the address of a pointer; frees the block and nulls the pointer.
template <typename T> void mem_free(T** pointer);
void mem_free_raw(void** pointer);
template <typename T> void mem_free(T** pointer) {
    void* p = *pointer;
    mem_free_raw(&p);
    *pointer = nullptr;
}

// "1-5,8,10-12": flags[from-1 .. to-1] = 1.
void from_to_flags(const char* app, const char* key, const char* def, char* flags, int size, const char* file);
// Appends every number of every item; returns the count.
int from_to_numbers(const char* app, const char* key, const char* def, int* numbers, int max, const char* file);
// Reads one "from-to=value" item at cursor; returns the cursor after it and after its ",".
const char* from_to_next(const char* cursor, int* from, int* to, int* value);
// A newly allocated copy of the setting (at most 499 characters); free with mem_free.
char* ini_get_copy(const char* app, const char* key, const char* def, const char* file);

bool is_blank(int c);
bool is_letter(int c);
bool is_digit(int c);
int skip_blanks(const char** cursor);
void skip_letters(const char** cursor);
void skip_digits(const char** cursor);
void skip_name(const char** cursor);
long scan_number(const char** cursor);
int scan_char(int c, const char** cursor);
// "%d" as scanf reads it: blanks, an optional sign, at least one digit; the cursor moves past them.
// A magnitude stops growing once it reaches 1000000000 (beyond any range the callers take), so
// it never overflows. False, the cursor unmoved, when no digit follows.
bool scan_int(const char** cursor, long* value);
// "%i": as scan_int, but "0x" (or "0X") before a hexadecimal digit starts a hexadecimal number and
// any other leading 0 an octal one, whose first digit past 7 ends it.
bool scan_int_prefixed(const char** cursor, long* value);
// "%*[c]": one or more of c; false when none is there.
bool scan_run(const char** cursor, char c);
// How many of `count` numbers separated by runs of `separator` were read, as scanf counts them.
int scan_separated(const char* text, char separator, long* numbers, int count);
// A literal character of a scanf format: exactly one c; false when another is there.
bool scan_literal(const char** cursor, char c);
// One character after blanks, its code in *value: a field of one letter in a list separated by
// `separator`. False, the cursor and *value unmoved, at the end of the text or a separator.
bool scan_field_char(const char** cursor, char separator, long* value);
// An unsigned decimal after spaces (0x20 only), no sign; held to 32 bits. False, the cursor
// unmoved, when no digit follows.
bool scan_uint32(const char** cursor, std::uint32_t* value);

// Makes the directory part of path exist and replaces path by its absolute form. Backslashes and
// slashes are separators; a leading drive letter is ignored. Never changes the process's current
// directory.
void make_path_dirs(char* path, int size);
