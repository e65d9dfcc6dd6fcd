// The OTLP/HTTP exporter: the body's OTLP JSON shape and how each answer ends, through a transport
// that captures the request; the real transport and setupTelemetry against a receiver on
// 127.0.0.1; the header variables.

#include "LocalHttpServer.h"
#include "StdoutCapture.h"
#include "telemetry/OtlpHttpExporter.h"
#include "telemetry/OtlpJson.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

using namespace halden;
using namespace halden::telemetry;
using namespace std::chrono_literals;
using halden::test::LocalHttpServer;
using Json = nlohmann::json;
using Answers = QList<LocalHttpServer::Answer>;
using Outcomes = QList<PostOutcome>;

// Json has no QTest string form; its dump goes into the failure message.
#define JSON_COMPARE(actual, expected)                                                                       \
    QVERIFY2(Json(actual) == Json(expected), (Json(actual).dump() + " != " + Json(expected).dump()).c_str())

// Lets QTest carry these types in data columns and QFETCH, which the data-driven tests below use
// for header lists, export results and transport outcomes.
Q_DECLARE_METATYPE(HeaderList)
Q_DECLARE_METATYPE(ExportResult)
Q_DECLARE_METATYPE(PostOutcome)

namespace {

// The one instrumentation scope every export here uses; bodyIsGzippedOtlpJson expects exactly this
// name and version under the body's scope key.
const InstrumentationScope scope{QStringLiteral("halden-helper"), QStringLiteral("1.0.0")};

// Builds a two-span trace, a root and its client child, with every field the encoder has to get
// right: hex ids, nanosecond times, typed attributes, an event and an error status.
std::vector<SpanData> twoSpans()
{
    SpanData root;
    root.traceId = QByteArray::fromHex("0af7651916cd43dd8448eb211c80319c");
    root.spanId = QByteArray::fromHex("b7ad6b7169203331");
    root.name = QStringLiteral("fetchStatus");
    root.startTimeUnixNano = 1700000000123456789;
    root.endTimeUnixNano = 1700000000223456789;
    // The string attribute mixes an escaped quote, a line break, a two-byte and a four-byte UTF-8
    // character so the JSON escaping and encoding are checked end to end; the integer attribute is
    // chosen large enough that the body has to carry it as a decimal string, as
    // bodyIsGzippedOtlpJson then checks digit for digit.
    root.attributes = {{QStringLiteral("temporary.id"), QStringLiteral("t-\"1\"\n\u00e9\U0001F600")},
                       {QStringLiteral("has.updates"), true},
                       {QStringLiteral("count"), qint64(9007199254740993)}};
    root.events = {{QStringLiteral("exception"),
                    1700000000200000000,
                    {{QStringLiteral("exception.type"), QStringLiteral("AgentAPIError")},
                     {QStringLiteral("exception.escaped"), false},
                     {QStringLiteral("exception.message"), QStringLiteral("down")}}}};
    // An error status with a message; the test expects it as code 2 with that message, while the
    // child, whose status is left at its default, comes out as an empty object.
    root.status = StatusCode::Error;
    root.statusMessage = QStringLiteral("down");

    SpanData child;
    child.traceId = root.traceId;
    child.spanId = QByteArray::fromHex("00f067aa0ba902b7");
    // The child shares the root's trace id and names the root as its parent; the root has no
    // parent, so its JSON must leave parentSpanId out entirely.
    child.parentSpanId = root.spanId;
    child.name = QStringLiteral("GET");
    child.kind = SpanKind::Client;
    child.startTimeUnixNano = 1700000000130000000;
    child.endTimeUnixNano = 1700000000140000000;
    return {root, child};
}

// The resource carries only service.name, so any other resource attribute seen in a body comes
// from setupTelemetry, not from this helper.
Resource testResource()
{
    return Resource{{{QStringLiteral("service.name"), QStringLiteral("com.norvik.halden.helper")}}};
}

// Scans an OTLP attribute list, a JSON array of key/value objects, and returns the value object of
// the first entry with that key, or nullopt when none has it; callers dereference it directly, so
// an absent key is only safe where the test expects presence.
std::optional<Json> attribute(const Json &attributes, const std::string &key)
{
    for (const Json &entry : attributes) {
        if (entry.at("key") == key)
            return entry.at("value");
    }
    return std::nullopt;
}

// Keeps every request instead of sending it and answers each with the next scripted outcome (the
// last one repeats). `hold`: a post waits until it is cancelled or out of time.
class CapturingTransport final : public OtlpTransport {
public:
    // One captured post, with the moment it arrived, so tests can measure the pause between a try
    // and its retry.
    struct Request {
        QUrl endpoint;
        HeaderList headers;
        QByteArray body;
        std::chrono::steady_clock::time_point at;
    };

    // outcomes is the script for successive posts; with hold set, each post blocks instead of
    // answering, which is how abortEndsARunningExport gets a post that is still under way.
    explicit CapturingTransport(Outcomes outcomes, bool hold = false)
        : outcomes_(std::move(outcomes)), hold_(hold)
    {
    }

    // Runs on the exporter's thread while tests read requests() from theirs, so every access to
    // the shared state is under mutex_.
    PostOutcome post(const QUrl &endpoint, const HeaderList &headers, const QByteArray &body,
                     std::chrono::steady_clock::time_point deadline) override
    {
        std::unique_lock lock(mutex_);
        // Once cancelled, the transport stays cancelled: later posts return the empty outcome at
        // once and are not recorded, so the request count stops growing.
        if (cancelled_)
            return {};
        requests_.push_back({endpoint, headers, body, std::chrono::steady_clock::now()});
        if (hold_) {
            // The predicate makes the wait end on a cancel that came before the wait began and
            // ignore spurious wakeups; whether woken by cancel or by the deadline, the post
            // returns the empty outcome, neither status nor failed connection.
            cancelledOrLate_.wait_until(lock, deadline, [&] { return cancelled_; });
            return {};
        }
        // Picks the outcome for this request, clamped to the last one: with {429, 200}, the first
        // post has index min(0, 1) = 0 and gets 429, the second and third get index 1 and answer
        // 200. An empty script gives index -1, and QList::value then returns a default
        // PostOutcome.
        return outcomes_.value(std::min<qsizetype>(qsizetype(requests_.size()) - 1, outcomes_.size() - 1));
    }
    // Sets the sticky flag and wakes any held post; the exporter's abort is expected to reach the
    // transport through here.
    void cancel() override
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        cancelledOrLate_.notify_all();
    }
    void close() override {}

    // Returns a copy taken under the lock, so a caller can inspect it while the exporter keeps
    // posting.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // The script is fixed at construction and only read, by index, in post.
    const Outcomes outcomes_;
    const bool hold_;
    mutable std::mutex mutex_;
    std::condition_variable cancelledOrLate_;
    bool cancelled_ = false;
    std::vector<Request> requests_;
};

// An answered post: the given HTTP status, an optional raw Retry-After value, and no connection
// failure.
PostOutcome status(int code, QByteArray retryAfter = {})
{
    return PostOutcome{code, std::move(retryAfter), false};
}

// No status and the failure flag set, as the real transport reports a refused or dropped
// connection in realTransportOutcomes.
const PostOutcome connectionFailed{std::nullopt, {}, true};

// A fixed https endpoint that is never contacted; the capturing transport only records it, and
// bodyIsGzippedOtlpJson checks it arrives unchanged.
const QUrl endpoint(QStringLiteral("https://ingress.example/v1/traces"));

// An exporter posting through `transport`, which the test keeps a pointer to.
std::unique_ptr<OtlpHttpExporter> capturingExporter(CapturingTransport *&transport, Outcomes outcomes,
                                                    std::chrono::milliseconds timeout = 3s, bool hold = false,
                                                    std::chrono::milliseconds initialBackoff = 20ms)
{
    // The exporter takes ownership of the transport; the raw pointer handed back through the
    // reference stays valid only as long as the returned exporter lives, which in each test is the
    // whole test body.
    auto owned = std::make_unique<CapturingTransport>(std::move(outcomes), hold);
    transport = owned.get();
    // The small default initial backoff keeps the retry rows of answers quick; finalFlush passes
    // 10 s instead so that any pause it takes would stand out.
    return std::make_unique<OtlpHttpExporter>(OtlpHttpOptions{.endpoint = endpoint,
                                                              .headers = {{"x-api-key", "k-1"}},
                                                              .timeout = timeout,
                                                              .initialBackoff = initialBackoff},
                                              std::move(owned));
}

// The 30 s deadline passed here is far beyond the exporter time-outs the tests set, so in most
// rows it is the exporter's own time-out that ends a run of retries.
ExportResult exportTwoSpans(OtlpHttpExporter &exporter)
{
    const std::vector<SpanData> spans = twoSpans();
    return exporter.exportSpans(spans, testResource(), scope, std::chrono::steady_clock::now() + 30s);
}

// Header names compare case-insensitively, as in HTTP; returns the first match's value, or an
// empty array when the header is missing.
QByteArray header(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

} // namespace

// Covers the exporter in layers: body encoding and retry rules through CapturingTransport, the Qt
// transport and setupTelemetry against LocalHttpServer on the loopback address, and the pure
// helpers for header lists, Retry-After and gzip.
class TestOtlpExporter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The one row against a real receiver: what reaches it over the wire.
    void realReceiverGetsTheGzippedPost()
    {
        // The server answers every request with 200 and an empty JSON object, so the export ends
        // on its first try and exactly one request is expected.
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::json(200, "{}"); });
        OtlpHttpExporter exporter(OtlpHttpOptions{.endpoint = server.url(QStringLiteral("/v1/traces")),
                                                  .headers = {{"x-api-key", "k-1"}}});
        QCOMPARE(exportTwoSpans(exporter), ExportResult::Success);

        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        const LocalHttpServer::Request &request = requests[0];
        QCOMPARE(request.method, "POST");
        QCOMPARE(request.target, "/v1/traces");
        QCOMPARE(request.header("Content-Type"), "application/json");
        QCOMPARE(request.header("Content-Encoding"), "gzip");
        QCOMPARE(request.header("x-api-key"), "k-1");
        // decodedBody undoes the gzip content encoding, so parsing succeeding proves the
        // compressed body was well formed on the wire.
        const Json json = Json::parse(request.decodedBody().toStdString());
        QCOMPARE(json.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").size(), std::size_t(2));
    }

    void bodyIsGzippedOtlpJson()
    {
        CapturingTransport *transport = nullptr;
        // A single 200 ends the export after one post, leaving exactly one captured body to
        // inspect.
        const auto exporter = capturingExporter(transport, {status(200)});
        QCOMPARE(exportTwoSpans(*exporter), ExportResult::Success);

        const auto requests = transport->requests();
        QCOMPARE(requests.size(), std::size_t(1));
        const CapturingTransport::Request &request = requests[0];
        QCOMPARE(request.endpoint, endpoint);
        QCOMPARE(header(request.headers, "Content-Type"), "application/json");
        QCOMPARE(header(request.headers, "Content-Encoding"), "gzip");
        QCOMPARE(header(request.headers, "x-api-key"), "k-1");
        // The captured body is still compressed; an empty result here would mean it did not
        // gunzip.
        const QByteArray body = LocalHttpServer::gunzip(request.body);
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
        // The root was given no parent id, and the encoder must omit the field rather than write
        // an empty string.
        QVERIFY(!root.contains("parentSpanId"));
        JSON_COMPARE(root.at("name"), "fetchStatus");
        // The root's kind was never set and still comes out as 1, while the child set to
        // SpanKind::Client comes out as 3; in OTLP JSON these are the internal and client kinds.
        JSON_COMPARE(root.at("kind"), 1);
        // Nanosecond timestamps travel as decimal strings, as OTLP JSON encodes 64-bit integers,
        // so no digit can be lost on the way.
        JSON_COMPARE(root.at("startTimeUnixNano"), "1700000000123456789");
        JSON_COMPARE(root.at("endTimeUnixNano"), "1700000000223456789");
        JSON_COMPARE(root.at("flags"), 1);
        const Json &attributes = root.at("attributes");
        // Compared as std::string, since the JSON value has been unescaped and the UTF-8 must
        // match the original QString byte for byte.
        QCOMPARE(attribute(attributes, "temporary.id")->at("stringValue").get<std::string>(),
                 QStringLiteral("t-\"1\"\n\u00e9\U0001F600").toStdString());
        JSON_COMPARE(*attribute(attributes, "has.updates"), Json({{"boolValue", true}}));
        // The 64-bit integer attribute is wrapped as intValue with a string, the same rule as the
        // timestamps.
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
        // Default status becomes an empty object and an empty event list an empty array; both are
        // still written out rather than dropped.
        JSON_COMPARE(child.at("status"), Json::object());
        JSON_COMPARE(child.at("events"), Json::array());
    }

    // Each row scripts the transport's answers and bounds how many posts the exporter may make; a
    // range is used only where the count depends on timing.
    void answers_data()
    {
        QTest::addColumn<Outcomes>("outcomes"); // the last one repeats
        QTest::addColumn<ExportResult>("result");
        QTest::addColumn<int>("minRequests");
        QTest::addColumn<int>("maxRequests");

        QTest::newRow("200 succeeds") << Outcomes{status(200)} << ExportResult::Success << 1 << 1;
        QTest::newRow("any 2xx succeeds, not retried")
            << Outcomes{status(202)} << ExportResult::Success << 1 << 1;
        QTest::newRow("400 is final") << Outcomes{status(400)} << ExportResult::Failure << 1 << 1;
        QTest::newRow("500 is final") << Outcomes{status(500)} << ExportResult::Failure << 1 << 1;
        // Only some statuses are retried: other 4xx, 5xx and 3xx answers end the export with
        // Failure after one post.
        QTest::newRow("a redirect is final") << Outcomes{status(307)} << ExportResult::Failure << 1 << 1;
        QTest::newRow("429 then 200 retries")
            << Outcomes{status(429), status(200)} << ExportResult::Success << 2 << 2;
        QTest::newRow("502 and 504 are retried")
            << Outcomes{status(502), status(504), status(200)} << ExportResult::Success << 3 << 3;
        // With a 1.5 s time-out and a 20 ms initial backoff, repeated 503s must be retried at
        // least twice more before the exporter gives up; the upper bound only rules out retrying
        // without a pause.
        QTest::newRow("always 503 retries until the time-out")
            << Outcomes{status(503)} << ExportResult::Failure << 3 << 100;
        // The server asks for a wait of 3600 s, far past the 1.5 s time-out, so the exporter fails
        // at once rather than sleep until it runs out of time.
        QTest::newRow("Retry-After beyond the time-out gives up at once")
            << Outcomes{status(503, "3600")} << ExportResult::Failure << 1 << 1;
        QTest::newRow("a failed connection is retried")
            << Outcomes{connectionFailed, status(200)} << ExportResult::Success << 2 << 2;
        // The empty outcome is what a cancelled or timed-out post returns, and it is not retried.
        QTest::newRow("neither status nor failed connection is final")
            << Outcomes{PostOutcome{}} << ExportResult::Failure << 1 << 1;
    }

    void answers()
    {
        QFETCH(Outcomes, outcomes);
        QFETCH(ExportResult, result);
        QFETCH(int, minRequests);
        QFETCH(int, maxRequests);
        CapturingTransport *transport = nullptr;
        // Every row runs with a 1.5 s exporter time-out, which the retry rows rely on.
        const auto exporter = capturingExporter(transport, outcomes, 1500ms);
        QCOMPARE(exportTwoSpans(*exporter), result);
        const int served = int(transport->requests().size());
        // The actual post count goes into the failure message so a row that retried too often or
        // too little shows by how much.
        QVERIFY2(served >= minRequests && served <= maxRequests, qPrintable(QString::number(served)));
    }

    void retryAfterIsHonoured()
    {
        CapturingTransport *transport = nullptr;
        // The server first asks for a wait of 1 s, then succeeds.
        const auto exporter = capturingExporter(transport, {status(503, "1"), status(200)});
        QCOMPARE(exportTwoSpans(*exporter), ExportResult::Success);
        const auto requests = transport->requests();
        QCOMPARE(requests.size(), std::size_t(2));
        // 950 ms rather than 1000 leaves room for clock granularity while still proving the wait
        // was honoured and not the 20 ms backoff.
        QVERIFY(requests[1].at - requests[0].at >= 950ms);
        // A retry resends exactly the same compressed body, not a re-encoded one.
        QCOMPARE(requests[1].body, requests[0].body);
    }

    void failedConnectionsFailWithinTheTimeout()
    {
        CapturingTransport *transport = nullptr;
        // Every post fails to connect and the time-out is 500 ms; the 5 s bound only proves the
        // retry loop stops near its time-out instead of running toward the 30 s deadline.
        const auto exporter = capturingExporter(transport, {connectionFailed}, 500ms);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(exportTwoSpans(*exporter), ExportResult::Failure);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    // The transport against a real receiver: what each way a POST can end comes back as.
    void realTransportOutcomes_data()
    {
        using Answer = LocalHttpServer::Answer;
        // Rows drive Qt's transport directly, without the exporter, to pin down which PostOutcome
        // each way a POST ends produces.
        QTest::addColumn<Answers>("answers");
        QTest::addColumn<bool>("refused");
        // A row with a value here starts a thread that cancels the transport after that many
        // milliseconds.
        QTest::addColumn<int>("cancelAfterMs"); // -1: not cancelled
        QTest::addColumn<PostOutcome>("expected");

        QTest::newRow("a status with a body is that status")
            << Answers{Answer::json(200, R"({"partialSuccess":{}})")} << false << -1 << status(200);
        QTest::newRow("Retry-After comes with the status")
            << Answers{Answer::withHeader(503, "Retry-After", "7")} << false << -1 << status(503, "7");
        QTest::newRow("closed without answer is a failed connection")
            << Answers{Answer::close()} << false << -1 << connectionFailed;
        // The target is then a port where nothing listens, so the answer in this row is never
        // used.
        QTest::newRow("a refused connection is a failed connection")
            << Answers{Answer::withStatus(200)} << true << -1 << connectionFailed;
        // The server holds its answer for 20 s, past the 1.5 s deadline given to post, so the post
        // ends with the empty outcome.
        QTest::newRow("no answer by the deadline is neither")
            << Answers{Answer::delayed(20s)} << false << -1 << PostOutcome{};
        QTest::newRow("cancelled while waiting is neither")
            << Answers{Answer::delayed(20s)} << false << 200 << PostOutcome{};
    }

    void realTransportOutcomes()
    {
        QFETCH(Answers, answers);
        QFETCH(bool, refused);
        QFETCH(int, cancelAfterMs);
        QFETCH(PostOutcome, expected);
        // The handler captures the row's answers by reference; it is called once per request the
        // server receives.
        LocalHttpServer server([&](const auto &) { return answers.value(0); });
        const QUrl target =
            refused ? QUrl(QStringLiteral("http://127.0.0.1:%1/v1/traces").arg(LocalHttpServer::unusedPort()))
                    : server.url(QStringLiteral("/v1/traces"));
        QtHttpTransport transport;
        std::thread canceller;
        // The canceller runs on its own thread because post blocks the test thread until it ends.
        if (cancelAfterMs >= 0)
            canceller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
                transport.cancel();
            });
        QElapsedTimer clock;
        clock.start();
        const PostOutcome outcome =
            transport.post(target, {}, "{}", std::chrono::steady_clock::now() + 1500ms);
        // Joined before close so cancel never runs on a transport that has been closed or
        // destroyed.
        if (canceller.joinable())
            canceller.join();
        transport.close();
        QCOMPARE(outcome.status, expected.status);
        QCOMPARE(outcome.retryAfter, expected.retryAfter);
        QCOMPARE(outcome.connectionFailed, expected.connectionFailed);
        // Cancelling after 200 ms must end the post well before the 1.5 s deadline; under 1400 ms
        // shows cancel, not the deadline, ended it.
        if (cancelAfterMs >= 0)
            QVERIFY2(clock.elapsed() < 1400, qPrintable(QString::number(clock.elapsed())));
    }

    // At shutdown nobody waits for the network to come back: a refused connection ends the
    // export at once (also one pausing before its next try), while answers that ask for a retry
    // are still retried. Bounds are far below the 30 s time-out, so they only prove "not hung".
    void finalFlush_data()
    {
        // refused picks a transport that always fails to connect; otherwise it answers 503 then
        // 200.
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("beginWhilePausing");
        // With beginWhilePausing the final flush starts 300 ms into the export, while the exporter
        // is in its first pause after a refused connection.
        QTest::newRow("a refused connection is final") << true << false;
        QTest::newRow("a pause after a refused connection ends when the final flush begins") << true << true;
        QTest::newRow("503 is still retried during the final flush") << false << false;
    }

    void finalFlush()
    {
        QFETCH(bool, refused);
        QFETCH(bool, beginWhilePausing);
        CapturingTransport *transport = nullptr;
        // A 10 s initial backoff means any pause taken after a refused connection would last at
        // least 10 s, so finishing under 8 s proves the final flush skipped or cut it short.
        const auto exporter = capturingExporter(
            transport, refused ? Outcomes{connectionFailed} : Outcomes{status(503), status(200)}, 30s, false,
            10s);
        // Without a pause to interrupt, the final flush begins before the export does.
        if (!beginWhilePausing)
            exporter->beginFinalFlush();
        std::thread finisher;
        if (beginWhilePausing)
            finisher = std::thread([&] {
                std::this_thread::sleep_for(300ms);
                exporter->beginFinalFlush();
            });
        QElapsedTimer clock;
        clock.start();
        const ExportResult result = exportTwoSpans(*exporter);
        if (finisher.joinable())
            finisher.join();
        // A refused connection ends in Failure, the 503 script in Success once its retry reaches
        // the 200.
        QCOMPARE(result, refused ? ExportResult::Failure : ExportResult::Success);
        if (refused)
            QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        else
            QCOMPARE(transport->requests().size(), std::size_t(2));
    }

    // The shutdown action is bounded as a whole, even against an ingress that never answers.
    void shutdownActionIsBounded()
    {
        // An ingress that holds every answer for 20 s, well past the 8 s bound below.
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::delayed(20s); });
        // Swallows the line setupTelemetry prints about where it sends telemetry.
        test::StdoutCapture capture;
        const std::function<void()> shutdownAction = setupTelemetry(server.url(QStringLiteral("/v1/traces")));
        // Ends one span so the shutdown action has something to export and has to wait on the
        // silent server.
        tracer().spanBuilder(QStringLiteral("init run")).startSpan()->end();
        QElapsedTimer clock;
        clock.start();
        shutdownAction();
        const qint64 elapsed = clock.elapsed();
        capture.stop();
        // Clears the global tracer provider that setupTelemetry installed, so later tests do not
        // export through it.
        setTracerProvider(nullptr);
        // The exporter reached the server once and did not retry within the bounded shutdown.
        QCOMPARE(server.requestCount(), 1);
        qInfo("shutdown action against a silent ingress: %lld ms", static_cast<long long>(elapsed));
        QVERIFY2(elapsed < 8000, qPrintable(QString::number(elapsed)));
    }

    void abortEndsARunningExport()
    {
        CapturingTransport *transport = nullptr;
        // hold makes the one post block until cancelled or its deadline, keeping the export
        // running until abort is called.
        const auto exporter = capturingExporter(transport, {status(200)}, 30s, true);
        // Aborts once the post is under way, or after 10 s in any case, so the test always ends.
        std::thread aborter([&] {
            const auto giveUp = std::chrono::steady_clock::now() + 10s;
            while (transport->requests().empty() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(5ms);
            // Runs whether or not the post was seen, so a test that never posts still finishes.
            exporter->abort();
        });
        QCOMPARE(exportTwoSpans(*exporter), ExportResult::Failure);
        aborter.join();
        QCOMPARE(exportTwoSpans(*exporter), ExportResult::Failure); // later exports fail at once
        // One request in all: the second export after abort never posted.
        QCOMPARE(transport->requests().size(), std::size_t(1));
    }

    // Rows for parseOtlpHeaders: comma-separated key=value pairs with percent-encoded values,
    // where any malformed entry is dropped on its own and the rest kept.
    void headerList_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<HeaderList>("headers");

        QTest::newRow("empty list") << QByteArray() << HeaderList{};
        QTest::newRow("pairs in order") << QByteArray("a=1,b=2") << HeaderList{{"a", "1"}, {"b", "2"}};
        QTest::newRow("spaces and tabs trimmed around separators")
            << QByteArray(" a \t= 1 ,\tb=2\t") << HeaderList{{"a", "1"}, {"b", "2"}};
        // Only the first equals sign separates; later ones, as in padded values, stay in the
        // value.
        QTest::newRow("split at the first equals sign")
            << QByteArray("auth=k=v==") << HeaderList{{"auth", "k=v=="}};
        QTest::newRow("value percent-decoded") << QByteArray("Authorization=Basic%20dXNlcg%3D%3D")
                                               << HeaderList{{"Authorization", "Basic dXNlcg=="}};
        // Values are percent-decoded, not form-decoded, so a plus sign stays literal.
        QTest::newRow("plus is not a space") << QByteArray("a=x+y") << HeaderList{{"a", "x+y"}};
        QTest::newRow("empty value kept") << QByteArray("a=") << HeaderList{{"a", ""}};
        QTest::newRow("entry without equals dropped") << QByteArray("novalue,a=1") << HeaderList{{"a", "1"}};
        QTest::newRow("empty key dropped") << QByteArray("=v,a=1") << HeaderList{{"a", "1"}};
        QTest::newRow("key that is no token dropped") << QByteArray("a b=1,c=2") << HeaderList{{"c", "2"}};
        // A bad escape drops only that entry; the following pair still comes through.
        QTest::newRow("truncated percent escape dropped")
            << QByteArray("a=x%2,b=2") << HeaderList{{"b", "2"}};
        QTest::newRow("non-hex percent escape dropped") << QByteArray("a=x%zz,b=2") << HeaderList{{"b", "2"}};
        // The value decodes to text containing CR LF, which could not go into a single header
        // line, so the whole entry is dropped.
        QTest::newRow("decoded line break dropped")
            << QByteArray("a=x%0D%0AHost:%20evil,b=2") << HeaderList{{"b", "2"}};
        QTest::newRow("empty entries skipped") << QByteArray(",,a=1,") << HeaderList{{"a", "1"}};
        // Keys match case-insensitively; the later entry replaces the earlier one and keeps its
        // own spelling.
        QTest::newRow("later duplicate wins") << QByteArray("a=1,A=2") << HeaderList{{"A", "2"}};
    }

    void headerList()
    {
        QFETCH(QByteArray, list);
        QFETCH(HeaderList, headers);
        QCOMPARE(parseOtlpHeaders(list), headers);
    }

    // The names differ in case to show refusal ignores case; these are headers the exporter sets
    // itself or that frame the request.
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
        // The refused key sits between two ordinary pairs, which must both survive in order.
        const HeaderList headers = parseOtlpHeaders("a=1," + key + "=secret%20value,b=2");
        capture.stop();
        QCOMPARE(headers, (HeaderList{{"a", "1"}, {"b", "2"}}));
        // One line per refused header, naming the key but never its value, so a secret sent under
        // a refused name is not printed.
        QCOMPARE(capture.lines(),
                 QStringList{QStringLiteral("OTLP headers: refused the header \"%1\": the exporter sets it")
                                 .arg(QString::fromLatin1(key))});
    }

    void refusedFramingHeaderLeavesTheRequestWhole()
    {
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::json(200, "{}"); });
        test::StdoutCapture capture;
        // Two of the three entries are refused, each printing one line, which is why two captured
        // lines are expected below.
        HeaderList headers = parseOtlpHeaders("Content-Length=5,Host=elsewhere.test,api-key=k");
        capture.stop();
        OtlpHttpExporter exporter(OtlpHttpOptions{.endpoint = server.url(QStringLiteral("/v1/traces")),
                                                  .headers = std::move(headers),
                                                  .timeout = 3s});
        QCOMPARE(exportTwoSpans(exporter), ExportResult::Success);

        const LocalHttpServer::Request request = server.requests().value(0);
        QCOMPARE(request.header("api-key"), "k");
        // The Host the receiver sees is its own loopback address and port, not the refused value.
        QCOMPARE(request.header("Host"), "127.0.0.1:" + QByteArray::number(server.port()));
        // A forged Content-Length of 5 would have cut the body short; a non-empty decoded body
        // shows the request kept its real framing.
        QVERIFY(!request.decodedBody().isEmpty());
        QCOMPARE(capture.lines().size(), 2);
    }

    void tracesVariableWinsPerKey()
    {
        // The traces-specific list overrides the general one key by key, matching
        // case-insensitively; the overriding entry keeps its spelling and comes after the general
        // entries that remain.
        QCOMPARE(mergedOtlpHeaders("api-key=general,tenant=t1", "API-KEY=traces"),
                 (HeaderList{{"tenant", "t1"}, {"API-KEY", "traces"}}));
        QCOMPARE(mergedOtlpHeaders("api-key=general,tenant=t1", ""),
                 (HeaderList{{"api-key", "general"}, {"tenant", "t1"}}));
        QVERIFY(mergedOtlpHeaders({}, {}).isEmpty());
    }

    void retryAfterValues_data()
    {
        QTest::addColumn<QByteArray>("value");
        // The parsed wait is compared as milliseconds; -1 in a row means parseRetryAfter returned
        // nothing.
        QTest::addColumn<qint64>("milliseconds"); // -1: none
        QTest::newRow("delta seconds") << QByteArray("2") << qint64(2000);
        // Surrounding spaces are trimmed before the number is read.
        QTest::newRow("zero") << QByteArray(" 0 ") << qint64(0);
        // Measured from the fixed now of midnight on the first of January 2030 UTC: 30 s ahead
        // gives 30000 ms.
        QTest::newRow("HTTP date ahead") << QByteArray("Tue, 01 Jan 2030 00:00:30 GMT") << qint64(30000);
        // A date already past clamps to a zero wait rather than a negative one.
        QTest::newRow("HTTP date passed") << QByteArray("Mon, 31 Dec 2029 23:59:00 GMT") << qint64(0);
        QTest::newRow("negative is no value") << QByteArray("-1") << qint64(-1);
        QTest::newRow("garbage is no value") << QByteArray("soon") << qint64(-1);
    }

    void retryAfterValues()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, milliseconds);
        // A fixed clock makes the HTTP-date rows deterministic.
        const QDateTime now(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
        const auto parsed = parseRetryAfter(value, now);
        QCOMPARE(parsed ? parsed->count() : -1, milliseconds);
    }

    void gzipRoundTrips_data()
    {
        // Compression level and how many copies of the two-span batch make up the body.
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
        // Each call makes a fresh pair, moved onto the end of the growing batch.
        for (int i = 0; i < copies; ++i)
            std::ranges::move(twoSpans(), std::back_inserter(spans));
        const std::string json = encodeOtlpJson(spans, testResource(), scope);
        const QByteArray body = gzipCompress(json, level);
        // Every level, even 0, must still produce a gzip stream starting with the gzip magic
        // bytes.
        QCOMPARE(body.left(2), QByteArray("\x1f\x8b"));
        QCOMPARE(LocalHttpServer::gunzip(body).toStdString(), json);
    }

    // The exporter's encoder keeps its buffers from batch to batch: a small batch after a large
    // one (one past the kept buffer size, whose buffers are then released) comes out as it would
    // from a fresh encoder, with nothing left over from the large one.
    void reusedEncoderMatchesAFreshOne()
    {
        // 2000 copies of the two-span pair, 4000 spans, made once for the loop below.
        const std::vector<SpanData> large = [] {
            std::vector<SpanData> spans;
            for (int i = 0; i < 2000; ++i)
                std::ranges::move(twoSpans(), std::back_inserter(spans));
            return spans;
        }();
        const std::vector<SpanData> small = twoSpans();
        // Guards the test itself: unless the large batch's JSON exceeds the kept buffer size, the
        // path that releases buffers would not run.
        QVERIFY(encodeOtlpJson(large, testResource(), scope).size() > OtlpBodyEncoder::keptBufferBytes);
        OtlpBodyEncoder encoder(otlpGzipLevel);
        // The order small, large, small, small, large exercises growth, release after a large
        // batch, reuse at small size and growth again.
        for (const std::vector<SpanData> *batch : {&small, &large, &small, &small, &large}) {
            const std::string expected = encodeOtlpJson(*batch, testResource(), scope);
            const std::string_view json = encoder.encode(*batch, testResource(), scope);
            QCOMPARE(std::string(json), expected);
            const QByteArray body = encoder.gzip(json);
            // The encoder's gzip must match gzipCompress at the exporter's level byte for byte, so
            // reused buffers change nothing in the output.
            QCOMPARE(body, gzipCompress(expected, otlpGzipLevel));
            QCOMPARE(LocalHttpServer::gunzip(body).toStdString(), expected);
        }
    }

    void setupTelemetryExportsToTheEndpointAndShutsDownOnce()
    {
        LocalHttpServer server([](const auto &) { return LocalHttpServer::Answer::json(200, "{}"); });
        // An escaped slash stays escaped, in the line and on the wire.
        const QUrl endpoint = server.url(QStringLiteral("/api%2Fv1/traces"));
        QUrl withCredentials = endpoint;
        // Credentials in the URL must be dropped from the printed line checked below.
        withCredentials.setUserInfo(QStringLiteral("user:secret"));
        std::function<void()> shutdownAction;
        test::StdoutCapture capture;
        // The header value is percent-decoded, so the receiver sees an exclamation mark in place
        // of %21.
        shutdownAction = setupTelemetry(withCredentials, mergedOtlpHeaders("x-secret=s3cr3t%21", {}));
        {
            // startActive returns the span and its context; the span is ended inside the block
            // before shutdown.
            auto [span, context] = tracer().startActive(QStringLiteral("init run"), Context{});
            span->end();
        }
        shutdownAction();
        // A second shutdown call must do nothing: no second request, no extra printed line.
        shutdownAction();
        // A span ended after shutdown must not be exported; the single request carrying one span
        // confirms it.
        tracer().spanBuilder(QStringLiteral("after shutdown")).startSpan()->end();
        const QStringList lines = capture.lines();
        // Resets the global tracer provider so later tests start without this one.
        setTracerProvider(nullptr);

        // Credentials in the URL are never printed.
        QCOMPARE(lines, QStringList{QStringLiteral("sending telemetry to http://127.0.0.1:%1/api%2Fv1/traces")
                                        .arg(endpoint.port())});
        const auto requests = server.requests();
        // Exactly one request: the span from before shutdown, exported once despite two shutdown
        // calls.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].target, "/api%2Fv1/traces");
        QCOMPARE(requests[0].header("x-secret"), "s3cr3t!");
        const Json json = Json::parse(requests[0].decodedBody().toStdString());
        const Json &resource = json.at("resourceSpans").at(0).at("resource").at("attributes");
        JSON_COMPARE(attribute(resource, "service.name")->at("stringValue"), "com.norvik.halden.helper");
        JSON_COMPARE(attribute(resource, "telemetry.sdk.language")->at("stringValue"), "cpp");
        // setupTelemetry fills in the SDK attributes itself: language cpp, and a name other than
        // opentelemetry.
        QVERIFY(attribute(resource, "telemetry.sdk.name")->at("stringValue") != "opentelemetry");
        for (const char *key : {"service.version", "telemetry.sdk.version", "os.type", "os.description",
                                "os.version", "host.name", "host.arch"})
            QVERIFY2(attribute(resource, key).has_value(), key);
        // The resource carries host and OS details but no device identifier.
        QVERIFY(!attribute(resource, "device.id"));
        const Json &spans = json.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans");
        QCOMPARE(spans.size(), size_t(1));
        JSON_COMPARE(spans.at(0).at("name"), "init run");
    }
};

// Generates main() for this test class; the moc include supplies the meta-object code for the
// Q_OBJECT class defined in this source file.
QTEST_MAIN(TestOtlpExporter)
#include "tst_otlp_exporter.moc"
