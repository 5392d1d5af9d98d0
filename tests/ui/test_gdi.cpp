// Text conversion and drawing rules: line end points, fills, DrawText.
#include <gtest/gtest.h>

#include "platform/ui/gbk.h"
#include "platform/ui/gdi.h"

namespace {

// The bitmap is declared before the dc, so it is destroyed after it: the dc never outlives the
// surface selected into it.
struct Canvas {
    Canvas(int w, int h) {
        bitmap.CreateCompatibleBitmap(w, h);
        dc.CreateCompatibleDC(nullptr);
        dc.SelectObject(&bitmap);
        CRect all(0, 0, w, h);
        // A white ground lets the tests tell an untouched pixel from a drawn one.
        dc.FillSolidRect(&all, RGB(255, 255, 255));
    }
    // Pixels are read from the bitmap, not through the dc, so a check passes only if the drawing
    // reached the bitmap's own image.
    COLORREF At(int x, int y) { return FromQColor(bitmap.Image().pixelColor(x, y)); }
    CBitmap bitmap;
    CDC dc;
};

}  // namespace

TEST(Gbk, RoundTripAndUnmappableCharacters) {
    const char* text = "设备地址 a&b";  // GBK bytes in memory
    // Four two-byte characters and four ASCII ones make 8 + 4 = 12; in UTF-8 the same text would
    // take 16 bytes.
    EXPECT_EQ(std::string(text).size(), 12u);
    QString q = GbkToQt(text);
    EXPECT_EQ(q, QString::fromStdU16String(u"设备地址 a&b"));  // UTF-16 literals stay Unicode
    EXPECT_EQ(QtToGbk(q), text);
    // The emoji is two UTF-16 units but must become a single question mark.
    EXPECT_EQ(QtToGbk(QString::fromStdU16String(u"a\U0001F600b")), "a?b");
    EXPECT_EQ(GbkToQt("\xD6"), "?");  // a cut double-byte character
}

TEST(Gdi, LinesLeaveOutTheirEndPointAndFillsTheirRightAndBottomEdges) {
    Canvas c(20, 20);
    CPen pen(CPen::PS_SOLID, 1, RGB(0, 0, 0));
    c.dc.SelectObject(&pen);
    c.dc.MoveTo(2, 5);
    // Covers x 2 to 9 on row 5; x 10 stays white.
    c.dc.LineTo(10, 5);
    c.dc.MoveTo(15, 2);
    c.dc.LineTo(15, 8);
    EXPECT_EQ(c.At(2, 5), RGB(0, 0, 0));
    EXPECT_EQ(c.At(9, 5), RGB(0, 0, 0));
    EXPECT_EQ(c.At(10, 5), RGB(255, 255, 255));
    EXPECT_EQ(c.At(15, 7), RGB(0, 0, 0));
    EXPECT_EQ(c.At(15, 8), RGB(255, 255, 255));
    // Covers columns 3 to 5 and rows 10 to 12, nine pixels.
    CRect r(3, 10, 6, 13);
    c.dc.FillSolidRect(&r, RGB(255, 0, 0));
    EXPECT_EQ(c.At(3, 10), RGB(255, 0, 0));
    EXPECT_EQ(c.At(5, 12), RGB(255, 0, 0));
    EXPECT_EQ(c.At(6, 12), RGB(255, 255, 255));
    EXPECT_EQ(c.At(5, 13), RGB(255, 255, 255));
}

TEST(Gdi, DrawTextMeasuresLinesTabsPrefixesAndEllipsis) {
    Canvas c(200, 100);
    TEXTMETRIC tm;
    c.dc.GetTextMetrics(&tm);
    const int t = tm.tmHeight;
    // With a zero height the line-count checks below would compare zero with zero.
    ASSERT_GT(t, 0);
    struct Case {
        const char* text;
        int lines;
    };
    // CR LF is one break, so the second text has three lines, not four. A lone CR also breaks, a
    // final newline adds no line, and empty text still measures one.
    for (const Case& k : {Case{"one", 1}, Case{"a\r\nb\nc", 3}, Case{"a\rb", 2}, Case{"a\n", 1}, Case{"", 1}}) {
        CRect r(0, 0, 100, 0);
        EXPECT_EQ(c.dc.DrawText(k.text, -1, &r, DT_CALCRECT | DT_NOPREFIX), k.lines * t) << k.text;
        EXPECT_EQ(r.bottom, k.lines * t) << k.text;
    }
    CRect plain(0, 0, 1000, 0), tabbed(0, 0, 1000, 0);
    c.dc.DrawText("ab", -1, &plain, DT_CALCRECT);
    c.dc.DrawText("a\tb", -1, &tabbed, DT_CALCRECT | DT_EXPANDTABS);
    // The tab carries "b" to the stop at eight average character widths, so the text reaches at
    // least that far.
    EXPECT_GE(tabbed.Width(), 8 * tm.tmAveCharWidth);
    EXPECT_LT(plain.Width(), tabbed.Width());

    CRect shown(0, 0, 1000, 0), hidden(0, 0, 1000, 0);
    c.dc.DrawText("a&&b", -1, &shown, DT_CALCRECT | DT_NOPREFIX);
    c.dc.DrawText("a&&b", -1, &hidden, DT_CALCRECT);
    EXPECT_GT(shown.Width(), hidden.Width());  // "a&&b" against "a&b"

    // Each line too wide for the box is cut with an ellipsis that fits.
    CRect cut(0, 0, 40, 0);
    c.dc.DrawText("a very long first line\nshort\nanother long line here", -1, &cut,
                  DT_CALCRECT | DT_END_ELLIPSIS);
    EXPECT_LE(cut.Width(), 40);
    // Three lines in, three out: the long ones are shortened, not wrapped.
    EXPECT_EQ(cut.Height(), 3 * t);
}

TEST(Gdi, LoadBitmapReplaceWhiteTurnsPureWhiteIntoTheFaceColour) {
    QImage image(3, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(255, 255, 255));
    // One step short of white in red alone, to show that the match is exact.
    image.setPixel(1, 0, qRgb(254, 255, 255));
    image.setPixel(2, 0, qRgb(0, 0, 0));
    RegisterBitmapResource(9001, image);
    CBitmap bitmap;
    LoadBitmapReplaceWhite(nullptr, 9001, &bitmap);
    ASSERT_TRUE(bitmap.IsValid());
    EXPECT_EQ(FromQColor(bitmap.Image().pixelColor(0, 0)), GetSysColor(COLOR_3DFACE));
    EXPECT_EQ(FromQColor(bitmap.Image().pixelColor(1, 0)), RGB(254, 255, 255));
    EXPECT_EQ(FromQColor(bitmap.Image().pixelColor(2, 0)), RGB(0, 0, 0));
    CBitmap missing;
    // Nothing is registered under 9002 here, so the bitmap must stay invalid.
    LoadBitmapReplaceWhite(nullptr, 9002, &missing);
    EXPECT_FALSE(missing.IsValid());
}
