#pragma once
// Services that pass through one seam, so tests can record them instead of
// showing boxes, playing sound or touching a tray: message boxes, file dialogs,
// popup menus, the tray icon, window flashing and the one global sound.
#include <QImage>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cstring.h"
#include "platform/ui/afx.h"

class CWnd;

struct MenuItem {
    UINT id = 0;          // 0 with an empty text: a separator
    CString text;
    bool enabled = true;
};

struct FileDialogRequest {
    bool open = true;
    CString defaultExt;
    CString fileName;
    CString filter;       // "Text (*.txt)|*.txt|All (*.*)|*.*||"
};

class IUiServices {
public:
    virtual ~IUiServices() = default;
    // Result: IDOK, IDCANCEL, IDYES or IDNO.
    virtual int MessageBox(HWND owner, const CString& text, const CString& caption, UINT type) = 0;
    // FALSE when the operator cancelled; else the chosen path (GBK).
    virtual BOOL FileDialog(HWND owner, const FileDialogRequest& request, CString* path) = 0;
    // The chosen command id, 0 for none. x, y in screen coordinates.
    virtual UINT TrackPopupMenu(HWND owner, const std::vector<MenuItem>& items, int x, int y) = 0;
    // The tray icon. clicked gets the mouse message of a click on it:
    // WM_LBUTTONDOWN, WM_RBUTTONDOWN or WM_LBUTTONDBLCLK. Without a tray
    // (IsTrayAvailable false) nothing is shown, and a window must not hide itself
    // on minimising, or the operator could not get it back.
    virtual bool IsTrayAvailable() = 0;
    virtual BOOL TrayAdd(const QImage& icon, const CString& tip, std::function<void(UINT mouseMessage)> clicked) = 0;
    virtual void TrayRemove() = 0;
    virtual void Flash(HWND window, int count) = 0;
    // One global sound: a new one stops the previous.
    virtual void PlaySoundFile(const CString& wavePath, bool loop) = 0;
    virtual void StopSound() = 0;
};

// The installed services (the Qt ones unless a test installed others).
IUiServices& UiServices();
// Installs services; null restores the Qt ones. The caller keeps ownership.
void SetUiServices(IUiServices* services);

// Records every call; answers from queues filled by the test (IDOK, cancel and
// 0 when a queue is empty).
class RecordingUiServices : public IUiServices {
public:
    int MessageBox(HWND owner, const CString& text, const CString& caption, UINT type) override;
    BOOL FileDialog(HWND owner, const FileDialogRequest& request, CString* path) override;
    UINT TrackPopupMenu(HWND owner, const std::vector<MenuItem>& items, int x, int y) override;
    bool IsTrayAvailable() override { return trayAvailable; }
    BOOL TrayAdd(const QImage& icon, const CString& tip, std::function<void(UINT)> clicked) override;
    void TrayRemove() override;
    void Flash(HWND window, int count) override;
    void PlaySoundFile(const CString& wavePath, bool loop) override;
    void StopSound() override;

    std::vector<std::string> Calls() const;
    void Clear();

    struct Box {
        HWND owner;
        std::string text, caption;
        UINT type;
    };
    std::vector<Box> boxes;
    std::deque<int> boxAnswers;
    std::deque<std::string> fileAnswers;  // an empty answer cancels
    std::deque<UINT> menuAnswers;
    std::vector<MenuItem> lastMenu;
    bool trayAvailable = true;
    std::function<void(UINT)> trayClicked;
    // Runs inside MessageBox, for tests of what happens while a box is open.
    std::function<void()> whileBoxOpen;

private:
    void Record(std::string call);
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Flashing a window's caption and task-bar entry.
struct FLASHWINFO {
    UINT cbSize = sizeof(FLASHWINFO);
    HWND hwnd = nullptr;
    DWORD dwFlags = 0;
    UINT uCount = 0;
    DWORD dwTimeout = 0;  // ms between on and off (at least 1000); 0: the cursor blink rate
};
enum : DWORD { FLASHW_CAPTION = 1, FLASHW_TRAY = 2, FLASHW_ALL = 3 };
// Flashes the top-level window uCount times whether or not it is the active
// one, then leaves it as it was; a new flash of a flashing window starts over.
// On X the flash is the window manager's attention state, set and cleared
// through the root window (a window manager may show none on the focused
// window); elsewhere Qt's alert stands in. Nonzero when the window was active.
BOOL FlashWindowEx(const FLASHWINFO* info);

// Message boxes with the application's title as caption.
void SetAppTitle(const char* title);
CString GetAppTitle();
int AfxMessageBox(const char* text, UINT type = MB_OK);
int MessageBoxOn(CWnd* owner, const char* text, const char* caption, UINT type = MB_OK);

// The box that the settings code shows for fatal errors: the text as it stands,
// caption "Fatal Error", exclamation icon, OK.
int ShowFatalErrorBox(HWND owner, const char* text);
// The handler the application installs for the settings code's FatalErrorBox
// (InstallFatalErrorBoxHandler): the box without an owner. From another thread
// the box is posted to the user-interface thread and the answer is IDOK.
int LayerFatalErrorBox(const char* text);

// The tray icon in the shape the main window uses: a click on the icon posts
// callbackMessage to the window with the icon id and the mouse message.
BOOL TrayIconAdd(CWnd* window, UINT callbackMessage, UINT iconId, UINT iconResource, const char* tip);
BOOL TrayIconDelete();

// Popup menus.
class CMenu {
public:
    BOOL CreatePopupMenu() { m_items.clear(); return TRUE; }
    BOOL AppendMenu(UINT flags, UINT id = 0, const char* text = nullptr);
    BOOL EnableMenuItem(UINT id, UINT enable);
    // TPM_RETURNCMD: the result is the chosen id; else the id goes to the owner as WM_COMMAND.
    UINT TrackPopupMenu(UINT flags, int x, int y, CWnd* owner);
    const std::vector<MenuItem>& Items() const { return m_items; }

private:
    std::vector<MenuItem> m_items;
};
enum : UINT { MF_STRING = 0, MF_ENABLED = 0, MF_GRAYED = 1, MF_DISABLED = 2, MF_SEPARATOR = 0x800,
              MF_BYCOMMAND = 0, TPM_LEFTALIGN = 0, TPM_RIGHTBUTTON = 2, TPM_RETURNCMD = 0x100 };

class CFileDialog {
public:
    CFileDialog(BOOL open, const char* defaultExt = nullptr, const char* fileName = nullptr, DWORD flags = 0,
                const char* filter = nullptr, CWnd* parent = nullptr);
    INT_PTR DoModal();
    CString GetPathName() const { return m_path; }

private:
    FileDialogRequest m_request;
    CWnd* m_parent;
    CString m_path;
};
