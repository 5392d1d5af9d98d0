#pragma once
// The flow-division desk: busiest-hosts settings, single-host rules, manual
// divert and release, the diverted hosts refreshed every second, and the
// script editor.
#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/settings.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

extern const DialogTemplate kFlowDivisionTemplate;

// Leading one bits of a netmask (network byte order).
int MaskToPrefixLength(uint32_t netmask);
// Dotted address; empty for 0.
CString AddressToTextOrEmpty(uint32_t address);

class CDialog_FlowDivision : public CDialog {
public:
    explicit CDialog_FlowDivision(CWnd* parent = nullptr);

    // Filled by the opener from the settings and copied back after IDOK.
    CString m_trigger;          // GlobalFlowDivisionTrigger
    CString m_lowerLimit;       // GlobalFlowDivisionThreshold
    int m_maxHosts = 0;         // GlobalFlowDivisionHosts
    int m_releaseTime = 0;      // GlobalFlowDivisionReleaseTime
    std::vector<FlowDivisionRule> m_rules;  // g_FlowDivisionRules, threshold descending

    // The opener's copies between the settings (and the rule store) and the members.
    void LoadSettings(const Settings& s, const std::vector<FlowDivisionRule>& rules);
    void StoreSettings(Settings& s, std::vector<FlowDivisionRule>& rules) const;

    CComboBox m_ruleCombo;      // 1072
    CString m_ruleThreshold;    // the combo's text
    CString m_ruleSeconds;      // 1014
    CString m_manualAddress;    // 1127
    CString m_manualNetmask = "255.255.255.255";  // 1128
    CString m_manualNexthop;    // 1129
    int m_manualSeconds = 0;    // 1018
    CListCtrl m_divertedList;   // 1056

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;
    void OnTimer(UINT_PTR id) override;
    void OnDestroy() override;

    void FillRuleCombo();
    void FillDivertedList();
    void OnCbnSelchangeRule();
    void OnBnClickedAddRule();
    void OnBnClickedDeleteRule();
    void OnBnClickedDivert();
    void OnBnClickedCancelDivert();
    void OnLvnItemchangedDivertedList(NMHDR* hdr, LRESULT* result);
    void OnBnClickedScriptConfig();
};
