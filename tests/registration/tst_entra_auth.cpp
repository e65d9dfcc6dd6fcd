// EntraAuth's pure pieces and the loopback listener, driven by a real TCP client playing the browser.

#include "registration/EntraAuth.h"
#include "registration/LoopbackListener.h"
#include "telemetry/HttpClient.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace halden;
using namespace halden::registration;
using namespace std::chrono_literals;

namespace {

// The URL-safe alphabet ('-' and '_' in place of '+' and '/') with no '=' padding, the form the
// verifier, challenge and JWT segments are checked against; 32 bytes give 43 characters.
QByteArray base64url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The fixed state every listener in these tests is started with, so requests can carry it exactly,
// with a prefix, cut short or percent-encoded; its characters are all in the URL-safe alphabet, so
// it needs no encoding in a request line.
const QString listenerState = QStringLiteral("s7Hq-Zx_9kLmN0pQrStUvWxYz0123456789abcdEFGH");

// A connected TCP socket to address:port (IPv4 or IPv6), or -1 with errno set.
int connectTo(const QHostAddress &address, int port)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(port));
        // toIPv6Address already gives the 16 bytes in network order, so they are copied as they
        // are, while the IPv4 address comes as a host-order integer and needs htonl.
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        peerLength = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&peer);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(quint16(port));
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        peerLength = sizeof(sockaddr_in);
    }
    // A five-second receive time-out bounds every recv on this socket, so a listener that neither
    // answers nor closes makes readUntilClosed return instead of hanging the test.
    timeval readLimit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), peerLength) != 0) {
        // close() may overwrite errno, so the connect error is saved and restored;
        // connectionRefused reads it after the -1 return.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// True only when connect fails with ECONNREFUSED, meaning nothing listens there; a successful
// connection, a time-out or any other error all give false.
bool connectionRefused(const QHostAddress &address, int port)
{
    const int fd = connectTo(address, port);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ECONNREFUSED;
}

// Everything the listener sends until it closes the connection; closes `fd`.
QByteArray readUntilClosed(int fd)
{
    // recv returns 0 when the listener closes, and -1 on an error or after the five-second receive
    // time-out, so the loop ends in each case with whatever arrived so far.
    QByteArray received;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        received.append(chunk, n);
    ::close(fd);
    return received;
}

// The browser: sends `request` (or only closes its sending side when it is empty) and reads
// everything until the listener closes the connection.
QByteArray playBrowser(int port, QByteArray request,
                       QHostAddress address = QHostAddress(QHostAddress::LocalHost))
{
    const int fd = connectTo(address, port);
    if (fd < 0)
        return QByteArrayLiteral("connect failed");
    // An empty request only half-closes the socket: the listener sees end of input with no request
    // at all, while the read side stays open for any answer.
    if (request.isEmpty())
        ::shutdown(fd, SHUT_WR);
    else
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    return readUntilClosed(fd);
}

// Shared between runListener's coroutine and the test body. port stays 0 until onReady reports it,
// and tests poll it before connecting; finished is set only after one of result, error or
// otherError has been filled.
struct ListenerRun {
    std::atomic<int> port{0};
    bool finished = false;
    std::optional<CallbackResult> result;
    std::optional<EntraAuthError> error;
    QString otherError;
};

// Runs listenForCode and records its outcome in the shared ListenerRun: EntraAuthError goes to
// error, any other std::exception to otherError as text. finished is set last, so a test that sees
// it set also sees the outcome. The default QuitSignal is never fired, so only a callback or the
// time-out ends such a run.
QCoro::Task<> runListener(std::shared_ptr<ListenerRun> run, std::chrono::milliseconds timeout,
                          std::shared_ptr<const QuitSignal> quit = std::make_shared<QuitSignal>())
{
    try {
        // onReady only stores the port; the listener does not wait for the test to connect.
        std::function<void(int)> onReady = [run](int port) { run->port = port; };
        auto listening =
            EntraAuth::listenForCode(listenerState, std::move(onReady), timeout, std::move(quit));
        run->result = co_await std::move(listening);
    } catch (const EntraAuthError &error) {
        run->error = error;
    } catch (const std::exception &error) {
        run->otherError = errorTextualForm(error);
    }
    run->finished = true;
}

// silent keeps its connections open, wrongRequest sends a request with the wrong state and closes,
// closeAtOnce closes straight after connecting.
enum class FloodKind { silent, wrongRequest, closeAtOnce };
// The cap applies to the count shared by both flooder threads, not to each thread.
constexpr int floodLimit = 20000;

sockaddr_in loopbackPort(int port)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(quint16(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return peer;
}

// Connects to 127.0.0.1:port in bursts of 32 non-blocking connections until `stop` or
// `floodLimit` connections in all. Silent connections are kept open (up to 400 per thread,
// oldest closed first) and closed when the flood ends.
void floodConnections(int port, FloodKind kind, std::atomic_bool &stop, std::atomic<int> &made)
{
    const sockaddr_in peer = loopbackPort(port);
    // The state is "wrong", so the listener must answer it with 400 and keep waiting.
    const QByteArray wrong = QByteArrayLiteral("GET /?code=flood&state=wrong HTTP/1.1\r\n\r\n");
    std::deque<int> held;
    while (!stop && made < floodLimit) {
        std::vector<pollfd> burst;
        for (int i = 0; i < 32; ++i) {
            // Non-blocking sockets let all 32 connects of a burst be started before any completes;
            // poll then waits up to 100 ms for them to become writable.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
            burst.push_back({fd, POLLOUT, 0});
        }
        ::poll(burst.data(), nfds_t(burst.size()), 100);
        for (const pollfd &entry : burst) {
            int err = -1;
            socklen_t length = sizeof err;
            // A socket counts as connected only if it became writable and SO_ERROR is 0; one that
            // was refused or is still pending is closed without being counted.
            const bool connected = (entry.revents & POLLOUT) &&
                                   ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 &&
                                   err == 0;
            // Every socket that does not go into held is closed here, so only connected sockets of
            // a silent flood outlive their burst.
            if (!connected || kind != FloodKind::silent) {
                if (connected && kind == FloodKind::wrongRequest)
                    ::send(entry.fd, wrong.constData(), size_t(wrong.size()), MSG_NOSIGNAL);
                ::close(entry.fd);
            } else {
                held.push_back(entry.fd);
            }
            // made counts completed connections only; both threads add to it, and the browser
            // thread reads it to know when 48 more have arrived.
            made += connected ? 1 : 0;
        }
        // Keeping at most 400 per thread, closing the oldest first, bounds descriptor use while
        // many idle connections stay open on the listener.
        while (held.size() > 400) {
            ::close(held.front());
            held.pop_front();
        }
    }
    for (const int fd : held)
        ::close(fd);
}

struct HttpAnswer {
    QByteArray statusLine;
    qsizetype contentLength = -1;
    QByteArray body;
};

// Splits a raw answer at the first blank line into status line, Content-Length and body; an answer
// with no blank line gives an empty status line and a contentLength of -1.
HttpAnswer splitAnswer(const QByteArray &raw)
{
    HttpAnswer answer;
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return answer;
    // Splitting on '\n' leaves a '\r' at the end of each line; trimmed() removes it from the
    // status line and from the Content-Length value.
    const QList<QByteArray> head = raw.left(headEnd).split('\n');
    answer.statusLine = head.first().trimmed();
    for (const QByteArray &line : head) {
        // Header names are matched in any case; mid(15) skips the 15 characters of
        // "content-length:", and if the header appears twice the last one wins.
        if (line.toLower().startsWith("content-length:"))
            answer.contentLength = line.mid(15).trimmed().toLongLong();
    }
    answer.body = raw.mid(headEnd + 4);
    return answer;
}

} // namespace

class TestEntraAuth : public QObject {
    Q_OBJECT

    // The sign-in of these tests, against a made-up tenant.
    static Settings testSettings()
    {
        // Only the client id, DRS host and login base change from the defaults, and the expected
        // authorize URL below is built from exactly these three.
        Settings settings = Settings::defaults();
        settings.entraClientId = QStringLiteral("11111111-2222-3333-4444-555555555555");
        settings.drsHost = QStringLiteral("drs.example.test");
        settings.loginBaseURL = QUrl(QStringLiteral("https://login.example.test"));
        return settings;
    }

    // The client handed to each EntraAuth these tests build; the tests that use it only build URLs
    // from that EntraAuth.
    telemetry::HttpClient tokenClient{nullptr, telemetry::defaultHeaders()};

private Q_SLOTS:
    void verifierAndChallengeAreBase64urlOfTheRightBytes()
    {
        // 43 URL-safe characters with no padding are exactly what 32 bytes encode to: 256 bits
        // divided into 6-bit characters round up to 43.
        static const QRegularExpression base64urlText(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        const QString verifier = EntraAuth::generateCodeVerifier();
        QVERIFY2(base64urlText.match(verifier).hasMatch(), qPrintable(verifier));
        // Decoding back to 32 bytes checks the length of the random data itself, not only the
        // shape of the text.
        QCOMPARE(QByteArray::fromBase64(verifier.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
        // Two calls give different verifiers, so each one is drawn fresh.
        QVERIFY(EntraAuth::generateCodeVerifier() != verifier);

        const QString challenge = EntraAuth::generateCodeChallenge(verifier);
        QVERIFY2(base64urlText.match(challenge).hasMatch(), qPrintable(challenge));
        // The challenge is base64url of the SHA-256 of the verifier's UTF-8 bytes; SHA-256 also
        // gives 32 bytes, so the same 43-character pattern fits it.
        QCOMPARE(challenge.toLatin1(),
                 base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)));

        // RFC 7636, appendix B.
        QCOMPARE(
            EntraAuth::generateCodeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    }

    void authURLCarriesTheSevenItemsInOrder()
    {
        const EntraAuth auth(tokenClient, testSettings());
        const QUrl url = auth.buildAuthURL(QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
                                           53123, QStringLiteral("Xy-_z0"));
        // The URL is compared as encoded bytes, so both the order of the eight items and their
        // encoding are fixed: the spaces in scope become %20, while ':' and '/' in redirect_uri
        // and scope stay literal.
        QCOMPARE(url.toEncoded(),
                 QByteArrayLiteral("https://login.example.test/organizations/oauth2/v2.0/authorize"
                                   "?client_id=11111111-2222-3333-4444-555555555555"
                                   "&response_type=code"
                                   "&redirect_uri=http://localhost:53123"
                                   "&scope=urn:ms-drs:drs.example.test/.default%20openid%20profile"
                                   "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                                   "&code_challenge_method=S256"
                                   "&prompt=select_account"
                                   "&state=Xy-_z0"));
        const QUrlQuery query(url);
        // Fully decoding the scope gives back the three scopes separated by plain spaces.
        QCOMPARE(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded),
                 QStringLiteral("urn:ms-drs:drs.example.test/.default openid profile"));
    }

    void stateIsFreshAndCarries256Bits()
    {
        static const QRegularExpression base64urlText(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        const QString state = EntraAuth::generateState();
        QVERIFY2(base64urlText.match(state).hasMatch(), qPrintable(state));
        QCOMPARE(QByteArray::fromBase64(state.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
        // A second call gives a different state, so each sign-in gets a fresh one.
        QVERIFY(EntraAuth::generateState() != state);
    }

    void loginBaseWithTrailingSlashIsNotDoubled()
    {
        Settings settings = testSettings();
        settings.loginBaseURL = QUrl(QStringLiteral("http://127.0.0.1:8080/"));
        const EntraAuth auth(tokenClient, settings);
        // The login base ends with '/', and the token path is still joined with a single slash,
        // not "//organizations".
        QCOMPARE(auth.tokenEndpoint(),
                 QUrl(QStringLiteral("http://127.0.0.1:8080/organizations/oauth2/v2.0/token")));
    }

    // Each value would break a naively built form body: '&' and '=' inside a value would add
    // fields, '+' would read as a space, and a stray '%' would be taken for an escape.
    void formEncodingReadsBackOneValuePerField_data()
    {
        QTest::addColumn<QString>("value");
        // If it were not encoded, this code value would put a second code_verifier and
        // redirect_uri into the body; the test requires each name once.
        QTest::newRow("forged code carrying its own verifier")
            << "X&code_verifier=Y&redirect_uri=http://evil.example/";
        QTest::newRow("plus, equals and percent") << "a+b=c%2B%zz%";
        QTest::newRow("spaces") << " lead  and trail ";
        QTest::newRow("non-ASCII") << "\u00e9t\u00e9 \u20ac \U0001F600";
        QTest::newRow("every ASCII punctuation") << "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
        QTest::newRow("empty") << "";
    }

    // A standard form parser (plus as space, then percent-decoding) sees each field once, with
    // exactly the value sent, and nothing else than unreserved characters stays unencoded.
    void formEncodingReadsBackOneValuePerField()
    {
        QFETCH(QString, value);
        const QList<QPair<QString, QString>> fields = {
            {QStringLiteral("code"), value},
            {QStringLiteral("code_verifier"), QStringLiteral("verifier")},
            {QStringLiteral("redirect_uri"), QStringLiteral("http://localhost:1234")},
            {QStringLiteral("scope"), value + QStringLiteral(" openid")},
        };
        const QByteArray body = EntraAuth::formEncode(fields);
        // Only unreserved characters, '%' escapes and the '&' and '=' separators may appear, so
        // formEncode never writes '+', not even for a space.
        static const QRegularExpression encodedOnly(QStringLiteral("^[A-Za-z0-9._~%&=-]*$"));
        QVERIFY2(encodedOnly.match(QString::fromLatin1(body)).hasMatch(), body.constData());

        // A form parser reads '+' as a space and QUrlQuery does not, so '+' is replaced by %20
        // first to read the body as a form parser would.
        QByteArray plusAsSpace = body;
        plusAsSpace.replace('+', "%20");
        const QUrlQuery parsed(QString::fromLatin1(plusAsSpace));
        // The same number of items as fields sent, so no value was split into extra fields.
        QCOMPARE(parsed.queryItems().size(), fields.size());
        for (const auto &[name, expected] : fields) {
            const QStringList values = parsed.allQueryItemValues(name, QUrl::FullyDecoded);
            QCOMPARE(values.size(), 1);
            QCOMPARE(values.first(), expected);
        }
    }

    void decodeJWTClaims_data()
    {
        QTest::addColumn<QString>("payload");
        // The payload's length mod 4 is checked before decoding, so every padding case really
        // occurs.
        QTest::addColumn<int>("remainder");
        QTest::addColumn<QString>("username"); // empty: no claims expected

        const auto encoded = [](const char *json) { return QString::fromLatin1(base64url(json)); };
        QTest::newRow("length a multiple of 4, no padding")
            << encoded(R"({"preferred_username":"bo@contoso.com"})") << 0 << "bo@contoso.com";
        QTest::newRow("remainder 2 gets two =")
            << encoded(R"({"preferred_username":"ann@contoso.com"})") << 2 << "ann@contoso.com";
        QTest::newRow("remainder 3 gets one =, url-safe - and _ mapped")
            << encoded(R"({"preferred_username":"a???~~~"})") << 3 << "a???~~~";
        // A length that leaves a remainder of 1 cannot be valid base64 however it is padded, so
        // decoding must fail.
        QTest::newRow("remainder 1 gets three = and fails")
            << encoded(R"({"preferred_username":"bo@contoso.com"})") + QLatin1Char('Q') << 1 << "";
        // '*' belongs to neither base64 alphabet, so the payload is rejected rather than the
        // character being skipped.
        QTest::newRow("character outside the alphabet fails")
            << encoded(R"({"preferred_username":"bo@contoso.com"})").replace(4, 1, QLatin1Char('*')) << 0
            << "";
        // The payload must decode to a JSON object; plain text and a JSON array both give no
        // claims.
        QTest::newRow("payload not JSON") << encoded("not json at all!") << 2 << "";
        QTest::newRow("payload a JSON array") << encoded("[1,2,3]") << 2 << "";
    }

    void decodeJWTClaims()
    {
        QFETCH(QString, payload);
        QFETCH(int, remainder);
        QFETCH(QString, username);
        QCOMPARE(payload.size() % 4, remainder);
        // This row must really contain both '-' and '_', otherwise it would not check the mapping
        // from the URL-safe alphabet.
        if (QTest::currentDataTag() == QByteArray("remainder 3 gets one =, url-safe - and _ mapped"))
            QVERIFY(payload.contains(QLatin1Char('-')) && payload.contains(QLatin1Char('_')));

        // The header and signature segments are the same in every row, so only the middle segment
        // decides the outcome.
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
        // A single segment with no dot gives no claims even though it is a valid JSON object.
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
        // The array's order matches the index column of errorDescriptions_data.
        const EntraAuthError errors[] = {
            EntraAuthError::noCode(QStringLiteral("access denied")),
            EntraAuthError::noCode(std::nullopt),
            EntraAuthError::tokenExchange(400, QStringLiteral("bad")),
            EntraAuthError::cancelled(),
            EntraAuthError::missingToken(),
            EntraAuthError::missingUPN(),
        };
        QCOMPARE(errors[index].description(), description);
        // The free function errorDescription must give the same text as the member.
        QCOMPARE(errorDescription(errors[index]), description);
    }

    void callbackPageHasTheFixedTextsAndOurLogo()
    {
        // The page is checked piece by piece, so the fixed texts and style rules must each appear,
        // but their order and the layout between them may change.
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

        // The logo is embedded as a base64 PNG data URI, so the page needs nothing fetched from
        // elsewhere; it must decode to a 120×120 image with an alpha channel.
        static const QRegularExpression logoSource(
            QStringLiteral("<img class=\"logo\" src=\"data:image/png;base64,([A-Za-z0-9+/=]+)\""));
        const QRegularExpressionMatch logo = logoSource.match(text);
        QVERIFY(logo.hasMatch());
        const QImage image = QImage::fromData(QByteArray::fromBase64(logo.captured(1).toLatin1()), "PNG");
        QCOMPARE(image.size(), QSize(120, 120));
        QVERIFY(image.hasAlphaChannel());
    }

    void listenerAnswersTheCallbackWithItsState_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("expectCode");
        QTest::addColumn<QString>("outcome"); // the code, or the error's description

        const QByteArray state = "&state=" + listenerState.toLatin1();
        // The tail ends with a blank line, so each request is a complete HTTP head unless a row
        // builds its own.
        const QByteArray tail = QByteArrayLiteral(" HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n");
        QTest::newRow("code with other items")
            << "GET /?code=abc&session_state=x" + state + tail << true << "abc";
        QTest::newRow("state first, code percent-decoded")
            << "GET /?state=" + listenerState.toLatin1() + "&code=a%2Bb%2Fc%3D" + tail << true << "a+b/c=";
        // With code given twice, the first value is taken.
        QTest::newRow("first code wins") << "GET /?code=one&code=two" + state + tail << true << "one";
        // An empty code value still counts as a code, so the run ends with a result whose code is
        // "" and not with an error.
        QTest::newRow("empty code counts") << "GET /?code=" + state + tail << true << "";
        QTest::newRow("error_description percent-decoded")
            << "GET /?error=access_denied&error_description=User%20cancelled" + state + tail << false
            << "No auth code in callback: User cancelled";
        // error_description is form-decoded, so '+' becomes a space as %20 does.
        QTest::newRow("error_description form-decoded: + is a space")
            << "GET /?error=invalid_request&error_description=unsupported+prompt+value+requested" + state +
                   tail
            << false << "No auth code in callback: unsupported prompt value requested";
        QTest::newRow("no code, no description")
            << "GET /?error=access_denied" + state + tail << false << "No auth code in callback: unknown";
        // A bare "code" with no '=' is not a code, so the request goes the error way and reports
        // its description.
        QTest::newRow("code without = has no value")
            << "GET /?code&error_description=none+given" + state + tail << false
            << "No auth code in callback: none given";
        // This head never reaches the blank line and is longer than the listener's buffer; the
        // request line at its start must be enough.
        QTest::newRow("request head cut at the buffer size still counts")
            << "GET /?code=long" + state + " HTTP/1.1\r\nX-Filler: " + QByteArray(9000, 'f') << true
            << "long";
        QTest::newRow("a Latin-1 header does not matter")
            << "GET /?code=latin" + state + " HTTP/1.1\r\nHost: localhost\r\nCookie: a=caf\xE9\r\n\r\n"
            << true << "latin";
        const QByteArray cutHead = "GET /?code=cut" + state + " HTTP/1.1\r\nX-Filler: ";
        // The filler makes the head one byte shorter than the buffer, so the first byte of the
        // two-byte "\xC3\xA9" lands on the buffer's last position; the cut character sits in a
        // header and must not stop the request line being read.
        QTest::newRow("a buffer ending inside a header's UTF-8 character does not matter")
            << cutHead + QByteArray(registration::detail::receiveBufferSize - 1 - cutHead.size(), 'f') +
                   "\xC3\xA9\xC3\xA9"
            << true << "cut";
    }

    void listenerAnswersTheCallbackWithItsState()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, expectCode);
        QFETCH(QString, outcome);

        // The task is kept in a local so the coroutine lives for the whole test, and run is shared
        // so its outcome outlives any frame.
        auto run = std::make_shared<ListenerRun>();
        auto task = runListener(run, 10s);
        // Connecting before onReady has reported a port would fail, so the test waits for it
        // first.
        QTRY_VERIFY_WITH_TIMEOUT(run->port != 0, 5000);
        const int port = run->port;
        // playBrowser blocks in recv, so it runs on another thread while QTRY_VERIFY_WITH_TIMEOUT
        // keeps processing events on this one.
        auto browser =
            std::async(std::launch::async, playBrowser, port, request, QHostAddress(QHostAddress::LocalHost));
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
        // The page is sent for an error too.
        const HttpAnswer http = splitAnswer(answer);
        QCOMPARE(http.statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
        // Content-Length must equal the number of body bytes actually sent.
        QCOMPARE(http.contentLength, http.body.size());
        QCOMPARE(http.body, EntraAuth::callbackPage());
        // Once the callback came, the port is closed on both loopbacks.
        QVERIFY(connectionRefused(QHostAddress::LocalHost, port));
        QVERIFY(connectionRefused(QHostAddress::LocalHostIPv6, port));
    }

    void listenerIgnoresEveryOtherRequest_data()
    {
        // Each case runs with every pairing of loopback families for the other request and the
        // callback: 9 cases × 2 × 2 = 36 rows.
        QTest::addColumn<QByteArray>("other"); // empty: a connection that stays silent
        QTest::addColumn<bool>("otherOnIPv6");
        QTest::addColumn<bool>("callbackOnIPv6");

        const QByteArray tail = QByteArrayLiteral(" HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const QList<QPair<const char *, QByteArray>> others = {
            {"wrong state", "GET /?code=evil&state=wrong" + tail},
            {"no state", "GET /?code=evil" + tail},
            {"state without value", "GET /?code=evil&state" + tail},
            {"right state with a prefix", "GET /?code=evil&state=x" + listenerState.toLatin1() + tail},
            {"error with the wrong state", "GET /?error=x&error_description=forged&state=wrong" + tail},
            {"POST with the right state", "POST /?code=evil&state=" + listenerState.toLatin1() + tail},
            {"unparsable target", "GET /?code=%zz" + tail},
            {"not UTF-8", "GET /?code=\xff\xfe" + tail},
            {"a silent connection first", QByteArray()},
        };
        for (const auto &[name, request] : others) {
            for (const bool otherV6 : {false, true}) {
                for (const bool callbackV6 : {false, true}) {
                    QTest::addRow("%s over %s, then the callback over %s", name, otherV6 ? "IPv6" : "IPv4",
                                  callbackV6 ? "IPv6" : "IPv4")
                        << request << otherV6 << callbackV6;
                }
            }
        }
    }

    void listenerIgnoresEveryOtherRequest()
    {
        QFETCH(QByteArray, other);
        QFETCH(bool, otherOnIPv6);
        QFETCH(bool, callbackOnIPv6);
        const QHostAddress otherAddress(otherOnIPv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
        const QHostAddress callbackAddress(callbackOnIPv6 ? QHostAddress::LocalHostIPv6
                                                          : QHostAddress::LocalHost);

        auto run = std::make_shared<ListenerRun>();
        auto task = runListener(run, 20s);
        QTRY_VERIFY_WITH_TIMEOUT(run->port != 0, 5000);
        const int port = run->port;

        // The silent connection stays open until after the callback, so a listener that waited for
        // this connection's request before taking the next would run into its time-out.
        int silent = -1;
        if (other.isEmpty()) {
            silent = connectTo(otherAddress, port);
            QVERIFY(silent >= 0);
        } else {
            const QByteArray answer = playBrowser(port, other, otherAddress);
            // A rejected request gets 400 and not the sign-in page, and the listener is still
            // waiting afterwards.
            QVERIFY2(answer.startsWith("HTTP/1.1 400 Bad Request\r\n"), answer.constData());
            QVERIFY(!answer.contains("Sign-in complete"));
            QVERIFY(!run->finished);
        }

        // The real callback, with the right state, must be taken after the rejected request, on
        // either family.
        const QByteArray callback =
            "GET /?code=real&state=" + listenerState.toLatin1() + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        auto browser = std::async(std::launch::async, playBrowser, port, callback, callbackAddress);
        // Far below the per-connection read deadline: the silent connection holds nothing up.
        QTRY_VERIFY_WITH_TIMEOUT(run->finished, 3000);
        QVERIFY(splitAnswer(browser.get()).statusLine == "HTTP/1.1 200 OK");
        if (silent >= 0)
            ::close(silent);
        QVERIFY2(run->otherError.isEmpty(), qPrintable(run->otherError));
        QVERIFY(run->result.has_value());
        QCOMPARE(run->result->code, QStringLiteral("real"));
        QCOMPARE(run->result->port, port);
    }

    void matchingCallbackRule_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("matches");
        const QByteArray right = listenerState.toLatin1();
        QTest::newRow("GET with the state") << "GET /?state=" + right + " HTTP/1.1\r\n\r\n" << true;
        // Every character except '-' and '_' is percent-encoded and the request still matches, so
        // the state is compared after decoding.
        QTest::newRow("state percent-encoded still equal")
            << "GET /?state=" + QUrl::toPercentEncoding(listenerState, {}, "-_") + " HTTP/1.1\r\n\r\n"
            << true;
        // With two state items, only the first is compared, and here it is wrong.
        QTest::newRow("first state decides") << "GET /?state=x&state=" + right + " HTTP/1.1\r\n\r\n" << false;
        QTest::newRow("state cut short") << "GET /?state=" + right.chopped(1) + " HTTP/1.1\r\n\r\n" << false;
        // The method must be exactly "GET" in upper case; HEAD below does not count either.
        QTest::newRow("lower-case method") << "get /?state=" + right + " HTTP/1.1\r\n\r\n" << false;
        QTest::newRow("HEAD") << "HEAD /?state=" + right + " HTTP/1.1\r\n\r\n" << false;
        QTest::newRow("empty request") << QByteArray() << false;
        // A byte that is not UTF-8 in the request line makes it fail, while the same byte in a
        // header, as in the next row, does not.
        QTest::newRow("request line not UTF-8") << "GET /?state=" + right + "&x=\xE9 HTTP/1.1\r\n\r\n"
                                                << false;
        QTest::newRow("Latin-1 in a header only")
            << "GET /?state=" + right + " HTTP/1.1\r\nCookie: a=caf\xE9\r\n\r\n"
            << true;
    }

    void matchingCallbackRule()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, matches);
        QCOMPARE(registration::detail::matchingCallback(request, listenerState).has_value(), matches);
    }

    void abandonedSignInEndsCancelled_data()
    {
        QTest::addColumn<bool>("browserConnects");
        QTest::addColumn<bool>("programQuits");
        QTest::newRow("browser never connects") << false << false;
        QTest::newRow("browser connects and sends nothing") << true << false;
        // Long before the sign-in's own time-out.
        QTest::newRow("the quit signal fires while a browser is connected") << true << true;
    }

    void abandonedSignInEndsCancelled()
    {
        QFETCH(bool, browserConnects);
        QFETCH(bool, programQuits);
        auto quit = std::make_shared<QuitSignal>();
        auto run = std::make_shared<ListenerRun>();
        // With the quit signal the time-out is ten minutes, so only quit can end the run within
        // the five-second wait; otherwise the 300 ms time-out ends it.
        auto task = runListener(run, programQuits ? 10min : 300ms, quit);
        QTRY_VERIFY_WITH_TIMEOUT(run->port != 0, 5000);
        const int port = run->port;
        int silentBrowser = -1;
        if (browserConnects) {
            silentBrowser = connectTo(QHostAddress::LocalHost, port);
            QVERIFY(silentBrowser >= 0);
        }
        if (programQuits)
            quit->fire();
        QTRY_VERIFY_WITH_TIMEOUT(run->finished, 5000);
        if (silentBrowser >= 0)
            ::close(silentBrowser);

        QVERIFY(run->error.has_value());
        QCOMPARE(run->error->kind(), EntraAuthError::Kind::cancelled);
        QCOMPARE(run->error->description(), QStringLiteral("Sign-in was cancelled"));
        // A cancelled sign-in also closes the port on both loopbacks.
        QVERIFY(connectionRefused(QHostAddress::LocalHost, port));
        QVERIFY(connectionRefused(QHostAddress::LocalHostIPv6, port));
    }

    // Every failure to create a listening socket is cannotOpenFile, for either loopback; the
    // descriptor limit is lowered so that socket() itself fails.
    void socketCreationFailureIsCannotOpenFile_data()
    {
        QTest::addColumn<int>("descriptorsLeft");
        QTest::newRow("no descriptor for the 127.0.0.1 socket") << 0;
        QTest::newRow("no descriptor for the ::1 socket") << 1;
    }

    void socketCreationFailureIsCannotOpenFile()
    {
        QFETCH(int, descriptorsLeft);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' type check opens a pipe to read memory; with no descriptor left it
        // reports the listener's own exception as a bad object.
        QSKIP("needs every descriptor taken, which the sanitizer runtime cannot work with");
#endif
        const QuitSignal quit;
        const int lowestFree = ::dup(0);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit original{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &original) == 0);
        rlimit lowered = original;
        lowered.rlim_cur = rlim_t(lowestFree + descriptorsLeft);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &lowered) == 0);
        std::optional<ListenerError> failure;
        try {
            registration::detail::receiveCallback(
                listenerState, [](int) {}, std::chrono::steady_clock::now() + 1s, QByteArray(), quit);
        } catch (const ListenerError &error) {
            failure = error;
        } catch (...) {
        }
        ::setrlimit(RLIMIT_NOFILE, &original);
        QVERIFY(failure.has_value());
        QCOMPARE(failure->kind(), ListenerError::Kind::cannotOpenFile);
        // errnoValue carries the errno of the failed socket() call, which is EMFILE once the limit
        // is reached.
        QCOMPARE(failure->errnoValue(), EMFILE);
    }

    void listenerIsNotReachableFromOtherAddresses()
    {
        // The first non-loopback IPv4 address of the machine; the listener must not accept
        // connections there.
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
        // The connection must be refused outright; a time-out or another error would fail
        // connectionRefused as well.
        QVERIFY2(connectionRefused(outside, port), qPrintable(outside.toString()));

        // The listener is still waiting for the real browser on loopback.
        auto browser = std::async(std::launch::async, playBrowser, port,
                                  "GET /?code=local&state=" + listenerState.toLatin1() + " HTTP/1.1\r\n\r\n",
                                  QHostAddress(QHostAddress::LocalHost));
        QTRY_VERIFY_WITH_TIMEOUT(run->finished, 8000);
        browser.get();
        QVERIFY(run->result.has_value());
        QCOMPARE(run->result->code, QStringLiteral("local"));
    }

    void listenerQueuesConnectionsMadeBackToBack()
    {
        auto run = std::make_shared<ListenerRun>();
        auto task = runListener(run, 20s);
        QTRY_VERIFY_WITH_TIMEOUT(run->port != 0, 5000);
        const int port = run->port;

        // Forty connections started at once all connect without a SYN retry (a second): the
        // kernel completes them into the listener's queue whatever the listener is doing.
        std::vector<int> sockets;
        std::vector<pollfd> pending;
        // Forty non-blocking connects are started one after another without waiting, before the
        // listener reads any of them.
        for (int i = 0; i < 40; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const sockaddr_in peer = loopbackPort(port);
            ::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
            sockets.push_back(fd);
            pending.push_back({fd, POLLOUT, 0});
        }
        QElapsedTimer clock;
        clock.start();
        int connected = 0;
        // Polls for at most 900 ms, below one second, so a connection that needed a SYN retry
        // would not be counted; connected is counted again from zero on each round.
        while (connected < int(pending.size()) && clock.elapsed() < 900) {
            ::poll(pending.data(), nfds_t(pending.size()), 50);
            connected = 0;
            for (pollfd &entry : pending) {
                int err = -1;
                socklen_t length = sizeof err;
                if ((entry.revents & POLLOUT) &&
                    ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == 0)
                    ++connected;
            }
        }
        // The forty are closed before the real callback, and the listener must still answer the
        // next request with 200.
        for (const int fd : sockets)
            ::close(fd);
        QCOMPARE(connected, 40);

        const QByteArray answer =
            playBrowser(port, "GET /?code=queued&state=" + listenerState.toLatin1() + " HTTP/1.1\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
        QTRY_VERIFY_WITH_TIMEOUT(run->finished, 5000);
        QVERIFY(run->result.has_value());
        QCOMPARE(run->result->code, QStringLiteral("queued"));
    }

    void listenerTakesTheCallbackDuringAFlood_data()
    {
        QTest::addColumn<int>("flood");
        QTest::newRow("connections that stay silent until the flood ends") << int(FloodKind::silent);
        QTest::newRow("connections that send a wrong request") << int(FloodKind::wrongRequest);
        QTest::newRow("connections that close at once") << int(FloodKind::closeAtOnce);
    }

    // Two threads connect as fast as they can for a bounded time and number; a browser that
    // connects during the flood and sends its callback 20 ms later still signs in.
    void listenerTakesTheCallbackDuringAFlood()
    {
        QFETCH(int, flood);
        auto run = std::make_shared<ListenerRun>();
        auto task = runListener(run, 30s);
        QTRY_VERIFY_WITH_TIMEOUT(run->port != 0, 5000);
        const int port = run->port;

        std::atomic_bool stop{false};
        std::atomic<int> made{0};
        // Both flooders get stop and made by reference; their futures are waited for before this
        // function returns, so the references stay valid.
        auto flooder = [&] {
            return std::async(std::launch::async, floodConnections, port, FloodKind(flood), std::ref(stop),
                              std::ref(made));
        };
        auto first = flooder();
        auto second = flooder();
        // Ends the flood on every path (before the flooders are waited for), so a failed check
        // never waits for their limit.
        const auto stopFlood = qScopeGuard([&] { stop = true; });
        // 200 ms of flooding before the browser connects, so its connection arrives among flood
        // connections.
        QTest::qWait(200);

        const QByteArray callback =
            "GET /?code=flooded&state=" + listenerState.toLatin1() + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        // The browser connects, and sends its callback 20 ms later, once at least 48 more flood
        // connections came in after its own (more than the listener reads at a time).
        auto browser = std::async(std::launch::async, [port, callback, &made] {
            const int fd = connectTo(QHostAddress(QHostAddress::LocalHost), port);
            if (fd < 0)
                return QByteArrayLiteral("connect failed");
            // before is the count when the browser connected; it then waits at least 20 ms and at
            // most 150 ms, in 5 ms steps, for 48 more completed flood connections.
            const int before = made;
            std::this_thread::sleep_for(20ms);
            for (int waited = 20; made < before + 48 && waited < 150; waited += 5)
                std::this_thread::sleep_for(5ms);
            ::send(fd, callback.constData(), size_t(callback.size()), MSG_NOSIGNAL);
            return readUntilClosed(fd);
        });
        // The flood goes on while the browser waits, for a bounded time.
        QElapsedTimer flooding;
        flooding.start();
        // Waits in 20 ms steps, processing events, until the sign-in ends, the limit is reached or
        // 1.5 s have passed.
        while (!run->finished && made < floodLimit && flooding.elapsed() < 1500)
            QTest::qWait(20);
        // Whether the sign-in came during the flood is only logged, not checked.
        const bool signedInDuringTheFlood = run->finished;
        // Setting stop and waiting for both futures ends the flood before the long wait below; the
        // scope guard covers the paths that return early.
        stop = true;
        first.get();
        second.get();
        // After the flood the listener has up to 20 s to reach the browser's callback.
        QTRY_VERIFY_WITH_TIMEOUT(run->finished, 20000);
        const QByteArray answer = browser.get();
        qInfo("%d flood connections; signed in %s", made.load(),
              signedInDuringTheFlood ? "during the flood" : "after it");

        QVERIFY2(run->otherError.isEmpty(), qPrintable(run->otherError));
        // The error's description is shown in the failure message when the listener failed.
        QVERIFY2(!run->error, run->error ? qPrintable(run->error->description()) : "");
        QVERIFY(run->result);
        QCOMPARE(run->result->code, QStringLiteral("flooded"));
        QCOMPARE(splitAnswer(answer).statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    }

    void applicationExitEndsAPendingSignIn()
    {
        QProcess child;
        // SIGNIN_EXIT_CHILD is a string macro giving the path of the child program, which starts a
        // listener and quits at once.
        child.start(QStringLiteral(SIGNIN_EXIT_CHILD), {});
        QVERIFY(child.waitForStarted());
        // Far below the child's five-minute sign-in time-out.
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // The child prints its port before it quits, so the listener was really running when the
        // application left its event loop.
        QVERIFY(child.readAllStandardOutput().startsWith("listening on "));
    }
};

QTEST_GUILESS_MAIN(TestEntraAuth)
#include "tst_entra_auth.moc"
