// The whole registration flow: a browser that follows the identity server's redirect to our
// loopback listener, a token endpoint, the agent on its Unix socket and the ingress server.

#include "HelperFixture.h"
#include "LocalHttpServer.h"
#include "SpanCollector.h"
#include "StdoutCapture.h"
#include "agent/AgentAPI.h"
#include "registration/EntraAuth.h"
#include "telemetry/SpanProcessor.h"
#include "window/Helper.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <mutex>

using namespace halden;
using halden::test::LocalHttpServer;
using halden::test::ScriptedAnswer;
using halden::window::Helper;
using namespace std::chrono_literals;

namespace {

// Status texts the helper shows while signing in and then while registering; the success test
// expects these two in that order, followed by an empty string.
const QString signingIn = QStringLiteral("Signing in\u2026");
const QString registering = QStringLiteral("Registering device\u2026");
// Access token the scripted token endpoint returns; the success test checks that the agent
// receives it and that no captured console line contains it.
const QByteArray accessToken = QByteArrayLiteral("at-secret-5e2b");
// Three tenants the agent returns from "/entra/tenants"; after a successful registration the first
// one (t-1, policy_id 7) becomes selected, which is why the recheck hits
// "/checks/temp/T1/policy/7".
const QByteArray tenantsJson =
    R"({"tenants":[{"id":"t-1","name":"Contoso","policy_id":7,"policy_name":"Strict"},)"
    R"({"id":"t-2","name":"Fabrikam","policy_id":0,"policy_name":"Default"},)"
    R"({"id":"t-3","name":"Northwind","policy_id":3,"policy_name":"Lab"}]})";

// Returns the span's event names in recorded order, so a test can check the whole event list with
// one QCOMPARE against a QStringList.
QStringList eventNames(const telemetry::SpanData &span)
{
    QStringList names;
    for (const auto &event : span.events)
        names << event.name;
    return names;
}

// Linear search that returns the value of the first attribute with a matching key, or nullopt when
// none matches; a missing attribute then compares unequal to any expected value instead of
// crashing the test.
std::optional<telemetry::AttributeValue> attribute(const std::vector<telemetry::Attribute> &attributes,
                                                   const QString &key)
{
    for (const auto &item : attributes) {
        if (item.key == key)
            return item.value;
    }
    return std::nullopt;
}

// Opens URLs the way a browser does: GET, following redirects; remembers the last page.
class TestBrowser : public QObject {
    Q_OBJECT
public:
    // When false, open only records the URL and sends no request, which plays a user who never
    // completes sign-in in the browser.
    bool follow = true;
    QList<QUrl> opened;
    QByteArray lastPage;

public Q_SLOTS:
    // Installed in initTestCase as the handler for http and https URLs, so URLs the helper hands
    // to QDesktopServices arrive here instead of a real browser.
    void open(const QUrl &url)
    {
        opened << url;
        if (!follow)
            return;
        QNetworkReply *reply = network_.get(QNetworkRequest(url));
        // Each finished reply overwrites lastPage; after the authorize request's 302 to the
        // loopback listener, it holds the page served at the redirect target.
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            lastPage = reply->readAll();
            reply->deleteLater();
        });
    }

private:
    QNetworkAccessManager network_;
};

} // namespace

class TestRegisterDevice : public QObject {
    Q_OBJECT

    std::shared_ptr<halden::test::CollectingProcessor> spans =
        std::make_shared<halden::test::CollectingProcessor>();
    // Shared across test functions; init resets its fields before each run.
    TestBrowser browser;
    std::unique_ptr<LocalHttpServer> identity;
    std::unique_ptr<test::HelperFixture> fixture;
    // Built from the fixture's clients, so it is reset before the fixture in cleanup.
    std::unique_ptr<Helper> helper;
    // Seeded as the only tenant and as the selection, so a test can tell whether a tenant reload
    // replaced them.
    const agent::EntraTenant previousTenant{QStringLiteral("t-0"), QStringLiteral("Old"), 5,
                                            QStringLiteral("Old")};

    // The identity server: the authorization page redirects at once to the redirect URI with
    // `callbackQuery` and the request's state; the token endpoint answers `tokenStatus` / `tokenBody`.
    // Then the scripted agent and ingress, and the helper whose sign-in goes there and gives up
    // after `signInTimeout`. False when the scripted servers could not start.
    [[nodiscard]] bool startIdentity(QByteArray callbackQuery, int tokenStatus, QByteArray tokenBody,
                                     std::chrono::seconds signInTimeout = std::chrono::seconds(300))
    {
        // The handler captures the arguments by value, so each test's callback query and token
        // answer stay fixed for the lifetime of this server.
        identity = std::make_unique<LocalHttpServer>([=](const LocalHttpServer::Request &request) {
            if (request.target.startsWith("/organizations/oauth2/v2.0/authorize?")) {
                // The request target is only a path and query, so a dummy scheme and host are
                // prepended to parse its query items.
                const QUrlQuery query(
                    QUrl(QStringLiteral("http://localhost") + QString::fromUtf8(request.target)));
                const QByteArray redirect = query.queryItemValue(QStringLiteral("redirect_uri")).toUtf8();
                LocalHttpServer::Answer toCallback = LocalHttpServer::Answer::withStatus(302);
                // The state is fully decoded and then percent-encoded again, so it reaches the
                // callback intact even if it holds reserved characters.
                const QByteArray state = QUrl::toPercentEncoding(
                    query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded));
                // With callbackQuery "code=c0de-1&session_state=s" the Location becomes the
                // redirect_uri + "/?code=c0de-1&session_state=s&state=" + the encoded state.
                toCallback.headers.append({"Location", redirect + "/?" + callbackQuery + "&state=" + state});
                return toCallback;
            }
            // Only an exact path match counts here, and neither the method nor the body is
            // checked; the success test inspects the body separately.
            if (request.target == "/organizations/oauth2/v2.0/token")
                return LocalHttpServer::Answer::json(tokenStatus, tokenBody);
            return LocalHttpServer::Answer::withStatus(404);
        });
        Settings settings = Settings::defaults();
        settings.entraClientId = QStringLiteral("11111111-2222-3333-4444-555555555555");
        settings.drsHost = QStringLiteral("drs.example.test");
        // Points sign-in at this scripted server, so both the authorize and the token requests
        // land on it.
        settings.loginBaseURL = identity->url(QString());
        settings.signInTimeout = signInTimeout;
        fixture = std::make_unique<test::HelperFixture>(agent::UnixSocketTimeouts{}, settings);
        // The scripted agent and ingress servers failed to start; the caller's QVERIFY turns this
        // into a test failure.
        if (!fixture->start())
            return false;
        // The ingress answers every request with a compliant result; the success test expects this
        // message as the helper's status.
        fixture->ingressServer().setHandler([](const LocalHttpServer::Request &) {
            return LocalHttpServer::Answer::json(
                200,
                R"({"message":"Your device is compliant","checks":[{"name":"firewall","status":"compliant"}]})");
        });
        window::HelperOptions options = test::HelperFixture::fastOptions();
        options.animation.uniformDraw = [] { return 1.0; };
        helper = std::make_unique<Helper>(fixture->clients(), options);
        // Seeds the helper's state before any flow runs: ingress URL and previousTenant as both
        // the tenant list and the selection.
        Helper::State state = helper->state();
        state.ingressURL = fixture->ingressServer().url();
        state.tenants = {previousTenant};
        state.selectedTenant = previousTenant;
        helper->setState(std::move(state));
        return true;
    }

    // Builds a token response whose id_token has three dot-separated segments; the middle one is
    // the base64url claims without padding, from which the helper is expected to read
    // preferred_username as the UPN.
    static QByteArray goodTokens()
    {
        const QByteArray claims =
            QByteArrayLiteral(R"({"preferred_username":"ann@contoso.com"})")
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        return QJsonDocument(
                   QJsonObject{{"access_token", QString::fromLatin1(accessToken)},
                               {"id_token", QString::fromLatin1("eyJhbGciOiJub25lIn0." + claims + ".sig")}})
            .toJson(QJsonDocument::Compact);
    }

    // The agent: "/entra/register" and "/entra/tenants" answer as given; "/refresh" re-runs.
    void startAgent(ScriptedAnswer registerAnswer, ScriptedAnswer tenantsAnswer)
    {
        // The handler dispatches on path alone and captures the answers by value, so every request
        // to the same path gets the same scripted answer.
        fixture->agentServer().setHandler([=](const test::ReceivedRequest &request) {
            if (request.path == QLatin1String("/entra/register"))
                return registerAnswer;
            if (request.path == QLatin1String("/entra/tenants"))
                return tenantsAnswer;
            if (request.path == QLatin1String("/refresh"))
                return ScriptedAnswer::http(
                    200, R"({"temporary_id":"T1","os_caption":"Debian","version":"2.0.0"})");
            return ScriptedAnswer::http(404);
        });
    }

    // Paths of the requests the agent received, in arrival order, so tests can check both which
    // calls happened and their sequence.
    QStringList agentPaths() const
    {
        QStringList paths;
        for (const auto &request : fixture->agentServer().requests())
            paths << request.path;
        return paths;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Routes every finished span to the collecting processor, which the tests then query by
        // span name.
        telemetry::setTracerProvider(
            std::make_shared<telemetry::TracerProvider>(spans, telemetry::Resource{}));
        // Never hand a URL to the desktop: this browser plays the user's.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // QtTest runs this before each test function and each data row, so browser state and collected
    // spans never leak between cases.
    void init()
    {
        browser.follow = true;
        browser.opened.clear();
        browser.lastPage.clear();
        spans->clear();
    }

    void cleanup()
    {
        // Waits up to 10 s for running flows to finish, so no flow outlives the helper, fixture or
        // servers destroyed below.
        if (helper)
            QTRY_COMPARE_WITH_TIMEOUT(helper->flowsInFlight(), 0, 10000);
        helper.reset();
        fixture.reset();
        identity.reset();
    }

    void registrationReloadsTenantsAndRechecks()
    {
        QVERIFY(startIdentity("code=c0de-1&session_state=s", 200, goodTokens()));
        startAgent(ScriptedAnswer::http(200, R"({"code":200})"), ScriptedAnswer::http(200, tenantsJson));
        QStringList texts;
        connect(helper.get(), &Helper::entraStatusTextChanged, this,
                [&] { texts << helper->entraStatusText(); });

        test::StdoutCapture console;
        // Starts the whole flow: open the browser, receive the callback, exchange the code,
        // register with the agent, reload tenants, recheck.
        helper->addAccount();
        // The registering flag is already set when addAccount returns, before any network reply
        // arrives.
        QCOMPARE(helper->entraRegistering(), true);
        QTRY_COMPARE_WITH_TIMEOUT(helper->flowsInFlight(), 0, 15000);

        // Only the change signals are recorded: signing in, registering, then cleared text on
        // success.
        QCOMPARE(texts, QStringList({signingIn, registering, QString()}));
        QCOMPARE(helper->entraRegistering(), false);
        QCOMPARE(helper->entraStatusError(), false);
        QCOMPARE(helper->state().tenants.size(), size_t(3));
        QCOMPARE(helper->state().tenants.at(0).id, QStringLiteral("t-1"));
        QCOMPARE(helper->state().tenants.at(2).id, QStringLiteral("t-3"));
        // The tenant reload replaced previousTenant and selected the first returned tenant.
        QCOMPARE(helper->state().selectedTenant->id, QStringLiteral("t-1"));

        // The browser went through the identity server and landed on our page.
        QCOMPARE(browser.opened.size(), 1);
        QCOMPARE(browser.lastPage, registration::EntraAuth::callbackPage());
        const auto identityRequests = identity->requests();
        // Exactly two identity requests are expected: the authorize GET followed by the token
        // POST.
        QCOMPARE(identityRequests.size(), 2);
        const QUrlQuery authorize(
            QUrl(QStringLiteral("http://x") + QString::fromUtf8(identityRequests[0].target)));
        // The token request body is form-encoded, so it is parsed as a URL query.
        const QUrlQuery token(QString::fromUtf8(identityRequests[1].body));
        QCOMPARE(token.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded), QStringLiteral("c0de-1"));
        QCOMPARE(token.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
                 authorize.queryItemValue(QStringLiteral("redirect_uri")));
        QVERIFY(authorize.queryItemValue(QStringLiteral("redirect_uri"))
                    .startsWith(QStringLiteral("http://localhost:")));
        // PKCE check: the challenge computed from the verifier sent to the token endpoint must
        // equal the challenge sent in the authorize request.
        QCOMPARE(registration::EntraAuth::generateCodeChallenge(
                     token.queryItemValue(QStringLiteral("code_verifier"), QUrl::FullyDecoded)),
                 authorize.queryItemValue(QStringLiteral("code_challenge")));

        // The agent got the token and the UPN, then the tenant reload and the recheck.
        QCOMPARE(agentPaths(), QStringList({"/entra/register", "/entra/tenants", "/refresh"}));
        const QJsonObject registered =
            QJsonDocument::fromJson(fixture->agentServer().requests().first().body).object();
        QCOMPARE(registered.value(QLatin1String("access_token")).toString(),
                 QString::fromLatin1(accessToken));
        QCOMPARE(registered.value(QLatin1String("upn")).toString(), QStringLiteral("ann@contoso.com"));
        // The recheck fetched the status for the newly selected tenant's policy.
        QCOMPARE(fixture->ingressServer().requests().last().target,
                 QByteArrayLiteral("/checks/temp/T1/policy/7"));
        QCOMPARE(helper->status(), QStringLiteral("Your device is compliant"));

        // One registerDevice span covers the whole flow; its success is marked by an event and an
        // unset status, not by an Ok status.
        const auto flows = spans->named(QStringLiteral("registerDevice"));
        QCOMPARE(flows.size(), size_t(1));
        const auto &flow = flows.front();
        QCOMPARE(eventNames(flow), QStringList{QStringLiteral("registration succeeded")});
        QCOMPARE(attribute(flow.attributes, QStringLiteral("entra.upn")),
                 std::optional<telemetry::AttributeValue>(QStringLiteral("ann@contoso.com")));
        QCOMPARE(flow.status, telemetry::StatusCode::Unset);
        // Each agent and ingress call made during the flow is recorded as a direct child of the
        // registerDevice span.
        for (const QString &child : {QStringLiteral("postEntraRegister"), QStringLiteral("getEntraTenants"),
                                     QStringLiteral("refreshStatus")}) {
            const auto childSpans = spans->named(child);
            QCOMPARE(childSpans.size(), size_t(1));
            QCOMPARE(childSpans.front().parentSpanId, flow.spanId);
        }
        // The access token must never reach stdout, whatever the helper logs.
        for (const QString &line : console.lines())
            QVERIFY2(!line.contains(QString::fromLatin1(accessToken)), qPrintable(line));
    }

    // Each row gives the identity and agent inputs together with the expected red status text,
    // console line, exception type and agent calls.
    void failuresShowTheDescriptionInRed_data()
    {
        QTest::addColumn<QByteArray>("callbackQuery");
        QTest::addColumn<int>("tokenStatus");
        QTest::addColumn<QByteArray>("registerAnswer");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("consoleLine");
        QTest::addColumn<QString>("errorType");
        QTest::addColumn<QStringList>("agentPaths");

        const QByteArray code = "code=c0de-2";
        QTest::newRow("agent refuses with its message")
            << code << 200 << QByteArray(R"({"code":500,"message":"Tenant blocked by policy"})")
            << "Tenant blocked by policy"
            << "EntraAuth error: registrationFailed(Tenant blocked by policy)"
            << "AgentAPIError" << QStringList{"/entra/register"};
        QTest::newRow("agent refuses without a message")
            << code << 200 << QByteArray(R"({"code":500})") << "agent returned code 500"
            << "EntraAuth error: registrationFailed(agent returned code 500)"
            << "AgentAPIError" << QStringList{"/entra/register"};
        // The token endpoint answers 400 with body "bad"; the status text carries both, and the
        // agent is never called.
        QTest::newRow("token endpoint refuses")
            << code << 400 << QByteArray() << "Token exchange HTTP 400: bad"
            << "EntraAuth error: EntraAuth.Error.tokenExchange(status: 400, body: \"bad\")"
            << "EntraAuth.Error" << QStringList();
        // Query decoding turns "User%20declined+consent" into "User declined consent", which ends
        // up in both the status text and the console line.
        QTest::newRow("callback carries an error description")
            << QByteArray("error=access_denied&error_description=User%20declined+consent") << 200
            << QByteArray() << "No auth code in callback: User declined consent"
            << "EntraAuth error: EntraAuth.Error.noCode(\"User declined consent\")"
            << "EntraAuth.Error" << QStringList();
    }

    void failuresShowTheDescriptionInRed()
    {
        QFETCH(QByteArray, callbackQuery);
        QFETCH(int, tokenStatus);
        QFETCH(QByteArray, registerAnswer);
        QFETCH(QString, text);
        QFETCH(QString, consoleLine);
        QFETCH(QString, errorType);
        QFETCH(QStringList, agentPaths);

        QVERIFY(
            startIdentity(callbackQuery, tokenStatus, tokenStatus == 200 ? goodTokens() : QByteArray("bad")));
        startAgent(ScriptedAnswer::http(200, registerAnswer), ScriptedAnswer::http(200, tenantsJson));

        test::StdoutCapture console;
        helper->addAccount();
        QTRY_COMPARE_WITH_TIMEOUT(helper->flowsInFlight(), 0, 15000);

        QCOMPARE(helper->entraRegistering(), false);
        QCOMPARE(helper->entraStatusError(), true);
        QCOMPARE(helper->entraStatusText(), text);
        QVERIFY2(console.lines().contains(consoleLine), qPrintable(console.lines().join('\n')));
        QCOMPARE(this->agentPaths(), agentPaths);
        // A failed registration leaves the tenant list and the selection as they were seeded.
        QCOMPARE(helper->state().tenants, std::vector<agent::EntraTenant>{previousTenant});
        QCOMPARE(helper->state().selectedTenant->id, previousTenant.id);

        const auto flows = spans->named(QStringLiteral("registerDevice"));
        QCOMPARE(flows.size(), size_t(1));
        const auto &flow = flows.front();
        // The single exception event carries exactly type, escaped=false and a message equal to
        // the status text.
        QCOMPARE(eventNames(flow), QStringList{QStringLiteral("exception")});
        const auto &exception = flow.events.front().attributes;
        QCOMPARE(exception.size(), size_t(3));
        QCOMPARE(attribute(exception, QStringLiteral("exception.type")),
                 std::optional<telemetry::AttributeValue>(errorType));
        QCOMPARE(attribute(exception, QStringLiteral("exception.escaped")),
                 std::optional<telemetry::AttributeValue>(false));
        QCOMPARE(attribute(exception, QStringLiteral("exception.message")),
                 std::optional<telemetry::AttributeValue>(text));
        // Failures set the span status to Error with the same message the user sees.
        QCOMPARE(flow.status, telemetry::StatusCode::Error);
        QCOMPARE(flow.statusMessage, text);
    }

    // The agent answers "/entra/tenants" with 500; registration still counts as done, with no red
    // text and the old tenants kept.
    void tenantReloadFailureStillCountsAsRegistered()
    {
        QVERIFY(startIdentity("code=c0de-3", 200, goodTokens()));
        startAgent(ScriptedAnswer::http(200, R"({"code":200})"), ScriptedAnswer::http(500, "{}"));

        helper->addAccount();
        QTRY_COMPARE_WITH_TIMEOUT(helper->flowsInFlight(), 0, 15000);

        QCOMPARE(helper->entraRegistering(), false);
        QCOMPARE(helper->entraStatusError(), false);
        QCOMPARE(helper->entraStatusText(), QString());
        QCOMPARE(helper->state().tenants, std::vector<agent::EntraTenant>{previousTenant});
        QCOMPARE(helper->state().selectedTenant->id, previousTenant.id);
        // The status refresh still runs after the failed tenant reload.
        QCOMPARE(agentPaths().last(), QStringLiteral("/refresh"));
        const auto flows = spans->named(QStringLiteral("registerDevice"));
        QCOMPARE(flows.size(), size_t(1));
        QCOMPARE(eventNames(flows.front()), QStringList{QStringLiteral("registration succeeded")});
        QCOMPARE(flows.front().status, telemetry::StatusCode::Unset);
    }

    void secondPressWhileSigningInChangesNothing_andAbandonedSignInEndsQuietly()
    {
        // A one-second sign-in timeout lets the abandoned sign-in end within the test's wait.
        QVERIFY(startIdentity("code=never-used", 200, goodTokens(), std::chrono::seconds(1)));
        startAgent(ScriptedAnswer::http(200, R"({"code":200})"), ScriptedAnswer::http(200, tenantsJson));
        browser.follow = false; // the user never finishes in the browser

        test::StdoutCapture console;
        helper->addAccount();
        // Waits until the first press has opened the browser, so the flow is in its signing-in
        // stage.
        QTRY_COMPARE_WITH_TIMEOUT(browser.opened.size(), 1, 5000);
        // The spies are created after the first press, so they count only signals caused by the
        // second press.
        QSignalSpy textChanges(helper.get(), &Helper::entraStatusTextChanged);
        QSignalSpy registeringChanges(helper.get(), &Helper::entraRegisteringChanged);

        helper->addAccount();
        // The only span finished at this point belongs to the second press, which ends at once
        // with no attributes, events or status.
        QTRY_COMPARE_WITH_TIMEOUT(spans->named(QStringLiteral("registerDevice")).size(), size_t(1), 5000);
        const auto early = spans->named(QStringLiteral("registerDevice")).front();
        QVERIFY(early.attributes.empty());
        QVERIFY(early.events.empty());
        QCOMPARE(early.status, telemetry::StatusCode::Unset);
        QCOMPARE(textChanges.count(), 0);
        QCOMPARE(registeringChanges.count(), 0);
        QCOMPARE(helper->entraStatusText(), signingIn);
        QCOMPARE(helper->entraRegistering(), true);

        // The sign-in time-out ends the first run as a quiet cancellation.
        QTRY_COMPARE_WITH_TIMEOUT(helper->flowsInFlight(), 0, 10000);
        QCOMPARE(helper->entraRegistering(), false);
        QCOMPARE(helper->entraStatusError(), false);
        QCOMPARE(helper->entraStatusText(), QString());
        // The sign-in never produced a code, so the agent was never contacted.
        QCOMPARE(agentPaths(), QStringList());
        const auto flows = spans->named(QStringLiteral("registerDevice"));
        QCOMPARE(flows.size(), size_t(2));
        // The later span is the first run's, ended by the timeout and marked as a user
        // cancellation.
        QCOMPARE(eventNames(flows.back()), QStringList{QStringLiteral("user cancelled sign-in")});
        QCOMPARE(flows.back().status, telemetry::StatusCode::Unset);
        // A cancelled sign-in must not log an error line.
        for (const QString &line : console.lines())
            QVERIFY2(!line.startsWith(QStringLiteral("EntraAuth error")), qPrintable(line));
    }
};

// QTEST_MAIN provides main and runs the test class; the moc include is needed because the Q_OBJECT
// classes are declared in this .cpp file.
QTEST_MAIN(TestRegisterDevice)
#include "tst_register_device.moc"
