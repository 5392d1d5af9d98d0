#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <tuple>

#include "core/resolve.h"
#include "core/text.h"

namespace {

constexpr long kTimeoutMs = 3000;
constexpr int kMaxRedirects = 10;
constexpr size_t kPiece = 4096;
constexpr size_t kMaxHeaderText = 4095;

std::atomic<uint32_t> g_LimitPercent{100};  // tests only

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// 1: text is an http URL (host and port set); 0: no URL; -1: a URL of another scheme.
int ParseHttpUrl(const std::string& text, std::string& host, uint16_t& port) {
    CURLU* url = curl_url();
    if (!url) return 0;
    int result = 0;
    char* scheme = nullptr;
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        result = -1;
        if (strcmp(scheme, "http") == 0 && curl_url_get(url, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && *h) {
            long n = strtol(p, nullptr, 10);
            if (n > 0 && n <= 65535) {
                host = h;
                port = static_cast<uint16_t>(n);
                result = 1;
            }
        }
    }
    curl_free(scheme);
    curl_free(h);
    curl_free(p);
    curl_url_cleanup(url);
    return result;
}

// An IPv6 literal comes in brackets; libcurl makes every numeric IPv4 form dotted.
bool IsAddressLiteral(const char* host) {
    in_addr ignored{};
    return host[0] == '[' || strchr(host, ':') != nullptr || inet_pton(AF_INET, host, &ignored) == 1;
}

// The first of these environment variables that is set and not empty, as
// libcurl reads them. Empty: none.
std::string FromEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* text = getenv(name);
        if (text && *text) return text;
    }
    return std::string();
}

// The proxy's URL with its host name replaced by its address.
LookupResult ResolveProxy(const std::string& text, int timeoutMs, const std::atomic<bool>* cancel,
                          LookupKind kind, std::string& proxy) {
    proxy.clear();
    CURLU* url = curl_url();
    if (!url) return LookupResult::NoThread;
    char* host = nullptr;
    char* whole = nullptr;
    LookupResult result = LookupResult::NotFound;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        result = LookupResult::Found;
        if (!IsAddressLiteral(host)) {
            std::uint32_t address = 0;
            char dotted[INET_ADDRSTRLEN] = {};
            result = LookupIPv4(host, timeoutMs, &address, cancel, kind);
            if (result == LookupResult::Found &&
                (!inet_ntop(AF_INET, &address, dotted, sizeof dotted) ||
                 curl_url_set(url, CURLUPART_HOST, dotted, 0) != CURLUE_OK))
                result = LookupResult::NotFound;
        }
    }
    if (result == LookupResult::Found) {
        if (curl_url_get(url, CURLUPART_URL, &whole, 0) == CURLUE_OK)
            proxy = whole;
        else
            result = LookupResult::NotFound;
    }
    curl_free(host);
    curl_free(whole);
    curl_url_cleanup(url);
    return result;
}

// Whether the first `bits` bits of two addresses of `size` bytes agree.
bool SamePrefix(const unsigned char* a, const unsigned char* b, int size, int bits) {
    for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

}  // namespace

// libcurl's reading of no_proxy, so that a host it would send direct is
// known to go direct before the proxy's name is looked up.
bool ExemptFromProxy(const std::string& host, const char* list) {
    if (!list) return false;
    std::string all(list);
    const size_t first = all.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    all = all.substr(first, all.find_last_not_of(" \t") - first + 1);
    if (all == "*") return true;

    std::string name = host;
    if (name.size() > 1 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    unsigned char address[16] = {};
    int family = 0;
    if (inet_pton(AF_INET, name.c_str(), address) == 1)
        family = AF_INET;
    else if (inet_pton(AF_INET6, name.c_str(), address) == 1)
        family = AF_INET6;
    else if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty()) return false;

    size_t at = 0;
    while (at < all.size()) {
        const size_t end = std::min(all.find_first_of(", \t", at), all.size());
        std::string token = all.substr(at, end - at);
        at = end + 1;
        if (token.empty()) continue;
        // Ports are ignored: "device.site:8080" names the host.
        if (token.front() == '[') {
            const size_t close = token.find(']');
            token = close == std::string::npos ? std::string() : token.substr(1, close - 1);
        } else if (std::count(token.begin(), token.end(), ':') == 1) {
            token.resize(token.find(':'));
        }
        if (family != 0) {
            const size_t slash = token.find('/');
            const int size = family == AF_INET ? 4 : 16;
            int bits = size * 8;
            if (slash != std::string::npos) {
                const int given = atoi(token.c_str() + slash + 1);
                if (given > bits) continue;
                if (given > 0) bits = given;
                token.resize(slash);
            }
            unsigned char check[16] = {};
            if (inet_pton(family, token.c_str(), check) == 1 && SamePrefix(address, check, size, bits)) return true;
            continue;
        }
        if (token.back() == '.') token.pop_back();
        if (!token.empty() && token.front() == '.') token.erase(0, 1);
        if (token.empty() || token.size() > name.size()) continue;
        const size_t tail = name.size() - token.size();
        if (strncasecmp(name.c_str() + tail, token.c_str(), token.size()) == 0 && (tail == 0 || name[tail - 1] == '.'))
            return true;
    }
    return false;
}

struct CHttpClient::Transfer {
    const std::atomic<bool>* cancel;
    std::string body;
    bool cut = false;        // ended early by cancel
    bool tooLarge = false;
    int connections = 0;     // connections made so far (redirects make more)
    bool literalHost = false;  // the host of this hop (or the proxy) needs no lookup
    CURLcode result = CURLE_OK;  // of the last transfer
    bool outOfTime = false;      // the last transfer ended by its bounds
};

// libcurl's own lookup would start a thread that no bound or cap reaches: every
// name is looked up beforehand and handed over as an address, so only numeric
// hosts get here.
int CHttpClient::OnLookup(void*, void*, void* transfer) {
    return static_cast<Transfer*>(transfer)->literalHost ? 0 : 1;
}

CHttpClient::CHttpClient(const char* agent) {
    GlobalInit();
    CURL* h = curl_easy_init();
    if (!h) return;
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent ? agent : "");
    // Sending and receiving are bounded by Request's own watch of progress.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    // Redirects are followed by Request, which looks up each new name itself.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &CHttpClient::OnLookup);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kPiece));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CHttpClient::OnBody);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &CHttpClient::OnConnected);
    CURLM* m = curl_multi_init();
    if (!m) {
        curl_easy_cleanup(h);
        return;
    }
    m_Handle = h;
    m_Multi = m;
}

CHttpClient::~CHttpClient() {
    if (m_Multi) curl_multi_cleanup(static_cast<CURLM*>(m_Multi));
    if (m_Handle) curl_easy_cleanup(static_cast<CURL*>(m_Handle));
}

bool CHttpClient::SetServer(char* address) {
    std::string text(address, strnlen(address, 255));
    std::string host;
    uint16_t port = 0;
    // A URL of another scheme (https, ftp) names no http server.
    int first = ParseHttpUrl(text, host, port);
    if (first < 0 || (first == 0 && ParseHttpUrl("http://" + text, host, port) != 1)) return false;
    m_Server = host;
    m_Port = port;
    snprintf(address, 256, "%s:%d", host.c_str(), static_cast<int>(port));
    return true;
}

size_t CHttpClient::OnBody(char* data, size_t size, size_t count, void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    size_t n = size * count;
    if (t->cancel->load()) {
        t->cut = true;
        return 0;  // aborts the transfer; what arrived still counts
    }
    if (t->body.size() + n > MaxBody) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

int CHttpClient::OnConnected(void* transfer, char*, char*, int, int) {
    ++static_cast<Transfer*>(transfer)->connections;
    return CURL_PREREQFUNC_OK;
}

bool CHttpClient::Request(const char* path, const char* verb, const std::string& body,
                          std::string& reply) {
    using Clock = std::chrono::steady_clock;
    m_Failure.clear();
    if (m_Cancel.load()) return Fail("cancelled");
    if (!m_Handle || !m_Multi) return Fail("no HTTP handle");
    CURL* h = static_cast<CURL*>(m_Handle);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(ScaledRequestLimit(m_RequestLimitMs));
    auto msLeft = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 0));
    };

    std::string url = "http://";
    url += m_Server.find(':') != std::string::npos && m_Server[0] != '[' ? "[" + m_Server + "]" : m_Server;
    url += ":" + std::to_string(m_Port);
    if (!path || path[0] != '/') url += "/";
    if (path) url += path;

    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    if (strcmp(verb, "GET") == 0 && body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        if (strcmp(verb, "POST") != 0) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb);
    }
    bool posting = strcmp(verb, "POST") == 0;

    // The cookie text goes into the same Cookie header as the engine's cookies.
    curl_easy_setopt(h, CURLOPT_COOKIE, m_Cookies.empty() ? nullptr : m_Cookies.c_str());

    // No content type of our own; ask caches not to answer.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    Transfer t;
    t.cancel = &m_Cancel;
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &t);

    // A name is looked up here, within the bound and in the program's pool of
    // lookups, and libcurl connects to the address found; the URL keeps the
    // name for the Host header and the cookies. Whether a hop goes through the
    // proxy is decided here too, from no_proxy first, so a host exempt from it
    // never waits on the proxy's name.
    const std::string proxyText = FromEnvironment({"http_proxy", "all_proxy", "ALL_PROXY"});
    const std::string noProxy = FromEnvironment({"no_proxy", "NO_PROXY"});
    std::string proxy;  // with its address; empty until a hop needs it
    curl_slist* addresses = nullptr;
    long status = 0;
    for (int redirects = 0;; ++redirects) {
        std::string host;
        uint16_t port = 0;
        if (ParseHttpUrl(url, host, port) != 1) {
            Fail("no http URL");
            break;
        }
        const bool literal = IsAddressLiteral(host.c_str());
        bool viaProxy = !proxyText.empty() && !ExemptFromProxy(host, noProxy.c_str());
        if (!viaProxy && !literal) {
            std::uint32_t address = 0;
            char dotted[INET_ADDRSTRLEN] = {};
            const LookupResult found =
                LookupIPv4(host.c_str(), std::min<int>(kTimeoutMs, msLeft()), &address, &m_Cancel, m_LookupKind);
            if (found == LookupResult::Found && inet_ntop(AF_INET, &address, dotted, sizeof dotted)) {
                const std::string entry = host + ":" + std::to_string(port) + ":" + dotted;
                addresses = curl_slist_append(addresses, entry.c_str());
                curl_easy_setopt(h, CURLOPT_RESOLVE, addresses);
            } else if (!proxyText.empty() && found != LookupResult::Cancelled) {
                // A name that does not resolve here is left to the proxy to look up.
                viaProxy = true;
            } else {
                Fail("no address for " + host + ", " + LookupFailureText(found));
                break;
            }
        }
        if (viaProxy && proxy.empty()) {
            const LookupResult found =
                ResolveProxy(proxyText, std::min<int>(kTimeoutMs, msLeft()), &m_Cancel, m_LookupKind, proxy);
            if (found != LookupResult::Found) {
                Fail(std::string("no address for the proxy, ") + LookupFailureText(found));
                break;
            }
        }
        // Through the proxy always once decided, whatever no_proxy says, or
        // libcurl would look the name up itself, outside any bound; direct
        // means no proxy at all, whatever the environment says.
        curl_easy_setopt(h, CURLOPT_PROXY, viaProxy ? proxy.c_str() : "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, viaProxy ? "" : nullptr);
        t.literalHost = literal || viaProxy;
        if (m_Cancel.load()) {
            Fail("cancelled");
            break;
        }
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        t.body.clear();
        const bool completed = Perform(h, t, static_cast<uint32_t>(msLeft()));
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (!completed && status == 0) {
            Fail(t.cut ? "cancelled"
                 : t.outOfTime ? "no answer within its bound"
                 : t.result == CURLE_COULDNT_CONNECT ? "no connection"
                 : curl_easy_strerror(t.result));
            break;
        }
        char* next = nullptr;
        if (!completed || status < 300 || status > 399 || redirects == kMaxRedirects ||
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr)
            break;
        // What libcurl's own following does: a POST answered by 301, 302 or
        // 303 goes on as a GET.
        if (posting && (status == 301 || status == 302 || status == 303)) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            posting = false;
        }
        url = next;
        status = 0;
    }
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROXY, nullptr);
    curl_slist_free_all(addresses);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (t.tooLarge) return Fail("reply too large");
    if (status != 200) return status == 0 ? false : Fail("status " + std::to_string(status));
    // Status 200 arrived: a body cut short by cancel, a time-out (no progress or
    // the bound in all) or a broken connection is still a reply. Failures
    // before any reply leave status 0.

    curl_header* cookie = nullptr;
    if (curl_easy_header(h, "Set-Cookie", 0, CURLH_HEADER, -1, &cookie) == CURLHE_OK &&
        cookie && strlen(cookie->value) <= kMaxHeaderText)
        UpdateCookies(cookie->value);

    reply.swap(t.body);
    return true;
}

// Runs one transfer to its end, to 3000 ms without progress (nothing connected,
// sent or received), to limitMs in all (a peer that trickles a byte now and
// then makes progress for ever), or to a cancel, which wakes the wait at once.
// True when the transfer ran to its end without an error.
bool CHttpClient::Perform(void* easy, Transfer& t, uint32_t limitMs) {
    using Clock = std::chrono::steady_clock;
    CURL* h = static_cast<CURL*>(easy);
    CURLM* m = static_cast<CURLM*>(m_Multi);
    t.result = CURLE_OK;
    t.outOfTime = false;
    if (curl_multi_add_handle(m, h) != CURLM_OK) {
        t.result = CURLE_FAILED_INIT;
        return false;
    }

    // Anything that moved: connections, header bytes, body bytes either way.
    auto marks = [&] {
        curl_off_t up = 0, down = 0;
        long header = 0;
        curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header);
        return std::make_tuple(up, down, header, t.connections);
    };
    auto seen = marks();
    Clock::time_point lastProgress = Clock::now();
    const Clock::time_point deadline = lastProgress + std::chrono::milliseconds(limitMs);
    bool completed = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) break;
        if (running == 0) {
            int queued = 0;
            CURLMsg* message = curl_multi_info_read(m, &queued);
            t.result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
            completed = t.result == CURLE_OK;
            break;
        }
        if (m_Cancel.load()) {
            t.cut = true;
            break;
        }
        auto now = Clock::now();
        auto current = marks();
        if (current != seen) {
            seen = current;
            lastProgress = now;
        }
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress).count();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (idle >= kTimeoutMs || left <= 0) {
            t.outOfTime = true;
            break;
        }
        // Woken early by socket activity, by curl's own timers, or by Cancel.
        auto wait = std::min<long long>(kTimeoutMs - idle, left);
        if (curl_multi_poll(m, nullptr, 0, static_cast<int>(wait), nullptr) != CURLM_OK) break;
    }
    curl_multi_remove_handle(m, h);
    return completed && !t.cut;
}

bool CHttpClient::Fail(const std::string& why) {
    m_Failure = why;
    return false;
}

bool CHttpClient::Get(const char* path, const std::string& body, std::string& reply) {
    return Request(path, "GET", body, reply);
}

bool CHttpClient::Post(const char* path, const std::string& body, std::string& reply) {
    return Request(path, "POST", body, reply);
}

void CHttpClient::ScaleRequestLimitsForTesting(uint32_t percent) { g_LimitPercent = percent; }

uint32_t CHttpClient::ScaledRequestLimit(uint32_t milliseconds) {
    return static_cast<uint32_t>(uint64_t{milliseconds} * g_LimitPercent.load() / 100);
}

void CHttpClient::Cancel() {
    m_Cancel.store(true);
    if (m_Multi) curl_multi_wakeup(static_cast<CURLM*>(m_Multi));
}

void CHttpClient::UpdateCookies(const char* value) {
    std::string text(value, strnlen(value, 255));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        start = end + 1;

        char name[256], val[256];
        char* fields[2] = {name, val};
        if (ScanPattern(piece.c_str(), "%=%", 2, 255, fields) != 2) continue;

        // Drop every pair with this name, then append the new one.
        std::string kept;
        size_t pos = 0;
        while (pos < m_Cookies.size()) {
            size_t stop = m_Cookies.find("; ", pos);
            if (stop == std::string::npos) stop = m_Cookies.size();
            std::string pair = m_Cookies.substr(pos, stop - pos);
            pos = stop + 2;
            size_t eq = pair.find('=');
            if (pair.substr(0, eq) == name) continue;
            if (!kept.empty()) kept += "; ";
            kept += pair;
        }
        if (!kept.empty()) kept += "; ";
        kept += name;
        kept += '=';
        kept += val;
        m_Cookies.swap(kept);
    }
}
