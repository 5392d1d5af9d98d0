#pragma once
// The flow-division script editor: default script, keyword help, and a test
// run of the edited script against the routers for the address 1.1.1.1.
#include "platform/ui/dialog.h"

extern const DialogTemplate kFlowDivisionConfigTemplate;
extern const char* const kDefaultFlowDivisionScript;
extern const char* const kFlowDivisionScriptHelp;

class CDialog_FlowDivisionConfig : public CDialog {
public:
    explicit CDialog_FlowDivisionConfig(CWnd* parent = nullptr);

    // The script, CR LF line ends; marked secrets scrambled whenever the
    // edit is read. The caller stores it with StoreFlowDivisionScript.
    CString m_script;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    void OnBnClickedExample();
    void OnBnClickedTest();
    void OnBnClickedHelp();
};

// FlowDivisionParam = script, cut at 4095 bytes (never inside a GBK character).
void StoreFlowDivisionScript(const CString& script);
