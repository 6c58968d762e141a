/*
 * Entry points used by main: a check for a usable display server, the full tray program run, and
 * the path for a second start. Each entry point that shows UI creates its own QApplication on the
 * stack and names the application before anything else. The running program and the
 * already-running notice therefore report the same application and desktop-file names.
 */
#include "shell/qt/qt_program.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <cstdlib>

#include "platform/log.h"
#include "shell/qt/artwork.h"
#include "shell/qt/lang_text.h"
#include "shell/qt/qt_shell.h"
#include "shell/qt/shell_bus.h"

namespace {

// An empty variable counts as unset.
bool env_set(const char *name) {
    const char *v = getenv(name);
    return v && *v;
}

// Opens a throwaway XCB connection to the default display only to see whether it answers, then
// closes it.
bool x_display_answers() {
    int screen = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screen);
    const bool ok = c && xcb_connection_has_error(c) == 0;
    if (c) xcb_disconnect(c);
    return ok;
}

bool wayland_usable() {
    const QString plugins =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    // Wayland counts as usable only if Qt's platforms plugin directory holds a libqwayland plugin.
    return !QDir(plugins).entryList({QStringLiteral("libqwayland*.so")}).isEmpty();
}

void name_application() {
    QApplication::setApplicationName(QStringLiteral("ostrelle"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ostrelle"));
    QGuiApplication::setDesktopFileName(QStringLiteral("ostrelle"));
}

}  // namespace

bool qt_display_available() {
    // An explicit platform choice is taken as is, without probing.
    if (env_set("QT_QPA_PLATFORM")) return true;
    if (env_set("DISPLAY") && x_display_answers()) return true;
    if (env_set("WAYLAND_DISPLAY") && wayland_usable()) {
        // The last argument 0 keeps any existing value. Here the variable is unset, so the
        // QApplication created later picks Wayland.
        setenv("QT_QPA_PLATFORM", "wayland", 0);
        return true;
    }
    return false;
}

int qt_run_program(int argc, char **argv, bool no_srtp, CPcStateSource *pc_source,
                   const session_device_ops *device) {
    QApplication app(argc, argv);
    name_application();
    CQtShell shell;
    return shell.run(no_srtp, pc_source, device);
}

void qt_already_running(int argc, char **argv) {
    QApplication app(argc, argv);
    name_application();
    shell_bus_activate_running();
    QMessageBox box(QMessageBox::Information, lang_text(IDS_APP_TITLE),
                    lang_text(IDS_ALREADY_RUNNING));
    box.setWindowIcon(artwork_app_icon());
    box.addButton(lang_text(IDS_OK), QMessageBox::AcceptRole);
    box.exec();
}
