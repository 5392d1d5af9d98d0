// The scrambler: stored letters and marked script passages from any bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/scrambler.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string plain = UnscrambleText(input);
    FUZZ_CHECK(plain.size() <= 255 && plain.size() <= input.size() / 2);
    // Every text the scrambler takes comes back whole.
    if (input.size() <= kScrambleMaxPlain && input.find('\0') == std::string::npos) {
        const std::string letters = ScrambleText(input);
        FUZZ_CHECK(letters.size() == 2 * input.size());
        FUZZ_CHECK(UnscrambleText(letters) == input);
    }

    std::string script = input;
    std::vector<std::string> secrets;
    UnscrambleMarkedSegments(script, secrets);
    for (const std::string& s : secrets) FUZZ_CHECK(s.size() <= 255);
    FUZZ_CHECK(script.size() <= input.size() + 256 * secrets.size());

    // Scrambling stored passages again changes nothing.
    std::string once = input;
    ScrambleMarkedSegments(once);
    std::string twice = once;
    ScrambleMarkedSegments(twice);
    FUZZ_CHECK(once == twice);
    return 0;
}
