/*
 * Reads numbers from text in two steps: a scan by hand marks where the digits lie, then the value
 * is built from that range alone. The signed and unsigned integer readers share the scan and the
 * saturating sum, and differ in the cap and in how they apply the sign. The floating readers are
 * one template that leaves the conversion to std::from_chars, which ignores the locale.
 * ParseUnsigned stands apart: it accepts the whole text or rejects it.
 */
#include "core/number.h"

#include "core/text.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace {

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Sign and magnitude digits of a leading integer; the digits run from
// `digits` to `end`.
struct IntegerText {
    bool negative = false;
    const char* digits = nullptr;
    const char* end = nullptr;
};

bool ScanInteger(const char* text, IntegerText* out) {
    const char* p = text;
    while (IsSpace(*p)) ++p;
    if (*p == '+' || *p == '-') out->negative = (*p++ == '-');
    out->digits = p;
    while (IsDigit(*p)) ++p;
    out->end = p;
    return out->end != out->digits;
}

// Magnitude of the digits, saturated at `cap`.
std::uint64_t Magnitude(const IntegerText& t, std::uint64_t cap) {
    std::uint64_t v = 0;
    for (const char* p = t.digits; p != t.end; ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        // Checked after each digit, so v is at most cap before the next multiplication; with caps
        // up to 2^32 the 64-bit sum cannot overflow.
        if (v > cap) return cap;
    }
    return v;
}

template <typename Real>
Real ReadLeadingReal(const char* text, bool* found, bool exponent_allowed) {
    if (found != nullptr) *found = false;
    const char* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    const char* start = p;
    const char* firstSignificant = nullptr;  // first non-zero digit
    long pointShift = 0;                      // digits of the integer part
    bool seenPoint = false;
    int digits = 0;
    for (;; ++p) {
        if (IsDigit(*p)) {
            ++digits;
            if (*p != '0' && firstSignificant == nullptr) firstSignificant = p;
            if (!seenPoint) ++pointShift;
        } else if (*p == '.' && !seenPoint) {
            seenPoint = true;
        } else {
            break;
        }
    }
    if (digits == 0) return 0;
    long exponent = 0;
    if (exponent_allowed && (*p == 'e' || *p == 'E')) {
        const char* e = p + 1;
        bool expNegative = false;
        if (*e == '+' || *e == '-') expNegative = (*e++ == '-');
        // p moves past the "e" only when a digit follows, so "5e+" is converted as "5".
        if (IsDigit(*e)) {
            while (IsDigit(*e)) {
                // Further digits are skipped once the exponent has nine, which keeps it within a
                // 32-bit long.
                if (exponent < 100000000) exponent = exponent * 10 + (*e - '0');
                ++e;
            }
            if (expNegative) exponent = -exponent;
            p = e;
        }
    }
    if (found != nullptr) *found = true;
    // Past this point firstSignificant is set, which the loop up to it below relies on.
    if (firstSignificant == nullptr) return negative ? -Real(0) : Real(0);

    Real value = 0;
    // Starts after the sign, because from_chars does not accept a leading "+".
    const auto result = std::from_chars(start, p, value, std::chars_format::general);
    if (result.ec != std::errc()) {
        // Decimal order of magnitude of the first significant digit decides
        // between overflow and underflow.
        long digitsBefore = 0;
        for (const char* q = start; q != firstSignificant; ++q) {
            if (IsDigit(*q)) ++digitsBefore;
        }
        // Leading zeros are taken off again: "0.001e-400" gives 1 - 3 - 1 - 400 = -403, so 0;
        // "12e400" gives 2 - 0 - 1 + 400 = 401, so the maximum.
        const long order = pointShift - digitsBefore - 1 + exponent;
        value = order >= 0 ? std::numeric_limits<Real>::max() : Real(0);
    }
    return negative ? -value : value;
}

}  // namespace

double ReadLeadingDouble(const char* text, bool* found) { return ReadLeadingReal<double>(text, found, true); }

float ReadLeadingFloat(const char* text, bool* found) { return ReadLeadingReal<float>(text, found, true); }

float ReadLeadingFixedFloat(const char* text, bool* found) {
    return ReadLeadingReal<float>(text, found, false);
}

std::int32_t ReadLeadingInt(const char* text, bool* found) {
    IntegerText t;
    const bool ok = ScanInteger(text, &t);
    if (found != nullptr) *found = ok;
    if (!ok) return 0;
    const std::uint64_t limit = t.negative ? 2147483648ull : 2147483647ull;
    const std::uint64_t v = Magnitude(t, limit);
    // Negated in 64 bits, since 2147483648 does not fit the signed 32-bit type before the sign is
    // applied.
    return t.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v))
                      : static_cast<std::int32_t>(v);
}

std::uint32_t ReadLeadingUnsigned(const char* text, bool* found) {
    IntegerText t;
    const bool ok = ScanInteger(text, &t);
    if (found != nullptr) *found = ok;
    if (!ok) return 0;
    // The cap is one above the largest value, to tell "-4294967295", which gives 1, from a
    // magnitude out of range.
    const std::uint64_t v = Magnitude(t, 4294967296ull);
    if (v > 4294967295ull) return 4294967295u;
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    return t.negative ? 0u - u : u;
}

std::int32_t ParseUnsigned(const char* text) {
    const char* p = text;
    while (IsBlank(*p)) ++p;
    const char* end = p;
    while (*end != '\0') ++end;
    while (end > p && IsBlank(end[-1])) --end;
    if (end == p) return -1;
    std::uint32_t v = 0;
    for (; p != end; ++p) {
        if (!IsDigit(*p)) return -1;
        v = v * 10u + static_cast<std::uint32_t>(*p - '0');
    }
    // From "2147483648" on the result is negative, and "4294967296" wraps to 0.
    return static_cast<std::int32_t>(v);
}
