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

// ---------------------------------------------------------------------------
// Helpers kept with the module for path, token and comparison work. Path
// separators: both "/" and "\" are recognised; "/" is written.

struct IntRect {
    std::int32_t left, top, right, bottom;
};

// out = the overlap of a and b; true when it is not inverted (an overlap of
// zero width or height counts).
bool IntersectRects(IntRect* out, const IntRect& a, const IntRect& b);

int CountBits(std::uint32_t value);

// c when it occurs in set, else 0 (also for c == 0).
char IsCharInSet(char c, const char* set);

// Bytewise, case-sensitive.
bool StartsWith(const char* text, const char* prefix);

// Tail comparison ignoring the case of ASCII letters; a GBK double-byte
// character is compared as a whole, so its second byte is never folded.
bool EndsWithNoCase(const char* text, const char* suffix);

// As TrimBlanks, with the bytes of set in place of blanks.
void TrimChars(char* text, const char* set);

// Moves *cursor over leading blanks, ends the token there at the first byte
// of delimiters (overwritten with 0) and points *rest behind it, or sets *rest
// to null when the text ended. Returns the delimiter found, 0 at the end. The
// token's trailing blanks stay.
char NextToken(char** cursor, char** rest, const char* delimiters);

// Searches text[start, length) (a negative start counts as 0) for pattern,
// which is written in lower case: text bytes A-Z are lowered before the
// comparison, and a blank in the pattern matches any run (also empty) of
// bytes 0..32. Returns the index just behind the first match, or -1.
int FindTextNoCase(const char* text, int length, int start, const char* pattern);

// Appends "/" to a non-empty path not ending in ":", "/" or "\". False when
// the buffer of size bytes cannot take it.
bool AppendBackslash(char* path, std::size_t size);

// Cuts the path behind its last ":", "/" or "\" (the separator stays); a path
// without any becomes empty.
void StripFileName(char* path);

// Drops the extension: the text from the last "." on, unless a "/" or "\"
// comes first looking backwards (then the text stays); a text with neither
// becomes empty.
void StripExtension(char* path);

// A bare name (no "/", "\" or ":") becomes the program's folder (at most 255
// bytes of it) followed by the name. False, with the name unchanged, when the
// result does not fit in size bytes.
bool MakeProgramPath(char* name, std::size_t size);

// Creates every directory along the path (failures ignored), writing "/" for
// each separator; then opens the file with the given fopen mode, or returns
// null when mode is null or the open fails.
FILE* CreatePathAndOpen(char* path, const char* mode);

// Overwrites the whole file with zero bytes, then deletes it.
bool WipeFile(const char* path);

// Deletes a directory tree (names beginning with "." are skipped, so such a
// tree cannot be removed); files are wiped first when wipe is set. Symbolic
// links are removed, never followed. Stops at the first failure.
bool DeleteTree(const char* path, bool wipe);

// The Chinese column words of a host list text in English, within size bytes.
void TranslateColumnNames(char* buffer, std::size_t size);
