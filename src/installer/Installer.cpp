#include "Installer.h"

#include "platform/Async.h"
#include "platform/BundleImageProvider.h"

#include <QCoro/QCoroTask>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(InstallerPlugin)

namespace halden::installer {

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
    return actions_.settings().makerPage(QStringLiteral("/terms-of-service"));
}

void Installer::start()
{
    if (oldGenerationPresent(actions_.settings())) {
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
