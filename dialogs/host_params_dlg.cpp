/*
 * Edits the per-address limits in g_HostConfigs, for one address or a range written with a dash.
 * DoDataExchange turns m_config and m_rangeEnd into text and back, showing unset values as blank
 * fields. Selecting a row loads its record into the form, the set button copies the form to each
 * address of the range, and delete removes the selected rows. Changes reach the store at once.
 * Addresses are kept in network byte order and converted to host order for comparing and counting.
 */
#include "dialogs/host_params_dlg.h"

#include <arpa/inet.h>

#include <cstdint>

#include "core/address.h"
#include "core/number.h"
#include "core/stores.h"

namespace {

// The rate fields take consecutive ids from IDC_RATE0. Eight of them use 1057 to 1064, so a ninth
// would collide with IDC_LIST.
enum : int {
    IDC_ADDRESS = 1010, IDC_NETMASK = 1126, IDC_FLOW = 1007, IDC_PPS = 1052, IDC_LINK = 1009,
    IDC_DIVISION = 1013, IDC_NEXTHOP = 1012, IDC_RELEASE = 1014, IDC_RATE0 = 1057,
    IDC_LIST = 1065, IDC_DELETE = 1067,
};

const char* const kMsgRangeTooLarge = "地址范围过大，一次最多设置65536个地址";

// Both values read the same in either byte order, so callers need not convert. All ones is also
// what inet_addr returns for text it cannot parse.
bool IsNoAddress(uint32_t a) { return a == 0 || a == 0xFFFFFFFFu; }

std::vector<ControlTemplate> BuildControls() {
    std::vector<ControlTemplate> c = {
        {ControlKind::GroupBox, -1, "主机触发参数", 12, 6, 168, 168},
    };
    struct Row { const char* label; int id; const char* unit; };
    static const Row kMain[] = {
        {"主机地址", IDC_ADDRESS, nullptr}, {"子网掩码", IDC_NETMASK, nullptr},
        {"流量报警", IDC_FLOW, "Mbps"},     {"报文报警", IDC_PPS, "pps"},
        {"连接报警", IDC_LINK, "个"},       {"流量牵引", IDC_DIVISION, "Mbps"},
        {"牵引出口", IDC_NEXTHOP, nullptr}, {"牵引解封", IDC_RELEASE, "秒"},
    };
    // Parallel to kMain: entry i is the top of row i, with the caption 2 units lower. Another row
    // needs an entry in both arrays and a higher loop bound.
    static const int kMainY[] = {24, 42, 60, 79, 97, 114, 132, 150};
    for (int i = 0; i < 8; ++i) {
        c.push_back({ControlKind::Static, -1, kMain[i].label, 30, kMainY[i] + 2, 40, 8});
        c.push_back({ControlKind::Edit, kMain[i].id, "", 72, kMainY[i], 67, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP});
        if (kMain[i].unit) c.push_back({ControlKind::Static, -1, kMain[i].unit, 143, kMainY[i] + 2, 30, 8});
    }
    c.push_back({ControlKind::GroupBox, -1, "攻击频率触发", 12, 180, 168, 156});
    // Captions and positions need an entry for each index below RATE_COUNT, in the order of
    // attack_notify, because DoDataExchange uses the same index for the field and the value.
    static const char* const kRates[] = {"SYN频率报警", "ACK频率报警", "UDP频率报警", "ICMP频率报警",
                                         "Frag频率报警", "NonIP频率报警", "NewTCP频率报警", "NewUDP频率报警"};
    static const int kRateY[] = {196, 214, 231, 247, 265, 282, 298, 316};
    for (int i = 0; i < RATE_COUNT; ++i) {
        c.push_back({ControlKind::Static, -1, kRates[i], 23, kRateY[i] + 2, 66, 8});
        c.push_back({ControlKind::Edit, IDC_RATE0 + i, "", 90, kRateY[i], 48, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP});
        c.push_back({ControlKind::Static, -1, i < 6 ? "pps" : "个", 142, kRateY[i] + 2, 30, 8});
    }
    c.push_back({ControlKind::GroupBox, -1, "主机参数列表", 186, 6, 186, 306});
    c.push_back({ControlKind::ListView, IDC_LIST, "", 192, 18, 174, 288, LVS_REPORT | WS_BORDER | WS_TABSTOP});
    c.push_back({ControlKind::Button, IDOK, "设置", 192, 318, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP});
    c.push_back({ControlKind::Button, IDC_DELETE, "删除", 253, 318, 50, 14, WS_TABSTOP});
    c.push_back({ControlKind::Button, IDCANCEL, "退出", 315, 318, 50, 14, WS_TABSTOP});
    return c;
}

void PutText(CDataExchange* dx, int id, const char* text) {
    if (CWnd* wnd = dx->PrepareEditCtrl(id)) wnd->SetWindowText(text);
}

// A control that cannot be found reads as empty text, just like a field left blank.
CString GetText(CDataExchange* dx, int id) {
    CString text;
    if (CWnd* wnd = dx->PrepareEditCtrl(id)) wnd->GetWindowText(text);
    return text;
}

// The argument type selects the overload and has to suit the format: double for "%.2f" here, int
// for "%d" below.
CString Formatted(const char* format, double value) {
    CString s;
    s.Format(format, value);
    return s;
}

CString Formatted(const char* format, int value) {
    CString s;
    s.Format(format, value);
    return s;
}

}  // namespace

const DialogTemplate kHostParamsTemplate = {
    148, 382, 345, "主机参数设置", "MS Shell Dlg", 8, WS_CAPTION | WS_SYSMENU, BuildControls(),
};

CDialog_HostParams::CDialog_HostParams(CWnd* parent) : CDialog(kHostParamsTemplate, parent) {
    m_config.netmask = ParseIPv4("255.255.255.0");
}

void CDialog_HostParams::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_LIST, m_list);
    HostConfig& r = m_config;
    if (!dx->m_bSaveAndValidate) {
        // Cleared first because the lines below write only values that are set; otherwise fields
        // of the record shown before would remain.
        const int ids[] = {IDC_ADDRESS, IDC_NETMASK, IDC_FLOW, IDC_PPS, IDC_LINK, IDC_DIVISION, IDC_NEXTHOP, IDC_RELEASE};
        for (int id : ids) PutText(dx, id, "");
        for (int i = 0; i < RATE_COUNT; ++i) PutText(dx, IDC_RATE0 + i, "");
        // Without an address the form stays blank, whatever else the record holds.
        if (IsNoAddress(r.address)) return;
        CString address = IpToText(r.address);
        if (!IsNoAddress(m_rangeEnd) && ntohl(m_rangeEnd) > ntohl(r.address)) {
            address += "-";
            address += IpToText(m_rangeEnd);
        }
        PutText(dx, IDC_ADDRESS, address);
        if (r.netmask != 0) PutText(dx, IDC_NETMASK, IpToText(r.netmask));
        if (r.nexthop != 0) PutText(dx, IDC_NEXTHOP, IpToText(r.nexthop));
        if (r.flow_notify > 0) PutText(dx, IDC_FLOW, Formatted("%.2f", static_cast<double>(r.flow_notify)));
        if (r.flow_division > 0) PutText(dx, IDC_DIVISION, Formatted("%.2f", static_cast<double>(r.flow_division)));
        if (r.pps_notify > 0) PutText(dx, IDC_PPS, Formatted("%d", r.pps_notify));
        if (r.link_notify > 0) PutText(dx, IDC_LINK, Formatted("%d", r.link_notify));
        if (r.release_time > 0) PutText(dx, IDC_RELEASE, Formatted("%d", r.release_time));
        for (int i = 0; i < RATE_COUNT; ++i)
            if (r.attack_notify[i] != 0) PutText(dx, IDC_RATE0 + i, Formatted("%d", r.attack_notify[i]));
        return;
    }

    const CString address = GetText(dx, IDC_ADDRESS);
    const int dash = address.Find('-');
    r.address = ParseIPv4(dash < 0 ? address.GetString() : address.Left(dash).GetString());
    m_rangeEnd = dash < 0 ? 0 : ParseIPv4(address.Mid(dash + 1));
    const CString netmask = GetText(dx, IDC_NETMASK);
    r.netmask = netmask.IsEmpty() ? ParseIPv4("255.255.255.0") : inet_addr(netmask);
    const CString nexthop = GetText(dx, IDC_NEXTHOP);
    r.nexthop = nexthop.IsEmpty() ? 0 : inet_addr(nexthop);
    r.flow_notify = ReadLeadingFloat(GetText(dx, IDC_FLOW));
    r.pps_notify = ReadLeadingInt(GetText(dx, IDC_PPS));
    r.link_notify = ReadLeadingInt(GetText(dx, IDC_LINK));
    r.flow_division = ReadLeadingFloat(GetText(dx, IDC_DIVISION));
    r.release_time = ReadLeadingInt(GetText(dx, IDC_RELEASE));
    for (int i = 0; i < RATE_COUNT; ++i) r.attack_notify[i] = ReadLeadingInt(GetText(dx, IDC_RATE0 + i));
}

BOOL CDialog_HostParams::OnInitDialog() {
    CDialog::OnInitDialog();
    m_list.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    CRect client;
    m_list.GetClientRect(&client);
    m_list.InsertColumn(0, "地址", HDF_LEFT, client.Width());
    FillParamList();
    return TRUE;
}

// IDOK is the set button here. Its handler does not end the dialog, so the form stays open for the
// next address.
const MsgMap* CDialog_HostParams::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDOK, &CDialog_HostParams::OnBnClickedSet),
        MapNotify(IDC_LIST, LVN_ITEMCHANGED, &CDialog_HostParams::OnLvnItemchangedParamList),
        MapCommand(IDC_DELETE, &CDialog_HostParams::OnBnClickedDelete),
        MapCommand(IDCANCEL, &CDialog_HostParams::OnBnClickedExit),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

void CDialog_HostParams::FillParamList() {
    m_list.DeleteAllItems();
    // Each address goes on top, so the list shows the reverse of the key order.
    for (const auto& [key, config] : g_HostConfigs) m_list.InsertItem(0, IpToText(key));
}

void CDialog_HostParams::OnBnClickedSet() {
    UpdateData(TRUE);
    if (IsNoAddress(m_config.address)) return;
    const uint32_t first = ntohl(m_config.address);
    if (IsNoAddress(m_rangeEnd) || ntohl(m_rangeEnd) < first) m_rangeEnd = m_config.address;
    const uint32_t last = ntohl(m_rangeEnd);
    // Every address of a range becomes a record and a line of hosts.ini.
    if (static_cast<uint64_t>(last) - first + 1 > kMaxRange) {
        MessageBoxOn(this, kMsgRangeTooLarge, GetAppTitle(), MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    // The form is a pattern: each address gets a copy with only the address changed, and a record
    // already stored there is replaced whole. Counting in host order makes a + 1 the next address.
    for (uint64_t a = first; a <= last; ++a) {
        HostConfig record = m_config;
        record.address = htonl(static_cast<uint32_t>(a));
        g_HostConfigs[record.address] = record;
    }
    FillParamList();
}

void CDialog_HostParams::OnLvnItemchangedParamList(NMHDR*, LRESULT* result) {
    UpdateData(TRUE);
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    // With no row selected, as after a deselection, the typed text is left alone.
    if (row >= 0) {
        auto it = g_HostConfigs.find(ParseIPv4(m_list.GetItemText(row, 0)));
        m_config = it != g_HostConfigs.end() ? it->second : HostConfig{};
        // A row stands for one address. A range end kept from an earlier entry could reappear in
        // the form and widen the next set.
        m_rangeEnd = 0;
        UpdateData(FALSE);
    }
    if (result) *result = 0;
}

void CDialog_HostParams::OnBnClickedDelete() {
    // Only the store changes during the walk, so the row numbers stay valid; the list is refilled
    // afterwards.
    for (int row = m_list.GetNextItem(-1, LVNI_SELECTED); row >= 0; row = m_list.GetNextItem(row, LVNI_SELECTED))
        g_HostConfigs.erase(ParseIPv4(m_list.GetItemText(row, 0)));
    FillParamList();
}

// Only closes the dialog; records set or deleted before stay that way.
void CDialog_HostParams::OnBnClickedExit() { CDialog::OnCancel(); }
