// The program on the session bus: a second start asks the running one to come
// forward, and another process (an installer, an updater, the desktop) may
// ask it to end in order. Name com.mirelta.Ostrelle, object
// /com/mirelta/Ostrelle, interface com.mirelta.Ostrelle.Shell.
#pragma once

#include <QObject>
#include <QString>

constexpr const char *SHELL_BUS_SERVICE = "com.mirelta.Ostrelle";
constexpr const char *SHELL_BUS_PATH = "/com/mirelta/Ostrelle";
constexpr const char *SHELL_BUS_INTERFACE = "com.mirelta.Ostrelle.Shell";

class CShellBus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.mirelta.Ostrelle.Shell")
  public:
    explicit CShellBus(QObject *parent = nullptr);
    // Takes the name and publishes the object; false (logged) without a bus.
    bool publish();

  public slots:
    Q_SCRIPTABLE void Activate();
    Q_SCRIPTABLE void Exit();

  signals:
    void activate_requested();
    void exit_requested();
};

// Asks a running program to come forward. True when it answered.
bool shell_bus_activate_running();

// Shows a notification through the desktop's notification service (used when
// there is no tray to carry a balloon). Does not wait for an answer.
void shell_bus_notify(const QString &title, const QString &text);
