#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/resolve.h"
#include "core/socket.h"
#include "core/text.h"

namespace {

constexpr long kTimeoutMs = 3000;
// How often a transfer that is still connecting looks at its sockets.
constexpr long kConnectingLookMs = 100;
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
bool IsAddressLiteral(const std::string& host) {
    return host.empty() || host[0] == '[' || host.find(':') != std::string::npos ||
           ReadIPv4Address(host.c_str(), nullptr);
}

// The variables that may name a proxy for an http URL, in libcurl's order of
// preference; HTTP_PROXY is listed only so that a name there is never left to
// libcurl's own lookup.
constexpr const char* kProxyVariables[] = {"http_proxy", "all_proxy", "ALL_PROXY", "HTTP_PROXY"};

}  // namespace

bool ProxyNameOf(const char* text, ProxyName& name) {
    name = ProxyName();
    if (text == nullptr || *text == '\0') return false;
    CURLU* url = curl_url();
    if (!url) return false;
    char* host = nullptr;
    char* port = nullptr;
    // Read as libcurl reads a proxy, decoded once more, so that the name looked
    // up is the one it asks for.
    if (curl_url_set(url, CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, CURLU_URLDECODE) == CURLUE_OK && host != nullptr &&
        *host != '\0') {
        name.host = host;
        if (curl_url_get(url, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
            const long n = strtol(port, nullptr, 10);
            if (n > 0 && n <= 65535) name.ports.push_back(static_cast<uint16_t>(n));
        }
        // Without a port of its own a proxy is reached on libcurl's default
        // for its kind; an address for both defaults covers whichever it takes.
        if (name.ports.empty()) name.ports = {1080, 443};
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return !name.host.empty();
}

namespace {

// Every connection's socket comes through the descriptor gate; refused there,
// *noDescriptor says so.
curl_socket_t OpenSocket(void* noDescriptor, curlsocktype, curl_sockaddr* address) {
    const int s = OpenSpareSocket(address->family, address->socktype, address->protocol);
    if (s < 0 && (errno == EMFILE || errno == ENFILE)) *static_cast<bool*>(noDescriptor) = true;
    return s < 0 ? CURL_SOCKET_BAD : s;
}

// The proxies the environment names, each host once, in libcurl's order.
std::vector<ProxyName> ProxiesOfEnvironment() {
    std::vector<ProxyName> proxies;
    for (const char* variable : kProxyVariables) {
        ProxyName name;
        if (!ProxyNameOf(getenv(variable), name)) continue;
        const bool known = std::any_of(proxies.begin(), proxies.end(),
                                       [&](const ProxyName& p) { return p.host == name.host; });
        if (!known) proxies.push_back(name);
    }
    return proxies;
}

}  // namespace

namespace {

// Multi handles between requests: a few are kept for the whole process (two
// descriptors each, for the wake-up), so a request seldom makes one, and no
// client holds one between its requests. The lock covers only the swap.
constexpr std::size_t kKeptMultis = CHttpClient::KeptDescriptors / 2;
std::mutex g_KeptMultisLock;

// Never destroyed: a request the exit left behind may still give one back.
std::vector<CURLM*>& KeptMultis() {
    static auto* kept = new std::vector<CURLM*>();
    return *kept;
}

// Null where none could be made; *noDescriptor then says whether the gate
// refused its two descriptors.
CURLM* LeaseMulti(bool* noDescriptor) {
    {
        std::lock_guard<std::mutex> g(g_KeptMultisLock);
        if (!KeptMultis().empty()) {
            CURLM* multi = KeptMultis().back();
            KeptMultis().pop_back();
            return multi;
        }
    }
    CURLM* made = nullptr;
    *noDescriptor = !WithSpareDescriptors(2, [&] { made = curl_multi_init(); });
    return made;
}

void GiveBackMulti(CURLM* multi) {
    {
        std::lock_guard<std::mutex> g(g_KeptMultisLock);
        if (KeptMultis().size() < kKeptMultis) {
            KeptMultis().push_back(multi);
            return;
        }
    }
    curl_multi_cleanup(multi);
}

}  // namespace

struct CHttpClient::Transfer {
    const std::atomic<bool>* cancel;
    std::string body;
    bool cut = false;        // ended early by cancel
    bool tooLarge = false;
    int connections = 0;     // connections made so far (redirects make more)
    bool mayLookUp = false;    // every name libcurl may ask for is numeric
    bool mayTakeOne = false;   // the next name it asks for is an IPv6 address
    CURLcode result = CURLE_OK;  // of the last transfer
    bool outOfTime = false;      // the last transfer ended by its bounds
    bool noDescriptor = false;   // a socket was refused by the descriptor gate
    bool severalAddresses = false;  // a name handed over has a next address to try
};

// libcurl's own lookup of a name would start a thread that no bound or cancel
// reaches. It is refused, which ends the transfer before anything is sent;
// Request then looks that name up itself and hands libcurl the address. Where
// every name it could ask for is numeric, it takes them as they are; so it
// does with an IPv6 address, which the address list cannot carry.
int CHttpClient::OnLookup(void*, void*, void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    if (t->mayLookUp) return 0;
    if (!t->mayTakeOne) return 1;
    t->mayTakeOne = false;
    return 0;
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
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    m_Handle = h;
}

CHttpClient::~CHttpClient() {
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
    if (!m_Handle) return Fail("no HTTP handle");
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
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t.noDescriptor);

    // libcurl chooses the route from the environment, no_proxy included, as
    // curl does; a name it needs (the host's on a direct route, the proxy's
    // otherwise) ends the transfer at once, is looked up here within 3 s and
    // the request's bound, and is handed over in the address list before the
    // transfer starts again. The entries of the last request go first, taken
    // out again, so an address is never kept from one request to the next.
    curl_slist* addresses = nullptr;
    for (const std::string& entry : m_Pinned) addresses = curl_slist_append(addresses, ("-" + entry).c_str());
    std::vector<std::string> stale;
    stale.swap(m_Pinned);
    bool handedOver = false;  // the list reached libcurl, so the stale entries are gone
    const std::vector<ProxyName> proxies = ProxiesOfEnvironment();
    const bool proxiesNumeric = std::all_of(proxies.begin(), proxies.end(),
                                            [](const ProxyName& p) { return IsAddressLiteral(p.host); });
    // Every address of the name, so that libcurl moves on to the next one as
    // it does with its own lookups.
    auto pin = [&](const std::string& host, uint16_t port, const std::string& list) {
        const std::string key = host + ":" + std::to_string(port);
        addresses = curl_slist_append(addresses, (key + ":" + list).c_str());
        m_Pinned.push_back(key);
        if (list.find(',') != std::string::npos) t.severalAddresses = true;
    };
    auto pinned = [&](const std::string& host, uint16_t port) {
        const std::string key = host + ":" + std::to_string(port);
        return std::find(m_Pinned.begin(), m_Pinned.end(), key) != m_Pinned.end();
    };
    long status = 0;
    for (int redirects = 0;; ++redirects) {
        std::string host;
        uint16_t port = 0;
        if (ParseHttpUrl(url, host, port) != 1) {
            Fail("no http URL");
            break;
        }
        t.mayLookUp = IsAddressLiteral(host) && proxiesNumeric;
        t.mayTakeOne = false;
        bool tookIPv6 = false;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        bool completed = false;
        bool failed = false;
        auto noAddress = [&](bool forProxy, const std::string& name, const char* why) {
            const std::string who = !forProxy ? name : name.empty() ? "the proxy" : "the proxy " + name;
            failed = !Fail("no address for " + who + ", " + why);
        };
        // Each name libcurl may ask for (this host, each proxy) is looked up
        // at most once for the hop.
        for (std::size_t asked = 0;; ++asked) {
            if (m_Cancel.load()) {
                failed = !Fail("cancelled");
                break;
            }
            curl_easy_setopt(h, CURLOPT_RESOLVE, addresses);
            handedOver = true;
            t.body.clear();
            completed = Perform(h, t, static_cast<uint32_t>(msLeft()));
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (completed || status != 0 || asked > proxies.size() ||
                (t.result != CURLE_COULDNT_RESOLVE_HOST && t.result != CURLE_COULDNT_RESOLVE_PROXY))
                break;
            const bool forProxy = t.result == CURLE_COULDNT_RESOLVE_PROXY;
            const ProxyName* proxy = nullptr;
            for (const ProxyName& p : proxies)
                if (!proxy && !pinned(p.host, p.ports.front())) proxy = &p;
            const std::string name = forProxy ? (proxy ? proxy->host : std::string()) : host;
            if (name.empty() || (!forProxy && pinned(host, port))) {
                // Asked again for a name it was given: nothing more to offer.
                noAddress(forProxy, name, "the HTTP library did not take it");
                break;
            }
            if (name.find(':') != std::string::npos) {
                // An IPv6 address: libcurl reads it without a lookup of its own.
                if (tookIPv6) {
                    noAddress(forProxy, name, "the HTTP library did not take it");
                    break;
                }
                tookIPv6 = t.mayTakeOne = true;
                continue;
            }
            std::vector<std::uint32_t> found;
            const LookupResult result = LookupIPv4(name.c_str(), std::min<int>(kTimeoutMs, msLeft()), &found, &m_Cancel);
            std::string list;
            for (const std::uint32_t address : found) {
                char dotted[INET_ADDRSTRLEN] = {};
                if (!inet_ntop(AF_INET, &address, dotted, sizeof dotted)) continue;
                if (!list.empty()) list += ',';
                list += dotted;
            }
            if (result != LookupResult::Found || list.empty()) {
                noAddress(forProxy, name, LookupFailureText(result));
                break;
            }
            if (forProxy)
                for (const uint16_t proxyPort : proxy->ports) pin(name, proxyPort, list);
            else
                pin(host, port, list);
        }
        if (failed) {
            status = 0;
            break;
        }
        if (!completed && status == 0) {
            Fail(t.cut ? "cancelled"
                 : t.noDescriptor ? "no descriptor to spare"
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
    if (!handedOver) m_Pinned.insert(m_Pinned.begin(), stale.begin(), stale.end());
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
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
    t.result = CURLE_OK;
    t.outOfTime = false;
    t.noDescriptor = false;
    // Held for the transfer alone, not while Request looks a name up.
    CURLM* m = LeaseMulti(&t.noDescriptor);
    if (m == nullptr) {
        t.result = CURLE_OUT_OF_MEMORY;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_MultiLock);
        m_Multi = m;
    }
    // Given back once Cancel can no longer reach it.
    struct MultiEnd {
        CHttpClient& client;
        CURLM* multi;
        ~MultiEnd() {
            {
                std::lock_guard<std::mutex> g(client.m_MultiLock);
                client.m_Multi = nullptr;
            }
            GiveBackMulti(multi);
        }
    } multiEnd{*this, m};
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
    const int connectionsBefore = t.connections;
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
            // A SOCKS proxy without remote names has libcurl look the host up
            // itself; the refusal ends the transfer as a proxy error.
            long proxyError = CURLPX_OK;
            if (t.result == CURLE_PROXY && curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxyError) == CURLE_OK &&
                proxyError == CURLPX_RESOLVE_HOST)
                t.result = CURLE_COULDNT_RESOLVE_HOST;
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
        // While it connects, libcurl (7.88) leaves the socket of a next address
        // out of the wait and would find it connected only at that address's
        // own timeout: look again soon, where there is a next address.
        if (t.severalAddresses && t.connections == connectionsBefore)
            wait = std::min<long long>(wait, kConnectingLookMs);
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
    std::lock_guard<std::mutex> g(m_MultiLock);
    if (m_Multi != nullptr) curl_multi_wakeup(static_cast<CURLM*>(m_Multi));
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
