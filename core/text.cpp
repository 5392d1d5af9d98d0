#include "core/text.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>

namespace {

const char* SkipBlanks(const char* p) {
    while (IsBlank(*p)) ++p;
    return p;
}

// The byte a field stops at: the pattern byte behind its "%", where "\%"
// stands for the literal "%" it means.
char StopByte(const char* pattern) {
    if (pattern[0] == '\\' && pattern[1] == '%') return '%';
    return pattern[0];
}

// Copies one field from *text into out (at most limit bytes) and advances
// *text past what was consumed. Returns the number of bytes copied.
int CopyField(const char** text, char stop, int limit, char* out) {
    const char* t = *text;
    int n = 0;
    while (n < limit && *t != '\0' && *t != stop && !(stop == ' ' && IsBlank(*t))) {
        out[n++] = *t++;
    }
    *text = t;
    return n;
}

// Shared walk of both scanners. next(i) gives the buffer of field i (null
// ends the scan) and the number of bytes it may take from the text and keep.
template <typename Next>
int Scan(const char* text, const char* pattern, Next next) {
    int count = 0;
    bool allEmpty = true;
    const char* t = text;
    const char* p = pattern;
    while (*p != '\0') {
        if (*p == '%') {
            ++p;
            char* out = nullptr;
            int take = 0, keep = 0;
            if (!next(count, &out, &take, &keep)) break;
            t = SkipBlanks(t);
            int n = CopyField(&t, StopByte(p), take, out);
            if (n > keep) n = keep;
            out[n] = '\0';
            TrimBlanks(out);
            if (out[0] != '\0') allEmpty = false;
            ++count;
        } else if (*p == ' ') {
            t = SkipBlanks(t);
            ++p;
        } else {
            if (p[0] == '\\' && p[1] == '%') ++p;
            if (*t != *p) break;
            ++t;
            ++p;
        }
    }
    return allEmpty ? 0 : count;
}

}  // namespace

int ScanPattern(const char* text, const char* pattern, int count, int maxLen,
                char* const fields[]) {
    if (count <= 0 || maxLen < 0) return 0;
    for (int i = 0; i < count; ++i) fields[i][0] = '\0';
    return Scan(text, pattern, [&](int i, char** out, int* take, int* keep) {
        if (i >= count) return false;
        *out = fields[i];
        *take = *keep = maxLen;
        return true;
    });
}

int ScanPatternList(const char* text, const char* pattern, int size, char* const buffers[]) {
    if (size <= 0) return 0;
    bool ended = false;
    return Scan(text, pattern, [&](int i, char** out, int* take, int* keep) {
        if (ended || buffers[i] == nullptr) {
            ended = true;
            return false;
        }
        *out = buffers[i];
        *take = size;
        *keep = size - 1;
        return true;
    });
}

void TrimBlanks(char* text) {
    const char* start = SkipBlanks(text);
    std::size_t len = std::strlen(start);
    if (start != text) std::memmove(text, start, len + 1);
    while (len > 0 && IsBlank(text[len - 1])) --len;
    text[len] = '\0';
}

int ReplaceChars(char* text, const char* set, char replacement) {
    int n = 0;
    for (char* p = text; *p != '\0'; ++p) {
        if (std::strchr(set, *p) != nullptr) {
            *p = replacement;
            ++n;
        }
    }
    return n;
}

int ReplaceAll(char* buffer, const char* find, const char* replace, std::size_t size) {
    const std::size_t findLen = std::strlen(find);
    if (findLen == 0) return -1;
    std::size_t len = strnlen(buffer, size);
    if (len >= size) return -1;
    const std::size_t replLen = std::strlen(replace);
    int count = 0;
    std::size_t from = 0;
    for (;;) {
        const char* hit = std::strstr(buffer + from, find);
        if (hit == nullptr) return count;
        const std::size_t pos = static_cast<std::size_t>(hit - buffer);
        const std::size_t tail = len - pos - findLen;
        if (pos + replLen + tail >= size) return -1;
        std::memmove(buffer + pos + replLen, buffer + pos + findLen, tail + 1);
        std::memcpy(buffer + pos, replace, replLen);
        len = pos + replLen + tail;
        from = pos + replLen;
        ++count;
    }
}

std::string UrlEncode(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::strlen(text) * 3);
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool FileExists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

void DebugTrace(const char* format, ...) {
    char buffer[4096 + 1];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, 4096, format, args);
    va_end(args);
    if (n < 0) return;
    std::size_t len = std::strlen(buffer);
    // Each trace is one line on standard error, as a debugger shows it.
    if (len == 0 || buffer[len - 1] != '\n') {
        buffer[len++] = '\n';
        buffer[len] = '\0';
    }
    std::fputs(buffer, stderr);
}
