#pragma once
// The About box: product name and version with an OK button.
#include "platform/ui/dialog.h"

extern const DialogTemplate kAboutTemplate;

class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(CWnd* parent = nullptr) : CDialog(kAboutTemplate, parent) {}
    ~CAboutDlg() override = default;
    const MsgMap* GetMessageMap() const override { return CDialog::GetMessageMap(); }
    void DoDataExchange(CDataExchange* dx) override { CDialog::DoDataExchange(dx); }
};
