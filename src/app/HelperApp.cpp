#include "HelperApp.h"

#include "agent/AgentAPI.h"
#include "lifecycle/HostFacts.h"
#include "platform/Cancellation.h"
#include "platform/Console.h"
#include "platform/GuiSession.h"
#include "platform/QuitSignal.h"
#include "platform/SessionBus.h"
#include "platform/Settings.h"
#include "platform/SingleInstance.h"
#include "registration/EntraAuth.h"
#include "telemetry/HttpClient.h"
#include "telemetry/OtlpHttpExporter.h"
#include "telemetry/Tracing.h"
#include "window/Helper.h"
#include "window/HelperWindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace halden::app {
namespace {

int quitPipe[2] = {-1, -1};
QuitSignal *quitSignal = nullptr; // set before the handlers are installed

void requestQuit(int)
{
    // A second SIGTERM or Ctrl-C ends the process at once, even while the shutdown waits.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGTERM, &fallback, nullptr);
    ::sigaction(SIGINT, &fallback, nullptr);
    quitSignal->fire();
    const char byte = 'q';
    [[maybe_unused]] const ssize_t written = ::write(quitPipe[1], &byte, 1);
}

// SIGTERM (session logout, a service manager) and SIGINT end the window's event loop like the
// window's close button does, so the tracing shutdown still runs. The handler only writes to a
// pipe and the quit signal (which cuts blocking agent work short); the event loop reads the pipe.
void quitEventLoopOnTermination(QCoreApplication &app)
{
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    quitSignal = QuitSignal::application().get();
    auto *notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = requestQuit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

std::function<void()> HelperApp::setUpTracing(const Settings &settings)
{
    telemetry::HeaderList headers =
        telemetry::mergedOtlpHeaders(settings.otlpHeaders, settings.otlpTracesHeaders);
    return telemetry::setupTelemetry(lifecycle::traceEndpoint(lifecycle::getIngressURL(settings)),
                                     std::move(headers));
}

QCoro::Task<int> HelperApp::cmdLine(QStringList arguments, QString serviceManager, CommandLinePauses pauses)
{
    telemetry::SpanPtr span = telemetry::tracer().spanBuilder(QStringLiteral("comand line")).startSpan();
    telemetry::SpanEnder ender(span);

    const QString action = arguments.value(1);
    const telemetry::Context noParent;
    if (action == QLatin1String("-silent")) {
        if (!co_await lifecycle::install(serviceManager, noParent, pauses.registration))
            co_return 1;
    } else if (action == QLatin1String("-uninstall")) {
        co_await sleepFor(pauses.beforeUninstall);
        if (!co_await lifecycle::uninstall(serviceManager, noParent, pauses.registration))
            co_return 1;
    }
    co_return 0;
}

ProductionClients::ProductionClients(const Settings &settings)
    : agent(agent::UnixSocketClient(agent::AgentAPI::defaultSocketPath(), {}, QuitSignal::application(),
                                    settings.csrfToken)),
      ingress(std::make_unique<telemetry::ServerWaitRetrier>(), telemetry::defaultHeaders(),
              {.redirects = telemetry::RedirectPolicy::sameOrigin,
               .totalDeadline = telemetry::ingressRequestDeadline}),
      tokenClient(nullptr, telemetry::defaultHeaders()), signIn(tokenClient, settings)
{
}

int HelperApp::runWindow(const Settings &settings, SingleInstance &instance)
{
    window::setUpWindowStyle();
    // Never destroyed: a flow still waiting on a reply when the window closes must not be
    // resumed by a client's destruction.
    static ProductionClients *const clients = new ProductionClients(settings);
    // Declared before the engine so that it outlives the window that binds to it.
    window::HelperOptions options;
    options.settings = settings;
    window::Helper helper(clients->forHelper(), std::move(options));
    QQmlApplicationEngine engine;
    QQuickWindow *const window = window::loadHelperWindow(engine, helper, settings.colorScheme);
    if (!window)
        return 1;
    QObject::connect(&instance, &SingleInstance::activationRequested, window,
                     [window](const QVariantMap &platformData) {
                         printLine(QStringLiteral("another launch asked for the window"));
                         window::activateWindow(*window, platformData);
                     });
    return QCoreApplication::exec();
}

int HelperApp::main(int argc, char **argv)
{
    const Settings settings = Settings::fromEnvironment();
    // Before Qt first touches the bus: registration and the window both use it.
    avoidMuteSessionBus();
    if (argc > 1) {
        QCoreApplication app(argc, argv);
        const std::function<void()> shutdown = setUpTracing(settings);
        const int status =
            QCoro::waitFor(cmdLine(app.arguments(), settings.serviceManager, {settings.uninstallDelay, {}}));
        shutdown();
        return status;
    }
    // Names the launcher entry, so Wayland compositors show its icon for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.norvik.Clearmark"));
    NoInputMethodWhileBuilding noInputMethod;
    QGuiApplication app(argc, argv);
    noInputMethod.restore();
    SingleInstance instance(announcedSessionBus(), QGuiApplication::desktopFileName());
    if (instance.claim(activationPlatformData()) == SingleInstance::Claim::otherActivated) {
        printLine(QStringLiteral("Clearmark is already running: its window was brought to the front"));
        return 0;
    }
    quitEventLoopOnTermination(app);
    const std::function<void()> shutdown = setUpTracing(settings);
    runWindow(settings, instance);
    // Agent exchanges and a sign-in still waiting for the browser end now; QCoreApplication's
    // destructor waits for the blocking executor's work.
    QuitSignal::application()->fire();
    shutdown();
    return 0;
}

} // namespace halden::app
