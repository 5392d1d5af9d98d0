#pragma once
// Channels 1 and 2 of the alarm sink on the layer's services. Callable from any
// thread: each request is posted to the user-interface thread and the caller
// never waits. Construct on the user-interface thread.
#include <QObject>
#include <QPointer>
#include <memory>

#include "alarm/channel_services.h"
#include "platform/ui/afx.h"

class AlarmWindowServices : public IAlarmWindowServices {
public:
    AlarmWindowServices();
    ~AlarmWindowServices() override;
    // The window channel 1 shows and flashes; null while there is none.
    // User-interface thread only.
    void SetMainWindow(HWND window);

    void ShowAndFlashMainWindow() override;
    void PlayRingLooping(const char* wavePath) override;
    void StopRing() override;

private:
    template <class F>
    void Post(F&& work);
    std::unique_ptr<QObject> m_context;  // posted work dies with it
    QPointer<QWidget> m_window;
};
