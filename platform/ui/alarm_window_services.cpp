#include "platform/ui/alarm_window_services.h"

#include <QCoreApplication>
#include <QWidget>
#include <string>
#include <sys/stat.h>

#include "platform/ui/services.h"
#include "platform/ui/wnd.h"

AlarmWindowServices::AlarmWindowServices() : m_context(std::make_unique<QObject>()) {}
AlarmWindowServices::~AlarmWindowServices() = default;

void AlarmWindowServices::SetMainWindow(HWND window) { m_window = window; }

template <class F>
void AlarmWindowServices::Post(F&& work) {
    QMetaObject::invokeMethod(m_context.get(), std::forward<F>(work), Qt::QueuedConnection);
}

void AlarmWindowServices::ShowAndFlashMainWindow() {
    Post([this] {
        QWidget* window = m_window;
        if (!window) return;
        // Through the window object, so a window hidden in the tray comes back
        // where it was.
        if (CWnd* wnd = CWnd::FromHandle(window)) wnd->ShowWindow(SW_SHOW);
        else window->show();
        UiServices().Flash(window, 3);
    });
}

void AlarmWindowServices::PlayRingLooping(const char* wavePath) {
    std::string path = wavePath ? wavePath : "";
    Post([path] {
        // A missing file plays nothing and leaves what is playing.
        struct stat st;
        if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        UiServices().StopSound();
        UiServices().PlaySoundFile(CString(path), true);
    });
}

void AlarmWindowServices::StopRing() {
    Post([] { UiServices().StopSound(); });
}
