// Base64: the lenient decoder on any text, and encode then decode.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/base64.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string decoded = Base64Decode(input);
    FUZZ_CHECK(decoded.size() <= input.size() * 3 / 4 + 1);
    const std::string encoded = Base64Encode(input);
    FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4);
    FUZZ_CHECK(Base64Decode(encoded) == input);
    return 0;
}
