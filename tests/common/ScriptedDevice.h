#pragma once
// A whole device as a scripted agent and ingress tell it (HelperFixture's scriptDevice, the benches):
// agent info, temporary id, refresh, tenants, the latest release and the checks. Content comes
// in two kinds: the short texts most tests need, and realistic content as a real agent sends it
// (one-sentence remediation texts, twenty checks, ten tenants with long names, CJK, right-to-left
// scripts and combining marks in names and messages), for the tests where length and script matter.

#include "agent/Records.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace halden::test {

struct ScriptedDevice {
    QString tempId = QStringLiteral("7c1e0b52");
    QString osCaption = QStringLiteral("Debian 12");
    QString agentVersion = QStringLiteral("2.4.1.12");
    // The agent's ingress_url; empty: the fixture's ingress below the prefix scriptDevice is given.
    QString ingressURL;
    // What the agent says of updates; the ingress's own answer is latestVersion.
    bool agentHasUpdate = false;
    QString agentLatestVersion = QStringLiteral("2.4.1.12");
    QString latestVersion = QStringLiteral("2.4.1.12");
    // Without a release answer the start-up run stops before the service is enabled.
    bool versionAnswered = true;
    QString message;
    std::vector<agent::Check> checks;
    std::vector<agent::EntraTenant> tenants;

    // The agent's "/info" body.
    QByteArray agentInfo() const;
    // The agent's "/" (and "/refresh") body.
    QByteArray agentStatus() const;
    // The ingress's "updates/latest/darwin" body.
    QByteArray versionStatus() const;
    // The ingress's answer for the device's checks.
    QByteArray deviceStatus() const;
    // The ingress target of the device's checks below `prefix` (which ends in '/').
    QByteArray statusTarget(const QByteArray &prefix = "/") const;
};

// The JSON bodies the agent and the ingress send.
QByteArray deviceStatusJson(const QString &message, const std::vector<agent::Check> &checks);
QByteArray tenantsJson(const std::vector<agent::EntraTenant> &tenants);

// Short fixture content: every known check passing; or three of seven failing with a few words
// of help each.
ScriptedDevice compliantDevice();
ScriptedDevice failingDevice();

namespace realistic {

// Up to twenty checks: the eight known kinds, then kinds the helper does not know (some named in
// Japanese, Korean, Hebrew, Arabic or with combining accents). All fail, each with a
// one-sentence help text of about seventy characters (some in those scripts); the remote-access
// check lists applications with non-Latin names.
std::vector<agent::Check> checks(int count = 20);
// `count` failing checks of the known kinds, each with a help text of a few words.
std::vector<agent::Check> shortChecks(int count = 7);
// The posture message, long and in several scripts.
QString message();
// Ten tenants with long names in several scripts, each with its own policy.
std::vector<agent::EntraTenant> tenants();
// All of the above as one device.
ScriptedDevice device();

} // namespace realistic

} // namespace halden::test
