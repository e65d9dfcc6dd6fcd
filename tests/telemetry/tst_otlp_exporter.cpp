// The OTLP/HTTP exporter against a real receiver on 127.0.0.1: the body's OTLP JSON shape, how
// each scripted answer ends, the header variables, and setupTelemetry end to end.

#include "LocalHttpServer.h"
#include "StdoutCapture.h"
#include "telemetry/OtlpHttpExporter.h"
#include "telemetry/OtlpJson.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

using namespace halden;
using namespace halden::telemetry;
using namespace std::chrono_literals;
using halden::test::LocalHttpServer;
using Json = nlohmann::json;
using Answers = QList<LocalHttpServer::Answer>;

// Json has no QTest string form; its dump goes into the failure message.
#define JSON_COMPARE(actual, expected)                                                                       \
    QVERIFY2(Json(actual) == Json(expected), (Json(actual).dump() + " != " + Json(expected).dump()).c_str())

Q_DECLARE_METATYPE(HeaderList)
Q_DECLARE_METATYPE(ExportResult)

namespace {

const InstrumentationScope scope{QStringLiteral("halden-helper"), QStringLiteral("1.0.0")};

std::vector<SpanData> twoSpans()
{
    SpanData root;
    root.traceId = QByteArray::fromHex("0af7651916cd43dd8448eb211c80319c");
    root.spanId = QByteArray::fromHex("b7ad6b7169203331");
    root.name = QStringLiteral("fetchStatus");
    root.startTimeUnixNano = 1700000000123456789;
    root.endTimeUnixNano = 1700000000223456789;
    root.attributes = {{QStringLiteral("temporary.id"), QStringLiteral("t-\"1\"\n\u00e9\U0001F600")},
                       {QStringLiteral("has.updates"), true},
                       {QStringLiteral("count"), qint64(9007199254740993)}};
    root.events = {{QStringLiteral("exception"),
                    1700000000200000000,
                    {{QStringLiteral("exception.type"), QStringLiteral("AgentAPIError")},
                     {QStringLiteral("exception.escaped"), false},
                     {QStringLiteral("exception.message"), QStringLiteral("down")}}}};
    root.status = StatusCode::Error;
    root.statusMessage = QStringLiteral("down");

    SpanData child;
    child.traceId = root.traceId;
    child.spanId = QByteArray::fromHex("00f067aa0ba902b7");
    child.parentSpanId = root.spanId;
    child.name = QStringLiteral("GET");
    child.kind = SpanKind::Client;
    child.startTimeUnixNano = 1700000000130000000;
    child.endTimeUnixNano = 1700000000140000000;
    return {root, child};
}

Resource testResource()
{
    return Resource{{{QStringLiteral("service.name"), QStringLiteral("com.norvik.halden.helper")}}};
}

std::optional<Json> attribute(const Json &attributes, const std::string &key)
{
    for (const Json &entry : attributes) {
        if (entry.at("key") == key)
            return entry.at("value");
    }
    return std::nullopt;
}

OtlpHttpExporter exporterFor(const QUrl &endpoint, std::chrono::milliseconds timeout = 3s)
{
    return OtlpHttpExporter(OtlpHttpOptions{
        .endpoint = endpoint, .headers = {{"x-api-key", "k-1"}}, .timeout = timeout, .initialBackoff = 20ms});
}

ExportResult exportTwoSpans(OtlpHttpExporter &exporter)
{
    const std::vector<SpanData> spans = twoSpans();
    return exporter.exportSpans(spans, testResource(), scope, std::chrono::steady_clock::now() + 30s);
}

} // namespace

class TestOtlpExporter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bodyIsGzippedOtlpJson()
    {
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::json(200, "{}"); });
        OtlpHttpExporter exporter = exporterFor(server.url(QStringLiteral("/v1/traces")));
        QCOMPARE(exportTwoSpans(exporter), ExportResult::Success);

        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        const LocalHttpServer::Request &request = requests[0];
        QCOMPARE(request.method, "POST");
        QCOMPARE(request.target, "/v1/traces");
        QCOMPARE(request.header("Content-Type"), "application/json");
        QCOMPARE(request.header("Content-Encoding"), "gzip");
        QCOMPARE(request.header("x-api-key"), "k-1");
        const QByteArray body = request.decodedBody();
        QVERIFY(!body.isEmpty());
        const Json json = Json::parse(body.toStdString());

        const Json &resourceSpans = json.at("resourceSpans").at(0);
        JSON_COMPARE(
            attribute(resourceSpans.at("resource").at("attributes"), "service.name")->at("stringValue"),
            "com.norvik.halden.helper");
        const Json &scopeSpans = resourceSpans.at("scopeSpans").at(0);
        JSON_COMPARE(scopeSpans.at("scope"), Json({{"name", "halden-helper"}, {"version", "1.0.0"}}));

        const Json &root = scopeSpans.at("spans").at(0);
        JSON_COMPARE(root.at("traceId"), "0af7651916cd43dd8448eb211c80319c");
        JSON_COMPARE(root.at("spanId"), "b7ad6b7169203331");
        QVERIFY(!root.contains("parentSpanId"));
        JSON_COMPARE(root.at("name"), "fetchStatus");
        JSON_COMPARE(root.at("kind"), 1);
        JSON_COMPARE(root.at("startTimeUnixNano"), "1700000000123456789");
        JSON_COMPARE(root.at("endTimeUnixNano"), "1700000000223456789");
        JSON_COMPARE(root.at("flags"), 1);
        const Json &attributes = root.at("attributes");
        QCOMPARE(attribute(attributes, "temporary.id")->at("stringValue").get<std::string>(),
                 QStringLiteral("t-\"1\"\n\u00e9\U0001F600").toStdString());
        JSON_COMPARE(*attribute(attributes, "has.updates"), Json({{"boolValue", true}}));
        JSON_COMPARE(*attribute(attributes, "count"), Json({{"intValue", "9007199254740993"}}));
        const Json &event = root.at("events").at(0);
        JSON_COMPARE(event.at("name"), "exception");
        JSON_COMPARE(event.at("timeUnixNano"), "1700000000200000000");
        JSON_COMPARE(*attribute(event.at("attributes"), "exception.escaped"), Json({{"boolValue", false}}));
        JSON_COMPARE(attribute(event.at("attributes"), "exception.type")->at("stringValue"), "AgentAPIError");
        JSON_COMPARE(root.at("status"), Json({{"code", 2}, {"message", "down"}}));

        const Json &child = scopeSpans.at("spans").at(1);
        JSON_COMPARE(child.at("parentSpanId"), "b7ad6b7169203331");
        JSON_COMPARE(child.at("kind"), 3);
        JSON_COMPARE(child.at("status"), Json::object());
        JSON_COMPARE(child.at("events"), Json::array());
    }

    void answers_data()
    {
        using Answer = LocalHttpServer::Answer;
        QTest::addColumn<Answers>("answers"); // the last one repeats
        QTest::addColumn<ExportResult>("result");
        QTest::addColumn<int>("minRequests");
        QTest::addColumn<int>("maxRequests");

        QTest::newRow("200 with empty body succeeds")
            << Answers{Answer::withStatus(200)} << ExportResult::Success << 1 << 1;
        QTest::newRow("partial success is success, not retried")
            << Answers{Answer::json(200, R"({"partialSuccess":{}})")} << ExportResult::Success << 1 << 1;
        QTest::newRow("400 is final") << Answers{Answer::json(400, "{}")} << ExportResult::Failure << 1 << 1;
        QTest::newRow("500 is final") << Answers{Answer::withStatus(500)} << ExportResult::Failure << 1 << 1;
        QTest::newRow("429 then 200 retries")
            << Answers{Answer::withStatus(429), Answer::withStatus(200)} << ExportResult::Success << 2 << 2;
        QTest::newRow("502 and 504 are retried")
            << Answers{Answer::withStatus(502), Answer::withStatus(504), Answer::withStatus(200)}
            << ExportResult::Success << 3 << 3;
        QTest::newRow("always 503 retries until the time-out")
            << Answers{Answer::withStatus(503)} << ExportResult::Failure << 3 << 100;
        QTest::newRow("Retry-After beyond the time-out gives up at once")
            << Answers{Answer::withHeader(503, "Retry-After", "3600")} << ExportResult::Failure << 1 << 1;
        QTest::newRow("closed without answer is retried")
            << Answers{Answer::close(), Answer::withStatus(200)} << ExportResult::Success << 2 << 2;
    }

    void answers()
    {
        QFETCH(Answers, answers);
        QFETCH(ExportResult, result);
        QFETCH(int, minRequests);
        QFETCH(int, maxRequests);
        std::atomic_int served = 0;
        LocalHttpServer server(
            [&](const auto &) { return answers.value(std::min<int>(served++, answers.size() - 1)); });
        OtlpHttpExporter exporter = exporterFor(server.url(QStringLiteral("/v1/traces")), 1500ms);
        QCOMPARE(exportTwoSpans(exporter), result);
        QVERIFY2(served >= minRequests && served <= maxRequests, qPrintable(QString::number(served)));
    }

    void retryAfterIsHonoured()
    {
        using Answer = LocalHttpServer::Answer;
        std::atomic_int served = 0;
        LocalHttpServer server([&](const auto &) {
            return served++ == 0 ? Answer::withHeader(503, "Retry-After", "1") : Answer::withStatus(200);
        });
        OtlpHttpExporter exporter = exporterFor(server.url(QStringLiteral("/v1/traces")));
        QCOMPARE(exportTwoSpans(exporter), ExportResult::Success);
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[1].receivedAt - requests[0].receivedAt >= 950ms);
        QCOMPARE(requests[1].decodedBody(), requests[0].decodedBody());
    }

    void connectionRefusedFailsWithinTheTimeout()
    {
        const QUrl endpoint(
            QStringLiteral("http://127.0.0.1:%1/v1/traces").arg(LocalHttpServer::unusedPort()));
        OtlpHttpExporter exporter = exporterFor(endpoint, 500ms);
        QCOMPARE(exportTwoSpans(exporter), ExportResult::Failure);
    }

    // At shutdown nobody waits for the network to come back: a refused connection ends the
    // export at once (also one pausing before its next try), while answers that ask for a retry
    // are still retried. Bounds are far below the 30 s time-out, so they only prove "not hung".
    void finalFlush_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("beginWhilePausing");
        QTest::newRow("a refused connection is final") << true << false;
        QTest::newRow("a pause after a refused connection ends when the final flush begins") << true << true;
        QTest::newRow("503 is still retried during the final flush") << false << false;
    }

    void finalFlush()
    {
        QFETCH(bool, refused);
        QFETCH(bool, beginWhilePausing);
        using Answer = LocalHttpServer::Answer;
        std::atomic_int served = 0;
        LocalHttpServer server(
            [&](const auto &) { return served++ == 0 ? Answer::withStatus(503) : Answer::withStatus(200); });
        const QUrl endpoint =
            refused ? QUrl(QStringLiteral("http://127.0.0.1:%1/v1/traces").arg(LocalHttpServer::unusedPort()))
                    : server.url(QStringLiteral("/v1/traces"));
        OtlpHttpExporter exporter(
            OtlpHttpOptions{.endpoint = endpoint, .headers = {}, .timeout = 30s, .initialBackoff = 10s});
        if (!beginWhilePausing)
            exporter.beginFinalFlush();
        std::thread finisher;
        if (beginWhilePausing)
            finisher = std::thread([&] {
                std::this_thread::sleep_for(300ms);
                exporter.beginFinalFlush();
            });
        QElapsedTimer clock;
        clock.start();
        const ExportResult result = exportTwoSpans(exporter);
        if (finisher.joinable())
            finisher.join();
        QCOMPARE(result, refused ? ExportResult::Failure : ExportResult::Success);
        if (refused)
            QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        else
            QCOMPARE(served.load(), 2);
    }

    // The shutdown action is bounded as a whole, even against an ingress that never answers.
    void shutdownActionIsBounded()
    {
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::delayed(20s); });
        test::StdoutCapture capture;
        const std::function<void()> shutdownAction = setupTelemetry(server.url(QStringLiteral("/v1/traces")));
        tracer().spanBuilder(QStringLiteral("init run")).startSpan()->end();
        QElapsedTimer clock;
        clock.start();
        shutdownAction();
        const qint64 elapsed = clock.elapsed();
        capture.stop();
        setTracerProvider(nullptr);
        QCOMPARE(server.requestCount(), 1);
        qInfo("shutdown action against a silent ingress: %lld ms", static_cast<long long>(elapsed));
        QVERIFY2(elapsed < 8000, qPrintable(QString::number(elapsed)));
    }

    void abortEndsARunningExport()
    {
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::delayed(20s); });
        OtlpHttpExporter exporter = exporterFor(server.url(QStringLiteral("/v1/traces")), 30s);
        std::thread aborter([&] {
            while (server.requestCount() == 0)
                std::this_thread::sleep_for(5ms);
            exporter.abort();
        });
        QCOMPARE(exportTwoSpans(exporter), ExportResult::Failure);
        aborter.join();
        QCOMPARE(exportTwoSpans(exporter), ExportResult::Failure); // later exports fail at once
        QCOMPARE(server.requestCount(), 1);
    }

    void headerList_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<HeaderList>("headers");

        QTest::newRow("empty list") << QByteArray() << HeaderList{};
        QTest::newRow("pairs in order") << QByteArray("a=1,b=2") << HeaderList{{"a", "1"}, {"b", "2"}};
        QTest::newRow("spaces and tabs trimmed around separators")
            << QByteArray(" a \t= 1 ,\tb=2\t") << HeaderList{{"a", "1"}, {"b", "2"}};
        QTest::newRow("split at the first equals sign")
            << QByteArray("auth=k=v==") << HeaderList{{"auth", "k=v=="}};
        QTest::newRow("value percent-decoded") << QByteArray("Authorization=Basic%20dXNlcg%3D%3D")
                                               << HeaderList{{"Authorization", "Basic dXNlcg=="}};
        QTest::newRow("plus is not a space") << QByteArray("a=x+y") << HeaderList{{"a", "x+y"}};
        QTest::newRow("empty value kept") << QByteArray("a=") << HeaderList{{"a", ""}};
        QTest::newRow("entry without equals dropped") << QByteArray("novalue,a=1") << HeaderList{{"a", "1"}};
        QTest::newRow("empty key dropped") << QByteArray("=v,a=1") << HeaderList{{"a", "1"}};
        QTest::newRow("key that is no token dropped") << QByteArray("a b=1,c=2") << HeaderList{{"c", "2"}};
        QTest::newRow("truncated percent escape dropped")
            << QByteArray("a=x%2,b=2") << HeaderList{{"b", "2"}};
        QTest::newRow("non-hex percent escape dropped") << QByteArray("a=x%zz,b=2") << HeaderList{{"b", "2"}};
        QTest::newRow("decoded line break dropped")
            << QByteArray("a=x%0D%0AHost:%20evil,b=2") << HeaderList{{"b", "2"}};
        QTest::newRow("empty entries skipped") << QByteArray(",,a=1,") << HeaderList{{"a", "1"}};
        QTest::newRow("later duplicate wins") << QByteArray("a=1,A=2") << HeaderList{{"A", "2"}};
    }

    void headerList()
    {
        QFETCH(QByteArray, list);
        QFETCH(HeaderList, headers);
        QCOMPARE(parseOtlpHeaders(list), headers);
    }

    void framingHeadersAreRefusedByName_data()
    {
        QTest::addColumn<QByteArray>("key");
        for (const char *key : {"Content-Length", "transfer-encoding", "HOST", "Connection",
                                "content-Encoding", "Content-Type"})
            QTest::newRow(key) << QByteArray(key);
    }

    void framingHeadersAreRefusedByName()
    {
        QFETCH(QByteArray, key);
        test::StdoutCapture capture;
        const HeaderList headers = parseOtlpHeaders("a=1," + key + "=secret%20value,b=2");
        capture.stop();
        QCOMPARE(headers, (HeaderList{{"a", "1"}, {"b", "2"}}));
        QCOMPARE(capture.lines(),
                 QStringList{QStringLiteral("OTLP headers: refused the header \"%1\": the exporter sets it")
                                 .arg(QString::fromLatin1(key))});
    }

    void refusedFramingHeaderLeavesTheRequestWhole()
    {
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::json(200, "{}"); });
        qputenv("OTEL_EXPORTER_OTLP_HEADERS", "Content-Length=5,Host=elsewhere.test,api-key=k");
        test::StdoutCapture capture;
        HeaderList headers = otlpHeadersFromEnvironment();
        capture.stop();
        qunsetenv("OTEL_EXPORTER_OTLP_HEADERS");
        OtlpHttpExporter exporter(OtlpHttpOptions{.endpoint = server.url(QStringLiteral("/v1/traces")),
                                                  .headers = std::move(headers),
                                                  .timeout = 3s});
        QCOMPARE(exportTwoSpans(exporter), ExportResult::Success);

        const LocalHttpServer::Request request = server.requests().value(0);
        QCOMPARE(request.header("api-key"), "k");
        QCOMPARE(request.header("Host"), "127.0.0.1:" + QByteArray::number(server.port()));
        QVERIFY(!request.decodedBody().isEmpty());
        QCOMPARE(capture.lines().size(), 2);
    }

    void tracesVariableWinsPerKey()
    {
        qputenv("OTEL_EXPORTER_OTLP_HEADERS", "api-key=general,tenant=t1");
        qputenv("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "API-KEY=traces");
        QCOMPARE(otlpHeadersFromEnvironment(), (HeaderList{{"tenant", "t1"}, {"API-KEY", "traces"}}));
        qputenv("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "");
        QCOMPARE(otlpHeadersFromEnvironment(), (HeaderList{{"api-key", "general"}, {"tenant", "t1"}}));
        qunsetenv("OTEL_EXPORTER_OTLP_HEADERS");
        qunsetenv("OTEL_EXPORTER_OTLP_TRACES_HEADERS");
        QVERIFY(otlpHeadersFromEnvironment().isEmpty());
    }

    void retryAfterValues_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("milliseconds"); // -1: none
        QTest::newRow("delta seconds") << QByteArray("2") << qint64(2000);
        QTest::newRow("zero") << QByteArray(" 0 ") << qint64(0);
        QTest::newRow("HTTP date ahead") << QByteArray("Tue, 01 Jan 2030 00:00:30 GMT") << qint64(30000);
        QTest::newRow("HTTP date passed") << QByteArray("Mon, 31 Dec 2029 23:59:00 GMT") << qint64(0);
        QTest::newRow("negative is no value") << QByteArray("-1") << qint64(-1);
        QTest::newRow("garbage is no value") << QByteArray("soon") << qint64(-1);
    }

    void retryAfterValues()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, milliseconds);
        const QDateTime now(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
        const auto parsed = parseRetryAfter(value, now);
        QCOMPARE(parsed ? parsed->count() : -1, milliseconds);
    }

    void gzipRoundTrips_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("copies");
        QTest::newRow("stored, no compression") << 0 << 1;
        QTest::newRow("fastest level") << 1 << 1;
        QTest::newRow("exporter's level, small body") << otlpGzipLevel << 1;
        // Several hundred kilobytes: more than one deflate block, as a full batch makes.
        QTest::newRow("exporter's level, full-batch body") << otlpGzipLevel << 512;
        QTest::newRow("highest level") << 12 << 64;
    }

    void gzipRoundTrips()
    {
        QFETCH(int, level);
        QFETCH(int, copies);
        std::vector<SpanData> spans;
        for (int i = 0; i < copies; ++i)
            std::ranges::move(twoSpans(), std::back_inserter(spans));
        const std::string json = encodeOtlpJson(spans, testResource(), scope);
        const QByteArray body = gzipCompress(json, level);
        QCOMPARE(body.left(2), QByteArray("\x1f\x8b"));
        QCOMPARE(LocalHttpServer::gunzip(body).toStdString(), json);
    }

    // The exporter's encoder keeps its buffers from batch to batch: a small batch after a large
    // one (one past the kept buffer size, whose buffers are then released) comes out as it would
    // from a fresh encoder, with nothing left over from the large one.
    void reusedEncoderMatchesAFreshOne()
    {
        const std::vector<SpanData> large = [] {
            std::vector<SpanData> spans;
            for (int i = 0; i < 2000; ++i)
                std::ranges::move(twoSpans(), std::back_inserter(spans));
            return spans;
        }();
        const std::vector<SpanData> small = twoSpans();
        QVERIFY(encodeOtlpJson(large, testResource(), scope).size() > OtlpBodyEncoder::keptBufferBytes);
        OtlpBodyEncoder encoder(otlpGzipLevel);
        for (const std::vector<SpanData> *batch : {&small, &large, &small, &small, &large}) {
            const std::string expected = encodeOtlpJson(*batch, testResource(), scope);
            const std::string_view json = encoder.encode(*batch, testResource(), scope);
            QCOMPARE(std::string(json), expected);
            const QByteArray body = encoder.gzip(json);
            QCOMPARE(body, gzipCompress(expected, otlpGzipLevel));
            QCOMPARE(LocalHttpServer::gunzip(body).toStdString(), expected);
        }
    }

    void setupTelemetryExportsToTheEndpointAndShutsDownOnce()
    {
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::json(200, "{}"); });
        qputenv("OTEL_EXPORTER_OTLP_HEADERS", "x-secret=s3cr3t%21");
        // An escaped slash stays escaped, in the line and on the wire.
        const QUrl endpoint = server.url(QStringLiteral("/api%2Fv1/traces"));
        QUrl withCredentials = endpoint;
        withCredentials.setUserInfo(QStringLiteral("user:secret"));
        std::function<void()> shutdownAction;
        test::StdoutCapture capture;
        shutdownAction = setupTelemetry(withCredentials);
        {
            auto [span, context] = tracer().startActive(QStringLiteral("init run"), Context{});
            span->end();
        }
        shutdownAction();
        shutdownAction();
        tracer().spanBuilder(QStringLiteral("after shutdown")).startSpan()->end();
        const QStringList lines = capture.lines();
        qunsetenv("OTEL_EXPORTER_OTLP_HEADERS");
        setTracerProvider(nullptr);

        // Credentials in the URL are never printed.
        QCOMPARE(lines, QStringList{QStringLiteral("sending telemetry to http://127.0.0.1:%1/api%2Fv1/traces")
                                        .arg(endpoint.port())});
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].target, "/api%2Fv1/traces");
        QCOMPARE(requests[0].header("x-secret"), "s3cr3t!");
        const Json json = Json::parse(requests[0].decodedBody().toStdString());
        const Json &resource = json.at("resourceSpans").at(0).at("resource").at("attributes");
        JSON_COMPARE(attribute(resource, "service.name")->at("stringValue"), "com.norvik.halden.helper");
        JSON_COMPARE(attribute(resource, "telemetry.sdk.language")->at("stringValue"), "cpp");
        QVERIFY(attribute(resource, "telemetry.sdk.name")->at("stringValue") != "opentelemetry");
        for (const char *key : {"service.version", "telemetry.sdk.version", "os.type", "os.description",
                                "os.version", "host.name", "host.arch"})
            QVERIFY2(attribute(resource, key).has_value(), key);
        QVERIFY(!attribute(resource, "device.id"));
        const Json &spans = json.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans");
        QCOMPARE(spans.size(), size_t(1));
        JSON_COMPARE(spans.at(0).at("name"), "init run");
    }
};

QTEST_MAIN(TestOtlpExporter)
#include "tst_otlp_exporter.moc"
