/*
 * Carries message boxes, file dialogs, popup menus, the tray icon, flashing and sound from free
 * functions and small wrapper classes to one service object. UiServices() picks that object on
 * each call: the installed one if set, else a Qt implementation created on first use. Text is GBK
 * on the callers' side and is converted where it meets Qt. Flash takes a longer path: it calls
 * FlashWindowEx, which on X drives a timed run of attention requests to the window manager and
 * elsewhere uses Qt's alert. The recording implementation logs calls and answers from queues
 * instead of showing anything.
 */
#include "platform/ui/services.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSoundEffect>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/ui/dialog.h"
#include "platform/ui/gbk.h"
#include "platform/ui/wnd.h"

namespace {

// Qt's dialogs, tray, alert and sound. User-interface thread only.
class QtUiServices : public IUiServices {
public:
    // The type packs two choices: bits 4 to 7 select the icon and the low four bits the button
    // set. An icon value not listed gives no icon, and a button value not listed gives a single
    // OK, so there is at least one button.
    int MessageBox(HWND owner, const CString& text, const CString& caption, UINT type) override {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        switch (type & 0xF0) {
        case MB_ICONERROR: icon = QMessageBox::Critical; break;
        case MB_ICONQUESTION: icon = QMessageBox::Question; break;
        case MB_ICONEXCLAMATION: icon = QMessageBox::Warning; break;
        case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
        default: break;
        }
        QMessageBox box(icon, GbkToQt(caption), GbkToQt(text), QMessageBox::NoButton, owner);
        struct Choice { const char* label; int id; };
        std::vector<Choice> choices;
        switch (type & 0xF) {
        case MB_OKCANCEL: choices = {{"确定", IDOK}, {"取消", IDCANCEL}}; break;
        case MB_YESNOCANCEL: choices = {{"是(&Y)", IDYES}, {"否(&N)", IDNO}, {"取消", IDCANCEL}}; break;
        case MB_YESNO: choices = {{"是(&Y)", IDYES}, {"否(&N)", IDNO}}; break;
        default: choices = {{"确定", IDOK}}; break;
        }
        std::vector<std::pair<QPushButton*, int>> buttons;
        for (const Choice& c : choices) {
            // The cancel button, or an OK that stands alone, takes the reject role so that Qt can
            // use it for Escape and the close button. In a yes/no box both buttons take the accept
            // role, so neither is picked as the escape answer.
            const bool cancel = c.id == IDCANCEL || (c.id == IDOK && choices.size() == 1);
            QPushButton* b = box.addButton(GbkToQt(c.label), cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
            buttons.emplace_back(b, c.id);
        }
        box.setDefaultButton(buttons.front().first);
        // Modal to its owner only, as a box disables just its owner: the tray
        // icon keeps its clicks.
        if (owner) box.setWindowModality(Qt::WindowModal);
        // This runs a nested event loop: timers, posted messages and paint events are still
        // handled while the box is open, so callers can be re-entered before the answer comes
        // back.
        box.exec();
        for (auto& [button, id] : buttons)
            if (box.clickedButton() == button) return id;
        // Closed without a button: the cancel answer where there is one.
        for (const Choice& c : choices)
            if (c.id == IDCANCEL) return IDCANCEL;
        // Reached only when no button was clicked and there is no cancel choice: a lone OK answers
        // IDOK, a yes/no box answers IDNO.
        return choices.size() == 1 ? IDOK : IDNO;
    }

    BOOL FileDialog(HWND owner, const FileDialogRequest& r, CString* path) override {
        // "desc|pattern|desc|pattern||" becomes "desc (pattern);;desc (pattern)".
        QStringList parts = GbkToQt(r.filter).split('|');
        QStringList filters;
        // Steps through description and pattern pairs. "Text (*.txt)|*.txt||" splits into four
        // parts, the last two empty; the first pair gives "Text (*.txt) (*.txt)" and the empty
        // pair is skipped. Semicolons become spaces because Qt separates patterns that way:
        // "*.a;*.b" becomes "(*.a *.b)".
        for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
            if (!parts[i].isEmpty()) filters << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
        QFileDialog dialog(owner, QString(), GbkToQt(r.fileName), filters.join(";;"));
        dialog.setAcceptMode(r.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        dialog.setFileMode(r.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        if (!r.defaultExt.IsEmpty()) dialog.setDefaultSuffix(GbkToQt(r.defaultExt));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return FALSE;
        // The path is written only after a choice was made, so on cancel the caller's string keeps
        // its old value.
        if (path) *path = CString(QtToGbk(dialog.selectedFiles().constFirst()));
        return TRUE;
    }

    UINT TrackPopupMenu(HWND owner, const std::vector<MenuItem>& items, int x, int y) override {
        QMenu menu(owner);
        for (const MenuItem& item : items) {
            if (item.id == 0 && item.text.IsEmpty()) {
                menu.addSeparator();
                continue;
            }
            QAction* action = menu.addAction(GbkToQt(item.text).replace("&&", "\x01").remove('&').replace('\x01', '&'));
            // The id travels with the action and is read back after exec. A menu closed without a
            // choice yields 0, so a selectable item needs a nonzero id to be told apart from no
            // choice.
            action->setData(item.id);
            action->setEnabled(item.enabled);
        }
        QAction* chosen = menu.exec(QPoint(x, y));
        return chosen ? chosen->data().toUInt() : 0;
    }

    bool IsTrayAvailable() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    BOOL TrayAdd(const QImage& icon, const CString& tip, std::function<void(UINT)> clicked) override {
        if (!IsTrayAvailable()) return FALSE;
        if (!m_tray) m_tray = std::make_unique<QSystemTrayIcon>();
        m_tray->setIcon(QIcon(QPixmap::fromImage(icon)));
        m_tray->setToolTip(GbkToQt(tip));
        // The icon object is reused by later calls, so the earlier handler must go first;
        // otherwise one click would reach both the old and the new callback.
        QObject::disconnect(m_tray.get(), &QSystemTrayIcon::activated, nullptr, nullptr);
        QObject::connect(m_tray.get(), &QSystemTrayIcon::activated, m_tray.get(),
                         [clicked](QSystemTrayIcon::ActivationReason reason) {
                             if (!clicked) return;
                             if (reason == QSystemTrayIcon::Trigger) clicked(WM_LBUTTONDOWN);
                             else if (reason == QSystemTrayIcon::Context) clicked(WM_RBUTTONDOWN);
                             else if (reason == QSystemTrayIcon::DoubleClick) clicked(WM_LBUTTONDBLCLK);
                         });
        m_tray->show();
        return TRUE;
    }

    // Destroying the icon also ends the connection made in TrayAdd and releases the callback it
    // held. Harmless when there is no icon.
    void TrayRemove() override { m_tray.reset(); }

    void Flash(HWND window, int count) override {
        FLASHWINFO info;
        info.hwnd = window;
        info.dwFlags = FLASHW_ALL;
        // A negative count becomes 0, which FlashWindowEx treats as nothing to do. Cast directly,
        // -1 would turn into 4294967295 flashes.
        info.uCount = static_cast<UINT>(count > 0 ? count : 0);
        FlashWindowEx(&info);
    }

    // A new effect for every start. Stop, new source and play again on one
    // reused effect falls silent after some seconds of restarts while it still
    // reports that it plays; a fresh one rings however often it is restarted.
    void PlaySoundFile(const CString& wavePath, bool loop) override {
        StopSound();
        m_sound = std::make_unique<QSoundEffect>();
        m_sound->setSource(QUrl::fromLocalFile(GbkToQt(wavePath)));
        m_sound->setLoopCount(loop ? QSoundEffect::Infinite : 1);
        m_sound->play();
    }

    void StopSound() override {
        if (!m_sound) return;
        m_sound->stop();
        m_sound.reset();
    }

private:
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QSoundEffect> m_sound;
};

// The window manager's attention state on top-level X windows. Once a window
// is mapped its state belongs to the window manager, which is asked through
// the root window (EWMH). Qt's alert asks only for windows it does not count
// as active, and it counts a window active while its own dialog has the focus
// and while it is hidden in the tray.
class XAttention {
public:
    // Null where the program is not on X.
    static XAttention* Get() {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        if (!c) return nullptr;
        static XAttention attention;
        // The atoms are looked up once per connection and again if Qt's connection pointer has
        // changed, since they are only meaningful on the server that issued them.
        if (attention.m_c != c) attention.Connect(c);
        return &attention;
    }

    // Waits for the server's reply. A failed query gives a null reply and the result 0, which
    // FlashRun takes as a reason to finish without sending anything. xcb replies are allocated
    // with malloc, so they are released with free, which accepts null.
    xcb_window_t RootOf(xcb_window_t window) {
        xcb_get_geometry_reply_t* r = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, window), nullptr);
        const xcb_window_t root = r ? r->root : 0;
        std::free(r);
        return root;
    }

    bool IsSet(xcb_window_t window) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, window, m_state, XCB_ATOM_ATOM, 0, 64), nullptr);
        bool set = false;
        if (r && r->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
            // The value length is in bytes and an atom takes four: a length of 8 means two atoms.
            // The request above reads at most 64 of them.
            for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) set = set || atoms[i] == m_attention;
        }
        std::free(r);
        return set;
    }

    void Request(xcb_window_t root, xcb_window_t window, bool on) {
        xcb_client_message_event_t e;
        // Zeroing also sets data32[2], the second property of the message, to 0: only one state is
        // changed per request.
        std::memset(&e, 0, sizeof e);
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = m_state;
        e.data.data32[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
        e.data.data32[1] = m_attention;
        e.data.data32[3] = 1;  // from an application
        // The event goes to the root window with both substructure masks, because that is where a
        // window manager listens for such requests. The flush is needed as xcb buffers output, and
        // without it a change could wait until something else is sent.
        xcb_send_event(m_c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&e));
        xcb_flush(m_c);
    }

private:
    void Connect(xcb_connection_t* c) {
        m_c = c;
        m_state = Atom("_NET_WM_STATE");
        m_attention = Atom("_NET_WM_STATE_DEMANDS_ATTENTION");
    }
    xcb_atom_t Atom(const char* name) {
        // The 0 argument asks the server to create the atom if it does not exist yet. A failed
        // request gives XCB_ATOM_NONE.
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return atom;
    }

    // Borrowed from Qt, so it is never disconnected here.
    xcb_connection_t* m_c = nullptr;
    xcb_atom_t m_state = XCB_ATOM_NONE, m_attention = XCB_ATOM_NONE;
};

// One flash of a top-level window: the attention state on and off, a period
// apart, then as it was before. A child of the window, so it ends with it.
class FlashRun : public QObject {
public:
    // Finds the run still in progress for a window. A finished run has already left the map even
    // though its object may live until the event loop deletes it.
    static FlashRun* Of(QWidget* window) {
        auto it = Runs().find(window);
        return it == Runs().end() ? nullptr : it->second;
    }

    FlashRun(QWidget* window, XAttention& x) : QObject(window), m_window(window), m_x(x) {
        const xcb_window_t id = static_cast<xcb_window_t>(window->internalWinId());
        m_root = m_x.RootOf(id);
        // The earlier state is read once, before the first change. A restart reuses this object
        // and so keeps the value; reading it again in the middle of a flash could take the flash's
        // own "on" for the original state.
        m_wasSet = m_x.IsSet(id);
        Runs()[window] = this;
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Step(); });
    }
    ~FlashRun() override {
        auto it = Runs().find(m_window);
        // A finished run is deleted later, and by then a new run may be registered for the same
        // window. The comparison keeps the old one from removing its successor's entry.
        if (it != Runs().end() && it->second == this) Runs().erase(it);
    }

    void Start(UINT count, int periodMs) {
        // Each flash is two changes, on and off. The wider type keeps the doubling from
        // overflowing for the largest UINT count.
        m_changesLeft = 2 * static_cast<unsigned long long>(count);
        m_timer.start(periodMs);
        // The first change is made at once instead of one period later. On a restart the timer
        // starts over too, so this state gets its full period.
        Step();
    }

private:
    static std::unordered_map<QWidget*, FlashRun*>& Runs() {
        static std::unordered_map<QWidget*, FlashRun*> runs;
        return runs;
    }

    void Step() {
        // The id is read afresh for each step because Qt can replace or drop the native window.
        // internalWinId does not create one, and 0 ends the run.
        const xcb_window_t id = static_cast<xcb_window_t>(m_window->internalWinId());
        if (m_changesLeft == 0 || !id || !m_root) {
            Finish();
            return;
        }
        --m_changesLeft;
        // On, off, ..., and the last change back to the state before.
        const bool on = m_changesLeft == 0 ? m_wasSet : m_changesLeft % 2 == 1;
        m_x.Request(m_root, id, on);
        if (m_changesLeft == 0) Finish();
    }

    // A flash asked for after this one ends starts a run of its own.
    void Finish() {
        m_timer.stop();
        Runs().erase(m_window);
        // Deletion is deferred because this can run inside the timer's own signal or inside Start,
        // where the object is still in use.
        deleteLater();
    }

    QWidget* m_window;
    XAttention& m_x;
    QTimer m_timer;
    xcb_window_t m_root = 0;
    bool m_wasSet = false;
    unsigned long long m_changesLeft = 0;
};

// Not owned: an installed object must outlive its use, or be replaced by null before it is
// destroyed.
IUiServices* g_installed = nullptr;
CString g_appTitle("ostiv");

IUiServices& QtServices() {
    static QtUiServices* services = new QtUiServices();  // lives to the end, as the sound may
    return *services;
}

}  // namespace

IUiServices& UiServices() { return g_installed ? *g_installed : QtServices(); }
void SetUiServices(IUiServices* services) { g_installed = services; }

BOOL FlashWindowEx(const FLASHWINFO* info) {
    if (!info || !IsWindow(info->hwnd)) return FALSE;
    QWidget* window = info->hwnd->window();
    const BOOL wasActive = window->isActiveWindow() ? TRUE : FALSE;
    // Either flag is enough, and both parts flash alike. Without a flag or a count, a flash
    // already running is left untouched and only the active state is reported.
    if (!(info->dwFlags & FLASHW_ALL) || info->uCount == 0) return wasActive;
    // The caret's blink (half the cursor's flash cycle), but each state for at
    // least a second: a window manager that blinks the window itself shows a
    // state only once it has lasted that blink (openbox: 0.6 s), and nothing
    // of a flash at the caret's 0.5 s.
    int period = info->dwTimeout ? static_cast<int>(std::min<DWORD>(info->dwTimeout, 60000))
                                 : QGuiApplication::styleHints()->cursorFlashTime() / 2;
    // A cursor cycle of 1000 ms gives 500 and is raised to 1000. An explicit timeout of 120000 was
    // cut to 60000 above, so the period stays between one second and a minute when the caller sets
    // it.
    period = std::max(period, 1000);
    XAttention* x = XAttention::Get();
    if (!x) {
        // The alert lasts as long as the whole flash would: 3 flashes at 1000 ms make 6000 ms.
        // Capping the count at 1000 keeps the product within int, at most 120000000 with a
        // one-minute period.
        QApplication::alert(window, static_cast<int>(std::min<UINT>(info->uCount, 1000)) * 2 * period);
        return wasActive;
    }
    if (!window->internalWinId()) return wasActive;  // never shown: nothing to flash
    FlashRun* run = FlashRun::Of(window);
    if (!run) run = new FlashRun(window, *x);
    run->Start(info->uCount, period);
    return wasActive;
}

void SetAppTitle(const char* title) { g_appTitle = title ? title : ""; }
CString GetAppTitle() { return g_appTitle; }

// The active window becomes the owner; when there is none the box opens without an owner.
int AfxMessageBox(const char* text, UINT type) {
    return UiServices().MessageBox(QApplication::activeWindow(), text, g_appTitle, type);
}

int MessageBoxOn(CWnd* owner, const char* text, const char* caption, UINT type) {
    return UiServices().MessageBox(owner ? owner->m_hWnd : nullptr, text, caption, type);
}

int ShowFatalErrorBox(HWND owner, const char* text) {
    return UiServices().MessageBox(owner, text ? text : "", "Fatal Error", MB_ICONEXCLAMATION | MB_OK);
}

int LayerFatalErrorBox(const char* text) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object no box can be shown, so the call returns IDOK silently.
    if (!app) return IDOK;
    if (QThread::currentThread() == app->thread()) return ShowFatalErrorBox(nullptr, text);
    // The text is copied because the box opens after this function has returned, when the caller's
    // buffer may be gone. The calling thread does not wait for the operator.
    std::string copy = text ? text : "";
    QMetaObject::invokeMethod(app, [copy] { ShowFatalErrorBox(nullptr, copy.c_str()); }, Qt::QueuedConnection);
    return IDOK;
}

// ---- recording ----

void RecordingUiServices::Record(std::string call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
}

// Returns a copy made under the lock, so a test can walk the list while other calls are being
// recorded.
std::vector<std::string> RecordingUiServices::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void RecordingUiServices::Clear() {
    // Recorded calls and boxes are dropped, but queued answers, the last menu and the tray
    // callback stay.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    boxes.clear();
}

int RecordingUiServices::MessageBox(HWND owner, const CString& text, const CString& caption, UINT type) {
    boxes.push_back({owner, text.str(), caption.str(), type});
    Record("box:" + text.str());
    // The box is recorded before the hook runs, so the hook can inspect it, and the answer is
    // taken afterwards, so the hook can still queue one. No lock is held here, so the hook may
    // call these services again.
    if (whileBoxOpen) whileBoxOpen();
    if (boxAnswers.empty()) return IDOK;
    int answer = boxAnswers.front();
    boxAnswers.pop_front();
    return answer;
}

BOOL RecordingUiServices::FileDialog(HWND, const FileDialogRequest& request, CString* path) {
    Record(std::string(request.open ? "open:" : "save:") + request.fileName.str());
    // An empty answer is used up as one cancel: with "" and "a.txt" queued, the first call returns
    // FALSE and the second gives "a.txt". An empty queue cancels each time.
    if (fileAnswers.empty() || fileAnswers.front().empty()) {
        if (!fileAnswers.empty()) fileAnswers.pop_front();
        return FALSE;
    }
    if (path) *path = CString(fileAnswers.front());
    fileAnswers.pop_front();
    return TRUE;
}

UINT RecordingUiServices::TrackPopupMenu(HWND, const std::vector<MenuItem>& items, int, int) {
    lastMenu = items;
    Record("menu:" + std::to_string(items.size()));
    if (menuAnswers.empty()) return 0;
    UINT answer = menuAnswers.front();
    menuAnswers.pop_front();
    return answer;
}

BOOL RecordingUiServices::TrayAdd(const QImage&, const CString& tip, std::function<void(UINT)> clicked) {
    // A refused icon leaves no record and keeps the previous callback.
    if (!trayAvailable) return FALSE;
    trayClicked = std::move(clicked);
    Record("tray-add:" + tip.str());
    return TRUE;
}

void RecordingUiServices::TrayRemove() { Record("tray-remove"); }
void RecordingUiServices::Flash(HWND, int count) { Record("flash:" + std::to_string(count)); }
void RecordingUiServices::PlaySoundFile(const CString& wavePath, bool loop) {
    Record(std::string(loop ? "loop:" : "play:") + wavePath.str());
}
void RecordingUiServices::StopSound() { Record("stop"); }

BOOL TrayIconAdd(CWnd* window, UINT callbackMessage, UINT iconId, UINT iconResource, const char* tip) {
    HWND hwnd = window ? window->m_hWnd : nullptr;
    if (!hwnd) return FALSE;
    // The callback holds the window handle, not the CWnd pointer, and checks it at each click, so
    // a click after the window is gone is dropped. The message is posted, so its handler runs from
    // the message loop and not inside the tray's signal.
    return UiServices().TrayAdd(LoadIconResource(iconResource), tip, [hwnd, callbackMessage, iconId](UINT mouse) {
        if (CWnd* wnd = IsWindow(hwnd) ? CWnd::FromHandle(hwnd) : nullptr)
            wnd->PostMessage(callbackMessage, iconId, static_cast<LPARAM>(mouse));
    });
}

BOOL TrayIconDelete() {
    UiServices().TrayRemove();
    return TRUE;
}

// ---- menus and file dialogs ----

BOOL CMenu::AppendMenu(UINT flags, UINT id, const char* text) {
    MenuItem item;
    // A separator ignores the id and text passed in and keeps the defaults, 0 and empty, which is
    // how the menu code recognises it.
    if (!(flags & MF_SEPARATOR)) {
        item.id = id;
        item.text = text ? text : "";
        item.enabled = !(flags & (MF_GRAYED | MF_DISABLED));
    }
    m_items.push_back(item);
    return TRUE;
}

BOOL CMenu::EnableMenuItem(UINT id, UINT enable) {
    for (MenuItem& item : m_items)
        if (item.id == id && !item.text.IsEmpty()) {
            item.enabled = !(enable & (MF_GRAYED | MF_DISABLED));
            return TRUE;
        }
    return FALSE;
}

UINT CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner) {
    UINT id = UiServices().TrackPopupMenu(owner ? owner->m_hWnd : nullptr, m_items, x, y);
    // With TPM_RETURNCMD the caller handles the id itself and no message is sent. Otherwise the
    // command is posted, so the owner handles it after this call has returned, and the result only
    // tells whether something was chosen.
    if (flags & TPM_RETURNCMD) return id;
    if (id && owner) owner->PostMessage(WM_COMMAND, MAKEWPARAM(id, 0), 0);
    return id ? TRUE : FALSE;
}

CFileDialog::CFileDialog(BOOL open, const char* defaultExt, const char* fileName, DWORD, const char* filter,
                         CWnd* parent)
    : m_parent(parent) {
    // Null strings become empty ones, which the Qt dialog takes as no suffix, no initial name and
    // no filter.
    m_request.open = open != FALSE;
    m_request.defaultExt = defaultExt ? defaultExt : "";
    m_request.fileName = fileName ? fileName : "";
    m_request.filter = filter ? filter : "";
}

INT_PTR CFileDialog::DoModal() {
    // The parent's handle is read now, not in the constructor, so the parent must still exist.
    // After a cancel GetPathName returns what it did before, empty on a first use.
    return UiServices().FileDialog(m_parent ? m_parent->m_hWnd : nullptr, m_request, &m_path) ? IDOK : IDCANCEL;
}
