// bench_lookup: what a name lookup costs, LookupIPv4 next to glibc's
// getaddrinfo (AF_INET, SOCK_STREAM) on the same files and the same name
// server: the CPU of one lookup on one thread, and the wall time of many
// lookups made at once.
//
// With --private (root) it makes a world of its own first: new network and
// mount namespaces, loopback up, a hosts file of --hosts-lines lines whose
// last names the hosts-file name (so a lookup reads all of it), a resolv.conf
// naming 127.0.0.1, "hosts: files dns", and a name server on 127.0.0.1:53 that
// is a thread of this process. CPU figures are the callers' own thread CPU
// times, so that thread's work is not in them. Without --private the system's
// files and name server answer the names given.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/resolve.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] = R"(usage: bench_lookup [options]
  --private          own namespaces, files and name server (needs root)
  --hosts-lines K    lines of the private hosts file, the name's line last (2)
  --hosts-name NAME  a name of the hosts file (private: dev.site.test; "": none)
  --dns-name NAME    a name the name server alone knows (private: dns.site.test)
  --callers N        lookups at once, each on a thread of its own (200; 0: none)
  --in-a-row M       lookups each of those threads makes in a row (1)
  --cold             those threads have not looked a name up before
  --reps R           repetitions of every measurement (5)
  --count C          lookups per CPU repetition (default: enough for --cpu-ms)
  --cpu-ms MS        thread CPU a CPU repetition takes at least (300)
  --timeout-ms MS    LookupIPv4's bound (5000)
  --label TEXT       the name of LookupIPv4's rows (ostiv)
  --tsv              one tab-separated line per repetition instead of the table
)";

struct Options {
    bool isolated = false;
    int hostsLines = 2;
    std::string hostsName;
    std::string dnsName;
    int callers = 200;
    int inARow = 1;
    bool cold = false;
    int reps = 5;
    int count = 0;
    int cpuMs = 300;
    int timeoutMs = 5000;
    std::string label = "ostiv";
    bool tsv = false;
};

bool ReadCount(const char* text, int least, int* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < least || v > 100000000) return false;
    *value = static_cast<int>(v);
    return true;
}

bool Parse(int argc, char** argv, Options& o) {
    bool hostsGiven = false;
    bool dnsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        auto count = [&](int least, int* value) { return next != nullptr && ReadCount(argv[++i], least, value); };
        if (a == "--private") {
            o.isolated = true;
        } else if (a == "--tsv") {
            o.tsv = true;
        } else if (a == "--cold") {
            o.cold = true;
        } else if (a == "--hosts-name" && next != nullptr) {
            o.hostsName = argv[++i];
            hostsGiven = true;
        } else if (a == "--dns-name" && next != nullptr) {
            o.dnsName = argv[++i];
            dnsGiven = true;
        } else if (a == "--label" && next != nullptr) {
            o.label = argv[++i];
        } else if (!((a == "--hosts-lines" && count(1, &o.hostsLines)) || (a == "--callers" && count(0, &o.callers)) ||
                     (a == "--in-a-row" && count(1, &o.inARow)) || (a == "--reps" && count(1, &o.reps)) ||
                     (a == "--count" && count(1, &o.count)) || (a == "--cpu-ms" && count(1, &o.cpuMs)) ||
                     (a == "--timeout-ms" && count(1, &o.timeoutMs)))) {
            return false;
        }
    }
    if (o.isolated) {
        if (!hostsGiven) o.hostsName = "dev.site.test";
        if (!dnsGiven) o.dnsName = "dns.site.test";
    }
    // The private name server must not answer the hosts-file name: its row
    // would then say nothing of the hosts file.
    if (o.isolated && !o.hostsName.empty() && strcasecmp(o.hostsName.c_str(), o.dnsName.c_str()) == 0) {
        std::fputs("bench_lookup: the hosts-file name and the name-server name must differ\n", stderr);
        return false;
    }
    if (o.hostsName.empty() && o.dnsName.empty()) {
        std::fputs("bench_lookup: no name to look up (without --private, give --hosts-name or --dns-name)\n", stderr);
        return false;
    }
    return true;
}

// ---- the private world -------------------------------------------------------

constexpr char kHostsAddress[] = "10.1.1.1";
constexpr char kNameServerAddress[] = "10.0.0.1";

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file of that text over target, in this mount namespace only.
std::string BindText(const char* target, const std::string& text) {
    char path[] = "/tmp/bench-lookup-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return Failed("mkstemp");
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const bool bound = written && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    const std::string error = bound ? "" : Failed(std::string("bind ") + target);
    unlink(path);
    return error;
}

// Filler lines of other names, then the name's own, so that a lookup reads the
// whole file whichever reader stops at the first match.
std::string HostsText(int lines, const std::string& name) {
    const int fillers = name.empty() ? lines : lines - 1;
    std::string text;
    if (fillers > 0) text += "127.0.0.1 localhost\n";
    char line[96];
    for (int i = 1; i < fillers; ++i) {
        std::snprintf(line, sizeof line, "10.%d.%d.%d filler%d.site.test filler%d\n", 2 + i / 65536 % 250,
                      i / 256 % 256, i % 256, i, i);
        text += line;
    }
    return name.empty() ? text : text + kHostsAddress + " " + name + "\n";
}

// Must run before any thread starts: a mount namespace is not unshared from a
// process whose threads share its file-system view.
std::string EnterWorld(const Options& o) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Failed("unshare");
    // Private first, so that the binds below never reach the machine's own tree.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("private mounts");
    const std::pair<const char*, std::string> files[] = {{"/etc/resolv.conf", "nameserver 127.0.0.1\n"},
                                                         {"/etc/nsswitch.conf", "hosts: files dns\n"},
                                                         {"/etc/hosts", HostsText(o.hostsLines, o.hostsName)}};
    for (const auto& [target, text] : files) {
        const std::string error = BindText(target, text);
        if (!error.empty()) return error;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    const std::string error = up ? "" : Failed("loopback up");
    if (s >= 0) close(s);
    return error;
}

// Answers A queries for one name with kNameServerAddress at once, another
// type for it with no record, any other name with NXDOMAIN.
class NameServer {
public:
    explicit NameServer(const std::string& name) : name_(Lower(name)) {}
    ~NameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    std::string Start() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return Failed("name server socket");
        // Room for every query of a crowd at once; the namespace's default
        // would drop some, and the resolvers' retries would be measured.
        const int room = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        // The stop flag is looked at between queries and at least this often.
        const timeval tick{0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return Failed("name server bind");
        thread_ = std::thread([this] { Serve(); });
        return "";
    }

private:
    static std::string Lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    void Serve() {
        unsigned char query[512];
        unsigned char reply[512 + 16];
        while (!stop_) {
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            const ssize_t got =
                recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (got < 17) continue;
            const auto length = static_cast<std::size_t>(got);
            std::size_t end = 12;
            std::string asked;
            while (end < length && query[end] != 0) {
                const std::size_t label = query[end];
                if (end + 1 + label > length) break;
                if (!asked.empty()) asked += '.';
                asked.append(reinterpret_cast<const char*>(query) + end + 1, label);
                end += 1 + label;
            }
            // Only the question is answered: an EDNS record after it is left out.
            if (end + 5 > length) continue;
            const bool known = Lower(asked) == name_;
            const bool address = known && query[end + 1] == 0 && query[end + 2] == 1;
            const std::size_t question = end + 5;
            // Answered, recursion as asked and offered (without it a resolver
            // takes the server for a lame one), one question.
            std::memcpy(reply, query, 2);
            reply[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));
            reply[3] = known ? 0x80 : 0x83;
            const unsigned char counts[8] = {0, 1, 0, static_cast<unsigned char>(address ? 1 : 0), 0, 0, 0, 0};
            std::memcpy(reply + 4, counts, sizeof counts);
            std::memcpy(reply + 12, query + 12, question - 12);
            std::size_t size = question;
            if (address) {
                // The question's name by its offset, A, IN, 60 s, four bytes.
                const unsigned char record[12] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                std::memcpy(reply + size, record, sizeof record);
                size += sizeof record;
                in_addr a{};
                inet_pton(AF_INET, kNameServerAddress, &a);
                std::memcpy(reply + size, &a, 4);
                size += 4;
            }
            sendto(fd_, reply, size, 0, reinterpret_cast<const sockaddr*>(&peer), peerLength);
        }
    }

    const std::string name_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- lookups ---------------------------------------------------------------

// A lookup's outcome: 0 found (with the expected address, when one is known),
// else getaddrinfo's EAI code or LookupIPv4's LookupResult, or this.
constexpr int kWrongAddress = 1 << 20;

// LookupIPv4 takes a vector of every address or, in older trees, a place for
// the first one; this builds against either.
template <typename Lookup>
int OwnLookup(Lookup lookup, const char* name, int timeoutMs, std::uint32_t* first) {
    if constexpr (std::is_invocable_v<Lookup, const char*, int, std::vector<std::uint32_t>*,
                                      const std::atomic<bool>*>) {
        std::vector<std::uint32_t> addresses;
        const LookupResult result = lookup(name, timeoutMs, &addresses, nullptr);
        if (result == LookupResult::Found) *first = addresses.front();
        return static_cast<int>(result);
    } else {
        return static_cast<int>(lookup(name, timeoutMs, first, nullptr));
    }
}

int SystemLookup(const char* name, std::uint32_t* first) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int code = getaddrinfo(name, nullptr, &hints, &result);
    if (code != 0) return code;
    *first = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return 0;
}

struct Case {
    const char* title;
    std::string name;
    std::uint32_t expected;  // 0: any address will do
};

struct Way {
    std::string title;
    bool system;  // getaddrinfo, else LookupIPv4
};

int Lookup(const Way& way, const Case& c, int timeoutMs) {
    std::uint32_t first = 0;
    static_assert(static_cast<int>(LookupResult::Found) == 0);
    const int code = way.system ? SystemLookup(c.name.c_str(), &first)
                                : OwnLookup(&LookupIPv4, c.name.c_str(), timeoutMs, &first);
    return code == 0 && c.expected != 0 && first != c.expected ? kWrongAddress : code;
}

std::string Why(const Way& way, int code) {
    if (code == kWrongAddress) return "another address";
    if (way.system) return code == EAI_SYSTEM ? Failed("system error") : gai_strerror(code);
    return LookupFailureText(static_cast<LookupResult>(code));
}

// ---- measurements ------------------------------------------------------------

double ThreadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

using Failures = std::map<std::string, int>;

struct CpuRun {
    double usPerLookup = 0;
    int count = 0;
    int failed = 0;
};

struct BurstRun {
    double p50 = 0, p90 = 0, max = 0;  // ms, each lookup from its own call
    double allDoneMs = 0;             // from the start to the last answer
    double usPerLookup = 0;           // the callers' thread CPU
    int lookups = 0;
    int failed = 0;
};

// The row of one name and one way of looking it up.
struct Row {
    Row(const Case* c, const Way* way) : c(c), way(way) {}
    const Case* c;
    const Way* way;
    int count = 0;  // lookups per CPU repetition
    std::vector<CpuRun> cpu;
    std::vector<BurstRun> bursts;
    Failures failures;
};

CpuRun MeasureCpu(Row& row, int timeoutMs) {
    CpuRun run;
    run.count = row.count;
    const double start = ThreadCpuUs();
    for (int i = 0; i < row.count; ++i) {
        const int code = Lookup(*row.way, *row.c, timeoutMs);
        if (code != 0) {
            ++run.failed;
            ++row.failures[Why(*row.way, code)];
        }
    }
    run.usPerLookup = (ThreadCpuUs() - start) / row.count;
    return run;
}

// Nearest rank.
double Percentile(const std::vector<double>& sorted, double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Every caller thread is started and waiting before all are let go at once.
BurstRun MeasureBurst(Row& row, const Options& o) {
    const auto callers = static_cast<std::size_t>(o.callers);
    std::vector<std::vector<double>> ms(callers);
    std::vector<std::vector<int>> codes(callers);
    std::vector<double> cpu(callers);
    std::vector<Clock::time_point> ended(callers);
    std::atomic<int> waiting{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (std::size_t k = 0; k < callers; ++k) {
        threads.emplace_back([&, k] {
            ms[k].reserve(static_cast<std::size_t>(o.inARow));
            codes[k].reserve(static_cast<std::size_t>(o.inARow));
            // Like a poll thread that has looked names up before: a thread's
            // first lookup also pays for its stack pages and malloc arena.
            if (!o.cold) Lookup(*row.way, *row.c, o.timeoutMs);
            ++waiting;
            go.wait(false);
            const double cpuStart = ThreadCpuUs();
            for (int i = 0; i < o.inARow; ++i) {
                const auto start = Clock::now();
                codes[k].push_back(Lookup(*row.way, *row.c, o.timeoutMs));
                ms[k].push_back(MsBetween(start, Clock::now()));
            }
            cpu[k] = ThreadCpuUs() - cpuStart;
            ended[k] = Clock::now();
        });
    }
    while (waiting.load() < o.callers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    go = true;
    go.notify_all();
    for (std::thread& t : threads) t.join();

    BurstRun run;
    std::vector<double> all;
    double cpuUs = 0;
    for (std::size_t k = 0; k < callers; ++k) {
        all.insert(all.end(), ms[k].begin(), ms[k].end());
        cpuUs += cpu[k];
        run.allDoneMs = std::max(run.allDoneMs, MsBetween(start, ended[k]));
        for (const int code : codes[k]) {
            if (code == 0) continue;
            ++run.failed;
            ++row.failures[Why(*row.way, code)];
        }
    }
    std::sort(all.begin(), all.end());
    run.lookups = static_cast<int>(all.size());
    run.p50 = Percentile(all, 0.5);
    run.p90 = Percentile(all, 0.9);
    run.max = all.back();
    run.usPerLookup = cpuUs / static_cast<double>(all.size());
    return run;
}

// The first lookup of each row loads and reads what later ones find ready; the
// next few tell how many make a CPU repetition of about --cpu-ms.
void WarmUp(Row& row, const Options& o) {
    const int code = Lookup(*row.way, *row.c, o.timeoutMs);
    if (code != 0)
        std::fprintf(stderr, "bench_lookup: %s, %s: %s (the figures count failed lookups)\n", row.c->title,
                     row.way->title.c_str(), Why(*row.way, code).c_str());
    if (o.count > 0) {
        row.count = o.count;
        return;
    }
    constexpr int kProbes = 3;
    const double start = ThreadCpuUs();
    for (int i = 0; i < kProbes; ++i) Lookup(*row.way, *row.c, o.timeoutMs);
    const double each = std::max((ThreadCpuUs() - start) / kProbes, 0.1);
    row.count = static_cast<int>(std::clamp(o.cpuMs * 1000.0 / each, 5.0, 1e6));
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Run>
std::vector<double> Each(const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(r.*field);
    return values;
}

template <typename Run>
int FailedIn(const std::vector<Run>& runs) {
    int failed = 0;
    for (const Run& r : runs) failed += r.failed;
    return failed;
}

// Fields: what, hosts-file lines (0: the system's file), name, lookup, then
// cpu: lookups, CPU us per lookup, failed;
// burst: threads, lookups each, p50, p90, max and all-done ms, CPU us per lookup,
// failed, whether the threads were new or had looked a name up before.
void PrintTsv(const std::vector<Row>& rows, const Options& o) {
    const int lines = o.isolated ? o.hostsLines : 0;
    for (const Row& row : rows) {
        for (const CpuRun& r : row.cpu)
            std::printf("cpu\t%d\t%s\t%s\t%d\t%.2f\t%d\n", lines, row.c->title, row.way->title.c_str(),
                        r.count, r.usPerLookup, r.failed);
        for (const BurstRun& r : row.bursts)
            std::printf("burst\t%d\t%s\t%s\t%d\t%d\t%.3f\t%.3f\t%.3f\t%.3f\t%.2f\t%d\t%s\n", lines,
                        row.c->title, row.way->title.c_str(), o.callers, o.inARow, r.p50, r.p90, r.max, r.allDoneMs,
                        r.usPerLookup, r.failed, o.cold ? "new" : "warmed");
    }
}

std::string Format(const char* format, double a, double b = 0, double c = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

void PrintTable(const std::vector<Row>& rows, const Options& o) {
    std::printf("%s; %d runs; CPU on one thread: min / median of runs", o.isolated ? "private world" : "system files",
                o.reps);
    if (o.isolated) std::printf("; hosts file of %d lines", o.hostsLines);
    if (o.callers > 0)
        std::printf("; %d at once: %d %s threads, %d lookup%s each in a row, median of runs", o.callers * o.inARow,
                    o.callers, o.cold ? "new" : "warmed", o.inARow, o.inARow == 1 ? "" : "s");
    std::printf("\n\n");
    std::vector<std::vector<std::string>> cells{
        {"name", "lookup", "CPU us, 1 thread", "at once: p50 / p90 / max ms", "all done ms", "CPU us at once",
         "failed"}};
    for (const Row& row : rows) {
        const std::vector<double> us = Each(row.cpu, &CpuRun::usPerLookup);
        std::vector<std::string> line{row.c->title, row.way->title,
                                      Format("%.1f / %.1f", *std::min_element(us.begin(), us.end()), Median(us)),
                                      "-", "-", "-"};
        int lookups = row.count * static_cast<int>(row.cpu.size());
        if (!row.bursts.empty()) {
            line[3] = Format("%.2f / %.2f / %.2f", Median(Each(row.bursts, &BurstRun::p50)),
                             Median(Each(row.bursts, &BurstRun::p90)), Median(Each(row.bursts, &BurstRun::max)));
            line[4] = Format("%.1f", Median(Each(row.bursts, &BurstRun::allDoneMs)));
            line[5] = Format("%.1f", Median(Each(row.bursts, &BurstRun::usPerLookup)));
            lookups += row.bursts.front().lookups * static_cast<int>(row.bursts.size());
        }
        line.push_back(std::to_string(FailedIn(row.cpu) + FailedIn(row.bursts)) + "/" + std::to_string(lookups));
        cells.push_back(line);
    }
    std::vector<std::size_t> widths(cells.front().size());
    for (const auto& line : cells)
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    for (std::size_t n = 0; n < cells.size(); ++n) {
        for (std::size_t i = 0; i < widths.size(); ++i)
            std::printf("| %-*s ", static_cast<int>(widths[i]), cells[n][i].c_str());
        std::printf("|\n");
        if (n == 0) {
            for (const std::size_t w : widths) std::printf("|%s", std::string(w + 2, '-').c_str());
            std::printf("|\n");
        }
    }
    for (const Row& row : rows)
        for (const auto& [why, times] : row.failures)
            std::printf("\n%s, %s: %d x %s", row.c->title, row.way->title.c_str(), times, why.c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::unique_ptr<NameServer> server;
    if (o.isolated) {
        std::string error = EnterWorld(o);
        if (error.empty() && !o.dnsName.empty()) {
            server = std::make_unique<NameServer>(o.dnsName);
            error = server->Start();
        }
        if (!error.empty()) {
            std::fprintf(stderr, "bench_lookup: no private world (it needs root): %s\n", error.c_str());
            return 1;
        }
    }
    auto address = [&](const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return o.isolated ? a.s_addr : 0;
    };
    std::vector<Case> cases;
    if (!o.hostsName.empty()) cases.push_back({"hosts-file name", o.hostsName, address(kHostsAddress)});
    if (!o.dnsName.empty()) cases.push_back({"name-server name", o.dnsName, address(kNameServerAddress)});
    const std::vector<Way> ways{{"getaddrinfo", true}, {o.label, false}};
    std::vector<Row> rows;
    for (const Case& c : cases)
        for (const Way& way : ways) rows.emplace_back(&c, &way);

    // On a thread of its own, as the program's lookups are: the main thread's
    // malloc grows and trims its heap otherwise than other threads' do.
    std::thread([&] {
        for (Row& row : rows) WarmUp(row, o);
        // Repetitions take turns with the other rows, so that a busy spell of
        // the machine falls on all of them alike.
        for (int rep = 0; rep < o.reps; ++rep)
            for (Row& row : rows) row.cpu.push_back(MeasureCpu(row, o.timeoutMs));
    }).join();
    if (o.callers > 0)
        for (int rep = 0; rep < o.reps; ++rep)
            for (Row& row : rows) row.bursts.push_back(MeasureBurst(row, o));

    if (o.tsv)
        PrintTsv(rows, o);
    else
        PrintTable(rows, o);
    return 0;
}
