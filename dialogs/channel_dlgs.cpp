/*
 * Lets the operator set up and try out the sound, mail and text-message channels that alarms use.
 * Each dialog is built from a static template, and its DoDataExchange moves values between the
 * controls and the public members through which the opener passes them. Nothing here writes the
 * settings. The trial buttons first pull the typed values in with UpdateData(TRUE), so they work
 * on what is on screen rather than on what was last stored. Trials run on the window's thread, so
 * the mail trial holds the window up while it lasts.
 */
#include "dialogs/channel_dlgs.h"

#include "alarm/notify.h"
#include "app/resources.h"
#include "core/resolve.h"
#include "core/scrambler.h"
#include "core/settings.h"
#include "mail/send_mail.h"

#ifndef OSTIV_WEB_ADDRESS
// A build that defines this must give a quoted literal, because kTestMailBody joins it to its own
// text by literal concatenation.
#define OSTIV_WEB_ADDRESS ""
#endif

const char* const kTestMailSubject = "ostiv的测试邮件";
const char* const kTestMailBody = "这是一封测试邮件，由ostiv发出\n\n了解更多信息，请访问" OSTIV_WEB_ADDRESS;

namespace {

constexpr DWORD kEdit = WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP;

// ---- ring ----

constexpr int IDC_RING_PATH = 1016;
constexpr int IDC_RING_BROWSE = 1017;
// IDC_TEST further down has the same number. Ids need to be unique only within one template, since
// each dialog looks up its own controls.
constexpr int IDC_RING_PLAY = 1018;

// The two small buttons have BS_BITMAP and no text because OnInitDialog gives them their pictures.
// Cancel is the default button here, unlike in the other two dialogs.
const DialogTemplate kRingTemplate = {
    131, 184, 77, "铃声设定", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::Static, -1, "铃声文件", 12, 10, 60, 10},
        {ControlKind::Button, IDC_RING_PLAY, "", 134, 6, 20, 16, BS_BITMAP | WS_TABSTOP},
        {ControlKind::Button, IDC_RING_BROWSE, "", 154, 6, 20, 16, BS_BITMAP | WS_TABSTOP},
        {ControlKind::Edit, IDC_RING_PATH, "", 12, 24, 162, 12, kEdit},
        {ControlKind::Button, IDOK, "确定", 24, 48, 50, 18, WS_TABSTOP},
        {ControlKind::Button, IDCANCEL, "取消", 114, 48, 50, 18, BS_DEFPUSHBUTTON | WS_TABSTOP},
    },
};

// ---- mail ----

constexpr int IDC_MAIL_SERVER = 1037;
constexpr int IDC_MAIL_SENDER = 1036;
// The ids are not consecutive, so the exchange loop goes through this table; entry i belongs to
// m_Receivers[i].
constexpr int IDC_MAIL_RECEIVER[4] = {1035, 1052, 1092, 1093};
constexpr int IDC_MAIL_USER = 1038;
constexpr int IDC_MAIL_PASSWORD = 1039;
constexpr int IDC_TEST = 1018;

// The eight label and edit pairs differ only in text, id and an extra style, so a loop lays them
// out. The order of rows is the order on screen and, as controls are appended in turn, the tab
// order too.
DialogTemplate MakeMailTemplate() {
    DialogTemplate t{136, 196, 187, "邮件设定", "新宋体", 9, WS_CAPTION | WS_SYSMENU, {}};
    const struct {
        const char* label;
        int id;
        DWORD extra;
    } rows[8] = {
        {"SMTP服务器", IDC_MAIL_SERVER, 0},       {"发送邮件地址", IDC_MAIL_SENDER, 0},
        {"接收邮件地址1", IDC_MAIL_RECEIVER[0], 0}, {"接收邮件地址2", IDC_MAIL_RECEIVER[1], 0},
        {"接收邮件地址3", IDC_MAIL_RECEIVER[2], 0}, {"接收邮件地址4", IDC_MAIL_RECEIVER[3], 0},
        {"验证用户名", IDC_MAIL_USER, 0},          {"验证密码", IDC_MAIL_PASSWORD, ES_PASSWORD},
    };
    for (int k = 0; k < 8; ++k) {
        // Row 0 sits at 12 and row 7 at 138, ending at 150, clear of the buttons at 162. A ninth
        // row would start at 156 and run into them, so adding one means moving the buttons and
        // raising the height as well.
        const int y = 12 + 18 * k;
        t.controls.push_back({ControlKind::Static, -1, rows[k].label, 12, y + 2, 58, 10});
        t.controls.push_back({ControlKind::Edit, rows[k].id, "", 72, y, 114, 12, kEdit | rows[k].extra});
    }
    t.controls.push_back({ControlKind::Button, IDOK, "确定", 24, 162, 42, 18, BS_DEFPUSHBUTTON | WS_TABSTOP});
    t.controls.push_back({ControlKind::Button, IDC_TEST, "测试", 78, 162, 42, 18, WS_TABSTOP});
    t.controls.push_back({ControlKind::Button, IDCANCEL, "取消", 132, 162, 42, 18, WS_TABSTOP});
    return t;
}

// Built during static initialization, so no static object in another source file may construct a
// CDialog_SetMail: it could run before this template exists.
const DialogTemplate kMailTemplate = MakeMailTemplate();

// The check runs on the window's thread, which a name server that hangs must
// not freeze for longer than this.
constexpr int kServerLookupWaitMs = 3000;

// Shows only that the name resolves, not that a mail server answers there; the test mail finds
// that out.
bool ServerResolves(const char* server) { return ResolveIPv4(server, kServerLookupWaitMs, nullptr); }

// ---- SMS ----

constexpr int IDC_SMS_GATEWAY = 1052;
constexpr int IDC_SMS_MESSAGE = 1053;
constexpr int IDC_SMS_CHANNEL = 1054;
constexpr int IDC_SMS_ADDRESS = 1055;
constexpr int IDC_SMS_KEY = 1056;

const DialogTemplate kSmsTemplate = {
    137, 208, 201, "短信设定", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::Static, -1, "Channel：", 12, 14, 48, 10},
        {ControlKind::Edit, IDC_SMS_CHANNEL, "", 62, 11, 136, 14, kEdit},
        {ControlKind::Static, -1, "IP ：", 12, 30, 48, 10},
        {ControlKind::Edit, IDC_SMS_ADDRESS, "", 62, 27, 136, 14, kEdit},
        {ControlKind::Static, -1, "Key ：", 12, 47, 48, 10},
        {ControlKind::Edit, IDC_SMS_KEY, "", 62, 44, 136, 14, kEdit},
        {ControlKind::Static, -1, "短信网关地址：", 12, 63, 100, 10},
        {ControlKind::Edit, IDC_SMS_GATEWAY, "", 12, 77, 186, 14, kEdit},
        {ControlKind::Static, -1, "短信内容：", 12, 94, 100, 10},
        {ControlKind::Edit, IDC_SMS_MESSAGE, "", 12, 108, 186, 67, kEdit},
        {ControlKind::Button, IDOK, "确定", 18, 180, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {ControlKind::Button, IDC_TEST, "测试", 78, 180, 50, 14, WS_TABSTOP},
        {ControlKind::Button, IDCANCEL, "取消", 138, 180, 50, 14, WS_TABSTOP},
    },
};

}  // namespace

// ---- CDialog_SetRing ----

CDialog_SetRing::CDialog_SetRing() : CDialog(kRingTemplate) {}

void CDialog_SetRing::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_RING_PATH, m_Path);
    DDX_Control(dx, IDC_RING_PLAY, m_Play);
    DDX_Control(dx, IDC_RING_BROWSE, m_Browse);
}

BOOL CDialog_SetRing::OnInitDialog() {
    CDialog::OnInitDialog();
    // The base call has already run the first exchange, which binds m_Browse and m_Play; before
    // that they have no window to take a picture. The images are members because the buttons show
    // them for as long as the dialog is open.
    LoadBitmapReplaceWhite(nullptr, kBitmapBrowse, &m_browseImage);
    m_Browse.SetBitmap(m_browseImage);
    LoadBitmapReplaceWhite(nullptr, kBitmapPlay, &m_playImage);
    m_Play.SetBitmap(m_playImage);
    return TRUE;
}

const MsgMap* CDialog_SetRing::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDC_RING_BROWSE, &CDialog_SetRing::OnBnClickedBrowse),
        MapCommand(IDC_RING_PLAY, &CDialog_SetRing::OnBnClickedPlay),
    };
    // The static tables are built at the first call and shared by all instances. Commands without
    // an entry go on to the base map, which is how OK and Cancel work in this dialog.
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

void CDialog_SetRing::OnBnClickedBrowse() {
    // Fetches the typed path first, so the file dialog starts from it. Cancelling there leaves the
    // edit field as it was.
    UpdateData(TRUE);
    // An open dialog already insists on an existing file in an existing folder.
    CFileDialog dlg(TRUE, nullptr, m_Path, 0, "wave sound ( *.wav )|*.wav|all files ( *.* )|*.*||", this);
    if (dlg.DoModal() != IDOK) return;
    m_Path = dlg.GetPathName();
    UpdateData(FALSE);
}

void CDialog_SetRing::OnBnClickedPlay() {
    UpdateData(TRUE);
    // Ends a sound still playing from an earlier click before the new one starts.
    UiServices().StopSound();
    // Once; a file that cannot be played stays silent.
    UiServices().PlaySoundFile(m_Path, false);
}

// ---- CDialog_SetMail ----

CDialog_SetMail::CDialog_SetMail() : CDialog(kMailTemplate) {}

void CDialog_SetMail::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_MAIL_SERVER, m_Server);
    DDX_Text(dx, IDC_MAIL_SENDER, m_Sender);
    for (int i = 0; i < 4; ++i) DDX_Text(dx, IDC_MAIL_RECEIVER[i], m_Receivers[i]);
    DDX_Text(dx, IDC_MAIL_USER, m_UserName);
    // Keep this directly before the length check: in MFC fashion, a DDV call follows the DDX call
    // of its own field.
    DDX_Text(dx, IDC_MAIL_PASSWORD, m_Password);
    // config.ini's password form keeps at most this many bytes; a longer one
    // would be written back empty.
    DDV_MaxChars(dx, m_Password, static_cast<int>(kScrambleMaxPlain));
}

const MsgMap* CDialog_SetMail::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDOK, &CDialog_SetMail::OnBnClickedOk),
        MapCommand(IDC_TEST, &CDialog_SetMail::OnBnClickedTest),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

// Stored as typed: the alarm sink checks the sender and server before each mail.
void CDialog_SetMail::OnBnClickedOk() { CDialog::OnOK(); }

// Run by the test button only. The checks go from cheap to slow, with the name lookup last because
// it can hold the window for seconds, and the first failure shows its message and ends the run.
// User name and password are not looked at, so both may be empty.
bool CDialog_SetMail::ValidateSettings() {
    if (!UpdateData(TRUE)) return false;
    if (!IsValidMailAddress(m_Sender)) {
        AfxMessageBox("邮件发送收者地址错误，请检查您的输入", MB_OK);
        return false;
    }
    bool any = false;
    for (const CString& receiver : m_Receivers) {
        // Empty slots are allowed anywhere: with only the third receiver filled in, the loop skips
        // the others and any still becomes true. One malformed address fails the whole check, even
        // beside good ones.
        if (receiver.IsEmpty()) continue;
        if (!IsValidMailAddress(receiver)) {
            AfxMessageBox("邮件接收者地址错误，请检查您的输入", MB_OK);
            return false;
        }
        any = true;
    }
    if (!any) {
        AfxMessageBox("必须设置至少一个邮件接收地址", MB_OK);
        return false;
    }
    if (!ServerResolves(m_Server)) {
        AfxMessageBox("无法解析邮件服务器地址", MB_OK);
        return false;
    }
    return true;
}

void CDialog_SetMail::OnBnClickedTest() {
    if (!ValidateSettings()) return;
    // Zeroed so that a skipped slot stays an empty string. All four slots are passed on, and each
    // address keeps its position.
    char receivers[4][256] = {};
    for (int i = 0; i < 4; ++i)
        if (!m_Receivers[i].IsEmpty()) SetText(receivers[i], m_Receivers[i].str());
    // Blocks until the SMTP dialogue has ended.
    const bool sent = SendMail(m_Server, m_Sender, receivers, 4, m_UserName, m_Password, kTestMailSubject,
                               kTestMailBody);
    AfxMessageBox(sent ? "测试邮件已经发出，请查收" : "测试邮件发送失败\n请确认您的邮件配置正确", MB_OK);
}

// ---- CDialog_SetSMS ----

CDialog_SetSMS::CDialog_SetSMS() : CDialog(kSmsTemplate) {}

void CDialog_SetSMS::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_SMS_GATEWAY, m_Gateway);
    DDX_Text(dx, IDC_SMS_MESSAGE, m_Message);
    DDX_Text(dx, IDC_SMS_ADDRESS, m_Address);
    DDX_Text(dx, IDC_SMS_CHANNEL, m_Channel);
    DDX_Text(dx, IDC_SMS_KEY, m_Key);
}

BOOL CDialog_SetSMS::OnInitDialog() {
    CDialog::OnInitDialog();
    return TRUE;
}

const MsgMap* CDialog_SetSMS::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDOK, &CDialog_SetSMS::OnBnClickedOk),
        MapCommand(IDC_TEST, &CDialog_SetSMS::OnBnClickedTest),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

void CDialog_SetSMS::OnBnClickedOk() { CDialog::OnOK(); }

void CDialog_SetSMS::OnBnClickedTest() {
    UpdateData(TRUE);
    // Without a gateway or a text there is nothing to send, so the click does nothing and shows no
    // message.
    if (m_Gateway.IsEmpty() || m_Message.IsEmpty()) return;
    // The very query an alarm would send with these values.
    Settings values;
    // Fills a local Settings object, so trying values out never touches the live ones. Only these
    // three fields are set; the message and gateway travel as separate arguments.
    SetText(values.SMS_Channel, m_Channel.str());
    SetText(values.SMS_Address, m_Address.str());
    SetText(values.SMS_Key, m_Key.str());
    const std::string query = BuildSmsQuery(values, m_Message);
    const int32_t result = SendSmsViaGateway(m_Gateway, query.c_str());
    // Only a negative result counts as failure; zero is a success.
    MessageBoxOn(this, result < 0 ? "测试失败，请检查配置！" : "测试成功！", GetAppTitle(), MB_OK);
}
