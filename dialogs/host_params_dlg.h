#pragma once
// Per-host thresholds: edits g_HostConfigs in place, one address or a whole
// range per "设置".
#include <cstdint>

#include "core/records.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

extern const DialogTemplate kHostParamsTemplate;

class CDialog_HostParams : public CDialog {
public:
    explicit CDialog_HostParams(CWnd* parent = nullptr);

    CListCtrl m_list;     // stored addresses, control 1065
    HostConfig m_config;  // the record being edited
    uint32_t m_rangeEnd = 0;  // network byte order; 0 = no range

    // The largest range one "设置" enters; above it a message and nothing stored.
    static constexpr uint32_t kMaxRange = 65536;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    void FillParamList();
    void OnBnClickedSet();
    void OnLvnItemchangedParamList(NMHDR* hdr, LRESULT* result);
    void OnBnClickedDelete();
    void OnBnClickedExit();
};
