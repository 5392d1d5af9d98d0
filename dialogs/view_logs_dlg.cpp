/*
 * Shows a snapshot of the alarm list, with a one-line summary per row and the rest of the selected
 * alarm's text below. The opener calls CopyEvents before the dialog is shown, because the rows are
 * filled once, during initialisation. The snapshot is kept oldest first while rows run newest
 * first, so the selection handler converts row numbers back to positions. Saving writes the
 * snapshot, whereas clearing empties the shared list under its lock and closes the dialog.
 */
#include "dialogs/view_logs_dlg.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <QWidget>

#include "core/settings.h"
#include "core/text.h"

// Kept outside the dialog object so that the path outlives each opening of the window.
char g_LastLogSavePath[256] = {};

namespace {

constexpr int IDC_LOG_LIST = 1019;
constexpr int IDC_CLEAR = 1020;
constexpr int IDC_SAVE = 1021;
constexpr int IDC_DETAIL = 1045;
constexpr int kTimeColumnWidth = 150;
constexpr size_t kTextSize = 4096;

const DialogTemplate kTemplate = {
    138, 466, 247, "日志查看", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::GroupBox, -1, "日志列表", 6, 6, 450, 198},
        {ControlKind::ListView, IDC_LOG_LIST, "", 12, 18, 438, 84, LVS_REPORT | WS_BORDER | WS_TABSTOP},
        {ControlKind::Edit, IDC_DETAIL, "", 12, 108, 438, 90,
         ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_HSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Button, IDC_SAVE, "保存", 228, 216, 50, 18, WS_TABSTOP},
        {ControlKind::Button, IDC_CLEAR, "清除", 282, 216, 50, 18, WS_TABSTOP},
        {ControlKind::Button, IDOK, "退出", 396, 216, 50, 18, BS_DEFPUSHBUTTON | WS_TABSTOP},
    },
};

// The 24-character ctime text in local time with its line feed; empty when the
// time cannot be shown.
std::string DateText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    // ctime_r needs room for at least 26 bytes: 24 characters, the line feed and the terminator.
    char buffer[64];
    if (!ctime_r(&t, buffer)) return std::string();
    return buffer;
}

// The stored text, bounded even if it was not terminated.
std::string StoredText(const EventRecord& e) { return std::string(e.text, strnlen(e.text, sizeof e.text - 1)); }

}  // namespace

std::string EventLogFileText(const std::vector<EventRecord>& events) {
    std::string out;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        out += "----------\n事件时间：";
        // The date brings its own line feed, so together with the one that starts the next label
        // it leaves an empty line between the two.
        out += DateText(it->time);
        out += "\n事件描述：";
        out += StoredText(*it);
    }
    // Line ends as a text-mode file on the system the format came from.
    std::string crlf;
    // The extra sixteenth is only an estimate of the added carriage returns; the string grows by
    // itself if there are more.
    crlf.reserve(out.size() + out.size() / 16);
    // Going byte by byte cannot split a GBK character, as no second byte is as low as a line feed.
    // "A\nB" grows from 3 bytes to 4.
    for (char c : out) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

CDialog_ViewLogs::CDialog_ViewLogs() : CDialog(kTemplate) {}

void CDialog_ViewLogs::CopyEvents() {
    std::lock_guard<CLock> lock(g_EventsLock);
    // The lock is held just for the copy. Alarms added later do not shift the positions that the
    // rows refer to.
    m_Events.assign(g_Events.begin(), g_Events.end());
}

void CDialog_ViewLogs::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_LOG_LIST, m_List);
    DDX_Control(dx, IDC_DETAIL, m_Detail);
}

const MsgMap* CDialog_ViewLogs::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDC_CLEAR, &CDialog_ViewLogs::OnBnClickedClear),
        MapCommand(IDC_SAVE, &CDialog_ViewLogs::OnBnClickedSave),
        MapNotify(IDC_LOG_LIST, LVN_ITEMCHANGED, &CDialog_ViewLogs::OnLvnItemchangedLogList),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

BOOL CDialog_ViewLogs::OnInitDialog() {
    // The base call comes first because the controls must be attached through DoDataExchange
    // before m_List is used below.
    CDialog::OnInitDialog();
    // The list's client area lies inside its frame, which may be wider than
    // the one-pixel border the window layer reports.
    const int clientWidth = m_List.m_hWnd->contentsRect().width();
    m_List.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    m_List.InsertColumn(0, "时间", HDF_LEFT, kTimeColumnWidth);
    // The event column takes the width left over: a client area 650 pixels wide gives it 500.
    m_List.InsertColumn(1, "事件", HDF_LEFT, clientWidth - kTimeColumnWidth);

    int row = 0;
    // Walking backwards puts the newest alarm in row 0.
    for (auto it = m_Events.rbegin(); it != m_Events.rend(); ++it, ++row) {
        if (row >= m_List.GetItemCount()) m_List.InsertItem(row, "");
        m_List.SetItemText(row, 0, DateText(it->time).c_str());
        char summary[kTextSize];
        SetText(summary, StoredText(*it));
        // The text is cut at its first empty line before line feeds become spaces; the other way
        // round, the gap could no longer be found. "a\nb\n\nc" is listed as "a b", and "c" is left
        // for the detail box.
        if (char* gap = strstr(summary, "\n\n")) *gap = '\0';
        ReplaceChars(summary, "\t\r\n", ' ');
        m_List.SetItemText(row, 1, summary);
    }
    return TRUE;
}

void CDialog_ViewLogs::OnLvnItemchangedLogList(NMHDR*, LRESULT* result) {
    if (result) *result = 0;
    // The notification also arrives when a row loses its selection, so the current selection is
    // asked for instead; -1 means none.
    const int row = m_List.GetNextItem(-1, LVNI_SELECTED);
    // Turns a row into a position in m_Events. With 5 rows, row 0 is element 4 and row 4 is
    // element 0.
    const long index = static_cast<long>(m_List.GetItemCount()) - 1 - row;
    std::string text;
    size_t gap = std::string::npos;
    if (row >= 0 && index >= 0 && index < static_cast<long>(m_Events.size())) {
        text = StoredText(m_Events[static_cast<size_t>(index)]);
        gap = text.find("\n\n");
    }
    // With no selection, or an alarm without an empty line, the box is emptied so that the
    // previous alarm's details do not linger.
    if (gap == std::string::npos) {
        m_Detail.SetWindowText("");
        return;
    }
    char details[kTextSize];
    // Skips both line feeds of the gap. If nothing follows them, the view is empty, which is still
    // valid.
    SetText(details, std::string_view(text).substr(gap + 2));
    // Where the last replacements no longer fit, those line feeds stay as they are.
    ReplaceAll(details, "\n", "\r\n", sizeof details);
    m_Detail.SetWindowText(details);
}

void CDialog_ViewLogs::OnBnClickedSave() {
    CFileDialog dlg(FALSE, "log", g_LastLogSavePath, 0, "log files ( *.log )|*.log|all files ( *.* )|*.*||", this);
    if (dlg.DoModal() != IDOK) return;
    // Remembered before the file is opened, so the next save proposes this path even if opening
    // fails.
    SetText(g_LastLogSavePath, dlg.GetPathName().str());
    // Binary mode, because EventLogFileText has already produced the CR LF line ends. An existing
    // file is replaced.
    FILE* file = fopen(g_LastLogSavePath, "wb");
    if (!file) return;  // dropped without a word
    const std::string text = EventLogFileText(m_Events);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

void CDialog_ViewLogs::OnBnClickedClear() {
    {
        // The inner block releases the lock before the dialog is closed.
        std::lock_guard<CLock> lock(g_EventsLock);
        g_Events.clear();
    }
    // The rows come from m_Events, which clearing does not touch, so the window closes rather than
    // keep showing removed alarms.
    EndDialog(IDCANCEL);
}
