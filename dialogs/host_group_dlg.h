#pragma once
// Host groups: the list of g_HostGroups (add, edit by double click, delete
// from the context menu), and the form for one group.
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

extern const DialogTemplate kHostGroupTemplate;
extern const DialogTemplate kSetHostGroupTemplate;

// Command of the list's context menu item "删除".
constexpr UINT ID_GROUP_DELETE = 32771;

class CDialog_SetHostGroup : public CDialog {
public:
    explicit CDialog_SetHostGroup(CWnd* parent = nullptr);
    ~CDialog_SetHostGroup() override = default;

    CString m_name;         // at most 255 bytes
    int m_maxHosts = 5;
    CString m_trigger;      // Mbps, as typed
    int m_releaseTime = 100;  // seconds
    CString m_hosts;        // one address, block or range per line (CR LF)
    CString m_lowerLimit;   // Mbps, as typed

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;
    void OnBnClickedOk();
};

class CDialog_HostGroup : public CDialog {
public:
    explicit CDialog_HostGroup(CWnd* parent = nullptr);
    ~CDialog_HostGroup() override = default;

    CListCtrl m_list;  // control 1130

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    const MsgMap* GetMessageMap() const override;

    void FillGroupList();
    void OnBnClickedAdd();
    void OnNMDblclkGroupList(NMHDR* hdr, LRESULT* result);
    void OnNMRClickGroupList(NMHDR* hdr, LRESULT* result);
    void OnMenuDelete();
};
