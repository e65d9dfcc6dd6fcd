/*
 * Builds an OTLP/JSON trace request by writing text through JsonWriter straight into a
 * std::string, then gzips it with libdeflate. writeOtlpJson writes the single resource and scope
 * and calls writeSpan for each span; writeSpan uses writeAttributes and writeValue. All of these
 * append through the writer's raw, string, hex and number calls. encodeOtlpJson returns a fresh
 * string of exactly the body's size. OtlpBodyEncoder instead keeps its JSON buffer, compressed
 * buffer and compressor between batches, so encode returns only a view into the kept buffer.
 */
#include "OtlpJson.h"

#include <libdeflate.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace halden::telemetry {

namespace {

// Writes from the start of `buffer` through a raw pointer; `room(n)` makes space for n bytes.
// The buffer's size is never shrunk, so a reused buffer is not filled again on the next batch;
// what lies past length() is left over.
class JsonWriter {
public:
    // Sizes the buffer to the caller's estimate at the start, so most batches never resize while
    // writing. A leftover buffer that is already larger is kept as it is.
    JsonWriter(std::string &buffer, size_t expected) : buffer_(buffer)
    {
        if (buffer_.size() < expected)
            buffer_.resize(expected);
    }

    // Growth at least doubles the buffer: size 4096 with 4000 written and 200 needed becomes 8192.
    // A resize can move the bytes, so a pointer from room is good only until the next room call.
    char *room(size_t n)
    {
        if (length_ + n > buffer_.size())
            buffer_.resize(std::max(buffer_.size() * 2, length_ + n));
        return buffer_.data() + length_;
    }
    void advance(size_t n) { length_ += n; }

    // N counts the literal's terminating NUL, which is not written.
    template <size_t N> void raw(const char (&literal)[N])
    {
        std::memcpy(room(N - 1), literal, N - 1);
        advance(N - 1);
    }
    void raw(char c)
    {
        *room(1) = c;
        advance(1);
    }

    // A JSON string from UTF-16, converted to UTF-8 and escaped in one pass. A lone surrogate
    // becomes U+FFFD.
    void string(const QString &text)
    {
        const char16_t *in = reinterpret_cast<const char16_t *>(text.constData());
        const qsizetype size = text.size();
        // Worst case per unit: 6 bytes (\u00XX); per surrogate pair: 4 bytes for 2 units.
        char *out = room(size_t(size) * 6 + 2);
        // Every byte goes through the one pointer from a single room call. advance runs once at
        // the end with the count actually written.
        char *const start = out;
        *out++ = '"';
        for (qsizetype i = 0; i < size; ++i) {
            char32_t c = in[i];
            // ASCII from 0x20 up, DEL included, is copied unchanged unless it is a quote or a
            // backslash. Everything else below 0x80 is escaped.
            if (c < 0x80) {
                if (c >= 0x20 && c != '"' && c != '\\') {
                    *out++ = char(c);
                    continue;
                }
                *out++ = '\\';
                switch (c) {
                case '"':
                    *out++ = '"';
                    break;
                case '\\':
                    *out++ = '\\';
                    break;
                case '\n':
                    *out++ = 'n';
                    break;
                case '\r':
                    *out++ = 'r';
                    break;
                case '\t':
                    *out++ = 't';
                    break;
                case '\b':
                    *out++ = 'b';
                    break;
                case '\f':
                    *out++ = 'f';
                    break;
                default:
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = hexDigits[c >> 4];
                    *out++ = hexDigits[c & 0xF];
                }
                continue;
            }
            if (c >= 0xD800 && c <= 0xDFFF) {
                // A high surrogate followed by a low one forms one code point. D83D DE00 gives
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80. A low
                // surrogate first, or a high one with no low partner, becomes U+FFFD.
                if (c <= 0xDBFF && i + 1 < size && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
                    ++i;
                } else {
                    c = 0xFFFD;
                }
            }
            // Code points up to 0x7FF take two bytes (U+00E9 gives C3 A9), up to 0xFFFF three
            // bytes, and anything above four.
            if (c < 0x800) {
                *out++ = char(0xC0 | (c >> 6));
                *out++ = char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                *out++ = char(0xE0 | (c >> 12));
                *out++ = char(0x80 | ((c >> 6) & 0x3F));
                *out++ = char(0x80 | (c & 0x3F));
            } else {
                *out++ = char(0xF0 | (c >> 18));
                *out++ = char(0x80 | ((c >> 12) & 0x3F));
                *out++ = char(0x80 | ((c >> 6) & 0x3F));
                *out++ = char(0x80 | (c & 0x3F));
            }
        }
        *out++ = '"';
        advance(size_t(out - start));
    }

    void hexString(const QByteArray &bytes)
    {
        char *out = room(size_t(bytes.size()) * 2 + 2);
        *out++ = '"';
        for (char byte : bytes) {
            *out++ = hexDigits[(uchar(byte) >> 4)];
            *out++ = hexDigits[uchar(byte) & 0xF];
        }
        *out++ = '"';
        // The output length is exact, two digits per byte plus the quotes, so it is computed
        // rather than measured. Byte 0xAB gives "ab".
        advance(size_t(bytes.size()) * 2 + 2);
    }

    // int64 fields are decimal strings in OTLP/JSON.
    void int64String(qint64 value)
    {
        // 24 bytes cover the two quotes and the longest int64, "-9223372036854775808", at 20
        // characters.
        char *out = room(24);
        *out = '"';
        char *end = std::to_chars(out + 1, out + 23, value).ptr;
        *end++ = '"';
        advance(size_t(end - out));
    }

    void integer(qint64 value)
    {
        // 21 bytes hold any int64 in decimal.
        char *out = room(21);
        advance(size_t(std::to_chars(out, out + 21, value).ptr - out));
    }

    void number(double value)
    {
        // Protobuf's JSON form spells the non-finite values as strings.
        if (std::isnan(value)) {
            raw("\"NaN\"");
        } else if (std::isinf(value)) {
            if (value > 0)
                raw("\"Infinity\"");
            else
                raw("\"-Infinity\"");
        } else {
            // to_chars with no format gives the shortest text that reads back to the same double.
            char *out = room(32);
            advance(size_t(std::to_chars(out, out + 32, value).ptr - out));
        }
    }

    size_t length() const { return length_; }

private:
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string &buffer_;
    size_t length_ = 0;
};

void writeValue(JsonWriter &json, const AttributeValue &value)
{
    // Each alternative maps to one OTLP value field. The last branch takes the double.
    if (const auto *text = std::get_if<QString>(&value)) {
        json.raw("{\"stringValue\":");
        json.string(*text);
    } else if (const auto *flag = std::get_if<bool>(&value)) {
        if (*flag)
            json.raw("{\"boolValue\":true");
        else
            json.raw("{\"boolValue\":false");
    } else if (const auto *integer = std::get_if<qint64>(&value)) {
        json.raw("{\"intValue\":");
        json.int64String(*integer);
    } else {
        json.raw("{\"doubleValue\":");
        json.number(std::get<double>(value));
    }
    json.raw('}');
}

void writeAttributes(JsonWriter &json, const std::vector<Attribute> &attributes)
{
    // The key is always written, so an empty list yields "attributes":[].
    json.raw("\"attributes\":[");
    bool first = true;
    for (const Attribute &attribute : attributes) {
        if (!first)
            json.raw(',');
        first = false;
        json.raw("{\"key\":");
        json.string(attribute.key);
        json.raw(",\"value\":");
        writeValue(json, attribute.value);
        json.raw('}');
    }
    json.raw(']');
}

void writeSpan(JsonWriter &json, const SpanData &span)
{
    json.raw("{\"traceId\":");
    json.hexString(span.traceId);
    json.raw(",\"spanId\":");
    json.hexString(span.spanId);
    // A span without a parent leaves the field out rather than sending an empty id.
    if (!span.parentSpanId.isEmpty()) {
        json.raw(",\"parentSpanId\":");
        json.hexString(span.parentSpanId);
    }
    json.raw(",\"name\":");
    json.string(span.name);
    json.raw(",\"kind\":");
    json.integer(int(span.kind));
    json.raw(",\"startTimeUnixNano\":");
    json.int64String(span.startTimeUnixNano);
    json.raw(",\"endTimeUnixNano\":");
    json.int64String(span.endTimeUnixNano);
    json.raw(',');
    writeAttributes(json, span.attributes);
    json.raw(",\"events\":[");
    bool first = true;
    for (const SpanEvent &event : span.events) {
        if (!first)
            json.raw(',');
        first = false;
        json.raw("{\"timeUnixNano\":");
        json.int64String(event.timeUnixNano);
        json.raw(",\"name\":");
        json.string(event.name);
        json.raw(',');
        writeAttributes(json, event.attributes);
        json.raw('}');
    }
    json.raw("],\"status\":{");
    // Unset writes an empty status object. A message goes out only with Error, and only when it is
    // not empty.
    if (span.status != StatusCode::Unset) {
        json.raw("\"code\":");
        json.integer(int(span.status));
        if (span.status == StatusCode::Error && !span.statusMessage.isEmpty()) {
            json.raw(",\"message\":");
            json.string(span.statusMessage);
        }
    }
    // Every span we export was sampled.
    json.raw("},\"flags\":1}");
}

// Writes the body from the start of `buffer`; its length.
size_t writeOtlpJson(std::string &buffer, std::span<const SpanData> spans, const Resource &resource,
                     const InstrumentationScope &scope)
{
    // The first size is 4096 plus 640 bytes per span, so 512 spans start at 331,776 bytes.
    JsonWriter json(buffer, 4096 + spans.size() * 640);
    json.raw("{\"resourceSpans\":[{\"resource\":{");
    writeAttributes(json, resource.attributes);
    json.raw("},\"scopeSpans\":[{\"scope\":{\"name\":");
    json.string(scope.name);
    json.raw(",\"version\":");
    json.string(scope.version);
    json.raw("},\"spans\":[");
    bool first = true;
    for (const SpanData &span : spans) {
        if (!first)
            json.raw(',');
        first = false;
        writeSpan(json, span);
    }
    json.raw("]}]}]}");
    // Bytes past this length may be left over from an earlier, larger batch.
    return json.length();
}

} // namespace

std::string encodeOtlpJson(std::span<const SpanData> spans, const Resource &resource,
                           const InstrumentationScope &scope)
{
    // Resizing to the written length drops the pre-sized tail, so the string holds exactly the
    // body.
    std::string json;
    json.resize(writeOtlpJson(json, spans, resource, scope));
    return json;
}

QByteArray gzipCompress(std::string_view data, int level)
{
    // Uses a temporary encoder, so a compressor is allocated for this call and freed when it
    // returns.
    return OtlpBodyEncoder(level).gzip(data);
}

OtlpBodyEncoder::OtlpBodyEncoder(int gzipLevel) : gzipLevel_(gzipLevel) {}

OtlpBodyEncoder::~OtlpBodyEncoder()
{
    libdeflate_free_compressor(compressor_);
}

std::string_view OtlpBodyEncoder::encode(std::span<const SpanData> spans, const Resource &resource,
                                         const InstrumentationScope &scope)
{
    // A buffer that an earlier batch grew past keptBufferBytes is released here. writeOtlpJson
    // then sizes a new one to this batch's estimate.
    if (json_.size() > keptBufferBytes)
        json_ = std::string();
    const size_t length = writeOtlpJson(json_, spans, resource, scope); // may move json_'s bytes
    // The view is taken after writing, since growth can move the bytes. The next encode
    // invalidates it.
    return {json_.data(), length};
}

QByteArray OtlpBodyEncoder::gzip(std::string_view data)
{
    // The compressor is allocated on first use and then kept. If allocation fails, this call
    // returns empty and the next call tries again.
    if (!compressor_)
        compressor_ = libdeflate_alloc_compressor(gzipLevel_);
    if (!compressor_)
        return {};
    // The bound is libdeflate's worst-case output size for this input, so a buffer of that size
    // cannot run out of room.
    const size_t bound = libdeflate_gzip_compress_bound(compressor_, data.size());
    // An oversized buffer is dropped only when this batch fits within keptBufferBytes. A run of
    // large batches keeps reusing it.
    if (compressed_.size() > keptBufferBytes && bound <= keptBufferBytes)
        compressed_ = std::string();
    if (compressed_.size() < bound)
        compressed_.resize(bound);
    const size_t written = libdeflate_gzip_compress(compressor_, data.data(), data.size(), compressed_.data(),
                                                    compressed_.size());
    // libdeflate reports 0 when the output did not fit.
    if (written == 0)
        return {};
    // The bytes are copied out, since the next batch overwrites compressed_.
    return QByteArray(compressed_.data(), qsizetype(written));
}

} // namespace halden::telemetry
