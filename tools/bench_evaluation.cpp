// The one-second pass over a large installation (32 devices of 10,000 hosts
// each, every address distinct), the pass that hands the minute's host_rate
// batch of all 320,000 hosts to the database, and a bare sort of the same
// records, in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <glob.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "alarm/evaluation.h"
#include "core/odbc.h"
#include "core/settings.h"
#include "core/stores.h"
#include "device/device.h"

namespace {

constexpr int kDevices = 32;
constexpr int kHostsPerDevice = 10000;
constexpr int64_t kNow = 1700000000;

// Hosts as a poll leaves them: figures spread like real traffic, sorted by the host order.
std::vector<HostRate> DeviceHosts(int device, std::mt19937& random) {
    std::exponential_distribution<float> mbps(0.2f);
    std::uniform_int_distribution<int32_t> count(0, 5000);
    std::vector<HostRate> hosts(kHostsPerDevice);
    for (int i = 0; i < kHostsPerDevice; ++i) {
        HostRate& h = hosts[static_cast<size_t>(i)];
        h.address = htonl((10u << 24) | (static_cast<uint32_t>(device) << 16) | static_cast<uint32_t>(i));
        h.flow[0] = mbps(random);
        h.flow[1] = mbps(random);
        h.pps[0] = count(random) * 10;
        h.pps[1] = count(random) * 10;
        for (int32_t& l : h.links) l = count(random);
        for (uint32_t& r : h.rates) r = static_cast<uint32_t>(count(random));
    }
    std::sort(hosts.begin(), hosts.end(), HostOrder::Current());
    return hosts;
}

// Devices without poll threads, holding what their last poll left.
void SetUpDevices() {
    static bool done = false;
    if (done) return;
    done = true;
    std::mt19937 random(42);
    std::lock_guard<CLock> g(g_DevicesLock);
    for (int d = 0; d < kDevices; ++d) {
        auto* device = new DeviceInfo(("10.255.0." + std::to_string(d + 1)).c_str(), "admin", "admin");
        device->state = DeviceState_Running;
        {
            std::lock_guard<CLock> dl(device->lock);
            device->hosts = DeviceHosts(d, random);
        }
        g_Devices.push_back(device);
    }
}

std::vector<HostRate> AllHosts() {
    std::vector<HostRate> all;
    std::lock_guard<CLock> g(g_DevicesLock);
    for (DeviceInfo* d : g_Devices) {
        std::lock_guard<CLock> dl(d->lock);
        all.insert(all.end(), d->hosts.begin(), d->hosts.end());
    }
    return all;
}

void BM_OneSecondPass(benchmark::State& state) {
    SetUpDevices();
    for (auto _ : state) {
        EvaluationDisplay display = RefreshAndCheck(kNow);
        benchmark::DoNotOptimize(display.rows.data());
    }
    std::lock_guard<CLock> g(g_MergedHostsLock);
    if (g_MergedHosts.size() != CurrentSettings()->TopHosts) state.SkipWithError("wrong busiest-host count");
}

std::string SqliteDriver() {
    glob_t g{};
    std::string found;
    if (glob("/usr/lib/*/odbc/libsqlite3odbc.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    globfree(&g);
    return found;
}

// The same pass with a database configured and the minute's batch due, as
// the window's thread pays for it. Between passes, out of the timing, the
// database (a SQLite file) writes the last batch.
void BM_BatchPass(benchmark::State& state) {
    SetUpDevices();
    char dir[] = "/tmp/ostiv-bench-XXXXXX";
    if (!mkdtemp(dir)) return state.SkipWithError("no temporary folder");
    const std::string cs = "DRIVER=" + SqliteDriver() + ";Database=" + dir + "/rates.db";
    if (!g_Database.Connect(cs.c_str()) ||
        !g_Statement.ExecDirect("CREATE TABLE host_rate(address TEXT, input_bps REAL, output_bps REAL,"
                                " conn_tcp_in INTEGER, conn_tcp_out INTEGER, conn_udp INTEGER, syn_rate INTEGER,"
                                " ack_rate INTEGER, udp_rate INTEGER, icmp_rate INTEGER, frag_rate INTEGER,"
                                " nonip_rate INTEGER, new_tcp_rate INTEGER, new_udp_rate INTEGER)")) {
        state.SkipWithError("no SQLite data source");
    } else {
        for (auto _ : state) {
            state.PauseTiming();
            g_Database.Flush();
            g_Statement.Close();
            g_Statement.ExecDirect("DELETE FROM host_rate");
            g_LastHostRateWrite = 0;
            state.ResumeTiming();
            EvaluationDisplay display = RefreshAndCheck(kNow);
            benchmark::DoNotOptimize(display.rows.data());
        }
        g_Database.Flush();
        g_Statement.Close();
        const std::string expected = std::to_string(kDevices * kHostsPerDevice);
        SQLLEN length = 0;
        char count[32] = {};
        if (!g_Statement.ExecDirect("SELECT COUNT(*) FROM host_rate") || SqlFailed(SQLFetch(g_Statement.Handle())) ||
            SqlFailed(SQLGetData(g_Statement.Handle(), 1, SQL_C_CHAR, count, sizeof count, &length)) ||
            expected != count)
            state.SkipWithError("wrong host_rate row count");
    }
    g_Database.Disconnect();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The same 320,000 records in a random order, sorted by the host order.
void BM_BareSort(benchmark::State& state) {
    SetUpDevices();
    std::vector<HostRate> shuffled = AllHosts();
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<HostRate> hosts;
    for (auto _ : state) {
        state.PauseTiming();
        hosts = shuffled;
        state.ResumeTiming();
        std::sort(hosts.begin(), hosts.end(), HostOrder::Current());
        benchmark::DoNotOptimize(hosts.data());
    }
    if (hosts.size() != static_cast<size_t>(kDevices) * kHostsPerDevice) state.SkipWithError("wrong record count");
}

// Run with --benchmark_repetitions=N; the minimum is the figure least disturbed by other load.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_OneSecondPass)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);
// A few passes each: the database takes seconds to write each batch.
BENCHMARK(BM_BatchPass)->Unit(benchmark::kMillisecond)->Iterations(3)->ComputeStatistics("min", Min);
BENCHMARK(BM_BareSort)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

}  // namespace

BENCHMARK_MAIN();
