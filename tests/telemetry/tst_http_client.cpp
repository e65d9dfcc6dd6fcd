// HttpClient, ServerWaitRetrier and the client-span instrumentation against a real HTTP server
// on 127.0.0.1.

#include "InMemorySpanExporter.h"
#include "LocalHttpServer.h"
#include "RunTask.h"
#include "telemetry/HttpClient.h"
#include "telemetry/SpanProcessor.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

using namespace halden;
using namespace halden::telemetry;
using namespace std::chrono_literals;
using halden::test::LocalHttpServer;
using Answer = LocalHttpServer::Answer;
using Answers = QList<Answer>;

namespace {

// Thrown by decodeGreeting; the tests check for this type to tell a body that failed to decode
// from a failed transfer.
class DecodeError final : public Error {
public:
    QString description() const override { return QStringLiteral("The data couldn't be read"); }
    QString typeName() const override { return QStringLiteral("DecodeError"); }
};

// Accepts only bodies that begin with "hello " and returns what follows: "hello there" gives
// "there", while "busy" or "garbage" throw DecodeError. Servers answer with distinct greetings so
// the result shows which answer was read.
QString decodeGreeting(const QByteArray &body)
{
    if (!body.startsWith("hello "))
        throw DecodeError{};
    return QString::fromUtf8(body.mid(6));
}

// The real retrier, observed: counts how often the client consulted it.
class CountingRetrier final : public RequestRetrier {
public:
    // A 10 ms delay keeps the eleven attempts of the retry tests short; the counter is shared so
    // the test can still read it once the client owns this retrier.
    explicit CountingRetrier(std::shared_ptr<std::atomic_int> calls) : calls_(std::move(calls))
    {
        inner_.retryDelay = 10ms;
    }
    std::optional<std::chrono::milliseconds> retry(const FailedAttempt &attempt) const override
    {
        // Counted on every consultation, including those that return no retry, so the count is the
        // number of failed attempts judged, not the number of retries made.
        ++*calls_;
        return inner_.retry(attempt);
    }

private:
    ServerWaitRetrier inner_;
    std::shared_ptr<std::atomic_int> calls_;
};

// Parameters are taken by value so the coroutine frame keeps its own copies after the caller's
// temporaries are gone. The content-type header set here is the one
// requestCarriesDefaultHeadersAndItsClientSpan expects to arrive unchanged.
QCoro::Task<QString> fetchGreeting(HttpClient &client, QUrl url, Context context = {},
                                   CancellationToken cancel = {})
{
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/json; charset=utf-8");
    QCoro::Task<QString> decoded =
        client.getDecoded<QString>(std::move(request), std::move(context), decodeGreeting, std::move(cancel));
    co_return co_await std::move(decoded);
}

// Rethrows the stored exception and reports whether it is an E or derives from one; an exception
// of any other type gives false.
template <typename E> bool threw(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Installs a global tracer provider that exports into memory for as long as it lives, and removes
// it on destruction so later slots do not record into a store that is gone.
struct TestPipeline {
    std::shared_ptr<test::InMemorySpanExporter::Store> store;
    std::shared_ptr<TracerProvider> provider;

    TestPipeline()
    {
        auto exporter = std::make_unique<test::InMemorySpanExporter>();
        store = exporter->store();
        // An hour's schedule delay means spans are exported only when flushed() forces it, so each
        // check sees all spans ended so far at once.
        auto processor = std::make_shared<BatchSpanProcessor>(
            std::move(exporter), Resource{}, InstrumentationScope{}, BatchOptions{.scheduleDelay = 1h});
        provider = std::make_shared<TracerProvider>(processor, Resource{});
        setTracerProvider(provider);
    }
    ~TestPipeline() { setTracerProvider(nullptr); }
    std::vector<SpanData> flushed()
    {
        provider->forceFlush(5s);
        // The store is shared with the exporter, so the spans are copied out under its mutex.
        std::lock_guard lock(store->mutex);
        return store->spans;
    }
};

} // namespace

// Lets Answer and a list of them serve as QTest data columns.
Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(Answers)

class HttpClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The server hands out the answers in order and repeats the last one; attempts counts the
    // requests it saw. A 503 whose body decodes succeeds at once, so a retry is considered only
    // after an attempt has failed. Eleven attempts are the first plus ten retries, the limit that
    // retrierRule shows.
    void retries_data()
    {
        QTest::addColumn<Answers>("answers"); // the last one repeats
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("attempts");

        QTest::newRow("503 twice then a good body: third attempt succeeds")
            << Answers{Answer::withStatus(503, "busy"), Answer::withStatus(503, "busy"),
                       Answer::withStatus(200, "hello there")}
            << true << 3;
        QTest::newRow("always 503: eleven attempts, then failure")
            << Answers{Answer::withStatus(503, "busy")} << false << 11;
        QTest::newRow("503 with a good body is a success")
            << Answers{Answer::withStatus(503, "hello anyway")} << true << 1;
        QTest::newRow("404 is not retried") << Answers{Answer::withStatus(404, "missing")} << false << 1;
        QTest::newRow("500 is not retried") << Answers{Answer::withStatus(500, "broken")} << false << 1;
        QTest::newRow("200 that does not decode is not retried")
            << Answers{Answer::withStatus(200, "garbage")} << false << 1;
        QTest::newRow("closed without answer is retried like a failed connection")
            << Answers{Answer::close(), Answer::withStatus(200, "hello again")} << true << 2;
    }

    void retries()
    {
        QFETCH(Answers, answers);
        QFETCH(bool, succeeds);
        QFETCH(int, attempts);
        std::atomic_int served = 0;
        LocalHttpServer server(
            [&](const auto &) { return answers.value(std::min<int>(served++, answers.size() - 1)); });
        auto calls = std::make_shared<std::atomic_int>(0);
        HttpClient client(std::make_unique<CountingRetrier>(calls), defaultHeaders());

        auto outcome = test::runTask(fetchGreeting(client, server.url(QStringLiteral("/checks/temp/abc"))));
        QCOMPARE(server.requestCount(), attempts);
        QCOMPARE(bool(outcome.value), succeeds);
        // Every failing row, including eleven 503s in a row, ends with the last attempt's
        // DecodeError rather than a separate retry error.
        if (!succeeds)
            QVERIFY(threw<DecodeError>(outcome.error));
    }

    // Nothing listens on unusedPort, so every attempt is refused. The retrier is consulted after
    // each of the eleven and declines only on the last, when ten retries are used up.
    void connectionRefusedMakesElevenAttempts()
    {
        auto calls = std::make_shared<std::atomic_int>(0);
        HttpClient client(std::make_unique<CountingRetrier>(calls), defaultHeaders());
        const QUrl url(
            QStringLiteral("http://127.0.0.1:%1/updates/latest/darwin").arg(LocalHttpServer::unusedPort()));
        auto outcome = test::runTask(fetchGreeting(client, url));
        QVERIFY(threw<TransportError>(outcome.error));
        QCOMPARE(outcome.errorAs<TransportError>()->code(), QNetworkReply::ConnectionRefusedError);
        QCOMPARE(calls->load(), 11); // every attempt failed and was judged
    }

    // Status 0 stands for no response. The rows pin the rule: retry after 1000 ms only while
    // retryCount is below 10 and the attempt got a 503 or failed with a TransportError. So
    // retryCount 9 still retries, 10 does not, and a 502 or a non-transport error without a
    // response never retries.
    void retrierRule_data()
    {
        QTest::addColumn<int>("retryCount");
        QTest::addColumn<int>("status"); // 0: no response
        QTest::addColumn<bool>("transportError");
        QTest::addColumn<bool>("retries");
        QTest::newRow("503 with retries left") << 0 << 503 << false << true;
        QTest::newRow("503 after ten retries") << 10 << 503 << false << false;
        QTest::newRow("transport failure with retries left") << 9 << 0 << true << true;
        QTest::newRow("transport failure after ten retries") << 10 << 0 << true << false;
        QTest::newRow("502 is not a server wait") << 0 << 502 << false << false;
        QTest::newRow("other error without response") << 0 << 0 << false << false;
    }

    void retrierRule()
    {
        QFETCH(int, retryCount);
        QFETCH(int, status);
        QFETCH(bool, transportError);
        QFETCH(bool, retries);
        // Starts with no response and no error; both are filled in from the row below.
        FailedAttempt attempt{retryCount, std::nullopt, nullptr};
        if (status)
            attempt.response = HttpResponse{status, {}, {}};
        attempt.error =
            transportError
                ? std::make_exception_ptr(TransportError(QNetworkReply::ConnectionRefusedError, "refused"))
                : std::make_exception_ptr(DecodeError{});
        // Default-constructed, so the 1000 ms expected below is its default retryDelay.
        const ServerWaitRetrier retrier;
        QCOMPARE(retrier.retry(attempt),
                 retries ? std::optional(std::chrono::milliseconds(1000)) : std::nullopt);
    }

    // traced is true when the request gets instrumented. Any path beginning with /v1/traces at the
    // root is skipped, even /v1/tracesx; the same segment under a base path, an encoded slash, or
    // an empty URL is traced.
    void filter_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("traced");
        QTest::newRow("/v1/traces") << QUrl("https://ingress.example/v1/traces") << false;
        QTest::newRow("/v1/traces/x") << QUrl("https://ingress.example/v1/traces/x") << false;
        QTest::newRow("/v1/tracesx shares the prefix") << QUrl("https://ingress.example/v1/tracesx") << false;
        QTest::newRow("/updates/latest/darwin")
            << QUrl("https://ingress.example/updates/latest/darwin") << true;
        QTest::newRow("/api/v1/traces under a base path")
            << QUrl("https://ingress.example/api/v1/traces") << true;
        QTest::newRow("encoded slash is not the prefix")
            << QUrl("https://ingress.example/v1%2Ftraces") << true;
        QTest::newRow("no URL") << QUrl() << true;
    }

    void filter()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, traced);
        QCOMPARE(NetworkIntrumentationFilter(QNetworkRequest(url)), traced);
    }

    // One request under an active parent span: checks the default headers that reach the server,
    // the traceparent header it carries, and the attributes of the client span.
    void requestCarriesDefaultHeadersAndItsClientSpan()
    {
        TestPipeline pipeline;
        LocalHttpServer server([](const auto &) { return Answer::withStatus(200, "hello you"); });
        HttpClient client(std::make_unique<ServerWaitRetrier>(), defaultHeaders());
        // startActive returns the span and a context in which it is active; passing that context
        // makes the client span its child.
        auto [parent, context] = tracer().startActive(QStringLiteral("fetchStatus"), Context{});
        auto outcome =
            test::runTask(fetchGreeting(client, server.url(QStringLiteral("/checks/temp/abc")), context));
        // Ended before flushing so that both spans are exported; the client span ended earlier and
        // comes first.
        parent->end();
        QCOMPARE(*outcome.value, QStringLiteral("you"));

        const LocalHttpServer::Request request = server.requests().at(0);
        QCOMPARE(request.header("content-type"), "application/json; charset=utf-8");
        QVERIFY(request.header("Accept-Encoding").contains("gzip"));
        QVERIFY(!request.header("Accept-Language").isEmpty());
        // Program name, three "Unknown" placeholders including the build, an OS name with a
        // three-part version, then the QtNetwork 6.x version.
        const QRegularExpression userAgent(QStringLiteral(
            R"(^tst_http_client/Unknown \(Unknown; build:Unknown; \w+ \d+\.\d+\.\d+\) QtNetwork/6\.\d+\.\d+$)"));
        QVERIFY2(userAgent.match(QString::fromUtf8(request.header("User-Agent"))).hasMatch(),
                 request.header("User-Agent").constData());

        const auto spans = pipeline.flushed();
        QCOMPARE(spans.size(), size_t(2));
        const SpanData &clientSpan = spans[0];
        QCOMPARE(clientSpan.kind, SpanKind::Client);
        QCOMPARE(clientSpan.parentSpanId, parent->spanId());
        // W3C trace-context form: version 00, the parent's trace id, the client span's own id and
        // flags 01, so the server sees the client span, not the parent, as the caller.
        QCOMPARE(request.header("traceparent"),
                 "00-" + parent->traceId().toHex() + '-' + clientSpan.spanId.toHex() + "-01");
        // An absent attribute yields the string "<missing>", which fails the comparison with a
        // readable value.
        auto value = [&](const char *key) -> AttributeValue {
            for (const Attribute &attribute : clientSpan.attributes) {
                if (attribute.key == QLatin1String(key))
                    return attribute.value;
            }
            return QStringLiteral("<missing>");
        };
        QCOMPARE(value("http.request.method"), AttributeValue(QStringLiteral("GET")));
        QCOMPARE(value("url.full"),
                 AttributeValue(server.url(QStringLiteral("/checks/temp/abc")).toString()));
        QCOMPARE(value("server.address"), AttributeValue(QStringLiteral("127.0.0.1")));
        QCOMPARE(value("server.port"), AttributeValue(qint64(server.port())));
        QCOMPARE(value("http.response.status_code"), AttributeValue(qint64(200)));
        // A 200 leaves the status Unset; failed attempts set Error, as
        // failedAttemptsMarkTheirClientSpans shows.
        QCOMPARE(clientSpan.status, StatusCode::Unset);
    }

    // With a provider installed and no retrier, a POST to /v1/traces still gets neither a
    // traceparent header nor a span, because the filter skips that path.
    void traceExportPathIsNotTraced()
    {
        TestPipeline pipeline;
        LocalHttpServer server([](const auto &) { return Answer::withStatus(200, "hello again"); });
        HttpClient client(nullptr, defaultHeaders());
        QNetworkRequest request(server.url(QStringLiteral("/v1/traces")));
        auto outcome = test::runTask(client.send(request, "POST", "{}", Context{}));
        QCOMPARE(outcome.value->statusCode, 200);
        QVERIFY(server.requests().at(0).header("traceparent").isNull());
        QVERIFY(pipeline.flushed().empty());
    }

    void failedAttemptsMarkTheirClientSpans()
    {
        TestPipeline pipeline;
        std::atomic_int served = 0;
        LocalHttpServer server([&](const auto &) {
            // The first request gets a 503 with no body, which fails decoding and is retried; the
            // second gets a greeting.
            return served++ == 0 ? Answer::withStatus(503) : Answer::withStatus(200, "hello again");
        });
        auto calls = std::make_shared<std::atomic_int>(0);
        HttpClient client(std::make_unique<CountingRetrier>(calls), defaultHeaders());
        QVERIFY(test::runTask(fetchGreeting(client, server.url(QStringLiteral("/x")))).value);
        const auto spans = pipeline.flushed();
        QCOMPARE(spans.size(), size_t(2)); // one client span per attempt
        QCOMPARE(spans[0].status, StatusCode::Error);
        QCOMPARE(spans[1].status, StatusCode::Unset);
        QVERIFY(spans[0].traceId != spans[1].traceId); // no active parent: each is a root
    }

    // The server sends a gzip body with Content-Encoding set. Decompression happens below
    // getDecoded, so decodeGreeting receives plain text that passes its prefix check.
    void gzipAnswerIsDecodedByTheTransport()
    {
        LocalHttpServer server([](const auto &) {
            Answer answer = Answer::withHeader(200, "Content-Encoding", "gzip");
            answer.body =
                QByteArray::fromHex("1f8b0800000000000203cb48cdc9c95728ca2f2d490500bf20f9350b000000");
            return answer;
        });
        HttpClient client(nullptr, defaultHeaders());
        auto outcome = test::runTask(fetchGreeting(client, server.url(QStringLiteral("/x"))));
        QVERIFY(outcome.value);
        QCOMPARE(*outcome.value, QStringLiteral("route"));
    }

    // Cancellation at two points: while the server holds back its answer for 20 s, or during the
    // 20 s pause the retrier asks for after a 503.
    void cancellationAbortsTheRequest_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::newRow("while waiting for the answer") << Answer::delayed(20s);
        QTest::newRow("while pausing before a retry") << Answer::withStatus(503);
    }

    void cancellationAbortsTheRequest()
    {
        QFETCH(Answer, answer);
        LocalHttpServer server([&](const auto &) { return answer; });
        auto retrier = std::make_unique<ServerWaitRetrier>();
        retrier->retryDelay = 20s;
        HttpClient client(std::move(retrier), defaultHeaders());
        CancellationToken cancel;
        // Fires 100 ms in, on the event loop that runTask drives; cancel is captured by reference
        // and outlives the wait.
        QTimer::singleShot(100ms, [&] { cancel.cancel(); });
        auto outcome =
            test::runTask(fetchGreeting(client, server.url(QStringLiteral("/x")), {}, cancel), 10s);
        // Both rows end in CancelledError after one request, well inside runTask's 10 s limit and
        // before the 20 s the server or retrier would take.
        QVERIFY(threw<CancelledError>(outcome.error));
        QCOMPARE(server.requestCount(), 1);
    }

    // The first two rows are cut by the deadline with a TimeoutError. In the third, each 503 fails
    // decoding and is retried every 300 ms. Retries stop at the deadline instead of running past
    // it, so the last attempt's DecodeError is reported; at most five attempts fit, at 0, 300,
    // 600, 900 and 1200 ms.
    void totalDeadlineBoundsTheRequest_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<bool>("cutByTheDeadline"); // else the last attempt's error, before it
        QTest::addColumn<int>("maxAttempts");
        QTest::newRow("an answer trickling a byte every 100 ms")
            << Answer::trickled(100ms, "hello slowly") << true << 1;
        QTest::newRow("a server that accepts and never answers") << Answer::delayed(20s) << true << 1;
        QTest::newRow("503 again and again: no retry begins past the deadline")
            << Answer::withStatus(503, "busy") << false << 5;
    }

    // A total deadline of 1.2 s with retries 300 ms apart; the server would take far longer.
    void totalDeadlineBoundsTheRequest()
    {
        QFETCH(Answer, answer);
        QFETCH(bool, cutByTheDeadline);
        QFETCH(int, maxAttempts);
        LocalHttpServer server([&](const auto &) { return answer; });
        auto retrier = std::make_unique<ServerWaitRetrier>();
        retrier->retryDelay = 300ms;
        // totalDeadline bounds the request as a whole, across all of its attempts.
        HttpClient client(std::move(retrier), defaultHeaders(), HttpClientOptions{.totalDeadline = 1200ms});
        QElapsedTimer clock;
        clock.start();
        auto outcome =
            test::runTask(fetchGreeting(client, server.url(QStringLiteral("/updates/latest"))), 20s);
        const qint64 took = clock.elapsed();
        QVERIFY(outcome.error);
        if (cutByTheDeadline) {
            const auto error = outcome.errorAs<TransportError>();
            QVERIFY(error);
            QCOMPARE(error->code(), QNetworkReply::TimeoutError);
            QCOMPARE(error->description(), QStringLiteral("The request did not finish within 1.2 s"));
            // The lower bound allows 100 ms of slack below the 1.2 s deadline.
            QVERIFY2(took >= 1100, qPrintable(QString::number(took)));
        } else {
            QVERIFY(threw<DecodeError>(outcome.error));
        }
        // Generous: the deadline, not the server, ends the request.
        QVERIFY2(took < 3000, qPrintable(QString::number(took)));
        // Every row serves at least one request; maxAttempts caps how many attempts the deadline
        // lets start.
        QVERIFY(server.requestCount() >= 1 && server.requestCount() <= maxAttempts);
    }

    // message is matched as a substring: an empty one accepts any description, and "ecompress"
    // matches either capitalisation of "decompress". The 8 MiB row expects "larger than the
    // limit", which puts the default cap below 8 MiB.
    void answerFailuresAreTransportFailures_data()
    {
        QTest::addColumn<Answer>("failing");
        QTest::addColumn<QString>("message"); // part of the TransportError's text

        Answer declaredHuge = Answer::withStatus(200, "hello");
        // 2^30 bytes, 1 GiB, declared while the body is only five bytes.
        declaredHuge.contentLength = qint64(1) << 30;
        QTest::newRow("1 GiB declared by Content-Length") << declaredHuge << "larger than the limit";

        Answer streamedHuge = Answer::withStatus(200, "hello ");
        streamedHuge.contentLength = -1;
        // 64 MiB of filler follows "hello " with no declared length.
        streamedHuge.filler = 64 * 1024 * 1024;
        QTest::newRow("64 MiB without Content-Length") << streamedHuge << "larger than the limit";

        Answer bomb = Answer::withHeader(200, "Content-Encoding", "gzip");
        bomb.body = LocalHttpServer::gzip("hello " + QByteArray(64 * 1024 * 1024, 'a'));
        // Qt's own inflate-ratio check or the cap, whichever comes first.
        QTest::newRow("gzip bomb: 64 KiB that inflate to 64 MiB") << bomb << "";

        Answer inflatesOverCap = Answer::withHeader(200, "Content-Encoding", "gzip");
        inflatesOverCap.body = LocalHttpServer::gzip("hello " + QByteArray(8 * 1024 * 1024, 'a'));
        QTest::newRow("gzip answer that inflates to 8 MiB") << inflatesOverCap << "larger than the limit";

        Answer corrupt = Answer::withHeader(200, "Content-Encoding", "gzip");
        corrupt.body = "hello, this is not gzip at all";
        QTest::newRow("body that does not decompress") << corrupt << "ecompress";

        Answer dropped = Answer::withStatus(200, "hello th");
        // Declares 4096 bytes but sends only the eight-byte body, so the body is cut short.
        dropped.contentLength = 4096;
        QTest::newRow("connection dropped mid-body") << dropped << "";

        Answer droppedError = Answer::withStatus(500, "hello th");
        droppedError.contentLength = 4096;
        QTest::newRow("500 dropped mid-body") << droppedError << "";
    }

    // Over the cap, not decodable or cut short: a transport failure recorded on the client span,
    // retried like a failed connection, never a success with a truncated body.
    void answerFailuresAreTransportFailures()
    {
        QFETCH(Answer, failing);
        QFETCH(QString, message);
        TestPipeline pipeline;
        std::atomic_int served = 0;
        LocalHttpServer server(
            [&](const auto &) { return served++ == 0 ? failing : Answer::withStatus(200, "hello again"); });

        // First pass, with no retrier: exactly one request, a TransportError, and a single client
        // span marked Error.
        HttpClient once(nullptr, defaultHeaders());
        auto failed = test::runTask(fetchGreeting(once, server.url(QStringLiteral("/x"))));
        const auto error = failed.errorAs<TransportError>();
        QVERIFY2(error.has_value(), failed.value ? qPrintable(*failed.value) : "not a TransportError");
        QVERIFY2(error->description().contains(message), qPrintable(error->description()));
        const auto spans = pipeline.flushed();
        QCOMPARE(spans.size(), size_t(1));
        QCOMPARE(spans[0].status, StatusCode::Error);

        // Reset so the retrying client meets the failing answer first; the retrier is consulted
        // once, then the second answer's greeting arrives.
        served = 0;
        auto calls = std::make_shared<std::atomic_int>(0);
        HttpClient retried(std::make_unique<CountingRetrier>(calls), defaultHeaders());
        auto outcome = test::runTask(fetchGreeting(retried, server.url(QStringLiteral("/x"))));
        QCOMPARE(outcome.value, std::optional(QStringLiteral("again")));
        QCOMPARE(calls->load(), 1);
    }

    // Exactly at the cap: the 6 bytes of "hello " plus 65530 of filler make 65536, equal to
    // maxAnswerBytes. The answer is read in full, so the cap is inclusive, and the decoded text is
    // the 65530 filler bytes.
    void answerAtTheCapIsRead()
    {
        LocalHttpServer server([](const auto &) {
            Answer answer = Answer::withStatus(200, "hello ");
            answer.filler = 64 * 1024 - 6;
            return answer;
        });
        HttpClient client(nullptr, defaultHeaders(), {.maxAnswerBytes = 64 * 1024});
        auto outcome = test::runTask(fetchGreeting(client, server.url(QStringLiteral("/x"))));
        QVERIFY(outcome.value);
        QCOMPARE(outcome.value->size(), 64 * 1024 - 6);
    }

    // Only to == "same" sends the redirect to the first server's /moved. "other" and "plain" both
    // point at the plain server on its own port, which from the TLS server also differs in scheme.
    // The plain server's request count stays zero in every row.
    void redirects_data()
    {
        QTest::addColumn<QString>("from"); // "plain" or "tls": the server first asked
        QTest::addColumn<QString>("to");   // "same", "other" (plain, another port) or "plain"
        QTest::addColumn<int>("redirect"); // status
        QTest::addColumn<bool>("followed");

        QTest::newRow("same-origin 302 is followed") << "plain"
                                                     << "same" << 302 << true;
        QTest::newRow("same-origin 307 is followed") << "plain"
                                                     << "same" << 307 << true;
        QTest::newRow("cross-origin 302 is refused") << "plain"
                                                     << "other" << 302 << false;
        QTest::newRow("cross-origin 308 is refused") << "plain"
                                                     << "other" << 308 << false;
        QTest::newRow("https same-origin 302 is followed") << "tls"
                                                           << "same" << 302 << true;
        QTest::newRow("https to http on the same host is refused") << "tls"
                                                                   << "plain" << 302 << false;
    }

    void redirects()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, redirect);
        QFETCH(bool, followed);

        LocalHttpServer plain([](const auto &) { return Answer::withStatus(200, "hello plain"); });
        // Declared before the handler, which captures it by reference and reads it only when a
        // request arrives, after the assignment below.
        std::unique_ptr<LocalHttpServer> first;
        const auto handler = [&](const LocalHttpServer::Request &request) {
            if (request.target == "/moved")
                return Answer::withStatus(200, "hello moved");
            const QUrl target = to == QLatin1String("same") ? first->url(QStringLiteral("/moved"))
                                                            : plain.url(QStringLiteral("/moved"));
            return Answer::withHeader(redirect, "Location", target.toEncoded());
        };
        first = std::make_unique<LocalHttpServer>(handler, from == QLatin1String("tls")
                                                               ? LocalHttpServer::Transport::tls
                                                               : LocalHttpServer::Transport::plain);

        TestPipeline pipeline;
        HttpClient client(std::make_unique<CountingRetrier>(std::make_shared<std::atomic_int>(0)),
                          defaultHeaders(), {.redirects = RedirectPolicy::sameOrigin});
        QNetworkRequest request(first->url(QStringLiteral("/start")));
        // Trusts the TLS server's own certificate for this request only, by making it the sole CA.
        if (from == QLatin1String("tls")) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setCaCertificates(QSslCertificate::fromData(first->certificatePem(), QSsl::Pem));
            request.setSslConfiguration(tls);
        }
        // The counting retrier is present so that a retried refusal would show up as a second
        // request to the first server.
        auto outcome = test::runTask(client.getDecoded<QString>(request, Context{}, decodeGreeting));

        QCOMPARE(plain.requestCount(), 0);
        if (followed) {
            QCOMPARE(outcome.value, std::optional(QStringLiteral("moved")));
            QCOMPARE(first->requestCount(), 2);
        } else {
            // A refusal carries the redirect's target URL and ends the request with one client
            // span marked Error.
            const auto error = outcome.errorAs<RedirectRefusedError>();
            QVERIFY(error.has_value());
            QCOMPARE(error->target(), plain.url(QStringLiteral("/moved")));
            QCOMPARE(first->requestCount(), 1); // refused, and not retried
            const auto spans = pipeline.flushed();
            QCOMPARE(spans.size(), size_t(1));
            QCOMPARE(spans[0].status, StatusCode::Error);
        }
    }
};

QTEST_MAIN(HttpClientTest)
#include "tst_http_client.moc"
