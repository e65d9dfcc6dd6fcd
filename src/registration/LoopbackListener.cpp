#include "LoopbackListener.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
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

// Connections the kernel completes and queues while the listener is busy or its table is full;
// beyond it a connecting browser stalls for a second before it tries again.
constexpr int listenBacklog = 64;

// A connection keeps its place in a full table at least this long, so a browser that connects
// and sends a moment later is not pushed out by a flood of newer connections. Connections beyond
// the table wait in the kernel's queue meanwhile; their requests arrive there too.
constexpr std::chrono::milliseconds evictionGrace{250};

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

// poll's time-out for `wait`: a sign-in time-out of weeks would not fit an int.
int pollTimeout(std::chrono::milliseconds wait)
{
    return int(std::clamp<qint64>(wait.count(), 0, std::numeric_limits<int>::max()));
}

// The time now; throws `cancelled` at the deadline or once the quit signal fired.
Clock::time_point nowOrCancelled(Clock::time_point deadline, const QuitSignal &quit)
{
    const auto now = Clock::now();
    if (quit.isFired() || now >= deadline)
        throw EntraAuthError::cancelled();
    return now;
}

// Returns once `fd` reports one of `events` (or an error, which the next call on it reports).
// Throws `cancelled` at the deadline or when the quit signal fires.
void waitUntilReady(int fd, short events, Clock::time_point deadline, const QuitSignal &quit)
{
    for (;;) {
        const auto now = nowOrCancelled(deadline, quit);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        std::array<pollfd, 2> watched{{{fd, events, 0}, {quit.fd(), POLLIN, 0}}};
        const int ready = ::poll(watched.data(), quit.fd() >= 0 ? 2 : 1, pollTimeout(left));
        if (ready > 0 && watched[0].revents != 0)
            return;
        if (ready < 0 && errno != EINTR)
            throw ListenerError(ListenerError::Kind::cannotConnectToHost, errno);
    }
}

void sendAll(int fd, const QByteArray &bytes, Clock::time_point deadline, const QuitSignal &quit)
{
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        waitUntilReady(fd, POLLOUT, deadline, quit);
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

// Why a listening socket is missing: socket() itself failed (no descriptor, no such family),
// or binding or listening did; and the errno.
struct SocketFailure {
    bool creating = false;
    int err = 0;
};

SocketHandle listeningSocket(int family, quint16 port, SocketFailure &failure)
{
    SocketHandle socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        failure = {true, errno};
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
    if (bound != 0 || ::listen(socket.get(), listenBacklog) != 0) {
        failure = {false, errno};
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
    SocketFailure failure;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        SocketHandle v4 = listeningSocket(AF_INET, 0, failure);
        if (v4.get() < 0)
            throw ListenerError(failure.creating ? ListenerError::Kind::cannotOpenFile
                                                 : ListenerError::Kind::cannotConnectToHost,
                                failure.err);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(v4.get(), reinterpret_cast<sockaddr *>(&address), &length);
        const quint16 port = ntohs(address.sin_port);

        Listeners listeners;
        listeners.port = port;
        listeners.sockets.push_back(std::move(v4));
        SocketHandle v6 = listeningSocket(AF_INET6, port, failure);
        if (v6.get() >= 0) {
            listeners.sockets.push_back(std::move(v6));
            return listeners;
        }
        if (failure.err == EAFNOSUPPORT || failure.err == EADDRNOTAVAIL)
            return listeners;
        if (failure.creating)
            throw ListenerError(ListenerError::Kind::cannotOpenFile, failure.err);
        if (failure.err != EADDRINUSE)
            throw ListenerError(ListenerError::Kind::cannotConnectToHost, failure.err);
        // Someone holds [::1]:port: start over on another port.
    }
    throw ListenerError(ListenerError::Kind::cannotConnectToHost, EADDRINUSE);
}

struct Connection {
    SocketHandle socket;
    Clock::time_point accepted;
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

// The connections of one sign-in and what is done with their requests. Not thread-safe: one
// listener thread owns it.
class ConnectionTable {
public:
    ConnectionTable(const QString &state, const QByteArray &page, int port, Clock::time_point deadline,
                    const QuitSignal &quit)
        : state_(state), page_(page), port_(port), deadline_(deadline), quit_(quit)
    {
    }

    // Answers the callback and returns its result when `connection` carries it; otherwise answers
    // 400 and closes the connection.
    std::optional<CallbackResult> judge(Connection &connection, Clock::time_point now)
    {
        if (const std::optional<QUrl> callback = matchingCallback(connection.received, state_)) {
            // The page goes out before the query is read, so the browser shows it even for an error.
            const SocketHandle browser = std::move(connection.socket);
            sendAll(browser.get(), responseFor(page_), std::min(deadline_, now + connectionReadDeadline),
                    quit_);
            ::shutdown(browser.get(), SHUT_WR);
            drainInput(browser.get());
            return CallbackResult{port_, authorizationCode(*callback)};
        }
        // Anything else (another process, a stale tab, a probe) is told off and forgotten.
        ::send(connection.socket.get(), badRequest.constData(), size_t(badRequest.size()),
               MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(connection.socket.get(), SHUT_WR);
        drainInput(connection.socket.get());
        connection.socket.reset();
        return std::nullopt;
    }

    // Judges every connection that has all it will send, or whose time is up, and forgets it.
    std::optional<CallbackResult> judgeFinished(Clock::time_point now)
    {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (!it->complete && now < it->accepted + connectionReadDeadline) {
                ++it;
                continue;
            }
            if (std::optional<CallbackResult> result = judge(*it, now))
                return result;
            it = connections_.erase(it);
        }
        return std::nullopt;
    }

    // The oldest connection gives up its place; what it sent by now is judged first, so a
    // complete request is never lost.
    std::optional<CallbackResult> evictOldest(Clock::time_point now)
    {
        std::optional<CallbackResult> result;
        Connection &oldest = connections_.front();
        readAvailable(oldest);
        if (oldest.complete)
            result = judge(oldest, now);
        connections_.erase(connections_.begin());
        return result;
    }

    // When the table next has room for a new connection (the distant past when it has now): a
    // full table lets its oldest connection go once that is past its grace time.
    Clock::time_point nextRoom() const
    {
        if (connections_.size() < std::size_t(maxOpenConnections))
            return Clock::time_point::min();
        return connections_.front().accepted + evictionGrace;
    }

    // Accepts what waits on `listener` while there is room, reading and judging each at once.
    std::optional<CallbackResult> acceptFrom(int listener, Clock::time_point now)
    {
        std::optional<CallbackResult> result;
        // Bounded, so a stream of connections that close at once cannot keep the loop here.
        for (int accepted = 0; accepted < maxOpenConnections && !result; ++accepted) {
            if (nextRoom() > now)
                break;
            SocketHandle socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (socket.get() < 0)
                break; // nothing waits, the peer gave up already, or a transient shortage
            Connection connection{std::move(socket), now, {}, false};
            readAvailable(connection);
            if (connection.complete) {
                result = judge(connection, now);
                continue;
            }
            if (connections_.size() >= std::size_t(maxOpenConnections))
                result = evictOldest(now);
            connections_.push_back(std::move(connection));
        }
        return result;
    }

    // Reads the connections `polled` reports ready (one entry per connection, in table order).
    void readReady(const pollfd *polled)
    {
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (polled[i].revents != 0)
                readAvailable(connections_[i]);
        }
    }

    void watch(std::vector<pollfd> &watched, Clock::time_point &wake) const
    {
        for (const Connection &connection : connections_) {
            watched.push_back({connection.socket.get(), POLLIN, 0});
            wake = std::min(wake, connection.accepted + connectionReadDeadline);
        }
    }

private:
    const QString &state_;
    const QByteArray &page_;
    int port_;
    Clock::time_point deadline_;
    const QuitSignal &quit_;
    std::vector<Connection> connections_;
};

} // namespace

QUrl callbackURL(const QByteArray &request)
{
    // Only the request line must be UTF-8: headers may carry Latin-1, and a full buffer may end
    // inside a character.
    const qsizetype lineEnd = request.indexOf("\r\n");
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString requestLine = decoder.decode(lineEnd < 0 ? request : request.first(lineEnd));
    if (decoder.hasError())
        throw EntraAuthError::noCode(std::nullopt);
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
                               Clock::time_point deadline, const QByteArray &page, const QuitSignal &quit)
{
    Listeners listeners = bindLoopbacks();
    onReady(listeners.port);

    ConnectionTable table(state, page, listeners.port, deadline, quit);
    for (;;) {
        auto now = nowOrCancelled(deadline, quit);
        if (std::optional<CallbackResult> result = table.judgeFinished(now))
            return *result;

        std::vector<pollfd> watched;
        auto wake = deadline;
        table.watch(watched, wake);
        // After the connections, whose indices readReady relies on; a fired signal ends the wait.
        watched.push_back({quit.fd(), POLLIN, 0});
        const std::size_t listenerIndex = watched.size();
        // The listeners are watched only when a new connection could get a place.
        if (const Clock::time_point room = table.nextRoom(); room <= now) {
            for (const SocketHandle &listener : listeners.sockets)
                watched.push_back({listener.get(), POLLIN, 0});
        } else {
            wake = std::min(wake, room);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        const int ready = ::poll(watched.data(), nfds_t(watched.size()), pollTimeout(wait));
        if (ready < 0 && errno != EINTR)
            throw ListenerError(ListenerError::Kind::cannotConnectToHost, errno);
        if (ready <= 0)
            continue;

        table.readReady(watched.data());
        now = nowOrCancelled(deadline, quit);
        if (std::optional<CallbackResult> result = table.judgeFinished(now))
            return *result;
        for (std::size_t i = listenerIndex; i < watched.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
            if (std::optional<CallbackResult> result =
                    table.acceptFrom(listeners.sockets[i - listenerIndex].get(), now))
                return *result;
        }
    }
}

} // namespace halden::registration::detail
