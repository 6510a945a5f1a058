// kt48xvlq-mkicon: draws the updater's 128 x 128 window and desktop icon with an alpha channel.
// Shapes only, no text, so that it needs no fonts and no display at build time.
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cstdio>

namespace {

QImage drawIcon()
{
    constexpr int kSize = 128;
    QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // The body of a small audio interface, seen from the front.
    QLinearGradient body(0, 8, 0, 120);
    body.setColorAt(0.0, QColor(0x2B, 0x7F, 0xC4));
    body.setColorAt(1.0, QColor(0x0E, 0x3A, 0x63));
    p.setPen(QPen(QColor(0x08, 0x24, 0x40), 3));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(8, 8, 112, 112), 22, 22);

    // A chip that takes the new firmware.
    p.setPen(QPen(QColor(0xE8, 0xF1, 0xFA), 4));
    p.setBrush(QColor(0x16, 0x4E, 0x82));
    p.drawRoundedRect(QRectF(34, 62, 60, 40), 6, 6);
    for (int i = 0; i < 4; ++i) {
        const qreal x = 44 + i * 13.3;
        p.drawLine(QPointF(x, 102), QPointF(x, 112));
    }

    // The download arrow pointing into the chip.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xC8, 0x3D));
    QPolygonF arrow;
    arrow << QPointF(56, 18) << QPointF(72, 18) << QPointF(72, 40) << QPointF(84, 40) << QPointF(64, 60)
          << QPointF(44, 40) << QPointF(56, 40);
    p.drawPolygon(arrow);

    // Three level lights on the chip.
    const QColor lights[] = { QColor(0x5E, 0xE0, 0x7A), QColor(0x5E, 0xE0, 0x7A), QColor(0xFF, 0x6B, 0x5B) };
    for (int i = 0; i < 3; ++i) {
        p.setBrush(lights[i]);
        p.drawEllipse(QPointF(50 + i * 14, 82), 5, 5);
    }
    p.end();
    return image;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kt48xvlq-mkicon OUT.png\n");
        return 2;
    }
    if (!drawIcon().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "kt48xvlq-mkicon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
