/*
 * Puts Win32-style windows on top of Qt widgets, a handle being the QWidget pointer itself. A
 * registry of live widgets tells good handles from stale ones, and a dynamic property on the
 * widget leads from the handle back to the CWnd attached to it. Input, painting and closing come
 * in through WndWidget and go to its owner; commands, notifications, timers and posted messages go
 * through SendMessage to WindowProc, and from there to a virtual handler or the message maps.
 * Client coordinates start inside a one-pixel border that WndWidget may draw, so the geometry code
 * shifts by that origin. Attach has to come before calls that work through m_hWnd, and Detach or
 * the destructor undoes it.
 */
#include "platform/ui/wnd.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <set>

#include "platform/ui/gbk.h"

namespace {

// These values live on the widget or timer and not in the CWnd. Detach clears just the CWnd
// pointer, so the id and style are still there for the next object that attaches to the same
// widget.
const char* const kPropWnd = "ostivCWnd";
const char* const kPropId = "ostivId";
const char* const kPropStyle = "ostivStyle";
const char* const kPropTimer = "ostivTimer";
const char* const kPropPlace = "ostivPlace";

// Timers are children of the window's widget, so they go with it, and fire
// to whichever object owns the widget then.
QTimer* FindTimer(HWND hwnd, UINT_PTR id) {
    // The isValid check passes over QTimer children that SetTimer did not make; without it their
    // missing property would read as 0 and match id 0.
    if (!hwnd) return nullptr;
    for (QTimer* t : hwnd->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
        const QVariant v = t->property(kPropTimer);
        if (v.isValid() && v.value<quintptr>() == id) return t;
    }
    return nullptr;
}

std::set<QWidget*>& LiveHandles() {
    static std::set<QWidget*> handles;
    return handles;
}

}  // namespace

// ---- handles ----

void RegisterHandle(HWND hwnd) {
    // Attach registers again a WndWidget that its own constructor has registered. Returning early
    // on a duplicate keeps a single destroyed connection per widget, and that connection takes the
    // address out of the set.
    if (!hwnd || LiveHandles().count(hwnd)) return;
    LiveHandles().insert(hwnd);
    QObject::connect(hwnd, &QObject::destroyed, [hwnd] { LiveHandles().erase(hwnd); });
}

// Compares the pointer value without dereferencing it, so a pointer to a deleted widget may be
// passed in. Code that touches a handle from outside should make this check first.
BOOL IsWindow(HWND hwnd) { return hwnd && LiveHandles().count(hwnd) ? TRUE : FALSE; }

namespace {
QPointer<QWidget> g_desktop;
}

HWND GetDesktopWindow() {
    if (!g_desktop) {
        g_desktop = new QWidget(nullptr, Qt::Desktop);
        RegisterHandle(g_desktop);
    }
    return g_desktop;
}

// Offset from the widget's corner to its client area: 1,1 for a WndWidget with a border, 0,0 for
// other widgets and for null. MoveWindow and PlaceWindow rely on the null case for a parent.
static QPoint OriginOf(HWND hwnd) {
    auto* w = dynamic_cast<WndWidget*>(hwnd);
    return w && w->border ? QPoint(1, 1) : QPoint(0, 0);
}

// A top-level window is measured with its frame, a child by its own widget. Right and bottom are
// computed as left + width and top + height because QRect::right() is one less: a widget at 10
// that is 100 wide gives 110, where QRect::right() says 109.
BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    if (!IsWindow(hwnd) || !rect) return FALSE;
    QRect r;
    // Compared without making the desktop window, so no handle is made here.
    if (hwnd == g_desktop.data()) {
        QScreen* screen = QGuiApplication::primaryScreen();
        r = screen ? screen->virtualGeometry() : QRect();
    } else if (hwnd->isWindow()) {
        r = hwnd->frameGeometry();
    } else {
        r = QRect(hwnd->mapToGlobal(QPoint(0, 0)), hwnd->size());
    }
    *rect = CRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
    return TRUE;
}

HWND GetParent(HWND hwnd) {
    if (!IsWindow(hwnd) || hwnd->isWindow()) return nullptr;
    return hwnd->parentWidget();
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
    if (!IsWindow(hwnd) || !point) return FALSE;
    // The desktop's client coordinates are the screen coordinates, so the point is already right.
    if (hwnd == g_desktop.data()) return TRUE;
    QPoint p = hwnd->mapFromGlobal(QPoint(point->x, point->y)) - OriginOf(hwnd);
    point->x = p.x();
    point->y = p.y();
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    if (!IsWindow(hwnd)) return FALSE;
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    if (hwnd->isWindow()) {
        hwnd->move(x, y);
        hwnd->resize(width, height);
    } else {
        // Child positions are given in the parent's client area, while Qt counts from the parent's
        // corner. With a bordered parent, x = 10 becomes 11.
        QPoint o = OriginOf(hwnd->parentWidget());
        hwnd->setGeometry(x + o.x(), y + o.y(), width, height);
    }
    if (repaint) hwnd->update();
    return TRUE;
}

BOOL GetRectIn(HWND hwnd, HWND space, RECT* rect) {
    if (!IsWindow(hwnd) || !IsWindow(space) || !rect) return FALSE;
    const bool desktop = space == g_desktop.data();
    QRect r;
    if (hwnd == g_desktop.data()) {
        QScreen* screen = QGuiApplication::primaryScreen();
        r = screen ? screen->virtualGeometry() : QRect();
        if (!desktop) r.translate(-space->mapToGlobal(OriginOf(space)));
    } else if (!desktop && hwnd->window() == space->window()) {
        // Both rectangles are first expressed relative to the shared top-level window, then
        // subtracted. With hwnd at 50,60 and a bordered space at 20,20, the result starts at 50 -
        // 21 = 29 and 60 - 21 = 39. The top-level window itself counts as 0,0, as mapTo is meant
        // for a widget inside the one it is given.
        QWidget* top = space->window();
        r = QRect(hwnd == top ? QPoint(0, 0) : hwnd->mapTo(top, QPoint(0, 0)), hwnd->size());
        r.translate(-((space == top ? QPoint(0, 0) : space->mapTo(top, QPoint(0, 0))) + OriginOf(space)));
    } else {
        // Another top-level window: only screen positions relate the two.
        r = QRect(hwnd->mapToGlobal(QPoint(0, 0)), hwnd->size());
        if (!desktop) r.translate(-space->mapToGlobal(OriginOf(space)));
    }
    *rect = CRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
    return TRUE;
}

BOOL PlaceWindow(HWND hwnd, const RECT& rect) {
    if (!IsWindow(hwnd)) return FALSE;
    // Takes back what GetRectIn returns for the parent, or for the desktop if hwnd is top-level:
    // the border subtracted there is added here. For a top-level window setGeometry places the
    // area inside the frame, whereas move() in MoveWindow places the frame's corner. A reversed
    // rectangle becomes an empty one.
    const QRect r(rect.left, rect.top, std::max(0, rect.right - rect.left), std::max(0, rect.bottom - rect.top));
    if (hwnd->isWindow()) hwnd->setGeometry(r);
    else hwnd->setGeometry(r.translated(OriginOf(hwnd->parentWidget())));
    return TRUE;
}

// ---- CWnd ----

CWnd::CWnd() = default;

// If the widget died first, the destroyed connection has already cleared m_hWnd and nothing is
// left to do. Otherwise that connection goes first, since it captures this, and the timers go
// while m_hWnd is still set, because KillAllTimers needs it. The links back are cleared just where
// they still point here, as another CWnd may have attached to the widget since. Clearing owner
// before the delete keeps late widget events away from an object that is being destroyed.
CWnd::~CWnd() {
    if (!m_hWnd) return;
    QObject::disconnect(m_destroyedConnection);
    KillAllTimers();
    HWND hwnd = m_hWnd;
    m_hWnd = nullptr;
    if (auto* w = dynamic_cast<WndWidget*>(hwnd); w && w->owner == this) w->owner = nullptr;
    if (hwnd->property(kPropWnd).value<quintptr>() == reinterpret_cast<quintptr>(this))
        hwnd->setProperty(kPropWnd, QVariant());
    if (m_ownsWidget) delete hwnd;
}

// The liveness check must precede the property read, which dereferences the widget. A widget
// without an attached CWnd has no such property, which reads as 0 and so gives nullptr.
CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!IsWindow(hwnd)) return nullptr;
    return reinterpret_cast<CWnd*>(hwnd->property(kPropWnd).value<quintptr>());
}

// Requires a non-null hwnd, and an object that holds no other widget, since the handle and
// connection are overwritten. The connection resets m_hWnd when Qt deletes the widget, for
// instance along with its parent, so later calls find no window and do nothing.
void CWnd::Attach(HWND hwnd) {
    m_hWnd = hwnd;
    RegisterHandle(hwnd);
    hwnd->setProperty(kPropWnd, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
    if (auto* w = dynamic_cast<WndWidget*>(hwnd)) w->owner = this;
    m_destroyedConnection = QObject::connect(hwnd, &QObject::destroyed, [this] { m_hWnd = nullptr; });
}

// The widget survives with its id, style and running timers; the timers look up the attached CWnd
// at each tick, so they serve whichever object attaches next. Ownership is given up too, so this
// object will no longer delete the widget.
HWND CWnd::Detach() {
    HWND hwnd = m_hWnd;
    if (!hwnd) return nullptr;
    QObject::disconnect(m_destroyedConnection);
    if (auto* w = dynamic_cast<WndWidget*>(hwnd); w && w->owner == this) w->owner = nullptr;
    hwnd->setProperty(kPropWnd, QVariant());
    m_hWnd = nullptr;
    m_ownsWidget = false;
    return hwnd;
}

BOOL CWnd::Create(const char*, const char* windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (m_hWnd) return FALSE;
    auto* w = new WndWidget(parent ? parent->m_hWnd : nullptr);
    w->setProperty(kPropId, id);
    w->setProperty(kPropStyle, static_cast<uint>(style));
    w->border = (style & WS_BORDER) != 0;
    // Ownership and Attach come before the text and position, as both of those work through
    // m_hWnd. PreSubclassWindow is left to the end, so an override sees the window with its text,
    // place and state set.
    m_ownsWidget = true;
    Attach(w);
    if (windowName) SetWindowText(windowName);
    MoveWindow(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, FALSE);
    if (style & WS_VISIBLE) w->show();
    if (style & WS_DISABLED) w->setEnabled(false);
    PreSubclassWindow();
    return TRUE;
}

BOOL CWnd::AdoptNew(HWND widget, DWORD style, const RECT& rect, UINT id) {
    widget->setProperty(kPropId, id);
    widget->setProperty(kPropStyle, static_cast<uint>(style));
    m_ownsWidget = true;
    Attach(widget);
    MoveWindow(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, FALSE);
    // Hides explicitly when WS_VISIBLE is missing, because Qt shows a child together with its
    // parent unless the child was hidden by a call.
    widget->setVisible((style & WS_VISIBLE) != 0);
    if (style & WS_DISABLED) widget->setEnabled(false);
    return TRUE;
}

// The id goes in the low word and the code in the high word, and OnCommand splits them again: id
// 100 with code 2 travels as 0x00020064. Both must therefore fit in 16 bits. Nothing is sent if
// the control is a top-level window or its parent has no CWnd.
void NotifyParentOf(HWND control, UINT code) {
    if (!IsWindow(control)) return;
    if (CWnd* parent = CWnd::FromHandle(GetParent(control)))
        parent->SendMessage(WM_COMMAND, MAKEWPARAM(control->property(kPropId).toUInt(), code),
                            reinterpret_cast<LPARAM>(control));
}

// The reply is what the parent's handler stored through its result pointer; it is 0 if there is no
// parent or no handler matched.
LRESULT NotifyParentOf(HWND control, NMHDR* hdr, UINT code) {
    if (!IsWindow(control) || !hdr) return 0;
    hdr->hwndFrom = control;
    hdr->idFrom = control->property(kPropId).toUInt();
    hdr->code = code;
    CWnd* parent = CWnd::FromHandle(GetParent(control));
    return parent ? parent->SendMessage(WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr)) : 0;
}

void CWnd::NotifyParent(UINT code) { NotifyParentOf(m_hWnd, code); }

LRESULT CWnd::NotifyParent(NMHDR* hdr, UINT code) { return NotifyParentOf(m_hWnd, hdr, code); }

BOOL CWnd::SubclassWindow(HWND hwnd) {
    if (m_hWnd || !hwnd) return FALSE;
    // The former object must let go first, or its owner link and destroyed connection would still
    // refer to the widget. Its Detach drops ownership and this object does not take it, so
    // deleting the widget is left to its Qt parent.
    if (CWnd* previous = FromHandle(hwnd)) previous->Detach();
    Attach(hwnd);
    PreSubclassWindow();
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    CWnd* item = parent ? parent->GetDlgItem(static_cast<int>(id)) : nullptr;
    return item ? SubclassWindow(item->m_hWnd) : FALSE;
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    // OnDestroy runs while the handle and children are still usable. The ownership flag is read
    // before Detach, which resets it. After Detach, hiding and the later deletion no longer reach
    // this object.
    OnDestroy();
    KillAllTimers();
    const bool owned = m_ownsWidget;
    HWND hwnd = Detach();
    hwnd->hide();
    // Later, as this may run inside one of the widget's own event handlers.
    if (owned || hwnd->isWindow()) hwnd->deleteLater();
    return TRUE;
}

const MsgMap* CWnd::GetMessageMap() const {
    // The end of every chain: no entries and no base, which stops the loop in DispatchMap.
    static const MsgMap map{nullptr, nullptr, 0};
    return &map;
}

// Searches from the most derived class's table towards the base and stops at the first match, so a
// derived entry overrides a base entry for the same key. Message entries match on the message
// alone; commands and notifications also need the same id and code.
bool CWnd::DispatchMap(UINT message, UINT id, UINT code, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    for (const MsgMap* map = GetMessageMap(); map; map = map->base) {
        for (size_t i = 0; i < map->count; ++i) {
            const MsgMapEntry& e = map->entries[i];
            if (e.message != message) continue;
            if (e.kind == MsgMapEntry::Message) {
                // The Map helpers cast a T member pointer to a CWnd one. Calling it is valid
                // because the table came from this object's own GetMessageMap, so a class must
                // list just its own or inherited handlers.
                LRESULT r = (this->*e.handler)(wParam, lParam);
                if (result) *result = r;
                return true;
            }
            if (e.id != id || e.code != code) continue;
            if (e.kind == MsgMapEntry::Command) (this->*e.command)();
            else (this->*e.notify)(reinterpret_cast<NMHDR*>(lParam), result);
            return true;
        }
    }
    return false;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) { return WindowProc(message, wParam, lParam); }

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    QCoreApplication* app = QCoreApplication::instance();
    // The handle is captured instead of this, so the message goes to whichever CWnd is attached
    // when it runs. TRUE means queued, not handled. Parameters are carried as plain numbers, so
    // anything lParam points to must live until then.
    HWND hwnd = m_hWnd;
    if (!app || !hwnd) return FALSE;
    // Resolved on the user-interface thread: a window gone by then gets nothing.
    QMetaObject::invokeMethod(
        app,
        [hwnd, message, wParam, lParam] {
            if (CWnd* wnd = IsWindow(hwnd) ? FromHandle(hwnd) : nullptr) wnd->SendMessage(message, wParam, lParam);
        },
        Qt::QueuedConnection);
    return TRUE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // Timer, close and system-menu messages go straight to their virtual methods, so a MapMessage
    // entry for one of them is not consulted here. Other messages search the maps and yield 0 when
    // no entry matches.
    switch (message) {
    case WM_COMMAND: return OnCommand(wParam, lParam);
    case WM_NOTIFY: OnNotify(wParam, lParam, &result); return result;
    case WM_TIMER: OnTimer(wParam); return 0;
    case WM_CLOSE: OnClose(); return 0;
    case WM_SYSCOMMAND: OnSysCommand(static_cast<UINT>(wParam), lParam); return 0;
    default: DispatchMap(message, 0, 0, wParam, lParam, &result); return result;
    }
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    return DispatchMap(WM_COMMAND, LOWORD(wParam), HIWORD(wParam), wParam, lParam, nullptr) ? TRUE : FALSE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (!hdr) return FALSE;
    return DispatchMap(WM_NOTIFY, static_cast<UINT>(hdr->idFrom), hdr->code, 0, lParam, result) ? TRUE : FALSE;
}

QPoint CWnd::ClientOrigin() const { return OriginOf(m_hWnd); }

void CWnd::GetClientRect(RECT* rect) const {
    if (!rect) return;
    if (!m_hWnd) { *rect = CRect(); return; }
    // The border takes a pixel on each side: a bordered widget of 100 by 50 has a client area of
    // 98 by 48. The clamp covers widgets smaller than their border.
    const int b = ClientOrigin().x();
    *rect = CRect(0, 0, std::max(0, m_hWnd->width() - 2 * b), std::max(0, m_hWnd->height() - 2 * b));
}

void CWnd::GetWindowRect(RECT* rect) const {
    if (!::GetWindowRect(m_hWnd, rect) && rect) *rect = CRect();
}

void CWnd::ScreenToClient(POINT* point) const { ::ScreenToClient(m_hWnd, point); }

void CWnd::ScreenToClient(RECT* rect) const {
    if (!rect) return;
    POINT a{rect->left, rect->top}, b{rect->right, rect->bottom};
    // With no live window the points come back untouched, so the rectangle keeps its screen
    // coordinates.
    ScreenToClient(&a);
    ScreenToClient(&b);
    *rect = CRect(a.x, a.y, b.x, b.y);
}

void CWnd::ClientToScreen(POINT* point) const {
    if (!m_hWnd || !point) return;
    // The reverse of ScreenToClient: the border is added before mapping out, where the other
    // subtracts it after mapping in.
    QPoint p = m_hWnd->mapToGlobal(QPoint(point->x, point->y) + ClientOrigin());
    point->x = p.x();
    point->y = p.y();
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
    ::MoveWindow(m_hWnd, x, y, width, height, repaint);
}

// Unlike the global GetParent, this also answers for a top-level window, giving the CWnd of its Qt
// parent if there is one.
CWnd* CWnd::GetParent() const { return m_hWnd ? FromHandle(m_hWnd->parentWidget()) : nullptr; }

CWnd* CWnd::GetDlgItem(int id) const {
    if (!m_hWnd) return nullptr;
    // Searches all descendants, not just direct children, so ids should be unique within the
    // window. The isValid check keeps widgets that have no id from matching 0. A match without an
    // attached CWnd still gives nullptr.
    for (QWidget* w : m_hWnd->findChildren<QWidget*>()) {
        QVariant v = w->property(kPropId);
        if (v.isValid() && v.toInt() == id) return FromHandle(w);
    }
    return nullptr;
}

UINT CWnd::GetDlgCtrlID() const { return m_hWnd ? m_hWnd->property(kPropId).toUInt() : 0; }
void CWnd::SetDlgCtrlID(UINT id) { if (m_hWnd) m_hWnd->setProperty(kPropId, id); }

DWORD CWnd::GetStyle() const {
    if (!m_hWnd) return 0;
    // The stored visible and disabled bits may be out of date, so both are taken from the widget
    // instead. isHidden reports the widget's own state, so a child of a hidden parent can still
    // count as WS_VISIBLE.
    DWORD style = m_hWnd->property(kPropStyle).toUInt() & ~(WS_VISIBLE | WS_DISABLED);
    if (!m_hWnd->isHidden()) style |= WS_VISIBLE;
    if (!m_hWnd->isEnabled()) style |= WS_DISABLED;
    return style;
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
    if (!m_hWnd) return FALSE;
    // Bits are removed before others are added, so a bit in both arguments ends up set. Showing
    // and enabling go through ShowWindow and EnableWindow; changing those bits here does not
    // affect the widget.
    DWORD style = (m_hWnd->property(kPropStyle).toUInt() & ~remove) | add;
    m_hWnd->setProperty(kPropStyle, static_cast<uint>(style));
    if (auto* w = dynamic_cast<WndWidget*>(m_hWnd)) {
        w->border = (style & WS_BORDER) != 0;
        w->update();
    }
    return TRUE;
}

void CWnd::SetWindowText(const char* text) {
    if (!m_hWnd) return;
    // Text comes in as GBK, and the widget's class decides which property receives it. Plain-text
    // edits hold bare LF, so CR LF is folded here and restored by GetWindowText. A combo box that
    // is not editable ignores the call.
    QString s = GbkToQt(text);
    if (auto* w = qobject_cast<QLabel*>(m_hWnd)) w->setText(s);
    else if (auto* b = qobject_cast<QAbstractButton*>(m_hWnd)) b->setText(s);
    else if (auto* e = qobject_cast<QLineEdit*>(m_hWnd)) e->setText(s);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(m_hWnd)) p->setPlainText(QString(s).replace("\r\n", "\n"));
    else if (auto* g = qobject_cast<QGroupBox*>(m_hWnd)) g->setTitle(s);
    else if (auto* c = qobject_cast<QComboBox*>(m_hWnd)) { if (c->isEditable()) c->setEditText(s); }
    else m_hWnd->setWindowTitle(s);
}

void CWnd::GetWindowText(CString& text) const {
    if (!m_hWnd) { text.Empty(); return; }
    QString s;
    if (auto* w = qobject_cast<QLabel*>(m_hWnd)) s = w->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(m_hWnd)) s = b->text();
    else if (auto* e = qobject_cast<QLineEdit*>(m_hWnd)) s = e->text();
    else if (auto* p = qobject_cast<QPlainTextEdit*>(m_hWnd)) {
        // Multi-line edits hand out CR LF line ends.
        s = p->toPlainText();
        s.replace("\n", "\r\n");
    }
    else if (auto* g = qobject_cast<QGroupBox*>(m_hWnd)) s = g->title();
    else if (auto* c = qobject_cast<QComboBox*>(m_hWnd)) s = c->currentText();
    else s = m_hWnd->windowTitle();
    text = CString(QtToGbk(s));
}

int CWnd::GetWindowTextLength() const {
    // Measures the converted text, so each line break in a plain-text edit counts as two: "a", a
    // break and "b" give 4.
    CString s;
    GetWindowText(s);
    return s.GetLength();
}

void CWnd::SetDlgItemText(int id, const char* text) {
    if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

int CWnd::GetDlgItemText(int id, CString& text) const {
    // Emptied first, so a missing item yields an empty string and 0 instead of the caller's old
    // text.
    text.Empty();
    if (CWnd* item = GetDlgItem(id)) item->GetWindowText(text);
    return text.GetLength();
}

void CWnd::SetFont(CFont* font, BOOL redraw) {
    if (!m_hWnd || !font || !font->IsValid()) return;
    m_hWnd->setFont(font->GetQFont());
    if (redraw) m_hWnd->update();
}

CFont* CWnd::GetFont() const {
    if (!m_hWnd) return nullptr;
    // The font object stays owned by this CWnd and is refilled on each call, so a pointer obtained
    // earlier shows the newer font. Callers must not delete it.
    if (!m_fontCache) m_fontCache = std::make_unique<CFont>();
    m_fontCache->SetQFont(m_hWnd->font());
    return m_fontCache.get();
}

BOOL CWnd::ShowWindow(int cmd) {
    if (!m_hWnd) return FALSE;
    QWidget* w = m_hWnd;
    BOOL was = w->isHidden() ? FALSE : TRUE;
    // A hidden top-level window is mapped anew, and a window manager places
    // a new window where it likes: it comes back where it was hidden.
    if (w->isWindow() && cmd != SW_HIDE && w->isHidden()) {
        const QVariant place = w->property(kPropPlace);
        if (place.isValid()) {
            // The saved place is used once and then dropped, so a later show does not undo a move
            // made in between. A maximised or full-screen window keeps its state and is not given
            // the old rectangle.
            w->setProperty(kPropPlace, QVariant());
            if (!(w->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) w->setGeometry(place.toRect());
        }
    }
    switch (cmd) {
    case SW_HIDE:
        // normalGeometry keeps the unmaximised rectangle even when the window is maximised. The
        // isHidden check stops a second hide from replacing the place saved by the first.
        if (w->isWindow() && !w->isHidden()) w->setProperty(kPropPlace, w->normalGeometry());
        w->hide();
        break;
    case SW_MINIMIZE: w->showMinimized(); break;
    case SW_RESTORE:
        // Out of the minimised state into the one before it (maximised stays
        // maximised); a maximised window becomes normal.
        if (w->windowState() & Qt::WindowMinimized) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        else if (w->windowState() & Qt::WindowMaximized) w->setWindowState(w->windowState() & ~Qt::WindowMaximized);
        w->show();
        break;
    default: w->show(); break;
    }
    return was;
}

BOOL CWnd::IsIconic() const { return m_hWnd && m_hWnd->isMinimized() ? TRUE : FALSE; }

BOOL CWnd::BringWindowToTop() {
    if (!m_hWnd) return FALSE;
    m_hWnd->raise();
    m_hWnd->activateWindow();
    return TRUE;
}

BOOL CWnd::IsWindowVisible() const { return m_hWnd && m_hWnd->isVisible() ? TRUE : FALSE; }

BOOL CWnd::EnableWindow(BOOL enable) {
    if (!m_hWnd) return FALSE;
    // Read before the change, since the return value tells whether the window was disabled
    // beforehand.
    BOOL wasDisabled = m_hWnd->isEnabled() ? FALSE : TRUE;
    m_hWnd->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_hWnd && m_hWnd->isEnabled() ? TRUE : FALSE; }
void CWnd::SetFocus() { if (m_hWnd) m_hWnd->setFocus(Qt::OtherFocusReason); }
void CWnd::Invalidate(BOOL) { if (m_hWnd) m_hWnd->update(); }
void CWnd::InvalidateRect(const RECT* rect, BOOL) {
    if (!m_hWnd) return;
    if (!rect) { m_hWnd->update(); return; }
    // The rectangle is in client coordinates, while update() counts from the widget's corner,
    // border included.
    const QPoint o = ClientOrigin();
    m_hWnd->update(QRect(rect->left + o.x(), rect->top + o.y(), rect->right - rect->left, rect->bottom - rect->top));
}
// Paints at once, whereas Invalidate schedules a paint for the event loop.
void CWnd::UpdateWindow() { if (m_hWnd) m_hWnd->repaint(); }

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void*) {
    if (!m_hWnd) return 0;
    // Setting an id that is already running restarts that timer with the new interval instead of
    // adding a second one. The timer repeats until it is killed.
    QTimer* timer = FindTimer(m_hWnd, id);
    if (!timer) {
        HWND hwnd = m_hWnd;
        timer = new QTimer(hwnd);
        timer->setProperty(kPropTimer, QVariant::fromValue(static_cast<quintptr>(id)));
        // Captures the handle, not this, so a tick finds the CWnd attached at that moment and is
        // dropped if there is none.
        QObject::connect(timer, &QTimer::timeout, timer, [hwnd, id] {
            if (CWnd* wnd = FromHandle(hwnd)) wnd->SendMessage(WM_TIMER, id, 0);
        });
    }
    timer->start(static_cast<int>(elapse));
    return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    QTimer* timer = FindTimer(m_hWnd, id);
    if (!timer) return FALSE;
    delete timer;
    return TRUE;
}

void CWnd::KillAllTimers() {
    if (!m_hWnd) return;
    // findChildren returns a separate list, so deleting children inside the loop does not disturb
    // it. Timers without the property belong to someone else and are left running.
    for (QTimer* t : m_hWnd->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        if (t->property(kPropTimer).isValid()) delete t;
}

void CWnd::OnPaint() { CPaintDC dc(this); }

// ---- WndWidget ----

WndWidget::WndWidget(QWidget* parent) : QWidget(parent) {
    // The owner paints its whole client area; nothing is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    RegisterHandle(this);
}

void WndWidget::paintEvent(QPaintEvent*) {
    if (owner) owner->OnPaint();
    else {
        // With WA_OpaquePaintEvent set Qt does not clear the background, so a widget without an
        // owner has to fill itself.
        QPainter p(this);
        p.fillRect(rect(), palette().window());
    }
    // Drawn after the contents so they cannot cover it, and with a new painter, as Qt allows one
    // active painter per widget. The outline of drawRect ends at x + width, hence the - 1: a
    // widget 100 wide gets its right edge on pixel 99.
    if (border) {
        QPainter p(this);
        p.setPen(ToQColor(GetSysColor(COLOR_WINDOWTEXT)));
        p.drawRect(0, 0, width() - 1, height() - 1);
    }
}

void WndWidget::resizeEvent(QResizeEvent*) {
    if (!owner) return;
    // Two pixels, one per side, so OnSize reports the same size as GetClientRect.
    const int b = border ? 2 : 0;
    owner->OnSize(SIZE_RESTORED, std::max(0, width() - b), std::max(0, height() - b));
}

void WndWidget::mousePressEvent(QMouseEvent* event) {
    if (!owner) return;
    const QPoint p = event->position().toPoint() - OriginOf(this);
    if (event->button() == Qt::LeftButton) owner->OnLButtonDown(0, CPoint(p.x(), p.y()));
    else if (event->button() == Qt::RightButton) owner->OnRButtonDown(0, CPoint(p.x(), p.y()));
}

// Unless mouse tracking is turned on for the widget, Qt sends moves just while a button is held.
void WndWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!owner) return;
    const QPoint p = event->position().toPoint() - OriginOf(this);
    owner->OnMouseMove(0, CPoint(p.x(), p.y()));
}

void WndWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (!owner || event->button() != Qt::LeftButton) return;
    const QPoint p = event->position().toPoint() - OriginOf(this);
    owner->OnLButtonUp(0, CPoint(p.x(), p.y()));
}

// Qt sends this in place of the second press, so a double click gives OnLButtonDown once, then
// OnLButtonDblClk, with OnLButtonUp after each.
void WndWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!owner || event->button() != Qt::LeftButton) return;
    const QPoint p = event->position().toPoint() - OriginOf(this);
    owner->OnLButtonDblClk(0, CPoint(p.x(), p.y()));
}

void WndWidget::wheelEvent(QWheelEvent* event) {
    if (!owner) return;
    // The wheel handler gets screen coordinates, unlike the other mouse handlers, which get client
    // ones. The event is accepted whatever the handler returns, so it does not pass on to the
    // parent widget.
    const QPoint g = event->globalPosition().toPoint();
    owner->OnMouseWheel(0, static_cast<short>(event->angleDelta().y()), CPoint(g.x(), g.y()));
    event->accept();
}

void WndWidget::closeEvent(QCloseEvent* event) {
    // Refusing the event keeps Qt from hiding the window itself. OnClose decides instead, and its
    // default calls DestroyWindow; an override that does nothing keeps the window open.
    event->ignore();
    if (owner) owner->SendMessage(WM_CLOSE);
}
