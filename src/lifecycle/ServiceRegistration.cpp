#include "ServiceRegistration.h"

#include "platform/AppService.h"
#include "platform/Async.h"
#include "platform/Cancellation.h"
#include "platform/Console.h"

#include <functional>
#include <memory>

namespace halden::lifecycle {
namespace {

using ServiceHandle = std::shared_ptr<AppService>;

// Handles are made on a pool thread too: a backend may open its service-manager connection.
QCoro::Task<ServiceHandle> freshHandle(QString serviceManager)
{
    auto make = [serviceManager] {
        return ServiceHandle(AppService::agentService(QString::fromLatin1(agentPlistName), serviceManager));
    };
    co_return co_await runBlocking(std::move(make));
}

QCoro::Task<int> readStatus(ServiceHandle service)
{
    auto read = [service] { return service->status(); };
    co_return co_await runBlocking(std::move(read));
}

QCoro::Task<> printEnabledLine(ServiceHandle service)
{
    const bool enabled = co_await readStatus(service) == int(AppServiceStatus::Enabled);
    printLine(QStringLiteral("IsEnabled: ") + (enabled ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<> recordFinalStatus(ServiceHandle service, telemetry::SpanPtr span)
{
    span->setAttribute(QStringLiteral("service.status"), serviceStatusText(co_await readStatus(service)));
}

// One change of the service's registration, retried on a fresh handle after each transient
// failure.
struct ServiceChange {
    std::function<void(AppService &)> apply;
    QString failureLine;
    // Tried only while the service is enabled (checked before every attempt).
    bool whileEnabled;
};

// True once the change succeeded (or was not needed), false after a final failure. The pause
// after success lets the service manager settle before the status line is printed again.
QCoro::Task<bool> changeService(const telemetry::SpanScope &span, QString serviceManager,
                                RegistrationPauses pauses, ServiceChange change)
{
    ServiceHandle service = co_await freshHandle(serviceManager);
    co_await printEnabledLine(service);
    bool final = false;
    while (!change.whileEnabled || co_await readStatus(service) == int(AppServiceStatus::Enabled)) {
        bool changed = false;
        try {
            auto attempt = [service, apply = change.apply] { apply(*service); };
            co_await runBlocking(std::move(attempt));
            changed = true;
        } catch (const std::exception &error) {
            span->recordError(error);
            printLine(change.failureLine + errorTextualForm(error));
            const auto *serviceError = dynamic_cast<const AppServiceError *>(&error);
            if (serviceError && serviceError->isFinal())
                final = true;
        }
        if (final)
            break;
        if (changed) {
            co_await sleepFor(pauses.afterSuccess);
            co_await printEnabledLine(service);
            break;
        }
        co_await sleepFor(pauses.afterFailure);
        service.reset();
        service = co_await freshHandle(serviceManager);
        co_await printEnabledLine(service);
    }
    co_await recordFinalStatus(service, span.span());
    co_return !final;
}

} // namespace

QString serviceStatusText(int status)
{
    switch (status) {
    case int(AppServiceStatus::NotRegistered):
        return QStringLiteral("not-registered");
    case int(AppServiceStatus::Enabled):
        return QStringLiteral("enabled");
    case int(AppServiceStatus::RequiresApproval):
        return QStringLiteral("required-approval");
    case int(AppServiceStatus::NotFound):
        return QStringLiteral("not-found");
    default:
        return QStringLiteral("unknown");
    }
}

QCoro::Task<bool> install(QString serviceManager, telemetry::Context context, RegistrationPauses pauses)
{
    const telemetry::SpanScope span(QStringLiteral("install"), context);
    // Called whatever the status is: registering an enabled service is harmless.
    ServiceChange change{[](AppService &service) { service.registerService(); },
                         QStringLiteral("failed to enabled service: "), false};
    co_return co_await changeService(span, std::move(serviceManager), pauses, std::move(change));
}

QCoro::Task<bool> uninstall(QString serviceManager, telemetry::Context context, RegistrationPauses pauses)
{
    const telemetry::SpanScope span(QStringLiteral("uninstall"), context);
    ServiceChange change{[](AppService &service) { service.unregisterService(); },
                         QStringLiteral("failed to disable service: "), true};
    co_return co_await changeService(span, std::move(serviceManager), pauses, std::move(change));
}

} // namespace halden::lifecycle
