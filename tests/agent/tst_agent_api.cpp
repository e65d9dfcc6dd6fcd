// AgentAPI against a real Unix-socket server at the agent's socket path: retries, decoding,
// registration answers, cancellation and the one span per operation.

#include "RunTask.h"
#include "ScriptedDevice.h"
#include "SpanCollector.h"
#include "UnixSocketServer.h"
#include "agent/AgentAPI.h"
#include "telemetry/SpanProcessor.h"

#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <memory>

using namespace halden;
using namespace halden::agent;
using halden::test::ReceivedRequest;
using halden::test::runTask;
using halden::test::ScriptedAnswer;
using halden::test::UnixSocketServer;
using namespace std::chrono_literals;

// These types are used as columns in the data-driven tests, so QFETCH and addColumn need them
// registered as metatypes.
Q_DECLARE_METATYPE(QList<int>)
Q_DECLARE_METATYPE(halden::test::ScriptedAnswer)

namespace {
// The agent of these tests: version 2.0.0, temporary id tmp-42.
const halden::test::ScriptedDevice device = [] {
    // Built inside a lambda so the shared device can stay const once its fields are set.
    halden::test::ScriptedDevice device;
    device.osCaption = "macOS";
    device.agentVersion = "2.0.0";
    device.agentLatestVersion = "2.0.0";
    device.ingressURL = "http://127.0.0.1:9/";
    device.tempId = "tmp-42";
    return device;
}();
const QByteArray validInfo = device.agentInfo();
const QByteArray validStatus = device.agentStatus();

// A short pause between attempts keeps the ten-attempt rows fast.
constexpr auto testRetryPause = 5ms;

} // namespace

class TestAgentAPI : public QObject {
    Q_OBJECT

private:
    QTemporaryDir socketFolder_{QStringLiteral("/tmp/api-XXXXXX")};
    std::unique_ptr<UnixSocketServer> server_;
    std::unique_ptr<AgentAPI> api_;

    QString socketPath() const { return socketFolder_.filePath(QStringLiteral("agent.sock")); }
    // This processor is handed to the tracer provider in initTestCase, so spans ended by any test
    // land here until take() empties it.
    std::shared_ptr<halden::test::CollectingProcessor> spans_ =
        std::make_shared<halden::test::CollectingProcessor>();

    // Exactly one span of that name ended, under `parent`, with nothing recorded on it.
    void checkOneBareSpan(const QString &name, const telemetry::SpanPtr &parent)
    {
        // take() returns the collected spans and clears them, so each check sees only spans ended
        // since the previous take.
        const std::vector<telemetry::SpanData> ended = spans_->take();
        QCOMPARE(ended.size(), size_t(1));
        const telemetry::SpanData &span = ended.front();
        QCOMPARE(span.name, name);
        // A matching parent shows that the operation started its span under the context it was
        // given.
        QCOMPARE(span.parentSpanId, parent->spanId());
        QVERIFY(span.attributes.empty());
        QVERIFY(span.events.empty());
        QCOMPARE(span.status, telemetry::StatusCode::Unset);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(socketFolder_.isValid());
        // The expected default socket path is XDG_DATA_HOME followed by
        // Halden/halden-service.sock, with the space in the folder name kept as it is.
        qputenv("XDG_DATA_HOME", "/tmp/data home");
        QCOMPARE(AgentAPI::defaultSocketPath(), QStringLiteral("/tmp/data home/Halden/halden-service.sock"));
        // Installed once for the whole run; cleanupTestCase clears it again by setting nullptr.
        telemetry::setTracerProvider(
            std::make_shared<telemetry::TracerProvider>(spans_, telemetry::Resource{}));
    }

    void cleanupTestCase() { telemetry::setTracerProvider(nullptr); }

    void init()
    {
        // Each test gets a fresh client allowing ten attempts, 5 ms apart.
        api_ =
            std::make_unique<AgentAPI>(UnixSocketClient(socketPath()), AgentRetryPolicy{10, testRetryPause});
        server_ = std::make_unique<UnixSocketServer>(socketPath());
        QVERIFY(server_->start());
        // Discards spans left by earlier tests, including parents ended after their checks, so
        // counts cover this test only.
        spans_->take();
    }

    // Shuts the server down so the next init can start a new one on the same socket path.
    void cleanup() { server_.reset(); }

    // An exchange that ran out of time is not sent again: a slow "/refresh" would re-run every
    // check on the device ten times. A quit ends the loop as well.
    void requestWithRetryEndsAtAnExpiredDeadline_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<bool>("quit");
        // The answer arrives in pieces 300 ms apart, so it is still incomplete when the 500 ms
        // limit set below runs out.
        QTest::newRow("a trickling agent past the deadline is asked once")
            << ScriptedAnswer::inPieces({"HTTP/1.1 ", "200 OK\r\n", "\r\n", "{}"}, 300ms) << false;
        QTest::newRow("a silent agent past the deadline is asked once")
            << ScriptedAnswer::neverAnswer() << false;
        QTest::newRow("a quit while waiting ends the retries") << ScriptedAnswer::neverAnswer() << true;
    }

    void requestWithRetryEndsAtAnExpiredDeadline()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(bool, quit);
        // Ten answers are queued, so a retry would have one waiting; the single connection checked
        // below shows that no retry was made.
        for (int i = 0; i < 10; ++i)
            server_->enqueue(answer);
        const auto signal = std::make_shared<QuitSignal>();
        // The third timeout is 500 ms for the timing rows. In the quit row it is 60 s, so only the
        // quit fired at 200 ms can end the wait.
        const AgentAPI api(UnixSocketClient(socketPath(),
                                            UnixSocketTimeouts{1000ms, 1000ms, quit ? 60000ms : 500ms},
                                            signal),
                           AgentRetryPolicy{10, testRetryPause});
        if (quit)
            QTimer::singleShot(200ms, [signal] { signal->fire(); });
        const auto outcome = runTask(api.requestWithRetry(QStringLiteral("/refresh")));
        QCOMPARE(server_->connectionCount(), 1);
        if (quit) {
            QVERIFY(outcome.errorAs<CancelledError>());
            return;
        }
        const auto error = outcome.errorAs<UnixSocketError>();
        QVERIFY(error);
        QVERIFY(error->deadlineExpired());
    }

    void requestWithRetry_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("failureStatus"); // 0: success

        QTest::newRow("503 twice then 200 succeeds on the third attempt")
            << QList<int>{503, 503, 200} << 3 << 0;
        // Any status below 400 counts as success, so a single request is made.
        QTest::newRow("every status below 400 is success") << QList<int>{399} << 1 << 0;
        // QList(10, 404) holds ten copies, so every allowed attempt fails, and the tenth attempt's
        // status is reported.
        QTest::newRow("404 is retried like 503 until the tenth attempt") << QList<int>(10, 404) << 10 << 404;
        // Nine 500s and then a 418: the error carries the status and body of the tenth attempt,
        // "attempt 10".
        QTest::newRow("the last attempt's status is reported") << (QList<int>(9, 500) << 418) << 10 << 418;
    }

    void requestWithRetry()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, attempts);
        QFETCH(int, failureStatus);

        // Each body names its attempt, counting from 1, so the value or error shows which attempt
        // was the last.
        for (int i = 0; i < statuses.size(); ++i)
            server_->enqueue(ScriptedAnswer::http(statuses[i], "attempt " + QByteArray::number(i + 1)));
        const auto outcome = runTask(api_->requestWithRetry(QStringLiteral("/info")));

        QCOMPARE(server_->requests().size(), attempts);
        for (const ReceivedRequest &request : server_->requests())
            QCOMPARE(request.method + u' ' + request.path, QStringLiteral("GET /info"));
        if (failureStatus == 0) {
            QVERIFY(!outcome.error);
            QCOMPARE(*outcome.value, "attempt " + QByteArray::number(attempts));
            return;
        }
        const auto error = outcome.errorAs<UnixSocketError>();
        QVERIFY(error);
        QCOMPARE(error->kind(), UnixSocketError::Kind::httpError);
        QCOMPARE(error->statusCode(), failureStatus);
        QCOMPARE(error->body(), "attempt " + QByteArray::number(attempts));
    }

    void getInfoDecodesWithOneSpan()
    {
        // A 503 before the good answer forces one retry, yet only one getInfo span must end.
        server_->enqueue(ScriptedAnswer::http(503));
        server_->enqueue(ScriptedAnswer::http(200, validInfo));
        // startActive returns the parent span and its context; getInfo's span must name this
        // parent.
        const auto [parent, context] = telemetry::tracer().startActive(QStringLiteral("init run"), {});
        const auto outcome = runTask(api_->getInfo(context));
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.value->version, QStringLiteral("2.0.0"));
        QCOMPARE(outcome.value->ingressURL, QStringLiteral("http://127.0.0.1:9/"));
        checkOneBareSpan(QStringLiteral("getInfo"), parent);
        parent->end();
    }

    void everyOperationEndsItsSpanOnEveryPath_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::newRow("getInfo succeeding") << "getInfo" << ScriptedAnswer::http(200, validInfo);
        // An empty object fails to decode, yet the span must still end, with nothing recorded.
        QTest::newRow("getInfo failing to decode") << "getInfo" << ScriptedAnswer::http(200, "{}");
        QTest::newRow("getId failing at HTTP level") << "getId" << ScriptedAnswer::http(500);
        QTest::newRow("refreshStatuses succeeding")
            << "refreshStatuses" << ScriptedAnswer::http(200, validStatus);
        // HTTP 200 whose body carries code 403, which the registration call treats as a rejection.
        QTest::newRow("postEntraRegister rejected")
            << "postEntraRegister" << ScriptedAnswer::http(200, R"({"code":403})");
        QTest::newRow("getEntraTenants without an answer")
            << "getEntraTenants" << ScriptedAnswer::closeWithoutAnswer();
    }

    void everyOperationEndsItsSpanOnEveryPath()
    {
        QFETCH(QString, operation);
        QFETCH(ScriptedAnswer, answer);
        // The handler gives the same answer to every request, including any retries.
        server_->setHandler([answer](const ReceivedRequest &) { return answer; });

        const auto [parent, context] = telemetry::tracer().startActive(QStringLiteral("flow"), {});
        if (operation == QLatin1String("getInfo"))
            runTask(api_->getInfo(context));
        else if (operation == QLatin1String("getId"))
            runTask(api_->getId(context));
        else if (operation == QLatin1String("refreshStatuses"))
            runTask(api_->refreshStatuses(context));
        else if (operation == QLatin1String("postEntraRegister"))
            runTask(api_->postEntraRegister(QStringLiteral("token"), QStringLiteral("u@x"), context));
        else
            runTask(api_->getEntraTenants(context));
        // Exactly one span per call, whatever the outcome, with no attributes, events or error
        // status.
        checkOneBareSpan(operation, parent);
        parent->end();
    }

    void undecodableAnswerIsNotRetried()
    {
        // The same undecodable answer is available on every request, so a single request shows
        // that decoding errors are not retried.
        server_->setHandler(
            [](const ReceivedRequest &) { return ScriptedAnswer::http(200, R"({"has_sent":1})"); });
        const auto outcome = runTask(api_->getInfo());
        const auto error = outcome.errorAs<DecodingError>();
        QVERIFY(error);
        // The description names the member and the type expected against the type found.
        QCOMPARE(error->description(), QStringLiteral("has_sent: expected boolean, got number"));
        QCOMPARE(server_->requests().size(), 1);
    }

    void agentNotListeningFailsAfterAllAttempts()
    {
        // With no server, the socket file is absent, so every connect attempt fails with ENOENT.
        server_.reset();
        const auto outcome = runTask(api_->getInfo());
        const auto error = outcome.errorAs<UnixSocketError>();
        QVERIFY(error);
        QCOMPARE(error->kind(), UnixSocketError::Kind::connectionFailed);
        // The description carries the numeric errno.
        QCOMPARE(error->description(), QStringLiteral("Failed to connect to socket: errno %1").arg(ENOENT));
    }

    void getIdAndRefresh()
    {
        // One status body serves both calls: getId takes the temporary id from it.
        server_->setHandler([](const ReceivedRequest &) { return ScriptedAnswer::http(200, validStatus); });
        const auto id = runTask(api_->getId());
        QVERIFY(!id.error);
        QCOMPARE(*id.value, QStringLiteral("tmp-42"));
        const auto refreshed = runTask(api_->refreshStatuses());
        QVERIFY(!refreshed.error);
        QCOMPARE(refreshed.value->tempId, QStringLiteral("tmp-42"));
        // The status answer decodes with no ingress URL.
        QCOMPARE(refreshed.value->ingressUrl, std::nullopt);

        const auto requests = server_->requests();
        QCOMPARE(requests.size(), 2);
        // getId asks for "/" and refreshStatuses for "/refresh", in that order.
        QCOMPARE(requests[0].path, QStringLiteral("/"));
        QCOMPARE(requests[1].path, QStringLiteral("/refresh"));
    }

    void registration_data()
    {
        // For status 0 the agent closes the connection without sending any answer.
        QTest::addColumn<int>("status"); // 0: the agent closes without answering
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // textual form; empty: success

        QTest::newRow("code 200 without message succeeds") << 200 << QByteArray(R"({"code":200})") << "";
        QTest::newRow("code 200 with a message succeeds")
            << 200 << QByteArray(R"({"code":200,"message":"registered"})") << "";
        // An empty message is replaced by a text that names the code.
        QTest::newRow("code 500 with empty message names the code")
            << 200 << QByteArray(R"({"code":500,"message":""})")
            << "registrationFailed(agent returned code 500)";
        QTest::newRow("code 500 with null message names the code")
            << 200 << QByteArray(R"({"code":500,"message":null})")
            << "registrationFailed(agent returned code 500)";
        // The agent's message is kept with its leading, trailing and doubled spaces.
        QTest::newRow("code 500 keeps the agent's message verbatim")
            << 200 << QByteArray(R"({"code":500,"message":" Tenant  unknown "})")
            << "registrationFailed( Tenant  unknown )";
        QTest::newRow("HTTP 401 is httpError without decoding the body")
            << 401 << QByteArray("not json") << "httpError(401)";
        // A body reporting code 200 does not matter here; the HTTP status alone decides, and the
        // single request checked below shows there is no retry.
        QTest::newRow("HTTP 503 is not retried") << 503 << QByteArray(R"({"code":200})") << "httpError(503)";
        QTest::newRow("answer without code is a decoding error")
            << 200 << QByteArray(R"({"message":"x"})") << "DecodingError(code: missing)";
        // The connection closes before a complete header arrives, which is reported as
        // invalidResponse.
        QTest::newRow("transport failure is not retried")
            << 0 << QByteArray() << "invalidResponse(no end of head)";
    }

    void registration()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        server_->enqueue(status ? ScriptedAnswer::http(status, body) : ScriptedAnswer::closeWithoutAnswer());

        // The quote in the token checks that the JSON body is escaped; the body is parsed and
        // compared below.
        const auto outcome = runTask(
            api_->postEntraRegister(QStringLiteral("eyJ.token\"quoted"), QStringLiteral("ann@contoso.com")));
        if (error.isEmpty()) {
            QVERIFY(!outcome.error);
            QCOMPARE(*outcome.value, true);
        } else {
            QVERIFY(outcome.error);
            // Rethrows the stored exception to get a std::exception for errorTextualForm.
            try {
                std::rethrow_exception(outcome.error);
            } catch (const std::exception &e) {
                QCOMPARE(errorTextualForm(e), error);
            }
            const auto httpError = outcome.errorAs<UnixSocketError>();
            // HTTP errors keep the response body as it came, even the "not json" text that is
            // never decoded.
            if (httpError && httpError->kind() == UnixSocketError::Kind::httpError)
                QCOMPARE(httpError->body(), body);
        }

        const auto requests = server_->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method + u' ' + requests[0].path, QStringLiteral("POST /entra/register"));
        const auto sent = nlohmann::json::parse(requests[0].body.toStdString());
        // The request body holds exactly these two members, with the token's quote intact after
        // parsing.
        QCOMPARE(sent, (nlohmann::json{{"access_token", "eyJ.token\"quoted"}, {"upn", "ann@contoso.com"}}));
    }

    void tenants_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("count"); // -1: decoding error
        QTest::addColumn<QString>("error");
        QTest::newRow("empty list") << QByteArray(R"({"tenants":[]})") << 0 << "";
        QTest::newRow("two tenants in order")
            << QByteArray(R"({"tenants":[{"id":"a","name":"A","policy_id":0,"policy_name":"Default"},)"
                          R"({"id":"b","name":"B","policy_id":7,"policy_name":"Strict"}]})")
            << 2 << "";
        QTest::newRow("missing tenants member") << QByteArray(R"({})") << -1 << "tenants: missing";
        // A single bad element fails the whole list, and the error path gives the element's index.
        QTest::newRow("one malformed tenant fails the list")
            << QByteArray(
                   R"({"tenants":[{"id":"a","name":"A","policy_id":0,"policy_name":"Default"},{"id":"b"}]})")
            << -1 << "tenants[1].name: missing";
    }

    void tenants()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, count);
        QFETCH(QString, error);
        server_->setHandler([answer](const ReceivedRequest &) { return ScriptedAnswer::http(200, answer); });

        const auto outcome = runTask(api_->getEntraTenants());
        QCOMPARE(server_->requests().size(), 1);
        QCOMPARE(server_->requests().constFirst().path, QStringLiteral("/entra/tenants"));
        // A count of -1 marks the rows where a decoding error is expected instead of a list.
        if (count < 0) {
            const auto decodingError = outcome.errorAs<DecodingError>();
            QVERIFY(decodingError);
            QCOMPARE(decodingError->description(), error);
            return;
        }
        QVERIFY(!outcome.error);
        QCOMPARE(int(outcome.value->size()), count);
        // The list keeps the agent's order, and the second tenant's policy_id of 7 is read.
        if (count == 2) {
            QCOMPARE(outcome.value->at(0).id, QStringLiteral("a"));
            QCOMPARE(outcome.value->at(1).policyId, 7);
        }
    }

    void cancellationDuringPauseEndsTheLoop()
    {
        // A pause far longer than the test's limit: only cancellation can end it.
        const AgentAPI patient(UnixSocketClient(socketPath()), AgentRetryPolicy{10, 10min});
        // The copy captured by the handler cancels this token during the first exchange, so the
        // 503 that follows leads into a ten-minute pause that only cancellation can end.
        CancellationToken cancel;
        server_->setHandler([cancel](const ReceivedRequest &) {
            cancel.cancel();
            return ScriptedAnswer::http(503);
        });
        const auto [parent, context] = telemetry::tracer().startActive(QStringLiteral("recheck"), {});
        // A 20 s limit for the task, far below the pause, so passing shows that cancellation ended
        // it.
        const auto outcome = runTask(patient.refreshStatuses(context, cancel), 20s);
        QVERIFY(outcome.errorAs<CancelledError>());
        // Only one request was made: the loop ended during the pause, before a second attempt.
        QCOMPARE(server_->requests().size(), 1);
        // The span ends, with nothing recorded, even on cancellation.
        checkOneBareSpan(QStringLiteral("refreshStatuses"), parent);
        parent->end();
    }

    // Two flows in flight at once keep their own parents.
    void concurrentOperationsKeepTheirContexts()
    {
        server_->setHandler([](const ReceivedRequest &request) {
            return ScriptedAnswer::http(200,
                                        request.path == QLatin1String("/info") ? validInfo : validStatus);
        });
        const auto [first, firstContext] = telemetry::tracer().startActive(QStringLiteral("first"), {});
        const auto [second, secondContext] = telemetry::tracer().startActive(QStringLiteral("second"), {});
        // Both operations are created before either is awaited, and they are awaited in the
        // opposite order to the one in which they were created.
        auto both = [&]() -> QCoro::Task<QString> {
            auto info = api_->getInfo(firstContext);
            auto id = api_->getId(secondContext);
            const QString tempId = co_await std::move(id);
            const AgentInfo agent = co_await std::move(info);
            co_return agent.version + u'/' + tempId;
        };
        const auto outcome = runTask(both());
        QVERIFY(!outcome.error);
        QCOMPARE(*outcome.value, QStringLiteral("2.0.0/tmp-42"));

        const std::vector<telemetry::SpanData> ended = spans_->take();
        QCOMPARE(ended.size(), size_t(2));
        // Each span's parent is the context it was started with, not the other flow's.
        for (const telemetry::SpanData &span : ended)
            QCOMPARE(span.parentSpanId,
                     span.name == QLatin1String("getInfo") ? first->spanId() : second->spanId());
        first->end();
        second->end();
    }
};

// Runs without a GUI application object; the event loop comes from QCoreApplication.
QTEST_GUILESS_MAIN(TestAgentAPI)
#include "tst_agent_api.moc"
