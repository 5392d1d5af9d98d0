// Byte-string utilities shared by every subsystem. Texts are GBK bytes in
// NUL-terminated, caller-owned buffers and are handled byte by byte; none of
// these functions throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// A blank is a byte whose value, as a signed char, lies in 1..32. Bytes
// 0x80-0xFF are never blank, so trimming never splits a GBK character.
inline bool IsBlank(char c) {
    const signed char s = static_cast<signed char>(c);
    return s >= 1 && s <= 32;
}

// Splits text by a pattern: "%" is a field, " " skips any run of blanks (also
// none), "\%" is a literal "%", every other byte must match the text. A field
// runs to the byte that follows its "%" in the pattern (a blank stop byte also
// stops at any blank), at most maxLen bytes, and is trimmed of blanks.
// All count buffers (each at least maxLen + 1 bytes) are cleared first.
// Returns the number of fields reached, or 0 when every one of them is empty.
int ScanPattern(const char* text, const char* pattern, int count, int maxLen,
                char* const fields[]);

// Convenience form for a two-dimensional array: char f[2][256] gives
// count 2 and maxLen 255.
template <std::size_t N, std::size_t S>
int ScanPattern(const char* text, const char* pattern, char (&fields)[N][S]) {
    static_assert(N > 0 && S > 0);
    char* list[N];
    for (std::size_t i = 0; i < N; ++i) list[i] = fields[i];
    return ScanPattern(text, pattern, static_cast<int>(N), static_cast<int>(S - 1), list);
}

// As ScanPattern, but each "%" fills the next buffer of a null-ended list;
// buffers whose field is never reached keep their content, and a field keeps
// at most size - 1 of the (at most size) bytes it consumes from the text.
int ScanPatternList(const char* text, const char* pattern, int size, char* const buffers[]);

// ScanPatternV(text, "%:%", 255, host, port): one buffer of `size` bytes per
// "%". The list is closed here, so a pattern with more fields than buffers
// simply stops.
template <typename... Buffers>
int ScanPatternV(const char* text, const char* pattern, int size, Buffers&&... buffers) {
    char* const list[] = {static_cast<char*>(buffers)..., nullptr};
    return ScanPatternList(text, pattern, size, list);
}

// Drops blanks from both ends of text, in place.
void TrimBlanks(char* text);

// Every byte of text that occurs in set becomes replacement; returns how many.
int ReplaceChars(char* text, const char* set, char replacement);

// Replaces every occurrence of find by replace in a buffer of `size` bytes.
// Returns the number of replacements, or -1 for an empty search text, an
// unterminated buffer, or when the next replacement would not fit (the
// replacements made before it stay).
int ReplaceAll(char* buffer, const char* find, const char* replace, std::size_t size);

// Percent-encodes every byte except ASCII letters and digits ("%2F", "%D6").
std::string UrlEncode(const char* text);

// True when the path names an existing file or directory.
bool FileExists(const char* path);

// printf-style trace to standard error, cut to 4095 bytes, one line per call.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
