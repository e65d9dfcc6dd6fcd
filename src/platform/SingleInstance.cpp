#include "SingleInstance.h"

#include "Console.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>

namespace halden {
namespace {

const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");
const QString applicationInterface = QStringLiteral("org.freedesktop.Application");
// RequestName: fail rather than wait in the queue for the name.
constexpr uint doNotQueue = 4;
// RequestName answers: the name is ours now, or was already.
constexpr uint primaryOwner = 1;
constexpr uint alreadyOwner = 4;

// Serves Activate of org.freedesktop.Application for its SingleInstance.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit ApplicationAdaptor(SingleInstance *instance)
        : QDBusAbstractAdaptor(instance), instance_(instance)
    {
    }

public Q_SLOTS:
    void Activate(const QVariantMap &platformData) { Q_EMIT instance_->activationRequested(platformData); }

private:
    SingleInstance *instance_;
};

} // namespace

QVariantMap activationPlatformData()
{
    QVariantMap data;
    const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (!token.isEmpty())
        data.insert(QStringLiteral("activation-token"), token);
    const QString startupId = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    if (!startupId.isEmpty())
        data.insert(QStringLiteral("desktop-startup-id"), startupId);
    return data;
}

QString objectPathForAppId(const QString &appId)
{
    QString path = QLatin1Char('/') + appId;
    return path.replace(QLatin1Char('.'), QLatin1Char('/')).replace(QLatin1Char('-'), QLatin1Char('_'));
}

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, QString appId,
                               std::chrono::milliseconds deadline)
    : bus_(std::move(bus)), appId_(std::move(appId)), objectPath_(objectPathForAppId(appId_)),
      deadlineMs_(int(deadline.count()))
{
    new ApplicationAdaptor(this);
}

SingleInstance::~SingleInstance()
{
    if (registered_)
        bus_->unregisterObject(objectPath_);
}

SingleInstance::Claim SingleInstance::claim(const QVariantMap &platformData)
{
    if (!bus_ || !bus_->isConnected())
        return Claim::alone;
    // Served before the name is taken, so a launch that finds the name finds the object too.
    registered_ = bus_->registerObject(objectPath_, this, QDBusConnection::ExportAdaptors);
    if (!registered_)
        return Claim::alone;

    QDBusMessage request =
        QDBusMessage::createMethodCall(busService, busPath, busService, QStringLiteral("RequestName"));
    request << appId_ << doNotQueue;
    // BlockWithGui: the calls below may reach an instance served by this very thread (tests).
    const QDBusMessage requested = bus_->call(request, QDBus::BlockWithGui, deadlineMs_);
    const uint result = requested.arguments().value(0).toUInt();
    if (requested.type() == QDBusMessage::ReplyMessage && (result == primaryOwner || result == alreadyOwner))
        return Claim::owner;
    bus_->unregisterObject(objectPath_);
    registered_ = false;
    if (requested.type() != QDBusMessage::ReplyMessage) {
        printLine(QStringLiteral("the session bus did not give out the name ") + appId_ +
                  QStringLiteral(": ") + requested.errorMessage());
        return Claim::alone;
    }

    QDBusMessage activate =
        QDBusMessage::createMethodCall(appId_, objectPath_, applicationInterface, QStringLiteral("Activate"));
    activate << platformData;
    const QDBusMessage answer = bus_->call(activate, QDBus::BlockWithGui, deadlineMs_);
    if (answer.type() == QDBusMessage::ReplyMessage)
        return Claim::otherActivated;
    printLine(QStringLiteral("the running ") + appId_ + QStringLiteral(" did not answer (") +
              answer.errorMessage() + QStringLiteral("); this launch runs on its own"));
    return Claim::alone;
}

} // namespace halden

#include "SingleInstance.moc"
