// The address and number parsers on any text: dotted addresses, whole-text
// and leading numbers, the list pickers, address ranges and blocks, and the
// HTML cell and list-line helpers. The first byte picks the list capacity.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/hosts_groups.h"
#include "core/number.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int capacity = static_cast<int>(data[0] % 10) - 1;  // -1 .. 8
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* t = text.c_str();  // up to the first NUL, as every caller passes it

    const uint32_t address = ParseIPv4(t);
    if (address != 0) FUZZ_CHECK(ParseIPv4(IpToText(address)) == address);
    const int32_t whole = ParseUnsigned(t);
    if (whole >= 0) FUZZ_CHECK(std::strpbrk(t, "0123456789") != nullptr);

    FUZZ_CHECK(std::isfinite(ReadLeadingDouble(t)));
    FUZZ_CHECK(std::isfinite(ReadLeadingFloat(t)));
    const float fixed = ReadLeadingFixedFloat(t);
    FUZZ_CHECK(std::isfinite(fixed));
    (void)ReadLeadingInt(t);
    (void)ReadLeadingUnsigned(t);

    const int slots = capacity > 0 ? capacity : 0;
    std::vector<uint32_t> ips(slots + 1, 0xDEADBEEFu);
    const int ipCount = ParseIpList(t, ips.data(), capacity);
    FUZZ_CHECK(ipCount >= 0);
    if (capacity > 0) FUZZ_CHECK(ipCount <= capacity);
    for (int i = 0; i < slots; ++i) {
        if (i < ipCount) FUZZ_CHECK(ips[i] != 0 && ips[i] != 0xFFFFFFFFu);
        else FUZZ_CHECK(ips[i] == 0);
    }
    FUZZ_CHECK(ips[slots] == 0xDEADBEEFu);

    std::vector<float> floats(slots + 1, -1.0f);
    const int floatCount = ParseFloatList(t, floats.data(), capacity);
    if (capacity > 0) FUZZ_CHECK(floatCount <= capacity);
    for (int i = 0; i < slots && i < floatCount; ++i) FUZZ_CHECK(std::isfinite(floats[i]) && floats[i] >= 0);
    FUZZ_CHECK(floats[slots] == -1.0f);

    std::vector<int32_t> ints(slots + 1, -7);
    const int intCount = ParseIntList(t, ints.data(), capacity);
    if (capacity > 0) FUZZ_CHECK(intCount <= capacity);
    FUZZ_CHECK(ints[slots] == -7);

    uint32_t first = 0, last = 0, mask = 0;
    (void)ParseAddressRange(t, &first, &last);
    if (ParseCidr(t, &first, &mask)) FUZZ_CHECK(first != 0 && first != 0xFFFFFFFFu && mask != 0);

    char cell[64];
    if (ExtractHtmlCellText(t, cell, sizeof cell)) FUZZ_CHECK(std::strlen(cell) < sizeof cell);

    // The list rewrite in a buffer with a little room, and in one without.
    for (size_t room : {size_t{0}, size_t{8}, text.size() * 3 + 4}) {
        std::vector<char> buffer(std::strlen(t) + 1 + room, 'Z');
        std::memcpy(buffer.data(), t, std::strlen(t) + 1);
        const std::string before(buffer.data());
        if (FormatListLines(buffer.data(), buffer.size()))
            FUZZ_CHECK(std::memchr(buffer.data(), '\0', buffer.size()) != nullptr);
        else
            FUZZ_CHECK(before == buffer.data());
    }
    return 0;
}
