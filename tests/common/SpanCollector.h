#pragma once
// Span processors for tests: CollectingProcessor keeps every ended span in the order they
// ended; SpanCollector registers one as the process-wide tracer provider for its lifetime.

#include "telemetry/SpanProcessor.h"
#include "telemetry/Tracing.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace halden::test {

class CollectingProcessor final : public telemetry::SpanProcessor {
public:
    void onEnd(telemetry::SpanData &&span) override
    {
        std::lock_guard lock(mutex_);
        spans_.push_back(std::move(span));
    }
    bool forceFlush(std::chrono::milliseconds) override { return true; }
    void shutdown(std::chrono::milliseconds) override {}

    std::vector<telemetry::SpanData> spans() const
    {
        std::lock_guard lock(mutex_);
        return spans_;
    }
    // Every span ended so far, forgetting them.
    std::vector<telemetry::SpanData> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(spans_, {});
    }
    std::vector<telemetry::SpanData> named(const QString &name) const
    {
        std::lock_guard lock(mutex_);
        std::vector<telemetry::SpanData> found;
        for (const auto &span : spans_) {
            if (span.name == name)
                found.push_back(span);
        }
        return found;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        spans_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<telemetry::SpanData> spans_;
};

class SpanCollector {
public:
    SpanCollector() : processor_(std::make_shared<CollectingProcessor>())
    {
        telemetry::setTracerProvider(
            std::make_shared<telemetry::TracerProvider>(processor_, telemetry::Resource{}));
    }
    ~SpanCollector() { telemetry::setTracerProvider(nullptr); }

    std::vector<telemetry::SpanData> spans() const { return processor_->spans(); }
    void clear() { processor_->clear(); }

    // The only ended span named `name`; nothing when there is none or more than one.
    std::optional<telemetry::SpanData> single(const QString &name) const
    {
        std::optional<telemetry::SpanData> found;
        for (const auto &span : spans()) {
            if (span.name != name)
                continue;
            if (found)
                return std::nullopt;
            found = span;
        }
        return found;
    }

private:
    std::shared_ptr<CollectingProcessor> processor_;
};

// The value of attribute `key`, or an empty variant.
inline std::optional<telemetry::AttributeValue> attribute(const std::vector<telemetry::Attribute> &attributes,
                                                          const QString &key)
{
    for (const auto &attribute : attributes) {
        if (attribute.key == key)
            return attribute.value;
    }
    return std::nullopt;
}

inline QString stringAttribute(const telemetry::SpanData &span, const QString &key)
{
    const auto value = attribute(span.attributes, key);
    return value && std::holds_alternative<QString>(*value) ? std::get<QString>(*value) : QString();
}

} // namespace halden::test
