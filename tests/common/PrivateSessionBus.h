#pragma once
// A session bus of the test's own (dbus-daemon with the tests' private configuration), stopped
// when the object goes. Needs HALDEN_SOURCE_DIR, which halden_add_test sets.

#include <QProcess>
#include <QString>

namespace halden::test {

class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;
    ~PrivateSessionBus()
    {
        daemon_.kill();
        daemon_.waitForFinished();
    }

    // Starts the daemon and returns its address; empty when it did not start within 10 s.
    QString start()
    {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + qEnvironmentVariable("HALDEN_SOURCE_DIR") +
                           QStringLiteral("/tests/window/private-session-bus.conf"),
                       QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted() || !daemon_.waitForReadyRead(10000))
            return {};
        return QString::fromUtf8(daemon_.readLine().trimmed());
    }

private:
    QProcess daemon_;
};

} // namespace halden::test
