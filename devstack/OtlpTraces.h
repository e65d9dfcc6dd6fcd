#pragma once
// OTLP/HTTP JSON trace exports: shape validation, and a store that renders each trace as an
// indented span tree once its root span has arrived.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace devstack {

struct ReceivedEvent {
    std::string name;
    std::uint64_t timeUnixNano = 0;
    std::vector<std::pair<std::string, std::string>> attributes; // values rendered as text
};

struct ReceivedSpan {
    std::string serviceName;
    std::string scopeName;
    std::string traceId;
    std::string spanId;
    std::string parentSpanId; // empty for a root span
    std::string name;
    std::int64_t kind = 0;
    std::uint64_t startTimeUnixNano = 0;
    std::uint64_t endTimeUnixNano = 0;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<ReceivedEvent> events;
    std::int64_t statusCode = 0;
    std::string statusMessage;
};

// Checks one ExportTraceServiceRequest in the OTLP JSON encoding: hex ids of the right length (not
// all zero), 64-bit times as decimal strings, integer enums, a scope on every scope span, typed
// attribute values, no duplicate span ids. Returns the spans, or the first fault as a reason.
struct ValidationResult {
    std::vector<ReceivedSpan> spans;
    std::string error; // empty when valid
};
ValidationResult validateExport(const nlohmann::json &request);

// Keeps every received span. Thread-safe.
class TraceStore {
public:
    // Adds the spans; returns the lines showing every trace whose root span came with them (that
    // trace's spans received so far), and the spans that arrived after their trace was shown.
    std::vector<std::string> add(const std::vector<ReceivedSpan> &spans);
    nlohmann::json summary() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<ReceivedSpan>> traces_;
    std::set<std::string> shownTraces_;
};

// The indented tree of one trace's spans: name, duration, attributes, events, error status.
std::vector<std::string> renderTrace(const std::string &traceId, const std::vector<ReceivedSpan> &spans);

} // namespace devstack
