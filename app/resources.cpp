/*
 * Draws the icon and the two button images in code with QPainter and hands them to the window
 * layer under their ids, so no image files are needed at run time. Strings work the other way
 * round: they are looked up by id on demand and need no registration.
 */
#include "app/resources.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"

namespace {

// A shield with a bar chart: the monitor's icon.
QImage MainIcon() {
    QImage image(32, 32, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the area outside the shield must be cleared first.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shield;
    shield.moveTo(16, 2);
    shield.lineTo(29, 7);
    shield.cubicTo(29, 19, 24, 26, 16, 30);
    shield.cubicTo(8, 26, 3, 19, 3, 7);
    shield.closeSubpath();
    p.fillPath(shield, QColor(0, 84, 166));
    p.setPen(QPen(Qt::white, 1.5));
    p.drawPath(shield);
    p.fillRect(QRectF(10, 17, 3, 6), QColor(255, 255, 255));
    p.fillRect(QRectF(15, 12, 3, 11), QColor(255, 255, 255));
    p.fillRect(QRectF(20, 9, 3, 14), QColor(230, 40, 40));
    return image;
}

// 16 x 16 on white, so the white turns into the button face.
QImage Glyph(bool play) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    if (play) {
        const QPointF triangle[3] = {{5, 3}, {12, 8}, {5, 13}};
        p.setBrush(QColor(0, 128, 0));
        p.setPen(Qt::NoPen);
        p.drawPolygon(triangle, 3);
    } else {
        p.fillRect(QRect(2, 5, 12, 8), QColor(220, 180, 60));
        p.fillRect(QRect(2, 3, 5, 2), QColor(220, 180, 60));
        p.setPen(QColor(120, 90, 20));
        // A one-pixel outline is drawn one wider and higher than its rectangle: 11 x 7 covers x 2
        // to 13 and y 5 to 12, exactly the 12 x 8 body filled above.
        p.drawRect(QRect(2, 5, 11, 7));
    }
    return image;
}

}  // namespace

void RegisterAppResources() {
    RegisterIconResource(kIconMain, MainIcon());
    RegisterBitmapResource(kBitmapPlay, Glyph(true));
    RegisterBitmapResource(kBitmapBrowse, Glyph(false));
}

const char* LoadAppString(UINT id) {
    switch (id) {
    case kStringAboutBox: return "关于 ostiv(&A)...";
    default: return "";
    }
}
