// The status poll's parse and sort of a large page, against a bare pugixml load
// of the same page plus a bare sort of the same hosts.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <sys/resource.h>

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

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Pages the kernel had to hand in afresh, per iteration: memory that the
// allocator gave back and the next iteration touched again. Where a fault is
// dear (about 18 us each in a virtual machine here), it decides the figure.
void CountFaults(benchmark::State& state, long before) {
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(MinorFaults() - before), benchmark::Counter::kAvgIterations);
}

// As a poll does it: a host list of its own each time, on the page as received.
void BM_ParseStatusPage(benchmark::State& state) {
    StatusFigures totals;
    bool haveTotals = false;
    std::string page;
    size_t count = 0;
    const long faults = MinorFaults();
    for (auto _ : state) {
        state.PauseTiming();
        page = Page();  // a poll reads the page it received; the copy is not part of it
        state.ResumeTiming();
        std::vector<HostRate> hosts;
        ParseStatusPage(page, hosts, totals, haveTotals);
        benchmark::DoNotOptimize(hosts.data());
        count = hosts.size();
    }
    CountFaults(state, faults);
    if (count != kHosts) state.SkipWithError("wrong host count");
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
    const long faults = MinorFaults();
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_buffer(Page().data(), Page().size(), pugi::parse_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(doc.first_child());
        std::vector<HostRate> hosts = parsed;
        std::sort(hosts.begin(), hosts.end(), HostOrder::Current());
        benchmark::DoNotOptimize(hosts.data());
    }
    CountFaults(state, faults);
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
    const long faults = MinorFaults();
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
    CountFaults(state, faults);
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
