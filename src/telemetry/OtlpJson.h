#pragma once
// OTLP/JSON encoding of a trace export request, written straight into one buffer, and gzip.
// Thread-safety: pure functions.

#include "SpanProcessor.h"

#include <QByteArray>

#include <span>
#include <string>

namespace halden::telemetry {

// The ExportTraceServiceRequest body: one resource, one scope, `spans` in order. Ids as
// lower-case hex, 64-bit integers as decimal strings, enums as integers.
std::string encodeOtlpJson(std::span<const SpanData> spans, const Resource &resource,
                           const InstrumentationScope &scope);

// gzip-wraps `data` at `level` (zlib's 0..9).
QByteArray gzipCompress(std::string_view data, int level);

// The level the exporter uses. Level 1 compresses a 512-span batch several times faster than
// the usual 6 and still shrinks these repetitive bodies about tenfold; the few extra kilobytes
// every five seconds cost less than the CPU time on the export thread.
inline constexpr int otlpGzipLevel = 1;

} // namespace halden::telemetry
