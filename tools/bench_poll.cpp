// The status poll's parse and sort of a large page, against a bare pugixml load
// of the same page plus a bare sort of the same hosts.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <algorithm>
#include <random>

#include "core/settings.h"
#include "device/device.h"
#include "tools/fwsim_device.h"

namespace {

constexpr int kHosts = 10000;

const std::string& Page() {
    static const std::string page = FwSimDevice::BuildStatusPage(kHosts, 1, true, 0);
    return page;
}

void BM_ParseStatusPage(benchmark::State& state) {
    std::vector<HostRate> hosts;
    StatusFigures totals;
    bool haveTotals = false;
    std::string page;
    for (auto _ : state) {
        state.PauseTiming();
        page = Page();  // a poll reads the page it received; the copy is not part of it
        state.ResumeTiming();
        ParseStatusPage(page, hosts, totals, haveTotals);
        benchmark::DoNotOptimize(hosts.data());
    }
    if (hosts.size() != kHosts) state.SkipWithError("wrong host count");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Page().size()));
}

void BM_BareLoadAndSort(benchmark::State& state) {
    // The same hosts in page order, for the bare sort.
    std::vector<HostRate> parsed;
    StatusFigures totals;
    bool haveTotals = false;
    std::string page = Page();
    ParseStatusPage(page, parsed, totals, haveTotals);
    std::shuffle(parsed.begin(), parsed.end(), std::mt19937(7));
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_buffer(Page().data(), Page().size(), pugi::parse_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(doc.first_child());
        std::vector<HostRate> hosts = parsed;
        std::sort(hosts.begin(), hosts.end(), HostOrder::Current());
        benchmark::DoNotOptimize(hosts.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Page().size()));
}

// The bare load on the page's own buffer, as the poll reads it.
void BM_BareInPlaceLoadAndSort(benchmark::State& state) {
    std::vector<HostRate> parsed;
    StatusFigures totals;
    bool haveTotals = false;
    std::string page = Page();
    ParseStatusPage(page, parsed, totals, haveTotals);
    std::shuffle(parsed.begin(), parsed.end(), std::mt19937(7));
    for (auto _ : state) {
        state.PauseTiming();
        page = Page();
        state.ResumeTiming();
        pugi::xml_document doc;
        doc.load_buffer_inplace(page.data(), page.size(), pugi::parse_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(doc.first_child());
        std::vector<HostRate> hosts = parsed;
        std::sort(hosts.begin(), hosts.end(), HostOrder::Current());
        benchmark::DoNotOptimize(hosts.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Page().size()));
}

// The minimum over repetitions is the figure least disturbed by other load
// on the machine: run with --benchmark_repetitions=N.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_ParseStatusPage)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);
BENCHMARK(BM_BareLoadAndSort)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);
BENCHMARK(BM_BareInPlaceLoadAndSort)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

}  // namespace

BENCHMARK_MAIN();
