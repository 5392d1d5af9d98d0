#include "alarm/notify.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "alarm/channels.h"
#include "alarm/delivery.h"
#include "core/append_file.h"
#include "core/mono_clock.h"
#include "core/resolve.h"
#include "core/settings.h"
#include "core/text.h"

std::deque<EventRecord> g_Events;
CLock g_EventsLock;
std::map<std::string, int64_t> g_NotifyLastTimes;

namespace {

std::atomic<int64_t (*)()> g_Clock{nullptr};

// Made at load, so that its reserve descriptor is had before any run short;
// never destroyed, as a thread may still log while the process exits.
CAppendFile& g_LogFile = *new CAppendFile("ostiv.log", 0644);

int64_t Now() {
    auto clock = g_Clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

// "Thu Dec 17 04:05:59 2026": 24 characters in local time, English names.
std::string DateText(int64_t when) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(when);
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", days[local.tm_wday % 7],
             months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             local.tm_year + 1900);
    return text;
}

// The log is a text file of CR LF lines, as earlier installations wrote it.
void AppendToLogFile(const std::string& plain) {
    std::string entry;
    entry.reserve(plain.size() + 16);
    for (char c : plain) {
        if (c == '\n') entry += '\r';
        entry += c;
    }
    // Whole entries: appends to ostiv.log never interleave.
    g_LogFile.Append(entry);
}

void AppendLog(const EventRecord& event) { AppendToLogFile(DateText(event.time) + "\n  " + event.text + "\n"); }

// Part of the mail's 30 s in all: a name server that hangs must not take them all.
constexpr int kLookupWaitMs = 5000;

// Empty when the mail was sent, else why not.
std::string SendAsMail(const Settings& s, const char* text) {
    IAlarmMailer* mailer = InstalledMailer();
    if (!mailer) return "no mail layer";
    if (!mailer->IsValidMailAddress(s.Mail_Sender)) return "the sender address is not valid";
    // The mail goes to the address found here, and its bound in all counts
    // from this lookup on: the check is part of the mail's time, not added to it.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> addresses;
    const LookupResult found = LookupIPv4(s.Mail_Server, kLookupWaitMs, &addresses);
    if (found != LookupResult::Found)
        return std::string("no address for ") + (s.Mail_Server[0] ? s.Mail_Server : "the mail server") + ", " +
               LookupFailureText(found);
    std::string whole(text, strnlen(text, 4095));
    std::string subject, body;
    size_t lf = whole.find('\n');
    if (lf == std::string::npos) {
        subject = body = whole;
        for (std::string* t : {&subject, &body})
            for (char& c : *t)
                if (c == '\r' || c == '\t') c = ' ';
    } else {
        subject = whole.substr(0, lf);
        body = whole.substr(lf + 1);
        for (char& c : subject)
            if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    std::string failure;
    if (mailer->SendMailVia(s.Mail_Server, addresses, start, s.Mail_Sender, s.Mail_Receivers, 4, s.Mail_UserName,
                            s.Mail_Password, subject.c_str(), body.c_str(), &failure))
        return std::string();
    return failure.empty() ? "the mail was not accepted" : failure;
}

}  // namespace

void SetNotifyClockForTesting(int64_t (*clock)()) { g_Clock = clock; }

std::string NotifyKey(const char* text) {
    const char* end = strstr(text, "flowed");
    if (!end) end = strstr(text, "linked");
    std::string part = end ? std::string(text, end) : std::string(text);
    size_t over = part.find("over");
    return over == std::string::npos ? std::string() : part.substr(0, over);
}

std::string BuildSmsQuery(const Settings& s, const char* text) {
    std::string line(text, strcspn(text, "\n"));
    for (char& c : line)
        if (c == '\r' || c == '\t') c = ' ';
    return "channel=" + UrlEncode(s.SMS_Channel) + "&ip=" + UrlEncode(s.SMS_Address) +
           "&key=" + UrlEncode(s.SMS_Key) + "&message=" + UrlEncode(line.c_str());
}

void Notify(int32_t channel, const char* format, ...) {
    if (channel < 0 || channel > 4) return;
    EventRecord event;
    event.time = Now();
    va_list args;
    va_start(args, format);
    int n = vsnprintf(event.text, sizeof event.text, format, args);
    va_end(args);
    if (n < 0) event.text[0] = '\0';

    auto s = CurrentSettings();
    {
        std::lock_guard<CLock> g(g_EventsLock);
        std::string key = NotifyKey(event.text);
        // Monotonic: a step of the wall clock neither silences nor hurries repeats.
        const int64_t now = MonotonicSeconds();
        auto it = g_NotifyLastTimes.find(key);
        if (it != g_NotifyLastTimes.end() && now < it->second + static_cast<int64_t>(s->NotifyInterval)) return;
        g_NotifyLastTimes[key] = now;
        g_Events.push_back(event);
        while (g_Events.size() > MAX_EVENTS) g_Events.pop_front();
    }

    AppendLog(event);
    if (s->SyslogServer[0]) SendSyslog(s->SyslogServer, event);

    switch (channel) {
    case 1:
        if (IAlarmWindowServices* w = InstalledWindowServices()) w->ShowAndFlashMainWindow();
        break;
    case 2:
        if (FileExists(s->Ring_Path))
            if (IAlarmWindowServices* w = InstalledWindowServices()) w->PlayRingLooping(s->Ring_Path);
        break;
    case 3:
        MakeAlarmCall("mail", event.text, [s, text = std::string(event.text)] { return SendAsMail(*s, text.c_str()); });
        break;
    case 4:
        if (s->SMS_Gateway[0])
            MakeAlarmCall("SMS", event.text, [s, text = std::string(event.text)] {
                std::string failure;
                SendSmsViaGateway(s->SMS_Gateway, BuildSmsQuery(*s, text.c_str()).c_str(), &failure);
                return failure;
            });
        break;
    default:
        break;
    }
}

void AppendLogLine(const char* text) { AppendToLogFile(DateText(Now()) + "  " + text + "\n"); }
