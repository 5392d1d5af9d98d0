#pragma once
// Drawing over QPainter with the shapes the dialogs and the list control use:
// COLORREF colours, fonts, pens, brushes, bitmaps, memory contexts, DrawText.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <memory>

#include "core/cstring.h"
#include "platform/ui/afx.h"

class CWnd;

// The layer's pinned system colours (a classic light scheme) and metrics; the
// palette of the pinned style is made from the same colours.
COLORREF GetSysColor(int index);
int GetSystemMetrics(int index);
QColor ToQColor(COLORREF c);
COLORREF FromQColor(const QColor& c);

// Once per process, after QApplication exists: pinned style and palette, and
// the layer's face as the application font.
void InitUiLayer();

// The face every dialog font renders with: monospaced, single-byte characters
// 6 px and double-byte ones 12 px wide at 12 px, the metrics the templates were
// laid out for (fonts-wqy-zenhei).
extern const char* const kLayerFontFamily;
// The family a font name resolves to. The names of the templates and of the
// dialog code ("新宋体", "宋体", "MS Shell Dlg", ... and the empty name) map to
// kLayerFontFamily explicitly, never through fontconfig, which picks a wider
// proportional face and cuts labels; any other name stays as it is.
QString LayerFontFamily(const char* faceName);
// A font of that family at a pixel size.
QFont LayerFont(const char* faceName, int pixelSize);

class CGdiObject {
public:
    virtual ~CGdiObject() = default;
};

class CFont : public CGdiObject {
public:
    BOOL CreateFontIndirect(const LOGFONT* lf);
    BOOL CreatePointFont(int tenthsOfPoint, const char* faceName);
    int GetLogFont(LOGFONT* lf) const;
    bool IsValid() const { return m_valid; }
    const QFont& GetQFont() const { return m_font; }
    void SetQFont(const QFont& font);
    void DeleteObject() { m_valid = false; }

private:
    QFont m_font;
    LOGFONT m_log;
    bool m_valid = false;
};

class CPen : public CGdiObject {
public:
    enum { PS_SOLID = 0 };
    CPen() = default;
    CPen(int style, int width, COLORREF color) { CreatePen(style, width, color); }
    BOOL CreatePen(int style, int width, COLORREF color);
    void DeleteObject() { m_valid = false; }
    bool IsValid() const { return m_valid; }
    COLORREF GetColor() const { return m_color; }
    int GetWidth() const { return m_width; }

private:
    COLORREF m_color = 0;
    int m_width = 1;
    bool m_valid = false;
};

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
    BOOL CreateSolidBrush(COLORREF color) { m_color = color; m_valid = true; return TRUE; }
    BOOL CreateSysColorBrush(int index) { return CreateSolidBrush(GetSysColor(index)); }
    COLORREF GetColor() const { return m_color; }
    bool IsValid() const { return m_valid; }

private:
    COLORREF m_color = 0;
    bool m_valid = false;
};

class CBitmap : public CGdiObject {
public:
    BOOL CreateCompatibleBitmap(int width, int height);
    BOOL LoadBitmap(UINT resourceId);
    void DeleteObject() { m_image = QImage(); }
    bool IsValid() const { return !m_image.isNull(); }
    CSize GetSize() const { return CSize(m_image.width(), m_image.height()); }
    QImage& Image() { return m_image; }
    const QImage& Image() const { return m_image; }

private:
    QImage m_image;
};

// Bitmap resources: the application registers its images under their ids.
void RegisterBitmapResource(UINT id, const QImage& image);

class CDC {
public:
    CDC();
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    // A memory context: draws into whatever bitmap is selected (1 x 1 until then).
    BOOL CreateCompatibleDC(CDC* other);
    bool IsValid() const { return m_painter != nullptr; }

    CFont* SelectObject(CFont* font);
    CPen* SelectObject(CPen* pen);
    CBitmap* SelectObject(CBitmap* bitmap);
    CFont* GetCurrentFont() const { return m_font; }

    COLORREF SetTextColor(COLORREF c);
    COLORREF GetTextColor() const { return m_textColor; }
    int SetBkMode(int mode);
    COLORREF SetBkColor(COLORREF c);

    // Multi-line text, tabs, prefixes, end ellipsis per line, clipping, DT_CALCRECT.
    int DrawText(const char* text, int length, RECT* rect, UINT flags);
    int DrawText(const CString& text, RECT* rect, UINT flags) { return DrawText(text.GetString(), text.GetLength(), rect, flags); }
    BOOL GetTextMetrics(TEXTMETRIC* tm) const;
    CSize GetTextExtent(const char* text, int length) const;
    CSize GetTextExtent(const CString& text) const { return GetTextExtent(text.GetString(), text.GetLength()); }

    void FillRect(const RECT* rect, CBrush* brush);
    void FillSolidRect(const RECT* rect, COLORREF color);
    // Lines include their start point and not their end point.
    CPoint MoveTo(int x, int y);
    BOOL LineTo(int x, int y);
    BOOL BitBlt(int x, int y, int width, int height, CDC* source, int sx, int sy, DWORD rop);
    void DrawImage(int x, int y, const QImage& image);
    void Draw3dRect(const RECT* rect, COLORREF topLeft, COLORREF bottomRight);

    QPainter* Painter() const { return m_painter; }

protected:
    // Begins painting on a device; the context does not own the device.
    void Begin(QPaintDevice* device, const QPoint& origin = QPoint(), const QRect& clip = QRect());
    void End();
    QFont CurrentQFont() const;

    QPainter* m_painter = nullptr;
    std::unique_ptr<QPainter> m_ownedPainter;
    QImage m_stockImage;
    bool m_memory = false;
    CBitmap* m_bitmap = nullptr;
    CFont* m_font = nullptr;
    CPen* m_pen = nullptr;
    COLORREF m_textColor = 0;
    COLORREF m_bkColor = 0xFFFFFF;
    int m_bkMode = OPAQUE;
    CPoint m_pos;
    QFont m_defaultFont;
};

// A context for painting a window inside its paint handler, in client coordinates.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC() override;
};

// A context for measuring with a window's font (drawing on it goes nowhere).
class CClientDC : public CDC {
public:
    explicit CClientDC(CWnd* wnd);
};

// Loads a bitmap resource and turns its pure white pixels into the 3D-face colour.
void LoadBitmapReplaceWhite(CDC* dc, UINT resourceId, CBitmap* bitmap);
