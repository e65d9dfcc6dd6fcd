// The helper's window start-up run against a development stack that keeps failing: what the
// console, the stack and the exported trace show once the retries are used up.

#include "E2eFixture.h"

#include <QFile>
#include <QTest>

using namespace halden::e2e;

class WindowFaultsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ingressUnavailableStopsBeforeRegistration();
    void agentInfoUnavailableSkipsTheUpdateCheckOnly();
};

void WindowFaultsTest::ingressUnavailableStopsBeforeRegistration()
{
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    // One request and ten retries, all answered 503.
    DevStack stack(sandbox.path(), {QStringLiteral("--ingress-unavailable"), QStringLiteral("11")});
    QVERIFY2(stack.start(), qPrintable(stack.process().transcript()));
    sandbox.configureIngress(stack.ingressURL());

    Child helper(QStringLiteral("halden-helper"));
    QVERIFY(helper.start(helperProgram(), {}, sandbox.environment(stack)));
    QVERIFY2(helper.waitForLine(QStringLiteral("failed to get latest version"), 40s),
             qPrintable(helper.transcript()));
    QVERIFY2(stack.waitForSpan(QStringLiteral("init run"), 15s), qPrintable(helper.transcript()));

    QVERIFY2(helper.isRunning(), "the window stays open with the enabling message");
    QCOMPARE(helper.count(QStringLiteral("IsEnabled:")), 0);
    QCOMPARE(helper.count(QStringLiteral("Fetching status")), 0);
    QVERIFY(!QFile::exists(sandbox.agentRegistrationMarker()));
    QCOMPARE(stack.requests(QStringLiteral("agent")), QStringList{QStringLiteral("GET /info -> 200")});
    const QStringList ingress = stack.requests(QStringLiteral("ingress")).filter(QStringLiteral("GET "));
    QCOMPARE(ingress, QStringList(11, QStringLiteral("GET /updates/latest/darwin -> 503")));

    const QList<ReceivedSpan> spans = stack.spans();
    const ReceivedSpan *root = findSpan(spans, QStringLiteral("init run"));
    const ReceivedSpan *version = findSpan(spans, QStringLiteral("getLatestVersion"));
    QVERIFY(root && version);
    QCOMPARE(version->parentSpanId, root->spanId);
    QCOMPARE(version->statusCode, 2);
    QVERIFY(version->events.contains(QStringLiteral("exception")));
    QCOMPARE(root->statusCode, 0);
    QVERIFY(!findSpan(spans, QStringLiteral("install")));

    helper.stop();
}

void WindowFaultsTest::agentInfoUnavailableSkipsTheUpdateCheckOnly()
{
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    // The ten attempts at /info are answered 503; every later agent request succeeds.
    DevStack stack(sandbox.path(), {QStringLiteral("--scenario"), QStringLiteral("warming-up"),
                                    QStringLiteral("--warmup-requests"), QStringLiteral("10")});
    QVERIFY2(stack.start(), qPrintable(stack.process().transcript()));
    sandbox.configureIngress(stack.ingressURL());

    Child helper(QStringLiteral("halden-helper"));
    QVERIFY(helper.start(helperProgram(), {}, sandbox.environment(stack)));
    QVERIFY2(
        waitUntil([&] { return helper.count(QStringLiteral("Fetching status for temp-id ")) == 2; }, 40s),
        qPrintable(helper.transcript()));
    QVERIFY2(stack.waitForSpan(QStringLiteral("init run"), 15s), qPrintable(helper.transcript()));

    const qsizetype infoFailed = helper.indexOf(QStringLiteral("failed to fetch info "));
    QVERIFY2(infoFailed >= 0 && infoFailed < helper.indexOf(QStringLiteral("IsEnabled: false")) &&
                 helper.indexOf(QStringLiteral("IsEnabled: true")) >= 0,
             qPrintable(helper.transcript()));
    QVERIFY(QFile::exists(sandbox.agentRegistrationMarker()));
    QCOMPARE(stack.requests(QStringLiteral("agent")).filter(QStringLiteral("GET /info")).size(), 10);
    // The configured ingress serves the status; no update check is made.
    const QStringList ingress = stack.requests(QStringLiteral("ingress"));
    QCOMPARE(ingress.filter(QStringLiteral("/updates/")).size(), 0);
    QCOMPARE(ingress.filter(QStringLiteral("GET /checks/temp/")).filter(QStringLiteral("-> 200")).size(), 2);

    const QList<ReceivedSpan> spans = stack.spans();
    const ReceivedSpan *root = findSpan(spans, QStringLiteral("init run"));
    QVERIFY(root);
    QCOMPARE(root->statusCode, 2);
    QVERIFY(root->events.contains(QStringLiteral("exception")));
    QVERIFY(!root->attributes.contains(QStringLiteral("has.updates")));
    QVERIFY(!findSpan(spans, QStringLiteral("getLatestVersion")));

    helper.stop();
}

QTEST_GUILESS_MAIN(WindowFaultsTest)
#include "tst_e2e_window_faults.moc"
