#pragma once
// A minimal HTTP/1.1 client over a Unix domain stream socket: one request per connection.
// Thread-safety: a value; copies are independent; get/post may run concurrently.

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace halden::agent {

class UnixSocketError final : public Error {
public:
    enum class Kind { connectionFailed, writeFailed, httpError, socketCreationFailed, invalidResponse };
    static UnixSocketError connectionFailed(int err);
    static UnixSocketError writeFailed(int err);
    static UnixSocketError httpError(qint64 status, QByteArray body);
    static UnixSocketError socketCreationFailed();
    static UnixSocketError invalidResponse();

    Kind kind() const { return kind_; }
    int errnoValue() const { return errno_; }
    qint64 statusCode() const { return status_; }
    const QByteArray &body() const { return body_; }

    QString description() const override;
    QString textualForm() const override;
    QString typeName() const override { return QStringLiteral("UnixSocketError"); }

private:
    Kind kind_ = Kind::invalidResponse;
    int errno_ = 0;
    qint64 status_ = 0;
    QByteArray body_;
};

struct HttpResult {
    qint64 statusCode = 0;
    QByteArray body;
};

struct UnixSocketTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds write{10000};
    // Longest silence while reading the answer; "/refresh" re-runs the agent's checks.
    std::chrono::milliseconds read{120000};
};

class UnixSocketClient {
public:
    static constexpr qsizetype maxResponseBytes = 16 * 1024 * 1024;

    explicit UnixSocketClient(QString socketPath, UnixSocketTimeouts timeouts = {});
    const QString &socketPath() const { return socketPath_; }

    QCoro::Task<HttpResult> get(QString path) const;
    QCoro::Task<HttpResult> post(QString path, QByteArray body) const;

    // The blocking exchange (public for the benchmarks and fuzzers).
    HttpResult performRequest(const QString &method, const QString &path, const std::optional<QByteArray> &body) const;
    static HttpResult parseHTTPResponse(const QByteArray &response);
    static QByteArray decodeChunked(const QByteArray &body);

private:
    QString socketPath_;
    UnixSocketTimeouts timeouts_;
};

} // namespace halden::agent
