#pragma once
// CWnd: a window of ours over a Qt widget, with control ids, message maps,
// posted messages, timers and the handlers the dialogs and controls override.
#include <QPoint>
#include <QWidget>
#include <cstddef>
#include <map>
#include <memory>

#include "core/cstring.h"
#include "platform/ui/afx.h"
#include "platform/ui/gdi.h"

class CWnd;
class QTimer;

// One entry of a message map: (message, control id, notification code) to a handler.
struct MsgMapEntry {
    enum Kind { Command, Notify, Message };
    UINT message = 0;
    UINT id = 0;
    UINT code = 0;
    Kind kind = Command;
    void (CWnd::*command)() = nullptr;
    void (CWnd::*notify)(NMHDR*, LRESULT*) = nullptr;
    LRESULT (CWnd::*handler)(WPARAM, LPARAM) = nullptr;
};

struct MsgMap {
    const MsgMap* base;
    const MsgMapEntry* entries;
    size_t count;
};

// Entries for a class's table; T is the class that owns the handler.
template <class T>
MsgMapEntry MapCommand(UINT id, void (T::*fn)(), UINT code = BN_CLICKED) {
    MsgMapEntry e;
    e.message = WM_COMMAND; e.id = id; e.code = code; e.kind = MsgMapEntry::Command;
    e.command = static_cast<void (CWnd::*)()>(fn);
    return e;
}
template <class T>
MsgMapEntry MapNotify(UINT id, UINT code, void (T::*fn)(NMHDR*, LRESULT*)) {
    MsgMapEntry e;
    e.message = WM_NOTIFY; e.id = id; e.code = code; e.kind = MsgMapEntry::Notify;
    e.notify = static_cast<void (CWnd::*)(NMHDR*, LRESULT*)>(fn);
    return e;
}
template <class T>
MsgMapEntry MapMessage(UINT message, LRESULT (T::*fn)(WPARAM, LPARAM)) {
    MsgMapEntry e;
    e.message = message; e.kind = MsgMapEntry::Message;
    e.handler = static_cast<LRESULT (CWnd::*)(WPARAM, LPARAM)>(fn);
    return e;
}

class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    static CWnd* FromHandle(HWND hwnd);

    // A plain child window of ours (parent coordinates in client pixels).
    BOOL Create(const char* className, const char* windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    // Takes over an existing widget (a template's control), then PreSubclassWindow.
    BOOL SubclassWindow(HWND hwnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND Detach();
    BOOL DestroyWindow();

    virtual const MsgMap* GetMessageMap() const;
    virtual void PreSubclassWindow() {}

    // Messages: SendMessage runs the handler now; PostMessage queues it on the
    // user-interface thread and may be called from any thread.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);

    // Geometry: client rectangles start at 0,0 inside the border; window
    // rectangles are in screen coordinates.
    void GetClientRect(RECT* rect) const;
    void GetWindowRect(RECT* rect) const;
    void ScreenToClient(RECT* rect) const;
    void ScreenToClient(POINT* point) const;
    void ClientToScreen(POINT* point) const;
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void MoveWindow(const RECT* rect, BOOL repaint = TRUE) {
        MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
    }
    QPoint ClientOrigin() const;

    CWnd* GetParent() const;
    CWnd* GetDlgItem(int id) const;
    UINT GetDlgCtrlID() const;
    void SetDlgCtrlID(UINT id);
    DWORD GetStyle() const;
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);

    void SetWindowText(const char* text);
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;
    void SetDlgItemText(int id, const char* text);
    int GetDlgItemText(int id, CString& text) const;
    void SetFont(CFont* font, BOOL redraw = TRUE);
    CFont* GetFont() const;

    BOOL ShowWindow(int cmd);
    BOOL IsIconic() const;
    BOOL BringWindowToTop();
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetFocus();
    void Invalidate(BOOL erase = TRUE);
    void InvalidateRect(const RECT* rect, BOOL erase = TRUE);
    void UpdateWindow();

    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, void* unused = nullptr);
    BOOL KillTimer(UINT_PTR id);

    // Handlers the widget forwards to.
    virtual void OnPaint();
    virtual BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    virtual void OnSize(UINT, int, int) {}
    virtual void OnTimer(UINT_PTR) {}
    virtual void OnClose() { DestroyWindow(); }
    virtual void OnDestroy() {}
    virtual void OnLButtonDown(UINT, CPoint) {}
    virtual void OnLButtonDblClk(UINT, CPoint) {}
    virtual void OnLButtonUp(UINT, CPoint) {}
    virtual void OnMouseMove(UINT, CPoint) {}
    virtual void OnRButtonDown(UINT, CPoint) {}
    virtual BOOL OnMouseWheel(UINT, short, CPoint) { return FALSE; }
    virtual void OnVScroll(UINT, UINT, class CScrollBar*) {}
    // WM_SYSCOMMAND: items of the window menu (see CDialog::GetSystemMenu).
    virtual void OnSysCommand(UINT, LPARAM) {}
    virtual void OnHScroll(UINT, UINT, class CScrollBar*) {}

protected:
    // Runs the handler for a message in this class's table, or its bases'.
    bool DispatchMap(UINT message, UINT id, UINT code, WPARAM wParam, LPARAM lParam, LRESULT* result);
    void Attach(HWND hwnd);
    // Takes a freshly made child widget as this window's own.
    BOOL AdoptNew(HWND widget, DWORD style, const RECT& rect, UINT id);
    // WM_COMMAND with this control's id and the code, sent to the parent.
    void NotifyParent(UINT code);
    // WM_NOTIFY with the record, whose header this fills in, sent to the parent.
    LRESULT NotifyParent(NMHDR* hdr, UINT code);

    // Stops every timer of the window, as destroying it does.
    void KillAllTimers();

    bool m_ownsWidget = false;
    mutable std::unique_ptr<CFont> m_fontCache;
    QMetaObject::Connection m_destroyedConnection;
};

// The widget behind windows of ours: forwards painting, sizing, mouse and
// close events to its CWnd. Border (WS_BORDER) is drawn here, outside the client area.
class WndWidget : public QWidget {
public:
    explicit WndWidget(QWidget* parent = nullptr);
    CWnd* owner = nullptr;
    bool border = false;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

// WM_COMMAND or WM_NOTIFY from a control to its parent window. Resolved from
// the widget when the control reports, so the report reaches the dialog
// whichever object has taken the control over (DDX_Control, SubclassWindow).
void NotifyParentOf(HWND control, UINT code);
LRESULT NotifyParentOf(HWND control, NMHDR* hdr, UINT code);

// Live widgets handed out as handles, so a stale handle is recognised.
BOOL IsWindow(HWND hwnd);
void RegisterHandle(HWND hwnd);
// The screen as a window: its rectangle is the whole virtual desktop.
HWND GetDesktopWindow();
BOOL GetWindowRect(HWND hwnd, RECT* rect);
HWND GetParent(HWND hwnd);
BOOL ScreenToClient(HWND hwnd, POINT* point);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// The rectangle of hwnd in the client coordinates of `space` (the desktop:
// screen coordinates); a top-level window counts by its client area. Within one
// top-level window it is computed from the places of the windows inside it,
// never from screen positions: a window manager reports a window's new size
// and its new position separately, and in either order.
BOOL GetRectIn(HWND hwnd, HWND space, RECT* rect);
// Moves hwnd to a rectangle in its parent's client coordinates (screen
// coordinates and the client area for a top-level window), without repainting.
BOOL PlaceWindow(HWND hwnd, const RECT& rect);
