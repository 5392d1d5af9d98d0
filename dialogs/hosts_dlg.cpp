/*
 * Shows a fixed table of hosts with their figures. The opener fills m_Hosts before running the
 * dialog, and OnInitDialog then builds the columns and writes one row per entry in vector order.
 * Nothing here refreshes the rows later.
 */
#include "dialogs/hosts_dlg.h"

#include <cstring>
#include <string>

#include "core/address.h"

namespace {

constexpr int IDC_HOST_LIST = 1040;
constexpr int kColumnWidth = 100;

const DialogTemplate kTemplate = {
    143, 343, 224, "主机列表", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::ListView, IDC_HOST_LIST, "", 5, 11, 329, 184, LVS_REPORT | WS_BORDER | WS_TABSTOP},
        {ControlKind::Button, IDOK, "确定", 283, 201, 43, 13, BS_DEFPUSHBUTTON | WS_TABSTOP},
    },
};

}  // namespace

CDialog_Hosts::CDialog_Hosts() : CDialog(kTemplate) {}

void CDialog_Hosts::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_HOST_LIST, m_List);
}

const MsgMap* CDialog_Hosts::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapNotify(IDC_HOST_LIST, LVN_ITEMCHANGED, &CDialog_Hosts::OnLvnItemchangedHostList),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

BOOL CDialog_Hosts::OnInitDialog() {
    // Attaches m_List through the exchange, so it has to run before the columns are added.
    CDialog::OnInitDialog();
    m_List.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);

    const char* const fixed[] = {"地址", "状态", "流量", "报文频率", "连接"};
    int column = 0;
    for (const char* title : fixed) m_List.InsertColumn(column++, title, HDF_LEFT, kColumnWidth);
    // The rates follow the five fixed columns, so rate r lands in column 5 + r; the row loop below
    // relies on that offset.
    for (int r = 0; r < RATE_COUNT; ++r) {
        CString title;
        title.Format("%s频率", RateNames[r]);
        m_List.InsertColumn(column++, title, HDF_LEFT, kColumnWidth);
    }

    int row = 0;
    for (const HostRate& h : m_Hosts) {
        m_List.InsertItem(row, IpToText(h.address));
        // The length is bounded by the array size, so a status that fills the array without a
        // terminator is still read correctly.
        m_List.SetItemText(row, 1, std::string(h.status, strnlen(h.status, sizeof h.status)).c_str());
        CString text;
        text.Format("%.2f/%.2f", static_cast<double>(h.flow[0]), static_cast<double>(h.flow[1]));
        m_List.SetItemText(row, 2, text);
        text.Format("%d/%d", h.pps[0], h.pps[1]);
        m_List.SetItemText(row, 3, text);
        text.Format("%d/%d/%d", h.links[0], h.links[1], h.links[2]);
        m_List.SetItemText(row, 4, text);
        for (int r = 0; r < RATE_COUNT; ++r) {
            text.Format("%u", h.rates[r]);
            m_List.SetItemText(row, 5 + r, text);
        }
        ++row;
    }
    return TRUE;
}

// Selecting a row has no effect beyond the 0 result.
void CDialog_Hosts::OnLvnItemchangedHostList(NMHDR*, LRESULT* result) {
    if (result) *result = 0;
}
