/*
 * Sends each POST through a QNetworkAccessManager and blocks the calling thread in a local
 * QEventLoop. The loop runs until the reply finishes, the deadline timer fires, the response cap
 * is reached or cancel posts a quit. runningLoop_ and cancelled_, guarded by mutex_, are how
 * cancel on another thread reaches that loop. Afterwards the reply's status or error is turned
 * into a PostOutcome.
 */
#include "OtlpTransport.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace halden::telemetry {

namespace {

// The errors listed here count as a failed connection, which the exporter may retry. Any other
// error, such as a timeout or a TLS failure, counts as neither outcome.
bool isConnectionFailure(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

} // namespace

QtHttpTransport::QtHttpTransport() = default;

QtHttpTransport::~QtHttpTransport() = default;

PostOutcome QtHttpTransport::post(const QUrl &endpoint, const HeaderList &headers, const QByteArray &body,
                                  std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    // The manager is created on the first post, so it belongs to the thread that posts.
    if (!network_) {
        network_ = std::make_unique<QNetworkAccessManager>();
        // A redirect answer is final like every other status that is not retried.
        network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    QNetworkRequest request(endpoint);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);

    // The loop exists before the request so that this thread has an event dispatcher for its timers.
    QEventLoop loop;
    // The reply is deleted when post returns, after it has been aborted if it was still running.
    std::unique_ptr<QNetworkReply> reply(network_->post(request, body));
    QTimer deadlineTimer;
    deadlineTimer.setSingleShot(true);
    QObject::connect(&deadlineTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The answer is read and dropped, at most maxResponseBytes of it.
    qsizetype received = 0;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
        // Reads no more than the bytes left under the cap and drops them. Reaching the cap quits
        // the loop, and the still-running reply is then aborted below.
        received += reply->read(maxResponseBytes - received).size();
        if (received >= maxResponseBytes)
            loop.quit();
    });
    {
        // cancelled_ is checked and the loop published under one lock. A concurrent cancel is
        // therefore either seen here or finds the loop and queues a quit, which runs once exec
        // starts.
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return {};
        runningLoop_ = &loop;
    }
    // A deadline that has already passed skips exec. The reply is then unfinished and gets
    // aborted, which gives neither outcome.
    const auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (remaining.count() > 0) {
        deadlineTimer.start(remaining);
        loop.exec();
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared while the loop still exists, so cancel never queues a call to a destroyed loop.
        runningLoop_ = nullptr;
    }

    // The status is read before the abort, so a reply stopped at the cap or the deadline after its
    // headers arrived still reports its status.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool finished = reply->isFinished();
    if (!finished)
        reply->abort();
    PostOutcome outcome;
    if (status.isValid()) {
        outcome.status = status.toInt();
        outcome.retryAfter = reply->rawHeader("Retry-After");
    } else {
        // Only a finished reply's error counts. A reply aborted just above gives neither outcome.
        outcome.connectionFailed = finished && isConnectionFailure(reply->error());
    }
    return outcome;
}

void QtHttpTransport::cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (runningLoop_)
        QMetaObject::invokeMethod(runningLoop_, &QEventLoop::quit, Qt::QueuedConnection);
}

void QtHttpTransport::close()
{
    network_.reset();
}

} // namespace halden::telemetry
