// The session-bus probe against real Unix sockets: a private dbus-daemon, a socket that accepts
// and never answers, one that closes at once, and addresses where nothing listens.

#include "StdoutCapture.h"
#include "platform/SessionBus.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halden;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(halden::SessionBusState)

namespace {

// A listening Unix socket whose connections the kernel completes and nobody ever reads.
class MuteSocket {
public:
    explicit MuteSocket(const QByteArray &path, bool abstract = false)
    {
        if (!abstract)
            ::unlink(path.constData());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.constData(), std::size_t(path.size()));
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + std::size_t(path.size()));
        listening_ =
            ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), length) == 0 && ::listen(fd_, 8) == 0;
    }
    ~MuteSocket() { ::close(fd_); }
    bool listening() const { return listening_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool listening_ = false;
};

} // namespace

class TestSessionBus : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_{QStringLiteral("/tmp/bus-XXXXXX")};
    QString daemonAddress_;
    QProcess daemon_;

    QString path(const char *name) const { return dir_.filePath(QString::fromLatin1(name)); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        QFile config(path("session.conf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
            path("real bus").toUtf8().replace(" ", "%20") +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + path("session.conf"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        QVERIFY(daemon_.waitForReadyRead(10000));
        daemonAddress_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        QVERIFY(daemonAddress_.startsWith(QStringLiteral("unix:")));
    }

    void cleanupTestCase()
    {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }

    void probe_data()
    {
        QTest::addColumn<QString>("address"); // "<mute>", "<closing>", "<real>", "<missing>" stand for paths
        QTest::addColumn<SessionBusState>("state");
        QTest::newRow("a real bus answers") << "<real>" << SessionBusState::answers;
        QTest::newRow("a socket that accepts and never answers is mute")
            << "unix:path=<mute>" << SessionBusState::mute;
        QTest::newRow("an abstract socket that never answers is mute")
            << "unix:abstract=<mute>" << SessionBusState::mute;
        QTest::newRow("a socket that closes at once is heard at once")
            << "unix:path=<closing>" << SessionBusState::answers;
        QTest::newRow("nothing listening is absent") << "unix:path=<missing>" << SessionBusState::absent;
        QTest::newRow("the next entry counts when the first has nobody")
            << "unix:path=<missing>;unix:path=<mute>" << SessionBusState::mute;
        QTest::newRow("the first entry that connects decides")
            << "unix:path=<missing>;<real>;unix:path=<mute>" << SessionBusState::answers;
        QTest::newRow("tcp is left to libdbus") << "tcp:host=127.0.0.1,port=9" << SessionBusState::unknown;
        QTest::newRow("an escaped path is unescaped") << "unix:path=<mute escaped>" << SessionBusState::mute;
    }

    void probe()
    {
        QFETCH(QString, address);
        QFETCH(SessionBusState, state);
        MuteSocket mute(path("mute bus").toUtf8());
        QVERIFY(mute.listening());
        MuteSocket abstractMute(path("mute bus").toUtf8(), true);
        QVERIFY(abstractMute.listening());
        MuteSocket closing(path("closing bus").toUtf8());
        QVERIFY(closing.listening());
        std::atomic_bool stop{false};
        std::thread closer([&] {
            while (!stop) {
                pollfd entry{closing.fd(), POLLIN, 0};
                if (::poll(&entry, 1, 20) > 0)
                    ::close(::accept(closing.fd(), nullptr, nullptr));
            }
        });
        address.replace(QStringLiteral("<real>"), daemonAddress_)
            .replace(QStringLiteral("<mute escaped>"), path("mute bus").replace(u' ', QStringLiteral("%20")))
            .replace(QStringLiteral("<mute>"), path("mute bus"))
            .replace(QStringLiteral("<closing>"), path("closing bus"))
            .replace(QStringLiteral("<missing>"), path("nobody"));

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(probeSessionBus(address, 500ms), state);
        // Generous: the limit, not a 25 s libdbus wait, ends a mute probe.
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        stop = true;
        closer.join();
    }

    void muteBusIsReplacedWithALine()
    {
        MuteSocket mute(path("mute bus").toUtf8());
        QVERIFY(mute.listening());
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("mute bus").toUtf8().replace(" ", "%20"));
        test::StdoutCapture capture;
        QCOMPARE(avoidMuteSessionBus(300ms), SessionBusState::mute);
        capture.stop();
        QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), QByteArray("disabled:"));
        QCOMPARE(capture.lines(), QStringList{QStringLiteral(
                                      "the session bus does not answer within 300 ms; going on without it")});

        // A bus that answers is left alone, silently.
        qputenv("DBUS_SESSION_BUS_ADDRESS", daemonAddress_.toUtf8());
        test::StdoutCapture quiet;
        QCOMPARE(avoidMuteSessionBus(300ms), SessionBusState::answers);
        quiet.stop();
        QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), daemonAddress_.toUtf8());
        QVERIFY(quiet.lines().isEmpty());
    }

    void runtimeBusIsTheDefaultAddress()
    {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_RUNTIME_DIR", dir_.path().toUtf8());
        QCOMPARE(sessionBusAddress(), QString());
        MuteSocket runtimeBus(path("bus").toUtf8());
        QVERIFY(runtimeBus.listening());
        QCOMPARE(probeSessionBus(sessionBusAddress(), 300ms), SessionBusState::mute);
    }
};

QTEST_GUILESS_MAIN(TestSessionBus)
#include "tst_session_bus.moc"
