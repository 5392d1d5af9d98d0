/*
 * Checks the text, path and file helpers against literal expectations. Most tests walk a table
 * with one loop, so a new case is usually one more row. Helpers that edit in place get a fresh
 * writable copy of the input, and both the return value and the text left behind are compared,
 * since a failing call may still have changed the buffer. Tests that touch the disk share a
 * fixture that gives each of them its own temporary directory and removes it afterwards.
 */
#include "core/text.h"

#include "core/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The size of fields is also the field count passed to the scan, so a row must list a text for
// each buffer, including "" for one the scan never reaches.
struct ScanCase {
    const char* text;
    const char* pattern;
    // Counts kept characters without the terminator, so the buffers are one byte larger. With 3,
    // "abcdef=v" fills "abc", then "=" meets "d" and the scan ends with 1.
    int maxLen;
    // An empty field after a matched literal counts, so "a=" gives 2, yet "=" alone gives 0.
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
        // The 'X' fill makes a buffer the scan left untouched differ from the "" expected for it.
        std::vector<std::vector<char>> store(n, std::vector<char>(c.maxLen + 1, 'X'));
        std::vector<char*> ptrs;
        for (auto& s : store) ptrs.push_back(s.data());
        EXPECT_EQ(c.expected, ScanPattern(c.text, c.pattern, n, c.maxLen, ptrs.data()));
        for (int i = 0; i < n; ++i) EXPECT_EQ(c.fields[i], std::string(ptrs[i])) << "field " << i;
    }
}

// The array form takes the field count and the length limit from the array's dimensions, so no
// sizes are passed.
TEST(ScanPattern, ArrayFormUsesBufferSize) {
    char f[3][256];
    EXPECT_EQ(3, ScanPattern(" 1.2.3.4 , admin , ABCD ", "%,%,%", f));
    EXPECT_STREQ("1.2.3.4", f[0]);
    EXPECT_STREQ("admin", f[1]);
    EXPECT_STREQ("ABCD", f[2]);

    // A 4095-byte value is kept whole, a longer one cut there.
    std::string line = "k=" + std::string(5000, 'v');
    static char big[2][4096];
    // The cut does not lower the count: no literal follows the last field, so the 905 bytes left
    // over have nothing to mismatch.
    EXPECT_EQ(2, ScanPattern(line.c_str(), "%=%", big));
    EXPECT_EQ(4095u, std::strlen(big[1]));
}

// Unlike ScanPattern, which empties the buffers it does not reach, this form leaves them alone.
// "host" ends before the ":", so port keeps its old text and a caller can preload defaults.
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
    // Both fields are reached but empty, so both buffers are cleared although the result is 0. A
    // zero result therefore does not mean that nothing was written.
    EXPECT_EQ(0, ScanPatternV("@", "%@%", 8, user, domain));
    EXPECT_STREQ("", user);
    EXPECT_STREQ("", domain);
}

TEST(ScanPatternV, KeepsSizeMinusOneOfSizeConsumedBytes) {
    // 4 bytes are consumed, 3 kept; the next literal then meets "e".
    char a[4] = "";
    char b[4] = "zz";
    // The size here includes the terminator, unlike maxLen in ScanPattern: 4 keeps three
    // characters. The preset "zz" shows that b is not written once the "/" fails to match.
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

// Bytes from 0x80 up are negative where char is signed, so a bare "<= 32" test would take them for
// blanks and eat the ends of multibyte text. The rows with high bytes guard against that.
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
    // Zero must not count as a blank, or a loop that skips blanks would run past the terminator.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(b >= 1 && b <= 32, IsBlank(static_cast<char>(b))) << b;
    }
}

TEST(ReplaceChars, CountsReplacements) {
    char text[] = "a\tb\r\nc";
    // Characters are replaced one for one, so the length stays the same and "\r\n" becomes two
    // spaces, counted as two.
    EXPECT_EQ(3, ReplaceChars(text, "\t\r\n", ' '));
    EXPECT_STREQ("a b  c", text);
    char none[] = "abc";
    EXPECT_EQ(0, ReplaceChars(none, "xyz", '-'));
    EXPECT_STREQ("abc", none);
}

// The size covers the terminator. Turning "aaa" into "aaaaaa" needs 7 bytes: with 6, two
// replacements fit ("aaaaa" and the terminator) and the third does not, so the result is -1 with
// the first two kept. Inserted text is not searched again, or "a" to "aa" would never end.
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
        // The '#' fill leaves no stray zero bytes behind the text, so a result that lost its
        // terminator would show. A row's size must hold at least its text and terminator.
        std::vector<char> buf(c.size, '#');
        std::memcpy(buf.data(), c.text, std::strlen(c.text) + 1);
        EXPECT_EQ(c.expected, ReplaceAll(buf.data(), c.find, c.repl, c.size));
        EXPECT_STREQ(c.result, buf.data());
    }
    // An unterminated buffer is refused rather than read past.
    char raw[3] = {'a', 'a', 'a'};
    EXPECT_EQ(-1, ReplaceAll(raw, "a", "b", sizeof raw));
}

// Even "-", "_", "." and "~" are escaped, a space becomes "%20" rather than "+", and the hex
// digits are upper case.
TEST(UrlEncode, EncodesAllButAlphanumerics) {
    EXPECT_EQ("a%20b%2F%D6%D0", UrlEncode("a b/\xD6\xD0"));
    EXPECT_EQ("", UrlEncode(""));
    EXPECT_EQ("AZaz09%2D%5F%2E%7E%25%2B%3D%26", UrlEncode("AZaz09-_.~%+=&"));
    std::string all;
    // Starts at 1 because a zero byte would end the C string passed to the encoder.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string enc = UrlEncode(all.c_str());
    // The 62 letters and digits stay one byte and the other 193 values take three, 641 in total.
    EXPECT_EQ(62u + (255u - 62u) * 3u, enc.size());
    EXPECT_NE(std::string::npos, enc.find("%FF"));
}

TEST(FileExists, FilesAndDirectories) {
    EXPECT_TRUE(FileExists("/"));
    // OSTIV_SOURCE_DIR must be a string literal, since the path is joined to it by literal
    // concatenation.
    EXPECT_TRUE(FileExists(OSTIV_SOURCE_DIR "/core/text.h"));
    EXPECT_FALSE(FileExists(OSTIV_SOURCE_DIR "/no/such/file"));
    EXPECT_FALSE(FileExists(""));
}

TEST(DebugTrace, WritesOneLineToStandardError) {
    testing::internal::CaptureStderr();
    DebugTrace("MAIL : Exception : %s", "boom");
    // The text is cut at 4095 bytes and the newline is added after the cut, so even an overlong
    // message ends its line.
    DebugTrace("%s", std::string(5000, 'x').c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("MAIL : Exception : boom\n" + std::string(4095, 'x') + "\n", err);
}

}  // namespace

// ---------------------------------------------------------------------------
// Path, token and comparison helpers.

namespace {

TEST(Helpers, RectsBitsAndSets) {
    IntRect out;
    // The overlap takes the larger left and top and the smaller right and bottom: 5, 0, 10, 5.
    // Edges that merely touch still count as an overlap, as the zero-width case below shows.
    EXPECT_TRUE(IntersectRects(&out, {0, 0, 10, 10}, {5, -5, 20, 5}));
    EXPECT_EQ(5, out.left);
    EXPECT_EQ(0, out.top);
    EXPECT_EQ(10, out.right);
    EXPECT_EQ(5, out.bottom);
    EXPECT_TRUE(IntersectRects(&out, {0, 0, 10, 10}, {10, 0, 20, 10}));  // zero width
    EXPECT_FALSE(IntersectRects(&out, {0, 0, 10, 10}, {11, 0, 20, 10}));
    EXPECT_FALSE(IntersectRects(&out, {-10, -10, -5, -5}, {0, 0, 1, 1}));

    EXPECT_EQ(0, CountBits(0));
    EXPECT_EQ(32, CountBits(0xFFFFFFFFu));
    EXPECT_EQ(3, CountBits(0x80010002u));

    // The result is the matched character itself, not just 1. Zero is never found, although a
    // strchr lookup would match the set's own terminator.
    EXPECT_EQ(',', IsCharInSet(',', ";,"));
    EXPECT_EQ(0, IsCharInSet('x', ";,"));
    EXPECT_EQ(0, IsCharInSet('\0', ";,"));
}

TEST(Helpers, PrefixAndSuffix) {
    EXPECT_TRUE(StartsWith("abc", "ab"));
    EXPECT_TRUE(StartsWith("abc", ""));
    EXPECT_FALSE(StartsWith("ab", "abc"));
    EXPECT_FALSE(StartsWith("Abc", "ab"));

    EXPECT_TRUE(EndsWithNoCase("ring.WAV", ".wav"));
    EXPECT_TRUE(EndsWithNoCase("x", ""));
    EXPECT_FALSE(EndsWithNoCase("av", ".wav"));
    // The literals are split because a hex escape takes all hex digits that follow, so "\xD0A"
    // would be read as one escape.
    EXPECT_TRUE(EndsWithNoCase("\xD6\xD0" "a", "\xD6\xD0" "A"));
    // The second byte of a GBK character (0x41, 0x61 here) is not folded.
    EXPECT_FALSE(EndsWithNoCase("\x81\x41", "\x81\x61"));
}

TEST(Helpers, TrimCharsAndTokens) {
    char text[] = ";;a;b;;";
    TrimChars(text, ";");
    EXPECT_STREQ("a;b", text);
    char all[] = "----";
    TrimChars(all, "-");
    EXPECT_STREQ("", all);

    char line[] = "  key = value ; next;last";
    char* cursor = line;
    char* rest = nullptr;
    // Leading blanks are skipped but those before the delimiter stay. The delimiter is returned,
    // cursor points at the token and rest just behind the delimiter, so the caller must copy rest
    // to cursor before the next call. At the last token the result is 0 and rest is null, which
    // ends such a loop.
    EXPECT_EQ(';', NextToken(&cursor, &rest, ";"));
    EXPECT_STREQ("key = value ", cursor);
    cursor = rest;
    EXPECT_EQ(';', NextToken(&cursor, &rest, ";"));
    EXPECT_STREQ("next", cursor);
    cursor = rest;
    EXPECT_EQ(0, NextToken(&cursor, &rest, ";"));
    EXPECT_STREQ("last", cursor);
    EXPECT_EQ(nullptr, rest);
}

// The result is the offset just past the match, so "<td>" at 0 gives 4. A blank in the pattern
// matches a whole run of blanks: "status: ok" starts at 4, spans "\r\n" and two spaces, and ends
// at 17. A blank in the text that the pattern lacks is a mismatch, and a negative start searches
// from the beginning.
TEST(Helpers, FindTextNoCase) {
    const std::string html = "<TD>Status:\r\n  OK</td>";
    const int len = static_cast<int>(html.size());
    const struct {
        const char* pattern;
        int start;
        int expected;
    } cases[] = {
        {"<td>", 0, 4},
        {"<td>", 1, -1},
        {"</td>", -5, len},
        {"status: ok", 0, 17},
        {"status:ok", 0, -1},
        {"status: no", 0, -1},
        {"", 3, 3},
        {"x", 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, FindTextNoCase(html.c_str(), len, c.start, c.pattern)) << c.pattern;
    }
    // The range ends at length, not at a terminator.
    EXPECT_EQ(-1, FindTextNoCase("abcdef", 3, 0, "de"));
    // A zero byte inside the range matches a blank in the pattern, so the match covers offsets 1
    // to 3.
    EXPECT_EQ(4, FindTextNoCase("ab\0cd", 5, 0, "b c"));
}

TEST(Helpers, PathPieces) {
    const struct {
        const char* in;
        // Despite the helper's name, "/" is what gets added. Nothing is added to an empty text or
        // after "/" or ":".
        const char* appended;
        const char* noName;
        // Only the last dot of the last path part starts an extension, so "dir.d/file" is
        // unchanged and "a.b.c" becomes "a.b".
        const char* noExt;
    } cases[] = {
        {"dir/sub/file.txt", "dir/sub/file.txt/", "dir/sub/", "dir/sub/file"},
        {"c:\\dir\\file.ini", "c:\\dir\\file.ini/", "c:\\dir\\", "c:\\dir\\file"},
        {"dir.d/file", "dir.d/file/", "dir.d/", "dir.d/file"},
        {"dir/", "dir/", "dir/", "dir/"},
        {"c:", "c:", "c:", ""},
        {"name", "name/", "", ""},
        {"a.b.c", "a.b.c/", "", "a.b"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_TRUE(AppendBackslash(buf, sizeof buf));
        EXPECT_STREQ(c.appended, buf);
        std::strcpy(buf, c.in);
        StripFileName(buf);
        EXPECT_STREQ(c.noName, buf);
        std::strcpy(buf, c.in);
        StripExtension(buf);
        EXPECT_STREQ(c.noExt, buf);
    }
    // The text and its terminator fill all 4 bytes, so the call must refuse and leave the text as
    // it was.
    char tight[4] = "abc";
    EXPECT_FALSE(AppendBackslash(tight, sizeof tight));
    EXPECT_STREQ("abc", tight);
}

class TextFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and is
        // copied only after the call.
        char templ[] = "/tmp/ostiv-text-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(templ));
        dir_ = templ;
    }
    void TearDown() override {
        // The override lives outside the fixture, so it is dropped here lest later tests use a
        // deleted directory.
        SetModuleDirForTest("");
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    // The temporary stream closes at the end of the statement, so the content can be read right
    // afterwards. The parent folder must already exist.
    void Write(const std::string& rel, const std::string& content) {
        std::ofstream(dir_ + "/" + rel, std::ios::binary) << content;
    }
    std::string dir_;
};

TEST_F(TextFiles, MakeProgramPath) {
    SetModuleDirForTest(dir_);
    char name[256] = "config.ini";
    EXPECT_TRUE(MakeProgramPath(name, sizeof name));
    EXPECT_EQ(dir_ + "/config.ini", name);

    // A name that holds "/", "\" or ":" already counts as a path: it is kept, and the call still
    // succeeds.
    for (const char* kept : {"sub/x.ini", "c:x.ini", "sub\\x.ini"}) {
        std::strcpy(name, kept);
        EXPECT_TRUE(MakeProgramPath(name, sizeof name));
        EXPECT_STREQ(kept, name);
    }
    char small[8] = "abc";
    EXPECT_FALSE(MakeProgramPath(small, sizeof small));
    EXPECT_STREQ("abc", small);
}

TEST_F(TextFiles, CreatePathWipeAndDelete) {
    std::string path = dir_ + "/a\\b/c/file.txt";
    // The call rewrites the path, turning "\" into "/", so it needs a writable, terminated copy.
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    FILE* f = CreatePathAndOpen(buf.data(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("secret", f);
    std::fclose(f);
    EXPECT_EQ(dir_ + "/a/b/c/file.txt", buf.data());
    EXPECT_TRUE(FileExists((dir_ + "/a/b/c").c_str()));

    std::string noOpen = dir_ + "/d/e";
    std::vector<char> buf2(noOpen.begin(), noOpen.end());
    buf2.push_back('\0');
    // With a null mode only the parent folders are made. The last part, "e", is taken as a file
    // name and not created.
    EXPECT_EQ(nullptr, CreatePathAndOpen(buf2.data(), nullptr));
    EXPECT_TRUE(FileExists((dir_ + "/d").c_str()));
    EXPECT_FALSE(FileExists((dir_ + "/d/e").c_str()));

    // A second link to the file shows what the wipe wrote.
    Write("big.bin", std::string(10000, 'x'));
    ASSERT_EQ(0, ::link((dir_ + "/big.bin").c_str(), (dir_ + "/seen.bin").c_str()));
    ::chmod((dir_ + "/big.bin").c_str(), 0400);
    EXPECT_TRUE(WipeFile((dir_ + "/big.bin").c_str()));
    EXPECT_FALSE(FileExists((dir_ + "/big.bin").c_str()));
    std::ifstream seen(dir_ + "/seen.bin", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string wiped((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
    // The full 10000 zero bytes show that the data was overwritten in place, not merely truncated
    // or unlinked.
    EXPECT_EQ(std::string(10000, '\0'), wiped);
    EXPECT_FALSE(WipeFile((dir_ + "/big.bin").c_str()));

    // A link out of the tree is removed, its target kept.
    Write("outside.txt", "keep");
    ASSERT_EQ(0, ::symlink((dir_ + "/outside.txt").c_str(), (dir_ + "/a/link").c_str()));
    // This link leads back above the tree being deleted, so following it would reach outside.txt
    // and the tree itself.
    ASSERT_EQ(0, ::symlink(dir_.c_str(), (dir_ + "/a/b/dirlink").c_str()));
    ::chmod((dir_ + "/a/b/c/file.txt").c_str(), 0400);
    EXPECT_TRUE(DeleteTree((dir_ + "/a").c_str(), true));
    EXPECT_FALSE(FileExists((dir_ + "/a").c_str()));
    EXPECT_TRUE(FileExists((dir_ + "/outside.txt").c_str()));

    // Names beginning with "." are skipped, so their folder stays.
    ::mkdir((dir_ + "/h").c_str(), 0700);
    Write("h/.hidden", "x");
    Write("h/plain", "x");
    // False means the folder itself is still there, not that nothing happened: "plain" is already
    // gone.
    EXPECT_FALSE(DeleteTree((dir_ + "/h").c_str(), false));
    EXPECT_FALSE(FileExists((dir_ + "/h/plain").c_str()));
    EXPECT_TRUE(FileExists((dir_ + "/h/.hidden").c_str()));
    EXPECT_FALSE(DeleteTree((dir_ + "/missing").c_str(), false));
}

TEST(Helpers, TranslateColumnNames) {
    char text[128] = "主机地址 状态 带宽 连接 攻击频率 频率";
    TranslateColumnNames(text, sizeof text);
    // "攻击频率" must be handled before its tail "频率", or it would end in "Rate" with the first half
    // untranslated. "主机地址" gives "Address" twice because its two halves are replaced separately.
    EXPECT_STREQ("AddressAddress Status BandWidth Links AttackRates Rate", text);
    // Cut short by the buffer: replacements stop where they would not fit.
    char small[16] = "带宽带宽";
    // In UTF-8 the text takes 12 bytes. The first replacement makes it 15, which with the
    // terminator exactly fills 16. A second would need 19, so that name stays.
    TranslateColumnNames(small, sizeof small);
    EXPECT_STREQ("BandWidth带宽", small);
}

}  // namespace
