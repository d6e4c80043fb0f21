// vessa-make-icons OUTDIR [ICONSDIR]: writes the folder icons the engine
// refers to (Home.ico, ShareTo.ico, ShareFrom.ico) into OUTDIR and, when
// ICONSDIR is given, the program icon and the file managers' state emblems in
// the hicolor theme layout under it. Run by the build.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

#include "shell/Icons.h"

namespace {

// The emblems a file-manager extension puts on a file for its sync state
// (hicolor/NxN/emblems/vessa-emblem-STATE.png). Each has a colour and a
// shape of its own, so that states stay apart without colour vision too.
// Drawn on a 64 x 64 canvas, as a badge that fills it: file managers scale
// emblems down to a quarter of the file's icon.
constexpr double kCanvas = 64.0;
const QColor kWhite(255, 255, 255);

void Badge(QPainter& p, const QColor& fill) {
  p.setPen(QPen(kWhite, 4));
  p.setBrush(fill);
  p.drawEllipse(QRectF(3, 3, 58, 58));
}

QPen Stroke(double width) { return QPen(kWhite, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

void CheckMark(QPainter& p) {
  p.setPen(Stroke(8));
  p.drawPolyline(QPolygonF({QPointF(18, 33), QPointF(28, 43), QPointF(46, 22)}));
}

// Two arrows chasing each other round the centre.
void Arrows(QPainter& p) {
  p.setPen(Stroke(6));
  p.setBrush(Qt::NoBrush);
  const QRectF ring(17, 17, 30, 30);
  p.drawArc(ring, 30 * 16, 140 * 16);
  p.drawArc(ring, 210 * 16, 140 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  p.drawPolygon(QPolygonF({QPointF(40, 14), QPointF(52, 26), QPointF(37, 29)}));
  p.drawPolygon(QPolygonF({QPointF(24, 50), QPointF(12, 38), QPointF(27, 35)}));
}

void Pencil(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  p.drawPolygon(QPolygonF({QPointF(40, 14), QPointF(50, 24), QPointF(26, 48), QPointF(16, 38)}));
  p.drawPolygon(QPolygonF({QPointF(14, 41), QPointF(23, 50), QPointF(12, 52)}));
}

void Exclamation(QPainter& p) {
  p.setPen(Stroke(9));
  p.drawLine(QPointF(32, 15), QPointF(32, 35));
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  p.drawEllipse(QRectF(27, 42, 10, 10));
}

// The prohibition sign: a red ring and bar on white.
void NoEntry(QPainter& p) {
  const QColor red(200, 30, 30);
  p.setPen(QPen(red, 8));
  p.setBrush(kWhite);
  p.drawEllipse(QRectF(7, 7, 50, 50));
  p.drawLine(QPointF(17, 17), QPointF(47, 47));
}

void Minus(QPainter& p) {
  p.setPen(Stroke(9));
  p.drawLine(QPointF(17, 32), QPointF(47, 32));
}

// A hollow grey ring crossed by a slash: the entry is not looked at at all.
void Slashed(QPainter& p) {
  const QColor grey(128, 134, 140);
  p.setPen(QPen(kWhite, 12));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(8, 8, 48, 48));
  p.setPen(QPen(grey, 6));
  p.drawEllipse(QRectF(8, 8, 48, 48));
  p.setPen(QPen(kWhite, 12, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(18, 46), QPointF(46, 18));
  p.setPen(QPen(grey, 6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(18, 46), QPointF(46, 18));
}

// Three joined dots, the usual sign of sharing.
void Shared(QPainter& p) {
  p.setPen(Stroke(5));
  p.drawLine(QPointF(22, 32), QPointF(42, 20));
  p.drawLine(QPointF(22, 32), QPointF(42, 44));
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  for (const QPointF centre : {QPointF(21, 32), QPointF(43, 19), QPointF(43, 45)}) p.drawEllipse(centre, 7, 7);
}

struct Emblem {
  const char* state;
  QColor badge;  // invalid: no badge under the sign
  void (*sign)(QPainter&);
};

const Emblem kEmblems[] = {
    {"synced", QColor(46, 160, 70), CheckMark},     {"syncing", QColor(38, 120, 214), Arrows},
    {"changed", QColor(235, 140, 20), Pencil},      {"conflict", QColor(215, 45, 45), Exclamation},
    {"refused", QColor(), NoEntry},                 {"leftout", QColor(95, 99, 105), Minus},
    {"ignored", QColor(), Slashed},                 {"shared", QColor(0, 140, 150), Shared},
};

constexpr int kEmblemSizes[] = {16, 22, 24, 32, 48, 64};

QImage DrawEmblem(const Emblem& emblem, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / kCanvas, size / kCanvas);
  if (emblem.badge.isValid()) Badge(p, emblem.badge);
  emblem.sign(p);
  p.end();
  return image;
}

bool WriteEmblems(const QString& iconsDir) {
  for (const int size : kEmblemSizes) {
    const QString folder = QStringLiteral("%1/hicolor/%2x%2/emblems").arg(iconsDir).arg(size);
    if (!QDir().mkpath(folder)) return false;
    for (const Emblem& emblem : kEmblems) {
      const QString file = folder + "/vessa-emblem-" + emblem.state + ".png";
      if (!DrawEmblem(emblem, size).save(file, "PNG")) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: vessa-make-icons OUTDIR [ICONSDIR]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(folder)) return 1;
  const struct {
    int id;
    const char* name;
  } files[] = {{icon::kHomeFolder, "Home.ico"}, {icon::kShareToFolder, "ShareTo.ico"},
               {icon::kShareFromFolder, "ShareFrom.ico"}};
  for (const auto& file : files) {
    if (!WriteIcoFile(file.id, folder + "/" + file.name)) {
      std::fprintf(stderr, "vessa-make-icons: cannot write %s\n", file.name);
      return 1;
    }
  }
  if (argc == 3) {
    const QString iconsDir = QString::fromLocal8Bit(argv[2]);
    if (!WriteThemeIcons(iconsDir) || !WriteEmblems(iconsDir)) {
      std::fprintf(stderr, "vessa-make-icons: cannot write the theme icons\n");
      return 1;
    }
  }
  return 0;
}
