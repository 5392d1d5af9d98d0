/*
 * Reads the settings file line by line into a copy of the current settings, publishes that copy in
 * one step, and later builds the whole file again from the published settings. The table kKeys
 * drives both directions: ApplyLine looks a key up in it when reading, and WriteConfig walks it in
 * order when writing. Device lines take a separate path through the installed device operations,
 * and flow division rules go into a global list. Files are replaced whole through a temporary
 * file, so a failed write leaves the old content in place. Errors go to the caller's string or to
 * a replaceable message box.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/number.h"
#include "core/odbc.h"
#include "core/records.h"
#include "core/scrambler.h"
#include "core/settings.h"
#include "core/stores.h"
#include "core/text.h"

// ---------------------------------------------------------------------------
// Program folder

namespace {
// Guards g_ModuleDirOverride, which GetModuleDir may read from other threads.
std::mutex g_ModuleDirMutex;
std::string g_ModuleDirOverride;
}  // namespace

// The result ends with a slash, so a file name can be appended directly. When the program's path
// cannot be read it is empty, and names then count from the current folder.
std::string GetModuleDir() {
    {
        std::lock_guard<std::mutex> guard(g_ModuleDirMutex);
        if (!g_ModuleDirOverride.empty()) return g_ModuleDirOverride;
    }
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return std::string();
    // readlink writes no terminator; the length it returns is the only mark of where the path
    // ends.
    path.resize(static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void SetModuleDirForTest(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_ModuleDirMutex);
    // An empty dir removes the override, and GetModuleDir goes back to the program's own folder.
    g_ModuleDirOverride = dir;
    if (!dir.empty() && dir.back() != '/') g_ModuleDirOverride += '/';
}

std::string SettingsFilePath(const char* name) { return GetModuleDir() + name; }

// ---------------------------------------------------------------------------
// Lines

bool ReadLine(std::string& line, FILE* file) {
    // Uses getline, so a line may have any length. The last line is returned even without a line
    // end, and false comes only when nothing more could be read.
    line.clear();
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n = getline(&buffer, &capacity, file);
    if (n >= 0) line.assign(buffer, static_cast<size_t>(n));
    // getline may have allocated the buffer even when it fails, so it is freed before the result
    // is looked at.
    free(buffer);
    if (n < 0) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return true;
}

namespace {
void TrimBlanks(std::string& text) {
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1])) --last;
    text = text.substr(first, last - first);
}
}  // namespace

int ReadConfigLine(std::string& line, FILE* file) {
    while (ReadLine(line, file)) {
        // Trimming comes before the tests, so an indented comment is skipped as well, and so is a
        // line of blanks.
        TrimBlanks(line);
        if (!line.empty() && line[0] != ';' && line[0] != '#') return 1;
    }
    line.clear();
    return 0;
}

std::string EscapeCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

namespace {
// Replaces every "\<letter>" by `byte`, left to right.
std::string UnescapeOne(std::string_view text, char letter, char byte) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end or before another letter stays as it is.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == letter) {
            out += byte;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
}  // namespace

std::string UnescapeCrLf(std::string_view text) {
    // The passes do not disturb each other: the first puts a CR byte where a pair stood, and that
    // cannot form a new pair for the second.
    return UnescapeOne(UnescapeOne(text, 'r', '\r'), 'n', '\n');
}

std::string DecimalText(double value) {
    // The largest double has 309 digits before the point, so 512 bytes hold any finite value with
    // its two decimals.
    char buffer[512];
    // to_chars ignores the locale, so the decimal sign is a point everywhere: 1.5 gives "1.50".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (result.ec != std::errc()) return "0.00";
    return std::string(buffer, result.ptr);
}

// ---------------------------------------------------------------------------
// Whole-file replacement

namespace {
std::atomic<void (*)()> g_BeforeReplaceHook{nullptr};

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// One write may take just part of the data, so it goes on from where the last one stopped. On
// failure errno still holds the reason for the caller.
bool WriteAll(int fd, const std::string& content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

void SetBeforeReplaceHookForTest(void (*hook)()) { g_BeforeReplaceHook = hook; }

// Writes everything to a temporary file in the same folder, forces it to disk and then renames it
// over the target. The shared folder matters, because rename swaps files in one step just within
// one file system. A reader therefore sees the old content or the new, not a mixture.
bool ReplaceFileContent(const std::string& path, const std::string& content, mode_t mode, std::string* error) {
    std::string tmp = path + ".tmp";
    // A leftover from an interrupted run (or anything planted there) is removed,
    // and the file is created anew, so its mode is ours and no link is followed.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (error) *error = Reason(tmp, errno);
        return false;
    }
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on an empty or partial file.
    if (!WriteAll(fd, content) || fsync(fd) != 0) {
        // Saved at once, since close and unlink may overwrite errno.
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        if (error) *error = Reason(tmp, e);
        return false;
    }
    // Some file systems report a delayed write error only here, so the target is not replaced
    // before close has succeeded.
    if (close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        if (error) *error = Reason(tmp, e);
        return false;
    }
    // At this point the temporary file is complete and the target still has its old content.
    if (auto hook = g_BeforeReplaceHook.load()) hook();
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = Reason(path, errno);
        return false;
    }
    // Make the rename itself durable.
    size_t slash = path.rfind('/');
    // A bare file name has no folder part, so "." is synced instead; "/a/b.ini" gives "/a/".
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported, because the new content is already in place under its name.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool WriteSettingsFile(const char* name, const std::string& content, mode_t mode, std::string* error) {
    std::string reason;
    if (ReplaceFileContent(SettingsFilePath(name), content, mode, &reason)) return true;
    // Either the caller gets the reason or the operator sees a box, not both. Callers that save
    // several files pass a string to gather the reasons.
    if (error) *error = reason;
    else FatalErrorBox("无法保存设置文件 %s\n%s", name, reason.c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Error box

namespace {
std::atomic<FatalErrorBoxHandler> g_FatalErrorBoxHandler{nullptr};
}

void InstallFatalErrorBoxHandler(FatalErrorBoxHandler handler) { g_FatalErrorBoxHandler = handler; }

int FatalErrorBox(const char* format, ...) {
    // Longer messages are cut to 255 bytes.
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // After a formatting error the buffer content is not reliable, so an empty text is shown.
    if (n < 0) text[0] = '\0';
    if (n >= static_cast<int>(sizeof text)) {
        // Cut at a character boundary: drop a lead byte whose second byte was cut.
        size_t len = std::strlen(text);
        // Steps by whole characters, taking each byte from 0x81 up as the lead of a pair. With 127
        // pairs and one lead byte, i goes from 254 to 256, past the length of 255, so the last
        // byte is dropped.
        size_t i = 0;
        while (i < len) i += static_cast<unsigned char>(text[i]) >= 0x81 ? 2 : 1;
        if (i > len) text[len - 1] = '\0';
    }
    if (auto handler = g_FatalErrorBoxHandler.load()) return handler(text);
    std::fprintf(stderr, "Fatal Error: %s\n", text);
    return 1;  // OK
}

// ---------------------------------------------------------------------------
// config.ini

namespace {

// Has to be installed before LoadConfig runs: without addDevice the device lines are merely kept
// for writing back. Each operation is tested for null before it is called.
ConfigDeviceOps g_DeviceOps;

struct DeviceLine {
    std::string address, user, password;
};
// Device lines read while no device library was installed, written back as read.
std::vector<DeviceLine> g_KeptDevices;

// Folds the letters A to Z alone and ignores the locale; other bytes must be equal.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

enum class Kind { Unsigned, Signed, Text, Password, AttackRates, Rules, Script };

using FieldOf = void* (*)(Settings&);
// Gives the address of a member in whatever Settings object is passed, so one table serves the
// copy being read into and the copy being written out.
#define FIELD(name) [](Settings& s) -> void* { return &s.name; }

// One row of the settings table. The kind decides how the untyped field pointer is cast, so the
// two must agree: uint32_t for Unsigned, int32_t for Signed and a 256-byte character array for
// Text and Password. Rules, Script and AttackRates are handled by their own code and have no
// field.
struct Key {
    const char* name;
    Kind kind;
    FieldOf field = nullptr;
    // Used when the key is present but its value does not begin with a number; a key missing from
    // the file keeps its current setting.
    int64_t fallback = 0;
    uint32_t max = 0;           // read values above it are kept at it; 0: no limit
    bool writeUnsigned = false;  // a signed setting written with "%u"
};

// Every key but `device`, in writing order.
const Key kKeys[] = {
    // A stray "-1" must not stop polling for 136 years or hang the task thread.
    {"DeviceQueryInterval", Kind::Unsigned, FIELD(DeviceQueryInterval), 60, 86400},
    {"NotifyInterval", Kind::Unsigned, FIELD(NotifyInterval), 60},
    {"TopHosts", Kind::Unsigned, FIELD(TopHosts), 10},
    {"SendDelay", Kind::Unsigned, FIELD(SendDelay), 0, 60000},
    {"CalcOption_Flow", Kind::Signed, FIELD(CalcOption_Flow), 0},
    {"CalcOption_Link", Kind::Signed, FIELD(CalcOption_Link), 0},
    {"CalcOption_PPS", Kind::Signed, FIELD(CalcOption_PPS), 0},
    {"SyslogServer", Kind::Text, FIELD(SyslogServer)},
    {"Notify_GlobalFlow", Kind::Text, FIELD(Notify_GlobalFlow)},
    {"NotifyMode_GlobalFlow", Kind::Signed, FIELD(NotifyMode_GlobalFlow), 0},
    {"Notify_GlobalPPS", Kind::Text, FIELD(Notify_GlobalPPS)},
    {"NotifyMode_GlobalPPS", Kind::Signed, FIELD(NotifyMode_GlobalPPS), 0, 0, true},
    {"Notify_GlobalLink", Kind::Text, FIELD(Notify_GlobalLink)},
    {"NotifyMode_GlobalLink", Kind::Signed, FIELD(NotifyMode_GlobalLink), 0},
    {"Notify_DeviceFlow", Kind::Text, FIELD(Notify_DeviceFlow)},
    {"NotifyMode_DeviceFlow", Kind::Signed, FIELD(NotifyMode_DeviceFlow), 0},
    {"Notify_DevicePPS", Kind::Text, FIELD(Notify_DevicePPS)},
    {"NotifyMode_DevicePPS", Kind::Signed, FIELD(NotifyMode_DevicePPS), 0},
    {"Notify_DeviceLink", Kind::Text, FIELD(Notify_DeviceLink)},
    {"NotifyMode_DeviceLink", Kind::Signed, FIELD(NotifyMode_DeviceLink), 0},
    {"Notify_HostFlow", Kind::Text, FIELD(Notify_HostFlow)},
    {"NotifyMode_HostFlow", Kind::Signed, FIELD(NotifyMode_HostFlow), 0},
    {"Notify_HostPPS", Kind::Text, FIELD(Notify_HostPPS)},
    {"NotifyMode_HostPPS", Kind::Signed, FIELD(NotifyMode_HostPPS), 0},
    {"Notify_HostLink", Kind::Text, FIELD(Notify_HostLink)},
    {"NotifyMode_HostLink", Kind::Signed, FIELD(NotifyMode_HostLink), 0},
    {nullptr, Kind::AttackRates},
    {"Ring_Path", Kind::Text, FIELD(Ring_Path)},
    {"Mail_Server", Kind::Text, FIELD(Mail_Server)},
    {"Mail_Sender", Kind::Text, FIELD(Mail_Sender)},
    {"Mail_Receivers1", Kind::Text, FIELD(Mail_Receivers[0])},
    {"Mail_Receivers2", Kind::Text, FIELD(Mail_Receivers[1])},
    {"Mail_Receivers3", Kind::Text, FIELD(Mail_Receivers[2])},
    {"Mail_Receivers4", Kind::Text, FIELD(Mail_Receivers[3])},
    {"Mail_UserName", Kind::Text, FIELD(Mail_UserName)},
    {"Mail_Password", Kind::Password, FIELD(Mail_Password)},
    {"SMS_Gateway", Kind::Text, FIELD(SMS_Gateway)},
    {"SMS_Channel", Kind::Text, FIELD(SMS_Channel)},
    {"SMS_Address", Kind::Text, FIELD(SMS_Address)},
    {"SMS_Key", Kind::Text, FIELD(SMS_Key)},
    {"GlobalFlowDivisionTrigger", Kind::Text, FIELD(GlobalFlowDivisionTrigger)},
    {"GlobalFlowDivisionThreshold", Kind::Text, FIELD(GlobalFlowDivisionThreshold)},
    {"GlobalFlowDivisionHosts", Kind::Signed, FIELD(GlobalFlowDivisionHosts), 3},
    {"GlobalFlowDivisionReleaseTime", Kind::Signed, FIELD(GlobalFlowDivisionReleaseTime), 100},
    {"FlowDivision", Kind::Rules},
    {"FlowDivisionParam", Kind::Script},
    {"DatabaseDSN", Kind::Text, FIELD(DatabaseDSN)},
};
#undef FIELD

char* TextField(Settings& s, const Key& key) { return static_cast<char*>(key.field(s)); }

void SetText256(char* field, std::string_view value) {
    // Leaves room for the terminator in a 256-byte field; a longer value is cut.
    size_t n = std::min<size_t>(value.size(), 255);
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// A text value cut to its field: blanks that the cut leaves at its end go too,
// as the reader would drop them from the line written back.
void SetTextValue(char* field, std::string_view value) {
    size_t n = std::min<size_t>(value.size(), 255);
    while (n > 0 && IsBlank(value[n - 1])) --n;
    SetText256(field, value.substr(0, n));
}

// The end of a leading decimal number as the floating-point readers take it,
// or null when the text does not begin with one.
const char* FloatEnd(const char* p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') ++p, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" are numbers and "." is
    // not.
    if (digits == 0) return nullptr;
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        // The exponent belongs to the number only when digits follow; in "3e,5" the end stays on
        // the "e", and ParseRule then rejects the line.
        if (*e >= '0' && *e <= '9') {
            while (*e >= '0' && *e <= '9') ++e;
            p = e;
        }
    }
    return p;
}

// "%f,%d": a number, directly a comma, then an integer (blanks before it allowed).
bool ParseRule(const std::string& value, FlowDivisionRule& rule) {
    // "1.5, 30" gives a threshold of 1.5 and a release time of 30, while "1.5 ,30" fails because
    // the comma must follow the number directly.
    const char* end = FloatEnd(value.c_str());
    if (!end || *end != ',') return false;
    bool found = false;
    int32_t release = static_cast<int32_t>(ReadLeadingUnsigned(end + 1, &found));
    if (!found) return false;
    // Both parts are checked before rule is touched, so a rejected text leaves it unchanged.
    rule.threshold = ReadLeadingFloat(std::string(value.c_str(), end).c_str());
    rule.release_time = release;
    return true;
}

// Returns -1 for an unknown name, and ApplyLine then drops the line.
int RateIndex(std::string_view name) {
    for (int i = 0; i < RATE_COUNT; ++i)
        if (EqualsNoCase(name, RateNames[i])) return i;
    return -1;
}

// For DeviceQueryInterval, "abc" gives the fallback 60 and "100000" is held at 86400. Signed
// settings are read as unsigned and converted, so 4294967295 becomes -1; the upper limit does not
// apply to them.
void ApplyNumber(Settings& s, const Key& key, const std::string& value) {
    bool found = false;
    uint32_t v = ReadLeadingUnsigned(value.c_str(), &found);
    if (!found) v = static_cast<uint32_t>(key.fallback);
    if (key.kind == Kind::Unsigned) {
        if (key.max != 0 && v > key.max) v = key.max;
        *static_cast<uint32_t*>(key.field(s)) = v;
    } else {
        *static_cast<int32_t*>(key.field(s)) = static_cast<int32_t>(v);
    }
}

// Tries the device key first, then the two rate prefixes, then the table; a name found nowhere is
// ignored. Most values go into s and take effect when it is published, but rules are added to the
// global list at once.
void ApplyLine(Settings& s, std::vector<DeviceLine>& devices, const std::string& name, const std::string& value) {
    if (EqualsNoCase(name, "device")) {
        char fields[3][256];
        // No address, nothing to poll; the main window refuses such a device
        // too, and once saved the line would read back as no device at all.
        if (ScanPattern(value.c_str(), "%,%,%", fields) == 3 && fields[0][0] != '\0')
            devices.push_back({fields[0], fields[1], UnscrambleText(fields[2])});
        return;
    }
    // The prefix of a rate key is compared as written; the rate name in any case.
    static constexpr std::string_view kAttack = "AttackNotify_", kAttackMode = "AttackNotifyMode_";
    // The two prefixes cannot be confused: after "AttackNotify" one goes on with "_" and the other
    // with "M".
    if (name.compare(0, kAttack.size(), kAttack) == 0) {
        int rate = RateIndex(std::string_view(name).substr(kAttack.size()));
        if (rate >= 0) SetTextValue(s.AttackNotify[rate], value);
        return;
    }
    if (name.compare(0, kAttackMode.size(), kAttackMode) == 0) {
        int rate = RateIndex(std::string_view(name).substr(kAttackMode.size()));
        if (rate >= 0) s.AttackNotifyMode[rate] = static_cast<int32_t>(ReadLeadingUnsigned(value.c_str()));
        return;
    }
    for (const Key& key : kKeys) {
        // The entry without a name just marks where the rate lines are written, so reading passes
        // over it.
        if (!key.name || !EqualsNoCase(name, key.name)) continue;
        switch (key.kind) {
            case Kind::Unsigned:
            case Kind::Signed:
                ApplyNumber(s, key, value);
                break;
            case Kind::Text:
                SetTextValue(TextField(s, key), value);
                break;
            case Kind::Password:
                // Cut but not trimmed, unlike other texts: a blank at the end may belong to the
                // password, and the file holds the scrambled form, not the raw text.
                SetText256(TextField(s, key), UnscrambleText(value.c_str()));
                break;
            case Kind::Rules: {
                FlowDivisionRule rule;
                // The key may occur many times, and each valid line adds a rule; a malformed one
                // is dropped.
                if (ParseRule(value, rule)) g_FlowDivisionRules.push_back(rule);
                break;
            }
            case Kind::Script: {
                // Cut to the field; raw blanks that the cut leaves at the end go,
                // as reading the line back would drop them (CR and LF are
                // written escaped and stay).
                std::string script = UnescapeCrLf(value);
                if (script.size() > sizeof s.FlowDivisionParam - 1) {
                    script.resize(sizeof s.FlowDivisionParam - 1);
                    while (!script.empty() && IsBlank(script.back()) && script.back() != '\r' &&
                           script.back() != '\n')
                        script.pop_back();
                }
                SetText(s.FlowDivisionParam, script);
                break;
            }
            // Not reached from a line, since this entry has no name to match.
            case Kind::AttackRates:
                break;
        }
        return;
    }
}

// The CR and LF end the line, so a value must not contain either; the script is escaped for that
// reason before it comes here.
void AppendLine(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out += " = ";
    out.append(value);
    out += "\r\n";
}

// Called back once per device. The strings are copied into the vector, so the pointers need to
// hold just for the call.
void CollectDevice(void* context, const char* address, const char* user, const char* password) {
    static_cast<std::vector<DeviceLine>*>(context)->push_back({address, user, password});
}

}  // namespace

void InstallConfigDeviceOps(const ConfigDeviceOps& ops) { g_DeviceOps = ops; }

// Applies the file on top of the current settings. The order matters: settings are published
// first, devices are added after that, and the database is connected last. A missing file is no
// error; it leaves the settings as they are, apart from the rules and the script, which are
// emptied.
void LoadConfig(const char* name) {
    Settings s = *CurrentSettings();
    // Rule lines are appended one by one, so without this a second load would double the list.
    g_FlowDivisionRules.clear();
    std::memset(s.FlowDivisionParam, 0, sizeof s.FlowDivisionParam);
    std::vector<DeviceLine> devices;

    if (FILE* file = std::fopen(SettingsFilePath(name).c_str(), "rb")) {
        std::string line;
        while (ReadConfigLine(line, file)) {
            // Both fields may be as long as the line: the script is read whole.
            std::vector<char> key(line.size() + 1), value(line.size() + 1);
            char* fields[2] = {key.data(), value.data()};
            // A line without "=" is skipped and does not stop the reading.
            if (ScanPattern(line.c_str(), "%=%", 2, static_cast<int>(line.size()), fields) != 2) continue;
            ApplyLine(s, devices, key.data(), value.data());
        }
        std::fclose(file);
        // Rules that compare equal stay in the order of the file.
        std::stable_sort(g_FlowDivisionRules.begin(), g_FlowDivisionRules.end());
    }
    // Published once, so no other thread sees settings that are half read.
    PublishSettings(s);

    // The devices start once every setting they read is in place.
    g_KeptDevices.clear();
    for (const DeviceLine& d : devices) {
        if (g_DeviceOps.addDevice)
            g_DeviceOps.addDevice(d.address.c_str(), d.user.c_str(), d.password.c_str());
        else
            g_KeptDevices.push_back(d);
    }

    // An empty DatabaseDSN means that no connection is tried. A failed one is reported, and the
    // program goes on.
    if (s.DatabaseDSN[0] != '\0' && !g_Database.Connect(s.DatabaseDSN, nullptr, nullptr)) {
        std::string text = "无法连接数据库\n" + g_Database.GetLastErrorText();
        // The text is passed as an argument because a "%" in the database's message would
        // otherwise be taken as a format.
        FatalErrorBox("%s", text.c_str());
    }
}

bool SaveConfig(const char* name, std::string* error) {
    // The file first: stopping waits for poll threads, which may be inside an
    // alarm call. The devices are stopped and deleted whether or not the file
    // could be written: their poll threads must not outlive the stores they use.
    bool written = WriteConfig(name, error);
    if (g_DeviceOps.removeAllDevices) g_DeviceOps.removeAllDevices();
    return written;
}

bool WriteConfig(const char* name, std::string* error) {
    std::vector<DeviceLine> devices;
    // Running devices come first, followed by the lines that were kept because no device library
    // was installed.
    if (g_DeviceOps.collectDevices) g_DeviceOps.collectDevices(CollectDevice, &devices);
    devices.insert(devices.end(), g_KeptDevices.begin(), g_KeptDevices.end());
    g_KeptDevices.clear();

    // A private copy, so the whole file reflects one state even if settings are published
    // meanwhile.
    Settings settings = *CurrentSettings();
    std::string out;
    for (const DeviceLine& d : devices)
        AppendLine(out, "device", d.address + ", " + d.user + ", " + ScrambleText(d.password.c_str()));
    for (const Key& key : kKeys) {
        switch (key.kind) {
            case Kind::Unsigned:
                AppendLine(out, key.name, std::to_string(*static_cast<uint32_t*>(key.field(settings))));
                break;
            case Kind::Signed: {
                int32_t v = *static_cast<int32_t*>(key.field(settings));
                // With writeUnsigned, -1 is written as 4294967295, and ApplyNumber turns that back
                // into -1.
                AppendLine(out, key.name,
                           key.writeUnsigned ? std::to_string(static_cast<uint32_t>(v)) : std::to_string(v));
                break;
            }
            case Kind::Text:
                AppendLine(out, key.name, TextField(settings, key));
                break;
            case Kind::Password:
                AppendLine(out, key.name, ScrambleText(TextField(settings, key)));
                break;
            case Kind::AttackRates:
                // Two lines per rate, with the same prefixes and RateNames that ApplyLine takes
                // apart again.
                for (int i = 0; i < RATE_COUNT; ++i) {
                    AppendLine(out, std::string("AttackNotify_") + RateNames[i], settings.AttackNotify[i]);
                    AppendLine(out, std::string("AttackNotifyMode_") + RateNames[i],
                               std::to_string(settings.AttackNotifyMode[i]));
                }
                break;
            case Kind::Rules:
                // One line per rule under the same key, in list order: a threshold of 1.5 with a
                // release time of 30 gives "FlowDivision = 1.50, 30".
                for (const FlowDivisionRule& rule : g_FlowDivisionRules)
                    AppendLine(out, key.name, DecimalText(rule.threshold) + ", " + std::to_string(rule.release_time));
                break;
            case Kind::Script:
                AppendLine(out, key.name, EscapeCrLf(settings.FlowDivisionParam));
                break;
        }
    }

    // Mode 0600 lets the owner alone read the file, as it holds login data for devices and mail.
    return WriteSettingsFile(name, out, 0600, error);
}
