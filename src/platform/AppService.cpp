#include "AppServiceBackends.h"

#include "Bundle.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace halden {
namespace {

constexpr char systemdService[] = "org.freedesktop.systemd1";
constexpr char systemdPath[] = "/org/freedesktop/systemd1";
constexpr char managerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char unitInterface[] = "org.freedesktop.systemd1.Unit";

QString baseName(const QString &plistName)
{
    QString name = plistName;
    if (name.endsWith(QLatin1String(".plist")))
        name.chop(6);
    return name;
}

// A backend for a HALDEN_SERVICE_MANAGER value we do not know: nothing can be registered.
class UnknownManagerAppService final : public AppService {
public:
    explicit UnknownManagerAppService(QString manager) : manager_(std::move(manager)) {}
    int status() override { return int(AppServiceStatus::NotFound); }
    void registerService() override { throw AppServiceError(message()); }
    void unregisterService() override { throw AppServiceError(message()); }

private:
    QString message() const
    {
        return QStringLiteral("unknown service manager \"%1\" in HALDEN_SERVICE_MANAGER "
                              "(expected systemd or directory:<path>)")
            .arg(manager_);
    }
    QString manager_;
};

} // namespace

QString systemdUnitName(const QString &plistName)
{
    return baseName(plistName) + QStringLiteral(".service");
}

QString bundledUnitFilePath(const QString &bundlePath, const QString &unitName)
{
    return bundlePath + QStringLiteral("/Contents/Library/LaunchAgents/") + unitName;
}

std::unique_ptr<AppService> AppService::agentService(const QString &plistName, const QString &manager)
{
    const QString directoryPrefix = QStringLiteral("directory:");
    if (manager.startsWith(directoryPrefix) && manager.size() > directoryPrefix.size())
        return std::make_unique<DirectoryAppService>(manager.mid(directoryPrefix.size()), plistName);
    if (manager == QLatin1String("systemd")) {
        const QString unit = systemdUnitName(plistName);
        return std::make_unique<SystemdAppService>(
            unit, bundledUnitFilePath(Bundle::main().bundlePath(), unit), QDBusConnection::sessionBus());
    }
    return std::make_unique<UnknownManagerAppService>(manager);
}

// ---- directory backend ----

DirectoryAppService::DirectoryAppService(QString folder, const QString &plistName)
    : folder_(std::move(folder)),
      markerPath_(folder_ + QLatin1Char('/') + baseName(plistName) + QStringLiteral(".registered"))
{
}

int DirectoryAppService::status()
{
    return int(QFileInfo::exists(markerPath_) ? AppServiceStatus::Enabled : AppServiceStatus::NotRegistered);
}

void DirectoryAppService::registerService()
{
    if (!QDir().mkpath(folder_))
        throw AppServiceError(QStringLiteral("could not create the service folder %1").arg(folder_));
    QSaveFile marker(markerPath_);
    if (!marker.open(QIODevice::WriteOnly) || marker.write("registered\n") < 0 || !marker.commit())
        throw AppServiceError(
            QStringLiteral("could not write %1: %2").arg(markerPath_, marker.errorString()));
}

void DirectoryAppService::unregisterService()
{
    QFile marker(markerPath_);
    if (marker.exists() && !marker.remove())
        throw AppServiceError(
            QStringLiteral("could not remove %1: %2").arg(markerPath_, marker.errorString()));
}

// ---- systemd backend ----

namespace {

// Sends a blocking call; returns the reply or throws AppServiceError naming the method.
QDBusMessage callOrThrow(const QDBusConnection &bus, const QDBusMessage &call)
{
    const QDBusMessage reply = bus.call(call, QDBus::Block);
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw AppServiceError(QStringLiteral("systemd %1 failed: %2 (%3)")
                                  .arg(call.member(), reply.errorMessage(), reply.errorName()));
    return reply;
}

QDBusMessage managerCall(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(systemdService), QLatin1String(systemdPath), QLatin1String(managerInterface), method);
    call.setArguments(arguments);
    return call;
}

// Without a session bus (SSH, sudo, containers, scripts) there is no user manager to reach, and
// none appears later in this process: QDBusConnection does not reconnect.
void requireBus(const QDBusConnection &bus)
{
    if (!bus.isConnected())
        throw AppServiceError(QStringLiteral("no user session bus to reach the systemd user manager "
                                             "(DBUS_SESSION_BUS_ADDRESS / XDG_RUNTIME_DIR): %1")
                                  .arg(bus.lastError().message()),
                              AppServiceError::Retry::pointless);
}

bool isMissingUnitError(const QDBusMessage &reply)
{
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.systemd1.NoSuchUnit") ||
           name == QLatin1String("org.freedesktop.DBus.Error.FileNotFound");
}

} // namespace

SystemdAppService::SystemdAppService(QString unitName, QString unitFilePath, QDBusConnection bus)
    : unitName_(std::move(unitName)), unitFilePath_(std::move(unitFilePath)), bus_(std::move(bus))
{
}

// GetUnitFileState -> status:
//  "enabled", "enabled-runtime": the manager starts the unit at login            -> 1 enabled
//  "linked", "linked-runtime" while the unit is running: it serves now, though
//      nothing starts it at the next login (registered by hand or half-undone)   -> 1 enabled
//  "linked", "linked-runtime" not running, "disabled": the file is known, but the
//      unit is neither enabled nor running                                       -> 0 not registered
//  "masked", "masked-runtime": the user blocked the unit; only the user can
//      unmask it, which is what "requires approval" means                        -> 2 requires approval
//  NoSuchUnit / FileNotFound, "bad", or no answer from the manager: there is no
//      usable unit to talk to                                                    -> 3 not found
//  any other state (static, indirect, generated, transient, alias): not one our
//      unit can be in; passed on as -1 so it is reported as unknown              -> -1
int SystemdAppService::status()
{
    const QDBusMessage reply =
        bus_.call(managerCall(QStringLiteral("GetUnitFileState"), {unitName_}), QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return int(AppServiceStatus::NotFound);
    const QString state = reply.arguments().constFirst().toString();
    if (state == QLatin1String("enabled") || state == QLatin1String("enabled-runtime"))
        return int(AppServiceStatus::Enabled);
    if (state == QLatin1String("linked") || state == QLatin1String("linked-runtime"))
        return int(isActive() ? AppServiceStatus::Enabled : AppServiceStatus::NotRegistered);
    if (state == QLatin1String("disabled"))
        return int(AppServiceStatus::NotRegistered);
    if (state == QLatin1String("masked") || state == QLatin1String("masked-runtime"))
        return int(AppServiceStatus::RequiresApproval);
    if (state == QLatin1String("bad"))
        return int(AppServiceStatus::NotFound);
    return -1;
}

bool SystemdAppService::isActive() const
{
    const QDBusMessage unit = bus_.call(managerCall(QStringLiteral("GetUnit"), {unitName_}), QDBus::Block);
    if (unit.type() != QDBusMessage::ReplyMessage || unit.arguments().isEmpty()) // NoSuchUnit: not loaded
        return false;
    const QString unitPath = unit.arguments().constFirst().value<QDBusObjectPath>().path();
    QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(systemdService), unitPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({QLatin1String(unitInterface), QStringLiteral("ActiveState")});
    const QDBusMessage reply = bus_.call(get, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const QString state = reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
    return state == QLatin1String("active") || state == QLatin1String("activating") ||
           state == QLatin1String("reloading");
}

void SystemdAppService::registerService()
{
    requireBus(bus_);
    if (!QFileInfo(unitFilePath_).isFile())
        throw AppServiceError(
            QStringLiteral("the unit file %1 is missing from the bundle").arg(unitFilePath_));
    const bool runtime = false;
    const bool force = true; // replace a stale link left by an older copy of the bundle
    callOrThrow(bus_,
                managerCall(QStringLiteral("LinkUnitFiles"), {QStringList{unitFilePath_}, runtime, force}));
    callOrThrow(bus_,
                managerCall(QStringLiteral("EnableUnitFiles"), {QStringList{unitName_}, runtime, force}));
    callOrThrow(bus_, managerCall(QStringLiteral("Reload"), {}));
    callOrThrow(bus_, managerCall(QStringLiteral("StartUnit"), {unitName_, QStringLiteral("replace")}));
}

void SystemdAppService::unregisterService()
{
    requireBus(bus_);
    const QDBusMessage stop = bus_.call(
        managerCall(QStringLiteral("StopUnit"), {unitName_, QStringLiteral("replace")}), QDBus::Block);
    // A unit that is not loaded is already stopped.
    if (stop.type() == QDBusMessage::ErrorMessage && !isMissingUnitError(stop))
        throw AppServiceError(
            QStringLiteral("systemd StopUnit failed: %1 (%2)").arg(stop.errorMessage(), stop.errorName()));
    const bool runtime = false;
    callOrThrow(bus_, managerCall(QStringLiteral("DisableUnitFiles"), {QStringList{unitName_}, runtime}));
    callOrThrow(bus_, managerCall(QStringLiteral("Reload"), {}));
}

} // namespace halden
