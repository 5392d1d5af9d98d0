#include <gtest/gtest.h>

#include "mail/base64.h"

namespace {

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10.
const Vector kRfcVectors[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheRfcVectors)
{
    for (const auto& v : kRfcVectors) {
        EXPECT_EQ(Base64Encode(v.plain), v.encoded) << v.plain;
        EXPECT_EQ(Base64Decode(v.encoded), v.plain) << v.encoded;
    }
}

TEST(Base64, RoundTripsEveryByteValueOnOneLine)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    all += all + all; // long enough that a line-wrapping encoder would wrap
    std::string encoded = Base64Encode(all);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(encoded.size(), (all.size() + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(encoded), all);
    // The high bytes must be taken as unsigned.
    EXPECT_EQ(Base64Encode("\xff\xfe\xfd"), "//79");
}

TEST(Base64, DecoderIsLenient)
{
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Zm9v\r\nYm Fy", "foobar"},    // line breaks and blanks anywhere
        {"Z\xd6m9\tv", "foo"},          // bytes outside the alphabet, high ones too
        {"Zm", "f"},                    // unpadded pair gives one byte
        {"Zm9", "fo"},
        {"Z", ""},                      // a single character gives nothing
        {"Zg==Zm9v", "f"},              // padding ends the data
        {"Zm9=v", "fo"},                // padding in the fourth place too
        {"=Zg==", "f"},                 // padding in the first places is skipped
        {"Z=g==", "f"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

} // namespace
