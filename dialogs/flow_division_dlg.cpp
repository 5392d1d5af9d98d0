/*
 * Sets up traffic diversion: limits for the automatic batch, a list of per-host rules, and manual
 * diversion or release of an address. Limits and rules are edited as copies, brought in by
 * LoadSettings and handed back by StoreSettings, while the manual buttons act at once through
 * StartFlowDivision. The list of diverted addresses is refreshed every second from
 * g_FlowDivisionEntries under g_FlowDivisionLock, and selecting a row copies its entry into the
 * manual fields, ready for cancelling. Two orders matter: combo items must follow m_rules index
 * for index, and controls must be bound before they are filled.
 */
#include "dialogs/flow_division_dlg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "alarm/notify.h"
#include "core/address.h"
#include "core/hosts_groups.h"
#include "core/mono_clock.h"
#include "core/number.h"
#include "core/text.h"
#include "dialogs/script_dlg.h"
#include "flowdiv/flow_division.h"

namespace {

enum : int {
    IDC_TRIGGER = 1015, IDC_LOWER = 1019, IDC_MAX_HOSTS = 1016, IDC_RELEASE = 1017,
    IDC_RULE_COMBO = 1072, IDC_RULE_SECONDS = 1014, IDC_ADD_RULE = 1024, IDC_DELETE_RULE = 1025,
    IDC_MANUAL_ADDRESS = 1127, IDC_MANUAL_NETMASK = 1128, IDC_MANUAL_NEXTHOP = 1129, IDC_MANUAL_SECONDS = 1018,
    IDC_DIVERT = 1022, IDC_CANCEL_DIVERT = 1023, IDC_SCRIPT_CONFIG = 1068, IDC_DIVERTED_LIST = 1056,
};

constexpr UINT_PTR kRefreshTimer = 1;

bool IsNoAddress(uint32_t a) { return a == 0 || a == 0xFFFFFFFFu; }

// The combo's text: put, the first item that begins with it is chosen, else
// the text is set; read, whatever the box shows.
void ExchangeComboText(CDataExchange* dx, CComboBox& box, CString& value) {
    dx->PrepareCtrl(IDC_RULE_COMBO);
    // The box has no window until DDX_Control has bound it, so that call must come first in the
    // exchange.
    if (!box.m_hWnd) return;
    if (dx->m_bSaveAndValidate) {
        box.GetWindowText(value);
        return;
    }
    int found = -1;
    if (!value.IsEmpty()) {
        for (int i = 0; i < box.GetCount() && found < 0; ++i) {
            CString item;
            box.GetLBText(i, item);
            // With "100.00" as the value, the item "100.00 Mbps, 60 sec" matches. A full item text
            // read earlier matches as well, so reading and then putting back keeps the choice. An
            // item shorter than the value compares unequal.
            if (item.str().compare(0, value.str().size(), value.str()) == 0) found = i;
        }
    }
    // Selecting -1 clears the choice and with it the edit field, so typed text has to be set after
    // this call, not before.
    box.SetCurSel(found);
    if (found < 0) box.SetWindowText(value);
}

// Gives, for example, "100.00 Mbps, 60 sec". The threshold must stay in front with two decimals:
// OnCbnSelchangeRule finds the item again by that prefix, and OnBnClickedAddRule reads the leading
// number back out of the whole text.
CString RuleText(const FlowDivisionRule& rule) {
    CString text;
    text.Format("%.2f Mbps, %d sec", static_cast<double>(rule.threshold), rule.release_time);
    return text;
}

}  // namespace

int MaskToPrefixLength(uint32_t netmask) {
    const uint32_t mask = ntohl(netmask);
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n))) ++n;
    return n;
}

// An unset address appears as an empty field rather than as 0.0.0.0.
CString AddressToTextOrEmpty(uint32_t address) { return address == 0 ? CString() : CString(IpToText(address)); }

const DialogTemplate kFlowDivisionTemplate = {
    147, 400, 297, "流量牵引", "MS Shell Dlg", 8, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::GroupBox, -1, "批量自动牵引", 6, 6, 186, 90},
        {ControlKind::Static, -1, "全局流量", 18, 20, 40, 8},
        {ControlKind::Edit, IDC_TRIGGER, "", 60, 18, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "Mbps", 162, 20, 26, 8},
        {ControlKind::Static, -1, "牵引下限", 18, 38, 40, 8},
        {ControlKind::Edit, IDC_LOWER, "", 60, 36, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "Mbps", 162, 38, 26, 8},
        {ControlKind::Static, -1, "最大牵引", 18, 56, 40, 8},
        {ControlKind::Edit, IDC_MAX_HOSTS, "", 60, 54, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "台", 162, 56, 26, 8},
        {ControlKind::Static, -1, "解封时间", 18, 74, 40, 8},
        {ControlKind::Edit, IDC_RELEASE, "", 60, 72, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "秒", 162, 74, 26, 8},

        {ControlKind::GroupBox, -1, "单机自动牵引", 6, 102, 186, 72},
        {ControlKind::Static, -1, "单机流量", 18, 116, 40, 8},
        {ControlKind::ComboBox, IDC_RULE_COMBO, "", 60, 114, 96, 100, CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP},
        {ControlKind::Static, -1, "Mbps", 162, 116, 26, 8},
        {ControlKind::Static, -1, "解封时间", 18, 134, 40, 8},
        {ControlKind::Edit, IDC_RULE_SECONDS, "", 60, 132, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "秒", 162, 134, 26, 8},
        {ControlKind::Button, IDC_ADD_RULE, "添加", 84, 150, 36, 15, WS_TABSTOP},
        {ControlKind::Button, IDC_DELETE_RULE, "删除", 126, 150, 36, 15, WS_TABSTOP},

        {ControlKind::GroupBox, -1, "手动牵引", 6, 180, 186, 108},
        {ControlKind::Static, -1, "网络地址", 18, 194, 40, 8},
        {ControlKind::Edit, IDC_MANUAL_ADDRESS, "", 60, 192, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "子网掩码", 18, 212, 40, 8},
        {ControlKind::Edit, IDC_MANUAL_NETMASK, "", 60, 210, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "牵引出口", 18, 230, 40, 8},
        {ControlKind::Edit, IDC_MANUAL_NEXTHOP, "", 60, 228, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "解封时间", 18, 248, 40, 8},
        {ControlKind::Edit, IDC_MANUAL_SECONDS, "", 60, 246, 96, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "秒", 162, 248, 26, 8},
        {ControlKind::Button, IDC_DIVERT, "牵引", 84, 264, 36, 15, WS_TABSTOP},
        {ControlKind::Button, IDC_CANCEL_DIVERT, "取消", 126, 264, 36, 15, WS_TABSTOP},

        {ControlKind::GroupBox, -1, "已牵引列表", 198, 6, 198, 252},
        {ControlKind::ListView, IDC_DIVERTED_LIST, "", 204, 18, 186, 234, LVS_REPORT | WS_BORDER | WS_TABSTOP},
        {ControlKind::Button, IDC_SCRIPT_CONFIG, "牵引配置", 210, 270, 48, 15, WS_TABSTOP},
        {ControlKind::Button, IDOK, "确定", 282, 270, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {ControlKind::Button, IDCANCEL, "退出", 336, 270, 50, 14, WS_TABSTOP},
    },
};

CDialog_FlowDivision::CDialog_FlowDivision(CWnd* parent) : CDialog(kFlowDivisionTemplate, parent) {}

void CDialog_FlowDivision::LoadSettings(const Settings& s, const std::vector<FlowDivisionRule>& rules) {
    m_trigger = s.GlobalFlowDivisionTrigger;
    m_lowerLimit = s.GlobalFlowDivisionThreshold;
    m_maxHosts = s.GlobalFlowDivisionHosts;
    m_releaseTime = s.GlobalFlowDivisionReleaseTime;
    m_rules = rules;
    // Sorted once here and again after each addition, so the combo lists the rules in order. Rules
    // that compare equal keep their relative order.
    std::stable_sort(m_rules.begin(), m_rules.end());
}

// Replaces the caller's whole rule list, deletions included. Diversions started by hand and the
// script are not part of this; they take effect when their own buttons are used.
void CDialog_FlowDivision::StoreSettings(Settings& s, std::vector<FlowDivisionRule>& rules) const {
    SetText(s.GlobalFlowDivisionTrigger, m_trigger.str());
    SetText(s.GlobalFlowDivisionThreshold, m_lowerLimit.str());
    s.GlobalFlowDivisionHosts = m_maxHosts;
    s.GlobalFlowDivisionReleaseTime = m_releaseTime;
    rules = m_rules;
}

void CDialog_FlowDivision::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_TRIGGER, m_trigger);
    DDX_Text(dx, IDC_LOWER, m_lowerLimit);
    DDX_Text(dx, IDC_MAX_HOSTS, m_maxHosts);
    DDX_Text(dx, IDC_RELEASE, m_releaseTime);
    // Has to precede ExchangeComboText, which returns without moving anything while the box is
    // unbound.
    DDX_Control(dx, IDC_RULE_COMBO, m_ruleCombo);
    ExchangeComboText(dx, m_ruleCombo, m_ruleThreshold);
    DDX_Text(dx, IDC_RULE_SECONDS, m_ruleSeconds);
    DDX_Text(dx, IDC_MANUAL_ADDRESS, m_manualAddress);
    DDX_Text(dx, IDC_MANUAL_NETMASK, m_manualNetmask);
    DDX_Text(dx, IDC_MANUAL_NEXTHOP, m_manualNexthop);
    DDX_Text(dx, IDC_MANUAL_SECONDS, m_manualSeconds);
    DDX_Control(dx, IDC_DIVERTED_LIST, m_divertedList);
}

BOOL CDialog_FlowDivision::OnInitDialog() {
    CDialog::OnInitDialog();
    m_divertedList.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    m_divertedList.InsertColumn(0, "地址", HDF_LEFT, 150);
    m_divertedList.InsertColumn(1, "时间", HDF_LEFT, 100);
    m_divertedList.InsertColumn(2, "解封时间", HDF_LEFT, 100);
    // The timer first fires after a second, so the list is also filled directly below; otherwise
    // it would open blank.
    SetTimer(kRefreshTimer, 1000);
    FillRuleCombo();
    FillDivertedList();
    return TRUE;
}

const MsgMap* CDialog_FlowDivision::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDC_RULE_COMBO, &CDialog_FlowDivision::OnCbnSelchangeRule, CBN_SELCHANGE),
        MapCommand(IDC_ADD_RULE, &CDialog_FlowDivision::OnBnClickedAddRule),
        MapCommand(IDC_DELETE_RULE, &CDialog_FlowDivision::OnBnClickedDeleteRule),
        MapCommand(IDC_DIVERT, &CDialog_FlowDivision::OnBnClickedDivert),
        MapCommand(IDC_CANCEL_DIVERT, &CDialog_FlowDivision::OnBnClickedCancelDivert),
        MapCommand(IDC_SCRIPT_CONFIG, &CDialog_FlowDivision::OnBnClickedScriptConfig),
        MapNotify(IDC_DIVERTED_LIST, LVN_ITEMCHANGED, &CDialog_FlowDivision::OnLvnItemchangedDivertedList),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

// The id is not checked, so a second timer added to this dialog would refresh the list too.
void CDialog_FlowDivision::OnTimer(UINT_PTR id) {
    FillDivertedList();
    CDialog::OnTimer(id);
}

void CDialog_FlowDivision::OnDestroy() {
    // Stopped while the window still exists, since the timer belongs to it.
    KillTimer(kRefreshTimer);
    CDialog::OnDestroy();
}

// Adds the items in m_rules order, and the template gives the combo no CBS_SORT style, so an
// item's index is also its rule's index. ChosenRule and the delete button depend on that; call
// this after every change to m_rules.
void CDialog_FlowDivision::FillRuleCombo() {
    m_ruleCombo.ResetContent();
    for (const FlowDivisionRule& rule : m_rules) m_ruleCombo.AddString(RuleText(rule));
    // Emptying the list leaves typed text in the edit field; the refilled box shows none.
    m_ruleCombo.SetWindowText("");
}

void CDialog_FlowDivision::FillDivertedList() {
    // The seconds left are counted as the release is: on the monotonic clock.
    const int64_t now = MonotonicSeconds();
    // Rows are rewritten in place instead of being cleared, so that the selection survives the
    // refresh every second. At the end, row equals the number of entries, and surplus rows go:
    // with five rows and three entries, row 3 is deleted twice.
    int row = 0;
    {
        // The list may report a changed row at once; its handler takes the lock again.
        std::lock_guard<CLock> guard(g_FlowDivisionLock);
        for (const FlowDivisionEntry& e : g_FlowDivisionEntries) {
            if (row >= m_divertedList.GetItemCount()) m_divertedList.InsertItem(row, "");
            CString cell;
            cell.Format("%s/%d", IpToText(e.address), MaskToPrefixLength(e.netmask));
            m_divertedList.SetItemText(row, 0, cell);
            // The start is wall-clock time, meant for display, whereas the deadline is compared
            // with the monotonic clock; the two must not be mixed.
            const time_t start = static_cast<time_t>(e.start_time);
            struct tm local {};
            char when[32] = "";
            // If the conversion fails, the buffer keeps its empty string and the cell stays blank.
            if (localtime_r(&start, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
            m_divertedList.SetItemText(row, 1, when);
            // An entry past its deadline but still in the list shows 0 instead of a negative
            // number: deadline 1000 at now 1003 gives 0.
            cell.Format("%lld", static_cast<long long>(std::max<int64_t>(0, e.deadline - now)));
            m_divertedList.SetItemText(row, 2, cell);
            ++row;
        }
    }
    while (m_divertedList.GetItemCount() > row) m_divertedList.DeleteItem(row);
}

// The chosen rule; none when the operator has typed over the choice.
static int ChosenRule(CComboBox& box, size_t ruleCount) {
    const int index = box.GetCurSel();
    // Covers both no selection, which is -1, and an index beyond the rules, so callers can index
    // m_rules with any result that is not negative.
    if (index < 0 || static_cast<size_t>(index) >= ruleCount) return -1;
    CString item, text;
    box.GetLBText(index, item);
    box.GetWindowText(text);
    return item == text ? index : -1;
}

void CDialog_FlowDivision::OnCbnSelchangeRule() {
    const int index = ChosenRule(m_ruleCombo, m_rules.size());
    if (index < 0) return;
    const FlowDivisionRule& rule = m_rules[static_cast<size_t>(index)];
    // A rule of 100 Mbps and 60 seconds puts "100.00" and "60" into the members. The exchange
    // below then finds the item starting with "100.00" and selects it again.
    m_ruleThreshold.Format("%.2f", static_cast<double>(rule.threshold));
    m_ruleSeconds.Format("%d", rule.release_time);
    // Only the rule's two fields: what is typed elsewhere stays.
    CDataExchange dx(this, FALSE);
    ExchangeComboText(&dx, m_ruleCombo, m_ruleThreshold);
    DDX_Text(&dx, IDC_RULE_SECONDS, m_ruleSeconds);
}

void CDialog_FlowDivision::OnBnClickedAddRule() {
    if (!UpdateData(TRUE)) return;
    bool hasThreshold = false, hasSeconds = false;
    FlowDivisionRule rule;
    // Reads only the number at the front, so the field may hold a bare "100" or a chosen item's
    // full text. The flags tell a missing number from a typed zero.
    rule.threshold = ReadLeadingFloat(m_ruleThreshold, &hasThreshold);
    rule.release_time = ReadLeadingInt(m_ruleSeconds, &hasSeconds);
    if (hasThreshold && hasSeconds && rule.threshold > 0.0f && rule.release_time >= 1) {
        // Adding a rule that equals an existing one changes that rule's release time where it
        // stands, so no second copy appears. The order is unaffected, and only a new rule needs
        // the sort.
        auto it = std::find(m_rules.begin(), m_rules.end(), rule);
        if (it != m_rules.end()) {
            it->release_time = rule.release_time;
        } else {
            m_rules.push_back(rule);
            std::stable_sort(m_rules.begin(), m_rules.end());
        }
    }
    // Runs for rejected input too, which clears the combo's text; the seconds field keeps what was
    // typed.
    FillRuleCombo();
}

void CDialog_FlowDivision::OnBnClickedDeleteRule() {
    const int index = ChosenRule(m_ruleCombo, m_rules.size());
    if (index < 0) return;
    // Removing one element leaves the rest sorted, so refilling the combo is enough to bring the
    // indexes back in line.
    m_rules.erase(m_rules.begin() + index);
    FillRuleCombo();
}

void CDialog_FlowDivision::OnBnClickedDivert() {
    if (!UpdateData(TRUE)) return;
    const uint32_t host = ParseIPv4(m_manualAddress);
    if (IsNoAddress(host) || m_manualSeconds < 1) return;
    // The release is an absolute wall-clock time, not a duration: 300 seconds entered at 1000
    // gives 1300. It is always above zero here, which keeps it apart from the 0 that cancels.
    const int64_t release = static_cast<int64_t>(std::time(nullptr)) + m_manualSeconds;
    StartFlowDivision(host, ParseIPv4(m_manualNetmask), ParseIPv4(m_manualNexthop), release);
    Notify(CurrentSettings()->NotifyMode_HostLink, "Manually ENABLED Flow Division for host %s",
           m_manualAddress.GetString());
}

void CDialog_FlowDivision::OnBnClickedCancelDivert() {
    if (!UpdateData(TRUE)) return;
    const uint32_t host = ParseIPv4(m_manualAddress);
    if (IsNoAddress(host)) return;
    // A release time of 0 asks for the diversion to end. The target comes from the manual fields,
    // not from the list's selection, and the seconds field plays no part.
    StartFlowDivision(host, ParseIPv4(m_manualNetmask), ParseIPv4(m_manualNexthop), 0);
    Notify(CurrentSettings()->NotifyMode_HostLink, "Manually CANCELED Flow Division for host %s",
           m_manualAddress.GetString());
}

void CDialog_FlowDivision::OnLvnItemchangedDivertedList(NMHDR*, LRESULT* result) {
    if (result) *result = 0;
    // Everything typed is read into the members first, because the UpdateData(FALSE) at the end
    // writes all fields back and would otherwise overwrite unsaved input with old values.
    if (!UpdateData(TRUE)) return;
    const int row = m_divertedList.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) return;
    char address[64] = "", prefix[64] = "";
    if (ScanPatternV(m_divertedList.GetItemText(row, 0), "%/%", 64, address, prefix) != 2) return;
    FlowDivisionEntry key;
    key.address = inet_addr(address);
    key.netmask = PrefixToMask(ReadLeadingInt(prefix));
    {
        std::lock_guard<CLock> guard(g_FlowDivisionLock);
        auto it = std::find(g_FlowDivisionEntries.begin(), g_FlowDivisionEntries.end(), key);
        // The entry may have gone since the row was drawn; the manual fields then stay as they
        // are.
        if (it == g_FlowDivisionEntries.end()) return;
        m_manualAddress = AddressToTextOrEmpty(it->address);
        m_manualNetmask = AddressToTextOrEmpty(it->netmask);
        m_manualNexthop = AddressToTextOrEmpty(it->nexthop);
    }
    // Comes after the block so that this handler's own hold on the lock has ended before the
    // controls are updated.
    UpdateData(FALSE);
}

void CDialog_FlowDivision::OnBnClickedScriptConfig() {
    CDialog_FlowDivisionConfig editor(this);
    // The editor works on its own copy of the script. Its OK stores the text straight away,
    // whether or not this dialog is later confirmed.
    editor.m_script = CurrentSettings()->FlowDivisionParam;
    if (editor.DoModal() == IDOK) StoreFlowDivisionScript(editor.m_script);
}
