#pragma once
// Entry of the halden-helper process: tracing towards the ingress server, then one
// command-line action or the window, then the tracing shutdown. The clients the window's flows
// talk through are built here, once.

#include "agent/AgentAPI.h"
#include "lifecycle/ServiceRegistration.h"
#include "platform/SingleInstance.h"
#include "registration/EntraAuth.h"
#include "telemetry/HttpClient.h"
#include "window/Helper.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <chrono>
#include <functional>

namespace halden::app {

struct CommandLinePauses {
    std::chrono::milliseconds beforeUninstall{3000};
    lifecycle::RegistrationPauses registration;
};

// What the window's flows talk through, as the program builds it: the agent at its socket in the
// user's Application Support folder, the ingress client retrying while the server waits and
// following redirects within its origin, and the sign-in's token client without retries or
// redirects. UI thread.
struct ProductionClients {
    explicit ProductionClients(const Settings &settings);
    window::HelperClients forHelper() { return {agent, ingress, signIn}; }

    agent::AgentAPI agent;
    telemetry::HttpClient ingress;
    telemetry::HttpClient tokenClient;
    registration::EntraAuth signIn;
};

class HelperApp {
public:
    // Reads the settings once (Settings::fromEnvironment) and hands them down.
    // With at least one argument: command-line mode on a QCoreApplication (no display needed).
    // Otherwise the window on a QGuiApplication, once per session: when another window already
    // runs on the session bus, that one is brought to the front and this launch ends with 0. Returns the exit
    // status: 0, or 1 when the command-line action failed for good (no service manager to reach).
    static int main(int argc, char **argv);

    // `arguments` as QCoreApplication::arguments() gives them (element 0 is the program).
    // "-silent" installs; "-uninstall" pauses, then uninstalls; anything else does nothing.
    // `serviceManager` selects the launch service's backend. Records the span "comand line"
    // (not made active). Returns the exit status.
    static QCoro::Task<int> cmdLine(QStringList arguments, QString serviceManager,
                                    CommandLinePauses pauses = {});

    // getIngressURL, its trace endpoint, setupTelemetry with the settings' OTLP headers; returns
    // the shutdown action.
    static std::function<void()> setUpTracing(const Settings &settings);

    // Builds the clients and the Helper, shows the window and runs the event loop until the
    // window closes (or SIGTERM/SIGINT); a later launch's activation through `instance` brings
    // the window to the front. Returns the event loop's exit code.
    static int runWindow(const Settings &settings, SingleInstance &instance);
};

} // namespace halden::app
