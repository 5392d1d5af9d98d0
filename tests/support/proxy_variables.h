#pragma once
// The proxy variables of the environment for a test, cleared again however it ends.
#include <cstdlib>

struct ProxyVariables {
    ProxyVariables(const char* proxy, const char* noProxy) {
        if (proxy) setenv("http_proxy", proxy, 1);
        if (noProxy) setenv("no_proxy", noProxy, 1);
    }
    ~ProxyVariables() {
        unsetenv("http_proxy");
        unsetenv("no_proxy");
    }
    ProxyVariables(const ProxyVariables&) = delete;
    ProxyVariables& operator=(const ProxyVariables&) = delete;
};
