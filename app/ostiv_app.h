#pragma once
// The application object: starts the services, reads the settings files, runs
// the main window until the operator leaves, then writes the settings back.
#include <memory>

#include "platform/ui/afx.h"

class AlarmWindowServices;
class CWnd;

class CostivApp {
public:
    CostivApp();
    ~CostivApp();
    CostivApp(const CostivApp&) = delete;
    CostivApp& operator=(const CostivApp&) = delete;

    // The whole run; FALSE in every case, so no further message loop runs.
    // Needs the QApplication, the window layer and the application's resources.
    BOOL InitInstance();
    // Whether the last run stopped at start-up (no socket).
    bool StartupFailed() const { return m_startupFailed; }

    // The main window while it runs.
    CWnd* m_pMainWnd = nullptr;

private:
    std::unique_ptr<AlarmWindowServices> m_windowServices;
    bool m_startupFailed = false;
};

extern CostivApp theApp;

// The program file's name without its folder: the application's title.
const char* AppProgramName();

// Tests replace the creation of the syslog socket (null: the real one).
void SetSyslogSocketOpenerForTest(int (*opener)());
