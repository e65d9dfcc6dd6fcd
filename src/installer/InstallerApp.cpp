/*
 * Reads the settings once and picks a mode from the first argument: "-silent" builds a windowless
 * application, waits, then calls install() directly, while anything else wraps the same kind of
 * actions in an Installer and shows its QML window.
 */
#include "InstallerApp.h"

#include "installer/Installer.h"
#include "platform/Console.h"
#include "platform/GuiSession.h"
#include "platform/SessionBus.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include <cstring>
#include <thread>

namespace halden::installer {

int runSilent(const InstallerActions &actions, std::chrono::milliseconds pause)
{
    std::this_thread::sleep_for(pause);
    // A message means the install failed; it is printed and the process exits with status 1.
    if (const Message message = actions.install()) {
        printLine(QStringLiteral("install failed: ") + *message);
        return 1;
    }
    return 0;
}

int runInstallerApp(int argc, char **argv)
{
    const Settings settings = Settings::fromEnvironment();
    if (argc > 1 && std::strcmp(argv[1], "-silent") == 0) {
        // No window in silent mode, so no display is needed.
        QCoreApplication app(argc, argv);
        return runSilent(InstallerActions(Bundle::main(), settings), std::chrono::seconds(3));
    }

    // Before Qt first touches the bus (the accessibility bridge asks it on the UI thread).
    avoidMuteSessionBus();
    NoInputMethodWhileBuilding noInputMethod;
    QGuiApplication app(argc, argv);
    noInputMethod.restore();
    Installer installer{InstallerActions(Bundle::main(), settings)};
    // Queued, so an exit request is delivered by the running event loop of app.exec() rather than
    // inside the emitting call.
    QObject::connect(&installer, &Installer::exitRequested, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    QQmlApplicationEngine engine;
    loadInstallerWindow(engine, installer);
    // No root object means the window could not be loaded, so the process exits with status 1
    // instead of running an empty event loop.
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}

} // namespace halden::installer
