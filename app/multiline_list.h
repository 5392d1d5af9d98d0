/*
 * Holds the grid as data and draws it from there: columns, cells and row heights sit in maps keyed
 * by index, beside the column and row counts, the selection and two scroll offsets. The header and
 * both scroll bars are child windows held by value, so their events come in through the overridden
 * message handlers. Repaint and Sync are inline gates to the screen, and both do nothing while
 * there is no window handle.
 */
#pragma once
// The device list: a grid of multi-line cells with its own header, scroll bars,
// one selected row and per-cell colours, painted off screen.
#include <map>
#include <utility>

#include "core/cstring.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/wnd.h"

class CMultilineList : public CWnd {
public:
    struct Column {
        int width = 100;
        CString title = " ";
    };
    struct Cell {
        // RGB() leaves the top byte zero, so even white is 0x00FFFFFF and no such colour can be
        // mistaken for this marker.
        COLORREF textColor = 0xFFFFFFFF;        // the system's window-text colour
        COLORREF backgroundColor = 0xFFFFFFFF;  // the system's window colour
        CString text = " ";
    };

    static constexpr UINT kHeaderId = 101;
    static constexpr UINT kVertBarId = 102;
    static constexpr UINT kHorzBarId = 103;
    // Notification code of the WM_COMMAND posted on every left click.
    static constexpr UINT kClickCode = 1;

    CMultilineList();
    ~CMultilineList() override;

    static BOOL RegisterWindowClass();
    BOOL Create(CWnd* parent, const RECT& rect, UINT id, DWORD style);

    void SetSize(int columns, int rows);
    void GetSize(int* columns, int* rows) const;
    void SetColumnText(int column, const char* title);
    void SetColumnWidth(int column, int width);
    void SetItemText(int column, int row, const char* text);
    void SetItemColor(int column, int row, COLORREF text, COLORREF background);
    void SetColumnColor(int column, COLORREF text, COLORREF background);
    void SetRowColor(int row, COLORREF text, COLORREF background);
    CString GetItemText(int column, int row) const;
    void SetSelectedRow(int row);
    int GetSelectedRow() const { return m_selectedRow; }
    int RowFromPoint(int x, int y);
    void EnsureRowVisible(int row);

    // Read-outs for the owner and tests.
    int GetVertOffset() const { return m_vertOffset; }
    int GetHorzOffset() const { return m_horzOffset; }
    int GetCachedRowHeight(int row) const;
    // Looks the row up without inserting it, so asking does not itself create a cache entry.
    bool HasCachedRowHeight(int row) const { return m_rowHeights.count(row) > 0; }
    int GetColumnWidth(int column) const;
    void GetDataRect(RECT* rect) const;
    CHeaderCtrl& Header() { return m_header; }
    CScrollBar& VertBar() { return m_vertBar; }
    CScrollBar& HorzBar() { return m_horzBar; }
    CFont& NormalFont() { return m_normalFont; }

    void PreSubclassWindow() override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    // TRUE reports the background as already erased, which avoids flicker; in return OnPaint has
    // to cover the whole area it is asked to paint.
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    void OnPaint() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnVScroll(UINT code, UINT pos, CScrollBar* bar) override;
    void OnHScroll(UINT code, UINT pos, CScrollBar* bar) override;
    BOOL OnMouseWheel(UINT flags, short delta, CPoint point) override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonDblClk(UINT flags, CPoint point) override;

private:
    void CreateChildren();
    void RecalcLayout();
    void UpdateHeaderAndScrollBars();
    void RecalcRowHeights();
    BOOL EnsureMemoryBitmap();
    void DrawRows(CDC* dc, const CRect& data);
    // Marks the whole client area as stale without an erase; the drawing itself comes with the
    // next paint message, so several calls in a row can end in one repaint.
    void Repaint() { if (m_hWnd) InvalidateRect(nullptr, FALSE); }
    void Sync() { if (m_hWnd) UpdateHeaderAndScrollBars(); }
    CRect ChildRect(const CWnd& child) const;
    int TotalHeight() const;
    int TotalWidth() const;
    void UpdateBar(CScrollBar& bar, int total, int page, int pos);
    void SetColumnWidthFromHeader(int column, int width);

    int m_selectedRow = -1;
    int m_vertOffset = 0;
    int m_horzOffset = 0;
    int m_columnCount = 0;
    int m_rowCount = 0;
    std::map<int, Column> m_columns;
    // Pairs sort by column first, so the cells of one column lie together, while those of one row
    // are spread over the map and take a lookup per column.
    std::map<std::pair<int, int>, Cell> m_cells;  // (column, row)
    std::map<int, int> m_rowHeights;
    CDC m_memDC;
    CBitmap m_memBitmap;
    CSize m_bitmapSize;
    CHeaderCtrl m_header;
    CScrollBar m_vertBar;
    CScrollBar m_horzBar;
    CPen m_gridPen;
    CFont m_normalFont;
    CFont m_boldFont;
};
