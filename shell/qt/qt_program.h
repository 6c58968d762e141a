// Entry points of the desktop program for main().
#pragma once

// Whether the Qt UI can open a display here (an X server that answers, a
// Wayland compositor with Qt's plugin for it, or a platform named in
// QT_QPA_PLATFORM).
bool qt_display_available();

// Runs the tray program; the process exit code. SIGTERM and SIGINT must be
// blocked in the calling thread already (they are taken by the event loop).
// pc_source tells the PC's lock, power, screen-saver and input state; device
// is the virtual device the sessions create.
class CPcStateSource;
struct session_device_ops;

int qt_run_program(int argc, char **argv, bool no_srtp, CPcStateSource *pc_source,
                   const session_device_ops *device);

// A second start: asks the running program to come forward over the session
// bus, then says that it is already running.
void qt_already_running(int argc, char **argv);
