#pragma once
// The one thing an OTLP exporter asks of the network: POST a finished body and say what came
// back. The exporter keeps encoding, retries and pauses; a transport only sends. Tests hand the
// exporter one that captures the body instead.
// Thread-safety: post on the exporter's thread only; cancel from any thread.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

class QEventLoop;
class QNetworkAccessManager;

namespace halden::telemetry {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// What one POST came to: an HTTP status (with its Retry-After value), a connection that failed
// (refused, closed without an answer, unknown host), or neither (cancelled, out of time, cut).
struct PostOutcome {
    std::optional<int> status;
    QByteArray retryAfter;
    bool connectionFailed = false;
};

class OtlpTransport {
public:
    virtual ~OtlpTransport() = default;
    // Sends `body` with `headers` (Content-Type and Content-Encoding included) to `endpoint`,
    // returning by `deadline` at the latest.
    virtual PostOutcome post(const QUrl &endpoint, const HeaderList &headers, const QByteArray &body,
                             std::chrono::steady_clock::time_point deadline) = 0;
    // Ends a running post at once; every later post returns at once with neither outcome.
    virtual void cancel() = 0;
    // Releases what post set up; on the exporter's thread, after the last post.
    virtual void close() = 0;
};

// The production transport: QNetworkAccessManager on the exporter's thread, no redirects
// followed, at most maxResponseBytes of an answer read (only the status decides).
class QtHttpTransport final : public OtlpTransport {
public:
    QtHttpTransport();
    ~QtHttpTransport() override;

    PostOutcome post(const QUrl &endpoint, const HeaderList &headers, const QByteArray &body,
                     std::chrono::steady_clock::time_point deadline) override;
    void cancel() override;
    void close() override;

    static constexpr qsizetype maxResponseBytes = 4 * 1024 * 1024;

private:
    std::unique_ptr<QNetworkAccessManager> network_; // created and deleted on the export thread
    std::mutex mutex_;
    bool cancelled_ = false;
    QEventLoop *runningLoop_ = nullptr;
};

} // namespace halden::telemetry
