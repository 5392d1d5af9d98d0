/*
 * These tests pin down how addresses and numbers are read from loose text, how addresses are
 * turned back into text, and how table cells and lists are prepared for display. Most run short
 * inputs against expected results, including malformed text, values too large for the type and
 * buffers with too little room. Output arrays often start with non-zero values or keep earlier
 * results, so a slot the function failed to clear would show.
 */
#include "core/address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Takes the expected value from the system's inet_addr, which also gives network byte order, so
// the parser is not checked against itself.
std::uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

TEST(ParseIPv4, DottedTexts) {
    const struct {
        const char* text;
        const char* expected;  // null: no address
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {" 10 . 0 .\t0 . 1 ", "10.0.0.1"},
        {"256.1.1.1", "0.1.1.1"},
        {"1.2.3.260", "1.2.3.4"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"1.2.3.4.x", "1.2.3.4"},
        {"1.2.3", nullptr},
        {"1..2.3", nullptr},
        {"a.b.c.d", nullptr},
        {"1.2.3.", nullptr},
        {"", nullptr},
        {"-1.2.3.4", nullptr},
        {"1.2.3.4 5", nullptr},
        {"0.0.0.0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::uint32_t a = ParseIPv4(c.text);
        if (c.expected == nullptr) {
            EXPECT_EQ(0u, a);
        } else {
            EXPECT_EQ(Ip(c.expected), a);
            EXPECT_STREQ(c.expected, IpToText(a));
        }
    }
    // Network order: the first part is the first byte in memory.
    const std::uint32_t a = ParseIPv4("192.168.1.2");
    EXPECT_EQ(0, std::memcmp(&a, "\xC0\xA8\x01\x02", 4));
}

// The other thread writes the longest possible text between the call and the check; a buffer
// shared by threads would change what mine points to. The last call comes after that check because
// it may reuse this thread's buffer.
TEST(IpToText, BufferBelongsToTheThread) {
    const char* mine = IpToText(Ip("10.0.0.1"));
    std::string other;
    std::thread t([&] { other = IpToText(Ip("255.255.255.255")); });
    t.join();
    EXPECT_STREQ("10.0.0.1", mine);
    EXPECT_EQ("255.255.255.255", other);
    EXPECT_STREQ("0.0.0.0", IpToText(0));
}

TEST(ParseIpList, PicksAddressesFromText) {
    std::uint32_t one[1] = {123};
    EXPECT_EQ(1, ParseIpList("Host 10.0.0.5 then 0.0.0.0 then 1.2.3.4", one, 1));
    EXPECT_EQ(Ip("10.0.0.5"), one[0]);

    std::uint32_t out[4];
    EXPECT_EQ(2, ParseIpList("255.255.255.255, 0.0.0.0, 1.2.3.4.5 and 999.1.1.1x", out, 4));
    EXPECT_EQ(Ip("1.2.3.4"), out[0]);
    EXPECT_EQ(Ip("231.1.1.1"), out[1]);
    EXPECT_EQ(0u, out[2]);
    EXPECT_EQ(0u, out[3]);

    // Capacity 0: counts without storing.
    EXPECT_EQ(3, ParseIpList("1.1.1.1 2.2.2.2 3.3.3.3", nullptr, 0));
    EXPECT_EQ(0, ParseIpList("no address here 1.2.3", out, 4));
    EXPECT_EQ(0u, out[0]);
}

TEST(ParseFloatList, PicksDecimalNumbers) {
    float out[2] = {9, 9};
    // The hyphen and the unit are passed over, and the search stops at the capacity of two, before
    // the 7.
    EXPECT_EQ(2, ParseFloatList("over-flowed to 12.50Mbps, rate 3 and 7", out, 2));
    EXPECT_FLOAT_EQ(12.5f, out[0]);
    EXPECT_FLOAT_EQ(3.0f, out[1]);

    out[0] = out[1] = 9;
    EXPECT_EQ(0, ParseFloatList("no digits at all", out, 2));
    EXPECT_EQ(0.0f, out[0]);
    EXPECT_EQ(0.0f, out[1]);

    // Only digits with an optional fraction count: "1.", ".5" and "2e3" give 1, 5, 2 (and 3).
    float three[3];
    EXPECT_EQ(3, ParseFloatList("1. .5 2e3", three, 3));
    EXPECT_FLOAT_EQ(1.0f, three[0]);
    EXPECT_FLOAT_EQ(5.0f, three[1]);
    EXPECT_FLOAT_EQ(2.0f, three[2]);

    const std::string huge = "x" + std::string(60, '9') + "y";
    // Sixty nines are near 1e60, beyond the float range of about 3.4e38; the result is held at
    // FLT_MAX instead of becoming infinity.
    EXPECT_EQ(1, ParseFloatList(huge.c_str(), out, 1));
    EXPECT_EQ(FLT_MAX, out[0]);
}

TEST(ParseIntList, PicksIntegers) {
    std::int32_t out[3];
    // The minus is not taken as a sign, so "-3" gives 3. The third slot is filled by the 4 of
    // "4.5".
    EXPECT_EQ(3, ParseIntList("a12b-3c4.5", out, 3));
    EXPECT_EQ(12, out[0]);
    EXPECT_EQ(3, out[1]);
    EXPECT_EQ(4, out[2]);
    // 99999999999 exceeds 2147483647 and is held at that limit instead of wrapping.
    EXPECT_EQ(1, ParseIntList("99999999999", out, 3));
    EXPECT_EQ(INT32_MAX, out[0]);
}

TEST(PickLists, ConcurrentFirstUse) {
    // Several threads make the first calls together; each must see its own
    // results (TSan checks the shared compiled patterns).
    std::thread threads[4];
    // Each thread counts only in its own slot, and the slots are read after the joins, so the test
    // itself adds no data race.
    int results[4] = {};
    for (int i = 0; i < 4; ++i) {
        threads[i] = std::thread([&results, i] {
            for (int k = 0; k < 200; ++k) {
                std::uint32_t ips[2];
                float nums[2];
                // Two addresses and two numbers make 4. The exact comparison with 2.5f works
                // because 2.5 has an exact binary form.
                const int n = ParseIpList("10.0.0.1 10.0.0.2", ips, 2) + ParseFloatList("1.5 2.5", nums, 2);
                if (n == 4 && nums[1] == 2.5f) ++results[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(200, r);
}

// The size includes the terminator, so 4 leaves "abc" of "abcdefgh". A non-breaking space becomes
// a plain one and is trimmed at the ends. An empty result still counts as success.
TEST(ExtractHtmlCellText, TextBehindLeadingTags) {
    const struct {
        const char* html;
        int size;
        const char* expected;
    } cases[] = {
        {"<td><b> 12.5&nbsp;Mbps </b></td>", 64, "12.5 Mbps"},
        {"plain text<br>", 64, "plain text"},
        {"<td></td>", 64, ""},
        {"&nbsp;&nbsp;x&nbsp;", 64, "x"},
        {"<td>abcdefgh</td>", 4, "abc"},
        {"<a\nhref=x>y", 64, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        char out[64];
        // Filled with a non-zero character, so a terminator the function did not write cannot go
        // unnoticed.
        std::memset(out, '#', sizeof out);
        EXPECT_TRUE(ExtractHtmlCellText(c.html, out, c.size));
        EXPECT_STREQ(c.expected, out);
    }
    char none[1];
    // Size 0 has no room even for the terminator, hence false.
    EXPECT_FALSE(ExtractHtmlCellText("x", none, 0));
}

// A hyphen between two addresses becomes a tab. In "a,b/c" the slash separates and the comma stays
// in the item, while "a, b,c" is split at its commas.
TEST(FormatListLines, OneItemPerLine) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"1.1.1.1/ 2.2.2.2-2.2.2.9", "  1.1.1.1\n  2.2.2.2\t2.2.2.9"},
        {"a, b,c", "  a\n  b\n  c"},
        {"a  b", "  a\n  b"},
        {"a,b/c", "  a,b\n  c"},
        {"", "  "},
    };
    for (const auto& c : cases) {
        // The text is rewritten in place and grows by the indents, so the buffer must be larger
        // than the input.
        char buf[64];
        std::strcpy(buf, c.text);
        EXPECT_TRUE(FormatListLines(buf, sizeof buf));
        EXPECT_STREQ(c.expected, buf);
    }
    // "a,b" needs 2 + 3 + 2 bytes and the terminator.
    char tight[8] = "a,b";
    // One byte short: the call must fail and leave the text as it was, which also lets the next
    // call start from the same input.
    EXPECT_FALSE(FormatListLines(tight, 7));
    EXPECT_STREQ("a,b", tight);
    EXPECT_TRUE(FormatListLines(tight, 8));
    EXPECT_STREQ("  a\n  b", tight);
}

}  // namespace
