/*
 * Runs modal dialogs from templates on Qt and moves values between controls and variables. DoModal
 * builds a widget and its controls, lets OnInitDialog load the fields through UpdateData, then
 * spins an event loop until EndDialog sets m_ended. Keys and closing come back to the owner as
 * messages; an IDOK or IDCANCEL command reaches OnOK or OnCancel through the message map.
 * UpdateData calls DoDataExchange, whose DDX and DDV helpers share the last control's id in
 * CDataExchange and abandon the pass by throwing. Window classes must be registered before a
 * dialog using them runs.
 */
#include "platform/ui/dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/gbk.h"
#include "platform/ui/services.h"

const char* const kMsgParseInt = "请输入一个整数。";
const char* const kMsgParseUInt = "请输入一个正整数。";
const char* const kMsgMaxChars = "请输入不超过 %d 个字符。";

namespace {

// Scales by a fraction and rounds to nearest, halves away from zero: 7 * 6 / 4 is 10.5 and gives
// (42 + 2) / 4 = 11, and -7 gives -11. The product is formed in 64 bits so that it cannot overflow
// int. The denominator must be positive.
int MulDiv(int value, int numerator, int denominator) {
    const long long p = static_cast<long long>(value) * numerator;
    return static_cast<int>(p >= 0 ? (p + denominator / 2) / denominator : -((-p + denominator / 2) / denominator));
}

// A function-local static is built on first use, so registrations made while other globals are
// still being initialised find a live set.
std::set<std::string>& Classes() {
    static std::set<std::string> classes;
    return classes;
}

std::map<UINT, QImage>& Icons() {
    static std::map<UINT, QImage> icons;
    return icons;
}

const char* const kPropDefault = "ostivDefaultButton";

// The dialogs whose runs are under way, innermost last.
std::vector<CDialog*>& RunningDialogs() {
    static std::vector<CDialog*> dialogs;
    return dialogs;
}

// The dialog window: keys and closing as on Windows.
class DialogWidget : public QDialog {
public:
    DialogWidget(QWidget* parent, CDialog* owner) : QDialog(parent), m_owner(owner) { RegisterHandle(this); }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The order of the tests matters little, but each handled key returns at once, so that Qt
        // does not also act on it.
        if (!m_owner) return QDialog::keyPressEvent(event);
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            m_owner->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return;
        }
        if (event->key() == Qt::Key_Space && event->modifiers() == Qt::AltModifier) {
            const QPoint p = mapToGlobal(QPoint(0, 0));
            m_owner->ShowSystemMenu(p.x(), p.y());
            return;
        }
        // Shift+Enter and the keypad's Enter count as Enter too; with Alt or Ctrl held the key
        // falls through to the plain widget handling.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            !(event->modifiers() & (Qt::AltModifier | Qt::ControlModifier))) {
            // A focused push button takes Enter; else the default button's id.
            int id = m_owner->GetDefaultButtonId();
            if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->property("ostivId").isValid())
                id = button->property("ostivId").toInt();
            m_owner->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<UINT>(id), BN_CLICKED), 0);
            return;
        }
        // Calls QWidget rather than QDialog on purpose: QDialog has its own handling of Enter and
        // Escape, which would compete with the commands sent above.
        QWidget::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        // Qt's own close is refused, so the window stays until a handler ends the dialog.
        // CDialog::OnClose turns the request into an IDCANCEL command.
        event->ignore();
        if (m_owner) m_owner->SendMessage(WM_CLOSE);
    }
    void resizeEvent(QResizeEvent*) override {
        if (m_owner) m_owner->OnSize(isMinimized() ? SIZE_MINIMIZED : SIZE_RESTORED, width(), height());
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (m_owner && event->button() == Qt::LeftButton) {
            const QPoint p = event->position().toPoint();
            m_owner->OnLButtonDown(0, CPoint(p.x(), p.y()));
        }
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (m_owner) m_owner->ShowSystemMenu(event->globalPos().x(), event->globalPos().y());
    }
    void changeEvent(QEvent* event) override {
        // Minimising is a change of window state and need not come with a resize, so it is
        // reported from here as well, with a size of 0 by 0.
        QDialog::changeEvent(event);
        if (m_owner && event->type() == QEvent::WindowStateChange && isMinimized())
            m_owner->OnSize(SIZE_MINIMIZED, 0, 0);
    }
    void reject() override {}  // Esc and closing go through the handlers above

private:
    CDialog* m_owner;
};

// Reads an optional sign and decimal digits, with spaces or tabs allowed around them and nothing
// else: " -12 " is accepted, "12a", "- 5" and a blank field are not. On failure *out keeps its
// value, which the callers count on.
bool ParseInt(const CString& text, bool isUnsigned, long long* out) {
    const char* p = text.GetString();
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!(*p >= '0' && *p <= '9')) return false;
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        // Tested after each digit, so value never grows past about ten times the limit and cannot
        // overflow 64 bits, however long the input is.
        if (value > 0xFFFFFFFFLL) return false;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return false;
    if (negative) value = -value;
    // The cap above is the unsigned one, so the signed range still needs its own test: 3000000000
    // passes the loop but is refused here unless isUnsigned is set, while -2147483648 is accepted
    // as INT_MIN. An unsigned field takes "-0" but no other negative number.
    if (isUnsigned ? (value < 0 || value > 0xFFFFFFFFLL) : (value < INT_MIN || value > INT_MAX)) return false;
    *out = value;
    return true;
}

}  // namespace

// Gives the pixel size of a base unit cell, scaled from a reference size of 8 points for the shell
// fonts and 9 for the others. At 10 points a shell font gets 8 by 16, since 60 / 8 = 7.5 and 130 /
// 8 = 16.25; another font gets 7 by 13.
BaseUnits DialogBaseUnits(const char* fontName, int pointSize) {
    const std::string name = fontName ? fontName : "";
    // A prefix test, so "MS Shell Dlg 2" is matched too.
    const bool shellDlg = name.rfind("MS Shell Dlg", 0) == 0;
    if (shellDlg) return pointSize == 8 ? BaseUnits{6, 13} : BaseUnits{MulDiv(6, pointSize, 8), MulDiv(13, pointSize, 8)};
    return pointSize == 9 ? BaseUnits{6, 12} : BaseUnits{MulDiv(6, pointSize, 9), MulDiv(12, pointSize, 9)};
}

// Horizontal units are quarters of the base width, vertical ones eighths of the base height. The
// extent is rounded apart from the origin, so equal template sizes give equal pixel sizes wherever
// they lie. With a base width of 6, x = 7 and cx = 50 give left 11 and right 11 + 75 = 86.
CRect DialogUnitsToPixels(const DialogTemplate& tmpl, int x, int y, int cx, int cy) {
    const BaseUnits b = DialogBaseUnits(tmpl.fontName, tmpl.pointSize);
    const int left = MulDiv(x, b.x, 4), top = MulDiv(y, b.y, 8);
    return CRect(left, top, left + MulDiv(cx, b.x, 4), top + MulDiv(cy, b.y, 8));
}

// Registering the same name again is harmless and still returns TRUE; only a null or empty name is
// refused.
BOOL AfxRegisterClass(const char* className) {
    if (!className || !*className) return FALSE;
    Classes().insert(className);
    return TRUE;
}

bool IsWindowClassRegistered(const char* className) { return className && Classes().count(className) > 0; }

void RegisterIconResource(UINT id, const QImage& image) { Icons()[id] = image; }

// An unknown id yields a null QImage, not an error.
QImage LoadIconResource(UINT id) {
    auto it = Icons().find(id);
    return it == Icons().end() ? QImage() : it->second;
}

// ---- CDialog ----

CDialog::CDialog(const DialogTemplate& tmpl, CWnd* parent) : m_pParentWnd(parent), m_template(tmpl) {}

// Covers a dialog whose window still exists when the object goes; after a finished DoModal the
// window has already been deleted.
CDialog::~CDialog() {
    if (m_hWnd) {
        HWND hwnd = Detach();
        delete hwnd;
    }
    m_controls.clear();
}

const MsgMap* CDialog::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDOK, &CDialog::OnOK),
        MapCommand(IDCANCEL, &CDialog::OnCancel),
    };
    // Linking to the map of CWnd lets messages without an entry here be looked up there.
    static const MsgMap map{CWnd::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

// Converts in place: the rectangle comes in as dialog units and leaves as pixels, using this
// template's font.
void CDialog::MapDialogRect(RECT* rect) const {
    if (!rect) return;
    *rect = DialogUnitsToPixels(m_template, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
}

// Reads the template, not the live buttons, so changing the default on a widget at run time does
// not alter what Enter sends. The first match wins, and IDOK stands in when there is none.
int CDialog::GetDefaultButtonId() const {
    for (const ControlTemplate& c : m_template.controls)
        if (c.kind == ControlKind::Button && (c.style & BS_DEFPUSHBUTTON)) return c.id;
    return IDOK;
}

// Creates the controls in template order and keeps their wrappers in m_controls. On false, those
// built so far stay there until DoModal clears them.
bool CDialog::BuildControls() {
    for (const ControlTemplate& c : m_template.controls) {
        const CRect r = DialogUnitsToPixels(m_template, c.x, c.y, c.cx, c.cy);
        const DWORD style = c.style | WS_CHILD | WS_VISIBLE;
        // Message ids travel as 16-bit values, so a negative template id such as -1 becomes
        // 0xFFFF.
        const UINT id = static_cast<UINT>(c.id < 0 ? 0xFFFF : c.id);
        std::unique_ptr<CWnd> wnd;
        switch (c.kind) {
        case ControlKind::Static: {
            auto s = std::make_unique<CStatic>();
            s->Create(c.text, style, r, this, id);
            wnd = std::move(s);
            break;
        }
        case ControlKind::Icon: {
            auto s = std::make_unique<CStatic>();
            // Only the template's position is used for an icon; its size comes from the system
            // metrics, whatever cx and cy say.
            const CRect iconRect(r.left, r.top, r.left + GetSystemMetrics(SM_CXICON), r.top + GetSystemMetrics(SM_CYICON));
            s->Create("", style, iconRect, this, id);
            s->SetImage(LoadIconResource(c.resource));
            wnd = std::move(s);
            break;
        }
        case ControlKind::GroupBox: {
            auto g = std::make_unique<CGroupBox>();
            g->Create(c.text, style, r, this, id);
            wnd = std::move(g);
            break;
        }
        case ControlKind::Edit: {
            auto e = std::make_unique<CEdit>();
            e->Create(style, r, this, id);
            wnd = std::move(e);
            break;
        }
        case ControlKind::Button:
        case ControlKind::CheckBox: {
            auto b = std::make_unique<CButton>();
            // The low four bits of a button style hold its type, so they are replaced as a whole;
            // or-ing BS_AUTOCHECKBOX onto another type could produce a third one.
            b->Create(c.text, c.kind == ControlKind::CheckBox ? (style & ~0xFu) | BS_AUTOCHECKBOX : style, r, this, id);
            wnd = std::move(b);
            break;
        }
        case ControlKind::ComboBox: {
            auto b = std::make_unique<CComboBox>();
            b->Create(style, r, this, id);
            for (const char* item : c.items) b->AddString(item);
            wnd = std::move(b);
            break;
        }
        case ControlKind::ListView: {
            auto l = std::make_unique<CListCtrl>();
            l->Create(style, r, this, id);
            wnd = std::move(l);
            break;
        }
        case ControlKind::Custom: {
            // An unregistered class fails the whole dialog: OnInitDialog is skipped and DoModal
            // returns -1.
            if (!IsWindowClassRegistered(c.className)) return false;
            auto w = std::make_unique<CWnd>();
            w->Create(c.className, c.text, style, r, this, id);
            wnd = std::move(w);
            break;
        }
        }
        m_controls.push_back(std::move(wnd));
    }
    return true;
}

INT_PTR CDialog::DoModal() {
    // A dialog object can have one run at a time; a second call while its window exists returns -1
    // and leaves the first run alone.
    if (m_hWnd) return -1;
    // Without an owner of its own a dialog belongs to the active window, else
    // to the innermost dialog that runs (the application's main window).
    QWidget* parent = m_pParentWnd ? m_pParentWnd->m_hWnd : QApplication::activeWindow();
    // Also reached when m_pParentWnd is set but has no window at the moment.
    if (!parent && !RunningDialogs().empty()) parent = RunningDialogs().back()->m_hWnd;
    auto* widget = new DialogWidget(parent, this);
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (m_template.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (m_template.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    widget->setWindowFlags(flags);
    widget->setWindowTitle(GbkToQt(m_template.title));
    // Single-byte characters one horizontal base unit wide, double-byte ones two:
    // the widths the templates were laid out with, for every template font.
    widget->setFont(LayerFont(m_template.fontName, 2 * DialogBaseUnits(m_template.fontName, m_template.pointSize).x));
    const CRect client = DialogUnitsToPixels(m_template, 0, 0, m_template.cx, m_template.cy);
    if (m_template.style & WS_THICKFRAME) widget->resize(client.Width(), client.Height());
    else widget->setFixedSize(client.Width(), client.Height());
    Attach(widget);
    // Deleting the widget stays with this class, at the end of DoModal or in the destructor.
    m_ownsWidget = false;
    // Both are reset before OnInitDialog, which may already call EndDialog. The -1 survives as the
    // return value if the controls cannot be built or the run stops without EndDialog.
    m_result = -1;
    m_ended = false;

    if (BuildControls()) {
        SetWindowText(m_template.title);
        BOOL focusDefault = OnInitDialog();
        // A dialog ended inside OnInitDialog is never shown, and DoModal returns the result given
        // to EndDialog.
        if (!m_ended && m_hWnd) {
            (void)focusDefault;  // Qt gives the first control the focus when the dialog shows
            // Modal to its owner only, as a dialog disables just its owner: a
            // dialog without one blocks no other window, so the tray icon and
            // the other top-level windows keep their input. Only EndDialog ends
            // the run; hiding the window (minimised into the tray) does not.
            widget->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
            QEventLoop loop;
            // A widget destroyed from outside calls no EndDialog, so its destruction has to wake
            // the loop itself.
            QObject::connect(widget, &QObject::destroyed, &loop, &QEventLoop::quit);
            m_loop = &loop;
            m_running = true;
            RunningDialogs().push_back(this);
            widget->show();
            while (!m_ended && m_hWnd) loop.exec(QEventLoop::DialogExec);
            std::erase(RunningDialogs(), this);
            m_running = false;
            m_loop = nullptr;
        }
    }
    // The window's end: the handler still sees the controls; the timers go
    // with the window, so a second run starts clean.
    if (m_hWnd) {
        OnDestroy();
        KillAllTimers();
    }
    // Tested again because OnDestroy is a handler and may itself have let the window go.
    if (m_hWnd) {
        HWND hwnd = Detach();
        delete hwnd;
    }
    m_controls.clear();
    return m_result;
}

// With revert set, the menu is created afresh and null is returned; otherwise the caller gets a
// pointer to the dialog's own member, valid as long as the dialog object and not to be deleted.
CMenu* CDialog::GetSystemMenu(BOOL revert) {
    if (revert) {
        m_systemMenu.CreatePopupMenu();
        return nullptr;
    }
    return &m_systemMenu;
}

void CDialog::ShowSystemMenu(int screenX, int screenY) {
    if (m_systemMenu.Items().empty()) return;
    // TPM_RETURNCMD makes the call return the chosen id. Zero means the menu was dismissed, and
    // then nothing is sent.
    if (UINT id = m_systemMenu.TrackPopupMenu(TPM_RETURNCMD, screenX, screenY, this)) SendMessage(WM_SYSCOMMAND, id, 0);
}

// Only marks the end and wakes the loop; the window is destroyed later by DoModal, so a handler
// may still use its controls after this call. m_ended must be set before quit, or DoModal's loop
// would start again. Before the loop exists, m_loop is null and the flag alone stops the run.
void CDialog::EndDialog(int result) {
    m_result = result;
    m_ended = true;
    if (auto* dialog = qobject_cast<QDialog*>(m_hWnd)) dialog->done(result);
    if (m_loop) m_loop->quit();
}

void EndModalRuns() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // The dialogs of this class are left for the second step, because done alone would hide
        // them without setting m_ended.
        if (!window->isVisible() || dynamic_cast<DialogWidget*>(window)) continue;
        if (auto* menu = qobject_cast<QMenu*>(window)) menu->close();
        else if (auto* dialog = qobject_cast<QDialog*>(window)) dialog->done(QDialog::Rejected);
    }
    // Works on a copy, innermost first, so changes to the running list cannot disturb the
    // iteration. EndDialog is called directly, so OnCancel handlers are not consulted and cannot
    // refuse. Each DoModal then returns in turn as the nested loops unwind.
    const std::vector<CDialog*> running = RunningDialogs();
    for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->EndDialog(IDCANCEL);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // When validation fails the dialog stays open, with the focus on the offending control.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// Sent as a command rather than calling OnCancel, so that closing takes the same path as Escape
// and the Cancel button.
void CDialog::OnClose() { SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }

// TRUE copies controls to variables, FALSE the other way. The first failure stops the exchange,
// and variables filled before it keep their new values.
BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const DataExchangeFailure&) {
        return FALSE;
    }
    return TRUE;
}

// ---- data exchange ----

CWnd* CDataExchange::PrepareCtrl(int id) {
    m_idLastControl = id;
    m_lastWasEdit = false;
    return m_pDlgWnd ? m_pDlgWnd->GetDlgItem(id) : nullptr;
}

CWnd* CDataExchange::PrepareEditCtrl(int id) {
    CWnd* wnd = PrepareCtrl(id);
    // Must follow PrepareCtrl, which clears the flag.
    m_lastWasEdit = true;
    return wnd;
}

// Does not return: it throws to UpdateData, so the rest of DoDataExchange is skipped. Focus moves
// only when saving, and the text is selected for retyping only if the last control was prepared as
// an edit.
void CDataExchange::Fail() {
    if (m_bSaveAndValidate && m_pDlgWnd) {
        if (CWnd* wnd = m_pDlgWnd->GetDlgItem(m_idLastControl)) {
            wnd->SetFocus();
            if (auto* edit = qobject_cast<QLineEdit*>(wnd->m_hWnd); edit && m_lastWasEdit) edit->selectAll();
        }
    }
    throw DataExchangeFailure();
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
    CWnd* wnd = dx->PrepareEditCtrl(id);
    if (!wnd) return;
    if (dx->m_bSaveAndValidate) wnd->GetWindowText(value);
    else wnd->SetWindowText(value);
}

static void ExchangeNumber(CDataExchange* dx, int id, long long* value, bool isUnsigned) {
    CWnd* wnd = dx->PrepareEditCtrl(id);
    if (!wnd) return;
    if (dx->m_bSaveAndValidate) {
        CString text;
        wnd->GetWindowText(text);
        if (!ParseInt(text, isUnsigned, value)) {
            // The message comes before Fail, which throws; the focus is thus set after the box has
            // closed.
            MessageBoxOn(dx->m_pDlgWnd, isUnsigned ? kMsgParseUInt : kMsgParseInt, GetAppTitle(), MB_ICONEXCLAMATION);
            dx->Fail();
        }
    } else {
        CString text;
        text.Format(isUnsigned ? "%llu" : "%lld", *value);
        wnd->SetWindowText(text);
    }
}

void DDX_Text(CDataExchange* dx, int id, int& value) {
    // Starts from the current value, so a missing control writes the same number back. The 64-bit
    // carrier holds the full range of both int and UINT, letting one helper serve both.
    long long v = value;
    ExchangeNumber(dx, id, &v, false);
    if (dx->m_bSaveAndValidate) value = static_cast<int>(v);
}

void DDX_Text(CDataExchange* dx, int id, UINT& value) {
    long long v = value;
    ExchangeNumber(dx, id, &v, true);
    if (dx->m_bSaveAndValidate) value = static_cast<UINT>(v);
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
    auto* box = dynamic_cast<CComboBox*>(dx->PrepareCtrl(id));
    if (!box) return;
    if (dx->m_bSaveAndValidate) index = box->GetCurSel();
    else box->SetCurSel(index);
}

void DDX_CBString(CDataExchange* dx, int id, CString& value) {
    CWnd* wnd = dx->PrepareCtrl(id);
    auto* box = dynamic_cast<CComboBox*>(wnd);
    if (!box) return;
    if (dx->m_bSaveAndValidate) {
        box->GetWindowText(value);
    } else {
        // Selects the matching item; an editable box shows the text even without one.
        int found = box->FindStringExact(-1, value);
        // A negative result is passed on too, so a value without a matching item clears the
        // previous selection.
        box->SetCurSel(found);
        if (found < 0) box->SetWindowText(value);
    }
}

// Binds a control variable to the dialog's control on the first exchange and does nothing on later
// ones. Unlike the value exchanges, a missing control is a failure here, in either direction.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (control.m_hWnd) return;
    CWnd* item = dx->PrepareCtrl(id);
    if (!item || !control.SubclassWindow(item->m_hWnd)) dx->Fail();
}

// Must come straight after the DDX call for the same field, since it acts on the last control
// prepared. Loading sets the typing limit on an edit; saving checks the length, so with a limit of
// 10 a length of 10 passes and 11 fails.
void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars) {
    if (dx->m_bSaveAndValidate && value.GetLength() > maxChars) {
        CString message;
        message.Format(kMsgMaxChars, maxChars);
        MessageBoxOn(dx->m_pDlgWnd, message, GetAppTitle(), MB_ICONEXCLAMATION);
        dx->Fail();
    } else if (!dx->m_bSaveAndValidate && dx->m_pDlgWnd) {
        if (auto* edit = dynamic_cast<CEdit*>(dx->m_pDlgWnd->GetDlgItem(dx->m_idLastControl))) edit->SetLimitText(static_cast<UINT>(maxChars));
    }
}
