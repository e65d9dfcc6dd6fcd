#include "OtlpTraces.h"

#include "Encoding.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace devstack {
namespace {

using nlohmann::json;

// Thrown inside the validator and turned into ValidationResult::error.
struct ShapeError {
    std::string reason;
};

[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    throw ShapeError{where + ": " + what};
}

const json *member(const json &object, const char *key)
{
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

const json &requireArray(const json &object, const char *key, const std::string &where)
{
    const json *value = member(object, key);
    if (!value || !value->is_array())
        fail(where, std::string("\"") + key + "\" must be an array");
    return *value;
}

const json *optionalArray(const json &object, const char *key, const std::string &where)
{
    const json *value = member(object, key);
    if (value && !value->is_array())
        fail(where, std::string("\"") + key + "\" must be an array");
    return value;
}

std::string requireString(const json &object, const char *key, const std::string &where)
{
    const json *value = member(object, key);
    if (!value || !value->is_string())
        fail(where, std::string("\"") + key + "\" must be a string");
    return value->get<std::string>();
}

std::string checkedId(const json &object, const char *key, std::size_t hexLength, const std::string &where,
                      bool optional)
{
    const json *value = member(object, key);
    if (!value) {
        if (optional)
            return {};
        fail(where, std::string("\"") + key + "\" is missing");
    }
    if (!value->is_string())
        fail(where, std::string("\"") + key + "\" must be a hex string");
    const std::string id = value->get<std::string>();
    if (optional && id.empty())
        return {};
    if (id.size() != hexLength)
        fail(where, std::string("\"") + key + "\" must be " + std::to_string(hexLength) +
                        " hex digits, got \"" + id + "\"");
    if (!std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        fail(where, std::string("\"") + key + "\" must be lower-case hex, got \"" + id + "\"");
    if (id.find_first_not_of('0') == std::string::npos)
        fail(where, std::string("\"") + key + "\" is all zeros");
    return id;
}

std::uint64_t checkedTime(const json &object, const char *key, const std::string &where)
{
    const json *value = member(object, key);
    if (!value || !value->is_string())
        fail(where, std::string("\"") + key + "\" must be a decimal string");
    const auto time = parseUnsignedDecimal(value->get<std::string>());
    if (!time || *time == 0)
        fail(where, std::string("\"") + key + "\" must be a positive 64-bit decimal, got \"" +
                        value->get<std::string>() + "\"");
    return *time;
}

std::int64_t checkedEnum(const json &object, const char *key, std::int64_t low, std::int64_t high,
                         const std::string &where)
{
    const json *value = member(object, key);
    if (!value)
        return 0;
    if (!value->is_number_integer())
        fail(where, std::string("\"") + key + "\" must be an integer enum, got " + value->dump());
    const std::int64_t number = value->get<std::int64_t>();
    if (number < low || number > high)
        fail(where, std::string("\"") + key + "\" is out of range: " + std::to_string(number));
    return number;
}

void checkUnsignedNumber(const json &object, const char *key, const std::string &where)
{
    const json *value = member(object, key);
    if (value && !value->is_number_unsigned())
        fail(where, std::string("\"") + key + "\" must be a non-negative number, got " + value->dump());
}

std::string renderValue(const json &value, const std::string &where);

std::vector<std::pair<std::string, std::string>> checkedAttributes(const json &owner,
                                                                   const std::string &where)
{
    std::vector<std::pair<std::string, std::string>> attributes;
    const json *list = optionalArray(owner, "attributes", where);
    if (!list)
        return attributes;
    for (const json &entry : *list) {
        if (!entry.is_object())
            fail(where, "an attribute is not an object");
        const std::string key = requireString(entry, "key", where + " attribute");
        if (key.empty())
            fail(where, "an attribute has an empty key");
        const json *value = member(entry, "value");
        if (!value)
            fail(where, "attribute \"" + key + "\" has no value");
        attributes.emplace_back(key, renderValue(*value, where + " attribute \"" + key + "\""));
    }
    return attributes;
}

// Checks an AnyValue: exactly one of the typed members, each with its JSON type.
std::string renderValue(const json &value, const std::string &where)
{
    if (!value.is_object() || value.size() != 1)
        fail(where, "a value must hold exactly one typed member, got " + value.dump());
    const auto only = value.begin();
    const std::string kind = only.key();
    const json &content = only.value();
    if (kind == "stringValue") {
        if (!content.is_string())
            fail(where, "stringValue must be a string");
        return json(content).dump();
    }
    if (kind == "boolValue") {
        if (!content.is_boolean())
            fail(where, "boolValue must be true or false");
        return content.get<bool>() ? "true" : "false";
    }
    if (kind == "intValue") {
        if (!content.is_string() || !parseSignedDecimal(content.get<std::string>()))
            fail(where, "intValue must be a decimal string, got " + content.dump());
        return content.get<std::string>();
    }
    if (kind == "doubleValue") {
        if (!content.is_number())
            fail(where, "doubleValue must be a number");
        return content.dump();
    }
    if (kind == "bytesValue") {
        if (!content.is_string())
            fail(where, "bytesValue must be a base64 string");
        return "bytes:" + content.get<std::string>();
    }
    if (kind == "arrayValue") {
        if (!content.is_object())
            fail(where, "arrayValue must be an object");
        std::string text = "[";
        if (const json *values = optionalArray(content, "values", where)) {
            for (const json &element : *values)
                text += (text.size() > 1 ? ", " : "") + renderValue(element, where);
        }
        return text + "]";
    }
    if (kind == "kvlistValue") {
        if (!content.is_object())
            fail(where, "kvlistValue must be an object");
        std::string text = "{";
        for (const auto &[key, rendered] :
             checkedAttributes(json{{"attributes", content.value("values", json())}}, where))
            text += (text.size() > 1 ? ", " : "") + key + "=" + rendered;
        return text + "}";
    }
    fail(where, "unknown value member \"" + kind + "\"");
}

ReceivedSpan checkedSpan(const json &span, const std::string &where)
{
    if (!span.is_object())
        fail(where, "a span is not an object");
    ReceivedSpan s;
    s.name = requireString(span, "name", where);
    const std::string at = where + " span \"" + s.name + "\"";
    if (s.name.empty())
        fail(where, "a span has an empty name");
    s.traceId = checkedId(span, "traceId", 32, at, false);
    s.spanId = checkedId(span, "spanId", 16, at, false);
    s.parentSpanId = checkedId(span, "parentSpanId", 16, at, true);
    if (s.parentSpanId == s.spanId)
        fail(at, "a span cannot be its own parent");
    s.kind = checkedEnum(span, "kind", 0, 5, at);
    s.startTimeUnixNano = checkedTime(span, "startTimeUnixNano", at);
    s.endTimeUnixNano = checkedTime(span, "endTimeUnixNano", at);
    if (s.endTimeUnixNano < s.startTimeUnixNano)
        fail(at, "ends before it starts");
    checkUnsignedNumber(span, "flags", at);
    checkUnsignedNumber(span, "droppedAttributesCount", at);
    checkUnsignedNumber(span, "droppedEventsCount", at);
    checkUnsignedNumber(span, "droppedLinksCount", at);
    s.attributes = checkedAttributes(span, at);

    if (const json *events = optionalArray(span, "events", at)) {
        for (const json &event : *events) {
            if (!event.is_object())
                fail(at, "an event is not an object");
            ReceivedEvent e;
            e.name = requireString(event, "name", at + " event");
            e.timeUnixNano = checkedTime(event, "timeUnixNano", at + " event \"" + e.name + "\"");
            e.attributes = checkedAttributes(event, at + " event \"" + e.name + "\"");
            s.events.push_back(std::move(e));
        }
    }
    if (const json *status = member(span, "status")) {
        if (!status->is_object())
            fail(at, "\"status\" must be an object");
        s.statusCode = checkedEnum(*status, "code", 0, 2, at + " status");
        if (const json *message = member(*status, "message")) {
            if (!message->is_string())
                fail(at, "status \"message\" must be a string");
            s.statusMessage = message->get<std::string>();
            if (!s.statusMessage.empty() && s.statusCode != 2)
                fail(at, "a status message belongs only to an error status");
        }
    }
    return s;
}

std::string formatDuration(std::uint64_t nanoseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", double(nanoseconds) / 1e6);
    return text;
}

std::string joinAttributes(const std::vector<std::pair<std::string, std::string>> &attributes)
{
    std::string text;
    for (const auto &[key, value] : attributes)
        text += (text.empty() ? "" : ", ") + key + "=" + value;
    return text;
}

json spanSummary(const ReceivedSpan &s)
{
    json attributes = json::object();
    for (const auto &[key, value] : s.attributes)
        attributes[key] = value;
    json events = json::array();
    for (const ReceivedEvent &e : s.events)
        events.push_back(e.name);
    return {{"traceId", s.traceId},
            {"spanId", s.spanId},
            {"parentSpanId", s.parentSpanId},
            {"name", s.name},
            {"service", s.serviceName},
            {"scope", s.scopeName},
            {"statusCode", s.statusCode},
            {"attributes", attributes},
            {"events", events},
            {"durationNanos", s.endTimeUnixNano - s.startTimeUnixNano}};
}

} // namespace

ValidationResult validateExport(const json &request)
{
    ValidationResult result;
    try {
        if (!request.is_object())
            fail("request", "the body must be a JSON object");
        std::set<std::string> spanIds;
        const json &resourceSpans = requireArray(request, "resourceSpans", "request");
        for (std::size_t r = 0; r < resourceSpans.size(); ++r) {
            const json &resourceSpan = resourceSpans[r];
            const std::string where = "resourceSpans[" + std::to_string(r) + "]";
            if (!resourceSpan.is_object())
                fail(where, "must be an object");
            std::string serviceName;
            if (const json *resource = member(resourceSpan, "resource")) {
                if (!resource->is_object())
                    fail(where, "\"resource\" must be an object");
                for (const auto &[key, value] : checkedAttributes(*resource, where + " resource"))
                    if (key == "service.name")
                        serviceName = value.size() >= 2 ? value.substr(1, value.size() - 2) : value;
            }
            const json &scopeSpans = requireArray(resourceSpan, "scopeSpans", where);
            for (std::size_t s = 0; s < scopeSpans.size(); ++s) {
                const json &scopeSpan = scopeSpans[s];
                const std::string at = where + ".scopeSpans[" + std::to_string(s) + "]";
                if (!scopeSpan.is_object())
                    fail(at, "must be an object");
                const json *scope = member(scopeSpan, "scope");
                if (!scope || !scope->is_object())
                    fail(at, "\"scope\" must be an object");
                const std::string scopeName = requireString(*scope, "name", at + " scope");
                if (scopeName.empty())
                    fail(at, "the scope has an empty name");
                for (const json &span : requireArray(scopeSpan, "spans", at)) {
                    ReceivedSpan received = checkedSpan(span, at);
                    if (!spanIds.insert(received.spanId).second)
                        fail(at, "span id " + received.spanId + " occurs twice");
                    received.serviceName = serviceName;
                    received.scopeName = scopeName;
                    result.spans.push_back(std::move(received));
                }
            }
        }
    } catch (const ShapeError &e) {
        result.spans.clear();
        result.error = e.reason;
    }
    return result;
}

std::vector<std::string> renderTrace(const std::string &traceId, const std::vector<ReceivedSpan> &spans)
{
    std::vector<std::string> lines;
    std::set<std::string> ids;
    for (const ReceivedSpan &s : spans)
        ids.insert(s.spanId);
    std::multimap<std::string, const ReceivedSpan *> children;
    std::vector<const ReceivedSpan *> tops;
    for (const ReceivedSpan &s : spans) {
        if (s.parentSpanId.empty() || !ids.count(s.parentSpanId))
            tops.push_back(&s);
        else
            children.emplace(s.parentSpanId, &s);
    }
    const auto byStart = [](const ReceivedSpan *a, const ReceivedSpan *b) {
        return a->startTimeUnixNano < b->startTimeUnixNano;
    };
    std::sort(tops.begin(), tops.end(), byStart);

    const std::string service = spans.empty() ? std::string() : spans.front().serviceName;
    lines.push_back("trace " + traceId + (service.empty() ? "" : " (" + service + ")") + ", " +
                    std::to_string(spans.size()) + " spans");

    std::function<void(const ReceivedSpan &, int)> show = [&](const ReceivedSpan &s, int depth) {
        const std::string indent(std::size_t(depth) * 2 + 2, ' ');
        std::string line = indent + s.name + "  " + formatDuration(s.endTimeUnixNano - s.startTimeUnixNano);
        if (!s.parentSpanId.empty() && !ids.count(s.parentSpanId))
            line += "  (parent " + s.parentSpanId + " not received)";
        if (s.statusCode == 2)
            line += "  ERROR" + (s.statusMessage.empty() ? "" : ": " + s.statusMessage);
        else if (s.statusCode == 1)
            line += "  OK";
        lines.push_back(line);
        if (!s.attributes.empty())
            lines.push_back(indent + "    attributes: " + joinAttributes(s.attributes));
        for (const ReceivedEvent &e : s.events) {
            const std::uint64_t offset =
                e.timeUnixNano >= s.startTimeUnixNano ? e.timeUnixNano - s.startTimeUnixNano : 0;
            std::string event = indent + "    event " + e.name + " at +" + formatDuration(offset);
            if (!e.attributes.empty())
                event += ": " + joinAttributes(e.attributes);
            lines.push_back(event);
        }
        std::vector<const ReceivedSpan *> kids;
        const auto [first, last] = children.equal_range(s.spanId);
        for (auto it = first; it != last; ++it)
            kids.push_back(it->second);
        std::sort(kids.begin(), kids.end(), byStart);
        for (const ReceivedSpan *kid : kids)
            show(*kid, depth + 1);
    };
    for (const ReceivedSpan *top : tops)
        show(*top, 0);
    return lines;
}

std::vector<std::string> TraceStore::add(const std::vector<ReceivedSpan> &spans)
{
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<ReceivedSpan>> arrived;
    for (const ReceivedSpan &s : spans) {
        traces_[s.traceId].push_back(s);
        arrived[s.traceId].push_back(s);
    }
    std::vector<std::string> lines;
    for (const auto &[traceId, newSpans] : arrived) {
        const bool rootArrived = std::any_of(newSpans.begin(), newSpans.end(),
                                             [](const ReceivedSpan &s) { return s.parentSpanId.empty(); });
        std::vector<std::string> rendered;
        if (shownTraces_.count(traceId))
            rendered = renderTrace(traceId + " (late spans)", newSpans);
        else if (rootArrived) {
            shownTraces_.insert(traceId);
            rendered = renderTrace(traceId, traces_[traceId]);
        }
        lines.insert(lines.end(), rendered.begin(), rendered.end());
    }
    return lines;
}

json TraceStore::summary() const
{
    std::lock_guard lock(mutex_);
    json spans = json::array();
    for (const auto &[traceId, list] : traces_)
        for (const ReceivedSpan &s : list)
            spans.push_back(spanSummary(s));
    return spans;
}

} // namespace devstack
