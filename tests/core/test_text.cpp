#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ScanCase {
    const char* text;
    const char* pattern;
    int maxLen;
    int expected;
    std::vector<std::string> fields;  // every buffer after the scan
};

TEST(ScanPattern, SplitsByPattern) {
    const ScanCase cases[] = {
        {"  Key  =  some value  ", "%=%", 255, 2, {"Key", "some value"}},
        {"=", "%=%", 255, 0, {"", ""}},
        {"a=", "%=%", 255, 2, {"a", ""}},
        {"a", "%=%", 255, 1, {"a", ""}},
        {"", "%=%", 255, 0, {"", ""}},
        {"k=v=w", "%=%", 255, 2, {"k", "v=w"}},
        {"1.2.3.4 - 1.2.3.9", "%-%", 255, 2, {"1.2.3.4", "1.2.3.9"}},
        {"10.0.0.0/24", "%/%", 255, 2, {"10.0.0.0", "24"}},
        {"   lead", " %", 255, 1, {"lead", ""}},
        {"xyz", "a%", 255, 0, {"", ""}},
        {"axyz", "a%", 255, 1, {"xyz", ""}},
        // A blank stop byte ends the field at any blank.
        {"one\ttwo three", "% %", 255, 2, {"one", "two three"}},
        // "\%" is one literal "%", and a field stops at it.
        {"50%rest", "%\\%%", 255, 2, {"50", "rest"}},
        // A field longer than maxLen is cut; the rest meets the literal.
        {"abcdef=v", "%=%", 3, 1, {"abc", ""}},
        {"abc=v", "%=%", 3, 2, {"abc", "v"}},
        // Only the given number of fields is filled.
        {"a,b,c,d", "%,%,%", 255, 3, {"a", "b", "c,d"}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        const int n = static_cast<int>(c.fields.size());
        std::vector<std::vector<char>> store(n, std::vector<char>(c.maxLen + 1, 'X'));
        std::vector<char*> ptrs;
        for (auto& s : store) ptrs.push_back(s.data());
        EXPECT_EQ(c.expected, ScanPattern(c.text, c.pattern, n, c.maxLen, ptrs.data()));
        for (int i = 0; i < n; ++i) EXPECT_EQ(c.fields[i], std::string(ptrs[i])) << "field " << i;
    }
}

TEST(ScanPattern, ArrayFormUsesBufferSize) {
    char f[3][256];
    EXPECT_EQ(3, ScanPattern(" 1.2.3.4 , admin , ABCD ", "%,%,%", f));
    EXPECT_STREQ("1.2.3.4", f[0]);
    EXPECT_STREQ("admin", f[1]);
    EXPECT_STREQ("ABCD", f[2]);

    // A 4095-byte value is kept whole, a longer one cut there.
    std::string line = "k=" + std::string(5000, 'v');
    static char big[2][4096];
    EXPECT_EQ(2, ScanPattern(line.c_str(), "%=%", big));
    EXPECT_EQ(4095u, std::strlen(big[1]));
}

TEST(ScanPatternV, FillsOnlyReachedBuffers) {
    char host[256] = "old-host";
    char port[256] = "old-port";
    EXPECT_EQ(1, ScanPatternV("host", "%:%", 255, host, port));
    EXPECT_STREQ("host", host);
    EXPECT_STREQ("old-port", port);

    EXPECT_EQ(2, ScanPatternV(" 10.1.1.1 : 514 ", "%:%", 255, host, port));
    EXPECT_STREQ("10.1.1.1", host);
    EXPECT_STREQ("514", port);

    char user[8] = "u";
    char domain[8] = "d";
    EXPECT_EQ(0, ScanPatternV("@", "%@%", 8, user, domain));
    EXPECT_STREQ("", user);
    EXPECT_STREQ("", domain);
}

TEST(ScanPatternV, KeepsSizeMinusOneOfSizeConsumedBytes) {
    // 4 bytes are consumed, 3 kept; the next literal then meets "e".
    char a[4] = "";
    char b[4] = "zz";
    EXPECT_EQ(1, ScanPatternV("abcde/x", "%/%", 4, a, b));
    EXPECT_STREQ("abc", a);
    EXPECT_STREQ("zz", b);
    // Exactly fitting field.
    EXPECT_EQ(2, ScanPatternV("abc/xy", "%/%", 4, a, b));
    EXPECT_STREQ("abc", a);
    EXPECT_STREQ("xy", b);
    // A null buffer ends the scan before its field.
    char one[16] = "keep";
    EXPECT_EQ(1, ScanPatternV("p:q", "%:%", 16, one, nullptr));
    EXPECT_STREQ("p", one);
}

TEST(Blanks, TrimAndClassify) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  \t abc \r\n", "abc"},
        {"     ", ""},
        {"", ""},
        {"a b", "a b"},
        {"\xD6\xD0 ", "\xD6\xD0"},
        {" \x80x\xFF", "\x80x\xFF"},
        {"\x7F", "\x7F"},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        TrimBlanks(buf);
        EXPECT_STREQ(c.out, buf) << '"' << c.in << '"';
    }
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(b >= 1 && b <= 32, IsBlank(static_cast<char>(b))) << b;
    }
}

TEST(ReplaceChars, CountsReplacements) {
    char text[] = "a\tb\r\nc";
    EXPECT_EQ(3, ReplaceChars(text, "\t\r\n", ' '));
    EXPECT_STREQ("a b  c", text);
    char none[] = "abc";
    EXPECT_EQ(0, ReplaceChars(none, "xyz", '-'));
    EXPECT_STREQ("abc", none);
}

TEST(ReplaceAll, ReplacesWithinBuffer) {
    const struct {
        const char* text;
        const char* find;
        const char* repl;
        std::size_t size;
        int expected;
        const char* result;
    } cases[] = {
        {"aaa", "a", "aa", 64, 3, "aaaaaa"},
        {"aaa", "a", "aa", 6, -1, "aaaaa"},
        {"aaa", "a", "aa", 7, 3, "aaaaaa"},
        {"a\nb\n", "\n", "\r\n", 64, 2, "a\r\nb\r\n"},
        {"hello world", "world", "", 64, 1, "hello "},
        {"abcabc", "bc", "X", 64, 2, "aXaX"},
        {"abc", "", "x", 64, -1, "abc"},
        {"abc", "zz", "x", 4, 0, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buf(c.size, '#');
        std::memcpy(buf.data(), c.text, std::strlen(c.text) + 1);
        EXPECT_EQ(c.expected, ReplaceAll(buf.data(), c.find, c.repl, c.size));
        EXPECT_STREQ(c.result, buf.data());
    }
    // An unterminated buffer is refused rather than read past.
    char raw[3] = {'a', 'a', 'a'};
    EXPECT_EQ(-1, ReplaceAll(raw, "a", "b", sizeof raw));
}

TEST(UrlEncode, EncodesAllButAlphanumerics) {
    EXPECT_EQ("a%20b%2F%D6%D0", UrlEncode("a b/\xD6\xD0"));
    EXPECT_EQ("", UrlEncode(""));
    EXPECT_EQ("AZaz09%2D%5F%2E%7E%25%2B%3D%26", UrlEncode("AZaz09-_.~%+=&"));
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string enc = UrlEncode(all.c_str());
    EXPECT_EQ(62u + (255u - 62u) * 3u, enc.size());
    EXPECT_NE(std::string::npos, enc.find("%FF"));
}

TEST(FileExists, FilesAndDirectories) {
    EXPECT_TRUE(FileExists("/"));
    EXPECT_TRUE(FileExists(OSTIV_SOURCE_DIR "/core/text.h"));
    EXPECT_FALSE(FileExists(OSTIV_SOURCE_DIR "/no/such/file"));
    EXPECT_FALSE(FileExists(""));
}

TEST(DebugTrace, WritesOneLineToStandardError) {
    testing::internal::CaptureStderr();
    DebugTrace("MAIL : Exception : %s", "boom");
    DebugTrace("%s", std::string(5000, 'x').c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("MAIL : Exception : boom\n" + std::string(4095, 'x') + "\n", err);
}

}  // namespace
