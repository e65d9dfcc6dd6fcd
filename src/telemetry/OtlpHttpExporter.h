#pragma once
// OTLP/HTTP JSON trace exporter with gzip, posting through an OtlpTransport (its own network
// access on the processor's thread by default), and the standard retry of throttling and
// unavailable answers inside its time-out.
// Thread-safety: exportSpans and shutdown on the processor's thread only; abort and
// beginFinalFlush from any thread.

#include "OtlpJson.h"
#include "OtlpTransport.h"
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

namespace halden::telemetry {

// A list in the form of OTEL_EXPORTER_OTLP_HEADERS: "k1=v1,k2=v2", spaces and tabs trimmed
// around ',' and '=', split at the first '=', values percent-decoded. Entries without '=', with an
// empty or invalid key, bad percent-encoding or a control character in the value are dropped.
// Content-Length, Transfer-Encoding, Host, Connection, Content-Encoding and Content-Type are
// refused with a line naming the key (never the value).
HeaderList parseOtlpHeaders(QByteArrayView list);

// The lists of OTEL_EXPORTER_OTLP_HEADERS (`general`) and OTEL_EXPORTER_OTLP_TRACES_HEADERS
// (`tracesOnly`) merged, the latter winning per key (keys compared case-insensitively).
HeaderList mergedOtlpHeaders(QByteArrayView general, QByteArrayView tracesOnly);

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
    explicit OtlpHttpExporter(OtlpHttpOptions options,
                              std::unique_ptr<OtlpTransport> transport = std::make_unique<QtHttpTransport>());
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

private:
    struct Attempt;
    Attempt post(const QByteArray &body, std::chrono::steady_clock::time_point deadline);
    // Waits until `until`; false when aborted first.
    // `afterConnectionFailure`: beginFinalFlush ends the wait too.
    bool pause(std::chrono::steady_clock::time_point until, bool afterConnectionFailure);

    const OtlpHttpOptions options_;
    const std::unique_ptr<OtlpTransport> transport_;
    HeaderList requestHeaders_; // the body's type and encoding, then options_.headers
    OtlpBodyEncoder encoder_;   // used on the export thread only
    std::mutex abortMutex_;
    std::condition_variable abortRequested_;
    bool aborted_ = false;
    bool finalFlush_ = false;
};

} // namespace halden::telemetry
