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

// Returns once registration succeeded (may never return while it keeps failing).
QCoro::Task<> install(telemetry::Context context = {}, RegistrationPauses pauses = {});
// Returns once the service is not enabled or unregistration succeeded.
QCoro::Task<> uninstall(telemetry::Context context = {}, RegistrationPauses pauses = {});

// "not-registered", "enabled", "required-approval", "not-found", else "unknown".
QString serviceStatusText(int status);

} // namespace halden::lifecycle
