#include "LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

namespace halden::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Answer";
    }
}

bool sendAll(int fd, const QByteArray &data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

quint16 boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

QByteArray LocalHttpServer::Request::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray LocalHttpServer::Request::decodedBody() const
{
    return header("Content-Encoding").trimmed().compare("gzip", Qt::CaseInsensitive) == 0 ? gunzip(body)
                                                                                          : body;
}

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler))
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        qFatal("LocalHttpServer: cannot listen on 127.0.0.1");
    port_ = boundPort(listener_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LocalHttpServer::~LocalHttpServer()
{
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int connection : connections_)
            ::shutdown(connection, SHUT_RDWR);
        threads.swap(connectionThreads_);
        stopped_.notify_all();
    }
    for (std::thread &thread : threads)
        thread.join();
}

void LocalHttpServer::setHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

QUrl LocalHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
}

QList<LocalHttpServer::Request> LocalHttpServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

int LocalHttpServer::requestCount() const
{
    std::lock_guard lock(mutex_);
    return int(requests_.size());
}

quint16 LocalHttpServer::unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const quint16 port = boundPort(fd);
    ::close(fd);
    return port;
}

QByteArray LocalHttpServer::gunzip(const QByteArray &data)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    QByteArray out;
    char chunk[65536];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

void LocalHttpServer::acceptLoop()
{
    while (!stopping_) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(connection);
            return;
        }
        connections_.push_back(connection);
        connectionThreads_.emplace_back([this, connection] { serve(connection); });
    }
}

void LocalHttpServer::serve(int connection)
{
    QByteArray buffer;
    for (;;) {
        Request request;
        if (!readRequest(connection, buffer, request))
            break;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.append(request);
            handler = handler_;
        }
        const Answer answer = handler ? handler(request) : Answer{};
        if (!pause(answer.delay) || answer.closeWithoutAnswer)
            break;
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
        for (const auto &[name, value] : answer.headers)
            head += name + ": " + value + "\r\n";
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
        if (!sendAll(connection, head + answer.body))
            break;
        if (request.header("Connection").compare("close", Qt::CaseInsensitive) == 0)
            break;
    }
    std::lock_guard lock(mutex_);
    std::erase(connections_, connection);
    ::close(connection);
}

bool LocalHttpServer::readRequest(int connection, QByteArray &buffer, Request &request)
{
    auto receive = [&] {
        char chunk[16384];
        ssize_t n;
        do {
            n = ::recv(connection, chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
        return true;
    };
    qsizetype headEnd;
    while ((headEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        if (!receive())
            return false;
    }
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3)
        return false;
    request.method = requestLine[0];
    request.target = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    const qsizetype bodyLength = request.header("Content-Length").toLongLong();
    buffer.remove(0, headEnd + 4);
    while (buffer.size() < bodyLength) {
        if (!receive())
            return false;
    }
    request.body = buffer.left(bodyLength);
    buffer.remove(0, bodyLength);
    request.receivedAt = std::chrono::steady_clock::now();
    return true;
}

bool LocalHttpServer::pause(std::chrono::milliseconds delay)
{
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, delay, [&] { return stopping_.load(); });
}

} // namespace halden::test
