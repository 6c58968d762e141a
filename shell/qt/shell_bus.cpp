/*
 * Puts the program on the session bus and talks to other processes there. publish() exports this
 * object's scriptable slots and then claims the service name. After that, incoming Activate and
 * Exit calls only log and emit a signal for the owner to act on. shell_bus_activate_running() is
 * the client side that a second start uses, and shell_bus_notify() sends a desktop notification
 * without waiting for a reply.
 */
#include "shell/qt/shell_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

#include "platform/log.h"

namespace {
// Bounds the blocking Activate call, so a second start whose running copy hangs waits at most two
// seconds.
constexpr int ACTIVATE_TIMEOUT_MS = 2000;
}

CShellBus::CShellBus(QObject *parent) : QObject(parent) {}

bool CShellBus::publish() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log_print(0, LL_WARN, "no session bus: the program cannot be reached by others\n");
        return false;
    }
    // The object is registered before the name is claimed, so a caller that finds the name can
    // already reach the object; if either step fails, false is returned and the bus's last error
    // is logged.
    if (!bus.registerObject(QString::fromLatin1(SHELL_BUS_PATH), this,
                            QDBusConnection::ExportScriptableSlots) ||
        !bus.registerService(QString::fromLatin1(SHELL_BUS_SERVICE))) {
        log_print(0, LL_WARN, "session bus name %s not taken: %s\n", SHELL_BUS_SERVICE,
                  bus.lastError().message().toUtf8().constData());
        return false;
    }
    return true;
}

void CShellBus::Activate() {
    log_print(0, LL_INFO, "activate request on the session bus\n");
    emit activate_requested();
}

void CShellBus::Exit() {
    log_print(0, LL_INFO, "application exit\n");
    emit exit_requested();
}

bool shell_bus_activate_running() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(SHELL_BUS_SERVICE), QString::fromLatin1(SHELL_BUS_PATH),
        QString::fromLatin1(SHELL_BUS_INTERFACE), QStringLiteral("Activate"));
    // Only a reply message counts as success. An error reply, for example when no process owns the
    // name, or a timeout gives another message type and so false.
    QDBusMessage reply = bus.call(call, QDBus::Block, ACTIVATE_TIMEOUT_MS);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void shell_bus_notify(const QString &title, const QString &text) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The arguments follow the desktop notification interface: app name, replaces-id 0 for a new
    // notification, icon name, summary, body, no actions, no hints, and timeout -1, which leaves
    // the duration to the server.
    call << QStringLiteral("Ostrelle") << uint(0) << QStringLiteral("ostrelle") << title << text
         << QStringList() << QVariantMap() << int(-1);
    bus.asyncCall(call);
}
