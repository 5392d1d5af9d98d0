#pragma once
// The proxy variables of the environment for a test: none of the machine's
// own while it runs, cleared again however it ends.
#include <cstdlib>

struct ProxyVariables {
    // Every spelling the HTTP library or the client may read.
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                                             "ALL_PROXY",  "no_proxy",   "NO_PROXY"};

    ProxyVariables() { Clear(); }
    // http_proxy and no_proxy, each when not null.
    ProxyVariables(const char* proxy, const char* noProxy) : ProxyVariables() {
        Set("http_proxy", proxy);
        Set("no_proxy", noProxy);
    }
    ~ProxyVariables() { Clear(); }
    ProxyVariables(const ProxyVariables&) = delete;
    ProxyVariables& operator=(const ProxyVariables&) = delete;

    // Null leaves the variable unset; "" sets it empty, which is not the same.
    void Set(const char* name, const char* value) {
        if (value) setenv(name, value, 1);
    }

private:
    static void Clear() {
        for (const char* name : kNames) unsetenv(name);
    }
};
