#include "HelperFixture.h"

using namespace std::chrono_literals;

namespace halden::test {

HelperFixture::HelperFixture(agent::UnixSocketTimeouts agentTimeouts, Settings settings)
{
    const QString socketPath = socketFolder_.filePath(QStringLiteral("agent.sock"));
    agentServer_ = std::make_unique<UnixSocketServer>(socketPath);
    agentServer_->setHandler([this](const ReceivedRequest &request) {
        std::lock_guard lock(mutex_);
        const auto found = agentAnswers_.find(request.path);
        return found != agentAnswers_.end() ? found->second : ScriptedAnswer::http(agentFallback_);
    });
    ingressServer_ = std::make_unique<LocalHttpServer>([this](const LocalHttpServer::Request &request) {
        std::lock_guard lock(mutex_);
        const auto found = ingressAnswers_.find(request.target);
        return found != ingressAnswers_.end() ? found->second : LocalHttpServer::Answer::withStatus(404);
    });
    agent_ = std::make_unique<agent::AgentAPI>(agent::UnixSocketClient(socketPath, agentTimeouts),
                                               agent::AgentRetryPolicy{10, 2ms});
    auto retrier = std::make_unique<telemetry::ServerWaitRetrier>();
    retrier->retryDelay = 2ms;
    ingressClient_ = std::make_unique<telemetry::HttpClient>(
        std::move(retrier), telemetry::defaultHeaders(),
        telemetry::HttpClientOptions{.redirects = telemetry::RedirectPolicy::sameOrigin,
                                     .totalDeadline = telemetry::ingressRequestDeadline});
    tokenClient_ = std::make_unique<telemetry::HttpClient>(nullptr, telemetry::defaultHeaders());
    signIn_ = std::make_unique<registration::EntraAuth>(*tokenClient_, std::move(settings));
}

bool HelperFixture::start()
{
    return socketFolder_.isValid() && agentServer_->start();
}

void HelperFixture::answerAgent(const QString &path, ScriptedAnswer answer)
{
    std::lock_guard lock(mutex_);
    agentAnswers_.insert_or_assign(path, std::move(answer));
}

void HelperFixture::answerIngress(const QByteArray &target, LocalHttpServer::Answer answer)
{
    std::lock_guard lock(mutex_);
    ingressAnswers_.insert_or_assign(target, std::move(answer));
}

QStringList HelperFixture::agentPaths() const
{
    QStringList paths;
    for (const auto &request : agentServer_->requests())
        paths << request.path;
    return paths;
}

QList<QByteArray> HelperFixture::ingressTargets() const
{
    QList<QByteArray> targets;
    for (const auto &request : ingressServer_->requests())
        targets << request.target;
    return targets;
}

window::HelperOptions HelperFixture::fastOptions()
{
    window::HelperOptions options;
    // The sandbox CTest gives every test: its sysroot and service folder.
    options.settings = Settings::fromEnvironment();
    options.hostname = QStringLiteral("test-host");
    options.animation.timeScale = 0.01;
    options.installPauses = {1ms, 1ms};
    return options;
}

void scriptDevice(HelperFixture &servers, const ScriptedDevice &device, const QByteArray &ingressPrefix)
{
    ScriptedDevice told = device;
    if (told.ingressURL.isEmpty())
        told.ingressURL = servers.ingressServer().url(QString::fromUtf8(ingressPrefix)).toString();
    servers.answerAgent("/info", ScriptedAnswer::http(200, told.agentInfo()));
    servers.answerAgent("/", ScriptedAnswer::http(200, told.agentStatus()));
    servers.answerAgent("/refresh", ScriptedAnswer::http(200, told.agentStatus()));
    servers.answerAgent("/entra/tenants", ScriptedAnswer::http(200, tenantsJson(told.tenants)));
    if (told.versionAnswered)
        servers.answerIngress(ingressPrefix + "updates/latest/darwin",
                              LocalHttpServer::Answer::json(200, told.versionStatus()));
    const QByteArray checks = told.deviceStatus();
    const QByteArray target = told.statusTarget(ingressPrefix);
    servers.answerIngress(target, LocalHttpServer::Answer::json(200, checks));
    for (const agent::EntraTenant &tenant : told.tenants) {
        const qint64 policy = window::Helper::effectivePolicy(tenant.policyId);
        if (policy != 1)
            servers.answerIngress(target + "/policy/" + QByteArray::number(policy),
                                  LocalHttpServer::Answer::json(200, checks));
    }
}

} // namespace halden::test
