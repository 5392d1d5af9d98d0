/*
 * Lets the operator edit, try out and reset the router script that diverts or releases a host. The
 * dialog works on m_script: loading copies it into the edit, and reading the edit checks the text,
 * scrambles its marked secrets and puts the result back into m_script. Nothing reaches the
 * settings until StoreFlowDivisionScript is called, which the test does for the length of its run
 * before putting the previous script back.
 */
#include "dialogs/script_dlg.h"

#include <ctime>
#include <string>

#include "core/address.h"
#include "core/scrambler.h"
#include "core/settings.h"
#include "flowdiv/flow_division.h"

namespace {

// The template creates the controls under these numbers, and the data exchange and message map
// find them by the same ones.
enum : int { IDC_SCRIPT = 1054, IDC_EXAMPLE = 1055, IDC_HELP = 1056, IDC_TEST = 1018 };

// FlowDivisionParam holds 4096 bytes with its terminator.
constexpr size_t kScriptMax = sizeof(Settings::FlowDivisionParam) - 1;

const char* const kMsgExample = "您确认放弃修改，将参数设置为默认吗？";
const char* const kMsgTestConfirm =
    "测试功能将使用1.1.1.1地址作为需要牵引的地址，将分别执行牵引和取消牵引\r\n"
    "测试结果将在flowdiv.log中记录，请检查是否得到正确回应\r\n现在开始测试吗？";
const char* const kMsgTestDiverted = "牵引结束，开始测试取消牵引";
const char* const kMsgTestDone = "测试结束";
const char* const kCaptionConfirm = "确认";
const char* const kMsgSecretTooLong = "脚本中有一段加密内容超过127个字符，无法保存，请缩短后再试";
// The %d receives the size after scrambling. The 4095 in the text is kScriptMax written out, so a
// change to the size of FlowDivisionParam has to be repeated here.
const char* const kMsgScriptTooLong = "脚本加密后长度为%d字节，超过了4095字节的上限，请缩短后再试";

// Longest prefix of at most max bytes that does not split a GBK character.
size_t GbkCut(const std::string& text, size_t max) {
    if (text.size() <= max) return text.size();
    // The walk has to start at the first byte, because the second byte of a GBK character may look
    // like a lead byte or like ASCII. With max 4095 and a two-byte character starting at offset
    // 4094, the step would end at 4096, so the loop stops and 4094 is returned.
    size_t i = 0;
    while (i < max) {
        const size_t step = static_cast<unsigned char>(text[i]) >= 0x81 ? 2 : 1;
        if (i + step > max) break;
        i += step;
    }
    return i;
}

}  // namespace

const char* const kDefaultFlowDivisionScript =
    "<http HTTP_SERVER>\r\n"
    "GET test.cgi?addr=<HOST_ADDRESS><FLOWDIV_CANCEL_KEYWORD>&action=delete</FLOWDIV_CANCEL_KEYWORD> HTTP/1.1\r\n"
    "Host: HOST_NAME\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)\r\n"
    "Accept: */*\r\n"
    "\r\n"
    "<telnet TELNET_SERVER>\r\n"
    "PASSWORD\r\n"
    "ENABLE_PASSWORD\r\n"
    "configure terminal\r\n"
    "<FLOWDIV_CANCEL_KEYWORD>no </FLOWDIV_CANCEL_KEYWORD>ip route <HOST_ADDRESS> 255.255.255.255 null0\r\n"
    "end\r\n";

const char* const kFlowDivisionScriptHelp =
    "牵引脚本支持如下操作及替换关键字：\n"
    "操作关键字：\n"
    "<telnet IP:PORT>\n"
    "  telnet连接IP:PORT，若端口省略则为默认23端口\n"
    "<http IP:PORT>\n"
    "  http连接IP:PORT，若端口省略则为默认80端口\n"
    "替换关键字：\n"
    "<HOST_ADDRESS>\n"
    "  牵引主机地址\n"
    "<HOST_NETMASK>\n"
    "  牵引主机子网掩码\n"
    "<HOST_NETWORK>\n"
    "  牵引主机网段地址\n"
    "<NEXTHOP>\n"
    "  牵引主机所配置的下一跳地址\n"
    "<FLOWDIV_ENABLE_KEYWORD>及</FLOWDIV_ENABLE_KEYWORD>\n"
    "  启用牵引所需要的特定命令\n"
    "<FLOWDIV_CANCEL_KEYWORD>及</FLOWDIV_CANCEL_KEYWORD>\n"
    "  取消牵引所需要的特定命令\n";

// ES_WANTRETURN lets Enter start a new script line instead of pressing the default button.
const DialogTemplate kFlowDivisionConfigTemplate = {
    146, 322, 228, "牵引设置", "MS Shell Dlg", 8, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::Edit, IDC_SCRIPT, "", 6, 6, 306, 174,
         ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Button, IDC_EXAMPLE, "示例", 18, 198, 50, 14, WS_TABSTOP},
        {ControlKind::Button, IDC_HELP, "帮助", 72, 198, 50, 14, WS_TABSTOP},
        {ControlKind::Button, IDC_TEST, "测试", 126, 198, 50, 14, WS_TABSTOP},
        {ControlKind::Button, IDOK, "确定", 198, 198, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {ControlKind::Button, IDCANCEL, "取消", 252, 198, 50, 14, WS_TABSTOP},
    },
};

// A script of up to 4095 bytes is stored whole; only a longer one is cut, so that the terminator
// still fits.
void StoreFlowDivisionScript(const CString& script) {
    const std::string& text = script.str();
    ChangeSettings([&](Settings& s) { SetText(s.FlowDivisionParam, std::string_view(text).substr(0, GbkCut(text, kScriptMax))); });
}

CDialog_FlowDivisionConfig::CDialog_FlowDivisionConfig(CWnd* parent) : CDialog(kFlowDivisionConfigTemplate, parent) {}

void CDialog_FlowDivisionConfig::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    // Loading shows m_script as it stands, without checks or scrambling; those belong to the
    // reading direction below.
    if (!dx->m_bSaveAndValidate) {
        DDX_Text(dx, IDC_SCRIPT, m_script);
        return;
    }
    CString text;
    DDX_Text(dx, IDC_SCRIPT, text);
    // A secret that cannot be scrambled, or a script that no longer fits the
    // setting once scrambled, would be lost in part: the operator shortens it.
    if (!MarkedSegmentsFit(text.str())) {
        MessageBoxOn(this, kMsgSecretTooLong, GetAppTitle(), MB_ICONEXCLAMATION | MB_OK);
        dx->Fail();
    }
    // Scrambling works on a copy, so the edit keeps what the operator typed. The length is
    // measured afterwards because scrambling can change it: 4095 bytes pass, 4096 are refused.
    std::string script = text.str();
    ScrambleMarkedSegments(script);
    if (script.size() > kScriptMax) {
        CString message;
        message.Format(kMsgScriptTooLong, static_cast<int>(script.size()));
        MessageBoxOn(this, message, GetAppTitle(), MB_ICONEXCLAMATION | MB_OK);
        dx->Fail();
    }
    m_script = CString(std::move(script));
}

BOOL CDialog_FlowDivisionConfig::OnInitDialog() { return CDialog::OnInitDialog(); }

const MsgMap* CDialog_FlowDivisionConfig::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDC_EXAMPLE, &CDialog_FlowDivisionConfig::OnBnClickedExample),
        MapCommand(IDC_TEST, &CDialog_FlowDivisionConfig::OnBnClickedTest),
        MapCommand(IDC_HELP, &CDialog_FlowDivisionConfig::OnBnClickedHelp),
    };
    // Commands not listed here are looked up in the base dialog's map. Both objects are static
    // because the returned pointer is used after this call ends.
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

void CDialog_FlowDivisionConfig::OnBnClickedExample() {
    // The edit is not read first: a script that could not be stored must not
    // stand in the way of replacing it.
    if (MessageBoxOn(this, kMsgExample, kCaptionConfirm, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    // Only the member and the edit change here; the stored setting keeps its old script until the
    // caller saves m_script.
    m_script = kDefaultFlowDivisionScript;
    UpdateData(FALSE);
}

void CDialog_FlowDivisionConfig::OnBnClickedTest() {
    // The test plays the text now in the edit, so it must first pass the same checks as a script
    // to be saved.
    if (!UpdateData(TRUE)) return;
    if (MessageBoxOn(this, kMsgTestConfirm, kCaptionConfirm, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    // This has to be a copy of the text, since the next line overwrites the setting it comes from.
    const std::string saved = CurrentSettings()->FlowDivisionParam;
    // RunFlowDivision takes no script argument, so the edited one has to be in the settings before
    // either run.
    StoreFlowDivisionScript(m_script);
    const uint32_t host = ParseIPv4("1.1.1.1");
    // A release time other than 0 makes this a divert; 100 seconds ahead gives the entry a
    // deadline that has not yet passed. The full mask limits it to the single host. It is called
    // directly rather than queued, so the message below follows the run.
    RunFlowDivision(host, 0xFFFFFFFFu, 0, static_cast<int64_t>(std::time(nullptr)) + 100);
    MessageBoxOn(this, kMsgTestDiverted, GetAppTitle(), MB_OK);
    // Release time 0 makes this a cancel, which finds the entry by address and mask, erases it and
    // plays the releasing variant. It has to come second: a cancel for an unlisted network returns
    // without contacting the router.
    RunFlowDivision(host, 0xFFFFFFFFu, 0, 0);
    MessageBoxOn(this, kMsgTestDone, GetAppTitle(), MB_OK);
    StoreFlowDivisionScript(saved);
}

void CDialog_FlowDivisionConfig::OnBnClickedHelp() {
    MessageBoxOn(this, kFlowDivisionScriptHelp, GetAppTitle(), MB_OK);
}
