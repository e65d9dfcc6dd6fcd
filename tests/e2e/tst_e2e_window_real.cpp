// The real window against halden-devstack in its real device mode on this machine: whatever this
// machine's posture is, every check row ends with a definite status (passing, or failing with its
// remediation; a check that could not be told counts as failing), never loading or unknown.
// The window runs in this process, as in the click test; the stack is a child process.

#include "E2eFixture.h"
#include "WindowHarness.h"
#include "app/HelperApp.h"
#include "lifecycle/HostFacts.h"
#include "telemetry/Tracing.h"
#include "window/Helper.h"

#include <QQuickItem>
#include <QTest>

#include <memory>

using namespace halden;
using namespace halden::e2e;

class WindowRealTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyRowShowsADefiniteStatus();
};

void WindowRealTest::everyRowShowsADefiniteStatus()
{
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    DevStack stack(sandbox.path(), {QStringLiteral("--device"), QStringLiteral("real")});
    QVERIFY2(stack.start(), qPrintable(stack.process().transcript()));
    sandbox.configureIngress(stack.ingressURL());
    const QProcessEnvironment env = sandbox.environment(stack);
    // This process plays the helper: the settings a helper child would read, and the session's
    // data folder, under which the agent's socket lies.
    qputenv("XDG_DATA_HOME", env.value(QStringLiteral("XDG_DATA_HOME")).toUtf8());
    const Settings settings = Settings::fromEnvironment(env);
    const std::function<void()> shutdownTelemetry =
        telemetry::setupTelemetry(QUrl(stack.ingressURL() + QStringLiteral("/v1/traces")));

    {
        test::LogoBundle logo;
        app::ProductionClients clients(settings);
        window::HelperOptions options;
        options.settings = settings;
        window::Helper helper(clients.forHelper(), std::move(options));
        test::ShownWindow window(helper, logo.bundle());
        QVERIFY(window.window());
        helper.startInitRun();
        // The facts are gathered while the window waits; every probe has its own time-out.
        QVERIFY2(waitUntil([&] { return helper.isDone() && helper.flowsInFlight() == 0; }, 90s),
                 qPrintable(stack.process().transcript()));
        window.settle();

        const QStringList names{QStringLiteral("antivirus"),  QStringLiteral("encryption"),
                                QStringLiteral("firewall"),   QStringLiteral("lockscreen"),
                                QStringLiteral("passphrase"), QStringLiteral("remotesoftware"),
                                QStringLiteral("updates")};
        QCOMPARE(qsizetype(helper.state().checks.size()), names.size());
        QStringList shown;
        for (const QString &name : names) {
            QQuickItem *row = window.item(QStringLiteral("checkRow_") + name);
            QVERIFY2(row && row->isVisible(), qPrintable(name));
            const auto status = agent::CheckStatus(row->property("status").toInt());
            QVERIFY2(status == agent::CheckStatus::compliant || status == agent::CheckStatus::nonCompliant,
                     qPrintable(name + QStringLiteral(" shows status ") + QString::number(int(status))));
            // A failing row offers its remediation.
            QCOMPARE(row->property("showsRemediation").toBool(), status == agent::CheckStatus::nonCompliant);
            shown.append(name + (status == agent::CheckStatus::compliant ? QStringLiteral(" pass")
                                                                         : QStringLiteral(" fail")));
        }
        qInfo("this machine: %s", qPrintable(shown.join(QStringLiteral(", "))));

        const QQuickItem *host = window.item(QStringLiteral("hostnameText"));
        QVERIFY(host);
        QCOMPARE(host->property("text").toString(), lifecycle::deviceHostname(settings.scutilPath));
        QVERIFY(!helper.status().isEmpty());
    }
    shutdownTelemetry();
}

QTEST_MAIN(WindowRealTest)
#include "tst_e2e_window_real.moc"
