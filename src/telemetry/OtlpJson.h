#pragma once
// OTLP/JSON encoding of a trace export request, written straight into one buffer, and gzip.
// Thread-safety: pure functions.

#include "SpanProcessor.h"

#include <QByteArray>

#include <span>
#include <string>

struct libdeflate_compressor;

namespace halden::telemetry {

// The ExportTraceServiceRequest body: one resource, one scope, `spans` in order. Ids as
// lower-case hex, 64-bit integers as decimal strings, enums as integers.
std::string encodeOtlpJson(std::span<const SpanData> spans, const Resource &resource,
                           const InstrumentationScope &scope);

// gzip-wraps `data` at `level` (libdeflate's 0..12); empty on failure.
QByteArray gzipCompress(std::string_view data, int level);

// The exporter's encoder: the JSON buffer, the compressor and its output buffer live from batch
// to batch. Fresh ones per batch (a few hundred kilobytes each) came from mmap and were paid for
// in page faults on every export. A buffer that an unusually large batch grew past
// `keptBufferBytes` is released at the next batch. The compressor (650 KB at level 5) is made at
// the first batch, so a program that exports nothing during start-up does not carry it.
// Thread-safety: one thread at a time (the exporter's).
class OtlpBodyEncoder {
public:
    explicit OtlpBodyEncoder(int gzipLevel);
    ~OtlpBodyEncoder();
    OtlpBodyEncoder(const OtlpBodyEncoder &) = delete;
    OtlpBodyEncoder &operator=(const OtlpBodyEncoder &) = delete;

    // The JSON body, valid until the next call.
    std::string_view encode(std::span<const SpanData> spans, const Resource &resource,
                            const InstrumentationScope &scope);
    // gzip-wrapped `data`; empty on failure.
    QByteArray gzip(std::string_view data);

    static constexpr size_t keptBufferBytes = 1024 * 1024;

private:
    std::string json_;
    std::string compressed_;
    const int gzipLevel_;
    libdeflate_compressor *compressor_ = nullptr;
};

// The level the exporter uses: the lowest at which bench/telemetry_bench's 512-span batch comes
// out no larger than opentelemetry-js's body for the same spans at its default gzip level 6
// (11.9 KB against 12.2 KB; level 4 gives 12.3 KB). It takes about half of zlib 6's CPU time.
inline constexpr int otlpGzipLevel = 5;

} // namespace halden::telemetry
