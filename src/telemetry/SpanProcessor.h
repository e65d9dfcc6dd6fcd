#pragma once
// Processor and exporter interfaces, and the batch processor.
// Thread-safety: onEnd, forceFlush and shutdown may be called from any thread; the exporter
// is only ever called from the batch processor's own thread.

#include "Tracing.h"

#include <chrono>
#include <memory>
#include <span>

namespace halden::telemetry {

class SpanProcessor {
public:
    virtual ~SpanProcessor() = default;
    virtual void onEnd(SpanData &&span) = 0;
    virtual bool forceFlush(std::chrono::milliseconds timeout) = 0;
    virtual void shutdown(std::chrono::milliseconds timeout) = 0;
};

enum class ExportResult { Success, Failure };

class SpanExporter {
public:
    virtual ~SpanExporter() = default;
    // Called on the processor's thread only; bounded by the exporter's own time-out.
    virtual ExportResult exportSpans(std::span<const SpanData> spans, const Resource &resource,
                                     const QString &scopeName, const QString &scopeVersion) = 0;
    virtual void shutdown() = 0;
};

struct BatchOptions {
    std::chrono::milliseconds scheduleDelay{5000};
    std::chrono::milliseconds exportTimeout{30000};
    size_t maxQueueSize = 2048;
    size_t maxExportBatchSize = 512;
};

} // namespace halden::telemetry
