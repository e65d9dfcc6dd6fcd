// Span end on the calling thread (a queue hand-off), and encoding and gzip of a 512-span batch
// (4 string attributes and 1 event per span, the batch bench/otlp-js also measures) by one
// encoder kept from batch to batch, as the exporter keeps it. Encoding and gzip are timed as
// process CPU time, the clock bench/otlp-js reads for Node.

#include "telemetry/OtlpJson.h"
#include "telemetry/SpanProcessor.h"
#include "telemetry/Tracing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

using namespace halden::telemetry;

namespace {

// Discards batches, so the processor's thread keeps up and the queue never fills.
class DiscardingExporter final : public SpanExporter {
public:
    ExportResult exportSpans(std::span<const SpanData>, const Resource &, const InstrumentationScope &,
                             std::chrono::steady_clock::time_point) override
    {
        return ExportResult::Success;
    }
    void abort() override {}
    void shutdown() override {}
};

const InstrumentationScope scope{QStringLiteral("halden-helper"), QStringLiteral("1.0.0")};

Resource benchResource()
{
    return Resource{{
        {QStringLiteral("service.name"), QStringLiteral("com.norvik.halden.helper")},
        {QStringLiteral("service.version"), QStringLiteral("2.4.1")},
        {QStringLiteral("telemetry.sdk.name"), QStringLiteral("halden-telemetry")},
        {QStringLiteral("telemetry.sdk.language"), QStringLiteral("cpp")},
        {QStringLiteral("telemetry.sdk.version"), QStringLiteral("1.0.0")},
        {QStringLiteral("os.type"), QStringLiteral("darwin")},
        {QStringLiteral("os.description"), QStringLiteral("macOS 14.4.1")},
        {QStringLiteral("os.version"), QStringLiteral("14.4.1")},
        {QStringLiteral("host.name"), QStringLiteral("lab-mac-042")},
        {QStringLiteral("host.arch"), QStringLiteral("amd64")},
    }};
}

// The same values as bench/otlp-js/bench.mjs builds.
std::vector<SpanData> benchBatch()
{
    std::vector<SpanData> spans;
    spans.reserve(512);
    const QByteArray traceId = QByteArray::fromHex("5b8efff798038103d269b633813fc60c");
    const qint64 base = 1718000000000000000;
    for (int i = 0; i < 512; ++i) {
        SpanData span;
        span.traceId = traceId;
        span.spanId = QByteArray::fromHex(QByteArray::number(0x1000000000000000LL + i, 16));
        span.parentSpanId = QByteArray::fromHex("eee19b7ec3c1b174");
        span.name = QStringLiteral("fetchStatus");
        span.kind = SpanKind::Internal;
        span.startTimeUnixNano = base + i * 1000000LL;
        span.endTimeUnixNano = base + i * 1000000LL + 523456;
        span.attributes = {
            {QStringLiteral("temporary.id"), QStringLiteral("tmp-%1-7f3a9c").arg(i)},
            {QStringLiteral("ingress.url"),
             QStringLiteral("https://ingress.norvik.com/checks/temp/%1/policy/3").arg(i)},
            {QStringLiteral("service.status"), QStringLiteral("compliant")},
            {QStringLiteral("entra.upn"), QStringLiteral("someone%1@example.org").arg(i)},
        };
        span.events = {{QStringLiteral("registration succeeded"), base + i * 1000000LL + 400000, {}}};
        spans.push_back(std::move(span));
    }
    return spans;
}

void spanEnd(benchmark::State &state)
{
    auto processor =
        std::make_shared<BatchSpanProcessor>(std::make_unique<DiscardingExporter>(), Resource{}, scope);
    auto provider = std::make_shared<TracerProvider>(processor, Resource{});
    const Tracer tracer(provider, scope.name, scope.version);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    uint64_t dropped = 0;
    for (auto _ : state) {
        SpanPtr span = tracer.spanBuilder(QStringLiteral("fetchStatus"))
                           .setAttribute(QStringLiteral("temporary.id"), QStringLiteral("tmp-1-7f3a9c"))
                           .startSpan();
        span->setAttribute(QStringLiteral("service.status"), QStringLiteral("compliant"));
        span->addEvent(QStringLiteral("registration succeeded"));
        const auto start = std::chrono::steady_clock::now();
        span->end();
        const auto stop = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(seconds);
        // The discarding thread can fall behind; a dropped span skips the queue, so it is no sample.
        const uint64_t droppedNow = processor->droppedSpanCount();
        if (droppedNow == dropped && samples.size() < samples.capacity())
            samples.push_back(seconds * 1e9);
        dropped = droppedNow;
    }
    provider->shutdown(std::chrono::seconds(5));
    if (samples.empty()) {
        state.SkipWithError("every span was dropped");
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_ns"] = samples[samples.size() / 2];
    state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
    // A dropped span costs less than a queued one: the figure holds only when none was dropped.
    // (Not a counter: a column of zeros has no coefficient of variation, and NaN breaks the JSON.)
    if (const uint64_t dropped = processor->droppedSpanCount())
        state.SkipWithError(("dropped " + std::to_string(dropped) + " spans").c_str());
    provider->shutdown(std::chrono::seconds(5));
}
BENCHMARK(spanEnd)->Name("span_end")->UseManualTime()->Unit(benchmark::kNanosecond);

void encode512(benchmark::State &state)
{
    const std::vector<SpanData> spans = benchBatch();
    const Resource resource = benchResource();
    OtlpBodyEncoder encoder(otlpGzipLevel);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string_view json = encoder.encode(spans, resource, scope);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(encode512)->Name("encode_512")->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void gzip512(benchmark::State &state)
{
    const int level = int(state.range(0));
    const std::string json = encodeOtlpJson(benchBatch(), benchResource(), scope);
    OtlpBodyEncoder encoder(level);
    qsizetype bytes = 0;
    for (auto _ : state) {
        QByteArray compressed = encoder.gzip(json);
        bytes = compressed.size();
        benchmark::DoNotOptimize(compressed.data());
    }
    state.counters["gzip_bytes"] = double(bytes);
}
// "_sent" at the level the exporter sends (bench/otlp-js reads the level from the name); level 6
// is zlib's default, what opentelemetry-js sends, for the same-level comparison.
BENCHMARK(gzip512)
    ->Name("gzip_512_sent")
    ->Arg(otlpGzipLevel)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(gzip512)->Name("gzip_512")->Arg(6)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void encodeAndGzip512(benchmark::State &state)
{
    const int level = int(state.range(0));
    const std::vector<SpanData> spans = benchBatch();
    const Resource resource = benchResource();
    OtlpBodyEncoder encoder(level);
    qsizetype bytes = 0;
    for (auto _ : state) {
        QByteArray compressed = encoder.gzip(encoder.encode(spans, resource, scope));
        bytes = compressed.size();
        benchmark::DoNotOptimize(compressed.data());
    }
    state.counters["gzip_bytes"] = double(bytes);
}
BENCHMARK(encodeAndGzip512)
    ->Name("encode_gzip_512_sent")
    ->Arg(otlpGzipLevel)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(encodeAndGzip512)
    ->Name("encode_gzip_512")
    ->Arg(6)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
