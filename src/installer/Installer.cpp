#include "Installer.h"

#include "platform/Async.h"
#include "platform/Settings.h"

#include <QCoro/QCoroTask>
#include <QQmlApplicationEngine>
#include <QQuickImageProvider>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(InstallerPlugin)

namespace halden::installer {
namespace {

// PNG resources of the installer's bundle by name ("image://installer/halden"). A missing logo
// leaves its frame empty.
class BundleImageProvider final : public QQuickImageProvider {
public:
    explicit BundleImageProvider(Bundle bundle) : QQuickImageProvider(Image), bundle_(std::move(bundle)) {}

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override
    {
        QImage image = loadImage(bundle_, id).value_or(QImage());
        if (image.isNull()) {
            image = QImage(requestedSize.isValid() ? requestedSize : QSize(1, 1), QImage::Format_ARGB32);
            image.fill(Qt::transparent);
        }
        if (size)
            *size = image.size();
        return image;
    }

private:
    Bundle bundle_;
};

} // namespace

Installer::Installer(InstallerActions actions, QObject *parent)
    : QObject(parent), actions_(std::move(actions))
{
}

QString Installer::errorAlertText() const
{
    return error_.value_or(QStringLiteral("undefined error"));
}

QUrl Installer::termsOfServiceURL() const
{
    return settings::makerPage(QStringLiteral("/terms-of-service"));
}

void Installer::start()
{
    if (oldGenerationPresent()) {
        setMustUninstallFirst(!mustUninstallFirst_);
        return;
    }
    runInstall();
}

void Installer::continueAfterUninstall()
{
    setMustUninstallFirst(false);
    QCoro::connect(runBlocking([actions = actions_] { return actions.performUninstall(); }), this,
                   [this](const Message &message) {
                       setError(message);
                       if (message) {
                           toggleHasError();
                           return;
                       }
                       runInstall();
                   });
}

void Installer::quit(int status)
{
    Q_EMIT exitRequested(status);
}

void Installer::runInstall()
{
    QCoro::connect(runBlocking([actions = actions_] { return actions.install(); }), this,
                   [this](const Message &message) { finishInstall(message); });
}

void Installer::finishInstall(const Message &message)
{
    setError(message);
    setDone(true);
    if (error_)
        toggleHasError();
}

void Installer::setMustUninstallFirst(bool value)
{
    if (mustUninstallFirst_ == value)
        return;
    mustUninstallFirst_ = value;
    Q_EMIT mustUninstallFirstChanged();
}

void Installer::setError(const Message &message)
{
    if (error_ == message)
        return;
    error_ = message;
    Q_EMIT errorChanged();
}

void Installer::setDone(bool value)
{
    if (done_ == value)
        return;
    done_ = value;
    Q_EMIT doneChanged();
}

void Installer::toggleHasError()
{
    hasError_ = !hasError_;
    Q_EMIT hasErrorChanged();
}

void loadInstallerWindow(QQmlApplicationEngine &engine, Installer &installer)
{
    engine.addImageProvider(QStringLiteral("installer"),
                            new BundleImageProvider(installer.actions().bundle()));
    engine.setInitialProperties({{QStringLiteral("installer"), QVariant::fromValue(&installer)}});
    engine.load(QUrl(QStringLiteral("qrc:/Installer/Main.qml")));
}

} // namespace halden::installer
