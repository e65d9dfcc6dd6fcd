#pragma once
// A real HTTP/1.1 server on 127.0.0.1 with a thread per connection (keep-alive honoured), plain
// or over TLS with a fresh self-signed certificate for 127.0.0.1. Each request is recorded and
// answered by the handler: a status, headers and body, optionally after a delay, streamed filler,
// a Content-Length that lies, or the connection is closed without an answer.
// Thread-safety: every public member may be called from any thread; the handler runs on the
// connection threads, possibly concurrently.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace halden::test {

class LocalHttpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray target; // path and query as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        std::chrono::steady_clock::time_point receivedAt;

        // The first header of that name (case-insensitive), or a null array.
        QByteArray header(QByteArrayView name) const;
        // The body, gunzipped when the request says Content-Encoding: gzip; null when that fails.
        QByteArray decodedBody() const;
    };

    struct Answer {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers; // Content-Length is added
        std::chrono::milliseconds delay{0};           // before answering
        bool closeWithoutAnswer = false;
        qint64 filler = 0; // bytes of 'x' streamed after `body`
        // When set, the head and `body` go out one byte at a time, each after this pause.
        std::chrono::milliseconds trickle{0};
        // The declared Content-Length: unset for the real length, -1 for none (the body ends when
        // the connection closes). The connection closes after an answer that does not match it.
        std::optional<qint64> contentLength;

        static Answer withStatus(int status, QByteArray body = {})
        {
            Answer answer;
            answer.status = status;
            answer.body = std::move(body);
            return answer;
        }
        static Answer json(int status, QByteArray body)
        {
            Answer answer = withStatus(status, std::move(body));
            answer.headers = {{"Content-Type", "application/json"}};
            return answer;
        }
        static Answer withHeader(int status, QByteArray name, QByteArray value)
        {
            Answer answer = withStatus(status);
            answer.headers = {{std::move(name), std::move(value)}};
            return answer;
        }
        static Answer trickled(std::chrono::milliseconds pause, QByteArray body)
        {
            Answer answer = withStatus(200, std::move(body));
            answer.trickle = pause;
            return answer;
        }
        static Answer close()
        {
            Answer answer;
            answer.closeWithoutAnswer = true;
            return answer;
        }
        static Answer delayed(std::chrono::milliseconds delay, int status = 200)
        {
            Answer answer;
            answer.status = status;
            answer.delay = delay;
            return answer;
        }
    };

    using Handler = std::function<Answer(const Request &)>;

    enum class Transport { plain, tls };

    // Listens on 127.0.0.1 at a free port; without a handler every request gets 200 and no body.
    explicit LocalHttpServer(Handler handler = {}, Transport transport = Transport::plain);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;

    void setHandler(Handler handler);
    quint16 port() const { return port_; }
    // http(s)://127.0.0.1:<port><path>
    QUrl url(const QString &path = QStringLiteral("/")) const;
    // The TLS server's certificate (PEM), for a client to trust; empty for plain HTTP.
    QByteArray certificatePem() const { return certificatePem_; }
    QList<Request> requests() const;
    int requestCount() const;

    // A port on 127.0.0.1 where nothing listens (bound once, then released).
    static quint16 unusedPort();
    static QByteArray gzip(const QByteArray &data);
    static QByteArray gunzip(const QByteArray &data);

private:
    struct Channel;
    void acceptLoop();
    void serve(int connection);
    void serveChannel(int connection);
    bool readRequest(Channel &channel, QByteArray &buffer, Request &request);
    // Waits `delay` unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds delay);

    int listener_ = -1;
    void *tls_ = nullptr; // SSL_CTX, when serving TLS
    QByteArray certificatePem_;
    quint16 port_ = 0;
    std::atomic_bool stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    Handler handler_;
    QList<Request> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

} // namespace halden::test
