#include "AgentAPI.h"

#include "JsonFields.h"

#include <QStandardPaths>

#include <atomic>

namespace halden::agent {

namespace {

std::atomic<qint64> retryPauseMs{1000};
constexpr int maxAttempts = 10;

// The span every operation opens and ends on every path, recording nothing on it.
class OperationSpan {
public:
    OperationSpan(const char *name, const telemetry::Context &parent)
        : span_(telemetry::tracer().startActive(QString::fromLatin1(name), parent).first), ender_(span_)
    {
    }

private:
    telemetry::SpanPtr span_;
    telemetry::SpanEnder ender_;
};

struct RegistrationAnswer {
    qint64 code = 0;
    std::optional<QString> message;
};

RegistrationAnswer decodeRegistrationAnswer(const QByteArray &text)
{
    const json::Json document = json::parseDocument(text);
    const json::ObjectReader answer(document, QString());
    return RegistrationAnswer{answer.integer("code"), answer.optionalString("message")};
}

} // namespace

QString AgentAPI::defaultSocketPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Halden/halden-service.sock");
}

const UnixSocketClient &AgentAPI::client()
{
    static const UnixSocketClient theClient(defaultSocketPath());
    return theClient;
}

void AgentAPI::setRetryPauseForTesting(std::chrono::milliseconds pause)
{
    retryPauseMs = pause.count();
}

QCoro::Task<QByteArray> AgentAPI::requestWithRetry(QString path, CancellationToken cancel)
{
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            HttpResult result = co_await client().get(path);
            if (result.statusCode < 400)
                co_return std::move(result.body);
            failure = std::make_exception_ptr(
                UnixSocketError::httpError(result.statusCode, std::move(result.body)));
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt == maxAttempts)
            std::rethrow_exception(failure);
        co_await sleepOrThrow(std::chrono::milliseconds(retryPauseMs.load()), cancel);
    }
}

QCoro::Task<AgentInfo> AgentAPI::getInfo(telemetry::Context context, CancellationToken cancel)
{
    const OperationSpan span("getInfo", context);
    co_return decodeAgentInfo(co_await requestWithRetry(QStringLiteral("/info"), cancel));
}

QCoro::Task<QString> AgentAPI::getId(telemetry::Context context, CancellationToken cancel)
{
    const OperationSpan span("getId", context);
    co_return decodeAgentStatus(co_await requestWithRetry(QStringLiteral("/"), cancel)).tempId;
}

QCoro::Task<AgentStatus> AgentAPI::refreshStatuses(telemetry::Context context, CancellationToken cancel)
{
    const OperationSpan span("refreshStatuses", context);
    co_return decodeAgentStatus(co_await requestWithRetry(QStringLiteral("/refresh"), cancel));
}

QCoro::Task<bool> AgentAPI::postEntraRegister(QString accessToken, QString upn, telemetry::Context context)
{
    const OperationSpan span("postEntraRegister", context);
    const json::Json body = {{"access_token", accessToken.toStdString()}, {"upn", upn.toStdString()}};
    const HttpResult result =
        co_await client().post(QStringLiteral("/entra/register"), QByteArray::fromStdString(body.dump()));
    if (result.statusCode >= 400)
        throw UnixSocketError::httpError(result.statusCode, result.body);
    const RegistrationAnswer answer = decodeRegistrationAnswer(result.body);
    if (answer.code == 200)
        co_return true;
    if (answer.message && !answer.message->isEmpty())
        throw AgentAPIError::registrationFailed(*answer.message);
    throw AgentAPIError::registrationFailed(QStringLiteral("agent returned code %1").arg(answer.code));
}

QCoro::Task<std::vector<EntraTenant>> AgentAPI::getEntraTenants(telemetry::Context context,
                                                                CancellationToken cancel)
{
    const OperationSpan span("getEntraTenants", context);
    co_return decodeTenantList(co_await requestWithRetry(QStringLiteral("/entra/tenants"), cancel));
}

} // namespace halden::agent
