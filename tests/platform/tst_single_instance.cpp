// One window per session over a private session bus (the test runs under dbus-run-session with
// private-session-bus.conf): each SingleInstance has a connection of its own, so the name, the
// activate call and its answer all cross the bus.

#include "platform/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

using halden::SingleInstance;

namespace {

int connections = 0;

QString nextConnectionName()
{
    return QStringLiteral("instance-%1").arg(connections + 1);
}

QDBusConnection newConnection()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("instance-%1").arg(++connections));
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void objectPath()
    {
        QCOMPARE(halden::objectPathForAppId(QStringLiteral("com.norvik.Clearmark")),
                 QStringLiteral("/com/norvik/Clearmark"));
        QCOMPARE(halden::objectPathForAppId(QStringLiteral("org.example.my-app")),
                 QStringLiteral("/org/example/my_app"));
    }

    void platformDataFromTheEnvironment()
    {
        qputenv("XDG_ACTIVATION_TOKEN", "wayland-token");
        qputenv("DESKTOP_STARTUP_ID", "x11-id_TIME42");
        QCOMPARE(halden::activationPlatformData(), (QVariantMap{{"activation-token", "wayland-token"},
                                                                {"desktop-startup-id", "x11-id_TIME42"}}));
        qunsetenv("XDG_ACTIVATION_TOKEN");
        qunsetenv("DESKTOP_STARTUP_ID");
        QVERIFY(halden::activationPlatformData().isEmpty());
    }

    // The second launch reaches the first with its platform data and is told to end; a third
    // after the first has gone owns the name itself.
    void laterLaunchActivatesTheFirst()
    {
        const QString id = QStringLiteral("com.example.First");
        const QString firstConnection = nextConnectionName();
        auto first = std::make_unique<SingleInstance>(newConnection(), id);
        QSignalSpy activations(first.get(), &SingleInstance::activationRequested);
        QCOMPARE(first->claim({}), SingleInstance::Claim::owner);

        SingleInstance second(newConnection(), id);
        const QVariantMap data{{"activation-token", "token-1"}};
        QCOMPARE(second.claim(data), SingleInstance::Claim::otherActivated);
        QCOMPARE(activations.size(), 1);
        QCOMPARE(activations.first().first().toMap(), data);

        // The name goes with the first instance's connection.
        first.reset();
        QDBusConnection::disconnectFromBus(firstConnection);
        QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(id));
        SingleInstance third(newConnection(), id);
        QCOMPARE(third.claim({}), SingleInstance::Claim::owner);
    }

    // A running instance that never answers, or no bus at all: the launch runs alone, within
    // the deadline.
    void noAnswerMeansAlone()
    {
        const QString id = QStringLiteral("com.example.Stuck");
        auto *stuck = new SingleInstance(newConnection(), id);
        QCOMPARE(stuck->claim({}), SingleInstance::Claim::owner);
        // Its calls are delivered to a thread that never runs.
        QThread neverStarted;
        stuck->moveToThread(&neverStarted);

        SingleInstance later(newConnection(), id, std::chrono::milliseconds(300));
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(later.claim({}), SingleInstance::Claim::alone);
        QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
        delete stuck;

        SingleInstance withoutBus(std::nullopt, id);
        QCOMPARE(withoutBus.claim({}), SingleInstance::Claim::alone);
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "tst_single_instance.moc"
