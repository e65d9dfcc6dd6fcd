// EntraAuth's pure pieces and the loopback listener, driven by a real TCP client playing the browser.

#include "registration/EntraAuth.h"

#include <QImage>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace halden;
using namespace halden::registration;
using namespace std::chrono_literals;

namespace {

QByteArray base64url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A connected IPv4 TCP socket to address:port, or -1 with errno set.
int connectTo(const QHostAddress &address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(quint16(port));
    peer.sin_addr.s_addr = htonl(address.toIPv4Address());
    timeval readLimit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool connectionRefused(const QHostAddress &address, int port)
{
    const int fd = connectTo(address, port);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ECONNREFUSED;
}

// The browser: sends `request` (or only closes its sending side when it is empty) and reads
// everything until the listener closes the connection.
QByteArray playBrowser(int port, QByteArray request)
{
    const int fd = connectTo(QHostAddress::LocalHost, port);
    if (fd < 0)
        return QByteArrayLiteral("connect failed");
    if (request.isEmpty())
        ::shutdown(fd, SHUT_WR);
    else
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray received;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        received.append(chunk, n);
    ::close(fd);
    return received;
}

struct ListenerRun {
    std::atomic<int> port{0};
    bool finished = false;
    std::optional<CallbackResult> result;
    std::optional<EntraAuthError> error;
    QString otherError;
};

QCoro::Task<> runListener(std::shared_ptr<ListenerRun> run, std::chrono::milliseconds timeout)
{
    try {
        std::function<void(int)> onReady = [run](int port) { run->port = port; };
        auto listening = EntraAuth::listenForCode(std::move(onReady), timeout);
        run->result = co_await std::move(listening);
    } catch (const EntraAuthError &error) {
        run->error = error;
    } catch (const std::exception &error) {
        run->otherError = errorTextualForm(error);
    }
    run->finished = true;
}

struct HttpAnswer {
    QByteArray statusLine;
    qsizetype contentLength = -1;
    QByteArray body;
};

HttpAnswer splitAnswer(const QByteArray &raw)
{
    HttpAnswer answer;
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return answer;
    const QList<QByteArray> head = raw.left(headEnd).split('\n');
    answer.statusLine = head.first().trimmed();
    for (const QByteArray &line : head) {
        if (line.toLower().startsWith("content-length:"))
            answer.contentLength = line.mid(15).trimmed().toLongLong();
    }
    answer.body = raw.mid(headEnd + 4);
    return answer;
}

} // namespace

class TestEntraAuth : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("HALDEN_ENTRA_CLIENT_ID", "11111111-2222-3333-4444-555555555555");
        qputenv("HALDEN_DRS_HOST", "drs.example.test");
        qputenv("HALDEN_LOGIN_URL", "https://login.example.test");
    }

    void verifierAndChallengeAreBase64urlOfTheRightBytes()
    {
        static const QRegularExpression base64urlText(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        const QString verifier = EntraAuth::generateCodeVerifier();
        QVERIFY2(base64urlText.match(verifier).hasMatch(), qPrintable(verifier));
        QCOMPARE(QByteArray::fromBase64(verifier.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
        QVERIFY(EntraAuth::generateCodeVerifier() != verifier);

        const QString challenge = EntraAuth::generateCodeChallenge(verifier);
        QVERIFY2(base64urlText.match(challenge).hasMatch(), qPrintable(challenge));
        QCOMPARE(challenge.toLatin1(),
                 base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)));

        // RFC 7636, appendix B.
        QCOMPARE(
            EntraAuth::generateCodeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    }

    void authURLCarriesTheSevenItemsInOrder()
    {
        const QUrl url =
            EntraAuth::buildAuthURL(QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"), 53123);
        QCOMPARE(url.toEncoded(),
                 QByteArrayLiteral("https://login.example.test/organizations/oauth2/v2.0/authorize"
                                   "?client_id=11111111-2222-3333-4444-555555555555"
                                   "&response_type=code"
                                   "&redirect_uri=http://localhost:53123"
                                   "&scope=urn:ms-drs:drs.example.test/.default%20openid%20profile"
                                   "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                                   "&code_challenge_method=S256"
                                   "&prompt=select_account"));
        const QUrlQuery query(url);
        QCOMPARE(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded),
                 QStringLiteral("urn:ms-drs:drs.example.test/.default openid profile"));
    }

    void loginBaseWithTrailingSlashIsNotDoubled()
    {
        qputenv("HALDEN_LOGIN_URL", "http://127.0.0.1:8080/");
        QCOMPARE(EntraAuth::tokenEndpoint(),
                 QUrl(QStringLiteral("http://127.0.0.1:8080/organizations/oauth2/v2.0/token")));
        qputenv("HALDEN_LOGIN_URL", "https://login.example.test");
    }

    void formEncodingKeepsQueryCharacters()
    {
        QCOMPARE(EntraAuth::formEncode({{QStringLiteral("code"), QStringLiteral("a&b+c=d/e?f:g@h~!$'()*,;")},
                                        {QStringLiteral("scope"), QStringLiteral("x y")},
                                        {QStringLiteral("upn"), QStringLiteral("é%#[]\"")}}),
                 QByteArrayLiteral("code=a&b+c=d/e?f:g@h~!$'()*,;&scope=x%20y&upn=%C3%A9%25%23%5B%5D%22"));
    }

    void decodeJWTClaims_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<int>("remainder");
        QTest::addColumn<QString>("username"); // empty: no claims expected

        const auto encoded = [](const char *json) { return QString::fromLatin1(base64url(json)); };
        QTest::newRow("length a multiple of 4, no padding")
            << encoded(R"({"preferred_username":"bo@contoso.com"})") << 0 << "bo@contoso.com";
        QTest::newRow("remainder 2 gets two =")
            << encoded(R"({"preferred_username":"ann@contoso.com"})") << 2 << "ann@contoso.com";
        QTest::newRow("remainder 3 gets one =, url-safe - and _ mapped")
            << encoded(R"({"preferred_username":"a???~~~"})") << 3 << "a???~~~";
        QTest::newRow("remainder 1 gets three = and fails")
            << encoded(R"({"preferred_username":"bo@contoso.com"})") + QLatin1Char('Q') << 1 << "";
        QTest::newRow("character outside the alphabet fails")
            << encoded(R"({"preferred_username":"bo@contoso.com"})").replace(4, 1, QLatin1Char('*')) << 0
            << "";
        QTest::newRow("payload not JSON") << encoded("not json at all!") << 2 << "";
        QTest::newRow("payload a JSON array") << encoded("[1,2,3]") << 2 << "";
    }

    void decodeJWTClaims()
    {
        QFETCH(QString, payload);
        QFETCH(int, remainder);
        QFETCH(QString, username);
        QCOMPARE(payload.size() % 4, remainder);
        if (QTest::currentDataTag() == QByteArray("remainder 3 gets one =, url-safe - and _ mapped"))
            QVERIFY(payload.contains(QLatin1Char('-')) && payload.contains(QLatin1Char('_')));

        const auto claims = EntraAuth::decodeJWTClaims(QStringLiteral("eyJhbGciOiJub25lIn0.") + payload +
                                                       QStringLiteral(".c2ln"));
        if (username.isEmpty()) {
            QVERIFY(!claims.has_value());
        } else {
            QVERIFY(claims.has_value());
            QCOMPARE(claims->value(QLatin1String("preferred_username")).toString(), username);
        }
    }

    void decodeJWTClaimsNeedsTwoSegments()
    {
        QVERIFY(!EntraAuth::decodeJWTClaims(QString::fromLatin1(base64url(R"({"preferred_username":"x"})"))));
        // Two pieces are enough: the signature is never looked at.
        QVERIFY(EntraAuth::decodeJWTClaims(QStringLiteral("h.") +
                                           QString::fromLatin1(base64url(R"({"preferred_username":"x"})"))));
    }

    void errorDescriptions_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("description");
        QTest::newRow("noCode with payload") << 0 << "No auth code in callback: access denied";
        QTest::newRow("noCode without payload") << 1 << "No auth code in callback: unknown";
        QTest::newRow("tokenExchange") << 2 << "Token exchange HTTP 400: bad";
        QTest::newRow("cancelled") << 3 << "Sign-in was cancelled";
        QTest::newRow("missingToken") << 4 << "No access_token in response";
        QTest::newRow("missingUPN") << 5 << "No preferred_username in id_token";
    }

    void errorDescriptions()
    {
        QFETCH(int, index);
        QFETCH(QString, description);
        const EntraAuthError errors[] = {
            EntraAuthError::noCode(QStringLiteral("access denied")),
            EntraAuthError::noCode(std::nullopt),
            EntraAuthError::tokenExchange(400, QStringLiteral("bad")),
            EntraAuthError::cancelled(),
            EntraAuthError::missingToken(),
            EntraAuthError::missingUPN(),
        };
        QCOMPARE(errors[index].description(), description);
        QCOMPARE(errorDescription(errors[index]), description);
    }

    void callbackPageHasTheFixedTextsAndOurLogo()
    {
        const QByteArray page = EntraAuth::callbackPage();
        const QString text = QString::fromUtf8(page);
        for (const char *piece : {
                 "<!DOCTYPE html>",
                 "<html lang=\"en\">",
                 "<meta charset=\"UTF-8\">",
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
                 "<title>Clearmark \u2014 Sign-in Complete</title>",
                 "<div class=\"card\">",
                 "alt=\"Clearmark\"",
                 "<h1>Sign-in complete</h1>",
                 "<p>You can close this tab and return to the <span class=\"app-name\">Clearmark "
                 "(Halden)</span> "
                 "application to continue.</p>",
                 "box-sizing: border-box; margin: 0; padding: 0;",
                 "font-family: -apple-system, BlinkMacSystemFont, \"Helvetica Neue\", sans-serif;",
                 "background: #f5f5f7;",
                 "min-height: 100vh;",
                 "border-radius: 18px;",
                 "box-shadow: 0 4px 24px rgba(0,0,0,0.10);",
                 "padding: 48px 56px;",
                 "max-width: 420px; width: 90%;",
                 "width: 80px; height: 80px; margin: 0 auto 20px;",
                 "font-size: 22px; font-weight: 600; color: #1d1d1f; margin-bottom: 12px;",
                 "font-size: 15px; color: #6e6e73; line-height: 1.5;",
                 ".app-name { font-weight: 600; color: #1d1d1f; }",
             }) {
            QVERIFY2(text.contains(QString::fromUtf8(piece)), piece);
        }

        static const QRegularExpression logoSource(
            QStringLiteral("<img class=\"logo\" src=\"data:image/png;base64,([A-Za-z0-9+/=]+)\""));
        const QRegularExpressionMatch logo = logoSource.match(text);
        QVERIFY(logo.hasMatch());
        const QImage image = QImage::fromData(QByteArray::fromBase64(logo.captured(1).toLatin1()), "PNG");
        QCOMPARE(image.size(), QSize(120, 120));
        QVERIFY(image.hasAlphaChannel());
    }

    void listenerAnswersOneBrowserRequest_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("expectCode");
        QTest::addColumn<QString>("outcome"); // the code, or the error's description
        QTest::addColumn<bool>("pageSent");

        const QByteArray tail = QByteArrayLiteral(" HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n");
        QTest::newRow("code with other items")
            << "GET /?code=abc&session_state=x" + tail << true << "abc" << true;
        QTest::newRow("code percent-decoded, + kept")
            << "GET /?code=a+b%2Fc%3D" + tail << true << "a+b/c=" << true;
        QTest::newRow("first code wins") << "GET /?code=one&code=two" + tail << true << "one" << true;
        QTest::newRow("empty code counts") << "GET /?code=" + tail << true << "" << true;
        QTest::newRow("error_description percent-decoded")
            << "GET /?error=access_denied&error_description=User%20cancelled" + tail << false
            << "No auth code in callback: User cancelled" << true;
        QTest::newRow("no code, no description")
            << "GET /?error=access_denied" + tail << false << "No auth code in callback: unknown" << true;
        QTest::newRow("code without = has no value")
            << "GET /?code&error_description=none+given" + tail << false
            << "No auth code in callback: none+given" << true;
        QTest::newRow("request line without target")
            << QByteArray("GET\r\n\r\n") << false << "No auth code in callback: unknown" << true;
        QTest::newRow("unparsable target, nothing sent")
            << "GET /?code=%zz" + tail << false << "No auth code in callback: /?code=%zz" << false;
        QTest::newRow("not UTF-8, nothing sent")
            << "GET /?code=\xff\xfe" + tail << false << "No auth code in callback: unknown" << false;
        QTest::newRow("closed without data")
            << QByteArray() << false << "No auth code in callback: unknown" << false;
    }

    void listenerAnswersOneBrowserRequest()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, expectCode);
        QFETCH(QString, outcome);
        QFETCH(bool, pageSent);

        auto run = std::make_shared<ListenerRun>();
        auto task = runListener(run, 10s);
        QTRY_VERIFY_WITH_TIMEOUT(run->port != 0, 5000);
        const int port = run->port;
        auto browser = std::async(std::launch::async, playBrowser, port, request);
        QTRY_VERIFY_WITH_TIMEOUT(run->finished, 8000);
        const QByteArray answer = browser.get();

        QVERIFY2(run->otherError.isEmpty(), qPrintable(run->otherError));
        if (expectCode) {
            QVERIFY(run->result.has_value());
            QCOMPARE(run->result->port, port);
            QCOMPARE(run->result->code, outcome);
        } else {
            QVERIFY(run->error.has_value());
            QCOMPARE(run->error->kind(), EntraAuthError::Kind::noCode);
            QCOMPARE(run->error->description(), outcome);
        }

        if (pageSent) {
            const HttpAnswer http = splitAnswer(answer);
            QCOMPARE(http.statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
            QCOMPARE(http.contentLength, http.body.size());
            QCOMPARE(http.body, EntraAuth::callbackPage());
        } else {
            QCOMPARE(answer, QByteArray());
        }
        // One connection only: the port is closed once the first one was taken.
        QVERIFY(connectionRefused(QHostAddress::LocalHost, port));
    }

    void abandonedSignInEndsCancelled_data()
    {
        QTest::addColumn<bool>("browserConnects");
        QTest::newRow("browser never connects") << false;
        QTest::newRow("browser connects and sends nothing") << true;
    }

    void abandonedSignInEndsCancelled()
    {
        QFETCH(bool, browserConnects);
        auto run = std::make_shared<ListenerRun>();
        auto task = runListener(run, 300ms);
        QTRY_VERIFY_WITH_TIMEOUT(run->port != 0, 5000);
        const int port = run->port;
        int silentBrowser = -1;
        if (browserConnects) {
            silentBrowser = connectTo(QHostAddress::LocalHost, port);
            QVERIFY(silentBrowser >= 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(run->finished, 5000);
        if (silentBrowser >= 0)
            ::close(silentBrowser);

        QVERIFY(run->error.has_value());
        QCOMPARE(run->error->kind(), EntraAuthError::Kind::cancelled);
        QCOMPARE(run->error->description(), QStringLiteral("Sign-in was cancelled"));
        QVERIFY(connectionRefused(QHostAddress::LocalHost, port));
    }

    void listenerIsNotReachableFromOtherAddresses()
    {
        QHostAddress outside;
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
                outside = address;
                break;
            }
        }
        if (outside.isNull())
            QSKIP("this machine has no non-loopback IPv4 address");

        auto run = std::make_shared<ListenerRun>();
        auto task = runListener(run, 10s);
        QTRY_VERIFY_WITH_TIMEOUT(run->port != 0, 5000);
        const int port = run->port;
        QVERIFY2(connectionRefused(outside, port), qPrintable(outside.toString()));

        // The listener is still waiting for the real browser on loopback.
        auto browser = std::async(std::launch::async, playBrowser, port,
                                  QByteArrayLiteral("GET /?code=local HTTP/1.1\r\n\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(run->finished, 8000);
        browser.get();
        QVERIFY(run->result.has_value());
        QCOMPARE(run->result->code, QStringLiteral("local"));
    }

    void applicationExitEndsAPendingSignIn()
    {
        QProcess child;
        child.start(QStringLiteral(SIGNIN_EXIT_CHILD), {});
        QVERIFY(child.waitForStarted());
        // Far below the child's five-minute sign-in time-out.
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardOutput().startsWith("listening on "));
    }
};

QTEST_GUILESS_MAIN(TestEntraAuth)
#include "tst_entra_auth.moc"
