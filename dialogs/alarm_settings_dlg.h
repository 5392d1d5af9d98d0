#pragma once
// The seventeen alarm thresholds with their channels, and the buttons that set
// up the ring, mail and SMS channels.
#include "core/cstring.h"
#include "core/records.h"
#include "core/settings.h"
#include "platform/ui/dialog.h"

class CDialog_Notify : public CDialog {
public:
    CDialog_Notify();

    // Threshold texts (any text; the checks parse them) and channel numbers
    // (0 ignore, 1 flash, 2 ring, 3 mail, 4 SMS; -1 none chosen).
    CString m_GlobalFlow;  int m_GlobalFlowMode = 0;
    CString m_GlobalPPS;   int m_GlobalPPSMode = 0;
    CString m_GlobalLink;  int m_GlobalLinkMode = 0;
    CString m_DeviceFlow;  int m_DeviceFlowMode = 0;
    CString m_DevicePPS;   int m_DevicePPSMode = 0;
    CString m_DeviceLink;  int m_DeviceLinkMode = 0;
    CString m_HostFlow;    int m_HostFlowMode = 0;
    CString m_HostPPS;     int m_HostPPSMode = 0;
    CString m_HostLink;    int m_HostLinkMode = 0;
    CString m_AttackNotify[RATE_COUNT];
    int m_AttackNotifyMode[RATE_COUNT] = {};

    // The opener's copies between the settings and the members (texts cut at 255).
    void LoadSettings(const Settings& s);
    void StoreSettings(Settings& s) const;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    // Each opens its channel dialog and, on OK, writes its settings at once.
    void OnBnClickedRing();
    void OnBnClickedMail();
    void OnBnClickedSms();
    void OnBnClickedOk();
};

// The channel names, in channel-number order.
extern const char* const kNotifyModeNames[5];
