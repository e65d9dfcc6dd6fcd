#pragma once
// HTTP(S) client over QNetworkAccessManager with the client-span instrumentation. The program
// builds two: one for the ingress server (retried by ServerWaitRetrier) and one for the sign-in
// token request (no retry), and hands them to whoever sends.
// Thread-safety: use from the thread that created it (the UI thread).

#include "Tracing.h"
#include "platform/Cancellation.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace halden::telemetry {

struct HttpResponse {
    int statusCode = 0; // 0 when no HTTP response arrived
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// The request failed in transport (no connection, host not found, time-out, TLS failure), or its
// answer did: dropped mid-body, not decodable (Content-Encoding), or larger than the client's cap.
class TransportError final : public Error {
public:
    TransportError(QNetworkReply::NetworkError code, QString message)
        : code_(code), message_(std::move(message))
    {
    }
    QString description() const override { return message_; }
    QString typeName() const override { return QStringLiteral("TransportError"); }
    QNetworkReply::NetworkError code() const { return code_; }

private:
    QNetworkReply::NetworkError code_;
    QString message_;
};

// A redirect the client's policy does not follow (another origin, or any redirect where none are
// followed with UserVerified handling). Not a transport failure: repeating it changes nothing.
class RedirectRefusedError final : public Error {
public:
    explicit RedirectRefusedError(QUrl target) : target_(std::move(target)) {}
    QString description() const override
    {
        return QStringLiteral("Redirect to %1 refused").arg(target_.toString(QUrl::RemoveUserInfo));
    }
    QString typeName() const override { return QStringLiteral("RedirectRefusedError"); }
    const QUrl &target() const { return target_; }

private:
    QUrl target_;
};

// What a retrier is told about one failed attempt.
struct FailedAttempt {
    int retryCount = 0;                   // retries already made for this request
    std::optional<HttpResponse> response; // the response, when one arrived
    std::exception_ptr error;             // TransportError, or what the response handler threw
};

class RequestRetrier {
public:
    virtual ~RequestRetrier() = default;
    // The delay before the next attempt, or nothing to give up.
    virtual std::optional<std::chrono::milliseconds> retry(const FailedAttempt &attempt) const = 0;
};

// Retries after `retryDelay` while fewer than `maxRetryCount` retries were made and the
// response was exactly 503 or the attempt failed in transport.
class ServerWaitRetrier final : public RequestRetrier {
public:
    int maxRetryCount = 10;
    std::chrono::milliseconds retryDelay{1000};
    std::optional<std::chrono::milliseconds> retry(const FailedAttempt &attempt) const override;
    static bool isConnectionError(const std::exception_ptr &error);
};

// Decides whether the HTTP-client instrumentation traces a request: false when the URL's
// percent-encoded path begins with "/v1/traces"; true otherwise and for a request without URL.
bool NetworkIntrumentationFilter(const QNetworkRequest &req);

enum class RedirectPolicy {
    none,       // a 3xx answer is the answer (the token request: a code never travels further)
    sameOrigin, // followed only to the request's own scheme, host and port (so never https -> http)
};

struct HttpClientOptions {
    RedirectPolicy redirects = RedirectPolicy::none;
    // Largest answer body read, checked against Content-Length and while reading (after
    // Content-Encoding is undone). A status or a version fits many times over.
    qint64 maxAnswerBytes = 4 * 1024 * 1024;
    // Bounds one request from its first attempt to its answer, retries and their pauses included;
    // past it the request fails with a TransportError (TimeoutError). Unset: only the transfer
    // inactivity limit (60 s) and the retrier bound it.
    std::optional<std::chrono::milliseconds> totalDeadline = std::nullopt;
};

// The ingress client's total deadline: an answer takes a second or two, and the retrier's ten
// pauses of a second fit with room to spare.
inline constexpr std::chrono::milliseconds ingressRequestDeadline{30000};

class HttpClient {
public:
    HttpClient(std::unique_ptr<RequestRetrier> retrier, QList<QPair<QByteArray, QByteArray>> defaultHeaders,
               HttpClientOptions options = {});
    ~HttpClient();

    // Sends `request` (GET when `body` is empty and `method` is "GET"), instrumented with a
    // client span under `context`. `accept` judges a response and throws to mark it failed
    // (a body that does not decode); a failed attempt goes to the retrier. Throws the last
    // attempt's error when no retry is left or the next would begin past the total deadline, a
    // TransportError (TimeoutError) when the deadline cuts an attempt short; CancelledError when
    // `cancel` fires (the reply is aborted). A reply error after the status line (dropped mid-body,
    // undecodable encoding, over the size cap) is a TransportError like a failed connection, unless it only
    // restates an HTTP error status (4xx/5xx), which is then the response.
    QCoro::Task<HttpResponse> send(QNetworkRequest request, QByteArray method, QByteArray body,
                                   Context context, std::function<void(const HttpResponse &)> accept = {},
                                   CancellationToken cancel = {});

    // Convenience: GET and decode; `decode` throws when the body is not the expected record.
    template <typename T>
    QCoro::Task<T> getDecoded(QNetworkRequest request, Context context,
                              std::function<T(const QByteArray &)> decode, CancellationToken cancel = {})
    {
        std::optional<T> decoded;
        QCoro::Task<HttpResponse> sent = send(
            std::move(request), "GET", {}, std::move(context),
            [&](const HttpResponse &response) { decoded = decode(response.body); }, std::move(cancel));
        co_await std::move(sent);
        co_return std::move(*decoded);
    }

private:
    std::unique_ptr<RequestRetrier> retrier_;
    HttpClientOptions options_;
    QList<QPair<QByteArray, QByteArray>> defaultHeaders_;
    std::unique_ptr<QNetworkAccessManager> network_;
};

// "Accept-Encoding", "Accept-Language" (user's languages) and "User-Agent":
// "<executable>/<short version> (<bundle id>; build:<bundle version>; <OS> <x.y.z>) <client token>".
QList<QPair<QByteArray, QByteArray>> defaultHeaders();

// Whether two URLs share scheme, host and port (default ports filled in).
bool sameOrigin(const QUrl &a, const QUrl &b);

} // namespace halden::telemetry
