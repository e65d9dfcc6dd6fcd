#pragma once
// The AppService backends, exposed so tests can build them against a private bus or folder.
// Thread-safety: as AppService (one thread at a time per handle).

#include "platform/AppService.h"

#include <QDBusConnection>
#include <QString>

namespace halden {

// Registration kept as the file <folder>/<name>.registered (name = plist name without
// ".plist"): status 1 while the file exists, 0 otherwise.
class DirectoryAppService final : public AppService {
public:
    DirectoryAppService(QString folder, const QString &plistName);
    int status() override;
    void registerService() override;
    void unregisterService() override;
    QString markerPath() const { return markerPath_; }

private:
    QString folder_;
    QString markerPath_;
};

// The user's systemd manager (org.freedesktop.systemd1 on `bus`) for the unit `unitName`,
// whose file `unitFilePath` ships in the bundle.
class SystemdAppService final : public AppService {
public:
    SystemdAppService(QString unitName, QString unitFilePath, QDBusConnection bus);
    int status() override;
    // Links the unit file into the user's unit search path, enables it, reloads, starts it.
    void registerService() override;
    // Stops the unit, disables it, reloads. The link stays, as `systemctl --user disable` leaves it.
    void unregisterService() override;

private:
    bool isActive() const;

    QString unitName_;
    QString unitFilePath_;
    QDBusConnection bus_;
};

// "com.norvik.halden.agent.plist" -> "com.norvik.halden.agent.service".
QString systemdUnitName(const QString &plistName);
// Where the bundle ships the unit: <bundle>/Contents/Library/LaunchAgents/<unit>.
QString bundledUnitFilePath(const QString &bundlePath, const QString &unitName);

} // namespace halden
