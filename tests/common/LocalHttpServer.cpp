#include "LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>

namespace halden::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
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

// A self-signed certificate for 127.0.0.1 and its key, valid from an hour ago for a day.
SSL_CTX *selfSignedContext(QByteArray &certificatePem)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX extensions;
    X509V3_set_ctx_nodb(&extensions);
    X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *altName = X509V3_EXT_conf_nid(nullptr, &extensions, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(certificate, altName, -1);
    X509_EXTENSION_free(altName);
    X509_sign(certificate, key, EVP_sha256());

    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!key || !context || SSL_CTX_use_certificate(context, certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context, key) != 1)
        qFatal("LocalHttpServer: cannot set up TLS");
    BIO *pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, certificate);
    char *data = nullptr;
    const long length = BIO_get_mem_data(pem, &data);
    certificatePem = QByteArray(data, length);
    BIO_free(pem);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return context;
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

// One connection's byte stream, plain or TLS.
struct LocalHttpServer::Channel {
    int fd = -1;
    SSL *ssl = nullptr;

    Channel(int connection, void *tls) : fd(connection)
    {
        if (!tls)
            return;
        ssl = SSL_new(static_cast<SSL_CTX *>(tls));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
            fd = -1; // not usable: every read fails
        }
    }
    ~Channel()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // Bytes read into `chunk`, or <= 0 at the end of the stream or on an error.
    ssize_t receive(char *chunk, size_t size)
    {
        if (fd < 0)
            return -1;
        if (ssl)
            return SSL_read(ssl, chunk, int(size));
        ssize_t n;
        do {
            n = ::recv(fd, chunk, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    bool sendAll(const QByteArray &data)
    {
        qsizetype sent = 0;
        while (sent < data.size()) {
            ssize_t n;
            if (ssl) {
                n = SSL_write(ssl, data.constData() + sent, int(data.size() - sent));
            } else {
                n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
};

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

LocalHttpServer::LocalHttpServer(Handler handler, Transport transport) : handler_(std::move(handler))
{
    if (transport == Transport::tls) {
        tls_ = selfSignedContext(certificatePem_);
        // SSL_write cannot pass MSG_NOSIGNAL: a client that hangs up must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }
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
    SSL_CTX_free(static_cast<SSL_CTX *>(tls_));
}

void LocalHttpServer::setHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

QUrl LocalHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(port_)
                    .arg(path));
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

QByteArray LocalHttpServer::gzip(const QByteArray &data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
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
    serveChannel(connection);
    std::lock_guard lock(mutex_);
    std::erase(connections_, connection);
    ::close(connection);
}

void LocalHttpServer::serveChannel(int connection)
{
    Channel channel(connection, tls_);
    QByteArray buffer;
    for (;;) {
        Request request;
        if (!readRequest(channel, buffer, request))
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
        const qint64 length = answer.body.size() + answer.filler;
        const qint64 declared = answer.contentLength.value_or(length);
        if (declared >= 0)
            head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
        head += "\r\n";
        bool sent = true;
        if (answer.trickle > std::chrono::milliseconds::zero()) {
            const QByteArray whole = head + answer.body;
            for (qsizetype i = 0; sent && i < whole.size(); ++i)
                sent = pause(answer.trickle) && channel.sendAll(whole.mid(i, 1));
        } else {
            sent = channel.sendAll(head + answer.body);
        }
        const QByteArray filler(64 * 1024, 'x');
        for (qint64 left = answer.filler; sent && left > 0; left -= filler.size())
            sent = channel.sendAll(left >= filler.size() ? filler : filler.left(left));
        if (!sent || declared != length)
            break;
        if (request.header("Connection").compare("close", Qt::CaseInsensitive) == 0)
            break;
    }
}

bool LocalHttpServer::readRequest(Channel &channel, QByteArray &buffer, Request &request)
{
    auto receive = [&] {
        char chunk[16384];
        const ssize_t n = channel.receive(chunk, sizeof chunk);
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
