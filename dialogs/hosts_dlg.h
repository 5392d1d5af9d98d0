#pragma once
// Read-only view of a list of hosts with their figures, as it was when opened.
#include <vector>

#include "core/records.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

class CDialog_Hosts : public CDialog {
public:
    CDialog_Hosts();

    std::vector<HostRate> m_Hosts;  // shown in this order; filled by the opener
    CListCtrl m_List;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    void OnLvnItemchangedHostList(NMHDR* hdr, LRESULT* result);
};
