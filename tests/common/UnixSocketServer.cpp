#include "UnixSocketServer.h"

#include <QDir>
#include <QFileInfo>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halden::test {

namespace {
#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

// The declared body length, or 0 when the head has none.
qsizetype contentLength(const ReceivedRequest &request)
{
    bool ok = false;
    const qsizetype length = request.header("Content-Length").trimmed().toLongLong(&ok);
    return ok && length > 0 ? length : 0;
}

void parseHead(const QByteArray &head, ReceivedRequest &request)
{
    const QList<QByteArray> lines = head.split('\n');
    bool first = true;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (first) {
            const QList<QByteArray> parts = line.split(' ');
            request.method = QString::fromUtf8(parts.value(0));
            request.path = QString::fromUtf8(parts.value(1));
            first = false;
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
}
} // namespace

QByteArray ReceivedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

ScriptedAnswer ScriptedAnswer::http(int status, QByteArray body)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\n";
    bytes += "Content-Type: application/json\r\n";
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    bytes += body;
    return raw(bytes);
}

ScriptedAnswer ScriptedAnswer::raw(QByteArray bytes)
{
    return {Action::reply, {std::move(bytes)}, {}};
}

ScriptedAnswer ScriptedAnswer::inPieces(QList<QByteArray> pieces, std::chrono::milliseconds pause)
{
    return {Action::reply, std::move(pieces), pause};
}

ScriptedAnswer ScriptedAnswer::slowHttp(std::chrono::milliseconds delay, int status, QByteArray body)
{
    // An empty first piece sends nothing: the pause before the second is the delay.
    return inPieces({QByteArray(), http(status, std::move(body)).pieces.constFirst()}, delay);
}

UnixSocketServer::UnixSocketServer(QString socketPath) : socketPath_(std::move(socketPath)) {}

UnixSocketServer::~UnixSocketServer()
{
    stop();
}

bool UnixSocketServer::start()
{
    QDir().mkpath(QFileInfo(socketPath_).absolutePath());
    const QByteArray path = socketPath_.toUtf8();
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    if (size_t(path.size()) >= sizeof address.sun_path) {
        qWarning() << "socket path too long for the test server:" << socketPath_;
        return false;
    }
    ::unlink(path.constData());
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));

    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::pipe(wakePipe_) != 0) {
        qWarning() << "test server could not listen at" << socketPath_ << std::strerror(errno);
        stop();
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void UnixSocketServer::stop()
{
    if (wakePipe_[1] >= 0) {
        const char wake = 'x';
        [[maybe_unused]] const ssize_t ignored = ::write(wakePipe_[1], &wake, 1);
    }
    if (thread_.joinable())
        thread_.join();
    // Every wait of a connection's thread also watches the wake pipe, which stays readable.
    for (std::thread &connectionThread : connectionThreads_)
        connectionThread.join();
    connectionThreads_.clear();
    for (int connection : heldConnections_)
        ::close(connection);
    heldConnections_.clear();
    for (int *fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    ::unlink(socketPath_.toUtf8().constData());
}

void UnixSocketServer::enqueue(ScriptedAnswer answer)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(answer));
}

void UnixSocketServer::setHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

QList<ReceivedRequest> UnixSocketServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

int UnixSocketServer::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

// True when `fd` is ready; false on time-out or when stop() was asked. A signal interrupting the
// wait does not make it start over.
bool UnixSocketServer::waitFor(int fd, short events, int timeoutMs)
{
    pollfd fds[2] = {{fd, events, 0}, {wakePipe_[0], POLLIN, 0}};
    const int count = fd >= 0 ? 2 : 1;
    pollfd *watched = fd >= 0 ? fds : fds + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = timeoutMs;
        if (timeoutMs >= 0)
            left = int(std::max<qint64>(
                0, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count()));
        const int ready = ::poll(watched, nfds_t(count), left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[1].revents)
            return false;
        return true;
    }
}

void UnixSocketServer::pause(std::chrono::milliseconds duration)
{
    waitFor(-1, 0, int(duration.count()));
}

void UnixSocketServer::run()
{
    while (waitFor(listenFd_, POLLIN, -1)) {
        const int connection = ::accept(listenFd_, nullptr, nullptr);
        if (connection < 0)
            continue;
        // Non-blocking, so that every wait also watches for stop().
        ::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) | O_NONBLOCK);
        std::optional<ScriptedAnswer> queued;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
            if (!queue_.empty()) {
                queued = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        connectionThreads_.emplace_back(
            [this, connection, queued = std::move(queued)] { serve(connection, queued); });
    }
}

bool UnixSocketServer::readRequest(int connection, ReceivedRequest &request)
{
    char buffer[4096];
    qsizetype headEnd = -1;
    for (;;) {
        if (headEnd >= 0 && request.raw.size() - headEnd >= contentLength(request))
            break;
        if (!waitFor(connection, POLLIN, -1))
            return false;
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            break;
        request.raw.append(buffer, got);
        if (headEnd < 0) {
            const qsizetype separator = request.raw.indexOf("\r\n\r\n");
            if (separator >= 0) {
                headEnd = separator + 4;
                parseHead(request.raw.left(separator), request);
            }
        }
    }
    if (headEnd >= 0)
        request.body = request.raw.mid(headEnd);
    return true;
}

void UnixSocketServer::hold(int connection)
{
    std::lock_guard lock(mutex_);
    heldConnections_.push_back(connection);
}

void UnixSocketServer::serve(int connection, const std::optional<ScriptedAnswer> &queued)
{
    if (queued && queued->action == ScriptedAnswer::Action::neverRead) {
        hold(connection);
        return;
    }

    ReceivedRequest request;
    if (!readRequest(connection, request)) {
        ::close(connection);
        return;
    }
    request.receivedAt = std::chrono::steady_clock::now();
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.append(request);
        handler = handler_;
    }
    const ScriptedAnswer answer = queued ? *queued : handler ? handler(request) : ScriptedAnswer::http(404);

    switch (answer.action) {
    case ScriptedAnswer::Action::neverAnswer:
    case ScriptedAnswer::Action::neverRead:
        hold(connection);
        return;
    case ScriptedAnswer::Action::closeWithoutAnswer:
        break;
    case ScriptedAnswer::Action::reply:
        for (qsizetype i = 0; i < answer.pieces.size(); ++i) {
            if (i > 0)
                pause(answer.pause);
            const QByteArray &piece = answer.pieces[i];
            qsizetype sent = 0;
            // The client may stop reading (a capped answer): a failed send ends the reply.
            while (sent < piece.size()) {
                const ssize_t n =
                    ::send(connection, piece.constData() + sent, size_t(piece.size() - sent), sendFlags);
                if (n > 0)
                    sent += n;
                else if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(connection, POLLOUT, -1))
                    continue;
                else
                    break;
            }
            if (sent < piece.size())
                break;
        }
        break;
    }
    ::close(connection);
}

} // namespace halden::test
