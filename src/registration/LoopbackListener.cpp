#include "LoopbackListener.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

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

// The application object waits for the blocking executor when it is destroyed; a sign-in still waiting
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
    SocketHandle(SocketHandle &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SocketHandle &operator=(SocketHandle &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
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

// Returns once `fd` reports one of `events` (or an error, which the next call on it reports).
// Throws `cancelled` at the deadline or when the application shuts down.
// The time now; throws `cancelled` at the deadline or when the application shuts down.
Clock::time_point nowOrCancelled(Clock::time_point deadline)
{
    const auto now = Clock::now();
    if (applicationClosing || now >= deadline)
        throw EntraAuthError::cancelled();
    return now;
}

void waitUntilReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto now = nowOrCancelled(deadline);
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
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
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

const QByteArray badRequest =
    QByteArrayLiteral("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: 12\r\nConnection: close\r\n\r\nBad request\n");

// Compares without an early exit, so the time taken says nothing about a wrong state's prefix.
bool equalInConstantTime(const QString &a, const QString &b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    if (left.size() != right.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < left.size(); ++i)
        difference |= static_cast<unsigned char>(left[i] ^ right[i]);
    return difference == 0;
}

QString formDecode(QStringView text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('+', ' ');
    return QUrl::fromPercentEncoding(bytes);
}

// Discards what the peer sent beyond what was read, so closing sends FIN rather than a reset
// that could destroy the answer before the peer read it.
void drainInput(int fd)
{
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

struct Listeners {
    int port = 0;
    std::vector<SocketHandle> sockets;
};

SocketHandle listeningSocket(int family, quint16 port, int &err)
{
    SocketHandle socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        err = errno;
        return socket;
    }
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } else {
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(socket.get(), 1) != 0) {
        err = errno;
        socket.reset();
    }
    return socket;
}

// 127.0.0.1 on a free port, and ::1 on the same port: "localhost" may resolve to either, and a
// browser trying ::1 first must not reach another process holding that port there. A host
// without IPv6 loopback has no ::1 to take over.
Listeners bindLoopbacks()
{
    constexpr int attempts = 8;
    int err = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        SocketHandle v4 = listeningSocket(AF_INET, 0, err);
        if (v4.get() < 0) {
            if (err == EAFNOSUPPORT || err == EMFILE || err == ENFILE)
                throw ListenerError(ListenerError::Kind::cannotOpenFile, err);
            throw ListenerError(ListenerError::Kind::cannotConnectToHost, err);
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(v4.get(), reinterpret_cast<sockaddr *>(&address), &length);
        const quint16 port = ntohs(address.sin_port);

        Listeners listeners;
        listeners.port = port;
        listeners.sockets.push_back(std::move(v4));
        SocketHandle v6 = listeningSocket(AF_INET6, port, err);
        if (v6.get() >= 0) {
            listeners.sockets.push_back(std::move(v6));
            return listeners;
        }
        if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)
            return listeners;
        if (err != EADDRINUSE)
            throw ListenerError(ListenerError::Kind::cannotConnectToHost, err);
        // Someone holds [::1]:port: start over on another port.
    }
    throw ListenerError(ListenerError::Kind::cannotConnectToHost, EADDRINUSE);
}

struct Connection {
    SocketHandle socket;
    Clock::time_point readDeadline;
    QByteArray received;
    bool complete = false; // head ended, buffer full, peer closed, or a read error
};

// Reads what is there without blocking; marks the connection complete when it has all it gets.
void readAvailable(Connection &connection)
{
    for (;;) {
        const qsizetype room = receiveBufferSize - connection.received.size();
        if (room <= 0) {
            connection.complete = true;
            return;
        }
        char chunk[receiveBufferSize];
        const ssize_t n = ::recv(connection.socket.get(), chunk, size_t(room), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            connection.complete = true;
            return;
        }
        connection.received.append(chunk, n);
        if (connection.received.contains("\r\n\r\n")) {
            connection.complete = true;
            return;
        }
    }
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

std::optional<QUrl> matchingCallback(const QByteArray &request, const QString &state)
{
    if (!request.startsWith("GET "))
        return std::nullopt;
    QUrl url;
    try {
        url = callbackURL(request);
    } catch (const EntraAuthError &) {
        return std::nullopt;
    }
    const std::optional<QString> received = formQueryValue(url, u"state");
    if (!received || !equalInConstantTime(*received, state))
        return std::nullopt;
    return url;
}

std::optional<QString> formQueryValue(const QUrl &url, QStringView name)
{
    if (!url.hasQuery())
        return std::nullopt;
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QStringView item : QStringView(query).split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        if (formDecode(equals < 0 ? item : item.left(equals)) != name)
            continue;
        if (equals < 0)
            return std::nullopt;
        return formDecode(item.mid(equals + 1));
    }
    return std::nullopt;
}

QString authorizationCode(const QUrl &callback)
{
    if (std::optional<QString> code = formQueryValue(callback, u"code"))
        return *code;
    throw EntraAuthError::noCode(formQueryValue(callback, u"error_description"));
}

CallbackResult receiveCallback(const QString &state, const std::function<void(int)> &onReady,
                               Clock::time_point deadline, const QByteArray &page)
{
    watchApplicationShutdown();

    Listeners listeners = bindLoopbacks();
    onReady(listeners.port);

    std::vector<Connection> connections;
    for (;;) {
        const auto now = nowOrCancelled(deadline);

        // Judge every connection that has all it will send, or whose time is up.
        for (auto it = connections.begin(); it != connections.end();) {
            if (!it->complete && now < it->readDeadline) {
                ++it;
                continue;
            }
            if (const std::optional<QUrl> callback = matchingCallback(it->received, state)) {
                // The page goes out before the query is read, so the browser shows it even for
                // an error.
                const SocketHandle browser = std::move(it->socket);
                sendAll(browser.get(), responseFor(page), std::min(deadline, now + connectionReadDeadline));
                ::shutdown(browser.get(), SHUT_WR);
                drainInput(browser.get());
                return CallbackResult{listeners.port, authorizationCode(*callback)};
            }
            // Anything else (another process, a stale tab, a probe) is told off and forgotten.
            ::send(it->socket.get(), badRequest.constData(), size_t(badRequest.size()),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(it->socket.get(), SHUT_WR);
            drainInput(it->socket.get());
            it = connections.erase(it);
        }

        std::vector<pollfd> watched;
        for (const SocketHandle &listener : listeners.sockets)
            watched.push_back({listener.get(), POLLIN, 0});
        auto wake = std::min(deadline, now + pollSlice);
        for (const Connection &connection : connections) {
            watched.push_back({connection.socket.get(), POLLIN, 0});
            wake = std::min(wake, connection.readDeadline);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        const int ready =
            ::poll(watched.data(), nfds_t(watched.size()), int(std::max<qint64>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR)
            throw ListenerError(ListenerError::Kind::cannotConnectToHost, errno);
        if (ready <= 0)
            continue;

        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (watched[listeners.sockets.size() + i].revents != 0)
                readAvailable(connections[i]);
        }
        for (std::size_t i = 0; i < listeners.sockets.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
            SocketHandle accepted(
                ::accept4(listeners.sockets[i].get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted.get() < 0)
                continue; // the peer gave up already, or a transient shortage
            if (connections.size() >= std::size_t(maxOpenConnections))
                connections.erase(connections.begin());
            connections.push_back({std::move(accepted), Clock::now() + connectionReadDeadline, {}, false});
        }
    }
}

} // namespace halden::registration::detail
