/*
 * Edits general program settings on copies held by the dialog. LoadSettings has to run before the
 * dialog opens and StoreSettings after it ends with OK; skipping the second call on cancel leaves
 * the Settings object as it was. In between, DoDataExchange moves the members to the controls and
 * back. A further setting needs a control, a member and a line in each of these three methods.
 */
#include "dialogs/params_dlg.h"

namespace {

constexpr int IDC_QUERY_INTERVAL = 1048;
constexpr int IDC_NOTIFY_INTERVAL = 1051;
constexpr int IDC_TOP_HOSTS = 1042;
constexpr int IDC_CALC_FLOW = 1049;
constexpr int IDC_CALC_PPS = 1053;
constexpr int IDC_CALC_LINK = 1050;
constexpr int IDC_SYSLOG_SERVER = 1052;
constexpr int IDC_SEND_DELAY = 1054;

constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
// CBS_DROPDOWNLIST allows no typed text, so a choice can only come from the entries in the
// template.
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;

// The order of the combo entries is part of the stored setting: IN is 0, OUT is 1 and IN+OUT is 2,
// and TCP+UDP in the link list is 4. Moving an entry would change what saved values select.
const DialogTemplate kTemplate = {
    144, 178, 233, "参数配置", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::Static, -1, "设备查询间隔", 12, 19, 56, 10},
        {ControlKind::Edit, IDC_QUERY_INTERVAL, "", 72, 17, 70, 12, kEdit},
        {ControlKind::Static, -1, "秒", 148, 19, 20, 10},
        {ControlKind::Static, -1, "发送延时", 12, 41, 56, 10},
        {ControlKind::Edit, IDC_SEND_DELAY, "", 72, 39, 70, 12, kEdit},
        {ControlKind::Static, -1, "毫秒", 148, 41, 20, 10},
        {ControlKind::Static, -1, "重复报警间隔", 12, 62, 56, 10},
        {ControlKind::Edit, IDC_NOTIFY_INTERVAL, "", 72, 60, 70, 12, kEdit},
        {ControlKind::Static, -1, "秒", 148, 62, 20, 10},
        {ControlKind::Static, -1, "主机显示数量", 12, 86, 56, 10},
        {ControlKind::Edit, IDC_TOP_HOSTS, "", 72, 84, 70, 12, kEdit},
        {ControlKind::Static, -1, "个", 148, 86, 20, 10},
        {ControlKind::Static, -1, "流量统计方式", 12, 110, 56, 10},
        {ControlKind::ComboBox, IDC_CALC_FLOW, "", 72, 108, 94, 60, kList, nullptr, {"IN", "OUT", "IN+OUT"}},
        {ControlKind::Static, -1, "报文统计方式", 12, 134, 56, 10},
        {ControlKind::ComboBox, IDC_CALC_PPS, "", 72, 132, 94, 60, kList, nullptr, {"IN", "OUT", "IN+OUT"}},
        {ControlKind::Static, -1, "连接统计方式", 12, 158, 56, 10},
        {ControlKind::ComboBox, IDC_CALC_LINK, "", 72, 156, 94, 80, kList, nullptr,
         {"TCP in", "TCP out", "TCP", "UDP", "TCP+UDP"}},
        {ControlKind::Static, -1, "SYSLOG服务器", 12, 182, 56, 10},
        {ControlKind::Edit, IDC_SYSLOG_SERVER, "", 72, 180, 94, 12, kEdit},
        {ControlKind::Button, IDOK, "确定", 30, 203, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {ControlKind::Button, IDCANCEL, "取消", 98, 203, 50, 14, WS_TABSTOP},
    },
};

}  // namespace

CDialog_Params::CDialog_Params() : CDialog(kTemplate) {}

// Has to cover each field that StoreSettings writes; one left out here would be overwritten with
// whatever the member held before.
void CDialog_Params::LoadSettings(const Settings& s) {
    m_DeviceQueryInterval = s.DeviceQueryInterval;
    m_NotifyInterval = s.NotifyInterval;
    m_TopHosts = s.TopHosts;
    m_CalcOption_Flow = s.CalcOption_Flow;
    m_CalcOption_PPS = s.CalcOption_PPS;
    m_CalcOption_Link = s.CalcOption_Link;
    m_SyslogServer = s.SyslogServer;
    m_SendDelay = s.SendDelay;
}

void CDialog_Params::StoreSettings(Settings& s) const {
    s.DeviceQueryInterval = m_DeviceQueryInterval;
    s.NotifyInterval = m_NotifyInterval;
    s.TopHosts = m_TopHosts;
    s.CalcOption_Flow = m_CalcOption_Flow;
    s.CalcOption_PPS = m_CalcOption_PPS;
    s.CalcOption_Link = m_CalcOption_Link;
    SetText(s.SyslogServer, m_SyslogServer.str());
    s.SendDelay = m_SendDelay;
}

void CDialog_Params::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_QUERY_INTERVAL, m_DeviceQueryInterval);
    DDX_Text(dx, IDC_NOTIFY_INTERVAL, m_NotifyInterval);
    DDX_Text(dx, IDC_TOP_HOSTS, m_TopHosts);
    // The three combos exchange the zero-based position of the choice, not its text.
    DDX_CBIndex(dx, IDC_CALC_FLOW, m_CalcOption_Flow);
    DDX_CBIndex(dx, IDC_CALC_PPS, m_CalcOption_PPS);
    DDX_CBIndex(dx, IDC_CALC_LINK, m_CalcOption_Link);
    DDX_Text(dx, IDC_SYSLOG_SERVER, m_SyslogServer);
    DDX_Text(dx, IDC_SEND_DELAY, m_SendDelay);
}
