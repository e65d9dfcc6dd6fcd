/*
 * Turns the OTEL header-list variables into checked HTTP headers, reads Retry-After values, and
 * runs one export at a time. exportSpans encodes and gzips the batch once, then calls post in a
 * loop and sleeps in pause between retryable attempts until the deadline. aborted_ and finalFlush_
 * are shared with other threads under abortMutex_, and abortRequested_ wakes a pause when either
 * one changes. abort ends any pause and cancels the running post; beginFinalFlush ends only pauses
 * that follow a connection failure; shutdown stops later posts and closes the transport.
 */
#include "OtlpHttpExporter.h"

#include "platform/Console.h"

#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>

namespace halden::telemetry {

namespace {

// Strips only spaces and tabs from both ends. The view shrinks in place, so no bytes are copied.
QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// RFC 9110 token characters, the only ones a header name may hold.
bool isToken(QByteArrayView text)
{
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Returns -1 for any byte that is not a hex digit. Both cases count, so "%2f" and "%2F" both give
// '/'.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Nothing when a '%' is not followed by two hex digits.
std::optional<QByteArray> percentDecoded(QByteArrayView text)
{
    QByteArray decoded;
    decoded.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.append(text[i]);
            continue;
        }
        // A '%' needs two more bytes after it. For "ab%4" (size 4, i 2), i + 2 is 4, which is not
        // below the size, so the value is refused rather than read past its end.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%2C" gives 2*16 + 12 = 44, a comma. This is how a value can hold a ',' even though
        // parseOtlpHeaders splits at every comma.
        decoded.append(char(high * 16 + low));
        i += 2;
    }
    return decoded;
}

// A header value may hold visible characters, spaces and tabs; a CR or LF would split it.
bool isHeaderValue(const QByteArray &value)
{
    // The check works on the unsigned byte, so bytes from 0x80 up pass. Only C0 controls other
    // than tab, and DEL, are refused.
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return (uchar(c) < 0x20 && c != '\t') || c == 0x7F; });
}

// Headers that frame or route the request; the exporter sets them itself, and a value from the
// environment would cut the body or send it elsewhere.
bool isReservedHeader(QByteArrayView key)
{
    static constexpr std::string_view reserved[] = {"content-length", "transfer-encoding", "host",
                                                    "connection",     "content-encoding",  "content-type"};
    // The comparison ignores case, so "HOST" and "Content-type" are refused as well.
    return std::any_of(std::begin(reserved), std::end(reserved), [key](std::string_view name) {
        return key.compare(QByteArrayView(name.data(), qsizetype(name.size())), Qt::CaseInsensitive) == 0;
    });
}

// Each entry first removes every earlier header with the same name, ignoring case, and is then
// appended. The last entry for a name wins and ends up after the others: merging [a=1,b=2] with
// [A=3] gives [b=2,A=3].
void mergeInto(HeaderList &headers, const HeaderList &entries)
{
    for (const auto &entry : entries) {
        headers.removeIf([&](const auto &existing) {
            return existing.first.compare(entry.first, Qt::CaseInsensitive) == 0;
        });
        headers.append(entry);
    }
}

} // namespace

HeaderList parseOtlpHeaders(QByteArrayView list)
{
    HeaderList headers;
    // Every ',' splits, even inside a value. A comma that belongs to a value must therefore be
    // sent as %2C.
    for (QByteArrayView entry : QByteArray(list.toByteArray()).split(',')) {
        entry = trimmed(entry);
        const qsizetype equals = entry.indexOf('=');
        // An entry with no '=' at all, such as "token", is skipped without a message.
        if (equals < 0)
            continue;
        // Splitting at the first '=' leaves later ones in the value: "k=a=b" gives key k and value
        // "a=b".
        const QByteArrayView key = trimmed(entry.first(equals));
        const std::optional<QByteArray> value = percentDecoded(trimmed(entry.sliced(equals + 1)));
        if (!isToken(key) || !value || !isHeaderValue(*value))
            continue;
        if (isReservedHeader(key)) {
            printLine(QStringLiteral("OTLP headers: refused the header \"") + QString::fromLatin1(key) +
                      QStringLiteral("\": the exporter sets it"));
            continue;
        }
        // Entries within one list are merged too, so "a=1,A=2" leaves only A=2.
        mergeInto(headers, {{key.toByteArray(), *value}});
    }
    return headers;
}

HeaderList mergedOtlpHeaders(QByteArrayView general, QByteArrayView tracesOnly)
{
    HeaderList headers = parseOtlpHeaders(general);
    mergeInto(headers, parseOtlpHeaders(tracesOnly));
    return headers;
}

std::optional<std::chrono::milliseconds> parseRetryAfter(QByteArrayView value, const QDateTime &now)
{
    value = trimmed(value);
    if (value.isEmpty())
        return std::nullopt;
    // All digits means delta-seconds, so "120" gives 120 s. More than nine digits gives one year.
    // That wait always reaches the export deadline, so exportSpans gives up instead of waiting.
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (value.size() > 9)
            return std::chrono::hours(24 * 365);
        return std::chrono::seconds(value.toLongLong());
    }
    // HTTP's IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"; Qt's RFC 2822 reading wants a numeric zone.
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(value),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    // The format matches the literal 'GMT' but gives a local-time value. Setting UTC afterwards
    // makes the clock fields count as GMT.
    when.setTimeSpec(Qt::UTC);
    if (!when.isValid())
        return std::nullopt;
    // A date already past gives 0 rather than a negative delay, so the retry follows at once.
    return std::chrono::milliseconds(std::max<qint64>(0, now.msecsTo(when)));
}

// The result of one post. success ends the export, retryable allows another try, connectionFailed
// brings in the final-flush rule, and retryAfter, when set, replaces the jittered backoff. The
// default value, with every flag false, means failure without a retry.
struct OtlpHttpExporter::Attempt {
    bool success = false;
    bool retryable = false;
    bool connectionFailed = false;
    std::optional<std::chrono::milliseconds> retryAfter;
};

OtlpHttpExporter::OtlpHttpExporter(OtlpHttpOptions options, std::unique_ptr<OtlpTransport> transport)
    : options_(std::move(options)), transport_(std::move(transport)),
      encoder_(options_.gzipLevel < 0 ? otlpGzipLevel : options_.gzipLevel)
{
    requestHeaders_ = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
    requestHeaders_.append(options_.headers);
}

OtlpHttpExporter::~OtlpHttpExporter() = default;

ExportResult OtlpHttpExporter::exportSpans(std::span<const SpanData> spans, const Resource &resource,
                                           const InstrumentationScope &scope,
                                           std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    // The caller's deadline is tightened to this export's own timeout, so retries never outlast
    // options_.timeout.
    deadline = std::min(deadline, steady_clock::now() + options_.timeout);
    const std::string_view json = encoder_.encode(spans, resource, scope);
    // The size limit applies to the uncompressed JSON and is checked before any gzip work.
    if (qsizetype(json.size()) > maxRequestBytes)
        return ExportResult::Failure;
    // body is a copy of the compressed bytes, so it stays valid across every retry. An empty
    // result means compression failed.
    const QByteArray body = encoder_.gzip(json);
    if (body.isEmpty())
        return ExportResult::Failure;

    milliseconds backoff = options_.initialBackoff;
    for (;;) {
        const Attempt attempt = post(body, deadline);
        if (attempt.success)
            return ExportResult::Success;
        if (!attempt.retryable)
            return ExportResult::Failure;
        // During a final flush a failed connection ends the export. Answers with a retryable
        // status are still retried.
        if (attempt.connectionFailed) {
            std::lock_guard lock(abortMutex_);
            if (finalFlush_)
                return ExportResult::Failure;
        }
        // Without Retry-After, the wait is the backoff scaled by a random factor from 0.8 to 1.2.
        // With initialBackoff at 1000 ms, the first wait is 800 to 1200 ms and the next 1600 to
        // 2400 ms. backoff doubles even when Retry-After was used.
        milliseconds delay = attempt.retryAfter.value_or(milliseconds(
            qint64(double(backoff.count()) * (0.8 + 0.4 * QRandomGenerator::global()->generateDouble()))));
        backoff *= 2;
        // A wait that would reach the deadline ends the export now instead of sleeping. pause
        // returns false when an abort, or a final flush after a connection failure, cut the wait
        // short.
        if (steady_clock::now() + delay >= deadline ||
            !pause(steady_clock::now() + delay, attempt.connectionFailed))
            return ExportResult::Failure;
    }
}

OtlpHttpExporter::Attempt OtlpHttpExporter::post(const QByteArray &body,
                                                 std::chrono::steady_clock::time_point deadline)
{
    {
        // This is checked before each try, so an abort during a pause or between attempts stops
        // further posts. The empty Attempt makes exportSpans return Failure.
        std::lock_guard lock(abortMutex_);
        if (aborted_)
            return {};
    }
    const PostOutcome outcome = transport_->post(options_.endpoint, requestHeaders_, body, deadline);
    Attempt attempt;
    if (outcome.status) {
        const int code = *outcome.status;
        attempt.success = code >= 200 && code < 300;
        // Only 429, 502, 503 and 504 are retried. Any other status outside 2xx, redirects
        // included, fails at once.
        attempt.retryable = code == 429 || code == 502 || code == 503 || code == 504;
        if (attempt.retryable)
            attempt.retryAfter = parseRetryAfter(outcome.retryAfter, QDateTime::currentDateTimeUtc());
    } else {
        // Without a status, only a connection failure is retried. A post that was cancelled, ran
        // out of time or was cut fails.
        attempt.connectionFailed = outcome.connectionFailed;
        attempt.retryable = outcome.connectionFailed;
    }
    return attempt;
}

bool OtlpHttpExporter::pause(std::chrono::steady_clock::time_point until, bool afterConnectionFailure)
{
    std::unique_lock lock(abortMutex_);
    // The predicate guards against spurious wake-ups and catches a flag set before the wait began.
    // wait_until returns the predicate's final value, so a flagged wake-up becomes false here and
    // a plain timeout becomes true.
    return !abortRequested_.wait_until(lock, until,
                                       [&] { return aborted_ || (afterConnectionFailure && finalFlush_); });
}

void OtlpHttpExporter::beginFinalFlush()
{
    std::lock_guard lock(abortMutex_);
    finalFlush_ = true;
    // Wakes a pause, so that one following a connection failure sees finalFlush_ and ends.
    abortRequested_.notify_all();
}

void OtlpHttpExporter::abort()
{
    {
        std::lock_guard lock(abortMutex_);
        aborted_ = true;
        // cancel is called only after the lock is released, so abortMutex_ is never held while the
        // transport is cancelled.
        abortRequested_.notify_all();
    }
    transport_->cancel();
}

void OtlpHttpExporter::shutdown()
{
    {
        std::lock_guard lock(abortMutex_);
        // Sets the flag without a notify, which stops later posts. close then releases what the
        // transport set up.
        aborted_ = true;
    }
    transport_->close();
}

} // namespace halden::telemetry
