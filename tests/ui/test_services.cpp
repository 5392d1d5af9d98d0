// The alarm channels on the layer's services, the fatal-error box, menus and the
// sound service.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSoundEffect>
#include <QWidget>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

#include "core/config.h"
#include "platform/ui/alarm_window_services.h"
#include "platform/ui/services.h"
#include "platform/ui/wnd.h"

namespace {

// Each test gets a fresh recorder in place of the real services. TearDown uninstalls it while the
// member still exists, so no pointer to a destroyed recorder is left behind.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override { SetUiServices(&recording); }
    void TearDown() override { SetUiServices(nullptr); }
    RecordingUiServices recording;
};

}  // namespace

TEST_F(ServicesTest, AlarmChannelsPostFromAnyThreadAndNeverWait) {
    const std::string wave = std::string(OSTIV_BINARY_DIR) + "/ring-test.wav";
    // An empty file is enough: the path only has to exist, since the recorder notes the call and
    // plays nothing.
    std::FILE* f = std::fopen(wave.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    AlarmWindowServices alarm;
    IAlarmWindowServices& channels = alarm;
    // No main window yet: channel 1 shows and flashes nothing.
    std::thread([&] { channels.ShowAndFlashMainWindow(); }).join();
    // Runs whatever the thread posted, so the empty list means that no call was made, not that one
    // is still waiting.
    QCoreApplication::processEvents();
    EXPECT_TRUE(recording.Calls().empty());

    QWidget window;
    alarm.SetMainWindow(&window);
    std::thread poll([&] {
        channels.ShowAndFlashMainWindow();
        channels.PlayRingLooping(wave.c_str());
        channels.PlayRingLooping("/nonexistent/ring.wav");  // plays nothing, stops nothing
        channels.StopRing();
    });
    // Joining first makes the next checks meaningful: the poll thread has finished its calls, yet
    // their effects wait for this thread's event loop.
    poll.join();
    EXPECT_TRUE(recording.Calls().empty());  // nothing ran on the poll thread
    EXPECT_FALSE(window.isVisible());
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    // Starting a ring first stops the previous one, hence "stop" before "loop". The missing file
    // adds no entry, and the last "stop" is StopRing's own. The order is that of the calls.
    EXPECT_EQ(recording.Calls(), (std::vector<std::string>{"flash:3", "stop", "loop:" + wave, "stop"}));
    std::remove(wave.c_str());
}

TEST_F(ServicesTest, FatalErrorBoxShowsTheTextAsItStands) {
    InstallFatalErrorBoxHandler(&LayerFatalErrorBox);
    // The message is an argument, not the format, so its own percent signs must come through
    // unchanged.
    FatalErrorBox("%s", "无法连接数据库\n100% failed %s");
    std::thread([] { FatalErrorBox("from a poll thread %d", 7); }).join();  // posted, never shown there
    // Only the box raised on this thread has been shown; the other thread's waits for
    // processEvents.
    ASSERT_EQ(recording.boxes.size(), 1u);
    QCoreApplication::processEvents();
    // The handler is global to the process, so it is taken out before the checks, where a failed
    // ASSERT would return early.
    InstallFatalErrorBoxHandler(nullptr);
    ASSERT_EQ(recording.boxes.size(), 2u);
    EXPECT_EQ(recording.boxes[0].text, "无法连接数据库\n100% failed %s");
    EXPECT_EQ(recording.boxes[0].caption, "Fatal Error");
    EXPECT_EQ(recording.boxes[0].type, static_cast<UINT>(MB_ICONEXCLAMATION | MB_OK));
    EXPECT_EQ(recording.boxes[1].text, "from a poll thread 7");
}

TEST_F(ServicesTest, PopupMenuReturnsOrPostsTheChosenCommand) {
    struct Owner : CWnd {
        UINT last = 0;
        // The low word of the first parameter carries the command id; zero in last means that none
        // has arrived.
        BOOL OnCommand(WPARAM w, LPARAM) override { last = LOWORD(w); return TRUE; }
    } owner;
    ASSERT_TRUE(owner.Create("", "", 0, CRect(0, 0, 10, 10), nullptr, 0));
    CMenu menu;
    menu.CreatePopupMenu();
    menu.AppendMenu(MF_STRING, 40, "复制");
    menu.AppendMenu(MF_SEPARATOR);
    menu.AppendMenu(MF_STRING | MF_GRAYED, 41, "删除");
    // Scripted choices, one per menu shown: 40 for the first call, 41 for the second.
    recording.menuAnswers = {40, 41};
    EXPECT_EQ(menu.TrackPopupMenu(TPM_RETURNCMD, 0, 0, &owner), 40u);
    // The separator counts as an entry, which puts the greyed item at index 2.
    ASSERT_EQ(recording.lastMenu.size(), 3u);
    EXPECT_FALSE(recording.lastMenu[2].enabled);
    // Without TPM_RETURNCMD the choice reaches the owner through OnCommand, but only once events
    // are processed.
    menu.TrackPopupMenu(0, 0, 0, &owner);
    EXPECT_EQ(owner.last, 0u);  // posted, not sent
    QCoreApplication::processEvents();
    EXPECT_EQ(owner.last, 41u);
}

// The real sound service has a backend here: QSoundEffect loads a WAV file
// without a sound device being needed for the load.
TEST(SoundBackend, QSoundEffectLoadsAWaveFile) {
    const std::string wave = std::string(OSTIV_BINARY_DIR) + "/beep-test.wav";
    {
        // 0.1 s of 8 kHz mono 8-bit silence.
        const int samples = 800;
        std::FILE* f = std::fopen(wave.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Both helpers write in the machine's byte order, which matches WAV's only on a
        // little-endian one.
        auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
        auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
        // The RIFF size leaves out its own eight-byte header: 4 for "WAVE", 24 for the format
        // chunk, 8 for the data header and 800 samples make 836.
        std::fwrite("RIFF", 1, 4, f); u32(36 + samples); std::fwrite("WAVEfmt ", 1, 8, f);
        // A 16-byte format chunk: PCM, one channel, 8000 samples and 8000 bytes a second, one byte
        // per frame, 8 bits.
        u32(16); u16(1); u16(1); u32(8000); u32(8000); u16(1); u16(8);
        std::fwrite("data", 1, 4, f); u32(samples);
        // 8-bit WAV samples are unsigned, so silence is the midpoint 128, not 0.
        for (int i = 0; i < samples; ++i) std::fputc(128, f);
        // Closing flushes the buffered bytes before the effect reads the file.
        std::fclose(f);
    }
    QSoundEffect effect;
    effect.setSource(QUrl::fromLocalFile(QString::fromStdString(wave)));
    // Loading finishes through the event loop, so the wait below pumps events; the five-second
    // limit turns a stuck load into a failed status check instead of a hang.
    QElapsedTimer timer;
    timer.start();
    while (effect.status() == QSoundEffect::Loading && timer.elapsed() < 5000) QCoreApplication::processEvents();
    EXPECT_EQ(effect.status(), QSoundEffect::Ready);
    std::remove(wave.c_str());
}
