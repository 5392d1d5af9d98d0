#pragma once
// The common controls over Qt widgets. Each sends its notifications to its
// parent window as WM_COMMAND or WM_NOTIFY, as the dialogs' message maps expect.
#include <vector>

#include "core/cstring.h"
#include "platform/ui/wnd.h"

class QScrollBar;
class QComboBox;
class QTableWidget;

class CStatic : public CWnd {
public:
    // Plain statics let clicks through to the dialog; SS_NOTIFY ones report them.
    BOOL Create(const char* text, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    void SetImage(const QImage& image);
};

// An etched frame whose top line runs through the middle of its title, the
// title at the rectangle's top-left. It lies beneath its siblings, and clicks
// go through to the dialog.
class CGroupBox : public CWnd {
public:
    BOOL Create(const char* text, DWORD style, const RECT& rect, CWnd* parent, UINT id);
};

class CButton : public CWnd {
public:
    BOOL Create(const char* text, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    int GetCheck() const;
    void SetCheck(int check);
    void SetBitmap(const CBitmap& bitmap);
};

class CEdit : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    // Limit in GBK bytes, enforced as the operator types.
    void SetLimitText(UINT bytes);
    void SetSel(int start, int end);
    void ReplaceSel(const char* text);
    void SetReadOnly(BOOL readOnly = TRUE);
};

class CComboBox : public CWnd {
public:
    // CBS_DROPDOWNLIST: a fixed list; CBS_DROPDOWN: with an edit. A box starts
    // with no selection and adding items never makes one. Selection changes
    // are reported only for the operator's choices.
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    int AddString(const char* text);
    int InsertString(int index, const char* text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    int GetLBText(int index, CString& text) const;
    int FindStringExact(int start, const char* text) const;

private:
    QComboBox* Box() const;
};

class CScrollBar : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    BOOL SetScrollInfo(const SCROLLINFO* info, BOOL redraw = TRUE);
    BOOL GetScrollInfo(SCROLLINFO* info, UINT mask = SIF_ALL) const;
    int GetScrollPos() const { return m_info.nPos; }
    bool IsVertical() const { return m_vertical; }

private:
    void Apply();
    void Report(UINT code, int position);
    QScrollBar* Bar() const;
    SCROLLINFO m_info;
    bool m_vertical = false;
};

class CHeaderCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    int GetItemCount() const { return static_cast<int>(m_items.size()); }
    int InsertItem(int index, const HDITEM* item);
    BOOL DeleteItem(int index);
    // The text pointer handed out stays valid until the item changes.
    BOOL GetItem(int index, HDITEM* item) const;
    BOOL SetItem(int index, const HDITEM* item);

    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnLButtonUp(UINT flags, CPoint point) override;

private:
    struct Item {
        int width = 0;
        CString text;
        int format = 0;
    };
    void Notify(UINT code, int index, int width);
    std::vector<Item> m_items;
    int m_tracking = -1;   // item whose divider is being dragged
    int m_trackLeft = 0;   // its left edge
};

// Report-view list: grid lines, full-row and multi-row selection, LVN_ITEMCHANGED,
// NM_DBLCLK and NM_RCLICK to the parent.
class CListCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    DWORD SetExtendedStyle(DWORD style);
    int InsertColumn(int column, const char* heading, int format = 0, int width = -1);
    int InsertItem(int index, const char* text);
    BOOL SetItemText(int index, int subItem, const char* text);
    CString GetItemText(int index, int subItem) const;
    int GetItemCount() const;
    BOOL DeleteItem(int index);
    BOOL DeleteAllItems();
    int GetNextItem(int start, UINT flags) const;
    int GetSelectedCount() const;
    BOOL SetItemState(int index, UINT state, UINT mask);
    BOOL EnsureVisible(int index, BOOL partialOk);

private:
    QTableWidget* Table() const;
    void Notify(UINT code, int item);
};
