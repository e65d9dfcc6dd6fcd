#pragma once
// One window per user session. The first launch owns a well-known name on the session bus (the
// application id) and answers org.freedesktop.Application.Activate at the object path made from
// it; a later launch asks that instance to activate and ends. Every bus call has a deadline:
// without a bus, or when the bus or the running instance does not answer in time, a launch runs
// on its own as if it were the first. UI thread only.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <optional>

namespace halden {

// What a launch hands to the running window so the desktop lets that window take the focus:
// "activation-token" (xdg-activation on Wayland, from XDG_ACTIVATION_TOKEN) and
// "desktop-startup-id" (startup notification on X11, from DESKTOP_STARTUP_ID), each when set.
QVariantMap activationPlatformData();

// The object path of an application id: "com.norvik.Clearmark" gives "/com/norvik/Clearmark".
QString objectPathForAppId(const QString &appId);

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        owner,          // this launch owns the name; later launches arrive as activationRequested
        otherActivated, // the running instance was asked to activate and answered
        alone,          // no bus, or no answer in time: run as the only instance
    };

    // `bus` unset: no bus, every launch runs alone.
    SingleInstance(std::optional<QDBusConnection> bus, QString appId,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));
    ~SingleInstance() override;

    // Takes the name, or else asks its owner to activate with `platformData`. Called once. Waits
    // at most the deadline per bus call, handling events meanwhile.
    Claim claim(const QVariantMap &platformData);

Q_SIGNALS:
    // A later launch asked for the window, with its platform data.
    void activationRequested(const QVariantMap &platformData);

private:
    std::optional<QDBusConnection> bus_;
    QString appId_;
    QString objectPath_;
    int deadlineMs_;
    bool registered_ = false;
};

} // namespace halden
