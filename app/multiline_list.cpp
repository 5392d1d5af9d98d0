/*
 * Shows a grid of text cells whose rows grow with the text, under a header control and beside two
 * scroll bars, with one selected row. Cells and columns live in sparse maps; a change of size,
 * text or width drops the cached row heights it affects, then runs Repaint, RecalcRowHeights and
 * Sync. RecalcRowHeights fills only the missing heights, and painting, hit testing and vertical
 * scrolling walk that cache from row 0 against the pixel offsets. PreSubclassWindow has to run
 * first, because it makes the bitmap, fonts and child controls that layout and measuring use.
 */
#include "app/multiline_list.h"

#include <stdexcept>

#include "platform/ui/dialog.h"

namespace {

const char* const kClassName = "CMultilineList";
// DT_CALCRECT makes DrawText size the rectangle without drawing. The other flags must stay equal
// to kDrawFlags, or the measured height would not fit the drawn text.
constexpr UINT kMeasureFlags = DT_CALCRECT | DT_EXPANDTABS | DT_NOPREFIX | DT_END_ELLIPSIS;
constexpr UINT kDrawFlags = DT_EXPANDTABS | DT_NOPREFIX | DT_END_ELLIPSIS;
constexpr int kLineStep = 25;
// Marks a colour as unset. Its top byte is non-zero, so it differs from every RGB value, white
// (0x00FFFFFF) included.
constexpr COLORREF kSystemColour = 0xFFFFFFFF;

}  // namespace

CMultilineList::CMultilineList() { RegisterWindowClass(); }

CMultilineList::~CMultilineList() = default;

// Runs in every constructor, so the class name is known before Create uses it. Later instances
// stop at the first test; a failed registration throws out of the constructor.
BOOL CMultilineList::RegisterWindowClass() {
    if (IsWindowClassRegistered(kClassName)) return TRUE;
    if (!AfxRegisterClass(kClassName)) throw std::runtime_error("cannot register the CMultilineList window class");
    return TRUE;
}

BOOL CMultilineList::Create(CWnd* parent, const RECT& rect, UINT id, DWORD style) {
    return CWnd::Create(kClassName, "", style, rect, parent, id);
}

// ---- contents ----

void CMultilineList::SetSize(int columns, int rows) {
    if (columns == m_columnCount && rows == m_rowCount) return;
    // Shrinking erases the cells outside the new size, so growing again does not bring old text
    // back. Going from 5 rows to 2 drops the cells of rows 2 to 4.
    if (columns < m_columnCount || rows < m_rowCount) {
        for (auto it = m_cells.begin(); it != m_cells.end();) {
            if (it->first.first >= columns || it->first.second >= rows) it = m_cells.erase(it);
            else ++it;
        }
    }
    // A removed column may have held the tallest cell of any row, so every height is measured
    // again. With only rows removed, the heights of the remaining rows still hold.
    if (columns < m_columnCount) {
        m_columns.erase(m_columns.lower_bound(columns), m_columns.end());
        m_rowHeights.clear();
    } else if (rows < m_rowCount) {
        m_rowHeights.erase(m_rowHeights.lower_bound(rows), m_rowHeights.end());
    }
    m_columnCount = columns;
    m_rowCount = rows;
    Repaint();
    RecalcRowHeights();
    Sync();
}

void CMultilineList::GetSize(int* columns, int* rows) const {
    if (columns) *columns = m_columnCount;
    if (rows) *rows = m_rowCount;
}

// A null title counts as empty. Titles play no part in row heights, so the height cache is left
// alone.
void CMultilineList::SetColumnText(int column, const char* title) {
    const char* t = title ? title : "";
    auto it = m_columns.find(column);
    if (it != m_columns.end() && it->second.title == t) return;
    m_columns[column].title = t;
    Repaint();
    Sync();
}

void CMultilineList::SetColumnWidth(int column, int width) {
    auto it = m_columns.find(column);
    if (it != m_columns.end() && it->second.width == width) return;
    m_columns[column].width = width;
    // Each cell is measured with its column's width, so no cached height outlives a width change.
    m_rowHeights.clear();
    Repaint();
    RecalcRowHeights();
    Sync();
}

// Positions are not checked against the size: a cell outside it is stored, but the measuring and
// drawing loops stop at the column and row counts. Null text counts as empty.
void CMultilineList::SetItemText(int column, int row, const char* text) {
    const char* t = text ? text : "";
    auto key = std::make_pair(column, row);
    auto it = m_cells.find(key);
    if (it != m_cells.end() && it->second.text == t) return;
    m_cells[key].text = t;
    // Only this row's height depends on the text, so RecalcRowHeights has just one row to measure.
    m_rowHeights.erase(row);
    Repaint();
    RecalcRowHeights();
    Sync();
}

// Only records the colours. Heights do not depend on them, and no repaint is requested here, so a
// caller that needs them shown at once must cause one.
void CMultilineList::SetItemColor(int column, int row, COLORREF text, COLORREF background) {
    auto key = std::make_pair(column, row);
    auto it = m_cells.find(key);
    if (it != m_cells.end() && it->second.textColor == text && it->second.backgroundColor == background) return;
    Cell& cell = m_cells[key];
    cell.textColor = text;
    cell.backgroundColor = background;
}

// Colours the rows that exist at the time of the call; rows added later by SetSize are not
// covered.
void CMultilineList::SetColumnColor(int column, COLORREF text, COLORREF background) {
    for (int row = 0; row < m_rowCount; ++row) SetItemColor(column, row, text, background);
}

void CMultilineList::SetRowColor(int row, COLORREF text, COLORREF background) {
    for (int column = 0; column < m_columnCount; ++column) SetItemColor(column, row, text, background);
}

// A cell without a record reads as one space, so a row of such cells still measures as one line of
// text.
CString CMultilineList::GetItemText(int column, int row) const {
    auto it = m_cells.find(std::make_pair(column, row));
    return it == m_cells.end() ? CString(" ") : it->second.text;
}

// The row is not range checked. A value that matches no row, such as the -1 from RowFromPoint,
// leaves nothing highlighted.
void CMultilineList::SetSelectedRow(int row) {
    m_selectedRow = row;
    Repaint();
    Sync();
}

// Gives 0 for a row not yet measured, which is why callers that turn heights into positions run
// RecalcRowHeights first.
int CMultilineList::GetCachedRowHeight(int row) const {
    auto it = m_rowHeights.find(row);
    return it == m_rowHeights.end() ? 0 : it->second;
}

int CMultilineList::GetColumnWidth(int column) const {
    auto it = m_columns.find(column);
    // The same 100 that UpdateHeaderAndScrollBars gives a new header item.
    return it == m_columns.end() ? 100 : it->second.width;
}

// Takes client coordinates and returns -1 outside the data area or below the last row. With
// data.top 20, an offset of 30 and y 45 the target is 55; rows of 25 end at 25, 50 and 75, so the
// result is row 2.
int CMultilineList::RowFromPoint(int x, int y) {
    RecalcRowHeights();
    CRect data;
    GetDataRect(&data);
    if (!data.PtInRect(CPoint(x, y))) return -1;
    const int target = y - data.top + m_vertOffset;
    int bottom = 0;
    for (int row = 0; row < m_rowCount; ++row) {
        bottom += GetCachedRowHeight(row);
        if (bottom > target) return row;
    }
    return -1;
}

void CMultilineList::EnsureRowVisible(int row) {
    RecalcRowHeights();
    int top = 0;
    // A row out of range gets the sum of all heights as its top and a height of 0, so a list
    // longer than the view scrolls to its end.
    const int limit = (row >= 0 && row < m_rowCount) ? row : m_rowCount;
    for (int r = 0; r < limit; ++r) top += GetCachedRowHeight(r);
    const int height = (row >= 0 && row < m_rowCount) ? GetCachedRowHeight(row) : 0;
    CRect data;
    GetDataRect(&data);
    const int view = data.Height();
    // Scrolls by the least amount needed. A row at 100 with height 30 in a view of 80 at offset 0
    // ends at 130, so the offset becomes 50 and the row touches the lower edge. A row already in
    // full view changes nothing.
    if (top < m_vertOffset) {
        m_vertOffset = top;
    } else if (top + height > view + m_vertOffset) {
        // A row taller than the view shows from its top.
        m_vertOffset = height < view ? top + height - view : top;
    } else {
        return;
    }
    Repaint();
    Sync();
}

// ---- set-up and layout ----

void CMultilineList::PreSubclassWindow() {
    ModifyStyle(0, WS_BORDER);
    // Two moves make the window take its new frame into account.
    CRect r;
    GetWindowRect(&r);
    // GetWindowRect gives screen coordinates, but MoveWindow places a child relative to its
    // parent.
    if (CWnd* parent = GetParent()) parent->ScreenToClient(&r);
    MoveWindow(r.left, r.top, r.Width() - 1, r.Height(), TRUE);
    MoveWindow(r.left, r.top, r.Width(), r.Height(), TRUE);

    EnsureMemoryBitmap();
    m_gridPen.CreatePen(CPen::PS_SOLID, 1, GetSysColor(COLOR_WINDOWTEXT));

    LOGFONT lf;
    CWnd* parent = GetParent();
    CFont* parentFont = parent ? parent->GetFont() : GetFont();
    if (parentFont) parentFont->GetLogFont(&lf);
    m_normalFont.CreateFontIndirect(&lf);
    // The header font is the cell font with only the weight changed, so both follow the parent's
    // font.
    lf.lfWeight = 700;
    m_boldFont.CreateFontIndirect(&lf);

    // Has to follow the font creation: the header is given m_boldFont here, and RecalcLayout
    // measures that font.
    CreateChildren();
    RecalcLayout();
    CWnd::PreSubclassWindow();
}

void CMultilineList::CreateChildren() {
    // The children start with empty rectangles; RecalcLayout gives them their places.
    const CRect empty;
    m_header.Create(WS_CHILD | WS_VISIBLE | CCS_TOP, empty, this, kHeaderId);
    m_header.SetFont(&m_boldFont, TRUE);
    m_vertBar.Create(WS_CHILD | WS_VISIBLE | SBS_VERT | SBS_RIGHTALIGN, empty, this, kVertBarId);
    m_horzBar.Create(WS_CHILD | WS_VISIBLE | SBS_BOTTOMALIGN, empty, this, kHorzBarId);
}

CRect CMultilineList::ChildRect(const CWnd& child) const {
    if (!child.m_hWnd) return CRect();
    const QRect g = child.m_hWnd->geometry().translated(-ClientOrigin());
    // The right and bottom edges come from the size, because QRect::right() is left + width - 1
    // while a CRect's right edge is exclusive. Left 10 and width 5 give 15, not 14.
    return CRect(g.left(), g.top(), g.left() + g.width(), g.top() + g.height());
}

void CMultilineList::RecalcLayout() {
    // The moves in PreSubclassWindow come before the children exist, so a size event at that point
    // must find nothing to lay out.
    if (!m_header.m_hWnd || !m_vertBar.m_hWnd || !m_horzBar.m_hWnd) return;
    CRect client;
    GetClientRect(&client);
    TEXTMETRIC tm;
    {
        CClientDC dc(this);
        CFont* old = dc.SelectObject(&m_boldFont);
        dc.GetTextMetrics(&tm);
        dc.SelectObject(old);
    }
    CRect header = client;
    header.bottom = client.top + tm.tmHeight + 6;
    m_header.MoveWindow(&header, TRUE);

    CRect vert = client;
    vert.left = client.right - GetSystemMetrics(SM_CXVSCROLL);
    vert.top = client.top + GetSystemMetrics(SM_CYHSCROLL);
    m_vertBar.MoveWindow(&vert, TRUE);

    CRect horz = client;
    horz.top = client.bottom - GetSystemMetrics(SM_CYHSCROLL);
    horz.right = (m_vertBar.GetStyle() & WS_VISIBLE) ? client.right - GetSystemMetrics(SM_CXVSCROLL) : client.right;
    m_horzBar.MoveWindow(&horz, TRUE);

    // The header was just put back at the client's left edge, so the scroll offset is applied
    // again to keep titles above their columns. Only the left edge moves: at offset 50 the header
    // becomes 50 wider and still reaches the right edge.
    if (m_horzOffset > 0) {
        CRect data;
        GetDataRect(&data);
        CRect h = ChildRect(m_header);
        h.left = data.left - m_horzOffset;
        m_header.MoveWindow(&h, TRUE);
    }
}

// The client area less the header and whichever bars are visible. It also sets the page size of
// the scroll bars, so showing or hiding one changes the next result.
void CMultilineList::GetDataRect(RECT* rect) const {
    CRect r;
    GetClientRect(&r);
    CRect part;
    m_header.GetClientRect(&part);
    r.top += part.Height();
    if (m_vertBar.m_hWnd && (m_vertBar.GetStyle() & WS_VISIBLE)) {
        m_vertBar.GetClientRect(&part);
        r.right -= part.Width();
    }
    if (m_horzBar.m_hWnd && (m_horzBar.GetStyle() & WS_VISIBLE)) {
        m_horzBar.GetClientRect(&part);
        r.bottom -= part.Height();
    }
    *rect = r;
}

// Sums the cache, so rows not yet measured are missing from the total; run RecalcRowHeights before
// relying on it.
int CMultilineList::TotalHeight() const {
    int total = 0;
    for (const auto& [row, height] : m_rowHeights) total += height;
    return total;
}

int CMultilineList::TotalWidth() const {
    int total = 0;
    for (int column = 0; column < m_columnCount; ++column) total += GetColumnWidth(column);
    return total;
}

void CMultilineList::UpdateBar(CScrollBar& bar, int total, int page, int pos) {
    if (total > page) {
        // The enabled state doubles as the record of whether the bar is shown, so both are
        // switched together.
        if (!bar.IsWindowEnabled()) {
            bar.EnableWindow(TRUE);
            bar.ShowWindow(SW_SHOW);
        }
        SCROLLINFO now;
        bar.GetScrollInfo(&now, SIF_ALL);
        // The bar is written only when a value differs, which spares a redraw on each Sync.
        if (now.nMin != 0 || now.nMax != total || now.nPage != static_cast<UINT>(page) || now.nPos != pos) {
            SCROLLINFO info;
            info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
            info.nMin = 0;
            info.nMax = total;
            info.nPage = static_cast<UINT>(page);
            info.nPos = pos;
            bar.SetScrollInfo(&info, TRUE);
        }
    } else if (bar.IsWindowEnabled()) {
        bar.EnableWindow(FALSE);
        bar.ShowWindow(SW_HIDE);
    }
}

void CMultilineList::UpdateHeaderAndScrollBars() {
    CRect data;
    GetDataRect(&data);
    // Items are removed and added at the end until the counts match. Both loops stop on a failed
    // call, which would otherwise repeat forever.
    while (m_header.GetItemCount() > m_columnCount)
        if (!m_header.DeleteItem(m_header.GetItemCount() - 1)) break;
    while (m_header.GetItemCount() < m_columnCount) {
        HDITEM item;
        item.mask = HDI_WIDTH | HDI_TEXT | HDI_FORMAT;
        item.cxy = 100;
        item.pszText = "";
        item.fmt = HDF_STRING | HDF_CENTER;
        if (m_header.InsertItem(m_header.GetItemCount(), &item) < 0) break;
    }
    CRect h = ChildRect(m_header);
    h.left = data.left - m_horzOffset;
    m_header.MoveWindow(&h, TRUE);
    for (int column = 0; column < m_columnCount; ++column) {
        HDITEM item;
        item.mask = HDI_WIDTH | HDI_TEXT;
        if (!m_header.GetItem(column, &item)) continue;
        auto it = m_columns.find(column);
        // A local copy, because item.pszText points into it and it must live until SetItem
        // returns.
        CString title = it == m_columns.end() ? CString(" ") : it->second.title;
        item.pszText = title.GetString();
        item.cxy = GetColumnWidth(column);
        m_header.SetItem(column, &item);
    }
    UpdateBar(m_vertBar, TotalHeight(), data.Height(), m_vertOffset);
    UpdateBar(m_horzBar, TotalWidth(), data.Width(), m_horzOffset);
}

void CMultilineList::RecalcRowHeights() {
    CFont* oldFont = m_memDC.SelectObject(&m_normalFont);
    CBitmap* oldBitmap = m_memDC.SelectObject(&m_memBitmap);
    for (int row = 0; row < m_rowCount; ++row) {
        // Measured rows are skipped, so a caller forces a new measurement by erasing the row's
        // entry first.
        if (m_rowHeights.count(row)) continue;
        int height = 0;
        for (int column = 0; column < m_columnCount; ++column) {
            const int w = GetColumnWidth(column);
            CRect r(0, 0, w, 0);
            // The margins here must agree with DrawRows. For text 16 high the top moves to 2,
            // DrawText sets the bottom to 18, the inflation makes it 20 and the last step 21.
            // DrawRows reaches the same 21 with its own 2 above and 3 below.
            r.DeflateRect(2, 2);
            const int right = r.right;
            m_memDC.DrawText(GetItemText(column, row), &r, kMeasureFlags);
            r.right = right;
            r.InflateRect(2, 2);
            r.bottom += 1;
            if (r.bottom > height) height = r.bottom;
        }
        m_rowHeights[row] = height;
    }
    // Deselecting the bitmap matters beyond tidiness: GDI does not delete a bitmap still selected
    // into a device context, and EnsureMemoryBitmap deletes it on a size change.
    m_memDC.SelectObject(oldBitmap);
    m_memDC.SelectObject(oldFont);
}

BOOL CMultilineList::EnsureMemoryBitmap() {
    CRect window;
    GetWindowRect(&window);
    const CSize size(window.Width(), window.Height());
    if (m_memBitmap.IsValid() && m_bitmapSize.cx == size.cx && m_bitmapSize.cy == size.cy) return TRUE;
    if (!m_memDC.IsValid() && !m_memDC.CreateCompatibleDC(nullptr)) return FALSE;
    m_memBitmap.DeleteObject();
    if (!m_memBitmap.CreateCompatibleBitmap(size.cx, size.cy)) return FALSE;
    // Stored only after success. After a failure the bitmap is invalid, so the next call tries
    // again.
    m_bitmapSize = size;
    return TRUE;
}

// ---- painting ----

void CMultilineList::OnPaint() {
    // Constructed before the early return, since beginning the paint is what validates the area;
    // without it the window would keep asking to be painted.
    CPaintDC dc(this);
    if (!EnsureMemoryBitmap()) return;
    // Picks up a changed system text colour, as the pen keeps the colour it was created with.
    if (m_gridPen.GetColor() != GetSysColor(COLOR_WINDOWTEXT))
        m_gridPen.CreatePen(CPen::PS_SOLID, 1, GetSysColor(COLOR_WINDOWTEXT));
    RecalcRowHeights();
    CFont* oldFont = m_memDC.SelectObject(&m_normalFont);
    CBitmap* oldBitmap = m_memDC.SelectObject(&m_memBitmap);
    CRect data;
    GetDataRect(&data);
    DrawRows(&m_memDC, data);
    // Copies only the data area, at the same coordinates in both contexts, so the header and bars
    // are not painted over.
    dc.BitBlt(data.left, data.top, data.Width(), data.Height(), &m_memDC, data.left, data.top, SRCCOPY);
    m_memDC.SelectObject(oldBitmap);
    m_memDC.SelectObject(oldFont);
}

void CMultilineList::DrawRows(CDC* dc, const CRect& data) {
    CBrush window(GetSysColor(COLOR_WINDOW));
    dc->FillRect(&data, &window);
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
    CPen* oldPen = dc->SelectObject(&m_gridPen);

    int row = 0, above = 0;
    // Skips rows wholly above the offset. With rows of 21 and an offset of 50, rows 0 and 1 take
    // up 42, so drawing starts with row 2 at 8 pixels above the data area.
    for (; row < m_rowCount; ++row) {
        const int h = GetCachedRowHeight(row);
        if (above + h > m_vertOffset) break;
        above += h;
    }
    if (row >= m_rowCount) {
        dc->SelectObject(oldPen);
        return;
    }
    int y = data.top - (m_vertOffset - above);
    bool firstDrawn = true;
    for (; row < m_rowCount && y <= data.bottom; ++row) {
        const int h = GetCachedRowHeight(row);
        int bottom = y;
        int x = data.left - m_horzOffset;
        for (int column = 0; column < m_columnCount; ++column) {
            const int w = GetColumnWidth(column);
            auto it = m_cells.find(std::make_pair(column, row));
            const Cell cell = it == m_cells.end() ? Cell() : it->second;
            CRect r(x, y, x + w, y);
            r.DeflateRect(2, 2);
            const int right = r.right;
            // Measures first to find the cell's bottom. DT_CALCRECT may also narrow the rectangle
            // to the text, so the right edge is restored to let the ellipsis work against the
            // column width.
            dc->DrawText(cell.text, &r, kMeasureFlags);
            r.right = right;
            const CRect fill(x, y + 1, x + w, y + h + 1);
            // The selection overrides the cell's own colours. Otherwise a cell with just one
            // colour set takes the system colour for the other.
            if (row == m_selectedRow) {
                CBrush highlight(GetSysColor(COLOR_HIGHLIGHT));
                dc->FillRect(&fill, &highlight);
                dc->SetTextColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
            } else if (cell.textColor != kSystemColour || cell.backgroundColor != kSystemColour) {
                CBrush back(cell.backgroundColor == kSystemColour ? GetSysColor(COLOR_WINDOW) : cell.backgroundColor);
                dc->FillRect(&fill, &back);
                dc->SetTextColor(cell.textColor == kSystemColour ? GetSysColor(COLOR_WINDOWTEXT) : cell.textColor);
            } else {
                dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
            }
            r.bottom += 3;
            if (r.bottom > bottom) bottom = r.bottom;
            dc->DrawText(cell.text, &r, kDrawFlags);
            x += w;
        }
        dc->MoveTo(data.left, bottom + 1);
        dc->LineTo(x, bottom + 1);
        // This row's fill starts at y + 1, where the row above drew its lower line, so the line is
        // drawn again. The first drawn row has no such line.
        if (!firstDrawn) {
            dc->MoveTo(data.left, y + 1);
            dc->LineTo(x, y + 1);
        }
        x = data.left - m_horzOffset;
        for (int column = 0; column < m_columnCount && x <= data.right; ++column) {
            const int next = x + GetColumnWidth(column);
            dc->MoveTo(next - 1, y + 1);
            dc->LineTo(next - 1, bottom + 1);
            x = next;
        }
        y = bottom;
        firstDrawn = false;
    }
    dc->SelectObject(oldPen);
}

// ---- sizing, scrolling, input ----

void CMultilineList::OnSize(UINT, int, int) {
    RecalcLayout();
    Sync();
}

void CMultilineList::OnVScroll(UINT code, UINT pos, CScrollBar*) {
    RecalcRowHeights();
    CRect data;
    GetDataRect(&data);
    const int view = data.Height();
    switch (code) {
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: m_vertOffset = static_cast<int>(pos & 0xFFFF); break;
    case SB_PAGEUP: m_vertOffset -= view; break;
    // Stops at the end of the content: with a total of 300, a view of 100 and an offset of 150,
    // the rest is 50 and the offset becomes 200. When the content is shorter than the view the
    // rest is negative, and the clamp below returns the offset to 0.
    case SB_PAGEDOWN: {
        const int rest = TotalHeight() - (m_vertOffset + view);
        m_vertOffset += rest < view ? rest : view;
        break;
    }
    case SB_LINEUP:
    case SB_LINEDOWN: {
        // Finds the first row that reaches past the offset; line steps move by whole row heights,
        // so their size varies.
        int top = 0, above = 0;
        for (; top < m_rowCount; ++top) {
            if (above + GetCachedRowHeight(top) > m_vertOffset) break;
            above += GetCachedRowHeight(top);
        }
        int below = 0;
        for (int r = top; r < m_rowCount; ++r) below += GetCachedRowHeight(r);
        if (code == SB_LINEUP) {
            // Steps back by the height of the row before the top one. At row 0 its own height is
            // subtracted, and the clamp below makes that 0.
            top = top - 1 < 0 ? 0 : top - 1;
            m_vertOffset -= GetCachedRowHeight(top);
        } else if (below > view) {
            m_vertOffset += GetCachedRowHeight(top);
        }
        break;
    }
    default: break;
    }
    if (m_vertOffset < 0) m_vertOffset = 0;
    Repaint();
    Sync();
}

void CMultilineList::OnHScroll(UINT code, UINT pos, CScrollBar*) {
    const int total = TotalWidth();
    CRect data;
    GetDataRect(&data);
    const int view = data.Width();
    switch (code) {
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: m_horzOffset = static_cast<int>(pos & 0xFFFF); break;
    case SB_PAGELEFT: m_horzOffset -= view; break;
    case SB_PAGERIGHT: {
        const int rest = total - (m_horzOffset + view);
        m_horzOffset += rest < view ? rest : view;
        break;
    }
    case SB_LINELEFT: m_horzOffset -= kLineStep; break;
    case SB_LINERIGHT:
        // Steps while content remains beyond the right edge. A total of 310 in a view of 300 goes
        // from 0 to 25, then stops because 285 no longer exceeds 300.
        if (total - m_horzOffset > view) m_horzOffset += kLineStep;
        break;
    default: break;
    }
    if (m_horzOffset < 0) m_horzOffset = 0;
    Repaint();
    Sync();
}

// Each wheel message moves one row, whatever the size of delta; only its sign is used.
BOOL CMultilineList::OnMouseWheel(UINT, short delta, CPoint) {
    OnVScroll(delta < 0 ? SB_LINEDOWN : SB_LINEUP, 0, nullptr);
    return FALSE;
}

void CMultilineList::OnLButtonDown(UINT, CPoint point) {
    // A click outside the rows yields -1 and so clears the selection. The parent is notified in
    // that case too.
    m_selectedRow = RowFromPoint(point.x, point.y);
    Repaint();
    Sync();
    if (m_selectedRow >= 0) EnsureRowVisible(m_selectedRow);
    // Posted, so the parent handles the click after this handler has returned, with the new
    // selection in place.
    if (CWnd* parent = GetParent())
        parent->PostMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), kClickCode), reinterpret_cast<LPARAM>(m_hWnd));
}

void CMultilineList::OnLButtonDblClk(UINT, CPoint) {
    NMHDR hdr;
    hdr.hwndFrom = m_hWnd;
    hdr.idFrom = GetDlgCtrlID();
    hdr.code = NM_DBLCLK;
    // Sent rather than posted, because hdr lives on this stack frame and must be read before the
    // method returns.
    if (CWnd* parent = GetParent()) parent->SendMessage(WM_NOTIFY, hdr.idFrom, reinterpret_cast<LPARAM>(&hdr));
}

void CMultilineList::SetColumnWidthFromHeader(int column, int width) {
    // The record keeps its title; a new one starts with the default title.
    m_columns[column].width = width;
}

BOOL CMultilineList::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (hdr && hdr->idFrom == kHeaderId) {
        auto* nm = reinterpret_cast<NMHEADER*>(hdr);
        // While the divider is dragged, the new width is painted with the cached heights; they are
        // dropped and measured again only when the drag ends. Notifications without item data are
        // left to the base class alone.
        if ((hdr->code == HDN_TRACKA || hdr->code == HDN_ENDTRACKA) && nm->pitem) {
            SetColumnWidthFromHeader(nm->iItem, nm->pitem->cxy);
            if (hdr->code == HDN_ENDTRACKA) m_rowHeights.clear();
            Repaint();
            if (hdr->code == HDN_ENDTRACKA) RecalcRowHeights();
            Sync();
        }
    }
    return CWnd::OnNotify(wParam, lParam, result);
}
