// The window's start-up run against an agent, an ingress server and a trace receiver that
// misbehave: every flow ends with its failure text, nothing crashes, memory stays bounded, and
// the UI thread keeps turning (each longest stall is printed with its verdict for the benchmark
// summary, never asserted).

#include "HelperFixture.h"
#include "LocalHttpServer.h"
#include "ScriptedDevice.h"
#include "StallMonitor.h"
#include "StdoutCapture.h"
#include "UnixSocketServer.h"
#include "agent/AgentAPI.h"
#include "telemetry/HttpClient.h"
#include "telemetry/OtlpHttpExporter.h"
#include "telemetry/SpanProcessor.h"
#include "window/Helper.h"

#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <mutex>

using halden::agent::UnixSocketClient;
using halden::test::HelperFixture;
using halden::test::LocalHttpServer;
using halden::test::ScriptedAnswer;
using halden::test::StallMonitor;
using halden::test::StdoutCapture;
using halden::test::UnixSocketServer;
using halden::window::Helper;
using halden::window::HelperOptions;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine, so resident size says nothing there.
constexpr bool residentSizeIsMeaningful = false;
#else
constexpr bool residentSizeIsMeaningful = true;
#endif

using halden::test::json;

// One judged figure for scripts/run-bench's summary: "BENCH|figure|value|goal|verdict".
void printFigure(const QString &figure, double value, const char *unit, double limit)
{
    qInfo("BENCH|fault: %s: %s|%.1f %s|< %.0f %s|%s", QTest::currentDataTag(), qPrintable(figure), value,
          unit, limit, unit, value < limit ? "met" : "NOT MET");
}

constexpr double stallLimitMs = 50;
// Resident growth over one scenario: the 100 MB answer must not be held, a burst must not pile up.
constexpr double runGrowthLimitMiB = 64;
constexpr double burstGrowthLimitMiB = 32;

QByteArray agentInfo(const QString &ingressURL)
{
    halden::test::ScriptedDevice device;
    device.ingressURL = ingressURL;
    return device.agentInfo();
}

// How the scripted agent or ingress misbehaves in one row.
enum class Fault {
    agentClosesMidBody,
    agentSendsGarbage,
    agentSendsHundredMegabytes,
    agentNeverAnswersThenVanishes,
    ingressAnswers503,
    ingressUnreachable,
    ingressStatusAnswers503,
};

} // namespace

class FaultsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<HelperFixture> fixture_;

    void answerAgent(const QString &path, ScriptedAnswer answer)
    {
        fixture_->answerAgent(path, std::move(answer));
    }
    void answerIngress(const QByteArray &target, LocalHttpServer::Answer answer)
    {
        fixture_->answerIngress(target, std::move(answer));
    }

    // A reachable agent and ingress for a device without tenants.
    void answerEverything()
    {
        halden::test::ScriptedDevice device = halden::test::compliantDevice();
        device.tempId = "abc";
        device.message = "Your device is compliant";
        halden::test::scriptDevice(*fixture_, device);
    }

    // Without a configuration file or bundle value the helper talks to the scripted ingress.
    HelperOptions options() const
    {
        HelperOptions options = HelperFixture::fastOptions();
        options.settings.defaultIngressURL = fixture_->ingressServer().url().toString();
        return options;
    }

    static bool settles(Helper &helper, int timeoutMs = 20000)
    {
        return halden::test::settles(helper, timeoutMs);
    }

private Q_SLOTS:
    void init()
    {
        fixture_ = std::make_unique<HelperFixture>();
        QVERIFY(fixture_->start());
    }

    void cleanup()
    {
        halden::telemetry::setTracerProvider(nullptr);
        fixture_.reset();
    }

    void startUpEndsWithTheFailureText_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("expectedLine");
        QTest::addColumn<bool>("expectDone");
        QTest::addColumn<QString>("expectedStatus");

        const QString compliant = QStringLiteral("Your device is compliant");
        // The start-up run goes on with the configured ingress after the agent's information fails.
        QTest::newRow("agent closing mid-body is a decoding failure, not retried")
            << int(Fault::agentClosesMidBody) << "failed to fetch info " << true << compliant;
        QTest::newRow("agent sending garbage is an invalid response after every attempt")
            << int(Fault::agentSendsGarbage) << "failed to fetch info invalidResponse(no end of head)" << true
            << compliant;
        QTest::newRow("agent sending 100 MB is cut at the 16 MiB cap")
            << int(Fault::agentSendsHundredMegabytes)
            << QStringLiteral("failed to fetch info invalidResponse(answer larger than %1 bytes)")
                   .arg(UnixSocketClient::maxResponseBytes)
            << true << compliant;
        QTest::newRow("agent holding the request, then vanishing, is a connection failure")
            << int(Fault::agentNeverAnswersThenVanishes) << "failed to fetch info connectionFailed(errno: 2)"
            << true << QString();
        // No version: the run stops before registering, the enabling message stays.
        QTest::newRow("ingress answering 503 to every retry stops the run")
            << int(Fault::ingressAnswers503) << "failed to get latest version" << false << QString();
        QTest::newRow("ingress unreachable stops the run")
            << int(Fault::ingressUnreachable) << "failed to get latest version" << false << QString();
        QTest::newRow("ingress answering 503 to the status fetch shows the failure text")
            << int(Fault::ingressStatusAnswers503) << "Fetching status for temp-id abc policy 1" << true
            << "failed to fetch status from server";
    }
    void startUpEndsWithTheFailureText()
    {
        QFETCH(int, fault);
        QFETCH(QString, expectedLine);
        QFETCH(bool, expectDone);
        QFETCH(QString, expectedStatus);

        answerEverything();
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
        switch (Fault(fault)) {
        case Fault::agentClosesMidBody: {
            const QByteArray body = agentInfo(fixture_->ingressServer().url().toString());
            answerAgent("/info", ScriptedAnswer::inPieces({head + body.left(body.size() / 2)}, 0ms));
            break;
        }
        case Fault::agentSendsGarbage:
            answerAgent("/info", ScriptedAnswer::raw(QByteArray(3000, '\x9c') + "HTTP/1.1 200\r\n"));
            break;
        case Fault::agentSendsHundredMegabytes: {
            // A hundred pieces sharing one 1 MiB buffer: the agent itself stays small.
            const QByteArray megabyte(1 << 20, 'x');
            answerAgent("/info", ScriptedAnswer::inPieces(QList<QByteArray>(100, megabyte), 0ms));
            break;
        }
        case Fault::agentNeverAnswersThenVanishes:
            answerAgent("/info", ScriptedAnswer::neverAnswer());
            break;
        case Fault::ingressAnswers503:
            answerIngress("/updates/latest/darwin", LocalHttpServer::Answer::withStatus(503));
            break;
        case Fault::ingressUnreachable:
            answerAgent(
                "/info",
                ScriptedAnswer::http(
                    200,
                    agentInfo(QStringLiteral("http://127.0.0.1:%1/").arg(LocalHttpServer::unusedPort()))));
            break;
        case Fault::ingressStatusAnswers503:
            answerIngress("/checks/temp/abc", LocalHttpServer::Answer::withStatus(503));
            break;
        }

        const long residentBefore = halden::test::residentKiB();
        StdoutCapture out;
        Helper helper(fixture_->clients(), options());
        StallMonitor stalls;
        helper.startInitRun();
        if (Fault(fault) == Fault::agentNeverAnswersThenVanishes) {
            // Held: the run waits without blocking anything and without giving up on its own.
            QVERIFY(QTest::qWaitFor([&] { return fixture_->agentServer().connectionCount() == 1; }, 5000));
            QTest::qWait(200);
            QCOMPARE(helper.flowsInFlight(), 1);
            QVERIFY(!helper.isDone());
            fixture_->agentServer().stop();
        }
        const bool settled = settles(helper);
        const double stallMs = stalls.longestStallMs();
        const double residentGrowthMiB = double(halden::test::residentKiB() - residentBefore) / 1024.0;
        out.stop();
        QVERIFY2(settled, qPrintable(out.lines().join('\n')));

        printFigure(QStringLiteral("longest UI stall"), stallMs, "ms", stallLimitMs);
        if (residentSizeIsMeaningful)
            printFigure(QStringLiteral("RSS growth"), residentGrowthMiB, "MiB", runGrowthLimitMiB);
        const QStringList lines = out.lines();
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.startsWith(expectedLine); }),
                 qPrintable(lines.join('\n')));
        if (Fault(fault) == Fault::agentClosesMidBody) {
            const QList<halden::test::ReceivedRequest> requests = fixture_->agentServer().requests();
            QCOMPARE(std::count_if(requests.begin(), requests.end(),
                                   [](const auto &request) { return request.path == "/info"; }),
                     1);
        }
        QCOMPARE(helper.isDone(), expectDone);
        QCOMPARE(helper.status(), expectedStatus);
        if (residentSizeIsMeaningful)
            QVERIFY2(residentGrowthMiB < runGrowthLimitMiB, qPrintable(QString::number(residentGrowthMiB)));
    }

    // A trace receiver that hangs or fails never reaches the window: the run ends as usual, a
    // burst of spans waits in the queue's bounded memory, and shutting down gives up on the
    // receiver.
    void failingTraceReceiverLeavesTheWindowAlone_data()
    {
        QTest::addColumn<bool>("hangs");
        QTest::newRow("receiver that never answers") << true;
        QTest::newRow("receiver answering 500") << false;
    }
    void failingTraceReceiverLeavesTheWindowAlone()
    {
        QFETCH(bool, hangs);
        answerEverything();
        answerIngress("/v1/traces", hangs ? LocalHttpServer::Answer::delayed(10min)
                                          : LocalHttpServer::Answer::withStatus(500));
        using namespace halden::telemetry;
        const InstrumentationScope scope{QStringLiteral("halden-helper"), QStringLiteral("1.0.0")};
        auto exporter = std::make_unique<OtlpHttpExporter>(OtlpHttpOptions{
            .endpoint = fixture_->ingressServer().url(QStringLiteral("/v1/traces")),
            .headers = {},
            // A hanging export outlasts the burst, so its drop count does not depend on speed.
            .timeout = hangs ? 30s : 300ms,
            .initialBackoff = 10ms,
        });
        BatchOptions batching;
        batching.scheduleDelay = 20ms;
        auto processor =
            std::make_shared<BatchSpanProcessor>(std::move(exporter), Resource{}, scope, batching);
        auto provider = std::make_shared<TracerProvider>(processor, Resource{});
        setTracerProvider(provider);

        StdoutCapture out;
        Helper helper(fixture_->clients(), options());
        StallMonitor stalls;
        helper.startInitRun();
        const bool settled = settles(helper);
        out.stop();
        QVERIFY2(settled, qPrintable(out.lines().join('\n')));
        QVERIFY(helper.isDone());
        QCOMPARE(helper.status(), QStringLiteral("Your device is compliant"));
        // The run's spans reached the receiver (and got no useful answer).
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QList<LocalHttpServer::Request> requests = fixture_->ingressServer().requests();
                return std::any_of(requests.begin(), requests.end(),
                                   [](const auto &request) { return request.target == "/v1/traces"; });
            },
            5000));
        const double runStallMs = stalls.longestStallMs();

        // A burst of 10,000 spans ended on the UI thread.
        const long residentBefore = halden::test::residentKiB();
        stalls.restart();
        constexpr int burst = 10000;
        for (int i = 0; i < burst; ++i) {
            SpanPtr span = tracer().spanBuilder(QStringLiteral("burst")).startSpan();
            span->setAttribute(QStringLiteral("temporary.id"), QStringLiteral("tmp-%1").arg(i));
            span->end();
        }
        QTest::qWait(50);
        const double burstStallMs = stalls.longestStallMs();
        const uint64_t dropped = processor->droppedSpanCount();
        const double residentGrowthMiB = double(halden::test::residentKiB() - residentBefore) / 1024.0;
        provider->shutdown(2s);

        printFigure(QStringLiteral("longest UI stall during the run"), runStallMs, "ms", stallLimitMs);
        printFigure(QStringLiteral("longest UI stall around a burst of %1 spans").arg(burst), burstStallMs,
                    "ms", stallLimitMs);
        if (residentSizeIsMeaningful)
            printFigure(QStringLiteral("RSS growth after the burst"), residentGrowthMiB, "MiB",
                        burstGrowthLimitMiB);
        // The queue's byte budget holds the whole burst, whether or not the receiver answers.
        QCOMPARE(dropped, uint64_t(0));
        if (residentSizeIsMeaningful)
            QVERIFY2(residentGrowthMiB < burstGrowthLimitMiB, qPrintable(QString::number(residentGrowthMiB)));
    }
};

QTEST_MAIN(FaultsTest)
#include "tst_faults.moc"
