#pragma once
// The session bus as the program finds it at start-up. Qt connects to the bus with blocking calls
// on the UI thread (the accessibility bridge, QDBusConnection::sessionBus(), the first Hello) and
// libdbus waits 25 s for each answer, so a bus that accepts connections and never answers would
// hold the window up. Call before the application object exists; not thread-safe.

#include <QDBusConnection>
#include <QString>

#include <chrono>
#include <optional>

namespace halden {

enum class SessionBusState {
    answers, // the bus answered the start of the handshake
    mute,    // it accepted the connection and said nothing within the limit
    absent,  // no address, or nothing listens there: libdbus fails at once by itself
    unknown, // an address libdbus may use that is not a Unix socket (tcp, ...): not probed
};

// The address libdbus would use for the session bus: DBUS_SESSION_BUS_ADDRESS, else
// "unix:path=$XDG_RUNTIME_DIR/bus" when that exists; "" when neither.
QString sessionBusAddress();

// Connects to the Unix-socket entries of `address` in order, as libdbus does, and starts the
// authentication handshake on the first that connects. Every wait is bounded by `limit` in all.
SessionBusState probeSessionBus(const QString &address, std::chrono::milliseconds limit);

// When the session bus is mute, prints one line and sets DBUS_SESSION_BUS_ADDRESS to an address
// libdbus refuses at once, for Qt and for the programs this process starts. Returns the state found.
SessionBusState avoidMuteSessionBus(std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// The connected session bus, or nothing when none is announced or it cannot be reached. Without an
// address libdbus would try to autolaunch a bus (on X11): only a bus named by
// DBUS_SESSION_BUS_ADDRESS, or the standard per-user one at $XDG_RUNTIME_DIR/bus, is connected.
std::optional<QDBusConnection> announcedSessionBus();

} // namespace halden
