// OTEL_EXPORTER_OTLP_HEADERS lists: accepted keys and values must be usable as HTTP headers, and
// never one of the framing headers the exporter sets itself.
#include "telemetry/OtlpHttpExporter.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray list(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const auto &[key, value] : halden::telemetry::parseOtlpHeaders(list)) {
        if (key.isEmpty() || key.contains('\n') || key.contains('\r') || value.contains('\n') ||
            value.contains('\r'))
            __builtin_trap();
        for (const char *reserved : {"content-length", "transfer-encoding", "host", "connection",
                                     "content-encoding", "content-type"}) {
            if (key.compare(reserved, Qt::CaseInsensitive) == 0)
                __builtin_trap();
        }
    }
    return 0;
}
