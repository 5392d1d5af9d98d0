#pragma once
// The alarms of the event list, newest first, with the details of the selected
// one; saves them to a text file or clears the event list.
#include <vector>

#include "alarm/notify.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

// The path of the last save; the next save dialog proposes it.
extern char g_LastLogSavePath[256];

class CDialog_ViewLogs : public CDialog {
public:
    CDialog_ViewLogs();

    // A copy of g_Events (oldest first), taken by the opener under g_EventsLock.
    std::vector<EventRecord> m_Events;
    CListCtrl m_List;
    CEdit m_Detail;

    // Copies g_Events under its lock into m_Events.
    void CopyEvents();

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    void OnBnClickedClear();
    void OnBnClickedSave();
    void OnLvnItemchangedLogList(NMHDR* hdr, LRESULT* result);
};

// The save file's text for the events (oldest first in the vector), newest
// first, in GBK with CR LF line ends.
std::string EventLogFileText(const std::vector<EventRecord>& events);
