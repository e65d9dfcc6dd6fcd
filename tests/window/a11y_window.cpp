// halden-a11y-window: shows the real window in a known state (two tenants, checks that pass,
// fail with a link, load, and fail with the unauthorized applications) with accessibility on, so
// tst_window_a11y.py can read it and act on it through AT-SPI. Prints "shown" once the window is
// exposed, then "agent <path>" for every request the scripted agent receives. Runs until its
// standard input closes, the window closes, or for 90 s at most.

#include "HelperFixture.h"
#include "WindowHarness.h"
#include "platform/QuitSignal.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using halden::test::HelperFixture;
using halden::test::ShownWindow;
using halden::window::Helper;

int main(int argc, char *argv[])
{
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QGuiApplication app(argc, argv);

    HelperFixture servers;
    servers.setAgentFallback(500);
    if (!servers.start()) {
        std::fputs("could not start the scripted agent\n", stderr);
        return 1;
    }
    auto options = HelperFixture::fastOptions();
    options.hostname = QStringLiteral("annas-thinkpad");
    Helper helper(servers.clients(), options);
    helper.setState(halden::test::fullWindowState(helper.state()));

    halden::test::LogoBundle logo;
    ShownWindow shown(helper, logo.bundle());
    if (!shown.window()) {
        std::fputs("could not build the window\n", stderr);
        return 1;
    }
    shown.settle();

    // Ends the normal way (destructors run, the socket folder goes) when the reader closes our input.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    QTimer::singleShot(90000, &app, &QCoreApplication::quit);

    std::puts("shown");
    std::fflush(stdout);

    qsizetype reported = 0;
    QTimer requests;
    QObject::connect(&requests, &QTimer::timeout, &app, [&] {
        const QStringList paths = servers.agentPaths();
        for (; reported < paths.size(); ++reported)
            std::printf("agent %s\n", qPrintable(paths[reported]));
        std::fflush(stdout);
    });
    requests.start(50);
    const int status = app.exec();
    // As the helper does: a sign-in still waiting for the browser ends now, so the pool it runs on
    // lets the application go.
    halden::QuitSignal::application()->fire();
    return status;
}
