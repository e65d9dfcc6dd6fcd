#include "SessionBus.h"

#include "Console.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halden {
namespace {

using Clock = std::chrono::steady_clock;

// libdbus rejects an unknown transport when it parses the address, before any wait.
constexpr char refusedAddress[] = "disabled:";

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// D-Bus address values escape bytes as %XX.
QByteArray unescapeValue(QStringView value)
{
    return QByteArray::fromPercentEncoding(value.toUtf8());
}

// The socket address of one "unix:" entry (path= or abstract=), or nothing for any other entry.
std::optional<sockaddr_un> unixSocketAddress(QStringView entry, socklen_t &length)
{
    if (!entry.startsWith(u"unix:"))
        return std::nullopt;
    for (const QStringView pair : entry.mid(5).split(u',')) {
        const qsizetype equals = pair.indexOf(u'=');
        if (equals < 0)
            continue;
        const QStringView key = pair.left(equals);
        if (key != u"path" && key != u"abstract")
            continue;
        const QByteArray value = unescapeValue(pair.mid(equals + 1));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const bool abstract = key == u"abstract";
        const std::size_t offset = abstract ? 1 : 0;
        if (value.isEmpty() || std::size_t(value.size()) + offset >= sizeof address.sun_path)
            return std::nullopt;
        std::memcpy(address.sun_path + offset, value.constData(), std::size_t(value.size()));
        length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + std::size_t(value.size()) +
                           (abstract ? 0 : 1));
        return address;
    }
    return std::nullopt;
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, int(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // the next call on the socket reports it
    }
}

// The first byte of the authentication handshake and "AUTH EXTERNAL <uid in hex>": any bus
// answers with OK or REJECTED at once.
QByteArray authenticationStart()
{
    return QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::getuid()).toHex() + "\r\n";
}

} // namespace

QString sessionBusAddress()
{
    const QString announced = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!announced.isEmpty())
        return announced;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")))
        return QStringLiteral("unix:path=") +
               QString::fromLatin1(QUrl::toPercentEncoding(runtime + QStringLiteral("/bus"), "/"));
    return QString();
}

SessionBusState probeSessionBus(const QString &address, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (const QStringView entry : QStringView(address).split(u';', Qt::SkipEmptyParts)) {
        socklen_t length = 0;
        const std::optional<sockaddr_un> target = unixSocketAddress(entry, length);
        if (!target)
            return SessionBusState::unknown; // libdbus may well connect there: leave it to it
        Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (socket.get() < 0)
            return SessionBusState::unknown;
        if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&*target), length) != 0) {
            if (errno != EAGAIN && errno != EINPROGRESS)
                continue; // nothing listens: libdbus tries the next entry too
            int error = 0;
            socklen_t size = sizeof error;
            if (!waitFor(socket.get(), POLLOUT, deadline))
                return SessionBusState::mute;
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                continue;
        }
        const QByteArray hello = authenticationStart();
        if (!waitFor(socket.get(), POLLOUT, deadline))
            return SessionBusState::mute;
        if (::send(socket.get(), hello.constData(), std::size_t(hello.size()), MSG_NOSIGNAL) != hello.size())
            return SessionBusState::unknown;
        if (!waitFor(socket.get(), POLLIN, deadline))
            return SessionBusState::mute;
        // An answer, or the bus closing on us: either way libdbus hears at once.
        return SessionBusState::answers;
    }
    return SessionBusState::absent;
}

SessionBusState avoidMuteSessionBus(std::chrono::milliseconds limit)
{
    const QString address = sessionBusAddress();
    if (address.isEmpty())
        return SessionBusState::absent;
    const SessionBusState state = probeSessionBus(address, limit);
    if (state == SessionBusState::mute) {
        printLine(QStringLiteral("the session bus does not answer within %1 ms; going on without it")
                      .arg(limit.count()));
        qputenv("DBUS_SESSION_BUS_ADDRESS", refusedAddress);
    }
    return state;
}

std::optional<QDBusConnection> announcedSessionBus()
{
    const QString runtimeBus = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") || !QFileInfo(runtimeBus).exists()))
        return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    return bus;
}

} // namespace halden
