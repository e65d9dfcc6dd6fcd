// halden-devstack's real device mode as a child process, its probes pointed at a fixture tree and
// fake tools: --print-facts explains every verdict, and the agent and ingress serve the gathered
// facts through the same contract as the scenarios (new facts on every /refresh).

#include "E2eFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSysInfo>
#include <QTest>

using namespace halden::e2e;

namespace {

const QString csrfToken = QStringLiteral("Rm7TestTok3n");

void writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    if (executable)
        QVERIFY(
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// A machine with / on LUKS, ufw dropping inbound, GNOME locking after 5 minutes, automatic updates
// on but one security upgrade pending, ClamAV running, a password set, and AnyDesk running.
void buildMachine(const QString &root, const QString &bin)
{
    writeFile(root + "/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (fixture)\"\n");
    writeFile(root + "/proc/self/mountinfo", "28 1 253:0 / / rw - ext4 /dev/mapper/root rw\n");
    writeFile(root + "/sys/dev/block/253:0/uevent", "DEVNAME=dm-0\n");
    writeFile(root + "/sys/dev/block/253:0/dm/uuid", "CRYPT-LUKS2-77aa-root\n");
    writeFile(root + "/proc/100/comm", "gnome-shell\n");
    writeFile(root + "/proc/101/comm", "anydesk\n");
    writeFile(root + "/etc/ufw/ufw.conf", "ENABLED=yes\n");
    writeFile(root + "/etc/default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
    writeFile(root + "/etc/apt/apt.conf.d/20auto-upgrades", "APT::Periodic::Unattended-Upgrade \"1\";\n");
    writeFile(root + "/usr/bin/unattended-upgrade", "");
    writeFile(root + "/var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease", "");

    writeFile(bin + "/nft", "#!/bin/sh\necho 'Operation not permitted'\nexit 1\n", true);
    writeFile(bin + "/iptables", "#!/bin/sh\necho 'Permission denied (you must be root)'\nexit 4\n", true);
    writeFile(bin + "/systemctl",
              "#!/bin/sh\nshift\nfor u in \"$@\"; do case \"$u\" in ufw|clamav-daemon) echo active ;; "
              "*) echo inactive ;; esac; done\nexit 3\n",
              true);
    writeFile(bin + "/gsettings",
              "#!/bin/sh\ncase \"$3\" in lock-enabled) echo true ;; idle-delay) echo 'uint32 300' ;; "
              "*) echo 'uint32 0' ;; esac\n",
              true);
    writeFile(
        bin + "/apt-get",
        "#!/bin/sh\necho 'Inst libc6 [2.36-9+deb12u4] (2.36-9+deb12u9 Debian-Security:12/stable-security "
        "[amd64])'\n",
        true);
    writeFile(bin + "/passwd", "#!/bin/sh\necho \"$2 P 2024-03-01 0 99999 7 -1\"\n", true);
}

QJsonObject agentGet(const QString &socketPath, const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nCsrf-Token: " + csrfToken +
                  "\r\nConnection: close\r\n\r\n")
                     .toUtf8());
    QByteArray answer;
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(30000))
        answer += socket.readAll();
    answer += socket.readAll();
    return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
}

QJsonObject ingressGet(const QString &url)
{
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url))));
    if (!waitUntil([&] { return reply->isFinished(); }, 60s))
        return {};
    return QJsonDocument::fromJson(reply->readAll()).object();
}

bool startsAnyLine(const QStringList &lines, const QString &prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.startsWith(prefix); });
}

QMap<QString, QJsonObject> checksByName(const QJsonObject &status)
{
    QMap<QString, QJsonObject> out;
    for (const QJsonValue &check : status.value("checks").toArray())
        out.insert(check["name"].toString(), check.toObject());
    return out;
}

} // namespace

class RealModeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void printFactsExplainsEveryVerdict();
    void serversAnswerWithTheGatheredFacts();
    void printFactsEscapesControlsFromProbedFiles();

private:
    Sandbox sandbox_;
    QString root_;
    QString bin_;
};

void RealModeTest::initTestCase()
{
    QVERIFY(sandbox_.isValid());
    root_ = sandbox_.path("machine");
    bin_ = sandbox_.path("fake bin");
    buildMachine(root_, bin_);
    // The fake tools come first; the shell they run in is this machine's. The desktop is found
    // from the fixture's gnome-shell process.
    qputenv("PATH", (bin_ + ":/usr/bin:/bin").toUtf8());
    qunsetenv("XDG_CURRENT_DESKTOP");
}

void RealModeTest::printFactsExplainsEveryVerdict()
{
    Child devstack(QStringLiteral("halden-devstack --print-facts"));
    QVERIFY(devstack.start(devstackProgram(),
                           {"--print-facts", "--probe-root", root_, "--probe-timeout-ms", "5000"},
                           QProcessEnvironment::systemEnvironment()));
    QVERIFY(devstack.waitForExit(60s));
    QCOMPARE(devstack.exitCode(), 0);

    const QStringList lines = devstack.lines();
    const qsizetype strict = lines.indexOf(QStringLiteral("host ") + QSysInfo::machineHostName() +
                                           QStringLiteral(", Debian GNU/Linux 12 (fixture), policy Strict"));
    QVERIFY2(lines.value(0).endsWith(QStringLiteral("policy Default")) && strict > 0,
             qPrintable(devstack.transcript()));
    const QStringList underDefault = lines.mid(0, strict);
    const QStringList underStrict = lines.mid(strict);
    for (const QString &expected :
         {QStringLiteral("Encryption: PASS: /: dm-0 is dm-crypt (LUKS2)"),
          QStringLiteral("Firewall: PASS: ufw is active and drops inbound connections by default (DROP)"),
          QStringLiteral("Lockscreen: PASS: the screen locks after 5 min idle (at most 15 min)"),
          QStringLiteral("No Remote Access Software: FAIL: remote-access software is running: AnyDesk"),
          QStringLiteral("OS Updates: PASS: unattended-upgrades installs updates automatically"),
          QStringLiteral("Passphrase: PASS: the account ")})
        QVERIFY2(startsAnyLine(underDefault, expected),
                 qPrintable(expected + "\n" + lines.filter(expected.left(12)).join(u'\n')));
    for (const QString &expected : {QStringLiteral("OS Updates: FAIL: 1 security upgrades are pending"),
                                    QStringLiteral("Anti Malware: PASS: active: clamav-daemon"),
                                    QStringLiteral("    read: systemctl is-active: clamav-daemon active, "),
                                    QStringLiteral("    how to fix: https://www.debian.org/security/")})
        QVERIFY2(startsAnyLine(underStrict, expected),
                 qPrintable(expected + "\n" + lines.filter(expected.left(12)).join(u'\n')));
}

void RealModeTest::serversAnswerWithTheGatheredFacts()
{
    DevStack stack(sandbox_.path(), {"--device", "real", "--probe-root", root_, "--probe-timeout-ms", "5000",
                                     "--csrf-token", csrfToken});
    QVERIFY2(stack.start(), qPrintable(stack.process().transcript()));
    const QString socket = stack.dataHome() + QStringLiteral("/Halden/halden-service.sock");

    const QJsonObject info = agentGet(socket, "/info");
    QCOMPARE(info.value("os_caption").toString(), QStringLiteral("Debian GNU/Linux 12 (fixture)"));
    const QString firstRun = agentGet(socket, "/").value("temporary_id").toString();
    QCOMPARE(firstRun.size(), 32);

    const QJsonObject underDefault = ingressGet(stack.ingressURL() + "/checks/temp/" + firstRun);
    QVERIFY2(underDefault.value("message").toString().contains(" on " + QSysInfo::machineHostName() +
                                                               " under the Default policy"),
             qPrintable(underDefault.value("message").toString()));
    const QMap<QString, QJsonObject> checks = checksByName(underDefault);
    QCOMPARE(checks.keys(), (QStringList{"antivirus", "encryption", "firewall", "lockscreen", "passphrase",
                                         "remotesoftware", "updates"}));
    for (const char *passing :
         {"antivirus", "encryption", "firewall", "lockscreen", "passphrase", "updates"}) {
        QCOMPARE(checks[passing].value("status").toString(), QStringLiteral("compliant"));
        QVERIFY(!checks[passing].contains("remediation"));
    }
    const QJsonObject remote = checks["remotesoftware"];
    QCOMPARE(remote.value("status").toString(), QStringLiteral("non-compliant"));
    QCOMPARE(remote.value("extra").toArray(), QJsonArray{"AnyDesk"});
    QCOMPARE(remote["remediation"]["link"].toString(), QStringLiteral("https://wiki.debian.org/Apt"));

    const QJsonObject underStrict = ingressGet(stack.ingressURL() + "/checks/temp/" + firstRun + "/policy/7");
    const QJsonObject updates = checksByName(underStrict)["updates"];
    QCOMPARE(updates.value("status").toString(), QStringLiteral("non-compliant"));
    QCOMPARE(updates["remediation"]["text"].toString(),
             QStringLiteral(
                 "1 security upgrades are pending. Install the pending security updates (apt upgrade)."));

    // A recheck gathers again under a new id; the old run's results stay available.
    const QString secondRun = agentGet(socket, "/refresh").value("temporary_id").toString();
    QVERIFY(secondRun.size() == 32 && secondRun != firstRun);
    QCOMPARE(checksByName(ingressGet(stack.ingressURL() + "/checks/temp/" + secondRun)).size(), 7);
    QVERIFY(underDefault.value("message") !=
            ingressGet(stack.ingressURL() + "/checks/temp/" + secondRun).value("message"));
    QCOMPARE(stack.state().value("scenario").toString(), QStringLiteral("real"));
    const QStringList log = stack.process().lines();
    QCOMPARE(log.filter(" gathered in ").size(), 2);
    QVERIFY(log.contains("real device: run 2: No Remote Access Software: fail: remote-access software is "
                         "running: AnyDesk"));
}

QTEST_GUILESS_MAIN(RealModeTest)
#include "tst_devstack_real_mode.moc"

// A probed file carrying a C1 control (CSI, U+009B), a bidi override and isolate, and a byte that
// is not UTF-8 reaches the terminal escaped, as the programs' console lines are.
void RealModeTest::printFactsEscapesControlsFromProbedFiles()
{
    const QString root = sandbox_.path("hostile machine");
    buildMachine(root, sandbox_.path("hostile bin"));
    writeFile(root + "/etc/os-release", "PRETTY_NAME=\"Debian \xc2\x9b"
                                        "31m \xe2\x80\xae"
                                        "evil\xe2\x81\xa6 \x9b\"\n");
    Child devstack(QStringLiteral("halden-devstack --print-facts"));
    QVERIFY(devstack.start(devstackProgram(),
                           {"--print-facts", "--probe-root", root, "--probe-timeout-ms", "5000"},
                           QProcessEnvironment::systemEnvironment()));
    QVERIFY(devstack.waitForExit(60s));
    QCOMPARE(devstack.exitCode(), 0);
    const QString transcript = devstack.transcript();
    QVERIFY2(
        transcript.contains(QStringLiteral(", Debian \\u009b31m \\u202eevil\\u2066 \\x9b, policy Default")),
        qPrintable(transcript));
    for (const QChar forbidden :
         {QChar(0x9B), QChar(0x202E), QChar(0x2066), QChar(QChar::ReplacementCharacter)})
        QVERIFY2(!transcript.contains(forbidden), qPrintable(transcript));
}
