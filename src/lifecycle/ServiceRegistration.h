#pragma once
// Registration of the agent's launch service, retried until it succeeds.

#include "telemetry/Tracing.h"

#include <QCoro/QCoroTask>

#include <chrono>

namespace halden::lifecycle {

inline constexpr char agentPlistName[] = "com.norvik.halden.agent.plist";

struct RegistrationPauses {
    std::chrono::milliseconds afterSuccess{1000};
    std::chrono::milliseconds afterFailure{3000};
};

// Returns true once registration succeeded; transient failures are retried without limit.
// Returns false after a final failure (no service manager to reach), which is printed.
// `serviceManager` selects the backend (Settings::serviceManager).
QCoro::Task<bool> install(QString serviceManager, telemetry::Context context = {},
                          RegistrationPauses pauses = {});
// Returns true once the service is not enabled or unregistration succeeded; false as install.
QCoro::Task<bool> uninstall(QString serviceManager, telemetry::Context context = {},
                            RegistrationPauses pauses = {});

// "not-registered", "enabled", "required-approval", "not-found", else "unknown".
QString serviceStatusText(int status);

} // namespace halden::lifecycle
