#pragma once
// Dialogs built from templates held as data (dialog units), run modally, with
// data exchange between controls and members.
#include <memory>
#include <vector>

#include "core/cstring.h"
#include "platform/ui/controls.h"
#include "platform/ui/services.h"
#include "platform/ui/wnd.h"

class QDialog;
class QEventLoop;

enum class ControlKind { Static, GroupBox, Edit, Button, CheckBox, ComboBox, ListView, Icon, Custom };

struct ControlTemplate {
    ControlKind kind = ControlKind::Static;
    int id = -1;                      // -1: no id (IDC_STATIC)
    const char* text = "";
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    DWORD style = 0;                  // kind-specific styles; WS_VISIBLE is implied
    const char* className = nullptr;  // Custom: the registered window class
    std::vector<const char*> items = {};  // drop-down lists: initial items
    UINT resource = 0;                // Icon: the icon resource
};

struct DialogTemplate {
    UINT id = 0;
    int cx = 0, cy = 0;               // client size in dialog units
    const char* title = "";
    const char* fontName = "新宋体";
    int pointSize = 9;
    DWORD style = WS_CAPTION | WS_SYSMENU;
    std::vector<ControlTemplate> controls;
};

// Dialog base units in pixels for a template font. Fixed per font, matching the
// metrics the dialogs were designed with at 96 dpi, so every template keeps its
// proportions whatever font renders it here:
//   "新宋体"/"宋体" 9 pt: 6 x 12;  "MS Shell Dlg" 8 pt: 6 x 13.
// Other sizes scale from those.
struct BaseUnits { int x; int y; };
BaseUnits DialogBaseUnits(const char* fontName, int pointSize);
// Dialog units to pixels, each coordinate rounded on its own.
CRect DialogUnitsToPixels(const DialogTemplate& tmpl, int x, int y, int cx, int cy);

// Window classes that templates may name for custom controls.
BOOL AfxRegisterClass(const char* className);
bool IsWindowClassRegistered(const char* className);

// Icon resources, registered by the application (the template's icon controls
// and the tray use them).
void RegisterIconResource(UINT id, const QImage& image);
QImage LoadIconResource(UINT id);

class CDataExchange;

class CDialog : public CWnd {
public:
    explicit CDialog(const DialogTemplate& tmpl, CWnd* parent = nullptr);
    ~CDialog() override;

    // Runs the dialog; the result is the id given to EndDialog, -1 when the
    // template cannot be built.
    virtual INT_PTR DoModal();
    void EndDialog(int result);
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange*) {}
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    const MsgMap* GetMessageMap() const override;
    void OnClose() override;

    // The window menu. Qt cannot add items to the title bar's menu, so the items
    // appended here pop up on a right click in the dialog's own client area and
    // on Alt+Space; a choice arrives as WM_SYSCOMMAND (OnSysCommand).
    CMenu* GetSystemMenu(BOOL revert);
    void ShowSystemMenu(int screenX, int screenY);

    const DialogTemplate& Template() const { return m_template; }
    void MapDialogRect(RECT* rect) const;
    // The id Enter acts on when no button has the focus.
    int GetDefaultButtonId() const;
    bool IsRunning() const { return m_running; }

protected:
    CWnd* m_pParentWnd;

private:
    bool BuildControls();
    const DialogTemplate& m_template;
    CMenu m_systemMenu;
    std::vector<std::unique_ptr<CWnd>> m_controls;
    int m_result = -1;
    bool m_ended = false;
    bool m_running = false;
    QEventLoop* m_loop = nullptr;
};

// Ends every modal run under way: message boxes, file dialogs and menus as if
// closed without a choice, the template dialogs with IDCANCEL. Each run returns
// once the runs inside it have returned.
void EndModalRuns();

// Thrown by a failing exchange; UpdateData catches it and returns FALSE.
struct DataExchangeFailure {};

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    int m_idLastControl = 0;
    bool m_lastWasEdit = false;
    // The control of an exchange; remembered so a failure can put the focus there.
    CWnd* PrepareCtrl(int id);
    CWnd* PrepareEditCtrl(int id);
    // Puts the focus on the last control and ends the exchange.
    [[noreturn]] void Fail();
};

void DDX_Text(CDataExchange* dx, int id, CString& value);
// Integers parse strictly: optional blanks, an optional sign, digits, optional blanks.
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_CBString(CDataExchange* dx, int id, CString& value);
// Binds a member window to the template's control (once).
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// Maximum length in GBK bytes.
void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars);

// The exchange's messages.
extern const char* const kMsgParseInt;
extern const char* const kMsgParseUInt;
extern const char* const kMsgMaxChars;  // printf format with %d
