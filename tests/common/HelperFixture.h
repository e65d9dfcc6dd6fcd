#pragma once
// What every test of Helper's flows stands on: a scripted agent on a private Unix socket, a
// scripted ingress on 127.0.0.1, and the clients a Helper talks through, all at test speed
// (2 ms retry pauses, a fast animation and registration). An unscripted agent path or ingress
// target is answered with the fallback status (404 unless set). One per test function.

#include "LocalHttpServer.h"
#include "ScriptedDevice.h"
#include "UnixSocketServer.h"
#include "agent/AgentAPI.h"
#include "registration/EntraAuth.h"
#include "telemetry/HttpClient.h"
#include "window/Helper.h"

#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <mutex>

namespace halden::test {

// JSON written with single quotes so the literals stay readable.
inline QByteArray json(QString text)
{
    return text.replace(QLatin1Char('\''), QLatin1Char('"')).toUtf8();
}

class HelperFixture {
public:
    // `settings` is what the sign-in is built with (the built-in defaults unless a test needs others).
    explicit HelperFixture(agent::UnixSocketTimeouts agentTimeouts = {},
                           Settings settings = Settings::defaults());
    HelperFixture(const HelperFixture &) = delete;
    HelperFixture &operator=(const HelperFixture &) = delete;

    // Starts the agent's socket server; false when it could not listen.
    bool start();

    void answerAgent(const QString &path, ScriptedAnswer answer);
    void answerIngress(const QByteArray &target, LocalHttpServer::Answer answer);
    void setAgentFallback(int status) { agentFallback_ = status; }

    QStringList agentPaths() const;
    QList<QByteArray> ingressTargets() const;

    UnixSocketServer &agentServer() { return *agentServer_; }
    LocalHttpServer &ingressServer() { return *ingressServer_; }
    const agent::AgentAPI &agent() const { return *agent_; }
    telemetry::HttpClient &ingressClient() { return *ingressClient_; }
    telemetry::HttpClient &tokenClient() { return *tokenClient_; }
    const registration::EntraAuth &signIn() const { return *signIn_; }

    window::HelperClients clients() { return {*agent_, *ingressClient_, *signIn_}; }
    // Production behaviour at test speed, with a fixed host name, in the settings of the sandbox CTest
    // gives every test (its sysroot and service folder).
    static window::HelperOptions fastOptions();

private:
    QTemporaryDir socketFolder_{QStringLiteral("/tmp/hx-XXXXXX")};
    std::unique_ptr<UnixSocketServer> agentServer_;
    std::unique_ptr<LocalHttpServer> ingressServer_;
    std::unique_ptr<agent::AgentAPI> agent_;
    std::unique_ptr<telemetry::HttpClient> ingressClient_;
    std::unique_ptr<telemetry::HttpClient> tokenClient_;
    std::unique_ptr<registration::EntraAuth> signIn_;

    mutable std::mutex mutex_; // the answers are read on the servers' threads
    std::map<QString, ScriptedAnswer> agentAnswers_;
    std::map<QByteArray, LocalHttpServer::Answer> ingressAnswers_;
    int agentFallback_ = 404;
};

// Lets every flow the helper started run to its end; false on a hang.
inline bool settles(window::Helper &helper, int timeoutMs)
{
    return QTest::qWaitFor([&] { return helper.flowsInFlight() == 0 && !helper.statusAnimating(); },
                           timeoutMs);
}

// Answers /info, /, /refresh and /entra/tenants on the agent, and the latest release and the
// device's checks (for the default policy and each tenant's) on the ingress, below
// `ingressPrefix` (which ends in '/').
void scriptDevice(HelperFixture &servers, const ScriptedDevice &device,
                  const QByteArray &ingressPrefix = "/");

} // namespace halden::test
