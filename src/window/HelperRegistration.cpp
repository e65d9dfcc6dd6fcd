// The device-registration flow: sign in, hand the token and UPN to the agent, reload the tenants
// and re-run the checks.

#include "Helper.h"

#include "FlowStep.h"
#include "agent/AgentAPI.h"
#include "platform/Console.h"
#include "registration/EntraAuth.h"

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
    const telemetry::SpanScope span(QStringLiteral("registerDevice"), parent);
    if (state_.entraRegistering)
        co_return;

    set(&State::entraRegistering, true);
    set(&State::entraStatusError, false);
    set(&State::entraStatusText, QStringLiteral("Signing in\u2026"));

    bool cancelled = false;
    std::optional<StepFailure> failure;
    try {
        const registration::SignInResult signedIn = co_await clients_.signIn.signIn(span.context());
        span->setAttribute(QStringLiteral("entra.upn"), signedIn.upn);
        set(&State::entraStatusText, QStringLiteral("Registering device\u2026"));
        co_await clients_.agent.postEntraRegister(signedIn.accessToken, signedIn.upn, span.context());
    } catch (const registration::EntraAuthError &error) {
        cancelled = error.kind() == registration::EntraAuthError::Kind::cancelled;
        if (!cancelled)
            failure = StepFailure::of(error);
    } catch (const std::exception &error) {
        failure = StepFailure::of(error);
    } catch (...) {
        failure = StepFailure::of(UnexpectedFailure{});
    }
    set(&State::entraRegistering, false);

    if (cancelled) {
        span->addEvent(QStringLiteral("user cancelled sign-in"));
        set(&State::entraStatusText, QString());
        co_return;
    }
    if (failure) {
        failure->recordOn(span);
        set(&State::entraStatusError, true);
        printLine(QStringLiteral("EntraAuth error: ") + failure->textualForm);
        set(&State::entraStatusText, failure->description);
        co_return;
    }

    set(&State::entraStatusText, QString());
    span->addEvent(QStringLiteral("registration succeeded"));
    QCoro::Task<std::vector<agent::EntraTenant>> request = clients_.agent.getEntraTenants(span.context());
    // A failure leaves the list as it was: the registration stands.
    const StepResult<std::vector<agent::EntraTenant>> tenants = co_await attempt(std::move(request));
    if (tenants.value) {
        set(&State::tenants, *tenants.value);
        if (!tenants.value->empty())
            set(&State::selectedTenant, std::optional(tenants.value->front()));
    }
    co_await refreshStatus(span.context());
}

} // namespace halden::window
