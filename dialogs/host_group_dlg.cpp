/*
 * Edits the host groups in g_HostGroups through a list window and a form for one group. An add or
 * a double click opens the form, and GroupFromForm turns what was entered into a record or refuses
 * it. Changes go straight into the store and FillGroupList redraws the rows from it, so there is
 * no separate save step. The number in column 0 ties a row to its record: the handlers read it
 * back as the map key.
 */
#include "dialogs/host_group_dlg.h"

#include <QCursor>

#include "core/hosts_groups.h"
#include "core/number.h"
#include "core/settings.h"
#include "core/stores.h"

namespace {

// The first line belongs to the list window, the other two to the form.
enum : int {
    IDC_GROUP_LIST = 1130, IDC_ADD = 1132,
    IDC_NAME = 1052, IDC_TRIGGER = 1053, IDC_MAX_HOSTS = 1054, IDC_RELEASE = 1055, IDC_LOWER = 1056,
    IDC_HOSTS = 1134,
};

constexpr int kNameMax = 255;

// Names match when equal with the Latin capitals taken as small letters.
bool SameGroupName(const char* a, const char* b) {
    // Only the bytes A to Z are folded, so 'W' (87) becomes 'w' (119); any other byte has to match
    // exactly.
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    for (;; ++a, ++b) {
        // The difference test comes before the end test, so "web" against "web2" fails on the
        // terminator against '2' and neither string is read past its end.
        if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
        if (*a == '\0') return true;
    }
}

// The record a form describes, or false when the form fails the checks.
bool GroupFromForm(const CDialog_SetHostGroup& form, HostGroup* group) {
    const float trigger = ReadLeadingFloat(form.m_trigger);
    const float lower = ReadLeadingFloat(form.m_lowerLimit);
    // The negated comparison refuses a NaN trigger along with zero and negative ones. The lower
    // limit is not checked. A refused form leaves *group untouched.
    if (form.m_name.IsEmpty() || !(trigger > 0.0f) || form.m_maxHosts < 1 || form.m_releaseTime < 1) return false;
    SetText(group->group_name, form.m_name.str());
    group->max_hosts = form.m_maxHosts;
    group->trigger = trigger;
    group->threshold = lower;
    group->release_time = form.m_releaseTime;
    group->hosts = form.m_hosts;
    // Neither value comes from the form. Both start empty after an edit too, because the caller
    // replaces the whole stored record with this one.
    group->total = 0;
    group->members.clear();
    return true;
}

}  // namespace

const DialogTemplate kHostGroupTemplate = {
    149, 345, 202, "主机组列表", "MS Shell Dlg", 8, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::ListView, IDC_GROUP_LIST, "", 7, 7, 331, 170, LVS_REPORT | WS_BORDER | WS_TABSTOP},
        {ControlKind::Button, IDC_ADD, "添加", 229, 181, 50, 14, WS_TABSTOP},
        {ControlKind::Button, IDOK, "确定", 284, 181, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    },
};

const DialogTemplate kSetHostGroupTemplate = {
    150, 193, 217, "主机组设置", "MS Shell Dlg", 8, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::Static, -1, "组名", 21, 19, 50, 8},
        {ControlKind::Edit, IDC_NAME, "", 73, 17, 60, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "牵引总流量", 21, 35, 50, 8},
        {ControlKind::Edit, IDC_TRIGGER, "", 73, 33, 60, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "MBps", 137, 35, 30, 8},
        {ControlKind::Static, -1, "牵引下限", 21, 50, 50, 8},
        {ControlKind::Edit, IDC_LOWER, "", 73, 48, 60, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "MBps", 137, 50, 30, 8},
        {ControlKind::Static, -1, "最大牵引", 21, 67, 50, 8},
        {ControlKind::Edit, IDC_MAX_HOSTS, "", 73, 65, 60, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "台", 137, 67, 30, 8},
        {ControlKind::Static, -1, "解封时间", 21, 83, 50, 8},
        {ControlKind::Edit, IDC_RELEASE, "", 73, 81, 60, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Static, -1, "秒", 137, 83, 30, 8},
        {ControlKind::Static, -1, "主机列表", 21, 101, 50, 8},
        {ControlKind::Edit, IDC_HOSTS, "", 21, 115, 134, 78,
         ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_BORDER | WS_TABSTOP},
        {ControlKind::Button, IDOK, "确定", 127, 196, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    },
};

// ---- the form for one group ----

CDialog_SetHostGroup::CDialog_SetHostGroup(CWnd* parent) : CDialog(kSetHostGroupTemplate, parent) {}

void CDialog_SetHostGroup::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_NAME, m_name);
    // Has to follow the exchange of the name directly: in the MFC scheme a DDV check reports on
    // the control exchanged last.
    DDV_MaxChars(dx, m_name, kNameMax);
    DDX_Text(dx, IDC_MAX_HOSTS, m_maxHosts);
    DDX_Text(dx, IDC_TRIGGER, m_trigger);
    DDX_Text(dx, IDC_RELEASE, m_releaseTime);
    DDX_Text(dx, IDC_HOSTS, m_hosts);
    DDX_Text(dx, IDC_LOWER, m_lowerLimit);
}

BOOL CDialog_SetHostGroup::OnInitDialog() {
    CDialog::OnInitDialog();
    if (CWnd* name = GetDlgItem(IDC_NAME)) name->SetFocus();
    // FALSE says the focus was set here; TRUE would have the dialog choose the focus itself.
    return FALSE;
}

const MsgMap* CDialog_SetHostGroup::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDOK, &CDialog_SetHostGroup::OnBnClickedOk),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

void CDialog_SetHostGroup::OnBnClickedOk() {
    // A failing field has shown its message and holds the focus.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

// ---- the list of groups ----

CDialog_HostGroup::CDialog_HostGroup(CWnd* parent) : CDialog(kHostGroupTemplate, parent) {}

void CDialog_HostGroup::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_GROUP_LIST, m_list);
}

BOOL CDialog_HostGroup::OnInitDialog() {
    // The base call runs the exchange that attaches m_list to its control, so columns and rows can
    // only be added after it.
    CDialog::OnInitDialog();
    m_list.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    static const char* const kColumns[] = {"组号", "组名", "牵引阀值", "牵引下限", "最大牵引主机数", "解封时间"};
    for (int i = 0; i < 6; ++i) m_list.InsertColumn(i, kColumns[i], HDF_LEFT, 100);
    FillGroupList();
    return TRUE;
}

// The context menu's delete command arrives here as well, because TrackPopupMenu is given this
// window as its owner.
const MsgMap* CDialog_HostGroup::GetMessageMap() const {
    static const MsgMapEntry entries[] = {
        MapCommand(IDC_ADD, &CDialog_HostGroup::OnBnClickedAdd),
        MapNotify(IDC_GROUP_LIST, NM_DBLCLK, &CDialog_HostGroup::OnNMDblclkGroupList),
        MapNotify(IDC_GROUP_LIST, NM_RCLICK, &CDialog_HostGroup::OnNMRClickGroupList),
        MapCommand(ID_GROUP_DELETE, &CDialog_HostGroup::OnMenuDelete),
    };
    static const MsgMap map{CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

// Rows are overwritten in place, and only the difference in number is inserted or deleted. With
// five rows and four groups left, rows 0 to 3 are rewritten and row 4 is removed.
void CDialog_HostGroup::FillGroupList() {
    // Done on each refill, so add, edit and delete need no call of their own for the address map.
    RebuildGroupAddressMap();
    int row = 0;
    for (const auto& [key, g] : g_HostGroups) {
        if (row >= m_list.GetItemCount()) m_list.InsertItem(row, "");
        CString cell;
        // Must equal the map key, since edit and delete look the record up by this cell. Adding
        // and editing keep to that by storing under group_id.
        cell.Format("%d", g.group_id);
        m_list.SetItemText(row, 0, cell);
        m_list.SetItemText(row, 1, g.group_name);
        cell.Format("%.2f", static_cast<double>(g.trigger));
        m_list.SetItemText(row, 2, cell);
        cell.Format("%.2f", static_cast<double>(g.threshold));
        m_list.SetItemText(row, 3, cell);
        cell.Format("%d", g.max_hosts);
        m_list.SetItemText(row, 4, cell);
        cell.Format("%d", g.release_time);
        m_list.SetItemText(row, 5, cell);
        ++row;
    }
    while (m_list.GetItemCount() > row) m_list.DeleteItem(row);
}

void CDialog_HostGroup::OnBnClickedAdd() {
    CDialog_SetHostGroup form(this);
    if (form.DoModal() != IDOK) return;
    HostGroup group;
    if (!GroupFromForm(form, &group)) return;
    // A name already in the store means replace: the new record takes the old one's id and place,
    // so no second group of that name is added here.
    for (auto& [key, stored] : g_HostGroups) {
        if (SameGroupName(stored.group_name, group.group_name)) {
            group.group_id = stored.group_id;
            stored = std::move(group);
            FillGroupList();
            return;
        }
    }
    // An id is drawn only when a new group is really stored; a cancelled, refused or replacing
    // form uses none up.
    group.group_id = static_cast<int32_t>(g_NextGroupId++);
    g_HostGroups[static_cast<uint32_t>(group.group_id)] = std::move(group);
    FillGroupList();
}

void CDialog_HostGroup::OnNMDblclkGroupList(NMHDR*, LRESULT* result) {
    if (result) *result = 0;
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) return;
    const uint32_t key = static_cast<uint32_t>(ReadLeadingInt(m_list.GetItemText(row, 0)));
    auto it = g_HostGroups.find(key);
    if (it == g_HostGroups.end()) return;
    // The form shows the row as listed: the figures with two decimals.
    CDialog_SetHostGroup form(this);
    // Accepting the form stores these rounded figures: a trigger of 0.126 is listed as 0.13 and
    // becomes 0.13 after OK, even if nothing was typed.
    form.m_name = m_list.GetItemText(row, 1);
    form.m_trigger = m_list.GetItemText(row, 2);
    form.m_lowerLimit = m_list.GetItemText(row, 3);
    form.m_maxHosts = ReadLeadingInt(m_list.GetItemText(row, 4));
    form.m_releaseTime = ReadLeadingInt(m_list.GetItemText(row, 5));
    // The hosts have no column in the list, so they come from the record.
    form.m_hosts = it->second.hosts;
    if (form.DoModal() != IDOK) return;
    HostGroup group;
    if (!GroupFromForm(form, &group)) return;
    // Looked up again: the form ran a message loop.
    it = g_HostGroups.find(key);
    if (it == g_HostGroups.end()) return;
    // The form does not carry the id. Taking it from the stored record keeps the key the same when
    // the group is renamed.
    group.group_id = it->second.group_id;
    g_HostGroups[static_cast<uint32_t>(group.group_id)] = std::move(group);
    FillGroupList();
}

void CDialog_HostGroup::OnNMRClickGroupList(NMHDR* hdr, LRESULT* result) {
    if (result) *result = 0;
    const auto* item = reinterpret_cast<const NMLISTVIEW*>(hdr);
    // iItem is -1 when the click hit no row, and then no menu opens.
    if (!item || item->iItem == -1) return;
    CMenu menu;
    menu.CreatePopupMenu();
    menu.AppendMenu(MF_STRING, ID_GROUP_DELETE, "删除");
    const QPoint at = QCursor::pos();
    menu.TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x(), at.y(), this);
}

// Works on the row selected when the command arrives; the row under the click is not remembered.
void CDialog_HostGroup::OnMenuDelete() {
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) return;
    auto it = g_HostGroups.find(static_cast<uint32_t>(ReadLeadingInt(m_list.GetItemText(row, 0))));
    if (it == g_HostGroups.end()) return;
    g_HostGroups.erase(it);
    FillGroupList();
}
