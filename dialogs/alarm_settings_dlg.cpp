/*
 * Lets the user edit the alarm limits and the notification channel of each, for totals, devices,
 * hosts and attack rates. LoadSettings copies the settings into members, DoDataExchange links the
 * members to the controls, and StoreSettings copies them back, so the dialog works on its own copy
 * in between. The ring, mail and SMS buttons differ: each opens a further dialog whose values go
 * straight to the settings when that one is confirmed, even if this dialog is then cancelled. The
 * template, the exchange and the list filling share the same control ids and must be changed
 * together.
 */
#include "dialogs/alarm_settings_dlg.h"

#include <string>

#include "dialogs/channel_dlgs.h"

// The position in this array is the number kept as the notify mode: the fourth name is mode 3.
// Reordering the names would change what modes already stored mean.
const char* const kNotifyModeNames[5] = {"忽略", "窗口闪动", "铃声告警", "邮件通知", "短信提醒"};

namespace {

constexpr int IDC_RING = 1015;
constexpr int IDC_MAIL = 1016;
constexpr int IDC_SMS = 1017;

// The ids in edit and combo follow no pattern, so each row names both; MakeTemplate creates the
// controls from them and DoDataExchange finds them again.
struct Row {
    const char* label;
    const char* unit;
    int edit;
    int combo;
};

// The nine checks of the first group, in member order.
constexpr Row kRows[9] = {
    {"总流量报警", "Mbps", 1007, 1100}, {"总报文报警", "pps", 1052, 1115}, {"总连接报警", "个", 1009, 1101},
    {"单墙流量报警", "Mbps", 1008, 1102}, {"单墙报文报警", "pps", 1114, 1116}, {"单墙连接报警", "个", 1018, 1103},
    {"主机流量报警", "Mbps", 1010, 1104}, {"主机报文报警", "pps", 1099, 1117}, {"主机连接报警", "个", 1019, 1105},
};

// Labels and units are indexed by rate number, in the order of the rate slots that the status
// page's field table fills from kind 100 up.
constexpr const char* kRateLabels[RATE_COUNT] = {"SYN频率报警", "ACK频率报警",   "UDP频率报警",    "ICMP频率报警",
                                                 "Frag频率报警", "NonIP频率报警", "NewTCP频率报警", "NewUDP频率报警"};
constexpr const char* kRateUnits[RATE_COUNT] = {"pps", "pps", "pps", "pps", "pps", "pps", "个", "个"};
// First ids of two consecutive runs, indexed by rate number: the UDP row, number 2, has edit 1059
// and combo box 1108.
constexpr int kRateEdit = 1057;
constexpr int kRateCombo = 1106;

constexpr DWORD kEdit = WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP;
// Without CBS_SORT the list keeps the order in which names are added, which the mode numbers
// depend on.
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;

// Lays out one line of four controls in fixed columns. The texts sit 2 units lower than the edit
// to line up with its content. The labels use id -1 because no code looks them up. droppedHeight
// is the combo box's height with its list open, not that of the closed box.
void AddRow(std::vector<ControlTemplate>& controls, int y, const char* label, int labelWidth, const char* unit,
            int edit, int combo, int droppedHeight) {
    controls.push_back({ControlKind::Static, -1, label, 18, y + 2, labelWidth, 10});
    controls.push_back({ControlKind::Edit, edit, "", 78, y, 67, 12, kEdit});
    controls.push_back({ControlKind::Static, -1, unit, 162, y + 2, 24, 10});
    controls.push_back({ControlKind::ComboBox, combo, "", 192, y, 67, droppedHeight, kList});
}

DialogTemplate MakeTemplate() {
    DialogTemplate t{130, 340, 363, "告警方式设置", "新宋体", 9, WS_CAPTION | WS_SYSMENU, {}};
    auto& c = t.controls;
    c.push_back({ControlKind::GroupBox, -1, "报警条件", 6, 12, 264, 177});
    for (int k = 0; k < 9; ++k) {
        // Rows are 18 units apart: the last, k = 8, starts at 168 and its edit ends at 180, inside
        // the group box that ends at 189. Another row needs a taller box and a shift of everything
        // below.
        const Row& r = kRows[k];
        // The std::string makes this a comparison of text; == on two const char pointers would
        // compare addresses.
        const bool pps = std::string(r.unit) == "pps";
        AddRow(c, 24 + 18 * k, r.label, 54, r.unit, r.edit, r.combo, pps ? 30 : 102);
    }
    c.push_back({ControlKind::GroupBox, -1, "攻击频率", 6, 193, 264, 159});
    for (int k = 0; k < RATE_COUNT; ++k)
        AddRow(c, 209 + 18 * k, kRateLabels[k], k >= 6 ? 60 : 54, kRateUnits[k], kRateEdit + k, kRateCombo + k, 102);
    c.push_back({ControlKind::Button, IDC_RING, "铃声设定", 282, 18, 48, 16, WS_TABSTOP});
    c.push_back({ControlKind::Button, IDC_MAIL, "邮件设定", 282, 36, 48, 16, WS_TABSTOP});
    c.push_back({ControlKind::Button, IDC_SMS, "短信设定", 282, 54, 48, 16, WS_TABSTOP});
    c.push_back({ControlKind::Button, IDOK, "确定", 282, 90, 48, 16, BS_DEFPUSHBUTTON | WS_TABSTOP});
    c.push_back({ControlKind::Button, IDCANCEL, "取消", 282, 108, 48, 16, WS_TABSTOP});
    return t;
}

// Built during static initialisation, so no CDialog_Notify may be created by another source file's
// static initialiser, which could run first.
const DialogTemplate kTemplate = MakeTemplate();

}  // namespace

CDialog_Notify::CDialog_Notify() : CDialog(kTemplate) {}

// Call before the dialog is shown, since OnInitDialog fills the controls from these members.
void CDialog_Notify::LoadSettings(const Settings& s) {
    m_GlobalFlow = s.Notify_GlobalFlow;  m_GlobalFlowMode = s.NotifyMode_GlobalFlow;
    m_GlobalPPS = s.Notify_GlobalPPS;    m_GlobalPPSMode = s.NotifyMode_GlobalPPS;
    m_GlobalLink = s.Notify_GlobalLink;  m_GlobalLinkMode = s.NotifyMode_GlobalLink;
    m_DeviceFlow = s.Notify_DeviceFlow;  m_DeviceFlowMode = s.NotifyMode_DeviceFlow;
    m_DevicePPS = s.Notify_DevicePPS;    m_DevicePPSMode = s.NotifyMode_DevicePPS;
    m_DeviceLink = s.Notify_DeviceLink;  m_DeviceLinkMode = s.NotifyMode_DeviceLink;
    m_HostFlow = s.Notify_HostFlow;      m_HostFlowMode = s.NotifyMode_HostFlow;
    m_HostPPS = s.Notify_HostPPS;        m_HostPPSMode = s.NotifyMode_HostPPS;
    m_HostLink = s.Notify_HostLink;      m_HostLinkMode = s.NotifyMode_HostLink;
    for (int i = 0; i < RATE_COUNT; ++i) {
        m_AttackNotify[i] = s.AttackNotify[i];
        m_AttackNotifyMode[i] = s.AttackNotifyMode[i];
    }
}

// Reads the members, not the controls, so the user's edits must have passed through DoDataExchange
// before this is called.
void CDialog_Notify::StoreSettings(Settings& s) const {
    SetText(s.Notify_GlobalFlow, m_GlobalFlow.str());  s.NotifyMode_GlobalFlow = m_GlobalFlowMode;
    SetText(s.Notify_GlobalPPS, m_GlobalPPS.str());    s.NotifyMode_GlobalPPS = m_GlobalPPSMode;
    SetText(s.Notify_GlobalLink, m_GlobalLink.str());  s.NotifyMode_GlobalLink = m_GlobalLinkMode;
    SetText(s.Notify_DeviceFlow, m_DeviceFlow.str());  s.NotifyMode_DeviceFlow = m_DeviceFlowMode;
    SetText(s.Notify_DevicePPS, m_DevicePPS.str());    s.NotifyMode_DevicePPS = m_DevicePPSMode;
    SetText(s.Notify_DeviceLink, m_DeviceLink.str());  s.NotifyMode_DeviceLink = m_DeviceLinkMode;
    SetText(s.Notify_HostFlow, m_HostFlow.str());      s.NotifyMode_HostFlow = m_HostFlowMode;
    SetText(s.Notify_HostPPS, m_HostPPS.str());        s.NotifyMode_HostPPS = m_HostPPSMode;
    SetText(s.Notify_HostLink, m_HostLink.str());      s.NotifyMode_HostLink = m_HostLinkMode;
    for (int i = 0; i < RATE_COUNT; ++i) {
        SetText(s.AttackNotify[i], m_AttackNotify[i].str());
        s.AttackNotifyMode[i] = m_AttackNotifyMode[i];
    }
}

void CDialog_Notify::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    // Both arrays must keep the order of kRows, as only the index ties a member to its controls: k
    // = 3 joins m_DeviceFlow to edit 1008 and m_DeviceFlowMode to combo box 1102.
    CString* texts[9] = {&m_GlobalFlow, &m_GlobalPPS, &m_GlobalLink, &m_DeviceFlow, &m_DevicePPS,
                         &m_DeviceLink, &m_HostFlow,  &m_HostPPS,    &m_HostLink};
    int* modes[9] = {&m_GlobalFlowMode, &m_GlobalPPSMode, &m_GlobalLinkMode, &m_DeviceFlowMode, &m_DevicePPSMode,
                     &m_DeviceLinkMode, &m_HostFlowMode,  &m_HostPPSMode,    &m_HostLinkMode};
    for (int k = 0; k < 9; ++k) {
        DDX_Text(dx, kRows[k].edit, *texts[k]);
        DDX_CBIndex(dx, kRows[k].combo, *modes[k]);
    }
    for (int i = 0; i < RATE_COUNT; ++i) {
        DDX_Text(dx, kRateEdit + i, m_AttackNotify[i]);
        DDX_CBIndex(dx, kRateCombo + i, m_AttackNotifyMode[i]);
    }
}

BOOL CDialog_Notify::OnInitDialog() {
    CDialog::OnInitDialog();
    // The range spans the combo boxes of the nine checks and of the rates. The cast gives null for
    // an id that is no combo box, which is then passed over.
    for (int id = 1100; id <= 1117; ++id) {
        if (id == 1114) continue;  // an edit
        if (auto* box = dynamic_cast<CComboBox*>(GetDlgItem(id)))
            for (const char* name : kNotifyModeNames) box->AddString(name);
    }
    // Again, now that the lists can show the channels.
    UpdateData(FALSE);
    return TRUE;
}

// The table and map are static because the caller receives a pointer that must outlive this call.
// IDCANCEL has no entry here and is left to the base class map.
const MsgMap* CDialog_Notify::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDC_RING, &CDialog_Notify::OnBnClickedRing),
        MapCommand(IDC_MAIL, &CDialog_Notify::OnBnClickedMail),
        MapCommand(IDC_SMS, &CDialog_Notify::OnBnClickedSms),
        MapCommand(IDOK, &CDialog_Notify::OnBnClickedOk),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

void CDialog_Notify::OnBnClickedRing() {
    CDialog_SetRing dlg;
    dlg.m_Path = CurrentSettings()->Ring_Path;
    if (dlg.DoModal() != IDOK) return;
    // Reached only after the ring dialog was confirmed; the change touches the path alone.
    ChangeSettings([&](Settings& s) { SetText(s.Ring_Path, dlg.m_Path.str()); });
}

void CDialog_Notify::OnBnClickedMail() {
    CDialog_SetMail dlg;
    {
        // The block ends the life of s before DoModal, so the settings read here are not held for
        // as long as the dialog stays open.
        auto s = CurrentSettings();
        dlg.m_Server = s->Mail_Server;
        dlg.m_Sender = s->Mail_Sender;
        for (int i = 0; i < 4; ++i) dlg.m_Receivers[i] = s->Mail_Receivers[i];
        dlg.m_UserName = s->Mail_UserName;
        dlg.m_Password = s->Mail_Password;
    }
    if (dlg.DoModal() != IDOK) return;
    // Writes the mail fields only, into the settings that ChangeSettings passes in rather than the
    // ones read before the dialog opened.
    ChangeSettings([&](Settings& s) {
        SetText(s.Mail_Server, dlg.m_Server.str());
        SetText(s.Mail_Sender, dlg.m_Sender.str());
        for (int i = 0; i < 4; ++i) SetText(s.Mail_Receivers[i], dlg.m_Receivers[i].str());
        SetText(s.Mail_UserName, dlg.m_UserName.str());
        SetText(s.Mail_Password, dlg.m_Password.str());
    });
}

void CDialog_Notify::OnBnClickedSms() {
    CDialog_SetSMS dlg;
    {
        // Scoped as in the mail handler, so that s is gone before the dialog runs.
        auto s = CurrentSettings();
        dlg.m_Gateway = s->SMS_Gateway;
        dlg.m_Address = s->SMS_Address;
        dlg.m_Channel = s->SMS_Channel;
        dlg.m_Key = s->SMS_Key;
    }
    if (dlg.DoModal() != IDOK) return;
    ChangeSettings([&](Settings& s) {
        SetText(s.SMS_Gateway, dlg.m_Gateway.str());
        SetText(s.SMS_Address, dlg.m_Address.str());
        SetText(s.SMS_Channel, dlg.m_Channel.str());
        SetText(s.SMS_Key, dlg.m_Key.str());
    });
}

// Closes the dialog without storing anything itself; the limits reach the settings only through
// StoreSettings.
void CDialog_Notify::OnBnClickedOk() { CDialog::OnOK(); }
