#pragma once
// One device as the scripted agent and ingress tell it: the agent's /info and / answers, its
// tenants, the ingress's latest version and the device's checks. The tests, the screenshot tool
// and the benches change only the fields their case is about.

#include <QByteArray>
#include <QString>

namespace halden::test {

// JSON written with single quotes so the literals stay readable.
inline QByteArray json(QString text)
{
    return text.replace(QLatin1Char('\''), QLatin1Char('"')).toUtf8();
}

struct ScriptedDevice {
    QString agentVersion = QStringLiteral("v2.0.0.1");
    QString osCaption = QStringLiteral("macOS 14");
    // The agent's ingress_url.
    QString ingressURL;
    // What the agent says of updates; the ingress's own answer is latestVersion.
    bool agentHasUpdate = false;
    QString agentLatestVersion = QStringLiteral("v2.0.0.1");
    QString latestVersion = QStringLiteral("v2.0.0.1");
    // False: the update check is left unanswered (404).
    bool ingressAnswersVersion = true;
    QString tempId = QStringLiteral("abc");
    QByteArray tenants = json(QStringLiteral("{'tenants':[]}"));
    QByteArray deviceStatus =
        json(QStringLiteral("{'message':'Your device is compliant','checks':[{'name':'antivirus','status':"
                            "'compliant'}]}"));

    // The agent's "/info" body.
    QByteArray agentInfo() const
    {
        return json(
            QStringLiteral("{'has_sent':true,'last_sent':'2024-03-01T12:00:00.123456Z','os_caption':"
                           "'%1','version':'%2','ingress_url':'%3','has_update':%4,'latest_version':'%5'}")
                .arg(osCaption, agentVersion, ingressURL,
                     agentHasUpdate ? QStringLiteral("true") : QStringLiteral("false"), agentLatestVersion));
    }
    // The agent's "/" (and "/refresh") body.
    QByteArray agentStatus() const
    {
        return json(QStringLiteral("{'temporary_id':'%1','os_caption':'%2','version':'%3'}")
                        .arg(tempId, osCaption, agentVersion));
    }
    // The ingress's "updates/latest/darwin" body.
    QByteArray versionStatus() const
    {
        return json(QStringLiteral("{'url':'https://example.org/dl','version':'%1'}").arg(latestVersion));
    }
    // The ingress target of the device's status below `prefix` (which ends in '/').
    QByteArray statusTarget(const QByteArray &prefix = "/") const
    {
        return prefix + "checks/temp/" + tempId.toUtf8();
    }
};

class HelperFixture;
// Answers the agent's "/info", "/" and "/entra/tenants" and the ingress's update check and
// status below `ingressPrefix` (which ends in '/') as `device` says.
void scriptDevice(HelperFixture &fixture, const ScriptedDevice &device,
                  const QByteArray &ingressPrefix = "/");

} // namespace halden::test
