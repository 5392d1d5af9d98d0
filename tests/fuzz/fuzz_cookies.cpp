// Set-Cookie values merged into a client's cookie text; one value per line
// of the input.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/http.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CHttpClient client("ostiv");
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string value = input.substr(start, end - start);
        client.UpdateCookies(value.c_str());
        start = end + 1;
    }
    // Pairs joined by "; ", each with its "=", each name once.
    const std::string& cookies = client.Cookies();
    std::set<std::string> names;
    size_t at = 0;
    while (!cookies.empty() && at <= cookies.size()) {
        size_t end = cookies.find("; ", at);
        if (end == std::string::npos) end = cookies.size();
        const std::string pair = cookies.substr(at, end - at);
        const size_t eq = pair.find('=');
        FUZZ_CHECK(eq != std::string::npos);
        FUZZ_CHECK(names.insert(pair.substr(0, eq)).second);
        at = end + 2;
    }
    return 0;
}
