#include "HelperApp.h"

#include "HostFacts.h"
#include "platform/Cancellation.h"
#include "platform/Settings.h"
#include "telemetry/Tracing.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace halden::lifecycle {

std::function<void()> HelperApp::setUpTracing()
{
    return telemetry::setupTelemetry(traceEndpoint(getIngressURL()));
}

QCoro::Task<> HelperApp::cmdLine(QStringList arguments, CommandLinePauses pauses)
{
    telemetry::SpanPtr span = telemetry::tracer().spanBuilder(QStringLiteral("comand line")).startSpan();
    telemetry::SpanEnder ender(span);

    const QString action = arguments.value(1);
    if (action == QLatin1String("-silent")) {
        co_await install({}, pauses.registration);
    } else if (action == QLatin1String("-uninstall")) {
        // Named: GCC 12 destroys temporaries of a co_await expression twice.
        QCoro::Task<bool> pause = sleepFor(pauses.beforeUninstall);
        co_await std::move(pause);
        co_await uninstall({}, pauses.registration);
    }
}

int HelperApp::main(int argc, char **argv, const WindowRunner &runWindow)
{
    if (argc > 1) {
        QCoreApplication app(argc, argv);
        const std::function<void()> shutdown = setUpTracing();
        QCoro::waitFor(cmdLine(app.arguments(), {settings::uninstallDelay(), {}}));
        shutdown();
        return 0;
    }
    QGuiApplication app(argc, argv);
    const std::function<void()> shutdown = setUpTracing();
    runWindow(app);
    shutdown();
    return 0;
}

} // namespace halden::lifecycle
