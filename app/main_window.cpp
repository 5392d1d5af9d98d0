/*
 * Runs the main window: a timer starts an evaluation every second and its result fills the device
 * list and three labels, while the buttons add or stop devices and open the other dialogs.
 * OnInitDialog puts up the layout, the timer and the tray icon, and OnDestroy takes the timer and
 * the icon down again. Host lists are copied under their locks before a dialog shows them, so no
 * lock is held while the operator reads. Settings go into a dialog as a snapshot and come back
 * through ChangeSettings, only after OK.
 */
#include "app/main_window.h"

#include <QIcon>
#include <QPixmap>
#include <iterator>
#include <mutex>
#include <vector>

#include "alarm/evaluation.h"
#include "app/about_dlg.h"
#include "app/resources.h"
#include "core/scrambler.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/stores.h"
#include "device/device.h"
#include "dialogs/alarm_settings_dlg.h"
#include "dialogs/flow_division_dlg.h"
#include "dialogs/host_group_dlg.h"
#include "dialogs/host_params_dlg.h"
#include "dialogs/hosts_dlg.h"
#include "dialogs/params_dlg.h"
#include "dialogs/view_logs_dlg.h"
#include "platform/ui/alarm_window_services.h"
#include "platform/ui/services.h"

// Set in OnInitDialog and null again after OnDestroy, so a reader must expect null before and
// after the window's life.
HWND g_MainWnd = nullptr;

// RegisterLayout finds controls by id, which is why the labels over the three edit fields have ids
// of their own (1026 to 1028). Controls with id -1 are not in the layout and keep their place when
// the window grows.
const DialogTemplate kMainTemplate = {
    102, 457, 331, "Quenlor攻击监控软件", "新宋体", 9, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME,
    {
        {ControlKind::GroupBox, -1, "状态汇总", 6, 6, 444, 30},
        {ControlKind::Static, -1, "流量总计", 18, 18, 33, 12},
        {ControlKind::Static, IDC_TOTAL_LABEL, "", 60, 18, 84, 12, SS_CENTER | SS_SUNKEN | SS_NOTIFY},
        {ControlKind::Static, -1, "异常主机", 162, 18, 33, 12},
        {ControlKind::Static, IDC_ABNORMAL_LABEL, "", 204, 18, 84, 12, SS_CENTER | SS_SUNKEN},
        {ControlKind::Static, -1, "牵引队列", 312, 18, 33, 12},
        {ControlKind::Static, IDC_QUEUE_LABEL, "", 354, 18, 84, 12, SS_CENTER | SS_SUNKEN | SS_NOTIFY},
        {ControlKind::GroupBox, IDC_LIST_FRAME, "流量记录", 6, 48, 360, 276},
        {ControlKind::Custom, IDC_DEVICE_LIST, "", 12, 54, 352, 270, WS_TABSTOP, "CMultilineList"},
        {ControlKind::GroupBox, IDC_DEVICE_GROUP, "设备管理", 372, 42, 78, 126},
        {ControlKind::Static, 1026, "设备地址", 378, 54, 48, 11},
        {ControlKind::Edit, IDC_ADDRESS, "", 378, 66, 66, 12, ES_AUTOHSCROLL | WS_TABSTOP},
        {ControlKind::Static, 1027, "用户名", 378, 84, 48, 11},
        {ControlKind::Edit, IDC_USERNAME, "", 378, 96, 66, 12, ES_AUTOHSCROLL | WS_TABSTOP},
        {ControlKind::Static, 1028, "密码", 378, 114, 48, 11},
        {ControlKind::Edit, IDC_PASSWORD, "", 378, 126, 66, 12, ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP},
        {ControlKind::Button, IDC_SET, "设置", 384, 144, 24, 13, WS_TABSTOP},
        {ControlKind::Button, IDC_DELETE, "删除", 414, 144, 24, 13, WS_TABSTOP},
        {ControlKind::Button, IDC_PARAMS, "参数设置", 390, 174, 42, 18, WS_TABSTOP},
        {ControlKind::Button, IDC_ALARM_SETTINGS, "报警设置", 390, 192, 42, 18, WS_TABSTOP},
        {ControlKind::Button, IDC_HOST_GROUPS, "主机组列表", 390, 210, 42, 18, WS_TABSTOP},
        {ControlKind::Button, IDC_FLOW_DIVISION, "流量牵引", 390, 228, 42, 18, WS_TABSTOP},
        {ControlKind::Button, IDC_HOST_LIST, "主机列表", 390, 251, 42, 18, WS_TABSTOP},
        {ControlKind::Button, IDC_HOST_PARAMS, "主机参数", 390, 269, 42, 18, WS_TABSTOP},
        {ControlKind::Button, IDC_VIEW_LOGS, "日志查看", 390, 287, 42, 18, WS_TABSTOP},
        {ControlKind::Button, IDC_EXIT, "退出", 390, 305, 42, 18, BS_DEFPUSHBUTTON | WS_TABSTOP},
    },
};

CostivDlg::CostivDlg(CWnd* parent) : CDialog(kMainTemplate, parent), m_hIcon(LoadIconResource(kIconMain)) {}

CostivDlg::~CostivDlg() = default;

// Carries the three edit fields to or from the members, depending on the direction of dx, and ties
// m_DeviceList to its control. The length check stands right after the password's exchange because
// it applies to the field exchanged last.
void CostivDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_ADDRESS, m_Address);
    DDX_Text(dx, IDC_USERNAME, m_UserName);
    DDX_Text(dx, IDC_PASSWORD, m_Password);
    // config.ini's password form keeps at most this many bytes; a longer one
    // would be written back empty.
    DDV_MaxChars(dx, m_Password, static_cast<int>(kScrambleMaxPlain));
    DDX_Control(dx, IDC_DEVICE_LIST, m_DeviceList);
}

const MsgMap* CostivDlg::GetMessageMap() const {
    // Static, because the returned map points into this table and must outlive the call. The base
    // class's map is passed along as the parent for messages that have no entry here.
    static const MsgMapEntry entries[] = {
        MapMessage(WM_TRAYNOTIFY, &CostivDlg::OnTrayNotify),
        MapCommand(IDC_ALARM_SETTINGS, &CostivDlg::OnBnClickedAlarmSettings),
        MapCommand(IDC_FLOW_DIVISION, &CostivDlg::OnBnClickedFlowDivision),
        MapCommand(IDC_VIEW_LOGS, &CostivDlg::OnBnClickedViewLogs),
        MapCommand(IDC_SET, &CostivDlg::OnBnClickedSet),
        MapCommand(IDC_DELETE, &CostivDlg::OnBnClickedDelete),
        MapNotify(IDC_DEVICE_LIST, NM_DBLCLK, &CostivDlg::OnNMDblclkDeviceList),
        MapCommand(IDC_HOST_LIST, &CostivDlg::OnBnClickedHostList),
        MapCommand(IDC_PARAMS, &CostivDlg::OnBnClickedParams),
        MapCommand(IDC_HOST_PARAMS, &CostivDlg::OnBnClickedHostParams),
        MapCommand(IDC_EXIT, &CostivDlg::OnBnClickedExit),
        MapCommand(IDC_HOST_GROUPS, &CostivDlg::OnBnClickedHostGroupList),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

BOOL CostivDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    const char* about = LoadAppString(kStringAboutBox);
    // The item sends IDM_ABOUTBOX, which OnSysCommand answers. Without a system menu or a text for
    // the item, the window simply goes without it.
    if (CMenu* menu = GetSystemMenu(FALSE); menu && about[0]) {
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
    }

    if (!m_hIcon.isNull()) m_hWnd->setWindowIcon(QIcon(QPixmap::fromImage(m_hIcon)));
    g_MainWnd = m_hWnd;
    if (m_alarmWindow) m_alarmWindow->SetMainWindow(m_hWnd);
    // Records the distances as they are now, so it has to run while the controls still stand where
    // the template put them. An OnSize that comes earlier finds m_Layout null and moves nothing.
    RegisterLayout();

    m_DeviceList.SetSize(3, 0);
    const char* titles[3] = {"设备信息", "当前状态", "详细统计"};
    const int widths[3] = {150, 150, 220};
    for (int c = 0; c < 3; ++c) {
        m_DeviceList.SetColumnText(c, titles[c]);
        m_DeviceList.SetColumnWidth(c, widths[c]);
    }

    // A first pass at once, so that the list and labels are not empty until the timer first fires
    // a second later.
    RefreshAndCheck();
    SetTimer(kRefreshTimer, 1000);
    NotifyTrayIcon(true);
    return TRUE;
}

namespace {

// In registration order. All but the last two keep their size and follow the
// right border; the list's frame and the list grow both ways, their right edge
// keeping its gap to the device group, which therefore moves first.
const int kLayoutOrder[] = {IDC_DEVICE_GROUP, 1026, IDC_ADDRESS, 1027, IDC_USERNAME, 1028, IDC_PASSWORD,
                            IDC_SET, IDC_DELETE, IDC_PARAMS, IDC_ALARM_SETTINGS, IDC_HOST_GROUPS,
                            IDC_FLOW_DIVISION, IDC_HOST_LIST, IDC_HOST_PARAMS, IDC_VIEW_LOGS, IDC_EXIT,
                            IDC_LIST_FRAME, IDC_DEVICE_LIST};

bool Stretches(int id) { return id == IDC_LIST_FRAME || id == IDC_DEVICE_LIST; }

}  // namespace

// Distances are those of the template, taken in the window's client area: the
// frame that a window manager draws comes later and changes with the window's
// state, and the template knows nothing of it.
void CostivDlg::RegisterLayout() {
    m_Layout = std::make_unique<LayoutHelper>();
    CRect client;
    GetClientRect(&client);
    CWnd* groupBox = GetDlgItem(IDC_DEVICE_GROUP);
    // The list's right edge hangs on this group. Without it the layout stays empty, and Relayout
    // then moves no control.
    if (!groupBox) return;
    CRect group;
    GetRectIn(groupBox->m_hWnd, m_hWnd, &group);
    LayoutNode node;
    for (int id : kLayoutOrder) {
        CWnd* control = GetDlgItem(id);
        if (!control) continue;
        CRect r;
        GetRectIn(control->m_hWnd, m_hWnd, &r);
        // One node serves all controls, as AddControl copies it; Reset clears the anchors left
        // from the control before.
        node.Reset();
        node.window = control->m_hWnd;
        if (Stretches(id)) {
            node.left.Set(m_hWnd, LayoutAnchor::Left, r.left - client.left);
            node.top.Set(m_hWnd, LayoutAnchor::Top, r.top - client.top);
            // The gap is negative: with the list's right edge at 546 and the group's left at 558
            // it is -12. When the group has moved to 658, the edge goes to 646.
            node.right.Set(groupBox->m_hWnd, LayoutAnchor::Left, r.right - group.left);
            node.bottom.Set(m_hWnd, LayoutAnchor::Bottom, r.bottom - client.bottom);
        } else {
            // With the client's right at 900 and the control's at 880 the value is -20, so a
            // client 1000 wide puts the edge at 980. No left, width or vertical anchor is set, so
            // size and height above the bottom of the template do not enter: the control keeps its
            // size and its top.
            node.right.Set(m_hWnd, LayoutAnchor::Right, r.right - client.right);
        }
        m_Layout->AddControl(node);
    }
}

// The "::" picks the evaluation's free function; without it the method would call itself.
void CostivDlg::RefreshAndCheck() { ShowEvaluation(::RefreshAndCheck()); }

void CostivDlg::ShowEvaluation(const EvaluationDisplay& display) {
    const int rows = static_cast<int>(display.rows.size());
    // Sized first, so that each row written below exists and rows of devices that are gone
    // disappear.
    m_DeviceList.SetSize(3, rows);
    for (int row = 0; row < rows; ++row) {
        const DeviceRowDisplay& d = display.rows[static_cast<size_t>(row)];
        m_DeviceList.SetRowColor(row, d.textColor, d.backgroundColor);
        for (int column = 0; column < 3; ++column) m_DeviceList.SetItemText(column, row, d.cells[column].c_str());
    }
    SetDlgItemText(IDC_TOTAL_LABEL, display.totalLabel.c_str());
    SetDlgItemText(IDC_ABNORMAL_LABEL, display.abnormalLabel.c_str());
    SetDlgItemText(IDC_QUEUE_LABEL, display.queueLabel.c_str());
}

// Adds or removes the tray icon. m_trayIcon is true only when adding succeeded, and OnSize relies
// on it: a window hidden without an icon could not be brought back by a click.
BOOL CostivDlg::NotifyTrayIcon(bool add) {
    if (add) {
        m_trayIcon = TrayIconAdd(this, WM_TRAYNOTIFY, 1, kIconMain, "Quenlor防火墙警报器") != FALSE;
        return m_trayIcon ? TRUE : FALSE;
    }
    m_trayIcon = false;
    return TrayIconDelete();
}

void CostivDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // Windows keeps the low four bits of a system command for its own use, so they are masked off
    // before the comparison. IDM_ABOUTBOX must therefore have those bits zero.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    CDialog::OnSysCommand(id, lParam);
}

void CostivDlg::OnDestroy() {
    // The icon and the timer go first, while the window they report to still exists.
    NotifyTrayIcon(false);
    KillTimer(kRefreshTimer);
    if (m_alarmWindow) m_alarmWindow->SetMainWindow(nullptr);
    // Cleared only if it still names this window, so that another window's handle would be left
    // alone.
    if (g_MainWnd == m_hWnd) g_MainWnd = nullptr;
    CDialog::OnDestroy();
}

// The id is not looked at: a second timer on this window would run an extra evaluation at each of
// its ticks.
void CostivDlg::OnTimer(UINT_PTR id) {
    RefreshAndCheck();
    CDialog::OnTimer(id);
}

void CostivDlg::OnSize(UINT type, int cx, int cy) {
    if (type == SIZE_MINIMIZED) {
        // Into the tray; without one the window stays on the task bar, or the
        // operator could not get it back.
        if (m_trayIcon) ShowWindow(SW_HIDE);
        // Returns before Relayout, so the controls are not squeezed into the size of a minimized
        // window.
        return;
    }
    CDialog::OnSize(type, cx, cy);
    if (m_Layout) m_Layout->Relayout();
    Invalidate(TRUE);
    UpdateWindow();
}

LRESULT CostivDlg::OnTrayNotify(WPARAM, LPARAM lParam) {
    // A press of either mouse button brings the window back; other tray messages, such as mouse
    // moves, are ignored.
    if (lParam != WM_LBUTTONDOWN && lParam != WM_RBUTTONDOWN) return 0;
    // SW_SHOW undoes the hiding done in OnSize, and SW_RESTORE then undoes the minimizing.
    ShowWindow(SW_SHOW);
    ShowWindow(SW_RESTORE);
    UpdateWindow();
    UiServices().Flash(m_hWnd, 3);
    BringWindowToTop();
    // The ring of alarm channel 2 loops until it is stopped; opening the window from the tray
    // counts as having noticed it, as does a click in OnLButtonDown.
    UiServices().StopSound();
    return 0;
}

void CostivDlg::OnLButtonDown(UINT flags, CPoint point) {
    UiServices().StopSound();
    CDialog::OnLButtonDown(flags, point);
}

// The close button asks the same question as the exit button. The base class is not called, so an
// answer other than OK leaves the window open.
void CostivDlg::OnClose() { OnBnClickedExit(); }

void CostivDlg::OnBnClickedExit() {
    if (MessageBoxOn(this, "确定要退出么？", "确认", MB_OKCANCEL | MB_ICONEXCLAMATION) == IDOK) {
        RequestProgramStop();  // before the modal run unwinds: no new alarm call starts
        CDialog::OnOK();
    }
}

void CostivDlg::OnBnClickedSet() {
    // False when a field fails its check, such as a password over the limit; no device is added
    // then.
    if (!UpdateData(TRUE)) return;
    // Address and user name are required, while an empty password is accepted.
    if (m_Address.IsEmpty() || m_UserName.IsEmpty()) return;
    AddDevice(m_Address, m_UserName, m_Password);
    // Shows the change at once instead of at the next tick.
    RefreshAndCheck();
}

void CostivDlg::OnBnClickedDelete() {
    const int row = m_DeviceList.GetSelectedRow();
    if (row >= 0) {
        CString text = m_DeviceList.GetItemText(0, row);
        if (!text.IsEmpty()) {
            const int lineEnd = text.Find('\n');
            if (lineEnd >= 0) text = text.Left(lineEnd);
            StopDevices(text);
        }
    }
    // Also reached when no row is selected, in which case it only refreshes the window.
    RefreshAndCheck();
}

void CostivDlg::OnNMDblclkDeviceList(NMHDR*, LRESULT* result) {
    if (result) *result = 0;
    // The row number is used as an index into g_Devices, so the evaluation must list its rows in
    // that order.
    const int row = m_DeviceList.GetSelectedRow();
    CDialog_Hosts dialog;
    {
        // Only this thread changes the list, so the row stays valid after the copy.
        std::lock_guard<CLock> devices(g_DevicesLock);
        // Covers both no selection (-1) and a row beyond the end of the list.
        if (row < 0 || static_cast<size_t>(row) >= g_Devices.size()) return;
        DeviceInfo* device = g_Devices[static_cast<size_t>(row)];
        // Taken inside g_DevicesLock; code that needs both must keep this order, or two threads
        // could block each other. Both are released at the end of the block, before DoModal, which
        // may last as long as the operator likes.
        std::lock_guard<CLock> hosts(device->lock);
        dialog.m_Hosts = device->hosts;
    }
    dialog.DoModal();
}

void CostivDlg::OnBnClickedHostList() {
    CDialog_Hosts dialog;
    {
        // Held for the copy alone, so the dialog shows the merged hosts as they were when it was
        // opened.
        std::lock_guard<CLock> merged(g_MergedHostsLock);
        dialog.m_Hosts = g_MergedHosts;
    }
    dialog.DoModal();
}

void CostivDlg::OnBnClickedViewLogs() {
    CDialog_ViewLogs dialog;
    dialog.CopyEvents();
    dialog.DoModal();
}

void CostivDlg::OnBnClickedAlarmSettings() {
    CDialog_Notify dialog;
    dialog.LoadSettings(*CurrentSettings());
    if (dialog.DoModal() != IDOK) return;
    // On the settings as they are now: the ring, mail and SMS dialogs may
    // have changed theirs meanwhile.
    ChangeSettings([&dialog](Settings& s) { dialog.StoreSettings(s); });
}

void CostivDlg::OnBnClickedParams() {
    CDialog_Params dialog;
    dialog.LoadSettings(*CurrentSettings());
    if (dialog.DoModal() != IDOK) return;
    // StoreSettings writes into the settings current at this moment, not into the snapshot loaded
    // above, so changes made elsewhere while the dialog was open survive.
    ChangeSettings([&dialog](Settings& s) { dialog.StoreSettings(s); });
}

void CostivDlg::OnBnClickedFlowDivision() {
    CDialog_FlowDivision dialog(this);
    {
        // The snapshot is let go at the end of this block and not held through the modal run.
        auto s = CurrentSettings();
        dialog.m_trigger = s->GlobalFlowDivisionTrigger;
        dialog.m_lowerLimit = s->GlobalFlowDivisionThreshold;
        dialog.m_maxHosts = s->GlobalFlowDivisionHosts;
        dialog.m_releaseTime = s->GlobalFlowDivisionReleaseTime;
    }
    // The dialog edits a copy of the rules. They are assigned back only after OK, so Cancel drops
    // every edit made to them.
    dialog.m_rules = g_FlowDivisionRules;
    if (dialog.DoModal() != IDOK) return;
    // The script editor inside may have changed other settings meanwhile.
    ChangeSettings([&dialog](Settings& s) {
        SetText(s.GlobalFlowDivisionTrigger, dialog.m_trigger.str());
        SetText(s.GlobalFlowDivisionThreshold, dialog.m_lowerLimit.str());
        s.GlobalFlowDivisionHosts = dialog.m_maxHosts;
        s.GlobalFlowDivisionReleaseTime = dialog.m_releaseTime;
    });
    g_FlowDivisionRules = dialog.m_rules;
}

// Nothing is passed in or read back and the answer is ignored, so whatever the dialog changes it
// has to store itself. OnBnClickedHostParams works the same way.
void CostivDlg::OnBnClickedHostGroupList() {
    CDialog_HostGroup dialog(this);
    dialog.DoModal();
}

void CostivDlg::OnBnClickedHostParams() {
    CDialog_HostParams dialog(this);
    dialog.DoModal();
}
