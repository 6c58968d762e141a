// The program's own pictures, compiled in from the SVG files of shell/res/icons.
#pragma once

#include <QIcon>
#include <QPixmap>

#include "shell/shell_ui.h"

QIcon artwork_app_icon();
QIcon artwork_tray_icon(tray_icon icon);
// The large picture of the status window.
QPixmap artwork_status_picture(bool paired, const QSize &size);
QIcon artwork_settings_button();
QIcon artwork_feedback_button();
