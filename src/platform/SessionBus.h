#pragma once
// The user's session bus, asked only when it is announced. Without an address libdbus would try
// to autolaunch a bus (on X11): only a bus named by DBUS_SESSION_BUS_ADDRESS, or the standard
// per-user one at $XDG_RUNTIME_DIR/bus, is connected. UI thread.

#include <QDBusConnection>

#include <optional>

namespace halden {

// The connected session bus, or nothing when none is announced or it cannot be reached.
std::optional<QDBusConnection> announcedSessionBus();

} // namespace halden
