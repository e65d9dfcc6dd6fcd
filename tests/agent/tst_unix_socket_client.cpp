// The Unix-socket HTTP transport against a real Unix-socket server on its own thread.

#include "RunTask.h"
#include "UnixSocketServer.h"
#include "agent/UnixSocketClient.h"
#include "halden/settings_defaults.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/time.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halden::agent;
using halden::test::runTask;
using halden::test::ScriptedAnswer;
using halden::test::startTask;
using halden::test::UnixSocketServer;
using namespace std::chrono_literals;

// Registers these types with Qt's meta-type system so they can be data-table columns read by
// QFETCH.
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(halden::agent::UnixSocketError)
Q_DECLARE_METATYPE(halden::agent::UnixSocketTimeouts)
Q_DECLARE_METATYPE(halden::test::ScriptedAnswer)

namespace {
// Exactly 12 characters, the only length csrfTokenOverride_data accepts, and it appears verbatim
// in requestBytes' expected headers.
constexpr auto testToken = "t0k3n-for-qa";

// Long enough never to fire in the ordinary tests, short enough that a hang is quick to notice.
const UnixSocketTimeouts ordinaryTimeouts{2000ms, 2000ms, 10000ms};

// Cuts the bytes into consecutive slices of size bytes, the last possibly shorter: 7 bytes in size
// 3 give 3, 3 and 1. An empty input gives an empty list.
QList<QByteArray> splitIntoPieces(const QByteArray &bytes, qsizetype size)
{
    QList<QByteArray> pieces;
    for (qsizetype i = 0; i < bytes.size(); i += size)
        pieces.append(bytes.mid(i, size));
    return pieces;
}

// Counts the entries of /proc/self/fd, which are this process's open descriptors;
// socketClosedOnEveryPath compares this count before and after an exchange.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// A socket file that nobody listens on any more.
void createStaleSocketFile(const QString &path)
{
    // Binding creates the socket file. Closing without ever listening leaves the file behind with
    // no listener, so a later connect is refused instead of finding no file.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // qstrncpy stops at sun_path's size and always terminates the string.
    qstrncpy(address.sun_path, path.toUtf8().constData(), sizeof address.sun_path);
    QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
}
} // namespace

// init and cleanup give every test function a fresh temporary directory and a fresh scripted
// server listening on agent.sock inside it.
class TestUnixSocketClient : public QObject {
    Q_OBJECT

private:
    // Owns the temporary directory holding the socket files, and is replaced for each test
    // function.
    std::unique_ptr<QTemporaryDir> dir_;
    // The scripted server. Resetting it stops the listener, which agentNotListening and
    // fullBacklogHitsConnectTimeout use to leave a path with nothing listening.
    std::unique_ptr<UnixSocketServer> server_;

    QString socketPath() const { return dir_->path() + QStringLiteral("/agent.sock"); }

    // Replaces any running server, so the server started by init is destroyed when a test starts
    // another one on a different path.
    void startServer(const QString &path)
    {
        server_ = std::make_unique<UnixSocketServer>(path);
        QVERIFY(server_->start());
    }

    // The body read through the server, or the error kind it raised.
    void checkThroughServer(const ScriptedAnswer &answer, bool expectValid, qint64 expectedStatus,
                            const QByteArray &expectedBody)
    {
        // Queues one answer, then issues a GET of "/" with the default token and the ordinary
        // timeouts. An answer expected to be invalid must fail with kind invalidResponse, and any
        // other failure counts as a mistake. A valid one must match both the status code and the
        // body.
        server_->enqueue(answer);
        const UnixSocketClient client(socketPath(), ordinaryTimeouts);
        const auto outcome = runTask(client.get(QStringLiteral("/")));
        if (!expectValid) {
            const auto error = outcome.errorAs<UnixSocketError>();
            QVERIFY(error);
            QCOMPARE(error->kind(), UnixSocketError::Kind::invalidResponse);
            return;
        }
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.value->statusCode, expectedStatus);
        QCOMPARE(outcome.value->body, expectedBody);
    }

private Q_SLOTS:
    void init()
    {
        // socketPathLength builds paths on this prefix, so the prefix must stay shorter than its
        // 103-byte path. "/tmp/usc-" plus six random characters and a slash is 16 bytes.
        dir_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/usc-XXXXXX"));
        QVERIFY(dir_->isValid());
        startServer(socketPath());
    }

    void cleanup()
    {
        // The server is destroyed before the directory that holds its socket file.
        server_.reset();
        dir_.reset();
    }

    // The client's exact request bytes are: the request line, four fixed headers in a fixed order,
    // Content-Length only when there is a body, then a blank line and the body.
    void requestBytes_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<std::optional<QByteArray>>("body");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray fixed = "Host: localhost\r\n"
                                 "Content-Type: application/json; charset=utf-8\r\n"
                                 "Csrf-Token: t0k3n-for-qa\r\n"
                                 "Connection: close\r\n";
        QTest::newRow("GET carries the four fixed headers and no Content-Length")
            << "GET"
            << "/info" << std::optional<QByteArray>() << "GET /info HTTP/1.1\r\n" + fixed + "\r\n";
        // The path goes out as UTF-8 without percent-encoding, so the space stays a space and ü
        // becomes its two UTF-8 bytes.
        QTest::newRow("GET sends the path verbatim, unescaped")
            << "GET" << QStringLiteral("/a b?q=\u00fc") << std::optional<QByteArray>()
            << "GET /a b?q=\xc3\xbc HTTP/1.1\r\n" + fixed + "\r\n";
        // A present but empty body still sends Content-Length: 0, whereas an absent body (a GET)
        // sends no Content-Length at all.
        QTest::newRow("POST with an empty body still has Content-Length 0")
            << "POST"
            << "/entra/register" << std::optional<QByteArray>(QByteArray())
            << "POST /entra/register HTTP/1.1\r\n" + fixed + "Content-Length: 0\r\n\r\n";
        // Content-Length counts bytes, not characters: {"upn":"ü"} is 11 ASCII bytes plus 2 for ü,
        // which makes 12.
        QTest::newRow("POST counts the body in bytes")
            << "POST"
            << "/entra/register" << std::optional<QByteArray>("{\"upn\":\"\xc3\xbc\"}")
            << "POST /entra/register HTTP/1.1\r\n" + fixed +
                   "Content-Length: 12\r\n\r\n{\"upn\":\"\xc3\xbc\"}";
    }

    void requestBytes()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(std::optional<QByteArray>, body);
        QFETCH(QByteArray, expected);

        // The answer's content does not matter here. Only what the server records as sent is
        // compared.
        server_->enqueue(ScriptedAnswer::http(200, "{}"));
        const UnixSocketClient client(socketPath(), ordinaryTimeouts, halden::QuitSignal::application(),
                                      QString::fromLatin1(testToken));
        // A present body selects post and an absent one selects get, so one table covers both
        // methods.
        const auto outcome = runTask(body ? client.post(path, *body) : client.get(path));
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.value->statusCode, 200);
        QCOMPARE(server_->requests().size(), 1);
        QCOMPARE(server_->requests().constFirst().raw, expected);
    }

    // An override is used only if it is exactly 12 printable ASCII characters with no space.
    // Anything else, including empty, falls back to the built-in token.
    void csrfTokenOverride_data()
    {
        QTest::addColumn<QByteArray>("override");
        QTest::addColumn<QByteArray>("sent");
        const QByteArray builtIn = halden::defaults::csrfToken;
        QTest::newRow("12 printable characters are used")
            << QByteArray("A1!~b2#c3$d4") << QByteArray("A1!~b2#c3$d4");
        // A CR LF in the token would start a new header line, so the whole value is refused.
        QTest::newRow("CR LF would add a header: built-in token")
            << QByteArray("abc\r\nX-Evil: 1") << builtIn;
        QTest::newRow("11 characters: built-in token") << QByteArray("abcdefghijk") << builtIn;
        QTest::newRow("13 characters: built-in token") << QByteArray("abcdefghijklm") << builtIn;
        QTest::newRow("a space: built-in token") << QByteArray("abcdef ghijk") << builtIn;
        QTest::newRow("non-ASCII: built-in token") << QByteArray("abcdefghij\xc3\xbc") << builtIn;
        QTest::newRow("empty: built-in token") << QByteArray() << builtIn;
    }

    // The program's path: the override read once into the settings, whose token the client is
    // handed.
    void csrfTokenOverride()
    {
        QFETCH(QByteArray, override);
        QFETCH(QByteArray, sent);
        QProcessEnvironment environment;
        // Settings reads the variable from this QProcessEnvironment, not from the real process
        // environment, so each row sets only its own value.
        environment.insert(QStringLiteral("HALDEN_CSRF_TOKEN"), QString::fromUtf8(override));
        const halden::Settings settings = halden::Settings::fromEnvironment(environment);
        server_->enqueue(ScriptedAnswer::http(200, "{}"));
        const UnixSocketClient client(socketPath(), ordinaryTimeouts, halden::QuitSignal::application(),
                                      settings.csrfToken);
        const auto outcome = runTask(client.get(QStringLiteral("/info")));
        QVERIFY(!outcome.error);
        const QByteArray raw = server_->requests().constFirst().raw;
        // The token must sit between the neighbouring fixed headers, which shows that no extra
        // header line was slipped in. The raw request is printed on failure.
        QVERIFY2(raw.contains("\r\nCsrf-Token: " + sent + "\r\nConnection: close\r\n"), raw.constData());
        QVERIFY(!raw.contains("X-Evil"));
    }

    // Status-line rules: it is split on single spaces, the second piece must parse as a signed
    // 64-bit integer, and the protocol token and reason phrase are not checked. The head must be
    // UTF-8 and ends at the first blank line. The body's bytes are kept as they are, whatever
    // Content-Length says. An answer is de-chunked only when a Transfer-Encoding header value
    // after ": " equals "chunked" ignoring case.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("status");
        QTest::addColumn<QByteArray>("body");

        // Two chunks of 4 and 5 bytes and then the zero-size last chunk, which together decode to
        // nine bytes.
        const QByteArray chunkedBody = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
        // status line
        QTest::newRow("reason phrase is ignored")
            << QByteArray("HTTP/1.1 200 OK\r\n\r\n{}") << true << 200ll << QByteArray("{}");
        QTest::newRow("status line without reason phrase parses")
            << QByteArray("HTTP/1.1 204\r\n\r\n") << true << 204ll << QByteArray();
        QTest::newRow("leading plus sign parses to the same code")
            << QByteArray("HTTP/1.1 +201 Created\r\n\r\nx") << true << 201ll << QByteArray("x");
        // Negative status codes are accepted like any other integer, the sign included.
        QTest::newRow("any integer is a status code")
            << QByteArray("HTTP/1.1 -7 Odd\r\n\r\n") << true << -7ll << QByteArray();
        QTest::newRow("protocol token is not examined")
            << QByteArray("garbage 404 Not Found\r\n\r\nnope") << true << 404ll << QByteArray("nope");
        // The client returns non-2xx codes as ordinary results and does not turn them into errors
        // itself.
        QTest::newRow("a 500 answer is a result, not an error")
            << QByteArray("HTTP/1.1 500 Internal Server Error\r\n\r\noops") << true << 500ll
            << QByteArray("oops");
        // Splitting on single spaces leaves an empty second piece, which is not an integer.
        QTest::newRow("two spaces before the code is invalid")
            << QByteArray("HTTP/1.1  200 OK\r\n\r\n") << false << 0ll << QByteArray();
        QTest::newRow("status line of one piece is invalid")
            << QByteArray("HTTP/1.1\r\n\r\n") << false << 0ll << QByteArray();
        QTest::newRow("non-numeric code is invalid")
            << QByteArray("HTTP/1.1 OK 200\r\n\r\n") << false << 0ll << QByteArray();
        QTest::newRow("code with trailing letters is invalid")
            << QByteArray("HTTP/1.1 200x OK\r\n\r\n") << false << 0ll << QByteArray();
        // One past the qint64 maximum, so the code does not fit.
        QTest::newRow("code overflowing 64 bits is invalid")
            << QByteArray("HTTP/1.1 9223372036854775808 Big\r\n\r\n") << false << 0ll << QByteArray();
        QTest::newRow("head that is not UTF-8 is invalid")
            << QByteArray("HTTP/1.1 200 \xff\xfe\r\n\r\n") << false << 0ll << QByteArray();
        // head and body boundaries
        QTest::newRow("empty answer is invalid") << QByteArray() << false << 0ll << QByteArray();
        QTest::newRow("answer without end of head is invalid")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") << false << 0ll << QByteArray();
        // The explicit length 22 (the 19-byte head plus 3 body bytes) keeps the embedded zero
        // byte, which would otherwise end the C string.
        QTest::newRow("body bytes are kept even when not UTF-8")
            << QByteArray("HTTP/1.1 200 OK\r\n\r\n\xff\x00\xfe", 22) << true << 200ll
            << QByteArray("\xff\x00\xfe", 3);
        // Content-Length is never enforced: a short body is returned as it is, and extra bytes are
        // not cut off in the next row.
        QTest::newRow("body shorter than Content-Length is returned unchanged")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << true << 200ll
            << QByteArray("abc");
        QTest::newRow("bytes past Content-Length are kept")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef") << true << 200ll
            << QByteArray("abcdef");
        QTest::newRow("only the first blank line ends the head")
            << QByteArray("HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb") << true << 200ll << QByteArray("a\r\n\r\nb");
        // chunked or not
        QTest::newRow("chunked in lower case is de-chunked")
            << "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunkedBody << true << 200ll
            << QByteArray("Wikipedia");
        QTest::newRow("chunked in mixed case is de-chunked")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunkedBody << true << 200ll
            << QByteArray("Wikipedia");
        QTest::newRow("chunked in upper case is de-chunked")
            << "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n" + chunkedBody << true << 200ll
            << QByteArray("Wikipedia");
        // The match lowers the value with Unicode rules, under which the Kelvin sign becomes k, so
        // this spelling counts as chunked.
        QTest::newRow("chunked spelt with a Kelvin sign, which lowers to k, is de-chunked")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chun\xe2\x84\xaa"
               "ed\r\n\r\n" +
                   chunkedBody
            << true << 200ll << QByteArray("Wikipedia");
        // The value is taken only after a colon and a space, so "Transfer-Encoding:chunked" has no
        // recognised value and the body stays raw.
        QTest::newRow("no space after the colon is not chunked")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n" + chunkedBody << true << 200ll
            << chunkedBody;
        // The whole value must equal chunked; a list of codings ending in chunked does not count.
        QTest::newRow("another coding before chunked is not chunked")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedBody << true << 200ll
            << chunkedBody;
        // When both headers appear, chunked decoding wins over Content-Length.
        QTest::newRow("chunked with Content-Length still de-chunks")
            << "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody
            << true << 200ll << QByteArray("Wikipedia");
        // A chunk extension on the very first size line stops decoding before any data, so the
        // body is empty. decodeChunked_data shows the same rule on a later line.
        QTest::newRow("chunk extension on the first size line gives an empty body")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n0\r\n\r\n")
            << true << 200ll << QByteArray();
        // Size A is 10 bytes, but only 3 arrive, and those 3 are returned.
        QTest::newRow("truncated chunk gives the bytes that arrived")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\nabc") << true << 200ll
            << QByteArray("abc");
    }

    // Each answer parsed directly, then read through the socket whole and in 3-byte pieces.
    void answers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, valid);
        QFETCH(qint64, status);
        QFETCH(QByteArray, body);

        try {
            const HttpResult result = UnixSocketClient::parseHTTPResponse(answer);
            // Reaching this line means parsing succeeded, which is a failure if the row expects
            // the answer to be rejected.
            QVERIFY2(valid, "parsed an answer that must be invalid");
            QCOMPARE(result.statusCode, status);
            QCOMPARE(result.body, body);
        } catch (const UnixSocketError &e) {
            // For a row expected to be valid, the error's textual form explains why it was
            // rejected.
            QVERIFY2(!valid, qPrintable(e.textualForm()));
            QCOMPARE(e.kind(), UnixSocketError::Kind::invalidResponse);
        }
        checkThroughServer(ScriptedAnswer::raw(answer), valid, status, body);
        // Three-byte pieces 1 ms apart make the client assemble the answer across many reads
        // before parsing it.
        checkThroughServer(ScriptedAnswer::inPieces(splitIntoPieces(answer, 3), 1ms), valid, status, body);
    }

    // decodeChunked rules: each size line is trimmed of spaces and tabs and read as hexadecimal in
    // either case, with an optional plus sign. The two bytes after each chunk's data are skipped
    // unchecked. A zero size ends decoding and ignores what follows. A size larger than the rest
    // takes the rest. The first malformed size line stops decoding, keeping the chunks already
    // decoded.
    void decodeChunked_data()
    {
        QTest::addColumn<QByteArray>("chunked");
        QTest::addColumn<QByteArray>("decoded");

        QTest::newRow("chunks of 4 and 5 bytes then the last chunk")
            << QByteArray("4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n") << QByteArray("Wikipedia");
        // a is 10 and B is 11, so the body is 21 bytes.
        QTest::newRow("hex sizes in either letter case")
            << QByteArray("a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n")
            << QByteArray("0123456789abcdefghijk");
        QTest::newRow("spaces and tabs around the size are trimmed")
            << QByteArray(" \t4 \r\nWiki\r\n0\r\n\r\n") << QByteArray("Wiki");
        QTest::newRow("a plus sign before the size is accepted")
            << QByteArray("+4\r\nWiki\r\n0\r\n\r\n") << QByteArray("Wiki");
        // The chunk's size decides where its data ends, so the CR LF inside these 4 bytes is data.
        QTest::newRow("chunk data may contain CRLF")
            << QByteArray("4\r\na\r\nb\r\n0\r\n\r\n") << QByteArray("a\r\nb");
        // Everything after the zero-size chunk is ignored, including the later chunk of 5 bytes.
        QTest::newRow("trailers after the last chunk are ignored")
            << QByteArray("4\r\nWiki\r\n0\r\nX-Trailer: 1\r\n\r\n5\r\npedia\r\n") << QByteArray("Wiki");
        // XY stands where CR LF belongs and is skipped just the same.
        QTest::newRow("the two bytes after chunk data are skipped whatever they are")
            << QByteArray("4\r\nWikiXY5\r\npedia\r\n0\r\n\r\n") << QByteArray("Wikipedia");
        QTest::newRow("missing last chunk ends at end of input")
            << QByteArray("4\r\nWiki\r\n") << QByteArray("Wiki");
        QTest::newRow("data ending without CRLF") << QByteArray("4\r\nWiki") << QByteArray("Wiki");
        QTest::newRow("truncated chunk keeps what arrived")
            << QByteArray("4\r\nWiki\r\nA\r\nabc") << QByteArray("Wikiabc");
        // The qint64 maximum as a size, and only the 3 bytes that remain are taken.
        QTest::newRow("size larger than the rest takes the rest")
            << QByteArray("7fffffffffffffff\r\nabc") << QByteArray("abc");
        QTest::newRow("negative size stops decoding")
            << QByteArray("4\r\nWiki\r\n-3\r\nabc\r\n0\r\n\r\n") << QByteArray("Wiki");
        QTest::newRow("chunk extension stops decoding")
            << QByteArray("4\r\nWiki\r\n5;ext\r\npedia\r\n0\r\n\r\n") << QByteArray("Wiki");
        // 10000000000000000 in hexadecimal is 2^64, which overflows 64 bits.
        QTest::newRow("size overflowing 64 bits stops decoding")
            << QByteArray("4\r\nWiki\r\n10000000000000000\r\npedia\r\n") << QByteArray("Wiki");
        QTest::newRow("non-hex size stops decoding")
            << QByteArray("4\r\nWiki\r\nzz\r\npedia\r\n") << QByteArray("Wiki");
        QTest::newRow("empty size line stops decoding")
            << QByteArray("4\r\nWiki\r\n\r\n5\r\npedia\r\n") << QByteArray("Wiki");
        QTest::newRow("size line that is not UTF-8 stops decoding")
            << QByteArray("4\r\nWiki\r\n\xff\r\npedia\r\n") << QByteArray("Wiki");
        // With no CR LF there is no complete size line, so nothing is decoded.
        QTest::newRow("size line without CRLF stops decoding") << QByteArray("4") << QByteArray();
        QTest::newRow("empty input") << QByteArray() << QByteArray();
    }

    // Each body decoded directly, then read through the socket under a chunked head in pieces.
    void decodeChunked()
    {
        QFETCH(QByteArray, chunked);
        QFETCH(QByteArray, decoded);

        // Every row also counts as a valid 200 answer through the socket: bad chunking only
        // shortens the body and never makes the answer invalid.
        QCOMPARE(UnixSocketClient::decodeChunked(chunked), decoded);
        const QByteArray answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked;
        // Two-byte pieces split size lines and CR LF pairs across reads.
        checkThroughServer(ScriptedAnswer::inPieces(splitIntoPieces(answer, 2), 1ms), true, 200, decoded);
    }

    void socketPathLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("connects");
        QTest::newRow("103 bytes is handed to connect") << 103 << true;
        QTest::newRow("104 bytes fails with 63 before any connect") << 104 << false;
    }

    // The path is the directory prefix, then p characters, then ".sock" (5 bytes), to an exact
    // UTF-8 length. With the 16-byte prefix, 103 needs 82 p characters.
    void socketPathLength()
    {
        QFETCH(int, length);
        QFETCH(bool, connects);

        const QString prefix = dir_->path() + QLatin1Char('/');
        const QString path =
            prefix + QString(length - prefix.size() - 5, QLatin1Char('p')) + QStringLiteral(".sock");
        QCOMPARE(path.toUtf8().size(), length);
        // This replaces the server started by init with one listening on the long path.
        startServer(path);
        server_->enqueue(ScriptedAnswer::http(200, "{}"));

        const auto outcome = runTask(UnixSocketClient(path, ordinaryTimeouts).get(QStringLiteral("/")));
        if (connects) {
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.value->statusCode, 200);
            QCOMPARE(server_->connectionCount(), 1);
        } else {
            const auto error = outcome.errorAs<UnixSocketError>();
            QVERIFY(error);
            QCOMPARE(error->kind(), UnixSocketError::Kind::connectionFailed);
            QCOMPARE(error->errnoValue(), 63);
            // A connection count of zero shows that the client refused the path before any connect
            // reached the server.
            QCOMPARE(server_->connectionCount(), 0);
        }
    }

    // With no socket file, connect fails with ENOENT. With a stale file it is refused with
    // ECONNREFUSED. Both are reported as connectionFailed carrying that errno.
    void agentNotListening_data()
    {
        QTest::addColumn<bool>("staleSocketFile");
        QTest::addColumn<int>("expectedErrno");
        QTest::newRow("no socket file") << false << ENOENT;
        QTest::newRow("socket file nobody listens on") << true << ECONNREFUSED;
    }

    void agentNotListening()
    {
        QFETCH(bool, staleSocketFile);
        QFETCH(int, expectedErrno);

        // Stops the listener so that nothing answers, and uses a different file name that only the
        // stale row creates.
        server_.reset();
        const QString path = dir_->path() + QStringLiteral("/gone.sock");
        if (staleSocketFile)
            createStaleSocketFile(path);
        const auto outcome = runTask(UnixSocketClient(path, ordinaryTimeouts).get(QStringLiteral("/")));
        const auto error = outcome.errorAs<UnixSocketError>();
        QVERIFY(error);
        QCOMPARE(error->kind(), UnixSocketError::Kind::connectionFailed);
        QCOMPARE(error->errnoValue(), expectedErrno);
        // The description embeds the errno number after a fixed text.
        QCOMPARE(error->description(),
                 QStringLiteral("Failed to connect to socket: errno %1").arg(expectedErrno));
    }

    // The UnixSocketTimeouts fields, in order, are the connect, write and exchange deadlines, as
    // the rows' names show.
    void deadline_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<bool>("largeBody"); // a POST far larger than the socket buffers
        QTest::addColumn<UnixSocketTimeouts>("timeouts");
        QTest::addColumn<int>("kind"); // UnixSocketError::Kind, or -1: the answer arrives whole
        QTest::addColumn<QString>("reason");

        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        // The 40-byte answer in one-byte pieces 300 ms apart needs about 12 s. No single gap
        // reaches the 1000 ms limit, so only a deadline covering the whole exchange can end it.
        QTest::newRow("an agent trickling one byte every 300 ms ends at the exchange deadline")
            << ScriptedAnswer::inPieces(splitIntoPieces(answer, 1), 300ms) << false
            << UnixSocketTimeouts{2000ms, 2000ms, 1000ms} << int(UnixSocketError::Kind::invalidResponse)
            << "invalidResponse(no complete answer within the 1000 ms deadline)";
        QTest::newRow("a silent agent ends at the exchange deadline")
            << ScriptedAnswer::neverAnswer() << false << UnixSocketTimeouts{2000ms, 2000ms, 200ms}
            << int(UnixSocketError::Kind::invalidResponse)
            << "invalidResponse(no complete answer within the 200 ms deadline)";
        // The 8 MiB POST fills the socket buffers of a server that never reads, so the write
        // blocks until the 200 ms write deadline.
        QTest::newRow("an agent that never reads ends at the write deadline")
            << ScriptedAnswer::neverRead() << true << UnixSocketTimeouts{2000ms, 200ms, 2000ms}
            << int(UnixSocketError::Kind::writeFailed) << "writeFailed(errno: 110)";
        // The write deadline of 5000 ms is longer than the exchange deadline of 200 ms, and the
        // exchange deadline ends the blocked write first.
        QTest::newRow("the exchange deadline also bounds the write")
            << ScriptedAnswer::neverRead() << true << UnixSocketTimeouts{2000ms, 5000ms, 200ms}
            << int(UnixSocketError::Kind::writeFailed) << "writeFailed(errno: 110)";
        // 16-byte pieces split the 40 bytes into 16, 16 and 8, which takes about 600 ms against a
        // 20 s deadline.
        QTest::newRow("a trickle that completes within the deadline arrives whole")
            << ScriptedAnswer::inPieces(splitIntoPieces(answer, 16), 300ms) << false
            << UnixSocketTimeouts{2000ms, 2000ms, 20000ms} << -1 << "";
    }

    // The deadline counts the whole exchange, not each silence; an expired one is marked so
    // that callers do not retry it.
    void deadline()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(bool, largeBody);
        QFETCH(UnixSocketTimeouts, timeouts);
        QFETCH(int, kind);
        QFETCH(QString, reason);

        server_->enqueue(answer);
        // The exchange gets a quit signal of its own, so only the deadlines can end it.
        const UnixSocketClient client(socketPath(), timeouts, std::make_shared<halden::QuitSignal>());
        const auto outcome =
            runTask(largeBody ? client.post(QStringLiteral("/entra/register"), QByteArray(8 << 20, 'x'))
                              : client.get(QStringLiteral("/refresh")));
        if (kind < 0) {
            QVERIFY(!outcome.error);
            QCOMPARE(outcome.value->body, QByteArray("{}"));
            return;
        }
        const auto error = outcome.errorAs<UnixSocketError>();
        QVERIFY(error);
        QCOMPARE(int(error->kind()), kind);
        QVERIFY(error->deadlineExpired());
        // The rows write errno 110, which is replaced with this platform's ETIMEDOUT value so the
        // text matches where that number differs.
        QCOMPARE(error->textualForm(), reason.replace(QLatin1String("110"), QString::number(ETIMEDOUT)));
    }

    // Closing the program must not wait on the agent: the quit signal ends a waiting exchange
    // at once, and no new one starts.
    void quitSignalEndsTheExchange()
    {
        server_->enqueue(ScriptedAnswer::neverAnswer());
        const auto quit = std::make_shared<halden::QuitSignal>();
        // Default timeouts, whose exchange deadline the comment below gives as 120 s. The timer
        // fires the quit signal 200 ms after the event loop runs.
        const UnixSocketClient client(socketPath(), UnixSocketTimeouts{}, quit);
        QTimer::singleShot(200ms, [quit] { quit->fire(); });
        // Far below the 120 s exchange deadline: the wait ended because of the signal.
        const auto outcome = runTask(client.get(QStringLiteral("/refresh")), 20s);
        QVERIFY(outcome.errorAs<halden::CancelledError>());
        // The first request did reach the server before the signal ended it.
        QCOMPARE(server_->connectionCount(), 1);

        // Once the signal has fired, a new get fails as cancelled without connecting, so the count
        // stays at 1.
        const auto again = runTask(client.get(QStringLiteral("/")), 20s);
        QVERIFY(again.errorAs<halden::CancelledError>());
        QCOMPARE(server_->connectionCount(), 1);
    }

    // A signal every millisecond interrupts the waits (a handler without SA_RESTART): the
    // exchange neither fails nor loses bytes, on the event loop and in poll() alike.
    void signalsDuringTheExchangeChangeNothing_data()
    {
        QTest::addColumn<bool>("onEventLoop");
        QTest::newRow("get on the event loop") << true;
        // performRequest is called directly and blocks in poll(), with no event loop.
        QTest::newRow("performRequest in poll()") << false;
    }

    void signalsDuringTheExchangeChangeNothing()
    {
        QFETCH(bool, onEventLoop);
        // A zeroed sigaction has no SA_RESTART, so blocking calls interrupted by SIGALRM return
        // EINTR. The previous handler is saved so it can be restored.
        struct sigaction action {};
        action.sa_handler = [](int) {};
        struct sigaction previous {};
        QCOMPARE(::sigaction(SIGALRM, &action, &previous), 0);
        // The first signal comes after 1 ms and then every 1 ms.
        const itimerval everyMillisecond{{0, 1000}, {0, 1000}};
        QCOMPARE(::setitimer(ITIMER_REAL, &everyMillisecond, nullptr), 0);

        // The 19-byte head plus the 64 KiB body in 8 KiB pieces gives 9 pieces, 20 ms apart, while
        // 1 MiB is posted.
        const QByteArray body(64 << 10, 'b');
        server_->enqueue(
            ScriptedAnswer::inPieces(splitIntoPieces("HTTP/1.1 200 OK\r\n\r\n" + body, 8 << 10), 20ms));
        const UnixSocketClient client(socketPath(), ordinaryTimeouts);
        std::optional<HttpResult> result;
        // The error is caught and only warned about, so the timer and handler are always restored
        // before any QVERIFY can return early.
        try {
            if (onEventLoop)
                result =
                    runTask(client.post(QStringLiteral("/entra/register"), QByteArray(1 << 20, 'x'))).value;
            else
                result = client.performRequest(QStringLiteral("POST"), QStringLiteral("/entra/register"),
                                               QByteArray(1 << 20, 'x'));
        } catch (const UnixSocketError &e) {
            QWARN(qPrintable(e.textualForm()));
        }
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous, nullptr);
        QVERIFY(result);
        QCOMPARE(result->body, body);
        // The server received the whole 1 MiB body despite the interrupted writes.
        QCOMPARE(server_->requests().constFirst().body.size(), 1 << 20);
    }

    // Each row ends the exchange a different way: an answer, the server closing without answering,
    // the deadline, the quit signal, or a task dropped unawaited.
    void socketClosedOnEveryPath_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<bool>("quit");
        QTest::addColumn<bool>("dropTask");
        QTest::newRow("answered") << ScriptedAnswer::http(200, "{}") << false << false;
        QTest::newRow("agent closes without answering")
            << ScriptedAnswer::closeWithoutAnswer() << false << false;
        QTest::newRow("exchange deadline passes") << ScriptedAnswer::neverAnswer() << false << false;
        QTest::newRow("quit fires while waiting") << ScriptedAnswer::neverAnswer() << true << false;
        QTest::newRow("awaiting task dropped: the exchange still ends at its deadline")
            << ScriptedAnswer::neverAnswer() << false << true;
    }

    // The exchange's socket (and its watch on the quit signal) is closed however it ends. The
    // server is restarted before counting, which closes the connections it holds.
    void socketClosedOnEveryPath()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(bool, quit);
        QFETCH(bool, dropTask);

        const auto quitSignal = std::make_shared<halden::QuitSignal>();
        // The descriptor count is taken before the exchange, to compare with the count once
        // everything has closed.
        const int before = openDescriptors();
        server_->enqueue(answer);
        if (quit)
            QTimer::singleShot(100ms, [quitSignal] { quitSignal->fire(); });
        {
            // The 300 ms exchange deadline keeps the deadline rows short. The client is scoped so
            // that it is destroyed before counting.
            const UnixSocketClient client(socketPath(), UnixSocketTimeouts{2000ms, 2000ms, 300ms},
                                          quitSignal);
            QCoro::Task<HttpResult> exchange = client.get(QStringLiteral("/"));
            // When dropTask is set, the task is destroyed unawaited at the end of the block, and
            // the exchange has to end on its own.
            if (!dropTask)
                runTask(std::move(exchange));
        }
        // Waits until the server has accepted the exchange's connection, so the connection existed
        // before counting.
        QTRY_COMPARE_WITH_TIMEOUT(server_->connectionCount(), 1, 2000);
        // The 600 ms wait lets a dropped exchange pass its 300 ms deadline before the server
        // restarts.
        QTest::qWait(dropTask ? 600 : 0);
        server_->stop();
        QVERIFY(server_->start());
        // A loaded machine may end the dropped exchange a little after its deadline.
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, 5000);
    }

    // A slow agent holds up no other request: with eight exchanges waiting on answers that take
    // 5 s, a ninth reaches the agent at once and is answered first. CTest runs this once more
    // with the process pinned to one CPU (tst_unix_socket_client_one_cpu).
    void slowExchangesHoldUpNoOther()
    {
        // Logs how many CPUs the affinity mask allows, so results from the one-CPU run can be told
        // apart.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        QCOMPARE(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
        qInfo("running on %d CPU(s)", CPU_COUNT(&allowed));

        constexpr int slowCount = 8;
        for (int i = 0; i < slowCount; ++i)
            server_->enqueue(ScriptedAnswer::slowHttp(5s, 200, "{\"slow\":true}"));
        // Queued after the eight slow answers, this is the answer the ninth request is expected to
        // receive, as the body check below shows.
        server_->enqueue(ScriptedAnswer::http(200, "{\"ninth\":true}"));
        const UnixSocketClient client(socketPath(), ordinaryTimeouts);

        std::vector<std::shared_ptr<bool>> slowDone;
        for (int i = 0; i < slowCount; ++i)
            slowDone.push_back(startTask(client.get(QStringLiteral("/refresh")), this));
        // All eight slow requests must be at the server before the ninth starts. The 4 s limit
        // stays below their 5 s answers.
        QTRY_COMPARE_WITH_TIMEOUT(server_->requests().size(), slowCount, 4000);

        const auto ninthStart = std::chrono::steady_clock::now();
        auto ninth = std::make_shared<HttpResult>();
        // startTask returns a shared flag that becomes true when the task finishes, and it fills
        // ninth with the result.
        const auto ninthDone = startTask(client.get(QStringLiteral("/")), this, ninth);
        QTRY_VERIFY_WITH_TIMEOUT(*ninthDone, 4000);
        const QList<halden::test::ReceivedRequest> requests = server_->requests();
        QCOMPARE(requests.size(), slowCount + 1);
        QCOMPARE(requests.last().path, QStringLiteral("/"));
        const auto reached =
            std::chrono::duration_cast<std::chrono::microseconds>(requests.last().receivedAt - ninthStart);
        qInfo("the ninth request reached the agent %.1f ms after it started", double(reached.count()) / 1000);
        QVERIFY2(reached < 100ms, qPrintable(QStringLiteral("%1 us").arg(reached.count())));
        QCOMPARE(ninth->body, QByteArray("{\"ninth\":true}"));
        // None of the slow exchanges has finished yet, so the ninth was answered first.
        for (const auto &done : slowDone)
            QVERIFY(!*done);

        // Waits for the slow exchanges to finish, so the test function ends with none still in
        // flight.
        for (const auto &done : slowDone)
            QTRY_VERIFY_WITH_TIMEOUT(*done, 10000);
    }

#ifdef Q_OS_LINUX
    // Linux makes connect wait while the listener's backlog is full.
    void fullBacklogHitsConnectTimeout()
    {
        // Removes the scripted server, so this path's only listener is the raw one built below.
        server_.reset();
        const QString path = dir_->path() + QStringLiteral("/busy.sock");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.toUtf8().constData(), sizeof address.sun_path);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QCOMPARE(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        // With a backlog of 0, the single connection that is never accepted fills the queue.
        QCOMPARE(::listen(listener, 0), 0);
        const int queued = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QCOMPARE(::connect(queued, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);

        // The 200 ms connect deadline is the first field; the other two are long enough not to
        // interfere.
        const UnixSocketClient client(path, UnixSocketTimeouts{200ms, 2000ms, 2000ms});
        const auto outcome = runTask(client.get(QStringLiteral("/")));
        ::close(queued);
        ::close(listener);
        // The raw sockets were closed just above, before any check can return early.
        const auto error = outcome.errorAs<UnixSocketError>();
        QVERIFY(error);
        QCOMPARE(error->kind(), UnixSocketError::Kind::connectionFailed);
        QCOMPARE(error->errnoValue(), ETIMEDOUT);
        // A connect ended by its deadline is marked as expired, just like the write and exchange
        // deadlines.
        QVERIFY(error->deadlineExpired());
    }
#endif

    // 5 MiB stays under the cap. A body of exactly maxResponseBytes plus the 19-byte head goes
    // past it.
    void answerSize_data()
    {
        QTest::addColumn<qsizetype>("bodySize");
        QTest::addColumn<bool>("valid");
        QTest::newRow("5 MiB arrives whole") << qsizetype(5 << 20) << true;
        QTest::newRow("past the 16 MiB cap is invalid") << UnixSocketClient::maxResponseBytes << false;
    }

    void answerSize()
    {
        QFETCH(qsizetype, bodySize);
        QFETCH(bool, valid);
        const QByteArray body(bodySize, 'b');
        // The same body is expected back only when valid; an invalid answer must fail as
        // invalidResponse.
        checkThroughServer(ScriptedAnswer::raw("HTTP/1.1 200 OK\r\n\r\n" + body), valid, 200, body);
    }

    // description is the text for people and textualForm names the kind with its detail. The
    // httpError body appears in neither, and an invalidResponse reason appears only in
    // textualForm.
    void errorTexts_data()
    {
        QTest::addColumn<UnixSocketError>("error");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("textualForm");
        QTest::newRow("connectionFailed")
            << UnixSocketError::connectionFailed(2) << "Failed to connect to socket: errno 2"
            << "connectionFailed(errno: 2)";
        QTest::newRow("writeFailed") << UnixSocketError::writeFailed(32)
                                     << "Failed to write to socket: errno 32"
                                     << "writeFailed(errno: 32)";
        QTest::newRow("httpError leaves the body out of the text")
            << UnixSocketError::httpError(503, "busy") << "HTTP error 503"
            << "httpError(503)";
        QTest::newRow("socketCreationFailed")
            << UnixSocketError::socketCreationFailed() << "Failed to create Unix socket"
            << "socketCreationFailed";
        QTest::newRow("invalidResponse")
            << UnixSocketError::invalidResponse() << "Invalid HTTP response from socket"
            << "invalidResponse";
        QTest::newRow("invalidResponse names its reason only in the textual form")
            << UnixSocketError::invalidResponse("no complete answer within the 5 ms deadline")
            << "Invalid HTTP response from socket"
            << "invalidResponse(no complete answer within the 5 ms deadline)";
    }

    void errorTexts()
    {
        QFETCH(UnixSocketError, error);
        QFETCH(QString, description);
        QFETCH(QString, textualForm);
        QCOMPARE(error.description(), description);
        QCOMPARE(error.textualForm(), textualForm);
    }
};

QTEST_GUILESS_MAIN(TestUnixSocketClient)
#include "tst_unix_socket_client.moc"
