#pragma once
// A real Unix-socket server that plays a scripted agent: it records the exact bytes of every
// request and answers each connection with the next queued answer (in the order connections were
// accepted), else with the handler. Each connection is served on its own thread, as a real agent
// serves requests concurrently, so one slow answer holds up no other. Thread-safety: every public
// member may be called from any thread; the handler runs on a connection's thread.

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace halden::test {

struct ReceivedRequest {
    QByteArray raw; // every byte the client sent before the server answered
    QString method;
    QString path;
    QList<std::pair<QByteArray, QByteArray>> headers; // in the order sent
    QByteArray body;
    std::chrono::steady_clock::time_point receivedAt; // when the whole request had arrived

    // The first header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray &name) const;
};

struct ScriptedAnswer {
    enum class Action {
        reply,              // send `pieces`, pausing `pause` between them, then close
        closeWithoutAnswer, // read the request, then close
        neverAnswer,        // read the request, keep the connection open until stop()
        neverRead,          // accept, read nothing, keep the connection open until stop()
    };
    Action action = Action::reply;
    QList<QByteArray> pieces;
    std::chrono::milliseconds pause{0};

    // "HTTP/1.1 <status> Answer" with Content-Type and Content-Length headers, then the body.
    static ScriptedAnswer http(int status, QByteArray body = {});
    static ScriptedAnswer raw(QByteArray bytes);
    static ScriptedAnswer inPieces(QList<QByteArray> pieces, std::chrono::milliseconds pause);
    // http(status, body), sent whole after `delay`: an agent busy with the request.
    static ScriptedAnswer slowHttp(std::chrono::milliseconds delay, int status, QByteArray body = {});
    static ScriptedAnswer closeWithoutAnswer() { return {Action::closeWithoutAnswer, {}, {}}; }
    static ScriptedAnswer neverAnswer() { return {Action::neverAnswer, {}, {}}; }
    static ScriptedAnswer neverRead() { return {Action::neverRead, {}, {}}; }
};

class UnixSocketServer {
public:
    using Handler = std::function<ScriptedAnswer(const ReceivedRequest &)>;

    explicit UnixSocketServer(QString socketPath);
    ~UnixSocketServer();
    UnixSocketServer(const UnixSocketServer &) = delete;
    UnixSocketServer &operator=(const UnixSocketServer &) = delete;

    // Creates the parent folder, binds and listens, and starts the thread. False on failure.
    bool start();
    // Stops the thread, closes every connection and removes the socket file. Safe to repeat.
    void stop();

    // Answers for the next connections, in order. When none is queued the handler answers;
    // without a handler, 404.
    void enqueue(ScriptedAnswer answer);
    void setHandler(Handler handler);

    // In the order they arrived whole.
    QList<ReceivedRequest> requests() const;
    // Connections accepted so far (neverRead connections included).
    int connectionCount() const;
    const QString &socketPath() const { return socketPath_; }

private:
    void run();
    void serve(int connection, const std::optional<ScriptedAnswer> &queued);
    // Keeps `connection` open until stop().
    void hold(int connection);
    bool readRequest(int connection, ReceivedRequest &request);
    bool waitFor(int fd, short events, int timeoutMs);
    void pause(std::chrono::milliseconds duration);

    const QString socketPath_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
    std::vector<std::thread> connectionThreads_; // accepting thread only, then stop()

    mutable std::mutex mutex_;
    std::vector<int> heldConnections_;
    std::deque<ScriptedAnswer> queue_;
    Handler handler_;
    QList<ReceivedRequest> requests_;
    int connections_ = 0;
};

} // namespace halden::test
