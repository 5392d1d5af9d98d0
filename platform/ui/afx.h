/*
 * Supplies the Win32 type names, constants and small structs that the window code is written
 * against, with Qt widgets as window handles. The numbers follow the Win32 values, so styles and
 * packed parameters can be combined and tested as on Windows. The structs start out zeroed or at a
 * neutral value, and the notification structs carry reports from a control to its parent.
 */
#pragma once
// Basic types, constants and geometry of the window layer. Window handles are
// the Qt widgets behind our windows.
#include <cstdint>

class QWidget;

using BOOL = int;
using UINT = unsigned int;
using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using LONG = int32_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using COLORREF = uint32_t;
using HWND = QWidget*;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Red sits in the lowest byte: RGB(255, 128, 0) is 0x0080FF. Each part is cut to 8 bits, so 256
// becomes 0 and does not spill into the next colour.
constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return c & 0xFF; }
constexpr int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// Inverse of LOWORD and HIWORD: MAKEWPARAM(1, 2) is 0x00020001. Parts above 16 bits lose their
// upper bits.
constexpr WPARAM MAKEWPARAM(unsigned lo, unsigned hi) { return static_cast<WPARAM>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)); }

// Dialog results and command ids.
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// Messages.
enum : UINT {
    WM_DESTROY = 0x0002, WM_SIZE = 0x0005, WM_PAINT = 0x000F, WM_CLOSE = 0x0010,
    WM_ERASEBKGND = 0x0014, WM_NOTIFY = 0x004E, WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111,
    WM_SYSCOMMAND = 0x0112, WM_TIMER = 0x0113, WM_HSCROLL = 0x0114, WM_VSCROLL = 0x0115,
    WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204, WM_RBUTTONUP = 0x0205, WM_MOUSEWHEEL = 0x020A, WM_USER = 0x0400,
};

// Notification codes.
enum : UINT { BN_CLICKED = 0, CBN_SELCHANGE = 1, EN_CHANGE = 0x0300 };
// Negative codes wrap to the top of the unsigned range (-2 is 0xFFFFFFFE), away from the small
// positive codes above. Compare them as UINT.
constexpr UINT NM_CLICK = static_cast<UINT>(-2);
constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
constexpr UINT NM_RCLICK = static_cast<UINT>(-5);
constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
constexpr UINT HDN_TRACKA = static_cast<UINT>(-308);
constexpr UINT HDN_ENDTRACKA = static_cast<UINT>(-307);

// Scroll requests.
enum : UINT {
    // Line and page codes have the same value for both directions, so one switch can serve
    // vertical and horizontal bars.
    SB_LINEUP = 0, SB_LINELEFT = 0, SB_LINEDOWN = 1, SB_LINERIGHT = 1, SB_PAGEUP = 2, SB_PAGELEFT = 2,
    SB_PAGEDOWN = 3, SB_PAGERIGHT = 3, SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7,
    SB_ENDSCROLL = 8,
};
// SIF_ALL is the sum of the four flags: 1 + 2 + 4 + 0x10 = 0x17.
enum : UINT { SIF_RANGE = 1, SIF_PAGE = 2, SIF_POS = 4, SIF_TRACKPOS = 0x10, SIF_ALL = 0x17 };

// Window and control styles.
enum : DWORD {
    // Some bits are shared: WS_GROUP equals WS_MINIMIZEBOX, and WS_CAPTION contains WS_BORDER. A
    // test for a caption must compare all its bits.
    WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000, WS_DISABLED = 0x08000000, WS_BORDER = 0x00800000,
    WS_TABSTOP = 0x00010000, WS_GROUP = 0x00020000, WS_VSCROLL = 0x00200000, WS_HSCROLL = 0x00100000,
    WS_CAPTION = 0x00C00000, WS_SYSMENU = 0x00080000, WS_MINIMIZEBOX = 0x00020000, WS_THICKFRAME = 0x00040000,
    // The low bits below mean different things for each kind of control (0x4 is ES_MULTILINE,
    // LVS_SINGLESEL or SBS_BOTTOMALIGN), so read them only for the control they belong to.
    SS_CENTER = 0x1, SS_NOTIFY = 0x100, SS_SUNKEN = 0x1000,
    ES_MULTILINE = 0x4, ES_PASSWORD = 0x20, ES_AUTOVSCROLL = 0x40, ES_AUTOHSCROLL = 0x80, ES_READONLY = 0x800,
    ES_WANTRETURN = 0x1000, ES_NUMBER = 0x2000,
    // BS_DEFPUSHBUTTON and BS_AUTOCHECKBOX are values of the low four bits and not separate flags:
    // 0x3 also contains 0x1. Mask and compare. The CBS values in the low two bits work alike.
    BS_DEFPUSHBUTTON = 0x1, BS_AUTOCHECKBOX = 0x3, BS_BITMAP = 0x80,
    CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3,
    LVS_REPORT = 0x1, LVS_SINGLESEL = 0x4, LVS_SHOWSELALWAYS = 0x8,
    SBS_HORZ = 0x0, SBS_VERT = 0x1, SBS_BOTTOMALIGN = 0x4, SBS_RIGHTALIGN = 0x4,
    CCS_TOP = 0x1,
};
enum : DWORD { LVS_EX_GRIDLINES = 0x1, LVS_EX_FULLROWSELECT = 0x20 };

// Message box types.
enum : UINT {
    // The low hex digit picks the buttons and the next one the icon, so one of each can be
    // combined with |.
    MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4,
    MB_ICONERROR = 0x10, MB_ICONSTOP = 0x10, MB_ICONQUESTION = 0x20, MB_ICONEXCLAMATION = 0x30,
    MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40,
};

struct POINT { LONG x = 0, y = 0; };
struct SIZE { LONG cx = 0, cy = 0; };
struct RECT { LONG left = 0, top = 0, right = 0, bottom = 0; };

class CPoint : public POINT {
public:
    CPoint() = default;
    CPoint(int x_, int y_) { x = x_; y = y_; }
};

class CSize : public SIZE {
public:
    CSize() = default;
    CSize(int x, int y) { cx = x; cy = y; }
};

// Right and bottom lie just outside the rectangle, so the width is a plain difference and adjacent
// rectangles share an edge value without overlapping.
class CRect : public RECT {
public:
    CRect() = default;
    CRect(int l, int t, int r, int b) { left = l; top = t; right = r; bottom = b; }
    CRect(const RECT& r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    // A reversed rectangle counts as empty too.
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    // With CRect(0, 0, 10, 10), the point (9, 9) is inside and (10, 10) is not.
    bool PtInRect(CPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    // Moves all four edges, so the size shrinks by twice the amount: 100 wide deflated by 4 is 92.
    void DeflateRect(int dx, int dy) { left += dx; top += dy; right -= dx; bottom -= dy; }
    void InflateRect(int dx, int dy) { DeflateRect(-dx, -dy); }
    void OffsetRect(int dx, int dy) { left += dx; right += dx; top += dy; bottom += dy; }
    friend bool operator==(const CRect& a, const CRect& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
};

struct NMHDR {
    HWND hwndFrom = nullptr;
    UINT_PTR idFrom = 0;
    UINT code = 0;
};

// mask says which of the other fields are meant; the rest are to be ignored. pszText is borrowed
// and not owned.
struct HDITEM {
    UINT mask = 0;
    int cxy = 0;
    const char* pszText = nullptr;
    int fmt = 0;
};
enum : UINT { HDI_WIDTH = 0x1, HDI_TEXT = 0x2, HDI_FORMAT = 0x4 };
enum : int { HDF_LEFT = 0, HDF_RIGHT = 1, HDF_CENTER = 2, HDF_STRING = 0x4000 };

struct NMHEADER {
    // Stays the first member: reports pass a pointer to hdr, and a receiver gets back to the whole
    // struct from it. The same holds for NMLISTVIEW.
    NMHDR hdr;
    int iItem = 0;
    int iButton = 0;
    HDITEM* pitem = nullptr;
};

struct NMLISTVIEW {
    NMHDR hdr;
    // -1 means that no row is concerned, such as a click below the last one.
    int iItem = -1;
    int iSubItem = 0;
    UINT uNewState = 0;
    UINT uOldState = 0;
    UINT uChanged = 0;
};
enum : UINT { LVIS_FOCUSED = 0x1, LVIS_SELECTED = 0x2, LVIF_STATE = 0x8 };
enum : UINT { LVNI_ALL = 0, LVNI_SELECTED = 0x2 };

struct SCROLLINFO {
    UINT cbSize = sizeof(SCROLLINFO);
    UINT fMask = 0;
    int nMin = 0;
    int nMax = 0;
    // The page takes part in the range: the highest position is nMax - nPage + 1, so 0 to 99 with
    // a page of 10 ends at 90.
    UINT nPage = 0;
    int nPos = 0;
    int nTrackPos = 0;
};

struct TEXTMETRIC {
    LONG tmHeight = 0, tmAscent = 0, tmDescent = 0, tmInternalLeading = 0, tmExternalLeading = 0;
    LONG tmAveCharWidth = 0, tmMaxCharWidth = 0;
};

struct LOGFONT {
    LONG lfHeight = 0;   // negative: character height in pixels
    LONG lfWeight = 400;
    BYTE lfItalic = 0;
    char lfFaceName[32] = {};
};

// DrawText flags.
enum : UINT {
    // DT_TOP and DT_LEFT are zero and cannot be tested with &; they hold when the other alignment
    // flags are absent.
    DT_TOP = 0, DT_LEFT = 0, DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4, DT_BOTTOM = 0x8,
    DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20, DT_EXPANDTABS = 0x40, DT_NOCLIP = 0x100,
    DT_CALCRECT = 0x400, DT_NOPREFIX = 0x800, DT_END_ELLIPSIS = 0x8000,
};

// System colours and metrics.
enum : int {
    COLOR_WINDOW = 5, COLOR_WINDOWTEXT = 8, COLOR_HIGHLIGHT = 13, COLOR_HIGHLIGHTTEXT = 14,
    COLOR_BTNFACE = 15, COLOR_3DFACE = 15, COLOR_BTNSHADOW = 16, COLOR_GRAYTEXT = 17, COLOR_BTNTEXT = 18,
    COLOR_BTNHIGHLIGHT = 20,
};
enum : int { SM_CXVSCROLL = 2, SM_CYHSCROLL = 3, SM_CXICON = 11, SM_CYICON = 12 };
enum : int { TRANSPARENT = 1, OPAQUE = 2 };
enum : int { SW_HIDE = 0, SW_SHOW = 5, SW_MINIMIZE = 6, SW_RESTORE = 9 };
enum : UINT { SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2 };
enum : UINT { SRCCOPY = 0x00CC0020 };
