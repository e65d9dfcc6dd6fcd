// The helper's window start-up run, as a child process on the offscreen platform against the
// development stack: console lines, the requests the stack answered, and the exported trace.

#include "E2eFixture.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halden::e2e;

// Holds two end-to-end slots; each one builds its own sandbox and development stack, so the rows
// share no state.
class WindowStartupTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startUpRunRegistersAndFetchesTheStatus_data();
    void startUpRunRegistersAndFetchesTheStatus();
    void windowStartsBesideAMuteSessionBus();
};

// Each row only changes the arguments given to the development stack; the test body is the same
// for every row, so a retried failure must lead to exactly the requests, lines and spans of the
// healthy row.
void WindowStartupTest::startUpRunRegistersAndFetchesTheStatus_data()
{
    QTest::addColumn<QStringList>("stackArguments");

    QTest::newRow("healthy stack") << QStringList{};
    QTest::newRow("agent answers 503 three times first: retried, same outcome")
        << QStringList{QStringLiteral("--scenario"), QStringLiteral("warming-up"),
                       QStringLiteral("--warmup-requests"), QStringLiteral("3")};
    QTest::newRow("ingress answers 503 twice first: retried, same outcome")
        << QStringList{QStringLiteral("--ingress-unavailable"), QStringLiteral("2")};
}

// Starts the stack, points the sandbox at its ingress, runs the helper as a child, then checks its
// console lines, the stack's request logs and the exported trace, and finally that SIGTERM ends it
// cleanly.
void WindowStartupTest::startUpRunRegistersAndFetchesTheStatus()
{
    QFETCH(QStringList, stackArguments);

    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    DevStack stack(sandbox.path(), stackArguments);
    QVERIFY2(stack.start(), qPrintable(stack.process().transcript()));
    sandbox.configureIngress(stack.ingressURL());

    Child helper(QStringLiteral("halden-helper"));
    // The helper gets no arguments; everything it needs comes from the sandbox environment built
    // for this stack.
    QVERIFY(helper.start(helperProgram(), {}, sandbox.environment(stack)));

    // The first tenant ("Northwind Traders") has policy 0, fetched as the default policy 1.
    QVERIFY2(
        waitUntil([&] { return helper.count(QStringLiteral("Fetching status for temp-id ")) == 2; }, 30s),
        qPrintable(helper.transcript()));
    // The second fetch line can print before the root span has been exported, so the spans are
    // read only once the stack has received "init run".
    QVERIFY2(stack.waitForSpan(QStringLiteral("init run"), 15s), qPrintable(helper.transcript()));

    const QStringList lines = helper.lines();
    const QString telemetryLine =
        QStringLiteral("sending telemetry to ") + stack.ingressURL() + QStringLiteral("/v1/traces");
    // indexOf gives -1 for a missing line, so the chain below fails whenever a line is absent:
    // with telemetry at 0, a missing "IsEnabled: false" makes 0 < -1 false.
    const qsizetype telemetry = lines.indexOf(telemetryLine);
    const qsizetype disabled = helper.indexOf(QStringLiteral("IsEnabled: false"));
    const qsizetype enabled = helper.indexOf(QStringLiteral("IsEnabled: true"));
    const qsizetype firstFetch = helper.indexOf(QStringLiteral("Fetching status for temp-id "));
    // Searching from firstFetch + 1 finds the second line; the earlier wait guarantees that there
    // are two.
    const qsizetype secondFetch =
        helper.indexOf(QStringLiteral("Fetching status for temp-id "), firstFetch + 1);
    // Telemetry must be announced on the very first console line, before the enabling messages and
    // before any fetch.
    QVERIFY2(telemetry == 0 && telemetry < disabled && disabled < enabled && enabled < firstFetch,
             qPrintable(helper.transcript()));

    // Both fetches must use a 32-character lowercase hex temporary id and the default policy 1.
    static const QRegularExpression fetchLine(
        QStringLiteral("^Fetching status for temp-id ([0-9a-f]{32}) policy 1$"));
    const QRegularExpressionMatch first = fetchLine.match(lines[firstFetch]);
    const QRegularExpressionMatch second = fetchLine.match(lines[secondFetch]);
    QVERIFY2(first.hasMatch() && second.hasMatch(), qPrintable(helper.transcript()));
    const QString tempId = first.captured(1);
    // Both fetches use one temporary id; registration is not repeated between them.
    QCOMPARE(second.captured(1), tempId);
    QVERIFY(QFile::exists(sandbox.agentRegistrationMarker()));

    // Only answers with status 200 are kept, so the 503s of the warming-up row drop out and the
    // list equals the healthy one.
    const QStringList agent = stack.requests(QStringLiteral("agent"));
    // The fetch for the tenant's policy has no temporary id, so it asks the agent again.
    QCOMPARE(agent.filter(QStringLiteral("-> 200")),
             (QStringList{QStringLiteral("GET /info -> 200"), QStringLiteral("GET / -> 200"),
                          QStringLiteral("GET /entra/tenants -> 200"), QStringLiteral("GET / -> 200")}));
    // The same checks request is expected twice, once for each fetch.
    const QString checks = QStringLiteral("GET /checks/temp/") + tempId + QStringLiteral(" -> 200");
    // Keeping only GET requests drops the trace uploads, and keeping only 200 answers drops the
    // retried 503s of the ingress row.
    QCOMPARE(stack.requests(QStringLiteral("ingress"))
                 .filter(QStringLiteral("GET "))
                 .filter(QStringLiteral("-> 200")),
             (QStringList{QStringLiteral("GET /updates/latest/darwin -> 200"), checks, checks}));

    // One trace: "init run" is the root, the flow's steps its children.
    const QList<ReceivedSpan> spans = stack.spans();
    const QList<ReceivedSpan> roots = spansNamed(spans, QStringLiteral("init run"));
    QCOMPARE(roots.size(), 1);
    const ReceivedSpan &root = roots.first();
    QVERIFY(root.parentSpanId.isEmpty());
    QCOMPARE(root.statusCode, 0);
    // The attribute is compared as the string "false", not as a boolean.
    QCOMPARE(root.attributes.value(QStringLiteral("has.updates")).toString(), QStringLiteral("false"));
    QStringList children;
    for (const ReceivedSpan &span : spans) {
        if (span.parentSpanId == root.spanId) {
            QCOMPARE(span.traceId, root.traceId);
            children.append(span.name);
        }
    }
    QCOMPARE(children.count(QStringLiteral("getInfo")), 1);
    QCOMPARE(children.count(QStringLiteral("getLatestVersion")), 1);
    QCOMPARE(children.count(QStringLiteral("install")), 1);
    QCOMPARE(children.count(QStringLiteral("getId")), 1);
    // Two fetchStatus children match the two fetch lines on the console.
    QCOMPARE(children.count(QStringLiteral("fetchStatus")), 2);
    QCOMPARE(children.count(QStringLiteral("getEntraTenants")), 1);

    const ReceivedSpan *install = findSpan(spans, QStringLiteral("install"));
    // String attributes arrive with their JSON quotes, so the expected value includes them.
    QCOMPARE(install->attributes.value(QStringLiteral("service.status")).toString(),
             QStringLiteral("\"enabled\""));
    for (const ReceivedSpan &fetch : spansNamed(spans, QStringLiteral("fetchStatus"))) {
        QCOMPARE(fetch.statusCode, 0);
        QCOMPARE(fetch.attributes.value(QStringLiteral("temporary.id")).toString(), u'"' + tempId + u'"');
        // The ingress request is a client span below its fetch.
        const bool hasRequestChild = std::any_of(spans.begin(), spans.end(), [&](const ReceivedSpan &span) {
            // A request child is recognised only by its parent id and a name starting with "GET".
            return span.parentSpanId == fetch.spanId && span.name.startsWith(QStringLiteral("GET"));
        });
        QVERIFY(hasRequestChild);
    }

    // SIGTERM closes the window like its close button: the event loop ends, the tracing shutdown
    // runs, and the process exits with status 0.
    helper.stop(15s);
    // stop waits up to 15 s; the checks below require a normal exit with status 0, so a kill after
    // the timeout fails the test.
    QVERIFY(!helper.isRunning());
    QVERIFY2(helper.exitedNormally(), qPrintable(helper.transcript()));
    QCOMPARE(helper.exitCode(), 0);
}

// A session bus whose socket accepts and never answers (libdbus would wait 25 s per call): the
// helper says so in a line, goes on without the bus, and its first agent request arrives.
void WindowStartupTest::windowStartsBesideAMuteSessionBus()
{
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    DevStack stack(sandbox.path(), {});
    QVERIFY2(stack.start(), qPrintable(stack.process().transcript()));
    sandbox.configureIngress(stack.ingressURL());

    // The folder name contains a space, which the bus address below has to escape.
    const QByteArray busPath = sandbox.path(QStringLiteral("mute bus")).toUtf8();
    const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zero-initialised, so the copied path stays NUL-terminated as long as it is
    // shorter than sun_path.
    std::memcpy(address.sun_path, busPath.constData(), std::size_t(busPath.size()));
    QVERIFY(::bind(bus, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    // The socket listens but never accepts, so a client's connection completes in the backlog and
    // then no reply ever comes.
    QVERIFY(::listen(bus, 16) == 0);

    QProcessEnvironment environment = sandbox.environment(stack);
    // A space in a D-Bus unix:path address is written as %20; an unescaped space would give the
    // helper a different path.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") +
                           QString::fromUtf8(busPath).replace(u' ', QStringLiteral("%20")));
    Child helper(QStringLiteral("halden-helper"));
    QVERIFY(helper.start(helperProgram(), {}, environment));
    // Far below the 25 s one blocked bus call would take.
    QVERIFY2(waitUntil([&] { return stack.requests(QStringLiteral("agent")).size() > 0; }, 15s),
             qPrintable(helper.transcript()));
    // The agent's first request is still /info, so the bus probe did not change the order of the
    // run.
    QCOMPARE(stack.requests(QStringLiteral("agent")).value(0), QStringLiteral("GET /info -> 200"));
    QVERIFY2(helper.indexOf(
                 QStringLiteral("the session bus does not answer within 1500 ms; going on without it")) >= 0,
             qPrintable(helper.transcript()));
    // The whole start-up run, both fetches included, still completes without the bus.
    QVERIFY2(
        waitUntil([&] { return helper.count(QStringLiteral("Fetching status for temp-id ")) == 2; }, 30s),
        qPrintable(helper.transcript()));
    // The helper is stopped before the mute socket is closed, so it never sees the bus go away
    // during the run.
    helper.stop(15s);
    ::close(bus);
    QVERIFY2(helper.exitedNormally(), qPrintable(helper.transcript()));
    QCOMPARE(helper.exitCode(), 0);
}

// No window is created in this process; the helper runs as a child on the offscreen platform.
QTEST_GUILESS_MAIN(WindowStartupTest)
#include "tst_e2e_window_startup.moc"
