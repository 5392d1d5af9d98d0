/*
 * Builds Qt widgets that act as the Win32 controls the dialogs expect, with text going in and out
 * as GBK. Each Create refuses a parent without a window, builds its widget, connects signals where
 * there are any to report, and hands the widget to AdoptNew. Later calls reach the widget through
 * m_hWnd and a cast, and do nothing or return a default when it is not there. Reports go to the
 * parent as notification codes or scroll calls. The scroll bar and the header keep their own
 * state; the other controls leave it to Qt.
 */
#include "platform/ui/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>

#include "platform/ui/gbk.h"
#include "platform/ui/gdi.h"

namespace {

// A static that reports clicks (SS_NOTIFY).
class NotifyLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Reports on the press and not on the release. The code 0 is the value of BN_CLICKED.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) NotifyParentOf(this, 0);
    }
};

// A group box as the templates were laid out for: the rectangle starts at the
// title's top, and the etched frame's top line runs through the title's middle,
// broken behind the title. Qt's own puts the frame below the title, which left
// the titles hanging above their frames.
class GroupFrame : public QGroupBox {
public:
    using QGroupBox::QGroupBox;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFontMetrics fm = fontMetrics();
        const int top = fm.height() / 2;
        const int right = width() - 1, bottom = height() - 1;
        // Skipped when the box is too small to hold a frame; the title is still drawn.
        if (right >= 1 && bottom > top) {
            // Etched: a shadow rectangle with a highlight one a pixel to the lower right.
            p.setPen(ToQColor(GetSysColor(COLOR_BTNHIGHLIGHT)));
            // drawRect covers one pixel more than the size given. In a box 100 wide the highlight
            // spans columns 1 to 99 and the shadow 0 to 98. The shadow comes second so that it
            // wins where the two cross.
            p.drawRect(1, top + 1, right - 1, bottom - top - 1);
            p.setPen(ToQColor(GetSysColor(COLOR_BTNSHADOW)));
            p.drawRect(0, top, right - 1, bottom - top - 1);
        }
        const QString text = title();
        if (text.isEmpty()) return;
        const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic | Qt::TextSingleLine;
        const QRect area(fm.averageCharWidth(), 0, width(), fm.height());
        // The space the title really takes, the mnemonic's ampersand not counted. Only this
        // stretch of the frame is wiped, with 2 pixels to spare on each side, so the wipe has to
        // come after the frame and before the text.
        const QRect used = style()->itemTextRect(fm, area, flags, isEnabled(), text);
        p.fillRect(used.adjusted(-2, 0, 2, 0), palette().color(QPalette::Window));
        style()->drawItemText(&p, area, flags, palette(), isEnabled(), text, QPalette::WindowText);
    }
};

// The controls' reports start from the widget, never from the object that
// made it: DDX_Control hands the widget to another object.
void ListNotify(QTableWidget* table, UINT code, int item) {
    NMLISTVIEW nm;
    nm.iItem = item;
    if (code == LVN_ITEMCHANGED) {
        nm.uChanged = LVIF_STATE;
        // Qt calls a row selected only when all its cells are. Without a current row the item is
        // -1 and the state stays 0.
        nm.uNewState = item >= 0 && table->selectionModel()->isRowSelected(item, QModelIndex()) ? static_cast<UINT>(LVIS_SELECTED) : 0u;
    }
    // nm lives on this stack frame, so a receiver must copy what it wants to keep.
    NotifyParentOf(table, &nm.hdr, code);
}

// Cuts what the operator types to a number of GBK bytes.
void LimitBytes(QLineEdit* edit, UINT bytes) {
    // The property holds the limit and also marks the edit as connected. A second call only
    // changes the number; connecting again would run the cut twice.
    const bool connected = edit->property("ostivLimit").isValid();
    edit->setProperty("ostivLimit", bytes);
    if (connected) return;
    // textEdited comes from typing and pasting, not from setText, so text set by code may exceed
    // the limit and the setText below does not call this again.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
        const qsizetype limit = edit->property("ostivLimit").toUInt();
        // Drops characters from the end until the bytes fit, so no two-byte character is split:
        // with a limit of 5, three Chinese characters (6 bytes) become two (4 bytes). A limit of 0
        // allows no text.
        QString cut = text;
        while (!cut.isEmpty() && static_cast<qsizetype>(QtToGbk(cut).size()) > limit) cut.chop(1);
        if (cut != text) edit->setText(cut);
    });
}

}  // namespace

// ---- CStatic ----

BOOL CStatic::Create(const char* text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!parent || !parent->m_hWnd) return FALSE;
    auto* label = new NotifyLabel(GbkToQt(text), parent->m_hWnd);
    label->setAlignment((style & SS_CENTER) ? Qt::AlignHCenter | Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);
    if (style & SS_SUNKEN) {
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setLineWidth(1);
    }
    // Without SS_NOTIFY, clicks pass through to whatever lies beneath, and the label reports
    // nothing.
    if (!(style & SS_NOTIFY)) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The layer's face needs a taller line than the templates were laid out for
    // (16 px at 12 px against 12): a plain static shorter than one line grows
    // downward to one, or the feet of its characters are cut off.
    CRect r(rect);
    // A static 12 pixels high with a 16 pixel line gets its bottom moved to top + 16. Sunken ones
    // keep their height, since their frame is visible.
    if (!(style & SS_SUNKEN) && r.Height() < label->fontMetrics().height())
        r.bottom = r.top + label->fontMetrics().height();
    return AdoptNew(label, style, r, id);
}

void CStatic::SetImage(const QImage& image) {
    // The pixmap takes the place of the label's text.
    if (auto* label = qobject_cast<QLabel*>(m_hWnd)) label->setPixmap(QPixmap::fromImage(image));
}

// ---- CGroupBox ----

BOOL CGroupBox::Create(const char* text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!parent || !parent->m_hWnd) return FALSE;
    auto* box = new GroupFrame(GbkToQt(text), parent->m_hWnd);
    // The box covers the controls it encloses, so it must not take their mouse events.
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    BOOL ok = AdoptNew(box, style, rect, id);
    // Beneath every sibling, whatever the template order: the box never paints over what it encloses.
    box->lower();
    return ok;
}

// ---- CButton ----

BOOL CButton::Create(const char* text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!parent || !parent->m_hWnd) return FALSE;
    QAbstractButton* button;
    // The type is a value in the low four bits. BS_AUTOCHECKBOX (3) contains the bit of
    // BS_DEFPUSHBUTTON (1), so a plain & test would confuse them.
    if ((style & 0xF) == BS_AUTOCHECKBOX) {
        button = new QCheckBox(GbkToQt(text), parent->m_hWnd);
    } else {
        auto* push = new QPushButton(GbkToQt(text), parent->m_hWnd);
        // Enter is routed by the dialog, as Windows does, not by Qt's default buttons.
        push->setAutoDefault(false);
        push->setDefault((style & 0xF) == BS_DEFPUSHBUTTON);  // the look; a focused one clicks on Enter
        button = push;
    }
    // clicked is not emitted by setChecked, so SetCheck does not report back to the parent.
    QObject::connect(button, &QAbstractButton::clicked, button, [button] { NotifyParentOf(button, BN_CLICKED); });
    return AdoptNew(button, style, rect, id);
}

int CButton::GetCheck() const {
    auto* box = qobject_cast<QCheckBox*>(m_hWnd);
    return box && box->isChecked() ? 1 : 0;
}

void CButton::SetCheck(int check) {
    if (auto* box = qobject_cast<QCheckBox*>(m_hWnd)) box->setChecked(check != 0);
}

void CButton::SetBitmap(const CBitmap& bitmap) {
    if (auto* button = qobject_cast<QAbstractButton*>(m_hWnd)) {
        QPixmap pixmap = QPixmap::fromImage(bitmap.Image());
        button->setIcon(QIcon(pixmap));
        // Qt would otherwise shrink a larger bitmap to the style's icon size.
        button->setIconSize(pixmap.size());
    }
}

// ---- CEdit ----

BOOL CEdit::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!parent || !parent->m_hWnd) return FALSE;
    QWidget* widget;
    if (style & ES_MULTILINE) {
        auto* edit = new QPlainTextEdit(parent->m_hWnd);
        edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        edit->setReadOnly((style & ES_READONLY) != 0);
        edit->setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
        edit->setHorizontalScrollBarPolicy((style & WS_HSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
        widget = edit;
    } else {
        auto* edit = new QLineEdit(parent->m_hWnd);
        if (style & ES_PASSWORD) edit->setEchoMode(QLineEdit::Password);
        edit->setReadOnly((style & ES_READONLY) != 0);
        // textChanged also fires when code sets the text, so a parent's EN_CHANGE handler that
        // writes to the same edit is called again. Only the single-line edit has this report.
        QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] { NotifyParentOf(edit, EN_CHANGE); });
        widget = edit;
    }
    return AdoptNew(widget, style, rect, id);
}

void CEdit::SetLimitText(UINT bytes) {
    // Has no effect on a multi-line edit.
    if (auto* edit = qobject_cast<QLineEdit*>(m_hWnd)) LimitBytes(edit, bytes);
}

void CEdit::SetSel(int start, int end) {
    if (auto* edit = qobject_cast<QLineEdit*>(m_hWnd)) {
        // A start of -1 removes the selection; a negative end means the end of the text. Qt wants
        // a length, hence end - start: (0, -1) on five characters selects all five.
        if (start == -1) edit->deselect();
        else edit->setSelection(start, (end < 0 ? edit->text().size() : end) - start);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(m_hWnd)) {
        // A multi-line edit only gets its caret moved, which also brings text added at the end
        // into reach of the next ReplaceSel.
        QTextCursor c = text->textCursor();
        if (end < 0) c.movePosition(QTextCursor::End);
        else c.setPosition(end);
        text->setTextCursor(c);
    }
}

void CEdit::ReplaceSel(const char* text) {
    QString s = GbkToQt(text);
    // insert replaces the selected text, or adds at the caret when nothing is selected.
    if (auto* edit = qobject_cast<QLineEdit*>(m_hWnd)) edit->insert(s);
    else if (auto* multi = qobject_cast<QPlainTextEdit*>(m_hWnd)) multi->insertPlainText(s.replace("\r\n", "\n"));
}

void CEdit::SetReadOnly(BOOL readOnly) {
    if (auto* edit = qobject_cast<QLineEdit*>(m_hWnd)) edit->setReadOnly(readOnly != FALSE);
    else if (auto* multi = qobject_cast<QPlainTextEdit*>(m_hWnd)) multi->setReadOnly(readOnly != FALSE);
}

// ---- CComboBox ----

BOOL CComboBox::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!parent || !parent->m_hWnd) return FALSE;
    auto* box = new QComboBox(parent->m_hWnd);
    // CBS_DROPDOWNLIST (3) contains the bit of CBS_DROPDOWN (2), so both bits are compared.
    box->setEditable((style & 0x3) == CBS_DROPDOWN);
    // Otherwise Enter in an editable box would add the typed text to the list.
    box->setInsertPolicy(QComboBox::NoInsert);
    // activated is the operator's choice only, never a change made by code.
    QObject::connect(box, &QComboBox::activated, box, [box] { NotifyParentOf(box, CBN_SELCHANGE); });
    // Templates give the drop-down's full height; the closed box is one line tall.
    RECT r = rect;
    // A template height of 100 with a hint of 24 gives 24; a template lower than the hint is kept.
    r.bottom = r.top + std::min<LONG>(rect.bottom - rect.top, box->sizeHint().height());
    return AdoptNew(box, style, r, id);
}

// Null before Create and when the window is some other widget; callers check for it.
QComboBox* CComboBox::Box() const { return qobject_cast<QComboBox*>(m_hWnd); }

// -1 is out of range for InsertString, which then appends.
int CComboBox::AddString(const char* text) { return InsertString(-1, text); }

int CComboBox::InsertString(int index, const char* text) {
    QComboBox* box = Box();
    if (!box) return -1;
    if (index < 0 || index > box->count()) index = box->count();
    // Qt makes the first item of an empty box current; here a box stays
    // without a choice, and an edit keeps its text, until one is made.
    const bool none = box->currentIndex() < 0;
    // Read before the insertion, because Qt's automatic choice overwrites the edit's text.
    const QString editText = box->currentText();
    box->insertItem(index, GbkToQt(text));
    if (none && box->currentIndex() >= 0) {
        // Clearing the choice empties the edit as well, so the saved text goes back afterwards.
        box->setCurrentIndex(-1);
        if (box->isEditable()) box->setEditText(editText);
    }
    return index;
}

int CComboBox::DeleteString(UINT index) {
    QComboBox* box = Box();
    if (!box || static_cast<int>(index) >= box->count()) return -1;
    // Removing the chosen item leaves no choice; Qt would move to a neighbour.
    const bool chosen = box->currentIndex() == static_cast<int>(index);
    const QString editText = box->currentText();
    box->removeItem(static_cast<int>(index));
    // When the last remaining item was removed, Qt already has no choice and nothing is to be
    // undone.
    if (chosen && box->currentIndex() >= 0) {
        box->setCurrentIndex(-1);
        if (box->isEditable()) box->setEditText(editText);
    }
    // The number of items left, not the index removed.
    return box->count();
}

void CComboBox::ResetContent() { if (Box()) Box()->clear(); }
int CComboBox::GetCount() const { return Box() ? Box()->count() : 0; }
int CComboBox::GetCurSel() const { return Box() ? Box()->currentIndex() : -1; }

int CComboBox::SetCurSel(int index) {
    if (!Box()) return -1;
    // Any index outside the list clears the choice and returns -1, so a deliberate -1 gives the
    // same result as a wrong index.
    if (index < 0 || index >= Box()->count()) {
        Box()->setCurrentIndex(-1);
        return -1;
    }
    Box()->setCurrentIndex(index);
    return index;
}

int CComboBox::GetLBText(int index, CString& text) const {
    if (!Box() || index < 0 || index >= Box()->count()) return -1;
    text = CString(QtToGbk(Box()->itemText(index)));
    // The length of the GBK text, not the number of characters Qt shows.
    return text.GetLength();
}

int CComboBox::FindStringExact(int start, const char* text) const {
    if (!Box()) return -1;
    const QString s = GbkToQt(text);
    // Searches after start and then wraps round to start itself: with five items and start 2 the
    // order is 3, 4, 0, 1, 2. With -1 the first loop covers the whole list and the second does
    // nothing.
    for (int i = start + 1; i < Box()->count(); ++i)
        if (Box()->itemText(i).compare(s, Qt::CaseInsensitive) == 0) return i;
    for (int i = 0; i <= start && i < Box()->count(); ++i)
        if (Box()->itemText(i).compare(s, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

// ---- CScrollBar ----

BOOL CScrollBar::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!parent || !parent->m_hWnd) return FALSE;
    m_vertical = (style & SBS_VERT) != 0;
    auto* bar = new QScrollBar(m_vertical ? Qt::Vertical : Qt::Horizontal, parent->m_hWnd);
    bar->setContextMenuPolicy(Qt::NoContextMenu);
    // Captures this, unlike the other controls' reports, because Report needs the direction and
    // the position kept in this object. Qt sends actionTriggered before it takes over the new
    // value, which lets Report still change the outcome.
    QObject::connect(bar, &QAbstractSlider::actionTriggered, bar, [this, bar](int action) {
        switch (action) {
        case QAbstractSlider::SliderSingleStepAdd: Report(SB_LINEDOWN, 0); break;
        case QAbstractSlider::SliderSingleStepSub: Report(SB_LINEUP, 0); break;
        case QAbstractSlider::SliderPageStepAdd: Report(SB_PAGEDOWN, 0); break;
        case QAbstractSlider::SliderPageStepSub: Report(SB_PAGEUP, 0); break;
        case QAbstractSlider::SliderMove: Report(SB_THUMBTRACK, bar->sliderPosition()); break;
        case QAbstractSlider::SliderToMinimum: Report(SB_TOP, 0); break;
        case QAbstractSlider::SliderToMaximum: Report(SB_BOTTOM, 0); break;
        default: break;
        }
    });
    // Letting go of the thumb is a separate report, so an owner may ignore the tracking and act
    // only on the final position.
    QObject::connect(bar, &QAbstractSlider::sliderReleased, bar,
                     [this, bar] { Report(SB_THUMBPOSITION, bar->sliderPosition()); });
    BOOL ok = AdoptNew(bar, style, rect, id);
    // Comes after AdoptNew because Apply finds the bar through m_hWnd. It puts into effect any
    // scroll data set before the bar existed.
    Apply();
    return ok;
}

QScrollBar* CScrollBar::Bar() const { return qobject_cast<QScrollBar*>(m_hWnd); }

void CScrollBar::Report(UINT code, int position) {
    // The owner is called first and may move the bar through SetScrollInfo; the slider then goes
    // to the stored position. An owner that does nothing sees the thumb return. The position is
    // cut to 16 bits (70000 arrives as 4464), so long ranges should read nTrackPos from
    // GetScrollInfo.
    if (CWnd* parent = GetParent()) {
        if (m_vertical) parent->OnVScroll(code, static_cast<UINT>(position & 0xFFFF), this);
        else parent->OnHScroll(code, static_cast<UINT>(position & 0xFFFF), this);
    }
    // The bar shows what the owner decided, not what Qt computed.
    if (Bar()) Bar()->setSliderPosition(m_info.nPos);
}

void CScrollBar::Apply() {
    QScrollBar* bar = Bar();
    if (!bar) return;
    // Changes made here come from code and must not reach the owner as scroll requests.
    const QSignalBlocker block(bar);
    const int page = static_cast<int>(m_info.nPage);
    // Qt's maximum is the last position, while nMax is the last unit shown: 0 to 99 with a page of
    // 10 gives 90. A page of 0 counts as 1 and gives 99.
    const int maxPos = std::max(m_info.nMin, m_info.nMax - std::max(page, 1) + 1);
    // The range goes first, since Qt clamps the value to the range in force at that moment.
    bar->setRange(m_info.nMin, maxPos);
    bar->setPageStep(std::max(page, 1));
    bar->setSingleStep(1);
    bar->setValue(m_info.nPos);
    bar->setSliderPosition(m_info.nPos);
}

BOOL CScrollBar::SetScrollInfo(const SCROLLINFO* info, BOOL redraw) {
    if (!info) return FALSE;
    // Fields outside the mask keep their earlier values, so an owner can move the position without
    // repeating the range.
    if (info->fMask & SIF_RANGE) { m_info.nMin = info->nMin; m_info.nMax = info->nMax; }
    if (info->fMask & SIF_PAGE) m_info.nPage = info->nPage;
    if (info->fMask & SIF_POS) m_info.nPos = info->nPos;
    // Keep the position inside the range, as the platform does.
    const int page = static_cast<int>(m_info.nPage);
    // Must stay the same formula as in Apply, or the stored and the shown position drift apart.
    // The outer max keeps the limits in order for clamp: a page of 200 on 0 to 99 would give -100
    // and becomes 0.
    const int maxPos = std::max(m_info.nMin, m_info.nMax - std::max(page, 1) + 1);
    m_info.nPos = std::clamp(m_info.nPos, m_info.nMin, maxPos);
    Apply();
    if (redraw && m_hWnd) m_hWnd->update();
    return TRUE;
}

BOOL CScrollBar::GetScrollInfo(SCROLLINFO* info, UINT mask) const {
    if (!info) return FALSE;
    *info = m_info;
    // The whole record is copied whatever the mask says; the mask is only handed back.
    info->fMask = mask;
    // The full position during a drag, not cut to 16 bits as in the scroll calls.
    info->nTrackPos = Bar() ? Bar()->sliderPosition() : m_info.nPos;
    return TRUE;
}

// ---- CHeaderCtrl ----

BOOL CHeaderCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!parent || !parent->m_hWnd) return FALSE;
    // A plain window and not Qt's header view: the drawing and dragging are done by the handlers
    // below.
    auto* w = new WndWidget(parent->m_hWnd);
    return AdoptNew(w, style, rect, id);
}

int CHeaderCtrl::InsertItem(int index, const HDITEM* item) {
    if (!item) return -1;
    if (index < 0 || index > GetItemCount()) index = GetItemCount();
    Item it;
    // Fields not named in the mask keep the defaults of a new item.
    if (item->mask & HDI_WIDTH) it.width = item->cxy;
    if (item->mask & HDI_TEXT) it.text = item->pszText ? item->pszText : "";
    if (item->mask & HDI_FORMAT) it.format = item->fmt;
    m_items.insert(m_items.begin() + index, it);
    Invalidate();
    return index;
}

BOOL CHeaderCtrl::DeleteItem(int index) {
    if (index < 0 || index >= GetItemCount()) return FALSE;
    m_items.erase(m_items.begin() + index);
    Invalidate();
    return TRUE;
}

BOOL CHeaderCtrl::GetItem(int index, HDITEM* item) const {
    if (!item || index < 0 || index >= GetItemCount()) return FALSE;
    const Item& it = m_items[static_cast<size_t>(index)];
    if (item->mask & HDI_WIDTH) item->cxy = it.width;
    // Points into the stored item, so it must not be used after that item is changed or deleted.
    if (item->mask & HDI_TEXT) item->pszText = it.text.GetString();
    if (item->mask & HDI_FORMAT) item->fmt = it.format;
    return TRUE;
}

BOOL CHeaderCtrl::SetItem(int index, const HDITEM* item) {
    if (!item || index < 0 || index >= GetItemCount()) return FALSE;
    Item& it = m_items[static_cast<size_t>(index)];
    // A negative width becomes 0, which hides the item but leaves its divider to be dragged.
    if (item->mask & HDI_WIDTH) it.width = item->cxy < 0 ? 0 : item->cxy;
    if (item->mask & HDI_TEXT) it.text = item->pszText ? item->pszText : "";
    if (item->mask & HDI_FORMAT) it.format = item->fmt;
    Invalidate();
    return TRUE;
}

void CHeaderCtrl::OnPaint() {
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    dc.FillSolidRect(&client, GetSysColor(COLOR_BTNFACE));
    CFont* font = GetFont();
    dc.SelectObject(font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(GetSysColor(COLOR_BTNTEXT));
    int x = 0;
    for (const Item& it : m_items) {
        CRect r(x, 0, x + it.width, client.bottom);
        // A zero-width item draws nothing, yet it keeps its index.
        if (it.width > 0) {
            dc.Draw3dRect(&r, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
            CRect text = r;
            text.DeflateRect(4, 0);
            // Only the low two bits hold the alignment; HDF_STRING may be set beside them.
            UINT align = (it.format & 0x3) == HDF_CENTER ? DT_CENTER : ((it.format & 0x3) == HDF_RIGHT ? DT_RIGHT : DT_LEFT);
            dc.DrawText(it.text, &text, align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        }
        x += it.width;
    }
}

void CHeaderCtrl::OnLButtonDown(UINT, CPoint point) {
    // A press within a few pixels of a divider starts dragging it; the rightmost
    // divider under the pointer wins, so zero-width items can be widened again.
    int x = 0;
    m_tracking = -1;
    for (int i = 0; i < GetItemCount(); ++i) {
        const int right = x + m_items[static_cast<size_t>(i)].width;
        // No break, so a later match replaces an earlier one. With widths 100, 0 and 50, a press
        // at 98 fits the dividers of items 0 and 1, both at 100; item 1 wins and its left edge,
        // 100, is kept for measuring.
        if (point.x >= right - 4 && point.x <= right + 4) {
            m_tracking = i;
            m_trackLeft = x;
        }
        x = right;
    }
    if (m_tracking >= 0 && m_hWnd) m_hWnd->setCursor(Qt::SplitHCursor);
}

void CHeaderCtrl::OnMouseMove(UINT, CPoint point) {
    if (m_tracking < 0) return;
    // Only reports the width the drag would give; the stored width changes on release. Left of the
    // item's edge it stays at 0.
    Notify(HDN_TRACKA, m_tracking, std::max(0, static_cast<int>(point.x) - m_trackLeft));
}

void CHeaderCtrl::OnLButtonUp(UINT, CPoint point) {
    if (m_tracking < 0) return;
    const int index = m_tracking;
    const int width = std::max(0, static_cast<int>(point.x) - m_trackLeft);
    // Tracking ends before the parent is told, so mouse moves that arrive while its handler runs
    // are ignored.
    m_tracking = -1;
    if (m_hWnd) m_hWnd->unsetCursor();
    // Stored before the report, so a handler that calls GetItem already gets the new width.
    m_items[static_cast<size_t>(index)].width = width;
    Notify(HDN_ENDTRACKA, index, width);
    Invalidate();
}

void CHeaderCtrl::Notify(UINT code, int index, int width) {
    HDITEM item;
    item.mask = HDI_WIDTH;
    item.cxy = width;
    NMHEADER nm;
    nm.iItem = index;
    // Points at a local, valid only while the parent handles the report.
    nm.pitem = &item;
    NotifyParent(&nm.hdr, code);
}

// ---- CListCtrl ----

BOOL CListCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!parent || !parent->m_hWnd) return FALSE;
    auto* table = new QTableWidget(parent->m_hWnd);
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Single cells are selected until SetExtendedStyle asks for full rows.
    table->setSelectionBehavior(QAbstractItemView::SelectItems);
    table->setSelectionMode((style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                                     : QAbstractItemView::ExtendedSelection);
    table->horizontalHeader()->setHighlightSections(false);
    table->horizontalHeader()->setStretchLastSection(false);
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 4);
    table->setWordWrap(false);
    // Makes Qt emit the signal used for NM_RCLICK below in place of opening a menu.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(table, &QTableWidget::itemSelectionChanged, table,
                     [table] { ListNotify(table, LVN_ITEMCHANGED, table->currentRow()); });
    QObject::connect(table, &QTableWidget::cellDoubleClicked, table,
                     [table](int row, int) { ListNotify(table, NM_DBLCLK, row); });
    // rowAt gives -1 below the last row, and the report then carries -1 as its item.
    QObject::connect(table, &QWidget::customContextMenuRequested, table,
                     [table](const QPoint& p) { ListNotify(table, NM_RCLICK, table->rowAt(p.y())); });
    return AdoptNew(table, style, rect, id);
}

QTableWidget* CListCtrl::Table() const { return qobject_cast<QTableWidget*>(m_hWnd); }

void CListCtrl::Notify(UINT code, int item) {
    if (QTableWidget* t = Table()) ListNotify(t, code, item);
}

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
    QTableWidget* t = Table();
    if (!t) return 0;
    // Each call sets both properties from the given style, so a flag left out is switched off.
    // Pass all wanted flags together.
    t->setShowGrid((style & LVS_EX_GRIDLINES) != 0);
    t->setSelectionBehavior((style & LVS_EX_FULLROWSELECT) ? QAbstractItemView::SelectRows
                                                           : QAbstractItemView::SelectItems);
    return 0;
}

int CListCtrl::InsertColumn(int column, const char* heading, int format, int width) {
    QTableWidget* t = Table();
    if (!t) return -1;
    if (column < 0 || column > t->columnCount()) column = t->columnCount();
    t->insertColumn(column);
    auto* item = new QTableWidgetItem(GbkToQt(heading));
    item->setTextAlignment((format & 0x3) == HDF_CENTER ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    t->setHorizontalHeaderItem(column, item);
    // A negative width leaves the column at Qt's default.
    if (width >= 0) t->setColumnWidth(column, width);
    return column;
}

namespace {

// A cell shows its text on one line, as a report view draws it: line breaks are
// not drawn (Qt would start a second line and elide the first). The text as set
// stays with the cell for GetItemText.
void SetCellText(QTableWidgetItem* item, const char* text) {
    const QString full = GbkToQt(text);
    QString shown = full;
    // "a\r\nb" is shown as "ab", while the full text goes under UserRole.
    shown.remove('\r').remove('\n');
    item->setText(shown);
    item->setData(Qt::UserRole, full);
}

}  // namespace

int CListCtrl::InsertItem(int index, const char* text) {
    QTableWidget* t = Table();
    if (!t) return -1;
    if (index < 0 || index > t->rowCount()) index = t->rowCount();
    t->insertRow(index);
    auto* item = new QTableWidgetItem();
    SetCellText(item, text);
    // The table takes ownership of the cell. Only column 0 gets one here; the others appear when
    // SetItemText first needs them.
    t->setItem(index, 0, item);
    return index;
}

BOOL CListCtrl::SetItemText(int index, int subItem, const char* text) {
    QTableWidget* t = Table();
    if (!t || index < 0 || index >= t->rowCount() || subItem < 0 || subItem >= t->columnCount()) return FALSE;
    QTableWidgetItem* item = t->item(index, subItem);
    if (!item) {
        item = new QTableWidgetItem();
        t->setItem(index, subItem, item);
    }
    SetCellText(item, text);
    return TRUE;
}

CString CListCtrl::GetItemText(int index, int subItem) const {
    QTableWidget* t = Table();
    QTableWidgetItem* item = t ? t->item(index, subItem) : nullptr;
    // Reads the text as set, line breaks included, and not the shown one. A cell that was not
    // filled gives an empty string.
    return item ? CString(QtToGbk(item->data(Qt::UserRole).toString())) : CString();
}

int CListCtrl::GetItemCount() const { return Table() ? Table()->rowCount() : 0; }

BOOL CListCtrl::DeleteItem(int index) {
    QTableWidget* t = Table();
    if (!t || index < 0 || index >= t->rowCount()) return FALSE;
    // The rows below move up by one, so when deleting several, go from the last to the first.
    t->removeRow(index);
    return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
    if (!Table()) return FALSE;
    // Removes the rows but keeps the columns and their headings.
    Table()->setRowCount(0);
    return TRUE;
}

int CListCtrl::GetNextItem(int start, UINT flags) const {
    QTableWidget* t = Table();
    if (!t) return -1;
    // Starts after start, so -1 begins at the first row and passing each result back in walks
    // through all matches. With LVNI_SELECTED, a row matches only when all its cells are selected.
    for (int row = start + 1; row < t->rowCount(); ++row)
        if (!(flags & LVNI_SELECTED) || t->selectionModel()->isRowSelected(row, QModelIndex())) return row;
    return -1;
}

int CListCtrl::GetSelectedCount() const {
    // Counts rows selected in every column, in line with GetNextItem.
    return Table() ? static_cast<int>(Table()->selectionModel()->selectedRows().size()) : 0;
}

BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask) {
    QTableWidget* t = Table();
    if (!t || index < 0 || index >= t->rowCount()) return FALSE;
    if (mask & LVIS_SELECTED) {
        // Takes in the whole row even where single cells are selectable, so that the row then
        // counts as selected. The max keeps the column from becoming -1 in a table without
        // columns.
        const QItemSelection rowSel(t->model()->index(index, 0), t->model()->index(index, std::max(0, t->columnCount() - 1)));
        // Select adds to the present selection and does not replace it. State bits other than
        // LVIS_SELECTED have no effect.
        t->selectionModel()->select(rowSel, (state & LVIS_SELECTED) ? QItemSelectionModel::Select
                                                                    : QItemSelectionModel::Deselect);
    }
    return TRUE;
}

BOOL CListCtrl::EnsureVisible(int index, BOOL) {
    QTableWidget* t = Table();
    if (!t || index < 0 || index >= t->rowCount()) return FALSE;
    // Scrolls only when the row is not already in view. The selection stays as it is.
    t->scrollTo(t->model()->index(index, 0));
    return TRUE;
}
