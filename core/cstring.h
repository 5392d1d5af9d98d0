/*
 * Wraps one std::string so that callers can pass null pointers and out-of-range counts without
 * checks of their own. Null text reads as empty, and the slicing methods pull their counts into
 * the string's bounds through Clamp. Positions and lengths are bytes, so a cut can fall inside a
 * two-byte GBK character. Formatting measures first and then writes, with no fixed limit on the
 * result.
 */
#pragma once
// CString: the framework's multibyte string, here a byte string of GBK text.
// Qt-free; the window layer converts to and from Unicode at its boundary.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

class CString {
public:
    CString() = default;
    CString(const char* text) : m_text(text ? text : "") {}
    // Copies exactly length bytes, zero bytes included, so text must hold at least that many. A
    // negative length gives an empty string.
    CString(const char* text, int length) : m_text(text ? std::string(text, static_cast<size_t>(length < 0 ? 0 : length)) : std::string()) {}
    CString(std::string text) : m_text(std::move(text)) {}
    CString(std::string_view text) : m_text(text) {}

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    const char* GetString() const { return m_text.c_str(); }
    operator const char*() const { return m_text.c_str(); }
    // at() throws std::out_of_range for an index outside the text. A negative index becomes a huge
    // size_t and throws too.
    char GetAt(int index) const { return m_text.at(static_cast<size_t>(index)); }
    char operator[](int index) const { return GetAt(index); }

    const std::string& str() const { return m_text; }
    std::string& str() { return m_text; }

    CString& operator=(const char* text) { m_text = text ? text : ""; return *this; }
    CString& operator+=(const CString& other) { m_text += other.m_text; return *this; }
    CString& operator+=(const char* text) { if (text) m_text += text; return *this; }
    CString& operator+=(char c) { m_text += c; return *this; }
    friend CString operator+(CString a, const CString& b) { a += b; return a; }
    friend CString operator+(CString a, const char* b) { a += b; return a; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const char* b) { return a.m_text == (b ? b : ""); }

    int Compare(const char* other) const { return m_text.compare(other ? other : ""); }
    int Find(const char* sub, int start = 0) const {
        // A start equal to the length is allowed: an empty sub is then found there, and other
        // searches return -1.
        if (start < 0 || static_cast<size_t>(start) > m_text.size()) return -1;
        size_t pos = m_text.find(sub ? sub : "", static_cast<size_t>(start));
        return pos == std::string::npos ? -1 : static_cast<int>(pos);
    }
    int Find(char c, int start = 0) const {
        if (start < 0 || static_cast<size_t>(start) > m_text.size()) return -1;
        size_t pos = m_text.find(c, static_cast<size_t>(start));
        return pos == std::string::npos ? -1 : static_cast<int>(pos);
    }
    CString Left(int count) const { return CString(m_text.substr(0, Clamp(count))); }
    CString Mid(int first) const { return CString(m_text.substr(Clamp(first))); }
    CString Mid(int first, int count) const {
        size_t f = Clamp(first);
        // Only first needs clamping, since substr shortens a count that runs past the end: on
        // "abcd", Mid(2, 9) gives "cd".
        return CString(m_text.substr(f, count < 0 ? 0 : static_cast<size_t>(count)));
    }
    CString Right(int count) const {
        size_t n = Clamp(count);
        return CString(m_text.substr(m_text.size() - n));
    }

    void Format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        FormatV(format, args);
        va_end(args);
    }
    void FormatV(const char* format, va_list args) {
        va_list copy;
        // The measuring pass uses up its argument list, so it works on a copy and leaves args for
        // the writing pass.
        va_copy(copy, args);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n < 0) { m_text.clear(); return; }
        // The extra byte holds the terminator that vsnprintf writes, and the resize drops it
        // again. Writing to a separate buffer keeps m_text intact while the arguments are read, so
        // they may point into this same string.
        std::string out(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(n));
        m_text = std::move(out);
    }

private:
    size_t Clamp(int n) const {
        if (n < 0) return 0;
        return static_cast<size_t>(n) > m_text.size() ? m_text.size() : static_cast<size_t>(n);
    }
    std::string m_text;
};
