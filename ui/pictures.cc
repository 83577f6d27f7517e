// The window's pictures.
#include "ui/pictures.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>

// The pictures are compiled into the window's static library, whose resource registration no
// one would otherwise reference.
static void InitPictures() {
  Q_INIT_RESOURCE(pictures);
}

namespace ui {
namespace {

// The picture in grey, lighter, where it is not transparent: the disabled button's picture.
QPixmap Greyed(const QPixmap& picture) {
  QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int grey = 128 + qGray(row[x]) / 2;
      row[x] = qRgba(grey, grey, grey, qAlpha(row[x]));
    }
  }
  return QPixmap::fromImage(image);
}

QIcon WithGreyedVariant(const QString& resource) {
  static const bool registered = (InitPictures(), true);
  (void)registered;
  const QPixmap picture(resource);
  QIcon icon;
  icon.addPixmap(picture, QIcon::Normal);
  icon.addPixmap(Greyed(picture), QIcon::Disabled);
  return icon;
}

}  // namespace

QIcon RunningFigure() {
  return WithGreyedVariant(QStringLiteral(":/btrcheck/running.xpm"));
}

QIcon ExitDoor() {
  return WithGreyedVariant(QStringLiteral(":/btrcheck/door.xpm"));
}

QIcon CancelPicture() {
  return QApplication::style()->standardIcon(QStyle::SP_DialogCancelButton);
}

QIcon AllPicture() {
  QIcon icon = QApplication::style()->standardIcon(QStyle::SP_DialogYesToAllButton);
  // Styles without a picture of that kind get the one of an apply button.
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_DialogApplyButton);
  return icon;
}

QIcon ProgramIcon() {
  QPixmap pixmap(48, 48);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x40, 0x40, 0x40), 2));
  p.setBrush(QColor(0xf4, 0xf4, 0xf4));
  p.drawRoundedRect(QRectF(4, 6, 30, 36), 3, 3);
  p.setPen(QPen(QColor(0x5a, 0x7f, 0xb5), 3));
  p.drawLine(9, 14, 29, 14);
  p.drawLine(9, 21, 29, 21);
  p.drawLine(9, 28, 22, 28);
  p.drawLine(9, 35, 20, 35);
  p.setPen(QPen(QColor(0x20, 0x20, 0x20), 3));
  p.setBrush(QColor(255, 255, 255, 180));
  p.drawEllipse(QPointF(31, 30), 9, 9);
  p.setPen(QPen(QColor(0x20, 0x20, 0x20), 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(37.5, 36.5), QPointF(45, 44));
  QPainterPath tick;
  tick.moveTo(26, 30);
  tick.lineTo(29.5, 33.5);
  tick.lineTo(35.5, 26.5);
  p.setPen(QPen(QColor(0xc0, 0, 0), 3));
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
  p.end();
  return QIcon(pixmap);
}

}  // namespace ui
