// Telnet option negotiation on whatever a router sends first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "flowdiv/router_dialogue.h"
#include "tests/fuzz/fuzz_support.h"

// Feeds arbitrary bytes to TelnetNegotiate, which works in place, so the input is kept for
// comparison. A false return must leave the text unchanged; a true one must leave nothing but
// complete replies, which the loop walks one by one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string replies = input;
    if (!TelnetNegotiate(replies)) {
        FUZZ_CHECK(replies == input);
        return 0;
    }
    // Only whole replies: IAC with a three-byte answer or a six-byte SB.
    FUZZ_CHECK(!replies.empty());
    for (size_t i = 0; i < replies.size();) {
        FUZZ_CHECK(static_cast<unsigned char>(replies[i]) == 255 && i + 2 < replies.size());
        const unsigned char command = static_cast<unsigned char>(replies[i + 1]);
        if (command == 250) {
            FUZZ_CHECK(i + 5 < replies.size() && replies[i + 3] == '0' &&
                       static_cast<unsigned char>(replies[i + 4]) == 255 &&
                       static_cast<unsigned char>(replies[i + 5]) == 240);
            i += 6;
        } else {
            FUZZ_CHECK(command >= 251 && command <= 254);
            i += 3;
        }
    }
    // Bounds the growth: three bytes of input may give at most six bytes of replies.
    FUZZ_CHECK(replies.size() <= 2 * input.size());
    return 0;
}
