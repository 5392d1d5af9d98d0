// The looping ring on a real sound server. The null sink's monitor is recorded
// while the program's own sound service restarts the ring, and the silences are
// measured from the recorded samples.
//
// Needs a PulseAudio server reachable through PULSE_SERVER (or its default
// socket) with parec and pacat: scripts/sound-server.sh starts one. Without it
// the test is skipped, unless OSTIV_SOUND_REQUIRED or OSTIV_DESKTOP is set (the
// runs of scripts/test.sh and of the desktop harness, which start a server).
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/alarm_window_services.h"
#include "platform/ui/services.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The ring file: 1 s of a 440 Hz tone with two pauses of its own, 0.4-0.6 s and
// 0.9-1.0 s. Looped, its longest silence is the 200 ms pause.
constexpr int kWaveRate = 44100;
constexpr int kOwnPauseMs = 200;
struct Tone { double from, to; };
constexpr Tone kTones[] = {{0.0, 0.4}, {0.6, 0.9}};

// The monitor is recorded at 8 kHz mono and judged in 10 ms windows. A window
// sounds when its peak reaches kSoundPeak (the tone's peak is about 16000).
constexpr int kRecordRate = 8000;
constexpr int kWindowMs = 10;
constexpr int kWindow = kRecordRate * kWindowMs / 1000;
constexpr int kSoundPeak = 1000;
// What a restart (a new stream) and the recording may add to a pause of the
// file's own, with room for a loaded machine.
constexpr int kRestartSlackMs = 250;
// After the stop: sound may reach the monitor for this long, then silence.
constexpr int kStopLatencyMs = 300;

void WriteRing(const std::string& path) {
    const int samples = kWaveRate;
    std::vector<int16_t> pcm(samples, 0);
    for (int i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / kWaveRate;
        for (const Tone& tone : kTones)
            if (t >= tone.from && t < tone.to) pcm[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440 * t));
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const uint32_t bytes = samples * 2;
    std::fwrite("RIFF", 1, 4, f); u32(36 + bytes); std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16); u16(1); u16(1); u32(kWaveRate); u32(kWaveRate * 2); u16(2); u16(16);
    std::fwrite("data", 1, 4, f); u32(bytes);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
}

// Empty when a sound server answers; else why not.
std::string SoundServerProblem() {
    QProcess info;
    info.start("pactl", {"info"});
    if (!info.waitForStarted(3000)) return "pactl cannot be started (pulseaudio-utils)";
    if (!info.waitForFinished(5000)) {
        info.kill();
        info.waitForFinished(1000);
        return "pactl info did not answer within 5 s";
    }
    if (info.exitStatus() != QProcess::NormalExit || info.exitCode() != 0)
        return "no sound server reachable: " + info.readAllStandardError().trimmed().toStdString();
    return "";
}

// A helper program of the test, ended by its process id.
class Child {
public:
    ~Child() { End(); }
    bool Start(const QString& program, const QStringList& args, const QString& in, const QString& out) {
        if (!in.isEmpty()) m_process.setStandardInputFile(in);
        if (!out.isEmpty()) m_process.setStandardOutputFile(out);
        m_process.start(program, args);
        return m_process.waitForStarted(3000);
    }
    bool Running() const { return m_process.state() == QProcess::Running; }
    void End() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

private:
    QProcess m_process;
};

void SpinFor(Ms time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

struct Recording {
    std::vector<int> peaks;  // one per window
    int Ms(size_t windows) const { return static_cast<int>(windows) * kWindowMs; }
};

Recording ReadRecording(const QString& path) {
    QFile file(path);
    Recording r;
    if (!file.open(QIODevice::ReadOnly)) return r;
    const QByteArray raw = file.readAll();
    const auto* pcm = reinterpret_cast<const int16_t*>(raw.constData());
    const size_t samples = static_cast<size_t>(raw.size()) / 2;
    for (size_t start = 0; start + kWindow <= samples; start += kWindow) {
        int peak = 0;
        for (int i = 0; i < kWindow; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[start + i])));
        r.peaks.push_back(peak);
    }
    return r;
}

struct RingCase {
    const char* name;
    int periodMs;  // one ring alarm every periodMs
    int restarts;
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class RingSound : public ::testing::TestWithParam<RingCase> {};

}  // namespace

// Every ring alarm restarts the loop audibly, however often it comes, and the
// stop silences it. The alarms come from another thread, as poll threads raise
// them, through the alarm channel's own path.
TEST_P(RingSound, RestartsKeepRingingAndTheStopSilences) {
    const RingCase c = GetParam();
    const std::string problem = SoundServerProblem();
    if (!problem.empty()) {
        if (std::getenv("OSTIV_SOUND_REQUIRED") || std::getenv("OSTIV_DESKTOP")) FAIL() << problem;
        GTEST_SKIP() << problem << "; start one with scripts/sound-server.sh start and export its PULSE_SERVER";
    }
    SetUiServices(nullptr);  // the real sound service

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string wave = dir.filePath("ring.wav").toStdString();
    WriteRing(wave);
    const QString recorded = dir.filePath("monitor.raw");

    // A silent stream keeps the sink running, so the monitor delivers samples in
    // real time, also while nothing rings; the recording is then a time line.
    Child keepAlive, recorder;
    ASSERT_TRUE(keepAlive.Start("pacat", {"--playback", "--raw", "--rate=8000", "--channels=1", "--format=s16le"},
                                "/dev/zero", ""));
    ASSERT_TRUE(recorder.Start("parec", {"--device=@DEFAULT_MONITOR@", "--rate=8000", "--channels=1",
                                         "--format=s16le", "--latency-msec=10"},
                               "", recorded));
    // Recording before the first alarm.
    const auto deadline = Clock::now() + Ms(5000);
    while (QFile(recorded).size() < kRecordRate / 2 && Clock::now() < deadline) SpinFor(Ms(20));
    ASSERT_GE(QFile(recorded).size(), kRecordRate / 2) << "the monitor delivers no samples";

    AlarmWindowServices alarm;
    std::atomic<bool> done{false};
    const auto first = Clock::now();
    std::thread alarms([&] {
        for (int i = 0; i < c.restarts; ++i) {
            std::this_thread::sleep_until(first + Ms(i * c.periodMs));
            alarm.PlayRingLooping(wave.c_str());
        }
        std::this_thread::sleep_until(first + Ms(c.restarts * c.periodMs));
        done = true;
    });
    while (!done) SpinFor(Ms(10));
    alarms.join();
    // The window's click and the tray's click stop the ring through this call.
    const auto stop = Clock::now();
    UiServices().StopSound();
    SpinFor(Ms(1500));
    recorder.End();
    keepAlive.End();

    const Recording r = ReadRecording(recorded);
    auto sounds = [&](size_t w) { return r.peaks[w] >= kSoundPeak; };
    size_t onset = 0;
    while (onset < r.peaks.size() && !sounds(onset)) ++onset;
    ASSERT_LT(onset, r.peaks.size()) << "the ring was never heard";

    // The stop's place in the recording, from the first sound: the first alarm
    // sounds a little late, which only moves it later.
    const size_t stopAt =
        onset + std::chrono::duration_cast<Ms>(stop - first).count() / kWindowMs;
    size_t longestGap = 0, gap = 0, lastSound = onset;
    for (size_t w = onset; w < std::min(stopAt, r.peaks.size()); ++w) {
        if (sounds(w)) {
            lastSound = w;
            gap = 0;
        } else {
            longestGap = std::max(longestGap, ++gap);
        }
    }
    int afterStopPeak = 0, lastSoundAfterStopMs = 0;
    const size_t quietFrom = stopAt + kStopLatencyMs / kWindowMs;
    for (size_t w = stopAt; w < r.peaks.size(); ++w) {
        if (sounds(w)) lastSoundAfterStopMs = r.Ms(w - stopAt + 1);
        if (w >= quietFrom) afterStopPeak = std::max(afterStopPeak, r.peaks[w]);
    }

    std::printf("[ring %s] %d restarts every %d ms: recorded %d ms, rang %d ms, longest silence %d ms "
                "(own pause %d ms); after the stop: sound for %d ms, then peak %d of 32767 over %d ms\n",
                c.name, c.restarts, c.periodMs, r.Ms(r.peaks.size()), r.Ms(lastSound - onset + 1),
                r.Ms(longestGap), kOwnPauseMs, lastSoundAfterStopMs, afterStopPeak,
                r.Ms(r.peaks.size() > quietFrom ? r.peaks.size() - quietFrom : 0));
    RecordProperty("longest_silence_ms", r.Ms(longestGap));
    RecordProperty("peak_after_stop", afterStopPeak);

    ASSERT_GT(r.peaks.size(), quietFrom + 50) << "too little recorded after the stop";
    EXPECT_LE(r.Ms(longestGap), kOwnPauseMs + kRestartSlackMs) << "the ring fell silent between alarms";
    EXPECT_GE(r.Ms(lastSound - onset + 1), c.periodMs * c.restarts - kOwnPauseMs - kRestartSlackMs)
        << "the ring ended before the stop";
    EXPECT_LE(lastSoundAfterStopMs, kStopLatencyMs) << "the stop did not end the ring";
    EXPECT_LT(afterStopPeak, kSoundPeak) << "sound after the stop";
}

INSTANTIATE_TEST_SUITE_P(Alarms, RingSound,
                         ::testing::Values(RingCase{"every_second", 1000, 30}, RingCase{"every_100ms", 100, 50}),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });
