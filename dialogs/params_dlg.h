#pragma once
// General parameters: poll interval, script send delay, alarm repeat interval,
// hosts shown, the three calculation options and the syslog server.
#include "core/cstring.h"
#include "core/settings.h"
#include "platform/ui/dialog.h"

class CDialog_Params : public CDialog {
public:
    CDialog_Params();

    UINT m_DeviceQueryInterval = 0;  // seconds
    UINT m_NotifyInterval = 0;       // seconds
    UINT m_TopHosts = 0;
    int m_CalcOption_Flow = 0;       // list index; -1 when none is chosen
    int m_CalcOption_PPS = 0;
    int m_CalcOption_Link = 0;
    CString m_SyslogServer;
    UINT m_SendDelay = 0;            // milliseconds

    // The opener's copies between the settings and the fields.
    void LoadSettings(const Settings& s);
    void StoreSettings(Settings& s) const;

    void DoDataExchange(CDataExchange* dx) override;
};
