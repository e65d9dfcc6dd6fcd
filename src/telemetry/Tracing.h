#pragma once
// The tracing API every flow uses: tracer, span builder, spans and the explicit context that
// carries the active span down a flow's call chain.
// Thread-safety: Tracer, Span and TracerProvider are safe for concurrent use; Context is an
// immutable value.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace halden::telemetry {

using AttributeValue = std::variant<QString, bool, qint64, double>;

struct Attribute {
    QString key;
    AttributeValue value;
};

struct SpanEvent {
    QString name;
    qint64 timeUnixNano = 0;
    std::vector<Attribute> attributes;
};

enum class SpanKind { Internal = 1, Server = 2, Client = 3 };
enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

// Snapshot of an ended span, handed to the processor. Ids are raw bytes (16 and 8); an
// empty parentSpanId means a root span.
struct SpanData {
    QByteArray traceId;
    QByteArray spanId;
    QByteArray parentSpanId;
    QString name;
    SpanKind kind = SpanKind::Internal;
    qint64 startTimeUnixNano = 0;
    qint64 endTimeUnixNano = 0;
    std::vector<Attribute> attributes;
    std::vector<SpanEvent> events;
    StatusCode status = StatusCode::Unset;
    QString statusMessage;
};

class SpanProcessor;

class Span {
public:
    Span(SpanData initial, std::shared_ptr<SpanProcessor> processor);
    Span(const Span &) = delete;
    Span &operator=(const Span &) = delete;

    // Setting a key again replaces its value. Calls after end() are ignored.
    void setAttribute(const QString &key, const QString &value);
    void setAttribute(const QString &key, const char *value) { setAttribute(key, QString::fromUtf8(value)); }
    void setAttribute(const QString &key, bool value);
    void setAttribute(const QString &key, qint64 value);
    void addEvent(const QString &name, std::vector<Attribute> attributes = {});
    void setStatus(StatusCode code, const QString &message = {});
    // The one way of recording a handled error: the "exception" event with exception.type,
    // exception.escaped = false and exception.message, then status error with the message.
    void recordError(const std::exception &error);
    void recordError(const QString &typeName, const QString &message);
    // Ends the span exactly once; only hands it to the processor's queue.
    void end();

    bool hasEnded() const;
    QByteArray traceId() const { return traceId_; }
    QByteArray spanId() const { return spanId_; }
    // W3C traceparent header value for this span ("00-<trace>-<span>-01").
    QByteArray traceparent() const;

private:
    mutable std::mutex mutex_;
    SpanData data_;
    bool ended_ = false;
    const QByteArray traceId_;
    const QByteArray spanId_;
    std::shared_ptr<SpanProcessor> processor_;
};

using SpanPtr = std::shared_ptr<Span>;

// The active span of one flow. Passed explicitly down the call chain so that flows
// interleaving on the UI thread never see each other's spans.
class Context {
public:
    Context() = default;
    explicit Context(SpanPtr active) : active_(std::move(active)) {}
    const SpanPtr &activeSpan() const { return active_; }

private:
    SpanPtr active_;
};

class Tracer;

class SpanBuilder {
public:
    SpanBuilder(const Tracer &tracer, QString name);
    SpanBuilder &setAttribute(const QString &key, const QString &value);
    SpanBuilder &setAttribute(const QString &key, bool value);
    SpanBuilder &setAttribute(const QString &key, qint64 value);
    SpanBuilder &setAttributes(std::vector<Attribute> attributes);
    SpanBuilder &setKind(SpanKind kind);
    // The parent is the context's active span (none: a new trace).
    SpanBuilder &setParent(const Context &context);
    // Starts the span without making it active: nothing started later becomes its child.
    SpanPtr startSpan();
    // Starts the span and returns it with the context in which it is the active span.
    std::pair<SpanPtr, Context> startActive();

private:
    const Tracer &tracer_;
    SpanData data_;
    SpanPtr parent_;
};

class TracerProvider;

class Tracer {
public:
    Tracer(std::weak_ptr<TracerProvider> provider, QString name, QString version);
    // Follows whichever provider is registered process-wide at each span start.
    Tracer(QString name, QString version);
    SpanBuilder spanBuilder(const QString &name) const { return SpanBuilder(*this, name); }
    // Starts a span as a child of `parent` and returns the span with the context in which
    // it is active.
    std::pair<SpanPtr, Context> startActive(const QString &name, const Context &parent,
                                            std::vector<Attribute> attributes = {}) const;
    const QString &name() const { return name_; }
    const QString &version() const { return version_; }
    std::shared_ptr<SpanProcessor> processor() const;

private:
    std::weak_ptr<TracerProvider> provider_;
    bool followsRegisteredProvider_;
    QString name_;
    QString version_;
};

// Ends a span when the scope is left, so every path out of a flow ends it exactly once.
class SpanEnder {
public:
    explicit SpanEnder(SpanPtr span) : span_(std::move(span)) {}
    ~SpanEnder()
    {
        if (span_)
            span_->end();
    }
    SpanEnder(const SpanEnder &) = delete;
    SpanEnder &operator=(const SpanEnder &) = delete;

private:
    SpanPtr span_;
};

// A span started as the active child of `parent` for one scope, ended when the scope is left:
// the first two lines of every traced flow.
class SpanScope {
public:
    SpanScope(const QString &name, const Context &parent, std::vector<Attribute> attributes = {});
    ~SpanScope() { span_->end(); }
    SpanScope(const SpanScope &) = delete;
    SpanScope &operator=(const SpanScope &) = delete;

    Span *operator->() const { return span_.get(); }
    const SpanPtr &span() const { return span_; }
    // The context in which this span is active, for the calls made inside the scope.
    const Context &context() const { return context_; }

private:
    SpanPtr span_;
    Context context_;
};

struct Resource {
    std::vector<Attribute> attributes;
    // service.name = "com.norvik.halden.helper", telemetry.sdk.*, service.version, os.*,
    // host.name, host.arch.
    static Resource defaultResource();
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
public:
    TracerProvider(std::shared_ptr<SpanProcessor> processor, Resource resource);
    ~TracerProvider();
    bool forceFlush(std::chrono::milliseconds timeout);
    // Exports what is queued (waiting at most `timeout`), then stops. Safe to call twice; spans
    // ended afterwards are dropped.
    void shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::shared_ptr<SpanProcessor> processor() const { return processor_; }
    const Resource &resource() const { return resource_; }

private:
    std::shared_ptr<SpanProcessor> processor_;
    Resource resource_;
};

// Process-wide provider. Before one is registered, spans are created but never exported.
void setTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> tracerProvider();

// The helper's tracer ("halden-helper", "1.0.0") on the registered provider.
const Tracer &tracer();

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Sets up export to `endpoint` with `headers` on every request (prints "sending telemetry to
// <encoded endpoint>") and returns the shutdown action: flush, then shut down, at most 2 s in all,
// a failed connection being final (the program is ending). Running the action twice is harmless.
std::function<void()> setupTelemetry(const QUrl &endpoint, HeaderList headers = {});

} // namespace halden::telemetry
