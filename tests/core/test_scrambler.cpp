/*
 * Pins down the text scrambling that keeps secrets in settings and scripts: a byte-level bit
 * reversal, a codec that turns each byte into two letters, and a pass that applies the codec to
 * passages between "<<####" and "####>>". The codec tests fix exact output, round trips, length
 * limits and the handling of bad input. The passage tests then build their expected strings with
 * ScrambleText itself, so they check markers, tagging and collected secrets, and rely on the codec
 * tests for the letters.
 */
#include "core/scrambler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ReverseBits, MirrorsBitOrder) {
    EXPECT_EQ(0x80, ReverseBits(0x01));
    EXPECT_EQ(0x01, ReverseBits(0x80));
    EXPECT_EQ(0x0F, ReverseBits(0xF0));
    // An asymmetric pattern: 0xCD is 11001101, which read backwards is 10110011, or 0xB3.
    EXPECT_EQ(0xB3, ReverseBits(0xCD));
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(b, ReverseBits(ReverseBits(static_cast<unsigned char>(b))));
    }
}

TEST(Scrambler, StoredFormIsFixed) {
    // Settings files written earlier must read back: the stored form of a
    // known password never changes.
    EXPECT_EQ("XJLHTD", ScrambleText("abc"));
    EXPECT_EQ("abc", UnscrambleText("XJLHTD"));
    EXPECT_EQ("", ScrambleText(""));
    EXPECT_EQ("", UnscrambleText(""));
}

TEST(Scrambler, RoundTripsEveryByteAndLength) {
    for (std::size_t len = 0; len <= kScrambleMaxPlain; ++len) {
        std::string plain;
        for (std::size_t i = 0; i < len; ++i) plain += static_cast<char>((i * 37 + len * 11) & 0xFF);
        const std::string letters = ScrambleText(plain);
        ASSERT_EQ(2 * len, letters.size()) << len;
        for (char c : letters) {
            ASSERT_NE(nullptr, std::strchr(kScrambleAlphabet, c)) << len;
            // strchr also matches the alphabet's terminating zero, so a NUL letter would pass the
            // check above without this one.
            ASSERT_NE('\0', c);
        }
        ASSERT_EQ(plain, UnscrambleText(letters)) << len;
    }
    // Every byte value at every position.
    for (int b = 0; b < 256; ++b) {
        const std::string plain(kScrambleMaxPlain, static_cast<char>(b));
        ASSERT_EQ(plain, UnscrambleText(ScrambleText(plain))) << b;
    }
}

TEST(Scrambler, PositionIsMixedIn) {
    const std::string letters = ScrambleText("aa");
    EXPECT_NE(letters.substr(0, 2), letters.substr(2, 2));
}

TEST(Scrambler, LengthLimits) {
    EXPECT_EQ("", ScrambleText(std::string(128, 'p')));
    EXPECT_EQ(254u, ScrambleText(std::string(127, 'p')).size());

    // 511 letters: 255 pairs, the last letter ignored.
    std::string letters;
    // One call takes at most 127 bytes, so three runs of 85 are joined to reach 510 letters. Each
    // run was encoded from position 0, which is why only the decoded size is compared.
    for (int i = 0; i < 3; ++i) letters += ScrambleText(std::string(85, 'q'));
    ASSERT_EQ(510u, letters.size());
    const std::string decoded = UnscrambleText(letters + "H");
    EXPECT_EQ(255u, decoded.size());
    // At 512 letters the whole input is refused, not cut to the limit.
    EXPECT_EQ("", UnscrambleText(letters + "HJ"));
}

TEST(Scrambler, BadLettersEndDecoding) {
    const std::string letters = ScrambleText("secret");
    // Odd length: the unpaired last letter is ignored.
    EXPECT_EQ("sec", UnscrambleText(letters.substr(0, 7)));
    // A pair outside the alphabet ends the text.
    for (const char* bad : {"a", "A", "Z?", "0"}) {
        std::string broken = letters;
        // Index 4 starts the third pair, so the two before it still decode to "se". "Z?" puts two
        // characters in place of one and fills that pair by itself.
        broken.replace(4, 1, bad);
        EXPECT_EQ("se", UnscrambleText(broken)) << bad;
    }
}

TEST(MarkedSegments, ScrambleAndRestore) {
    const std::string original = "telnet 1.2.3.4\n<<####pa55word####>>\nenable\n";
    std::string script = original;
    ScrambleMarkedSegments(script);
    const std::string stored = "telnet 1.2.3.4\n<<####!ENCRIPT!:" + ScrambleText("pa55word") + "####>>\nenable\n";
    EXPECT_EQ(stored, script);

    // Scrambling the stored form changes nothing.
    ScrambleMarkedSegments(script);
    EXPECT_EQ(stored, script);

    // The list starts non-empty to show that restoring appends to it.
    std::vector<std::string> secrets = {"earlier"};
    UnscrambleMarkedSegments(script, secrets);
    EXPECT_EQ("telnet 1.2.3.4\npa55word\nenable\n", script);
    EXPECT_EQ((std::vector<std::string>{"earlier", "pa55word"}), secrets);
}

TEST(MarkedSegments, SeveralEmptyAndUnclosedPassages) {
    std::string script = "a<<####x####>>b<<########>>c<<####x####>>d<<####open";
    ScrambleMarkedSegments(script);
    const std::string x = ScrambleText("x");
    EXPECT_EQ("a<<####!ENCRIPT!:" + x + "####>>b<<####!ENCRIPT!:####>>c<<####!ENCRIPT!:" + x +
                  "####>>d<<####open",
              script);
    std::vector<std::string> secrets;
    UnscrambleMarkedSegments(script, secrets);
    EXPECT_EQ("axbcxd<<####open", script);
    // Secrets come in script order, with repeats kept and an empty passage giving an empty entry.
    EXPECT_EQ((std::vector<std::string>{"x", "", "x"}), secrets);
}

TEST(MarkedSegments, UntaggedPassagesStayOnRestore) {
    std::string script = "<<####plain####>> and <<####!ENCRIPT!:" + ScrambleText("s") + "####>>";
    std::vector<std::string> secrets;
    UnscrambleMarkedSegments(script, secrets);
    EXPECT_EQ("<<####plain####>> and s", script);
    EXPECT_EQ(std::vector<std::string>{"s"}, secrets);
}

TEST(MarkedSegments, OverlongPassageIsReported) {
    EXPECT_TRUE(MarkedSegmentsFit("<<####" + std::string(127, 'k') + "####>>"));
    EXPECT_FALSE(MarkedSegmentsFit("ok <<####" + std::string(128, 'k') + "####>>"));
    // Already stored passages are long but fine.
    std::string stored = "<<####" + std::string(100, 'k') + "####>>";
    // 100 bytes become 200 letters plus the 10-character tag, well past the 127 that an untagged
    // passage may hold.
    ScrambleMarkedSegments(stored);
    EXPECT_TRUE(MarkedSegmentsFit(stored));
}

}  // namespace
