#pragma once
// The program's one window: device management, the device list, the status
// strip, the buttons that open the settings dialogs, the tray icon and the
// exit confirmation. Its timer drives the one-second evaluation.
#include <QImage>
#include <memory>

#include "app/layout_helper.h"
#include "app/multiline_list.h"
#include "core/cstring.h"
#include "platform/ui/dialog.h"

class AlarmWindowServices;
struct EvaluationDisplay;

extern const DialogTemplate kMainTemplate;

// The main window while it exists, else null.
extern HWND g_MainWnd;

// Callback message of the tray icon.
constexpr UINT WM_TRAYNOTIFY = WM_USER + 100;
// Command of the window menu's About item.
constexpr UINT IDM_ABOUTBOX = 0x10;
// The evaluation's timer.
constexpr UINT_PTR kRefreshTimer = 1;

enum : int {
    IDC_TOTAL_LABEL = 1069,
    IDC_ABNORMAL_LABEL = 1070,
    IDC_QUEUE_LABEL = 1071,
    IDC_LIST_FRAME = 1029,
    IDC_DEVICE_LIST = 1022,
    IDC_DEVICE_GROUP = 1025,
    IDC_ADDRESS = 1006,
    IDC_USERNAME = 1007,
    IDC_PASSWORD = 1005,
    IDC_DELETE = 1008,
    IDC_PARAMS = 1009,
    IDC_ALARM_SETTINGS = 1002,
    IDC_HOST_GROUPS = 1021,
    IDC_FLOW_DIVISION = 1020,
    IDC_HOST_LIST = 1004,
    IDC_HOST_PARAMS = 1010,
    IDC_VIEW_LOGS = 1003,
    // "设置" carries the cancel id, so Esc adds the device; "退出" the OK id.
    IDC_SET = IDCANCEL,
    IDC_EXIT = IDOK,
};

class CostivDlg : public CDialog {
public:
    explicit CostivDlg(CWnd* parent = nullptr);
    ~CostivDlg() override;

    // The alarm channels that show the window; told about it while it exists.
    void SetAlarmWindowServices(AlarmWindowServices* services) { m_alarmWindow = services; }

    // One evaluation pass, copied into the list and the status labels.
    void RefreshAndCheck();
    // Copies one pass's display record into the controls.
    void ShowEvaluation(const EvaluationDisplay& display);

    QImage m_hIcon;
    CMultilineList m_DeviceList;
    CString m_Address;
    CString m_UserName;
    CString m_Password;
    std::unique_ptr<LayoutHelper> m_Layout;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    void OnSysCommand(UINT id, LPARAM lParam) override;
    void OnDestroy() override;
    void OnTimer(UINT_PTR id) override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnClose() override;
    LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);

    void OnBnClickedSet();
    void OnBnClickedDelete();
    void OnBnClickedExit();
    void OnBnClickedAlarmSettings();
    void OnBnClickedFlowDivision();
    void OnBnClickedParams();
    void OnBnClickedViewLogs();
    void OnBnClickedHostList();
    void OnBnClickedHostGroupList();
    void OnBnClickedHostParams();
    void OnNMDblclkDeviceList(NMHDR* hdr, LRESULT* result);

    BOOL NotifyTrayIcon(bool add);
    bool HasTrayIcon() const { return m_trayIcon; }

private:
    void RegisterLayout();

    AlarmWindowServices* m_alarmWindow = nullptr;
    bool m_trayIcon = false;
};
