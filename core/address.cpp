/*
 * Converts IPv4 addresses to and from text and picks values out of free text with PCRE2 patterns.
 * The three list pickers share PickList, which walks the matches through Regex::ForEach and lets a
 * small reader per type decide whether a match counts. ExtractHtmlCellText uses the same walk,
 * anchored to the start and ended after one match. The patterns are built on first use and then
 * kept for the rest of the run.
 */
#include "core/address.h"

#include "core/number.h"
#include "core/text.h"

// PCRE2 needs the code unit width before its header is included; 8 makes the plain pcre2_ names
// work on bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A pattern compiled once and shared by every thread; each match gets its
// own match data, so concurrent matching is safe.
class Regex {
public:
    // A pattern that does not compile is traced and leaves code_ null; ForEach then finds no
    // matches.
    explicit Regex(const char* pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error,
                              &offset, nullptr);
        if (code_ == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            DebugTrace("regex \"%s\" does not compile: %s", pattern, reinterpret_cast<char*>(message));
        }
    }
    ~Regex() { pcre2_code_free(code_); }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Calls f(start, length) of capture group `group` for every match, left
    // to right without overlap, until f returns false.
    template <typename F>
    void ForEach(const char* subject, int group, F f, std::uint32_t options = 0) const {
        if (code_ == nullptr) return;
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (md == nullptr) return;
        const PCRE2_SIZE length = std::strlen(subject);
        PCRE2_SIZE from = 0;
        while (from <= length) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject), length, from, options, md,
                                       nullptr);
            // rc is one more than the highest group that took part, or negative for no match or an
            // error, so one test covers both. For group 1, rc must be at least 2.
            if (rc <= group) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            const PCRE2_SIZE b = ov[2 * group];
            const PCRE2_SIZE e = ov[2 * group + 1];
            if (b == PCRE2_UNSET || !f(subject + b, static_cast<std::size_t>(e - b))) break;
            if (options & PCRE2_ANCHORED) break;
            // An empty match would be found again at the same place forever, so the walk moves on
            // by one byte.
            from = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
        }
        pcre2_match_data_free(md);
    }

private:
    pcre2_code* code_ = nullptr;
};

const Regex& IpPattern() {
    // Initialised once, even when several threads make the first call together.
    static const Regex re("(\\d+\\.\\d+\\.\\d+\\.\\d+)");
    return re;
}

const Regex& DecimalPattern() {
    static const Regex re("(\\d+(\\.\\d+)?)");
    return re;
}

const Regex& IntegerPattern() {
    static const Regex re("(\\d+)");
    return re;
}

const Regex& HtmlCellPattern() {
    // Group 1 runs over the leading tags and group 2 takes the text behind them: "<td><b>12</b>"
    // gives "12". Both may be empty, so plain text matches too.
    static const Regex re("(<.*?>)*([^<>]*)");
    return re;
}

// Shared walk of the list pickers: read(match) yields a value and whether it
// counts.
template <typename T, typename Read>
int PickList(const Regex& re, const char* text, T* out, int capacity, Read read) {
    // Entries beyond the returned count are thus zero and not left over from an earlier call.
    for (int i = 0; i < capacity; ++i) out[i] = T{};
    int count = 0;
    re.ForEach(text, 1, [&](const char* start, std::size_t len) {
        // The match is not terminated inside the subject, so the readers get a copy that is.
        const std::string match(start, len);
        T value{};
        if (!read(match.c_str(), &value)) return true;
        if (capacity > 0) out[count] = value;
        ++count;
        // Ends the walk once out is full, so with a capacity of 2 a third value is neither stored
        // nor counted.
        return capacity <= 0 || count < capacity;
    });
    return count;
}

}  // namespace

std::uint32_t ParseIPv4(const char* text) {
    unsigned char bytes[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // With too few parts p stands on the terminator here: "1.2.3" fails at the fourth
            // round.
            if (*p != '.') return 0;
            ++p;
        }
        const char* dot = std::strchr(p, '.');
        const char* end = dot != nullptr ? dot : p + std::strlen(p);
        const std::int32_t v = ParseUnsigned(std::string(p, end).c_str());
        if (v < 0) return 0;
        bytes[i] = static_cast<unsigned char>(v & 0xFF);
        p = end;
    }
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

const char* IpToText(std::uint32_t address) {
    thread_local char text[16];
    unsigned char b[4];
    std::memcpy(b, &address, sizeof b);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

int ParseIpList(const char* text, std::uint32_t* out, int capacity) {
    return PickList(IpPattern(), text, out, capacity, [](const char* match, std::uint32_t* value) {
        *value = ParseIPv4(match);
        return *value != 0 && *value != 0xFFFFFFFFu;
    });
}

int ParseFloatList(const char* text, float* out, int capacity) {
    return PickList(DecimalPattern(), text, out, capacity, [](const char* match, float* value) {
        bool found = false;
        *value = ReadLeadingFloat(match, &found);
        return found;
    });
}

int ParseIntList(const char* text, std::int32_t* out, int capacity) {
    // A point separates here: "12.50" yields 12 and 50.
    return PickList(IntegerPattern(), text, out, capacity, [](const char* match, std::int32_t* value) {
        bool found = false;
        *value = ReadLeadingInt(match, &found);
        return found;
    });
}

bool ExtractHtmlCellText(const char* html, char* out, int size) {
    if (size < 1) return false;
    bool matched = false;
    std::string cell;
    HtmlCellPattern().ForEach(
        html, 2,
        [&](const char* start, std::size_t len) {
            cell.assign(start, len);
            matched = true;
            return false;
        },
        PCRE2_ANCHORED);
    if (!matched) return false;
    // Built anew rather than replaced in place: same result, and no false
    // overlap warning from the optimiser at -O3.
    std::string text;
    text.reserve(cell.size());
    for (std::size_t i = 0; i < cell.size();) {
        // Near the end compare looks at fewer than 6 characters, which then differ, so nothing is
        // read past the end.
        if (cell.compare(i, 6, "&nbsp;") == 0) {
            text += ' ';
            i += 6;
        } else {
            text += cell[i++];
        }
    }
    cell.swap(text);
    // The cut comes before the trimming, so leading blanks use up part of the size - 1 bytes.
    const std::size_t n = cell.size() < static_cast<std::size_t>(size - 1) ? cell.size() : size - 1;
    std::memcpy(out, cell.data(), n);
    out[n] = '\0';
    TrimBlanks(out);
    return true;
}

bool FormatListLines(char* text, std::size_t size) {
    const char separator = std::strchr(text, '/') ? '/' : std::strchr(text, ',') ? ',' : ' ';
    // Built apart because it grows by two characters per separator: "a, b-c" becomes two blanks
    // and "a", then a line feed, two blanks, "b", a tab and "c".
    std::string result = "  ";
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == separator) {
            result += "\n  ";
            while (IsBlank(p[1])) ++p;
        } else if (*p == '-') {
            result += '\t';
        } else {
            result += *p;
        }
    }
    if (result.size() + 1 > size) return false;
    std::memcpy(text, result.c_str(), result.size() + 1);
    return true;
}
