// Fonts as the templates were laid out for: every dialog font resolves to the
// layer's monospaced face with 6 px single-byte and 12 px double-byte characters
// at 12 px, and every static text, button, check box and group-box title of
// every template fits its control with the control's own chrome.
//
// Runs offscreen and, as the X11 variant, on a real X server, where fontconfig
// would otherwise pick the faces.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/about_dlg.h"
#include "app/main_window.h"
#include "alarm/notify.h"
#include "app/resources.h"
#include "core/mono_clock.h"
#include "core/records.h"
#include "core/settings.h"
#include "dialogs/alarm_settings_dlg.h"
#include "dialogs/channel_dlgs.h"
#include "dialogs/flow_division_dlg.h"
#include "dialogs/host_group_dlg.h"
#include "dialogs/host_params_dlg.h"
#include "dialogs/hosts_dlg.h"
#include "dialogs/params_dlg.h"
#include "dialogs/script_dlg.h"
#include "dialogs/view_logs_dlg.h"
#include "flowdiv/flow_division.h"
#include "platform/ui/gbk.h"
#include "platform/ui/gdi.h"
#include "platform/ui/services.h"

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        if (qgetenv("QT_QPA_PLATFORM") == "xcb" && qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "no X server: DISPLAY is not set";
        static int argc = 1;
        static char name[] = "ostiv_font_tests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
        InitUiLayer();
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Width at the designed metrics: a single-byte character half the pixel size,
// a double-byte one the whole pixel size.
// GBK lead bytes start double-byte characters.
int DesignedWidth(const std::string& gbk, int pixelSize) {
    int halves = 0;
    for (size_t i = 0; i < gbk.size(); ++i) {
        const bool wide = static_cast<unsigned char>(gbk[i]) >= 0x81 && i + 1 < gbk.size();
        halves += wide ? 2 : 1;
        i += wide ? 1 : 0;
    }
    return halves * pixelSize / 2;
}

std::string Utf8(const std::string& gbk) { return GbkToQt(gbk.c_str()).toStdString(); }

TEST(LayerFont, TemplateNamesResolveToTheMonospacedFaceWithTheDesignedMetrics) {
    ASSERT_TRUE(QFontDatabase::families().contains(kLayerFontFamily))
        << kLayerFontFamily << " is not installed (fonts-wqy-zenhei)";
    for (const char* name : {"新宋体", "宋体", "MS Shell Dlg", "MS Shell Dlg 2", "NSimSun", "SimSun", ""}) {
        SCOPED_TRACE(name);
        const QFont font = LayerFont(name, 12);
        EXPECT_EQ(QFontInfo(font).family().toStdString(), kLayerFontFamily);
        const QFontMetrics fm(font);
        EXPECT_EQ(fm.horizontalAdvance("A"), 6);
        EXPECT_EQ(fm.horizontalAdvance("W"), 6);
        EXPECT_EQ(fm.horizontalAdvance(GbkToQt("报")), 12);
        EXPECT_EQ(fm.horizontalAdvance(GbkToQt("NewTCP频率报警")), 84);
        EXPECT_EQ(fm.horizontalAdvance(GbkToQt("：")), 12);
    }
    // Other names are left alone: a font chosen by name in code stays that font.
    EXPECT_EQ(LayerFontFamily("DejaVu Sans").toStdString(), "DejaVu Sans");
    EXPECT_EQ(QFontInfo(QApplication::font()).family().toStdString(), kLayerFontFamily);
    // The list control builds its fonts from its window's log font.
    CFont font;
    ASSERT_TRUE(font.CreatePointFont(90, "新宋体"));
    EXPECT_EQ(QFontInfo(font.GetQFont()).family().toStdString(), kLayerFontFamily);
    LOGFONT lf;
    font.GetLogFont(&lf);
    CFont again;
    again.CreateFontIndirect(&lf);
    EXPECT_EQ(QFontInfo(again.GetQFont()).family().toStdString(), kLayerFontFamily);
}

// ---- every template's texts against their controls ----

struct Text {
    std::string dialog, kind, text;
    int need, room;
    QRect drawn;        // where a static's or check box's text lies in the dialog
    int cutBelow = 0;   // rows of a static's text cut off at its bottom
    std::string key;    // what the list below names it by, when not its text
    std::string under;  // the sibling the text runs under, if any
};

// What a control's text needs and what the control leaves it, in the layer's
// font and the layer's style. Controls without text are left out.
bool Measure(QWidget* w, Text* out) {
    const QFontMetrics fm = w->fontMetrics();
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(box);
        opt.text = box->text();
        out->kind = "check box";
        out->text = QtToGbk(box->text());
        out->need = fm.size(Qt::TextShowMnemonic, box->text()).width();
        const QRect contents = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box);
        out->room = contents.width();
        out->drawn = QRect(box->x() + contents.x(), box->y(), out->need, box->height());
        return !box->text().isEmpty();
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        if (button->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
        out->kind = "button";
        out->text = QtToGbk(button->text());
        out->need = fm.size(Qt::TextShowMnemonic, button->text()).width();
        out->room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button).width();
        return !button->text().isEmpty();
    }
    if (auto* group = qobject_cast<QGroupBox*>(w)) {
        // The title starts one average character in and must end before the right frame.
        out->kind = "group box";
        out->text = QtToGbk(group->title());
        out->need = fm.size(Qt::TextShowMnemonic, group->title()).width();
        out->room = group->width() - fm.averageCharWidth() - 2;
        return !group->title().isEmpty();
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        out->kind = "static";
        out->text = QtToGbk(label->text());
        out->need = fm.size(0, label->text()).width();
        const QRect contents = label->contentsRect().adjusted(label->margin(), 0, -label->margin(), 0);
        out->room = contents.width();
        const int left = (label->alignment() & Qt::AlignHCenter) ? contents.x() + (contents.width() - out->need) / 2
                                                                : contents.x();
        out->drawn = QRect(label->x() + left, label->y(), out->need, std::min(fm.height(), label->height()));
        // Top-aligned: the ink must end inside the label too.
        const int inkBottom = contents.y() + fm.ascent() + fm.tightBoundingRect(label->text()).bottom() + 1;
        if (inkBottom > contents.bottom() + 1) out->cutBelow = inkBottom - contents.bottom() - 1;
        return !label->text().isEmpty() && label->pixmap().isNull();
    }
    return false;
}

// The cells of a list view: a cell shows one line, and its text fits the column
// with the cell's margins and the grid line.
void MeasureCells(QTableWidget* table, const std::string& title, std::vector<Text>* texts) {
    const QFontMetrics fm = table->fontMetrics();
    const int margins = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1) +
                        (table->showGrid() ? 1 : 0);
    for (int row = 0; row < table->rowCount(); ++row)
        for (int column = 0; column < table->columnCount(); ++column) {
            const QTableWidgetItem* item = table->item(row, column);
            if (!item || item->text().isEmpty()) continue;
            EXPECT_FALSE(item->text().contains('\n')) << Utf8(title) << ": cell " << row << "," << column;
            Text t;
            t.dialog = title;
            t.kind = "list cell";
            t.text = QtToGbk(item->text());
            // Cells are kept apart by their column: their texts change with the data.
            if (const QTableWidgetItem* head = table->horizontalHeaderItem(column))
                t.key = QtToGbk(head->text()) + " column";
            t.need = fm.horizontalAdvance(item->text());
            t.room = table->columnWidth(column) - margins;
            texts->push_back(t);
        }
}

std::vector<Text> Walk(CDialog& dlg) {
    std::vector<Text> texts;
    const std::string title = dlg.Template().title;
    for (QTableWidget* table : dlg.m_hWnd->findChildren<QTableWidget*>()) MeasureCells(table, title, &texts);
    for (QWidget* w : dlg.m_hWnd->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        Text t;
        t.dialog = title;
        if (!Measure(w, &t)) continue;
        EXPECT_EQ(QFontInfo(w->font()).family().toStdString(), kLayerFontFamily) << Utf8(title) << ": " << Utf8(t.text);
        // The face gives the designed metrics exactly.
        QString shown = GbkToQt(t.text.c_str());
        if (t.kind != "static") shown.replace("&&", "\x01").remove('&').replace('\x01', '&');
        EXPECT_EQ(t.need, DesignedWidth(QtToGbk(shown), QFontInfo(w->font()).pixelSize()))
            << Utf8(title) << ": " << Utf8(t.text);
        // A text that fits its control may still run under a control beside it.
        for (QWidget* other : dlg.m_hWnd->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (other == w || !other->isVisible() || qobject_cast<QGroupBox*>(other) || !t.drawn.isValid()) continue;
            if (other->geometry().intersects(t.drawn)) t.under = other->metaObject()->className();
        }
        texts.push_back(t);
    }
    return texts;
}

// Runs the dialog modally just long enough to walk it, and keeps its picture
// for review in the build tree, one folder per platform.
template <class D>
std::vector<Text> WalkModal(D& dlg) {
    std::vector<Text> texts;
    QTimer::singleShot(0, [&] {
        texts = Walk(dlg);
        const QString dir = QStringLiteral(OSTIV_BINARY_DIR "/screenshots/fonts/") + QGuiApplication::platformName();
        QDir().mkpath(dir);
        dlg.m_hWnd->grab().save(QStringLiteral("%1/%2.png").arg(dir).arg(dlg.Template().id));
        dlg.EndDialog(IDCANCEL);
    });
    dlg.DoModal();
    EXPECT_FALSE(texts.empty()) << Utf8(dlg.Template().title) << " was not walked";
    return texts;
}

// Texts left too narrow even at 6/12 px by the design itself: kept as designed.
// Each entry is the dialog's title and the text (for a list cell its column).
// No template control is among them.
const std::set<std::pair<std::string, std::string>> kNarrowByDesign = {
    // A 19-character start time (114 px) in a 100-px column.
    {"流量牵引", "时间 column"},
};

TEST(TemplateTexts, FitTheirControlsInTheLayerFont) {
    RecordingUiServices services;
    SetUiServices(&services);
    RegisterAppResources();
    ResetSettings();

    std::vector<Text> all;
    auto add = [&all](std::vector<Text> texts) { all.insert(all.end(), texts.begin(), texts.end()); };
    { CostivDlg d; add(WalkModal(d)); }
    { CAboutDlg d; add(WalkModal(d)); }
    { CDialog_Notify d; add(WalkModal(d)); }
    { CDialog_SetRing d; add(WalkModal(d)); }
    { CDialog_SetMail d; add(WalkModal(d)); }
    { CDialog_SetSMS d; add(WalkModal(d)); }
    { CDialog_HostParams d; add(WalkModal(d)); }
    {
        // One diverted host, so the list shows its columns filled.
        FlowDivisionEntry e;
        e.address = htonl(0x0A000005);
        e.netmask = 0xFFFFFFFF;
        e.start_time = 1700000000;
        e.release_time = std::time(nullptr) + 600;
        e.deadline = MonotonicSeconds() + 600;
        {
            std::lock_guard<CLock> lock(g_FlowDivisionLock);
            g_FlowDivisionEntries = {e};
        }
        CDialog_FlowDivision d;
        add(WalkModal(d));
        std::lock_guard<CLock> lock(g_FlowDivisionLock);
        g_FlowDivisionEntries.clear();
    }
    { CDialog_FlowDivisionConfig d; add(WalkModal(d)); }
    { CDialog_Params d; add(WalkModal(d)); }
    { CDialog_HostGroup d; add(WalkModal(d)); }
    { CDialog_SetHostGroup d; add(WalkModal(d)); }
    // The views with rows, so their pictures show the columns filled.
    {
        CDialog_Hosts d;
        HostRate h;
        h.address = htonl(0x0A000005);
        h.flow[0] = 812.25f;
        h.pps[0] = 120000;
        h.links[0] = 3456;
        std::snprintf(h.status, sizeof h.status, "%s", "SYN");
        d.m_Hosts = {h, h};
        d.m_Hosts[1].address = htonl(0xC0A80117);
        add(WalkModal(d));
    }
    {
        CDialog_ViewLogs d;
        EventRecord e{1700000000, "Host 10.0.0.5 is over-flowed to 812.25Mbps"};
        d.m_Events = {e, e};
        std::snprintf(d.m_Events[1].text, sizeof d.m_Events[1].text, "%s", "Devices Summary is over-rated to 120000\nDevice List :10.0.0.1:80");
        add(WalkModal(d));
    }
    SetUiServices(nullptr);

    std::set<std::pair<std::string, std::string>> narrow;
    for (const Text& t : all) {
        if (t.need <= t.room && t.under.empty() && t.cutBelow == 0) continue;
        narrow.insert({t.dialog, t.key.empty() ? t.text : t.key});
        std::printf("cut: %s: %s \"%s\" needs %d px, has %d%s%s; %d rows cut below\n", Utf8(t.dialog).c_str(),
                    t.kind.c_str(), Utf8(t.text).c_str(), t.need, t.room, t.under.empty() ? "" : ", runs under a ",
                    t.under.c_str(), t.cutBelow);
    }
    std::printf("%zu texts walked\n", all.size());
    EXPECT_EQ(narrow, kNarrowByDesign);
}

}  // namespace
