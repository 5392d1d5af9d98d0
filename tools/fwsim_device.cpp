/*
 * Plays firewall web interfaces over HTTP for clients to log in to and poll. FwSim starts the
 * devices in index order; each owns an HttpPeer that passes every parsed request to Handle. A
 * login adds a session id to the device's list and returns it as a cookie, and a status request
 * must send that cookie back before it gets a page, either a fixed one or one generated by
 * BuildStatusPage. Requests arrive on several connection threads at once, so sessions, last cookie
 * and replacement page are guarded by m_Lock, while the counters are atomic.
 */
#include "tools/fwsim_device.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

// Scans once from left to right, so decoded text is never decoded again: "%2541" becomes "%41",
// not "A". A '%' without two hex digits after it is copied as it stands, which also keeps stoi
// from being given text it would throw on.
std::string FormDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Names are compared as sent, without decoding; only the value is decoded. The first match wins,
// and an absent field gives the same empty string as an empty one. In "a=1&b=x+y", asking for b
// skips the pair at 0, continues at 4 and returns "x y".
std::string FormField(const std::string& body, const std::string& name) {
    size_t pos = 0;
    // With no further '&', end is the body size and pos becomes one more than it, which ends the
    // loop.
    while (pos <= body.size()) {
        size_t end = body.find('&', pos);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(pos, end - pos);
        size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) return FormDecode(pair.substr(eq + 1));
        pos = end + 1;
    }
    return {};
}

// m_Peer is the last member, so it is destroyed first: its destructor joins the threads that may
// still be inside Handle while the lock and sessions they use exist.
FwSimDevice::FwSimDevice(const FwSimOptions& options, int index)
    : m_Options(options), m_Index(index), m_StatusBody(options.statusBody),
      m_Peer([this](const PeerRequest& r) { return Handle(r); }) {}

bool FwSimDevice::Start(uint16_t port) { return m_Peer.Start(port); }

std::string FwSimDevice::LastCookieHeader() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_LastCookie;
}

void FwSimDevice::SetStatusBody(const std::string& body) {
    std::lock_guard<std::mutex> g(m_Lock);
    m_StatusBody = body;
}

void FwSimDevice::ForgetSessions() {
    std::lock_guard<std::mutex> g(m_Lock);
    m_Sessions.clear();
}

// The result depends on the arguments alone, so a test can rebuild the page a device served. A
// second of 0 stands for figures that don't move.
std::string FwSimDevice::BuildStatusPage(int hosts, int deviceIndex, bool totals, long second) {
    std::string page = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<status_host>\n";
    page.reserve(static_cast<size_t>(hosts) * 620 + 1024);
    double sumIn = 0, sumOut = 0;
    long ppsIn = 0, ppsOut = 0, tcpIn = 0, tcpOut = 0, udp = 0;
    char item[1024];
    for (int i = 0; i < hosts; ++i) {
        // Each host has its own fixed figures, moved by the clock when it changes.
        unsigned seed = static_cast<unsigned>(deviceIndex * 100003 + i);
        // A generator is seeded afresh for each host, so its figures don't depend on how many
        // hosts come before it. The draws below must keep their order, or every later figure of
        // the host changes.
        std::mt19937 rng(seed);
        // The factor runs between 0.5 and 1.5, and adding i shifts the phase so that hosts don't
        // peak together. It scales only the traffic and packet rates; the connection counts and
        // the eight rates stay fixed.
        double wave = second ? 1.0 + 0.5 * std::sin(second / 7.0 + i) : 1.0;
        double in = (rng() % 100000) / 1000.0 * wave, out = (rng() % 50000) / 1000.0 * wave;
        long pi = static_cast<long>(in * 90), po = static_cast<long>(out * 80);
        long ti = rng() % 5000, to = rng() % 3000, u = rng() % 800;
        unsigned rates[8];
        for (unsigned& r : rates) r = rng() % 200;
        sumIn += in; sumOut += out; ppsIn += pi; ppsOut += po; tcpIn += ti; tcpOut += to; udp += u;
        unsigned addr = (10u << 24) | (static_cast<unsigned>(deviceIndex & 0xff) << 16) |
                        static_cast<unsigned>(i + 1);
        snprintf(item, sizeof item,
                 "<host><type>host</type><address>%u.%u.%u.%u</address>"
                 "<input_bps>%.2f</input_bps><input_pps>%ld</input_pps>"
                 "<output_bps>%.2f</output_bps><output_pps>%ld</output_pps>"
                 "<syn_rate>%u</syn_rate><ack_rate>%u</ack_rate><udp_rate>%u</udp_rate>"
                 "<icmp_rate>%u</icmp_rate><frag_rate>%u</frag_rate><nonip_rate>%u</nonip_rate>"
                 "<new_tcp_rate>%u</new_tcp_rate><new_udp_rate>%u</new_udp_rate>"
                 "<tcp_conn_in>%ld</tcp_conn_in><tcp_conn_out>%ld</tcp_conn_out>"
                 "<udp_conn>%ld</udp_conn><status></status></host>\n",
                 addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff, in, pi, out, po,
                 rates[0], rates[1], rates[2], rates[3], rates[4], rates[5], rates[6], rates[7], ti,
                 to, u);
        page += item;
    }
    if (totals) {
        snprintf(item, sizeof item,
                 "<host><type>total</type><input_bps>%.2f</input_bps><input_pps>%ld</input_pps>"
                 "<output_bps>%.2f</output_bps><output_pps>%ld</output_pps>"
                 "<tcp_conn_in>%ld</tcp_conn_in><tcp_conn_out>%ld</tcp_conn_out>"
                 "<udp_conn>%ld</udp_conn></host>\n",
                 sumIn, ppsIn, sumOut, ppsOut, tcpIn, tcpOut, udp);
        page += item;
    }
    page += "</status_host>\n";
    return page;
}

// Runs on the peer's connection threads. The delay is set before any branch, so refusals and 404
// replies wait as well.
PeerResponse FwSimDevice::Handle(const PeerRequest& req) {
    PeerResponse res;
    res.delayMs = m_Options.delayMs;
    std::string path = req.Path();
    bool fwlogin = path == "/cgi-bin/fwlogin.cgi", login = path == "/cgi-bin/login.cgi";
    bool fwstatus = path == "/cgi-bin/fwstatus.cgi", status = path == "/cgi-bin/status_host.cgi";

    if (fwlogin || login) {
        ++m_Counters.loginRequests;
        // The mask picks the paths that exist: with loginPaths = 1 only fwlogin.cgi answers, and
        // login.cgi gives 404 although the request has been counted.
        if (!(m_Options.loginPaths & (fwlogin ? 1 : 2))) {
            res.status = 404;
            res.body = "<html>not found</html>";
            return res;
        }
        // A refused login keeps the default status 200, so a client has to tell it from the body
        // and the missing cookie. A method other than POST ends here too and counts as a bad
        // login.
        if (req.method != "POST" || FormField(req.body, "param_type") != "login" ||
            FormField(req.body, "param_username") != m_Options.user ||
            FormField(req.body, "param_password") != m_Options.password) {
            ++m_Counters.badLogins;
            res.body = "<html><form action=\"/cgi-bin/fwlogin.cgi\">login failed</form></html>";
            return res;
        }
        // Shared by all devices in the process. Its low 16 bits end each id, so ids stay distinct
        // over 65536 logins in a row even if the random part repeats.
        static std::atomic<unsigned> serial{0};
        char sid[64];
        snprintf(sid, sizeof sid, "%08x%04x", static_cast<unsigned>(std::random_device{}()),
                 ++serial & 0xffff);
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Sessions.push_back(sid);
        }
        ++m_Counters.logins;
        res.headers.push_back(std::string("Set-Cookie: FWSESSION=") + sid + "; path=/");
        res.body = "<html><script>top.location='/cgi-bin/status_global.cgi';</script></html>";
        return res;
    }

    if (fwstatus || status) {
        if (!(m_Options.statusPaths & (fwstatus ? 1 : 2))) {
            res.status = 404;
            return res;
        }
        std::string cookie = req.Header("cookie");
        bool valid = false;
        std::string body;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // Stored before the check, so LastCookieHeader also shows a cookie that was refused.
            m_LastCookie = cookie;
            for (auto& s : m_Sessions)
                if (cookie.find("FWSESSION=" + s) != std::string::npos) valid = true;
            // Copied under the lock because SetStatusBody may replace it meanwhile; the page is
            // then built and sent without holding up other requests.
            body = m_StatusBody;
        }
        if (!valid) {
            ++m_Counters.statusRefused;
            res.status = 403;
            return res;
        }
        ++m_Counters.statusServed;
        // Taken when the request is accepted, before the page is built or any delay passes.
        m_Counters.lastStatusMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
        if (body.empty()) {
            long second = 0;
            if (m_Options.changing)
                second = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
            body = BuildStatusPage(m_Options.hosts, m_Index, m_Options.totals, second);
        }
        res.body = std::move(body);
        // Cutting and trickling apply to accepted status pages only; logins and refusals go out
        // whole.
        res.cutAt = m_Options.cutStatusAt;
        res.pieceDelayMs = m_Options.pieceDelayMs;
        res.pieceSize = m_Options.pieceSize;
        return res;
    }

    res.status = 404;
    return res;
}

FwSim::FwSim(const FwSimOptions& options) : m_Options(options) {}

// A configured port of 8000 gives device 2 port 8002; with 0 each device gets its own free port.
// If one fails, those already started are stopped but stay in the list.
bool FwSim::Start() {
    for (int i = 0; i < m_Options.devices; ++i) {
        auto d = std::make_unique<FwSimDevice>(m_Options, i);
        uint16_t port = m_Options.port ? static_cast<uint16_t>(m_Options.port + i) : 0;
        if (!d->Start(port)) {
            Stop();
            return false;
        }
        m_Devices.push_back(std::move(d));
    }
    return true;
}

// Devices are stopped but not destroyed, so their counters can still be read afterwards.
void FwSim::Stop() {
    for (auto& d : m_Devices) d->Stop();
}
