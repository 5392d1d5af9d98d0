/*
 * Sends an alarm text outward, by an HTTP request to an SMS gateway or as one UDP syslog datagram.
 * Both run on the calling thread, so the gateway call has a time limit and the datagram is not
 * waited on for an answer. The gateway setting is split into server and page path before the
 * request, and an alarm of several lines is condensed to a single line before it goes to syslog.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "alarm/notify.h"
#include "core/address.h"
#include "core/http.h"
#include "core/number.h"
#include "core/stores.h"
#include "core/text.h"

namespace {
constexpr size_t kMaxDatagram = 4095;
// The whole gateway call, whatever the gateway does: an alarm may hold the
// one-second pass, a device's stop or the exit this long.
constexpr uint32_t kSmsLimitMs = 10000;
}

int32_t SendSmsViaGateway(const char* gateway, const char* query, std::string* failure) {
    CHttpClient http("ostiv");
    http.SetRequestLimit(kSmsLimitMs);
    std::string server(gateway, strnlen(gateway, 255));
    std::string path = "/sms.ashx?";
    // The page path starts at the first "/" after the server (behind any
    // "scheme://"), so a directory before the page stays part of it.
    size_t question = server.find('?');
    size_t hostStart = server.find("://");
    hostStart = hostStart == std::string::npos || hostStart > question ? 0 : hostStart + 3;
    size_t slash = server.find('/', hostStart);
    if (question != std::string::npos && slash != std::string::npos && slash < question) {
        path = server.substr(slash);
        server.resize(slash);
    }
    // Joined without a separator, so a gateway setting that has parameters of its own must end in
    // "&".
    path += query;

    char text[256];
    snprintf(text, sizeof text, "%s", server.c_str());
    if (!http.SetServer(text)) {
        if (failure) *failure = "no gateway address in " + server;
        return -1;
    }
    std::string reply;
    if (http.Get(path.c_str(), std::string(), reply)) return 0;
    if (failure) *failure = http.Failure().empty() ? "no reply" : http.Failure();
    return -1;
}

std::string SyslogText(const char* eventText) {
    std::string text(eventText, strnlen(eventText, 4095));
    size_t lf = text.find('\n');
    if (lf != std::string::npos) {
        // The later lines give way to the host items they name.
        std::string rest = text.substr(lf);
        text.resize(lf);
        size_t from = 0;
        for (;;) {
            size_t at = rest.find("Address", from);
            if (at == std::string::npos) break;
            uint32_t ip = 0;
            if (ParseIpList(rest.c_str() + at, &ip, 1) < 1) break;
            text += ' ';
            text += IpToText(ip);
            size_t bw = rest.find("BandWidth", at);
            if (bw == std::string::npos) break;
            float figures[2] = {0, 0};
            if (ParseFloatList(rest.c_str() + bw, figures, 2) < 2) break;
            char item[96];
            snprintf(item, sizeof item, "/%.2f/%.2f", static_cast<double>(figures[0]),
                     static_cast<double>(figures[1]));
            text += item;
            // Past the address just handled, so the next search cannot find it again.
            from = bw;
        }
    }
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (text.size() > kMaxDatagram) text.resize(kMaxDatagram);
    return text;
}

void SendSyslog(const char* server, const EventRecord& event) {
    char host[256] = {}, port[256] = {};
    if (ScanPatternV(server, "%:%", 255, host, port) == 0) return;
    in_addr_t address = inet_addr(host);
    // inet_addr makes no name lookup, so a server given by name is passed over without a message,
    // as is 0.0.0.0.
    if (address == 0 || address == INADDR_NONE) return;
    uint16_t portNumber = static_cast<uint16_t>(ReadLeadingUnsigned(port) & 0xFFFFu);
    // 514 is the standard syslog port. Only the low 16 bits count, so 65536 ends up here too.
    if (portNumber == 0) portNumber = 514;

    std::string text = SyslogText(event.text);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(portNumber);
    sendto(g_SyslogSocket, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
    // Spaces out a burst of alarms, at the cost of 1 ms of the caller's time for each datagram.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
