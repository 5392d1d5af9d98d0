#pragma once
// The alarm sink: repeat suppression, the event list, ostiv.log, syslog and the
// alarm channels.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "core/lock.h"

struct Settings;

struct EventRecord {
    int64_t time;     // seconds since 1970
    char text[4096];  // at most 4095 bytes
};

// The newest alarms that passed, oldest first; bounded so an alarm storm cannot
// exhaust memory. Guarded by g_EventsLock, as is the repeat table.
constexpr size_t MAX_EVENTS = 10000;
extern std::deque<EventRecord> g_Events;
extern CLock g_EventsLock;  // innermost: nothing is taken while it is held
// Key -> MonotonicSeconds() of the last alarm that passed.
extern std::map<std::string, int64_t> g_NotifyLastTimes;

// channel: 0 records only, 1 flash, 2 ring, 3 mail, 4 SMS; others drop the alarm.
// The mail and SMS calls are made as alarm/delivery.h says; the rest on the
// caller's thread.
void Notify(int32_t channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The key under which repeats of an alarm text are suppressed.
std::string NotifyKey(const char* text);

// The SMS gateway query for an alarm text; every value percent-encoded.
std::string BuildSmsQuery(const Settings& settings, const char* text);

// 0 when the gateway answered with status 200, else -1, with why in *failure
// when given. Ends within 10 s in all; a reply whose status 200 had arrived by
// then counts as answered.
int32_t SendSmsViaGateway(const char* gateway, const char* query, std::string* failure = nullptr);
// One UDP datagram through g_SyslogSocket; errors are not reported.
void SendSyslog(const char* server, const EventRecord& event);
// The datagram SendSyslog sends for an alarm text (at most 4095 bytes).
std::string SyslogText(const char* text);

// One line of its own in ostiv.log: the date text, two blanks and the text.
void AppendLogLine(const char* text);

// Tests: the wall clock Notify reads for the alarm's time (seconds since 1970);
// null restores the system clock. Repeats are timed on MonotonicMs().
void SetNotifyClockForTesting(int64_t (*clock)());
