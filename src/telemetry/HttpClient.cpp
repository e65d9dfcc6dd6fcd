#include "HttpClient.h"

#include "platform/Bundle.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QFileInfo>
#include <QLocale>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QSysInfo>
#include <QTimer>
#include <QVersionNumber>

namespace halden::telemetry {

namespace {

// QNetworkAccessManager sends this Accept-Encoding itself and decodes the body only when it
// set the header, so the client leaves this one default to it.
constexpr QByteArrayView transportAcceptEncoding = "gzip, deflate";

// Hops followed for one attempt before the request counts as refused (a loop).
constexpr int maxRedirects = 10;

// The platform's usual request inactivity limit, so that a silent server cannot hang a flow.
constexpr std::chrono::milliseconds transferTimeout{60000};

// At most `room` of what the reply holds. QIODevice::read(n) allocates n bytes up front, so the
// cap itself must not be the size asked for.
QByteArray readUpTo(QIODevice &reply, qint64 room)
{
    return reply.read(std::min(reply.bytesAvailable(), room));
}

struct ReplyDeleter {
    // The handlers below refer to the attempt's frame, which ends here.
    void operator()(QNetworkReply *reply) const
    {
        reply->disconnect();
        reply->deleteLater();
    }
};

QString versionTriple(const QString &version)
{
    const QVersionNumber number = QVersionNumber::fromString(version);
    return QStringLiteral("%1.%2.%3")
        .arg(number.majorVersion())
        .arg(number.minorVersion())
        .arg(number.microVersion());
}

QString operatingSystem()
{
    if (QSysInfo::kernelType() == QLatin1String("darwin"))
        return QStringLiteral("macOS ") + versionTriple(QSysInfo::productVersion());
    return QStringLiteral("Linux ") + versionTriple(QSysInfo::kernelVersion());
}

QString executableName(const Bundle &bundle)
{
    if (auto name = bundle.infoString(QStringLiteral("CFBundleExecutable")))
        return *name;
    const QString path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return path.isEmpty() ? QStringLiteral("Unknown") : QFileInfo(path).fileName();
}

// Client span for one attempt, or none when the filter excludes the request.
SpanPtr startClientSpan(QNetworkRequest &request, const QByteArray &method, const Context &context)
{
    if (!NetworkIntrumentationFilter(request))
        return nullptr;
    const QUrl url = request.url();
    SpanBuilder builder = tracer().spanBuilder(QString::fromLatin1(method));
    builder.setKind(SpanKind::Client)
        .setParent(context)
        .setAttribute(QStringLiteral("http.request.method"), QString::fromLatin1(method))
        .setAttribute(QStringLiteral("url.full"), url.toString(QUrl::RemoveUserInfo))
        .setAttribute(QStringLiteral("server.address"), url.host())
        .setAttribute(QStringLiteral("server.port"),
                      qint64(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)));
    SpanPtr span = builder.startSpan();
    request.setRawHeader("traceparent", span->traceparent());
    return span;
}

QString networkErrorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

// Whether a reply error only restates an HTTP error status (Qt derives these codes from 4xx/5xx),
// as opposed to a failure of the answer itself.
bool restatesStatus(QNetworkReply::NetworkError error, int status)
{
    if (status < 400)
        return false;
    const int code = int(error);
    return (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           error == QNetworkReply::ProxyAuthenticationRequiredError ||
           (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect answer points, resolved against the URL asked; nothing for other answers.
template <typename Answer>
std::optional<QUrl> redirectTarget(int status, const QUrl &asked, const Answer &answer)
{
    if (!isRedirect(status) || !answer.hasRawHeader("Location"))
        return std::nullopt;
    return asked.resolved(QUrl::fromEncoded(answer.rawHeader("Location")));
}

// HttpResponse seen through the reply's header accessors.
struct ResponseHeaders {
    const HttpResponse &response;
    bool hasRawHeader(QByteArrayView name) const { return !rawHeader(name).isNull(); }
    QByteArray rawHeader(QByteArrayView name) const
    {
        for (const auto &[key, value] : response.headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

using Clock = std::chrono::steady_clock;

TransportError deadlineError(std::chrono::milliseconds total)
{
    return TransportError(QNetworkReply::TimeoutError,
                          QStringLiteral("The request did not finish within %1 s")
                              .arg(QString::number(double(total.count()) / 1000.0)));
}

// One attempt under its own client span: the HTTP response, or nothing with `failure` set
// (TransportError, or RedirectRefusedError for a redirect away from `origin`). At `deadline` the
// reply is aborted and `failure` is the deadline's TransportError. Throws CancelledError when
// `cancel` fires (the reply is aborted).
QCoro::Task<std::optional<HttpResponse>>
performAttempt(QNetworkAccessManager &network, QNetworkRequest request, const QByteArray &method,
               const QByteArray &body, const Context &context, const HttpClientOptions &options,
               const QUrl &origin, const CancellationToken &cancel, std::optional<Clock::time_point> deadline,
               std::exception_ptr &failure)
{
    cancel.throwIfCancelled();
    // Redirects are followed by HttpClient::send, which judges each hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    SpanPtr span = startClientSpan(request, method, context);
    SpanEnder ender(span);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        method == "GET" && body.isEmpty() ? network.get(request)
                                          : network.sendCustomRequest(request, method, body));
    QNetworkReply *const raw = reply.get();
    QObject::connect(cancel.state(), &CancellationState::cancelRequested, raw, &QNetworkReply::abort);

    // The body is drained as it arrives, so the cap also bounds what the reply buffers.
    QByteArray received;
    bool tooLarge = false;
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [&, raw] {
        bool known = false;
        const qint64 length = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && length > options.maxAnswerBytes) {
            tooLarge = true;
            raw->abort();
        }
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [&, raw] {
        if (tooLarge)
            return;
        received += readUpTo(*raw, options.maxAnswerBytes + 1 - received.size());
        if (received.size() > options.maxAnswerBytes) {
            tooLarge = true;
            raw->abort();
        }
    });
    // Owned by this frame, so it can never fire into a finished attempt.
    QTimer limit;
    bool pastDeadline = false;
    if (deadline) {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, raw, [&, raw] {
            pastDeadline = true;
            raw->abort();
        });
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        limit.start(std::max(left, std::chrono::milliseconds(0)));
    }
    if (cancel.isCancelled())
        reply->abort();
    co_await raw;
    cancel.throwIfCancelled();
    limit.stop();
    if (pastDeadline) {
        failure = std::make_exception_ptr(deadlineError(*options.totalDeadline));
        if (span) {
            span->setAttribute(QStringLiteral("error.type"), networkErrorName(QNetworkReply::TimeoutError));
            span->setStatus(StatusCode::Error, deadlineError(*options.totalDeadline).description());
        }
        co_return std::nullopt;
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!tooLarge) {
        received += readUpTo(*reply, options.maxAnswerBytes + 1 - received.size());
        tooLarge = received.size() > options.maxAnswerBytes || reply->bytesAvailable() > 0;
    }
    const QNetworkReply::NetworkError error = reply->error();
    std::optional<QUrl> refusedRedirect;
    if (options.redirects == RedirectPolicy::sameOrigin && status.isValid() && !tooLarge) {
        if (const std::optional<QUrl> target = redirectTarget(status.toInt(), request.url(), *reply);
            target && !sameOrigin(origin, *target))
            refusedRedirect = target;
    }
    // Qt keeps the status's error when an error answer is then cut short: compare the length.
    bool known = false;
    const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    const bool cutShort = error != QNetworkReply::NoError && known &&
                          !reply->hasRawHeader("Content-Encoding") && received.size() < declared;
    const bool failed = tooLarge || refusedRedirect || cutShort || !status.isValid() ||
                        (error != QNetworkReply::NoError && !restatesStatus(error, status.toInt()));
    if (failed) {
        if (refusedRedirect) {
            failure = std::make_exception_ptr(RedirectRefusedError(*refusedRedirect));
        } else if (tooLarge) {
            failure = std::make_exception_ptr(
                TransportError(QNetworkReply::UnknownContentError,
                               QStringLiteral("The answer is larger than the limit of %1 bytes")
                                   .arg(options.maxAnswerBytes)));
        } else if (cutShort && restatesStatus(error, status.toInt())) {
            failure = std::make_exception_ptr(
                TransportError(QNetworkReply::RemoteHostClosedError,
                               QStringLiteral("The connection closed before the whole answer arrived")));
        } else {
            failure = std::make_exception_ptr(TransportError(error, reply->errorString()));
        }
        if (span) {
            if (status.isValid())
                span->setAttribute(QStringLiteral("http.response.status_code"), qint64(status.toInt()));
            try {
                std::rethrow_exception(failure);
            } catch (const TransportError &e) {
                span->setAttribute(QStringLiteral("error.type"),
                                   tooLarge ? QStringLiteral("TransportError") : networkErrorName(e.code()));
                span->setStatus(StatusCode::Error, e.description());
            } catch (const Error &e) {
                span->setAttribute(QStringLiteral("error.type"), e.typeName());
                span->setStatus(StatusCode::Error, e.description());
            }
        }
        co_return std::nullopt;
    }
    HttpResponse response{status.toInt(), std::move(received), reply->rawHeaderPairs()};
    if (span) {
        span->setAttribute(QStringLiteral("http.response.status_code"), qint64(response.statusCode));
        if (response.statusCode >= 400) {
            span->setAttribute(QStringLiteral("error.type"), QString::number(response.statusCode));
            span->setStatus(StatusCode::Error);
        }
    }
    co_return response;
}

} // namespace

std::optional<std::chrono::milliseconds> ServerWaitRetrier::retry(const FailedAttempt &attempt) const
{
    if (attempt.retryCount >= maxRetryCount)
        return std::nullopt;
    const bool serverWait = attempt.response && attempt.response->statusCode == 503;
    if (serverWait || isConnectionError(attempt.error))
        return retryDelay;
    return std::nullopt;
}

bool ServerWaitRetrier::isConnectionError(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const TransportError &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool NetworkIntrumentationFilter(const QNetworkRequest &req)
{
    const QUrl url = req.url();
    if (url.isEmpty())
        return true;
    return !url.path(QUrl::FullyEncoded).startsWith(QLatin1String("/v1/traces"));
}

HttpClient::HttpClient(std::unique_ptr<RequestRetrier> retrier,
                       QList<QPair<QByteArray, QByteArray>> defaultHeaders, HttpClientOptions options)
    : retrier_(std::move(retrier)), options_(options), defaultHeaders_(std::move(defaultHeaders)),
      network_(std::make_unique<QNetworkAccessManager>())
{
    network_->setTransferTimeout(int(transferTimeout.count()));
}

HttpClient::~HttpClient() = default;

QCoro::Task<HttpResponse> HttpClient::send(QNetworkRequest request, QByteArray method, QByteArray body,
                                           Context context, std::function<void(const HttpResponse &)> accept,
                                           CancellationToken cancel)
{
    for (const auto &[name, value] : defaultHeaders_) {
        const bool leftToTransport =
            name.compare("Accept-Encoding", Qt::CaseInsensitive) == 0 && value == transportAcceptEncoding;
        if (!leftToTransport && !request.hasRawHeader(name))
            request.setRawHeader(name, value);
    }
    const QUrl origin = request.url();
    const QNetworkRequest first = request;
    const QByteArray firstMethod = method;
    const QByteArray firstBody = body;
    std::optional<Clock::time_point> deadline;
    if (options_.totalDeadline)
        deadline = Clock::now() + *options_.totalDeadline;
    int hops = 0;
    for (int retryCount = 0;; ++retryCount) {
        FailedAttempt failed{retryCount, std::nullopt, nullptr};
        QCoro::Task<std::optional<HttpResponse>> attempt = performAttempt(
            *network_, request, method, body, context, options_, origin, cancel, deadline, failed.error);
        std::optional<HttpResponse> response = co_await std::move(attempt);
        if (response && options_.redirects == RedirectPolicy::sameOrigin) {
            // performAttempt refused any other origin already.
            if (const auto target =
                    redirectTarget(response->statusCode, request.url(), ResponseHeaders{*response})) {
                if (++hops > maxRedirects)
                    throw RedirectRefusedError(*target);
                request.setUrl(*target);
                const bool becomesGet =
                    response->statusCode == 303 ||
                    ((response->statusCode == 301 || response->statusCode == 302) && method == "POST");
                if (becomesGet) {
                    method = "GET";
                    body.clear();
                }
                --retryCount; // a hop is not a retry
                continue;
            }
        }
        if (response) {
            try {
                if (accept)
                    accept(*response);
                co_return std::move(*response);
            } catch (...) {
                failed.error = std::current_exception();
            }
            failed.response = std::move(response);
        }
        const auto delay = retrier_ ? retrier_->retry(failed) : std::nullopt;
        // A retry that could not begin before the deadline is not made.
        if (!delay || (deadline && Clock::now() + *delay >= *deadline))
            std::rethrow_exception(failed.error);
        // A retry starts over at the URL first asked.
        request = first;
        method = firstMethod;
        body = firstBody;
        hops = 0;
        if (!co_await sleepFor(*delay, cancel))
            throw CancelledError{};
    }
}

QList<QPair<QByteArray, QByteArray>> defaultHeaders()
{
    QStringList languages;
    const QStringList preferred = QLocale::system().uiLanguages();
    for (qsizetype i = 0; i < std::min<qsizetype>(preferred.size(), 6); ++i)
        languages << QStringLiteral("%1;q=%2").arg(preferred[i],
                                                   QString::number(1.0 - 0.1 * double(i), 'f', 1));

    const Bundle &bundle = Bundle::main();
    auto info = [&](const char *key) {
        return bundle.infoString(QString::fromLatin1(key)).value_or(QStringLiteral("Unknown"));
    };
    const QString userAgent =
        QStringLiteral("%1/%2 (%3; build:%4; %5) QtNetwork/%6")
            .arg(executableName(bundle), info("CFBundleShortVersionString"), info("CFBundleIdentifier"),
                 info("CFBundleVersion"), operatingSystem(), QString::fromLatin1(qVersion()));
    return {
        {"Accept-Encoding", transportAcceptEncoding.toByteArray()},
        {"Accept-Language", languages.join(QStringLiteral(", ")).toUtf8()},
        {"User-Agent", userAgent.toUtf8()},
    };
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto defaultPort = [](const QUrl &url) {
        const QString scheme = url.scheme().toLower();
        return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
    };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && defaultPort(a) == defaultPort(b);
}

} // namespace halden::telemetry
