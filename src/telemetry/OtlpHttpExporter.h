#pragma once
// OTLP/HTTP JSON trace exporter with gzip, its own network access on the processor's thread,
// and the standard retry of throttling and unavailable answers inside its time-out.
// Thread-safety: exportSpans and shutdown on the processor's thread only; abort and
// beginFinalFlush from any thread.

#include "OtlpJson.h"
#include "SpanProcessor.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QEventLoop;
class QNetworkAccessManager;

namespace halden::telemetry {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// A list in the form of OTEL_EXPORTER_OTLP_HEADERS: "k1=v1,k2=v2", spaces and tabs trimmed
// around ',' and '=', split at the first '=', values percent-decoded. Entries without '=', with an
// empty or invalid key, bad percent-encoding or a control character in the value are dropped.
// Content-Length, Transfer-Encoding, Host, Connection, Content-Encoding and Content-Type are
// refused with a line naming the key (never the value).
HeaderList parseOtlpHeaders(QByteArrayView list);

// OTEL_EXPORTER_OTLP_HEADERS merged with OTEL_EXPORTER_OTLP_TRACES_HEADERS, the latter winning
// per key (keys compared case-insensitively). An empty variable counts as unset.
HeaderList otlpHeadersFromEnvironment();

// The delay a Retry-After value asks for (delta-seconds or an HTTP date), relative to `now`.
std::optional<std::chrono::milliseconds> parseRetryAfter(QByteArrayView value, const QDateTime &now);

struct OtlpHttpOptions {
    QUrl endpoint;
    HeaderList headers;                             // never printed: they may carry credentials
    std::chrono::milliseconds timeout{10000};       // bounds one export, retries included
    std::chrono::milliseconds initialBackoff{1000}; // doubled after each retry without Retry-After
    int gzipLevel = -1;                             // -1: otlpGzipLevel
};

class OtlpHttpExporter final : public SpanExporter {
public:
    explicit OtlpHttpExporter(OtlpHttpOptions options);
    ~OtlpHttpExporter() override;

    ExportResult exportSpans(std::span<const SpanData> spans, const Resource &resource,
                             const InstrumentationScope &scope,
                             std::chrono::steady_clock::time_point deadline) override;
    void abort() override;
    void shutdown() override;
    // From now on a failed connection (refused, unknown host, ...) is final: the program is
    // ending and nobody waits for the network to come back. Answers that ask for a retry
    // (429, 502-504) are still retried within the deadline. Ends a pause after such a failure.
    void beginFinalFlush();

    static constexpr qsizetype maxRequestBytes = 64 * 1024 * 1024;
    static constexpr qsizetype maxResponseBytes = 4 * 1024 * 1024;

private:
    struct Attempt;
    Attempt post(const QByteArray &body, std::chrono::steady_clock::time_point deadline);
    // Waits until `until`; false when aborted first.
    // `afterConnectionFailure`: beginFinalFlush ends the wait too.
    bool pause(std::chrono::steady_clock::time_point until, bool afterConnectionFailure);

    const OtlpHttpOptions options_;
    OtlpBodyEncoder encoder_;                        // used on the export thread only
    std::unique_ptr<QNetworkAccessManager> network_; // created and deleted on the export thread
    std::mutex abortMutex_;
    std::condition_variable abortRequested_;
    bool aborted_ = false;
    bool finalFlush_ = false;
    QEventLoop *runningLoop_ = nullptr;
};

} // namespace halden::telemetry
