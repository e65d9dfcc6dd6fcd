#include "UnixSocketClient.h"

#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halden::agent {

UnixSocketError UnixSocketError::connectionFailed(int err)
{
    UnixSocketError e;
    e.kind_ = Kind::connectionFailed;
    e.errno_ = err;
    return e;
}

UnixSocketError UnixSocketError::writeFailed(int err)
{
    UnixSocketError e;
    e.kind_ = Kind::writeFailed;
    e.errno_ = err;
    return e;
}

UnixSocketError UnixSocketError::httpError(qint64 status, QByteArray body)
{
    UnixSocketError e;
    e.kind_ = Kind::httpError;
    e.status_ = status;
    e.body_ = std::move(body);
    return e;
}

UnixSocketError UnixSocketError::socketCreationFailed()
{
    UnixSocketError e;
    e.kind_ = Kind::socketCreationFailed;
    return e;
}

UnixSocketError UnixSocketError::invalidResponse(QString reason)
{
    UnixSocketError e;
    e.kind_ = Kind::invalidResponse;
    e.reason_ = std::move(reason);
    return e;
}

QString UnixSocketError::description() const
{
    switch (kind_) {
    case Kind::connectionFailed:
        return QStringLiteral("Failed to connect to socket: errno %1").arg(errno_);
    case Kind::writeFailed:
        return QStringLiteral("Failed to write to socket: errno %1").arg(errno_);
    case Kind::httpError:
        return QStringLiteral("HTTP error %1").arg(status_);
    case Kind::socketCreationFailed:
        return QStringLiteral("Failed to create Unix socket");
    case Kind::invalidResponse:
        break;
    }
    return QStringLiteral("Invalid HTTP response from socket");
}

QString UnixSocketError::textualForm() const
{
    switch (kind_) {
    case Kind::connectionFailed:
        return QStringLiteral("connectionFailed(errno: %1)").arg(errno_);
    case Kind::writeFailed:
        return QStringLiteral("writeFailed(errno: %1)").arg(errno_);
    case Kind::httpError:
        return QStringLiteral("httpError(%1)").arg(status_);
    case Kind::socketCreationFailed:
        return QStringLiteral("socketCreationFailed");
    case Kind::invalidResponse:
        break;
    }
    return reason_.isEmpty() ? QStringLiteral("invalidResponse")
                             : QStringLiteral("invalidResponse(%1)").arg(reason_);
}

namespace {

// How often a connect refused for a full backlog is tried again until its deadline.
constexpr std::chrono::milliseconds connectRetryInterval{10};

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on every path.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool isWouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

int createSocket()
{
    // Non-blocking: every wait happens in poll() or the event loop, where the deadline and the
    // quit signal apply.
#ifdef SOCK_CLOEXEC
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
#endif
#ifdef SO_NOSIGPIPE
    if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    }
#endif
    return fd;
}

#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

bool isAscii(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

// Strict UTF-8: nothing for invalid input. A leading BOM is kept as a character.
std::optional<QString> decodeUtf8(QByteArrayView bytes)
{
    // ASCII (the usual text) is UTF-8 and Latin-1 alike; Latin-1 needs no decoder.
    if (isAscii(bytes))
        return QString::fromLatin1(bytes);
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

int digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int value = -1;
    if (u >= '0' && u <= '9')
        value = u - '0';
    else if (u >= 'a' && u <= 'f')
        value = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F')
        value = u - 'A' + 10;
    return value < base ? value : -1;
}

// Optional sign, at least one digit of `base`, nothing else; nothing on overflow of int64.
std::optional<qint64> parseSignedInteger(QStringView text, int base)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    quint64 magnitude = 0;
    for (QChar c : text) {
        const int digit = digitValue(c, base);
        if (digit < 0 || magnitude > (limit - quint64(digit)) / quint64(base))
            return std::nullopt;
        magnitude = magnitude * quint64(base) + quint64(digit);
    }
    if (negative)
        return magnitude == limit ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    return qint64(magnitude);
}

// Whether `text` contains `lowerNeedle` (lower case) with ASCII letters of either case.
bool containsAsciiCaseless(QByteArrayView text, QByteArrayView lowerNeedle)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
}

bool isHorizontalSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QStringView trimHorizontalSpace(QStringView text)
{
    while (!text.isEmpty() && isHorizontalSpace(text.front()))
        text = text.mid(1);
    while (!text.isEmpty() && isHorizontalSpace(text.back()))
        text.chop(1);
    return text;
}

// One exchange's socket and progress: connect, write the whole request, read to end of stream.
// advance() does all that can be done without blocking and says what it waits for next; the
// driver waits for that (poll() or the event loop) until deadline() at the latest, then calls
// advance() again, or expire() once the deadline passed. Errors are thrown as UnixSocketError.
class Exchange {
public:
    enum class Wait { finished, writable, readable, connectRetry };

    Exchange(const QString &socketPath, const UnixSocketTimeouts &timeouts, QByteArray request)
        : timeouts_(timeouts), start_(Clock::now()), socket_(createSocket()), request_(std::move(request))
    {
        if (socket_.get() < 0)
            throw UnixSocketError::socketCreationFailed();
        const QByteArray pathBytes = socketPath.toUtf8();
        if (pathBytes.size() > UnixSocketClient::maxSocketPathBytes)
            throw UnixSocketError::connectionFailed(UnixSocketClient::pathTooLongErrno);
        std::memset(&address_, 0, sizeof address_);
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, pathBytes.constData(), size_t(pathBytes.size()));
    }

    int fd() const { return socket_.get(); }

    Wait advance()
    {
        switch (phase_) {
        case Phase::connecting:
            return connect();
        case Phase::writing:
            return write();
        case Phase::reading:
            return read();
        case Phase::finished:
            break;
        }
        return Wait::finished;
    }

    // All three count from the start; the exchange's own deadline bounds the other two.
    Clock::time_point deadline() const
    {
        const Clock::time_point exchange = start_ + timeouts_.exchange;
        switch (phase_) {
        case Phase::connecting:
            return std::min(start_ + timeouts_.connect, exchange);
        case Phase::writing:
            return std::min(start_ + timeouts_.write, exchange);
        case Phase::reading:
        case Phase::finished:
            break;
        }
        return exchange;
    }

    // The error of the current wait reaching deadline().
    [[noreturn]] void expire() const
    {
        switch (phase_) {
        case Phase::connecting:
            throw UnixSocketError::connectionFailed(ETIMEDOUT).markDeadlineExpired();
        case Phase::writing:
            throw UnixSocketError::writeFailed(ETIMEDOUT).markDeadlineExpired();
        case Phase::reading:
        case Phase::finished:
            break;
        }
        throw UnixSocketError::invalidResponse(
            QStringLiteral("no complete answer within the %1 ms deadline").arg(timeouts_.exchange.count()))
            .markDeadlineExpired();
    }

    HttpResult result() const { return UnixSocketClient::parseHTTPResponse(response_); }

private:
    enum class Phase { connecting, writing, reading, finished };

    Wait connect()
    {
        if (connectPending_) {
            // The socket turned writable: the connect ended, SO_ERROR says how.
            int result = 0;
            socklen_t length = sizeof result;
            if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &result, &length) != 0)
                result = errno;
            if (result != 0)
                throw UnixSocketError::connectionFailed(result);
        } else if (::connect(socket_.get(), reinterpret_cast<const sockaddr *>(&address_), sizeof address_) !=
                   0) {
            const int err = errno;
            if (err == EAGAIN) {
                // Linux refuses a non-blocking connect at once while the listen backlog is full.
                if (Clock::now() >= deadline())
                    expire();
                return Wait::connectRetry;
            }
            if (err != EINPROGRESS && err != EINTR)
                throw UnixSocketError::connectionFailed(err);
            connectPending_ = true;
            return Wait::writable;
        }
        phase_ = Phase::writing;
        return write();
    }

    Wait write()
    {
        while (sent_ < request_.size()) {
            const ssize_t written = ::send(socket_.get(), request_.constData() + sent_,
                                           size_t(request_.size() - sent_), sendFlags);
            if (written > 0) {
                sent_ += written;
                continue;
            }
            const int err = written < 0 ? errno : EIO;
            if (err == EINTR)
                continue;
            if (!isWouldBlock(err))
                throw UnixSocketError::writeFailed(err);
            return Wait::writable;
        }
        // The agent answers only after reading the request: waiting first saves a read that
        // would find nothing.
        phase_ = Phase::reading;
        return Wait::readable;
    }

    Wait read()
    {
        std::array<char, 16384> buffer;
        // A runaway agent fills the socket as fast as it is read: back to the event loop now and
        // then, so the thread's other work goes on.
        constexpr qsizetype bytesPerTurn = 256 * 1024;
        for (qsizetype readThisTurn = 0; readThisTurn < bytesPerTurn;) {
            const ssize_t got = ::read(socket_.get(), buffer.data(), buffer.size());
            if (got > 0) {
                if (response_.size() + got > UnixSocketClient::maxResponseBytes)
                    throw UnixSocketError::invalidResponse(QStringLiteral("answer larger than %1 bytes")
                                                               .arg(UnixSocketClient::maxResponseBytes));
                response_.append(buffer.data(), got);
                readThisTurn += got;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && isWouldBlock(errno))
                return Wait::readable;
            // End of stream, or a read error: what arrived so far is the answer.
            phase_ = Phase::finished;
            return Wait::finished;
        }
        return Wait::readable;
    }

    const UnixSocketTimeouts timeouts_;
    const Clock::time_point start_;
    const FdGuard socket_;
    sockaddr_un address_;
    const QByteArray request_;
    Phase phase_ = Phase::connecting;
    bool connectPending_ = false;
    qsizetype sent_ = 0;
    QByteArray response_;
};

enum class WaitEnd { ready, expired };

// Waits until `fd` reports `events` (or an error or hang-up, which the next call then reports)
// or `deadline` passes; throws CancelledError as soon as `quit` fires.
WaitEnd pollFor(int fd, short events, const QuitSignal &quit, Clock::time_point deadline)
{
    for (;;) {
        if (quit.isFired())
            throw CancelledError{};
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            return WaitEnd::expired;
        std::array<pollfd, 2> watched{{{fd, events, 0}, {quit.fd(), POLLIN, 0}}};
        const int ready = ::poll(watched.data(), quit.fd() >= 0 ? 2 : 1,
                                 int(std::min<qint64>(remaining.count(), std::numeric_limits<int>::max())));
        if (quit.isFired())
            throw CancelledError{};
        if (ready > 0 && watched[0].revents != 0)
            return WaitEnd::ready;
        if (ready < 0 && errno != EINTR)
            return WaitEnd::ready; // let the socket call itself report what is wrong
    }
}

// The waits of one exchange on this thread's event loop: the socket's readiness, a deadline timer
// and the quit signal, each resuming the one awaiting coroutine. Lives in that coroutine's frame.
class EventLoopWaits {
public:
    enum class End { ready, expired, quit };

    EventLoopWaits(int socket, const QuitSignal &quit) : socket_(socket), quit_(quit)
    {
        // Precise: a coarse timer may fire a little early, before the deadline passed.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] { end(End::expired); });
    }
    ~EventLoopWaits()
    {
        // Notifiers go before the descriptor they watch.
        readable_.reset();
        writable_.reset();
        quitNotifier_.reset();
        if (quitFd_ >= 0)
            ::close(quitFd_);
    }
    EventLoopWaits(const EventLoopWaits &) = delete;
    EventLoopWaits &operator=(const EventLoopWaits &) = delete;

    class Awaiter {
    public:
        explicit Awaiter(EventLoopWaits &waits) : waits_(waits) {}
        bool await_ready() const noexcept { return waits_.end_.has_value(); }
        void await_suspend(std::coroutine_handle<> awaiting) noexcept { waits_.awaiting_ = awaiting; }
        End await_resume() const noexcept { return *waits_.end_; }

    private:
        EventLoopWaits &waits_;
    };

    // Until the socket is ready for `wait` or `deadline` passes.
    Awaiter until(Exchange::Wait wait, Clock::time_point deadline)
    {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!arm(remaining))
            return Awaiter(*this);
        std::unique_ptr<QSocketNotifier> &notifier = wait == Exchange::Wait::readable ? readable_ : writable_;
        if (!notifier) {
            notifier = std::make_unique<QSocketNotifier>(
                socket_, wait == Exchange::Wait::readable ? QSocketNotifier::Read : QSocketNotifier::Write);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { end(End::ready); });
        } else {
            notifier->setEnabled(true);
        }
        return Awaiter(*this);
    }

    // For `duration`, unless the quit signal fires first.
    Awaiter sleep(std::chrono::milliseconds duration)
    {
        arm(duration);
        return Awaiter(*this);
    }

private:
    // Starts the timer and the quit watch; false when the wait is already over.
    bool arm(std::chrono::milliseconds timeout)
    {
        end_.reset();
        if (quit_.isFired())
            end_ = End::quit;
        else if (timeout.count() <= 0)
            end_ = End::expired;
        if (end_)
            return false;
        watchQuit();
        timer_.start(std::min<qint64>(timeout.count(), std::numeric_limits<int>::max()));
        return true;
    }

    void watchQuit()
    {
        if (quitNotifier_) {
            quitNotifier_->setEnabled(true);
            return;
        }
        // A descriptor of its own: one notifier per descriptor and type is all an event
        // dispatcher promises to serve.
        quitFd_ = quit_.fd() >= 0 ? ::fcntl(quit_.fd(), F_DUPFD_CLOEXEC, 0) : -1;
        if (quitFd_ < 0)
            return; // isFired() is still checked before every wait
        quitNotifier_ = std::make_unique<QSocketNotifier>(quitFd_, QSocketNotifier::Read);
        QObject::connect(quitNotifier_.get(), &QSocketNotifier::activated, [this] { end(End::quit); });
    }

    // The first of the watched events ends the wait; the others are switched off until the next.
    void end(End how)
    {
        if (end_)
            return;
        end_ = how;
        timer_.stop();
        for (QSocketNotifier *notifier : {readable_.get(), writable_.get(), quitNotifier_.get()}) {
            if (notifier)
                notifier->setEnabled(false);
        }
        if (const std::coroutine_handle<> awaiting = std::exchange(awaiting_, nullptr))
            awaiting.resume();
    }

    const int socket_;
    const QuitSignal &quit_;
    int quitFd_ = -1;
    QTimer timer_;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    std::unique_ptr<QSocketNotifier> quitNotifier_;
    std::optional<End> end_;
    std::coroutine_handle<> awaiting_;
};

// The exchange driven by this thread's event loop. Everything it uses is a parameter, so it
// lives in the coroutine's frame and outlives the client it came from.
QCoro::Task<HttpResult> exchangeOnEventLoop(QString socketPath, UnixSocketTimeouts timeouts,
                                            std::shared_ptr<const QuitSignal> quit, QByteArray request)
{
    if (quit->isFired())
        throw CancelledError{};
    Exchange exchange(socketPath, timeouts, std::move(request));
    EventLoopWaits waits(exchange.fd(), *quit);
    for (;;) {
        const Exchange::Wait next = exchange.advance();
        if (next == Exchange::Wait::finished)
            co_return exchange.result();
        EventLoopWaits::End end;
        if (next == Exchange::Wait::connectRetry)
            end = co_await waits.sleep(connectRetryInterval);
        else
            end = co_await waits.until(next, exchange.deadline());
        if (end == EventLoopWaits::End::quit)
            throw CancelledError{};
        if (end == EventLoopWaits::End::expired && next != Exchange::Wait::connectRetry)
            exchange.expire();
    }
}

} // namespace

UnixSocketClient::UnixSocketClient(QString socketPath, UnixSocketTimeouts timeouts,
                                   std::shared_ptr<const QuitSignal> quit, const QString &csrfToken)
    : socketPath_(std::move(socketPath)), timeouts_(timeouts), quit_(std::move(quit)),
      csrfToken_(csrfToken.toUtf8())
{
}

QCoro::Task<HttpResult> UnixSocketClient::get(QString path) const
{
    return exchangeOnEventLoop(socketPath_, timeouts_, quit_,
                               requestBytes(QStringLiteral("GET"), path, std::nullopt));
}

QCoro::Task<HttpResult> UnixSocketClient::post(QString path, QByteArray body) const
{
    return exchangeOnEventLoop(socketPath_, timeouts_, quit_,
                               requestBytes(QStringLiteral("POST"), path, body));
}

QByteArray UnixSocketClient::requestBytes(const QString &method, const QString &path,
                                          const std::optional<QByteArray> &body) const
{
    // Built as bytes: the pieces meet at ASCII characters, so converting each to UTF-8 gives the
    // same bytes as converting the whole text, at a fraction of the cost.
    QByteArray bytes;
    bytes.reserve(160 + path.size() * 3 + csrfToken_.size() + (body ? body->size() : 0));
    bytes += method.toUtf8();
    bytes += ' ';
    bytes += path.toUtf8();
    bytes += " HTTP/1.1\r\n"
             "Host: localhost\r\n"
             "Content-Type: application/json; charset=utf-8\r\n"
             "Csrf-Token: ";
    bytes += csrfToken_;
    bytes += "\r\nConnection: close\r\n";
    if (body) {
        bytes += "Content-Length: ";
        bytes += QByteArray::number(body->size());
        bytes += "\r\n";
    }
    bytes += "\r\n";
    if (body)
        bytes += *body;
    return bytes;
}

HttpResult UnixSocketClient::performRequest(const QString &method, const QString &path,
                                            const std::optional<QByteArray> &body) const
{
    if (quit_->isFired())
        throw CancelledError{};
    Exchange exchange(socketPath_, timeouts_, requestBytes(method, path, body));
    for (;;) {
        const Exchange::Wait next = exchange.advance();
        if (next == Exchange::Wait::finished)
            return exchange.result();
        if (next == Exchange::Wait::connectRetry) {
            if (!quit_->waitFor(connectRetryInterval))
                throw CancelledError{};
            continue;
        }
        const short events = next == Exchange::Wait::readable ? POLLIN : POLLOUT;
        if (pollFor(exchange.fd(), events, *quit_, exchange.deadline()) == WaitEnd::expired)
            exchange.expire();
    }
}

HttpResult UnixSocketClient::parseHTTPResponse(const QByteArray &response)
{
    const qsizetype separator = response.indexOf("\r\n\r\n");
    if (separator < 0)
        throw UnixSocketError::invalidResponse(QStringLiteral("no end of head"));
    const QByteArrayView headBytes = QByteArrayView(response).first(separator);
    // An ASCII head (the usual one) lowers the same byte by byte; Unicode lowering (slow, and
    // able to turn a non-ASCII letter into "k") is kept for the rest.
    const bool ascii = isAscii(headBytes);
    const std::optional<QString> head = decodeUtf8(headBytes);
    if (!head)
        throw UnixSocketError::invalidResponse(QStringLiteral("head is not UTF-8"));

    const qsizetype lineEnd = head->indexOf(QLatin1String("\r\n"));
    const QStringView statusLine = QStringView(*head).first(lineEnd < 0 ? head->size() : lineEnd);
    // The second space-separated piece: between the first space and the next one (or the end).
    const qsizetype firstSpace = statusLine.indexOf(u' ');
    if (firstSpace < 0)
        throw UnixSocketError::invalidResponse(QStringLiteral("bad status line"));
    const QStringView afterFirst = statusLine.sliced(firstSpace + 1);
    const qsizetype secondSpace = afterFirst.indexOf(u' ');
    const std::optional<qint64> status =
        parseSignedInteger(secondSpace < 0 ? afterFirst : afterFirst.first(secondSpace), 10);
    if (!status)
        throw UnixSocketError::invalidResponse(QStringLiteral("bad status code"));

    HttpResult result{*status, response.mid(separator + 4)};
    const bool chunked = ascii ? containsAsciiCaseless(headBytes, "transfer-encoding: chunked")
                               : head->toLower().contains(QLatin1String("transfer-encoding: chunked"));
    if (chunked)
        result.body = decodeChunked(result.body);
    return result;
}

QByteArray UnixSocketClient::decodeChunked(const QByteArray &body)
{
    QByteArray result;
    const qsizetype end = body.size();
    qsizetype position = 0;
    while (position < end) {
        const qsizetype lineEnd = body.indexOf("\r\n", position);
        if (lineEnd < 0)
            break;
        const std::optional<QString> sizeLine =
            decodeUtf8(QByteArrayView(body).sliced(position, lineEnd - position));
        if (!sizeLine)
            break;
        const QStringView trimmed = trimHorizontalSpace(*sizeLine);
        if (trimmed.isEmpty())
            break;
        // A zero size is the last chunk; negative sizes and extensions are malformed.
        const std::optional<qint64> size = parseSignedInteger(trimmed, 16);
        if (!size || *size <= 0)
            break;
        const qsizetype dataStart = lineEnd + 2;
        const qsizetype dataLength = qsizetype(std::min<qint64>(*size, end - dataStart));
        result.append(body.constData() + dataStart, dataLength);
        position = std::min(dataStart + dataLength + 2, end);
    }
    return result;
}

} // namespace halden::agent
