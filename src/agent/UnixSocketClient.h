#pragma once
// A minimal HTTP/1.1 client over a Unix domain stream socket: one request per connection.
// Thread-safety: a value; copies are independent; any number of get/post may be in flight at
// once, each awaited on a thread that runs an event loop.
//
// get/post drive the exchange from the awaiting thread's event loop (a non-blocking socket
// watched by QSocketNotifier, its deadlines as timers), so no exchange holds a thread and a slow
// answer holds up no other request. Every exchange has a total deadline (UnixSocketTimeouts),
// counted from its start, so an agent trickling its answer cannot hold a request. An expired
// wait surfaces as one of the five error kinds with deadlineExpired() set (callers do not retry
// those):
//   connect not accepted in time  -> connectionFailed(ETIMEDOUT)
//   request not written in time   -> writeFailed(ETIMEDOUT)
//   answer not complete in time   -> invalidResponse ("deadline ... expired" in the textual form)
// An answer larger than maxResponseBytes is invalidResponse as well. When the client's
// QuitSignal fires, every wait ends at once with CancelledError.

#include "platform/Error.h"
#include "platform/QuitSignal.h"
#include "platform/Settings.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace halden::agent {

class UnixSocketError final : public Error {
public:
    enum class Kind { connectionFailed, writeFailed, httpError, socketCreationFailed, invalidResponse };
    static UnixSocketError connectionFailed(int err);
    static UnixSocketError writeFailed(int err);
    static UnixSocketError httpError(qint64 status, QByteArray body);
    static UnixSocketError socketCreationFailed();
    // `reason` only enriches the textual form; the description stays the fixed text.
    static UnixSocketError invalidResponse(QString reason = {});

    Kind kind() const { return kind_; }
    int errnoValue() const { return errno_; }
    qint64 statusCode() const { return status_; }
    const QByteArray &body() const { return body_; }
    // A deadline of the exchange passed: waiting again would cost the same time again.
    bool deadlineExpired() const { return deadlineExpired_; }
    UnixSocketError &markDeadlineExpired()
    {
        deadlineExpired_ = true;
        return *this;
    }

    QString description() const override;
    QString textualForm() const override;
    QString typeName() const override { return QStringLiteral("UnixSocketError"); }

private:
    Kind kind_ = Kind::invalidResponse;
    int errno_ = 0;
    qint64 status_ = 0;
    QByteArray body_;
    QString reason_;
    bool deadlineExpired_ = false;
};

struct HttpResult {
    qint64 statusCode = 0;
    QByteArray body;
};

// All three count from the start of the exchange; the earliest one that applies wins.
struct UnixSocketTimeouts {
    // Until the agent accepts the connection (its listen backlog may be full).
    std::chrono::milliseconds connect{5000};
    // Until the whole request is written.
    std::chrono::milliseconds write{10000};
    // Until the answer is complete (end of stream): the whole exchange. "/refresh" re-runs every
    // check on the device, which takes the agent tens of seconds at worst.
    std::chrono::milliseconds exchange{120000};
};

class UnixSocketClient {
public:
    // The agent's answers are small JSON documents; a larger answer is a runaway agent.
    static constexpr qsizetype maxResponseBytes = 16 * 1024 * 1024;
    // sun_path on macOS holds 104 bytes including the terminating NUL.
    static constexpr qsizetype maxSocketPathBytes = 103;
    // ENAMETOOLONG as macOS numbers it, reported for a path over maxSocketPathBytes.
    static constexpr int pathTooLongErrno = 63;

    // `csrfToken` goes into every request's Csrf-Token header as it is: the program hands in its
    // Settings' token, which is always 12 printable ASCII characters.
    explicit UnixSocketClient(QString socketPath, UnixSocketTimeouts timeouts = {},
                              std::shared_ptr<const QuitSignal> quit = QuitSignal::application(),
                              const QString &csrfToken = Settings::defaults().csrfToken);
    const QString &socketPath() const { return socketPath_; }
    const UnixSocketTimeouts &timeouts() const { return timeouts_; }
    const QByteArray &csrfToken() const { return csrfToken_; }

    // The exchange on this thread's event loop: connect, write the request, read to end of
    // stream, parse. Every status comes back as a result. The task owns the socket and closes it
    // on every path; a task dropped unawaited still runs to its end (answer, deadline or quit).
    // Throws UnixSocketError, or CancelledError once the quit signal fired.
    QCoro::Task<HttpResult> get(QString path) const;
    QCoro::Task<HttpResult> post(QString path, QByteArray body) const;

    // The same exchange waiting in poll() on the calling thread instead (for the benchmark, which
    // sets it against a bare blocking client).
    HttpResult performRequest(const QString &method, const QString &path,
                              const std::optional<QByteArray> &body) const;
    // The exact request bytes performRequest writes.
    QByteArray requestBytes(const QString &method, const QString &path,
                            const std::optional<QByteArray> &body) const;
    // Splits a whole answer at the first CRLFCRLF into the status code of the status line's
    // second space-separated piece and the body (de-chunked when the head says chunked).
    // Throws UnixSocketError::invalidResponse.
    static HttpResult parseHTTPResponse(const QByteArray &response);
    // Decodes a chunked body; never fails: a malformed size line ends decoding and what was
    // decoded so far is returned. A truncated last chunk contributes the bytes that arrived.
    static QByteArray decodeChunked(const QByteArray &body);

private:
    QString socketPath_;
    UnixSocketTimeouts timeouts_;
    std::shared_ptr<const QuitSignal> quit_;
    QByteArray csrfToken_;
};

} // namespace halden::agent
