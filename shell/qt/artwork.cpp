/*
 * Turns the compiled-in SVG resources into icons and pictures. Each function picks a resource name
 * under :/art/ and loads or renders it.
 */
#include "shell/qt/artwork.h"

#include <QPainter>
#include <QSvgRenderer>

namespace {

QIcon svg_icon(const char *name) {
    // QIcon renders SVG files at each size asked (the svg icon engine).
    return QIcon(QStringLiteral(":/art/%1.svg").arg(QLatin1String(name)));
}

}  // namespace

QIcon artwork_app_icon() {
    return svg_icon("ostrelle");
}

// Any value not listed here, as well as TRAY_DISCONNECTED, gets the disconnected icon.
QIcon artwork_tray_icon(tray_icon icon) {
    switch (icon) {
        case TRAY_WORKING:
            return svg_icon("tray_working");
        case TRAY_PAIRED:
            return svg_icon("tray_paired");
        case TRAY_SIGNED_IN:
            return svg_icon("tray_signed_in");
        case TRAY_FAILED:
            return svg_icon("tray_failed");
        case TRAY_DISCONNECTED:
        default:
            return svg_icon("tray_disconnected");
    }
}

// The SVG is rendered once over the whole pixmap, stretched to the given size. It is drawn onto
// white because a new QPixmap's content is undefined.
QPixmap artwork_status_picture(bool paired, const QSize &size) {
    QSvgRenderer svg(
        QStringLiteral(":/art/%1.svg")
            .arg(paired ? QLatin1String("status_paired") : QLatin1String("status_unpaired")));
    QPixmap pm(size);
    pm.fill(Qt::white);
    QPainter p(&pm);
    svg.render(&p);
    return pm;
}

QIcon artwork_settings_button() {
    return svg_icon("button_settings");
}

QIcon artwork_feedback_button() {
    return svg_icon("button_feedback");
}
