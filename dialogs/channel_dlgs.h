#pragma once
// Set-up of the ring, mail and SMS alarm channels, each with a way to try it.
#include "core/cstring.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

class CDialog_SetRing : public CDialog {
public:
    CDialog_SetRing();

    CButton m_Browse;
    CButton m_Play;
    CString m_Path;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    void OnBnClickedBrowse();
    void OnBnClickedPlay();

private:
    CBitmap m_browseImage;
    CBitmap m_playImage;
};

class CDialog_SetMail : public CDialog {
public:
    CDialog_SetMail();

    CString m_Server;
    CString m_Sender;
    CString m_Receivers[4];
    CString m_UserName;
    CString m_Password;

    void DoDataExchange(CDataExchange* dx) override;
    const MsgMap* GetMessageMap() const override;

    void OnBnClickedOk();
    bool ValidateSettings();
    void OnBnClickedTest();
};

class CDialog_SetSMS : public CDialog {
public:
    CDialog_SetSMS();

    CString m_Gateway;
    CString m_Message;  // the test message only; never stored
    CString m_Address;
    CString m_Channel;
    CString m_Key;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    void OnBnClickedOk();
    void OnBnClickedTest();
};

// Test texts of the mail dialog.
extern const char* const kTestMailSubject;
extern const char* const kTestMailBody;
