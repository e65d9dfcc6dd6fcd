// halden-helper's command-line modes as child processes: exit status, console lines, the
// directory service backend, and the spans the development ingress received before the exit.

#include "E2eFixture.h"

#include <QFile>
#include <QSet>
#include <QTest>

#include <memory>

using namespace halden::e2e;

class CommandLineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void modeRunsAndIsTraced_data();
    void modeRunsAndIsTraced();

private:
    std::unique_ptr<Sandbox> stackSandbox_;
    std::unique_ptr<DevStack> stack_;
};

void CommandLineTest::initTestCase()
{
    stackSandbox_ = std::make_unique<Sandbox>();
    QVERIFY(stackSandbox_->isValid());
    stack_ = std::make_unique<DevStack>(stackSandbox_->path());
    QVERIFY2(stack_->start(), qPrintable(stack_->process().transcript()));
}

void CommandLineTest::cleanupTestCase()
{
    if (stack_)
        stack_->process().stop();
}

void CommandLineTest::modeRunsAndIsTraced_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("registeredBefore");
    QTest::addColumn<QStringList>("enabledLines");
    QTest::addColumn<bool>("registeredAfter");
    QTest::addColumn<QString>("actionSpan");
    QTest::addColumn<QString>("serviceStatus");

    const QString off = QStringLiteral("IsEnabled: false");
    const QString on = QStringLiteral("IsEnabled: true");
    const QString silent = QStringLiteral("-silent");
    const QString uninstall = QStringLiteral("-uninstall");

    QTest::newRow("-silent registers the agent")
        << QStringList{silent} << false << QStringList{off, on} << true << QStringLiteral("install")
        << QStringLiteral("enabled");
    QTest::newRow("-silent on a registered agent registers again")
        << QStringList{silent} << true << QStringList{on, on} << true << QStringLiteral("install")
        << QStringLiteral("enabled");
    QTest::newRow("-uninstall unregisters the agent")
        << QStringList{uninstall} << true << QStringList{on, off} << false << QStringLiteral("uninstall")
        << QStringLiteral("not-registered");
    QTest::newRow("-uninstall with nothing registered does nothing")
        << QStringList{uninstall} << false << QStringList{off} << false << QStringLiteral("uninstall")
        << QStringLiteral("not-registered");
    QTest::newRow("-silent after -uninstall: only the first argument counts")
        << QStringList{uninstall, silent} << true << QStringList{on, off} << false
        << QStringLiteral("uninstall") << QStringLiteral("not-registered");
    QTest::newRow("--silent is unknown: nothing happens") << QStringList{QStringLiteral("--silent")} << false
                                                          << QStringList{} << false << QString() << QString();
    QTest::newRow("-Uninstall is unknown: a registration stays")
        << QStringList{QStringLiteral("-Uninstall")} << true << QStringList{} << true << QString()
        << QString();
    QTest::newRow("unknown first argument, -silent second: nothing happens")
        << QStringList{QStringLiteral("-x"), silent} << false << QStringList{} << false << QString()
        << QString();
}

void CommandLineTest::modeRunsAndIsTraced()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, registeredBefore);
    QFETCH(QStringList, enabledLines);
    QFETCH(bool, registeredAfter);
    QFETCH(QString, actionSpan);
    QFETCH(QString, serviceStatus);

    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    sandbox.configureIngress(stack_->ingressURL());
    if (registeredBefore) {
        QFile marker(sandbox.agentRegistrationMarker());
        QVERIFY(marker.open(QIODevice::WriteOnly));
    }
    QSet<QString> seenBefore;
    for (const ReceivedSpan &span : stack_->spans())
        seenBefore.insert(span.spanId);

    Child helper(QStringLiteral("halden-helper"));
    QVERIFY(helper.start(helperProgram(), arguments, sandbox.environment(*stack_)));
    QVERIFY2(helper.waitForExit(20s), qPrintable(helper.transcript()));
    QVERIFY(helper.exitedNormally());
    QCOMPARE(helper.exitCode(), 0);

    const QStringList expected = QStringList{QStringLiteral("sending telemetry to ") + stack_->ingressURL() +
                                             QStringLiteral("/v1/traces")} +
                                 enabledLines;
    QCOMPARE(helper.lines(), expected);
    QCOMPARE(QFile::exists(sandbox.agentRegistrationMarker()), registeredAfter);

    // The shutdown action has exported everything before the exit.
    QList<ReceivedSpan> spans;
    for (const ReceivedSpan &span : stack_->spans())
        if (!seenBefore.contains(span.spanId))
            spans.append(span);
    QStringList names;
    for (const ReceivedSpan &span : spans)
        names.append(span.name);
    names.sort();
    QStringList expectedNames{QStringLiteral("comand line")};
    if (!actionSpan.isEmpty())
        expectedNames.append(actionSpan);
    expectedNames.sort();
    QCOMPARE(names, expectedNames);
    const ReceivedSpan *commandLine = findSpan(spans, QStringLiteral("comand line"));
    QVERIFY(commandLine->parentSpanId.isEmpty());
    QVERIFY(commandLine->attributes.isEmpty());
    if (!actionSpan.isEmpty()) {
        const ReceivedSpan *action = findSpan(spans, actionSpan);
        QCOMPARE(action->statusCode, 0);
        QCOMPARE(action->attributes.value(QStringLiteral("service.status")).toString(),
                 u'"' + serviceStatus + u'"');
    }
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_e2e_command_line.moc"
