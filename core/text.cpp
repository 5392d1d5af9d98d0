/*
 * Works on NUL-terminated byte strings, largely inside the caller's buffers, and on the paths,
 * files and directory trees they name. Both pattern scanners run through one walk, Scan, and
 * differ in the callback that hands out each field's buffer and limits. Functions that shift text
 * use memmove, because source and target overlap, and move the terminator along. Where a text can
 * grow in its buffer, the new length is checked before a byte is written. No state is kept between
 * calls.
 */
#include "core/text.h"

#include "core/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // A blank stop byte also ends the field at a tab or line break. The stop byte itself is not
    // consumed; the pattern walk matches it next.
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
    // With "%:%" and "host:80", field 0 stops at the colon and gets "host", the colon matches
    // itself, and field 1 runs to the end and gets "80", so the result is 2. A mismatch ends the
    // walk, but the fields filled so far still count.
    int count = 0;
    bool allEmpty = true;
    const char* t = text;
    const char* p = pattern;
    while (*p != '\0') {
        if (*p == '%') {
            ++p;
            char* out = nullptr;
            int take = 0, keep = 0;
            // Asked before any text is consumed, so a scan that runs out of buffers stops here
            // without writing.
            if (!next(count, &out, &take, &keep)) break;
            t = SkipBlanks(t);
            int n = CopyField(&t, StopByte(p), take, out);
            // A list field consumes one byte more than it keeps, which leaves room for the
            // terminator: with size 4, "abcd:" is consumed up to the colon but stored as "abc",
            // and the colon still matches.
            if (n > keep) n = keep;
            out[n] = '\0';
            TrimBlanks(out);
            if (out[0] != '\0') allEmpty = false;
            ++count;
        } else if (*p == ' ') {
            t = SkipBlanks(t);
            ++p;
        } else {
            // Steps over the backslash so that the percent sign is compared as a plain byte. At
            // the end of the text the NUL differs from the pattern byte, so the walk cannot run
            // past it.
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
    // Clearing first means a field that is never reached reads as empty and not as old content.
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
    // No count is passed in, so the null entry is the one thing that ends the list; without it the
    // walk would index past the last buffer.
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
    // The length still includes trailing blanks here; moving one byte more brings the terminator
    // along, so the text stays valid for the cut that follows.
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
    // No terminator within size bytes: strstr below would read beyond the buffer.
    if (len >= size) return -1;
    const std::size_t replLen = std::strlen(replace);
    int count = 0;
    std::size_t from = 0;
    for (;;) {
        const char* hit = std::strstr(buffer + from, find);
        if (hit == nullptr) return count;
        const std::size_t pos = static_cast<std::size_t>(hit - buffer);
        const std::size_t tail = len - pos - findLen;
        // The sum is the new length without its terminator, so it must stay below size: "aba" with
        // "a" replaced by "aa" becomes 4 bytes at the first hit, which needs a size of at least 5.
        if (pos + replLen + tail >= size) return -1;
        // The tail moves before the replacement is copied; a longer replacement would otherwise
        // overwrite its first bytes.
        std::memmove(buffer + pos + replLen, buffer + pos + findLen, tail + 1);
        std::memcpy(buffer + pos, replace, replLen);
        len = pos + replLen + tail;
        // Continues behind the inserted text, so a replacement that contains the search text is
        // not replaced again and the loop ends.
        from = pos + replLen;
        ++count;
    }
}

std::string UrlEncode(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::strlen(text) * 3);
    for (const char* p = text; *p != '\0'; ++p) {
        // Unsigned, because a byte such as 0xD6 would be negative as a signed char and c >> 4
        // would index before kHex.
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
    // The text takes at most 4095 bytes, which leaves room for an added line feed and the
    // terminator.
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

// ---------------------------------------------------------------------------

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Lead bytes of two-byte GBK characters. The second byte can have the value of an ASCII letter,
// which is why case folding has to know where a pair begins.
bool IsGbkLead(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x81 && u <= 0xFE;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Takes the larger of the left and top edges and the smaller of the right and bottom ones. Spans 0
// to 10 and 10 to 20 give 10 to 10, which still counts. The output is written even when the result
// is false, and is then inverted.
bool IntersectRects(IntRect* out, const IntRect& a, const IntRect& b) {
    out->left = a.left > b.left ? a.left : b.left;
    out->top = a.top > b.top ? a.top : b.top;
    out->right = a.right < b.right ? a.right : b.right;
    out->bottom = a.bottom < b.bottom ? a.bottom : b.bottom;
    return out->left <= out->right && out->top <= out->bottom;
}

int CountBits(std::uint32_t value) {
    int n = 0;
    // Each step clears the lowest set bit, so the loop runs once per set bit: 12 becomes 8, then
    // 0, which gives 2.
    for (; value != 0; value &= value - 1) ++n;
    return n;
}

char IsCharInSet(char c, const char* set) {
    // strchr also finds the terminator of the set, so 0 would count as a member and the trimming
    // loop in TrimChars would run past the end of the text.
    if (c == '\0') return 0;
    return std::strchr(set, c) != nullptr ? c : 0;
}

bool StartsWith(const char* text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    // strnlen looks at no more than n bytes and keeps memcmp from reading behind a shorter text.
    // An empty prefix matches every text.
    return strnlen(text, n) >= n && std::memcmp(text, prefix, n) == 0;
}

bool EndsWithNoCase(const char* text, const char* suffix) {
    const std::size_t tl = std::strlen(text);
    const std::size_t sl = std::strlen(suffix);
    if (tl < sl) return false;
    const char* tail = text + (tl - sl);
    for (std::size_t i = 0; i < sl;) {
        // A pair is compared exactly and skipped as a whole: D6 41 and D6 61 differ, although 41
        // and 61 alone are the letters A and a. A lead byte in the last position has no partner
        // and is compared singly.
        if (IsGbkLead(tail[i]) && i + 1 < sl) {
            if (tail[i] != suffix[i] || tail[i + 1] != suffix[i + 1]) return false;
            i += 2;
        } else {
            if (LowerAscii(tail[i]) != LowerAscii(suffix[i])) return false;
            ++i;
        }
    }
    return true;
}

void TrimChars(char* text, const char* set) {
    char* start = text;
    while (IsCharInSet(*start, set)) ++start;
    std::size_t len = std::strlen(start);
    if (start != text) std::memmove(text, start, len + 1);
    while (len > 0 && IsCharInSet(text[len - 1], set)) --len;
    text[len] = '\0';
}

// Splits in place, so the buffer must be writable. For "a, b" and a comma, the token is "a" and
// the rest is " b"; passing the rest as the next cursor skips its blank. A null rest marks the
// last token and must not be passed on.
char NextToken(char** cursor, char** rest, const char* delimiters) {
    char* p = *cursor;
    while (IsBlank(*p)) ++p;
    *cursor = p;
    while (*p != '\0' && !IsCharInSet(*p, delimiters)) ++p;
    if (*p == '\0') {
        *rest = nullptr;
        return 0;
    }
    const char found = *p;
    *p = '\0';
    *rest = p + 1;
    return found;
}

int FindTextNoCase(const char* text, int length, int start, const char* pattern) {
    if (start < 0) start = 0;
    // The start may equal length, so that an empty or all-blank pattern can still match at the
    // end. Text bytes are read only below length, so the text needs no terminator and may contain
    // zero bytes.
    for (int s = start; s <= length; ++s) {
        int i = s;
        const char* p = pattern;
        for (; *p != '\0'; ++p) {
            if (IsBlank(*p)) {
                while (i < length && static_cast<unsigned char>(text[i]) <= 32) ++i;
            } else if (i < length && LowerAscii(text[i]) == *p) {
                ++i;
            } else {
                break;
            }
        }
        // The whole pattern was used up. In "Name =  5" the pattern "name =" ends behind the
        // equals sign, so the result is 6.
        if (*p == '\0') return i;
    }
    return -1;
}

bool AppendBackslash(char* path, std::size_t size) {
    const std::size_t len = strnlen(path, size);
    // An empty path succeeds unchanged, since a lone separator would turn it into the root. A
    // buffer without a terminator fails.
    if (len == 0 || len >= size) return len == 0;
    const char last = path[len - 1];
    if (last == ':' || IsSeparator(last)) return true;
    // Needs room for the separator and the terminator: 6 bytes of path fit in a buffer of 8, but
    // not in one of 7.
    if (len + 2 > size) return false;
    path[len] = '/';
    path[len + 1] = '\0';
    return true;
}

void StripFileName(char* path) {
    char* cut = path;
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == ':' || IsSeparator(*p)) cut = p + 1;
    }
    *cut = '\0';
}

void StripExtension(char* path) {
    for (std::size_t i = std::strlen(path); i > 0; --i) {
        const char c = path[i - 1];
        // A dot before this separator belongs to a directory name, as in "a.b/c", and must stay.
        if (IsSeparator(c)) return;
        if (c == '.') {
            path[i - 1] = '\0';
            return;
        }
    }
    path[0] = '\0';
}

FILE* CreatePathAndOpen(char* path, const char* mode) {
    for (char* p = path; *p != '\0'; ++p) {
        if (IsSeparator(*p)) {
            *p = '\0';
            // Each prefix is cut off at its separator for the call and restored afterwards. The
            // leading separator of an absolute path leaves an empty prefix, which is skipped. The
            // last name gets no directory unless a separator follows it.
            if (p != path) ::mkdir(path, 0777);
            *p = '/';
        }
    }
    return mode != nullptr ? std::fopen(path, mode) : nullptr;
}

bool WipeFile(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Adds owner read and write permission, because a read-only file could not be opened for
    // update.
    if (::chmod(path, (st.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) return false;
    // Update mode keeps the existing content in place to be overwritten; a "w" mode would cut the
    // file to zero length first.
    FILE* f = std::fopen(path, "r+b");
    if (f == nullptr) return false;
    static const char kZeros[4096] = {};
    bool ok = true;
    for (off_t left = st.st_size; ok && left > 0;) {
        const std::size_t n = left > 4096 ? 4096 : static_cast<std::size_t>(left);
        ok = std::fwrite(kZeros, 1, n, f) == n;
        left -= static_cast<off_t>(n);
    }
    // Buffered bytes may be written only at the close, so its failure counts, and the file is then
    // kept.
    if (std::fclose(f) != 0) ok = false;
    return ok && std::remove(path) == 0;
}

bool DeleteTree(const char* path, bool wipe) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is refused here.
    if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    ::chmod(path, (st.st_mode & 07777) | S_IRWXU);
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    std::string base(path);
    if (!base.empty() && !IsSeparator(base.back())) base += '/';
    bool ok = true;
    while (ok) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        // This also skips the entries for the directory itself and its parent, which would
        // otherwise lead the recursion back into itself and up out of the tree.
        if (entry->d_name[0] == '.') continue;
        const std::string full = base + entry->d_name;
        struct stat es;
        if (::lstat(full.c_str(), &es) != 0) {
            ok = false;
        } else if (S_ISDIR(es.st_mode)) {
            ok = DeleteTree(full.c_str(), wipe);
        } else if (wipe && S_ISREG(es.st_mode)) {
            ok = WipeFile(full.c_str());
        } else {
            // chmod follows symbolic links and would change the target's mode, so links are
            // unlinked without it.
            if (!S_ISLNK(es.st_mode)) ::chmod(full.c_str(), (es.st_mode & 07777) | S_IWUSR);
            ok = ::unlink(full.c_str()) == 0;
        }
    }
    ::closedir(dir);
    // rmdir fails while skipped dot entries remain, and the result is then false.
    return ok && ::rmdir(path) == 0;
}

void TranslateColumnNames(char* buffer, std::size_t size) {
    static const char* const kWords[][2] = {
        {"地址", "Address"}, {"主机", "Address"},     {"状态", "Status"}, {"带宽", "BandWidth"},
        {"连接", "Links"},   {"攻击频率", "AttackRates"}, {"频率", "Rate"},
    };
    // The order of the table matters: the four-character word for attack rates contains the word
    // for rate and must be replaced first, or only its second half would be translated.
    for (const auto& w : kWords) ReplaceAll(buffer, w[0], w[1], size);
}

bool MakeProgramPath(char* name, std::size_t size) {
    if (std::strpbrk(name, "/\\:") != nullptr) return true;
    std::string dir = GetModuleDir();
    if (!dir.empty() && !IsSeparator(dir.back())) dir += '/';
    if (dir.size() > 255) dir.resize(255);
    const std::size_t nameLen = std::strlen(name);
    if (dir.size() + nameLen + 1 > size) return false;
    // The name moves up, terminator included, before the folder is copied in front of it: a folder
    // of 7 bytes and a name of 5 need 13 bytes.
    std::memmove(name + dir.size(), name, nameLen + 1);
    std::memcpy(name, dir.data(), dir.size());
    return true;
}
