/*
 * Provides GDI-style fonts, pens, bitmaps and device contexts on top of Qt. A CDC holds pointers
 * to the selected objects and draws through a QPainter that Begin opens on a widget, a selected
 * bitmap or a private 1 x 1 image, and that End closes. Text arrives as GBK bytes, is converted to
 * Unicode and is measured with the same font that draws it. InitUiLayer sets the style, palette
 * and font for the whole application, and the system colours defined here feed both that palette
 * and the recolouring of bitmaps.
 */
#include "platform/ui/gdi.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/gbk.h"
#include "platform/ui/wnd.h"

namespace {


// Fusion, with the text margins of list cells the designed list views had: 2 px
// a side instead of 3, so a column laid out for its text with 6 px to spare (a
// 24-character time in 150 px, grid line included) shows the text whole.
class LayerStyle : public QProxyStyle {
public:
    LayerStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        // Qt's item views add one pixel to this metric for their text margin, so returning 1 gives
        // the 2 px a side. Other widgets keep the Fusion value.
        if (metric == PM_FocusFrameHMargin && qobject_cast<const QAbstractItemView*>(widget)) return 1;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// The map is built on the first call, so images can be registered at any point of start-up, static
// initialisation included.
std::map<UINT, QImage>& BitmapResources() {
    static std::map<UINT, QImage> resources;
    return resources;
}

}  // namespace

COLORREF GetSysColor(int index) {
    switch (index) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT: return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_BTNSHADOW: return RGB(160, 160, 160);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    // An index not listed gets the button face grey rather than an error.
    default: return RGB(240, 240, 240);
    }
}

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 17;
    case SM_CXICON:
    case SM_CYICON: return 32;
    default: return 0;
    }
}

QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
COLORREF FromQColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

// Runs its body once; later calls return at the flag. QApplication takes ownership of the style
// object, so nothing here deletes it.
void InitUiLayer() {
    static bool done = false;
    if (done) return;
    done = true;
    // One style and palette everywhere, so drawings and pixel probes are reproducible.
    QApplication::setStyle(new LayerStyle());
    QPalette p;
    p.setColor(QPalette::Window, ToQColor(GetSysColor(COLOR_BTNFACE)));
    p.setColor(QPalette::Button, ToQColor(GetSysColor(COLOR_BTNFACE)));
    p.setColor(QPalette::Base, ToQColor(GetSysColor(COLOR_WINDOW)));
    p.setColor(QPalette::Text, ToQColor(GetSysColor(COLOR_WINDOWTEXT)));
    p.setColor(QPalette::WindowText, ToQColor(GetSysColor(COLOR_WINDOWTEXT)));
    p.setColor(QPalette::ButtonText, ToQColor(GetSysColor(COLOR_BTNTEXT)));
    p.setColor(QPalette::Highlight, ToQColor(GetSysColor(COLOR_HIGHLIGHT)));
    p.setColor(QPalette::HighlightedText, ToQColor(GetSysColor(COLOR_HIGHLIGHTTEXT)));
    // The calls above set a role for all colour groups at once, so the disabled colours must come
    // after them or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, ToQColor(GetSysColor(COLOR_GRAYTEXT)));
    p.setColor(QPalette::Disabled, QPalette::WindowText, ToQColor(GetSysColor(COLOR_GRAYTEXT)));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, ToQColor(GetSysColor(COLOR_GRAYTEXT)));
    QApplication::setPalette(p);
    QApplication::setFont(LayerFont("", 12));
}

const char* const kLayerFontFamily = "WenQuanYi Zen Hei Mono";

QString LayerFontFamily(const char* faceName) {
    static const char* const kDialogFaces[] = {
        "", "新宋体", "宋体", "NSimSun", "SimSun", "MS Shell Dlg", "MS Shell Dlg 2",
    };
    // A null name counts as the empty one, which the table maps to the layer's own face. The
    // comparison is exact, including case; a name not in the table is converted from GBK and used
    // as it is.
    const std::string name = faceName ? faceName : "";
    for (const char* face : kDialogFaces)
        if (name == face) return QString::fromLatin1(kLayerFontFamily);
    return GbkToQt(name);
}

QFont LayerFont(const char* faceName, int pixelSize) {
    QFont font;
    // The family list holds only the face: no substitution table is consulted.
    font.setFamilies({LayerFontFamily(faceName)});
    font.setStyleHint(QFont::TypeWriter);
    // A size of zero or less falls back to 12 pixels, so a LOGFONT with height 0 still gives a
    // readable font.
    font.setPixelSize(pixelSize > 0 ? pixelSize : 12);
    return font;
}

// ---- fonts, pens, bitmaps ----

BOOL CFont::CreateFontIndirect(const LOGFONT* lf) {
    if (!lf) return FALSE;
    m_log = *lf;
    // The terminator is forced before the face name is read as a C string, since the caller's
    // array may be filled to its last byte.
    m_log.lfFaceName[sizeof(m_log.lfFaceName) - 1] = 0;
    // The sign of the height is dropped: -12 and 12 both give a 12 pixel font, while m_log keeps
    // the value as given.
    int height = m_log.lfHeight < 0 ? -m_log.lfHeight : m_log.lfHeight;
    QFont f = LayerFont(m_log.lfFaceName, height);
    // Qt gets just two weights: 600 and above is bold, so 700 is bold and 500 is normal.
    f.setWeight(m_log.lfWeight >= 600 ? QFont::Bold : QFont::Normal);
    f.setItalic(m_log.lfItalic != 0);
    m_font = f;
    m_valid = true;
    return TRUE;
}

BOOL CFont::CreatePointFont(int tenthsOfPoint, const char* faceName) {
    LOGFONT lf;
    // Points at 96 dots per inch, as the dialogs were designed.
    lf.lfHeight = -((tenthsOfPoint * 96 + 360) / 720);
    std::strncpy(lf.lfFaceName, faceName ? faceName : "", sizeof(lf.lfFaceName) - 1);
    return CreateFontIndirect(&lf);
}

int CFont::GetLogFont(LOGFONT* lf) const {
    // Returns 0 and leaves the caller's structure untouched when no font has been created;
    // otherwise the size of the structure.
    if (!m_valid || !lf) return 0;
    *lf = m_log;
    return static_cast<int>(sizeof(LOGFONT));
}

void CFont::SetQFont(const QFont& font) {
    m_font = font;
    m_log = LOGFONT();
    // A font set in points reports a pixel size of -1, so its points are converted at 96 dpi with
    // rounding: 9 points give 900 / 72 = 12 pixels.
    int px = font.pixelSize() > 0 ? font.pixelSize() : (font.pointSize() * 96 + 36) / 72;
    m_log.lfHeight = -px;
    m_log.lfWeight = font.weight() >= QFont::DemiBold ? 700 : 400;
    m_log.lfItalic = font.italic() ? 1 : 0;
    std::string face = QtToGbk(font.family());
    std::strncpy(m_log.lfFaceName, face.c_str(), sizeof(m_log.lfFaceName) - 1);
    m_valid = true;
}

BOOL CPen::CreatePen(int, int width, COLORREF color) {
    m_color = color;
    m_width = width < 1 ? 1 : width;
    m_valid = true;
    return TRUE;
}

BOOL CBitmap::CreateCompatibleBitmap(int width, int height) {
    if (width <= 0 || height <= 0) return FALSE;
    m_image = QImage(width, height, QImage::Format_RGB32);
    if (m_image.isNull()) return FALSE;
    // A new QImage holds uninitialised memory, so it is filled before anyone can draw or copy it.
    m_image.fill(Qt::black);
    return TRUE;
}

BOOL CBitmap::LoadBitmap(UINT resourceId) {
    auto it = BitmapResources().find(resourceId);
    if (it == BitmapResources().end()) return FALSE;
    // RGB32 gives each pixel one 32-bit word, the layout LoadBitmapReplaceWhite relies on when it
    // walks the scan lines as QRgb.
    m_image = it->second.convertToFormat(QImage::Format_RGB32);
    return m_image.isNull() ? FALSE : TRUE;
}

// Registering an id again replaces its image; bitmaps already loaded from it keep their pixels.
void RegisterBitmapResource(UINT id, const QImage& image) { BitmapResources()[id] = image; }

void LoadBitmapReplaceWhite(CDC*, UINT resourceId, CBitmap* bitmap) {
    if (!bitmap || !bitmap->LoadBitmap(resourceId)) return;
    QImage& image = bitmap->Image();
    const QRgb face = qRgb(GetRValue(GetSysColor(COLOR_3DFACE)), GetGValue(GetSysColor(COLOR_3DFACE)),
                           GetBValue(GetSysColor(COLOR_3DFACE)));
    for (int y = 0; y < image.height(); ++y) {
        // The non-const scanLine detaches the image from any shared data, so recolouring leaves
        // the registered original unchanged.
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        // The mask ignores the unused top byte, and only exact white is replaced: 0xFEFEFE stays
        // as it is.
        for (int x = 0; x < image.width(); ++x)
            if ((line[x] & 0xFFFFFF) == 0xFFFFFF) line[x] = face;
    }
}

// ---- device contexts ----

CDC::CDC() : m_stockImage(1, 1, QImage::Format_RGB32), m_defaultFont(QApplication::font()) {
    m_stockImage.fill(Qt::white);
}

// The painter has to be closed here, before the members are destroyed, because it may be painting
// on m_stockImage.
CDC::~CDC() { End(); }

void CDC::Begin(QPaintDevice* device, const QPoint& origin, const QRect& clip) {
    // Qt allows one active painter per device, so the old one is closed before a new one opens,
    // possibly on the same image.
    End();
    m_ownedPainter = std::make_unique<QPainter>(device);
    m_painter = m_ownedPainter.get();
    m_painter->setRenderHint(QPainter::Antialiasing, false);
    m_painter->translate(origin);
    // Set after the translation, so the clip is in the same coordinates as the drawing calls. A
    // null rectangle means no clipping.
    if (!clip.isNull()) m_painter->setClipRect(clip);
}

void CDC::End() {
    if (m_ownedPainter) m_ownedPainter->end();
    m_ownedPainter.reset();
    // A null painter is the sign for "not drawing": the drawing methods test it and return early.
    // Calling End again does no harm.
    m_painter = nullptr;
}

BOOL CDC::CreateCompatibleDC(CDC*) {
    m_memory = true;
    m_bitmap = nullptr;
    // Until a bitmap is selected the context paints on the 1 x 1 stock image, so it can already
    // measure text and accept drawing calls.
    Begin(&m_stockImage);
    return TRUE;
}

// Only the pointer is kept, and the font is looked up at each use. It must outlive its selection;
// a null or uncreated font means m_defaultFont.
CFont* CDC::SelectObject(CFont* font) {
    CFont* old = m_font;
    m_font = font;
    return old;
}

CPen* CDC::SelectObject(CPen* pen) {
    CPen* old = m_pen;
    m_pen = pen;
    return old;
}

// Works on memory contexts only. The painter moves to the new bitmap, which must stay alive while
// selected. The first call returns null, and passing that null back later closes the painter on
// the bitmap and returns to the stock image.
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    CBitmap* old = m_bitmap;
    if (!m_memory) return nullptr;
    m_bitmap = bitmap && bitmap->IsValid() ? bitmap : nullptr;
    Begin(m_bitmap ? static_cast<QPaintDevice*>(&m_bitmap->Image()) : &m_stockImage);
    return old;
}

COLORREF CDC::SetTextColor(COLORREF c) { COLORREF old = m_textColor; m_textColor = c; return old; }
int CDC::SetBkMode(int mode) { int old = m_bkMode; m_bkMode = mode; return old; }
COLORREF CDC::SetBkColor(COLORREF c) { COLORREF old = m_bkColor; m_bkColor = c; return old; }

QFont CDC::CurrentQFont() const { return m_font && m_font->IsValid() ? m_font->GetQFont() : m_defaultFont; }

BOOL CDC::GetTextMetrics(TEXTMETRIC* tm) const {
    if (!tm) return FALSE;
    QFontMetrics fm(CurrentQFont());
    tm->tmAscent = fm.ascent();
    tm->tmDescent = fm.descent();
    // The same sum is the line height in GetTextExtent and DrawText, so layouts computed from any
    // of the three agree.
    tm->tmHeight = fm.ascent() + fm.descent();
    tm->tmInternalLeading = 0;
    tm->tmExternalLeading = fm.leading() > 0 ? fm.leading() : 0;
    tm->tmAveCharWidth = fm.averageCharWidth();
    tm->tmMaxCharWidth = fm.maxWidth();
    return TRUE;
}

// The length counts GBK bytes, not characters. A length of zero or less gives width 0 with the
// height of one line. Tabs and '&' get no special treatment, unlike in DrawText.
CSize CDC::GetTextExtent(const char* text, int length) const {
    QFontMetrics fm(CurrentQFont());
    return CSize(fm.horizontalAdvance(GbkToQt(text, length)), fm.ascent() + fm.descent());
}

namespace {

struct TextLine {
    QString text;
    int width = 0;
};

// Width of a line with tabs at every eight average character widths.
int LineWidth(const QFontMetrics& fm, const QString& s, bool expandTabs, int tabStop) {
    if (!expandTabs || !s.contains('\t')) return fm.horizontalAdvance(s);
    int x = 0;
    const QStringList parts = s.split('\t');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // Moves to the next stop strictly beyond x. With stops every 48 px, x = 12 goes to 48, and
        // x = 48 goes on to 96.
        if (i > 0) x = (x / tabStop + 1) * tabStop;
        x += fm.horizontalAdvance(parts[i]);
    }
    return x;
}

// Drops the mark of a mnemonic and keeps the character after it: "&File" becomes "File", "R&&D"
// becomes "R&D", and a single '&' at the end disappears.
QString StripPrefixes(const QString& s) {
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size()) ++i;
        else if (s[i] == '&') continue;
        out += s[i];
    }
    return out;
}

}  // namespace

// Splits the text into lines, measures them, then either reports the size (DT_CALCRECT) or draws
// them. The result is the height of all lines, also when there is no painter.
int CDC::DrawText(const char* text, int length, RECT* rect, UINT flags) {
    if (!rect) return 0;
    if (!text) text = "";
    if (length < 0) length = static_cast<int>(std::strlen(text));
    const QFont font = CurrentQFont();
    const QFontMetrics fm(font);
    const int lineHeight = fm.ascent() + fm.descent();
    // Never zero, as LineWidth and the drawing loop divide by it.
    const int tabStop = 8 * (fm.averageCharWidth() > 0 ? fm.averageCharWidth() : 1);
    const bool tabs = (flags & DT_EXPANDTABS) != 0;
    QString all = GbkToQt(text, length);
    if (!(flags & DT_NOPREFIX)) all = StripPrefixes(all);

    // CR LF, LF and CR each end a line; a break at the very end opens no new line.
    QStringList raw;
    if (flags & DT_SINGLELINE) {
        raw << all;
    } else {
        QString cur;
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (all[i] == '\r' || all[i] == '\n') {
                raw << cur;
                cur.clear();
                if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
            } else {
                cur += all[i];
            }
        }
        // Empty text still yields one empty line, so its height is one line and not zero.
        if (!cur.isEmpty() || raw.isEmpty()) raw << cur;
    }

    const int boxWidth = rect->right - rect->left;
    std::vector<TextLine> lines;
    int maxWidth = 0;
    for (const QString& s : raw) {
        TextLine line{s, LineWidth(fm, s, tabs, tabStop)};
        if ((flags & DT_END_ELLIPSIS) && line.width > boxWidth) {
            // Characters are dropped from the end until the rest fits with the dots. In a box
            // narrower than the dots themselves, "..." remains.
            QString cut = s;
            while (!cut.isEmpty() && LineWidth(fm, cut + "...", tabs, tabStop) > boxWidth) cut.chop(1);
            line.text = cut + "...";
            line.width = LineWidth(fm, line.text, tabs, tabStop);
        }
        if (line.width > maxWidth) maxWidth = line.width;
        lines.push_back(line);
    }
    const int height = lineHeight * static_cast<int>(lines.size());

    // Comes before the painter test because measuring needs only the font. The left and top edges
    // stay; right and bottom move to fit the text.
    if (flags & DT_CALCRECT) {
        rect->right = rect->left + maxWidth;
        rect->bottom = rect->top + height;
        return height;
    }
    if (!m_painter) return height;

    QRect box(rect->left, rect->top, boxWidth, rect->bottom - rect->top);
    m_painter->save();
    // Intersecting keeps the clip set by Begin in force; the save and restore around the drawing
    // undo this one afterwards.
    if (!(flags & DT_NOCLIP)) m_painter->setClipRect(box, Qt::IntersectClip);
    m_painter->setFont(font);
    m_painter->setPen(ToQColor(m_textColor));
    int y = rect->top;
    // Vertical placement applies to single lines only: a 12 px line in a 30 px box starts 9 px
    // down. Several lines start at the top.
    if ((flags & DT_SINGLELINE) && (flags & DT_VCENTER)) y = rect->top + (box.height() - lineHeight) / 2;
    else if ((flags & DT_SINGLELINE) && (flags & DT_BOTTOM)) y = rect->bottom - lineHeight;
    for (const TextLine& line : lines) {
        int x = rect->left;
        if (flags & DT_CENTER) x = rect->left + (boxWidth - line.width) / 2;
        else if (flags & DT_RIGHT) x = rect->right - line.width;
        if (m_bkMode == OPAQUE) m_painter->fillRect(QRect(x, y, line.width, lineHeight), ToQColor(m_bkColor));
        const QStringList parts = tabs ? line.text.split('\t') : QStringList{line.text};
        int dx = 0;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            // Repeats the steps of LineWidth, so the drawn text ends where it was measured. Stops
            // count from the start of the line, not from the box.
            if (i > 0) dx = (dx / tabStop + 1) * tabStop;
            // Qt places text by its baseline, hence the ascent added to the top of the line.
            m_painter->drawText(x + dx, y + fm.ascent(), parts[i]);
            dx += fm.horizontalAdvance(parts[i]);
        }
        y += lineHeight;
    }
    m_painter->restore();
    return height;
}

void CDC::FillRect(const RECT* rect, CBrush* brush) {
    if (rect && brush) FillSolidRect(rect, brush->GetColor());
}

void CDC::FillSolidRect(const RECT* rect, COLORREF color) {
    // The right and bottom edges are exclusive, so equal edges mean an empty rectangle, which
    // draws nothing.
    if (!m_painter || !rect || rect->right <= rect->left || rect->bottom <= rect->top) return;
    m_painter->fillRect(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top),
                        ToQColor(color));
}

CPoint CDC::MoveTo(int x, int y) {
    CPoint old = m_pos;
    m_pos = CPoint(x, y);
    return old;
}

BOOL CDC::LineTo(int x, int y) {
    const CPoint from = m_pos;
    // The position moves even without a painter, so a chain of LineTo calls continues from the
    // right point.
    m_pos = CPoint(x, y);
    if (!m_painter) return FALSE;
    if (from.x == x && from.y == y) return TRUE;
    QPen pen(ToQColor(m_pen && m_pen->IsValid() ? m_pen->GetColor() : RGB(0, 0, 0)));
    // Width 0 is Qt's cosmetic pen, one pixel wide under any transform.
    pen.setWidth(0);
    m_painter->setPen(pen);
    // The end point is left out: step back one pixel along the main direction.
    int dx = x - from.x, dy = y - from.y;
    int ex = x, ey = y;
    if (std::abs(dx) >= std::abs(dy)) ex -= dx > 0 ? 1 : -1;
    else ey -= dy > 0 ? 1 : -1;
    // Recomputes the minor coordinate for the shortened end, so the slope is kept: from (0,0) to
    // (10,5), ex is 9 and ey is 5 * 9 / 10 = 4. The larger distance is the divisor and cannot be
    // zero here.
    if (std::abs(dx) >= std::abs(dy) && dy != 0) ey = from.y + dy * (ex - from.x) / dx;
    if (std::abs(dy) > std::abs(dx) && dx != 0) ex = from.x + dx * (ey - from.y) / dy;
    m_painter->drawLine(from.x, from.y, ex, ey);
    return TRUE;
}

// The source must have a bitmap selected; its stock image does not count. The raster operation is
// not read: pixels are copied over the target without blending.
BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int sx, int sy, DWORD) {
    if (!m_painter || !source || !source->m_bitmap) return FALSE;
    m_painter->save();
    m_painter->setCompositionMode(QPainter::CompositionMode_Source);
    m_painter->drawImage(QRect(x, y, width, height), source->m_bitmap->Image(), QRect(sx, sy, width, height));
    m_painter->restore();
    return TRUE;
}

void CDC::DrawImage(int x, int y, const QImage& image) {
    if (m_painter) m_painter->drawImage(x, y, image);
}

void CDC::Draw3dRect(const RECT* r, COLORREF topLeft, COLORREF bottomRight) {
    if (!m_painter || !r) return;
    const int w = r->right - r->left, h = r->bottom - r->top;
    // The top and left edges stop one pixel short, which leaves the top right and bottom left
    // corners to the second colour. In a 10 px wide box the top covers x 0 to 8.
    m_painter->fillRect(QRect(r->left, r->top, w - 1, 1), ToQColor(topLeft));
    m_painter->fillRect(QRect(r->left, r->top, 1, h - 1), ToQColor(topLeft));
    m_painter->fillRect(QRect(r->right - 1, r->top, 1, h), ToQColor(bottomRight));
    m_painter->fillRect(QRect(r->left, r->bottom - 1, w, 1), ToQColor(bottomRight));
}

CPaintDC::CPaintDC(CWnd* wnd) {
    if (!wnd || !wnd->m_hWnd) return;
    m_defaultFont = wnd->m_hWnd->font();
    CRect client;
    wnd->GetClientRect(&client);
    // Shifts the painter so that (0,0) is the corner of the client area, and clips to that area.
    // Without a window no painter is opened and drawing calls do nothing.
    const QPoint origin = wnd->ClientOrigin();
    Begin(wnd->m_hWnd, origin, QRect(0, 0, client.Width(), client.Height()));
}

CPaintDC::~CPaintDC() { End(); }

CClientDC::CClientDC(CWnd* wnd) {
    if (wnd && wnd->m_hWnd) m_defaultFont = wnd->m_hWnd->font();
    // Qt paints on a widget only during its paint event, so this context works on the private
    // image: it measures text with the window's font, and drawing does not reach the window.
    Begin(&m_stockImage);
}
