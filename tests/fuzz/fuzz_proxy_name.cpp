// A proxy variable's text read for the name the client looks up when libcurl
// asks for the proxy.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/http.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ProxyName name;
    name.host = "left over";
    name.ports = {1};
    // Up to the first NUL, as getenv gives it.
    const bool named = ProxyNameOf(text.c_str(), name);
    FUZZ_CHECK(named == !name.host.empty());
    if (!named) {
        FUZZ_CHECK(name.ports.empty());
        return 0;
    }
    // One port of its own, else both of libcurl's defaults for a proxy.
    FUZZ_CHECK(name.ports.size() == 1 || name.ports == (std::vector<uint16_t>{1080, 443}));
    for (const uint16_t port : name.ports) FUZZ_CHECK(port != 0);
    // The name goes to the lookup, into libcurl's address list and into log
    // lines: no line break or other control character below space.
    for (const char c : name.host) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    // Without escapes in the text, the host is a piece of it, never made up;
    // addresses come out written in full ("8" is 0.0.0.8).
    in_addr ignored{};
    if (text.find('%') == std::string::npos && name.host[0] != '[' &&
        inet_pton(AF_INET, name.host.c_str(), &ignored) != 1)
        FUZZ_CHECK(std::string(text.c_str()).find(name.host) != std::string::npos);
    ProxyName again;
    FUZZ_CHECK(ProxyNameOf(text.c_str(), again) && again.host == name.host && again.ports == name.ports);
    return 0;
}
