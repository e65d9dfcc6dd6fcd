#include "LoopbackListener.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halden::registration::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Short enough that an application shutting down is not held up by a pending sign-in.
constexpr std::chrono::milliseconds pollSlice{100};

std::atomic_bool applicationClosing{false};

void noteApplicationClosing()
{
    applicationClosing = true;
}

// The application object waits for the global pool when it is destroyed; a sign-in still waiting
// for the browser must end then instead of holding the process up to the time-out.
void watchApplicationShutdown()
{
    static const bool registered = [] {
        qAddPostRoutine(noteApplicationClosing);
        return true;
    }();
    Q_UNUSED(registered);
}

class SocketHandle {
public:
    explicit SocketHandle(int fd = -1) : fd_(fd) {}
    ~SocketHandle() { reset(); }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Lets the pool start another thread for other work while this one only waits.
class PoolWaitScope {
public:
    PoolWaitScope() { QThreadPool::globalInstance()->releaseThread(); }
    ~PoolWaitScope() { QThreadPool::globalInstance()->reserveThread(); }
    PoolWaitScope(const PoolWaitScope &) = delete;
    PoolWaitScope &operator=(const PoolWaitScope &) = delete;
};

// Returns once `fd` reports one of `events` (or an error, which the next call on it reports).
// Throws `cancelled` at the deadline or when the application shuts down.
void waitUntilReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        if (applicationClosing)
            throw EntraAuthError::cancelled();
        const auto now = Clock::now();
        if (now >= deadline)
            throw EntraAuthError::cancelled();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, int(std::min(left, pollSlice).count()));
        if (ready > 0)
            return;
        if (ready < 0 && errno != EINTR)
            throw ListenerError(ListenerError::Kind::cannotConnectToHost, errno);
    }
}

void sendAll(int fd, const QByteArray &bytes, Clock::time_point deadline)
{
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        waitUntilReady(fd, POLLOUT, deadline);
        const ssize_t sent =
            ::send(fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return; // the browser went away; the code, if any, still counts
        offset += sent;
    }
}

QByteArray responseFor(const QByteArray &page)
{
    return QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ") +
           QByteArray::number(page.size()) + QByteArrayLiteral("\r\nConnection: close\r\n\r\n") + page;
}

} // namespace

QUrl callbackURL(const QByteArray &request)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(request);
    if (decoder.hasError())
        throw EntraAuthError::noCode(std::nullopt);
    const QString requestLine = text.section(QStringLiteral("\r\n"), 0, 0);
    const QStringList parts = requestLine.split(QLatin1Char(' '));
    const QString target = parts.size() >= 2 ? parts.at(1) : QString();
    const QUrl url(QStringLiteral("http://localhost") + target, QUrl::StrictMode);
    if (!url.isValid())
        throw EntraAuthError::noCode(target);
    return url;
}

QString authorizationCode(const QUrl &callback)
{
    struct QueryItem {
        QString name;
        std::optional<QString> value;
    };
    QList<QueryItem> items;
    if (callback.hasQuery()) {
        for (const QString &item : callback.query(QUrl::FullyEncoded).split(QLatin1Char('&'))) {
            const qsizetype equals = item.indexOf(QLatin1Char('='));
            if (equals < 0)
                items.append({QUrl::fromPercentEncoding(item.toUtf8()), std::nullopt});
            else
                items.append({QUrl::fromPercentEncoding(item.left(equals).toUtf8()),
                              QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8())});
        }
    }
    const auto firstNamed = [&items](QLatin1String name) -> const QueryItem * {
        const auto found = std::find_if(items.cbegin(), items.cend(),
                                        [name](const QueryItem &item) { return item.name == name; });
        return found == items.cend() ? nullptr : &*found;
    };
    if (const QueryItem *code = firstNamed(QLatin1String("code")); code && code->value)
        return *code->value;
    const QueryItem *description = firstNamed(QLatin1String("error_description"));
    throw EntraAuthError::noCode(description ? description->value : std::nullopt);
}

CallbackResult receiveCallback(const std::function<void(int)> &onReady, Clock::time_point deadline,
                               const QByteArray &page)
{
    watchApplicationShutdown();
    PoolWaitScope poolWait;

    SocketHandle listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        throw ListenerError(ListenerError::Kind::cannotOpenFile, errno);
    const int reuse = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    // Loopback only: a wildcard bind would let any host on the network deliver a forged callback.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0) {
        const int err = errno;
        listener.reset();
        throw ListenerError(ListenerError::Kind::cannotConnectToHost, err);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length);
    const int port = ntohs(address.sin_port);

    onReady(port);

    waitUntilReady(listener.get(), POLLIN, deadline);
    SocketHandle connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int acceptError = errno;
    listener.reset(); // one connection only; the port is free again
    if (connection.get() < 0)
        throw ListenerError(ListenerError::Kind::cannotConnectToHost, acceptError);

    waitUntilReady(connection.get(), POLLIN, deadline);
    QByteArray buffer(receiveBufferSize, '\0');
    ssize_t received = -1;
    do {
        received = ::recv(connection.get(), buffer.data(), size_t(buffer.size()), 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        throw EntraAuthError::noCode(std::nullopt);
    buffer.truncate(received);

    const QUrl callback = callbackURL(buffer);
    // The page goes out before the query is read, so the browser shows it even for an error.
    sendAll(connection.get(), responseFor(page), deadline);
    ::shutdown(connection.get(), SHUT_WR);
    return CallbackResult{port, authorizationCode(callback)};
}

} // namespace halden::registration::detail
