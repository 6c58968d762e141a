// Renders an SVG file to a square PNG: render_icon <in.svg> <size> <out.png>.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: render_icon <in.svg> <size> <out.png>\n");
        return 2;
    }
    // A wrong argument count exits with 2. A size that atoi cannot read becomes 0 and, like any
    // size outside 1 to 4096, exits with 1.
    QGuiApplication app(argc, argv);
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    const int size = atoi(argv[2]);
    if (!svg.isValid() || size <= 0 || size > 4096) {
        fprintf(stderr, "render_icon: cannot render %s at %s px\n", argv[1], argv[2]);
        return 1;
    }
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // The image starts transparent so that whatever the SVG leaves unpainted stays clear. The SVG
    // is drawn across the whole square.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p);
    p.end();
    if (!img.save(QString::fromLocal8Bit(argv[3]))) {
        fprintf(stderr, "render_icon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
