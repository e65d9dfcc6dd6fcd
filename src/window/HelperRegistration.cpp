// The device-registration flow: sign in, hand the token and UPN to the agent, reload the tenants
// and re-run the checks.

#include "Helper.h"

#include "agent/AgentAPI.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "registration/EntraAuth.h"

#include <exception>

namespace halden::window {
namespace {

// A failure that is not a std::exception still ends in a readable line and state.
class UnexpectedFailure final : public Error {
public:
    QString description() const override { return QStringLiteral("The registration failed unexpectedly"); }
    QString typeName() const override { return QStringLiteral("UnexpectedFailure"); }
};

} // namespace

QCoro::Task<> Helper::registerDevice(telemetry::Context parent)
{
    auto [span, context] = telemetry::tracer().startActive(QStringLiteral("registerDevice"), parent);
    telemetry::SpanEnder ender(span);
    if (entraRegistering_)
        co_return;

    setEntraRegistering(true);
    setEntraStatusError(false);
    setEntraStatusText(QStringLiteral("Signing in\u2026"));

    std::exception_ptr failure;
    try {
        const registration::SignInResult signedIn = co_await registration::EntraAuth::signIn(context);
        span->setAttribute(QStringLiteral("entra.upn"), signedIn.upn);
        setEntraStatusText(QStringLiteral("Registering device\u2026"));
        co_await agent::AgentAPI::postEntraRegister(signedIn.accessToken, signedIn.upn, context);
    } catch (...) {
        failure = std::current_exception();
    }
    setEntraRegistering(false);

    if (!failure) {
        setEntraStatusText(QString());
        span->addEvent(QStringLiteral("registration succeeded"));
        std::optional<std::vector<agent::EntraTenant>> tenants;
        try {
            tenants = co_await agent::AgentAPI::getEntraTenants(context);
        } catch (...) {
            // The registration stands; the list stays as it was.
        }
        if (tenants) {
            setTenants(*tenants);
            if (!tenants->empty())
                setSelectedTenant(tenants->front());
        }
        co_await refreshStatus(context);
        co_return;
    }

    const auto reportFailure = [&](const std::exception &error) {
        span->recordError(error);
        setEntraStatusError(true);
        printLine(QStringLiteral("EntraAuth error: ") + errorTextualForm(error));
        setEntraStatusText(errorDescription(error));
    };
    try {
        std::rethrow_exception(failure);
    } catch (const registration::EntraAuthError &error) {
        if (error.kind() == registration::EntraAuthError::Kind::cancelled) {
            span->addEvent(QStringLiteral("user cancelled sign-in"));
            setEntraStatusText(QString());
        } else {
            reportFailure(error);
        }
    } catch (const std::exception &error) {
        reportFailure(error);
    } catch (...) {
        reportFailure(UnexpectedFailure{});
    }
}

} // namespace halden::window
