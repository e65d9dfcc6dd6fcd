// exchangeCode against a real token endpoint on 127.0.0.1: the request it sends and how each
// kind of answer ends.

#include "LocalHttpServer.h"
#include "RunTask.h"
#include "StdoutCapture.h"
#include "registration/EntraAuth.h"
#include "telemetry/HttpClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>

using namespace halden;
using namespace halden::registration;
using halden::test::LocalHttpServer;

namespace {

// Builds a three-part, dot-separated token: the middle part is the given claims JSON in base64url
// without padding, while the first and last parts are fixed literals, so the rows differ only in
// their claims.
QByteArray idTokenFor(const QByteArray &claims)
{
    return "eyJhbGciOiJub25lIn0." +
           claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".c2lnbmF0dXJl";
}

// Every success row expects exactly this value back as outcome.value->accessToken, unchanged.
const QByteArray accessToken = QByteArrayLiteral("at-secret-7c1f");

// Compact form keeps the body on one line, so a row whose expected description quotes the body,
// such as the 201 row, matches byte for byte.
QByteArray jsonOf(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Each test slot runs against a fresh server and sign-in made in init and torn down in cleanup;
// the token client is the one member kept for the whole run.
class TestTokenExchange : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalHttpServer> server;
    // As the program builds it: no retries.
    telemetry::HttpClient tokenClient{nullptr, telemetry::defaultHeaders()};
    // Rebuilt in init for every slot, and replaced in transportFailurePassesUnchanged so that it
    // points at a closed port.
    std::unique_ptr<EntraAuth> signIn;

    // A sign-in whose login endpoints are at `loginBase`.
    static Settings settingsFor(const QUrl &loginBase)
    {
        Settings settings = Settings::defaults();
        // The client id and DRS host set here reappear in the request: as client_id, and inside
        // the scope as urn:ms-drs:<host>/.default.
        settings.entraClientId = QStringLiteral("11111111-2222-3333-4444-555555555555");
        settings.drsHost = QStringLiteral("drs.example.test");
        settings.loginBaseURL = loginBase;
        return settings;
    }

private Q_SLOTS:
    void init()
    {
        server = std::make_unique<LocalHttpServer>();
        // url(QString()) gives the server's root, so the login endpoints resolve beneath it;
        // requestCarriesTheSixFormFields shows the token path that results.
        signIn = std::make_unique<EntraAuth>(tokenClient, settingsFor(server->url(QString())));
    }

    void cleanup()
    {
        // The sign-in goes first because it was built against this server's URL.
        signIn.reset();
        server.reset();
    }

    void requestCarriesTheSixFormFields()
    {
        // A minimal valid answer lets the call complete; what this slot checks is the request the
        // server recorded.
        server->setHandler([](const LocalHttpServer::Request &) {
            return LocalHttpServer::Answer::json(
                200, jsonOf({{"access_token", QString::fromLatin1(accessToken)},
                             {"id_token", QString::fromLatin1(
                                              idTokenFor(R"({"preferred_username":"ann@contoso.com"})"))}}));
        });
        const auto outcome = test::runTask(
            signIn->exchangeCode(QStringLiteral("a&b+c d"), QStringLiteral("verifier-1"), 50123));
        QVERIFY(outcome.value.has_value());

        QCOMPARE(server->requestCount(), 1);
        const LocalHttpServer::Request request = server->requests().first();
        QCOMPARE(request.method, QByteArrayLiteral("POST"));
        QCOMPARE(request.target, QByteArrayLiteral("/organizations/oauth2/v2.0/token"));
        QCOMPARE(request.header("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded"));

        // Sorting makes the comparison independent of field order. Splitting on '&' yields six
        // fields only because the code's own '&' was percent-encoded: "a&b+c d" goes out as
        // "a%26b%2Bc%20d", with the space as %20 rather than '+'.
        QStringList fields = QString::fromUtf8(request.body).split(QLatin1Char('&'));
        fields.sort();
        // Only unreserved characters stay: a forged "&" or "+" in the code adds no field.
        QCOMPARE(fields,
                 QStringList({
                     QStringLiteral("client_id=11111111-2222-3333-4444-555555555555"),
                     QStringLiteral("code=a%26b%2Bc%20d"),
                     QStringLiteral("code_verifier=verifier-1"),
                     QStringLiteral("grant_type=authorization_code"),
                     QStringLiteral("redirect_uri=http%3A%2F%2Flocalhost%3A50123"),
                     QStringLiteral("scope=urn%3Ams-drs%3Adrs.example.test%2F.default%20openid%20profile"),
                 }));
    }

    // Each row gives the answer's status and body, then either the UPN a success must carry or the
    // failure's description, plus the one line expected on stdout. As the rows show, only a
    // rejected HTTP status prints a line; a 200 that lacks a field fails without printing.
    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("upn");         // success when set
        QTest::addColumn<QString>("description"); // else the error's description
        QTest::addColumn<QString>("consoleLine");

        const QString goodIdToken =
            QString::fromLatin1(idTokenFor(R"({"preferred_username":"ann@contoso.com","tid":"t"})"));
        const QByteArray tokens = jsonOf({{"access_token", QString::fromLatin1(accessToken)},
                                          {"refresh_token", "r"},
                                          {"id_token", goodIdToken}});
        // The extra refresh_token and tid do not change the outcome.
        QTest::newRow("200 with tokens") << 200 << tokens << "ann@contoso.com"
                                         << ""
                                         << "";
        QTest::newRow("400 bad") << 400 << QByteArray("bad") << ""
                                 << "Token exchange HTTP 400: bad"
                                 << "EntraAuth: token exchange failed HTTP 400: bad";
        // Only 200 counts as success: a 201 carrying valid tokens still fails, and its description
        // quotes the whole body.
        QTest::newRow("201 is a failure too")
            << 201 << tokens << ""
            << "Token exchange HTTP 201: " + QString::fromUtf8(tokens)
            << "EntraAuth: token exchange failed HTTP 201: " + QString::fromUtf8(tokens);
        // These two bytes are not valid UTF-8, so the body is reported as "unknown" instead of
        // being quoted.
        QTest::newRow("body not UTF-8 reads unknown") << 500 << QByteArray("\xff\xfe") << ""
                                                      << "Token exchange HTTP 500: unknown"
                                                      << "EntraAuth: token exchange failed HTTP 500: unknown";
        // The access token is checked before the id token: a valid id token does not help when
        // access_token is missing.
        QTest::newRow("no access_token despite an id token")
            << 200 << jsonOf({{"id_token", goodIdToken}}) << ""
            << "No access_token in response"
            << "";
        // A non-string access_token gives the same description as a missing one or a top level
        // that is not an object.
        QTest::newRow("access_token not a string")
            << 200 << jsonOf({{"access_token", 42}, {"id_token", goodIdToken}}) << ""
            << "No access_token in response"
            << "";
        QTest::newRow("top level not an object") << 200 << QByteArray("[1]") << ""
                                                 << "No access_token in response"
                                                 << "";
        // A token without dots has no claims part, so it ends the same way as an absent id token
        // or a non-string preferred_username.
        QTest::newRow("one-segment id token")
            << 200 << QByteArray(R"({"access_token":"a","id_token":"abc"})") << ""
            << "No preferred_username in id_token"
            << "";
        QTest::newRow("no id token") << 200 << QByteArray(R"({"access_token":"a"})") << ""
                                     << "No preferred_username in id_token"
                                     << "";
        QTest::newRow("preferred_username not a string")
            << 200
            << jsonOf({{"access_token", "a"},
                       {"id_token", QString::fromLatin1(idTokenFor(R"({"preferred_username":7})"))}})
            << ""
            << "No preferred_username in id_token"
            << "";
    }

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, upn);
        QFETCH(QString, description);
        QFETCH(QString, consoleLine);
        // Captured by value, so the handler keeps its own status and body whenever the server
        // calls it.
        server->setHandler(
            [=](const LocalHttpServer::Request &) { return LocalHttpServer::Answer::json(status, body); });

        // Capture starts before the call and lines are read after it completes, so only what
        // exchangeCode printed is compared.
        test::StdoutCapture console;
        const auto outcome = test::runTask(
            signIn->exchangeCode(QStringLiteral("code-1"), QStringLiteral("verifier-1"), 50123));
        const QStringList lines = console.lines();

        if (!upn.isEmpty()) {
            QVERIFY(outcome.value.has_value());
            QCOMPARE(outcome.value->accessToken, QString::fromLatin1(accessToken));
            QCOMPARE(outcome.value->upn, upn);
        } else {
            const auto error = outcome.errorAs<EntraAuthError>();
            QVERIFY(error.has_value());
            QCOMPARE(error->description(), description);
        }
        // An empty consoleLine means nothing was printed at all, not one empty line.
        QCOMPARE(lines, consoleLine.isEmpty() ? QStringList() : QStringList{consoleLine});
    }

    // A 200 whose body is not JSON surfaces the parser's JSONParseError rather than an
    // EntraAuthError.
    void bodyThatIsNotJSONFailsWithTheParserError()
    {
        server->setHandler([](const LocalHttpServer::Request &) {
            return LocalHttpServer::Answer::withStatus(200, "<html>not json</html>");
        });
        const auto outcome =
            test::runTask(signIn->exchangeCode(QStringLiteral("c"), QStringLiteral("v"), 50123));
        QVERIFY(outcome.errorAs<JSONParseError>().has_value());
    }

    // A redirect would carry the code and the verifier to wherever it points.
    void redirectIsNotFollowed()
    {
        // A second server, alive for the whole slot, that the 307 points at. Its request count of
        // zero shows the redirect was not followed, and the 307 itself ends as a tokenExchange
        // error carrying that status.
        LocalHttpServer elsewhere;
        server->setHandler([&](const LocalHttpServer::Request &) {
            return LocalHttpServer::Answer::withHeader(307, "Location",
                                                       elsewhere.url(QStringLiteral("/token")).toEncoded());
        });
        test::StdoutCapture console;
        const auto outcome =
            test::runTask(signIn->exchangeCode(QStringLiteral("c"), QStringLiteral("v"), 50123));
        const auto error = outcome.errorAs<EntraAuthError>();
        QVERIFY(error.has_value());
        QCOMPARE(error->kind(), EntraAuthError::Kind::tokenExchange);
        QCOMPARE(error->status(), 307);
        QCOMPARE(server->requestCount(), 1);
        QCOMPARE(elsewhere.requestCount(), 0);
    }

    void transportFailurePassesUnchanged()
    {
        // Nothing listens on unusedPort, so the connection is refused. With no retrier there is
        // one attempt, and its TransportError comes out as it is rather than wrapped in an
        // EntraAuthError.
        signIn = std::make_unique<EntraAuth>(
            tokenClient,
            settingsFor(QUrl("http://127.0.0.1:" + QString::number(LocalHttpServer::unusedPort()))));
        const auto outcome =
            test::runTask(signIn->exchangeCode(QStringLiteral("c"), QStringLiteral("v"), 50123));
        const auto error = outcome.errorAs<telemetry::TransportError>();
        QVERIFY(error.has_value());
        QCOMPARE(error->code(), QNetworkReply::ConnectionRefusedError);
    }
};

// A console application is enough: the slots need an event loop but no GUI.
QTEST_GUILESS_MAIN(TestTokenExchange)
#include "tst_token_exchange.moc"
