// Starts a sign-in listener with a long time-out, then leaves the event loop at once and fires the
// quit signal as the programs do: the process must end without waiting for the browser (the
// application waits for the thread pool on exit).

#include "platform/QuitSignal.h"
#include "registration/EntraAuth.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::function<void(int)> onReady = [](int port) {
        std::printf("listening on %d\n", port);
        std::fflush(stdout);
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    };
    auto listening = halden::registration::EntraAuth::listenForCode(QStringLiteral("s"), std::move(onReady),
                                                                    std::chrono::minutes(5));
    const int status = app.exec();
    halden::QuitSignal::application()->fire();
    return status;
}
