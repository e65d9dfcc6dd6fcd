// The AppService backends against real parts: a fake org.freedesktop.systemd1 on a private
// dbus-daemon started here, and real folders for the directory backend.

#include "platform/AppServiceBackends.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>

using namespace halden;

namespace {
const QString unitName = QStringLiteral("com.norvik.halden.agent.service");
const QString unitObjectPath =
    QStringLiteral("/org/freedesktop/systemd1/unit/com_2enorvik_2ehalden_2eagent_2eservice");
const QString plistName = QStringLiteral("com.norvik.halden.agent.plist");
} // namespace

// What the fake manager answers and what it was asked. Shared by the bus thread and the test.
struct FakeState {
    QMutex mutex;
    QString fileState;   // "" = no such unit
    QString activeState; // "" = unit not loaded
    QString failingMethod;
    QString failingError = QStringLiteral("org.freedesktop.systemd1.JobFailed");
    QStringList calls;
};

class FakeUnit : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Unit")
    Q_PROPERTY(QString ActiveState READ activeState)
public:
    explicit FakeUnit(FakeState &state) : state_(state) {}
    QString activeState() const
    {
        QMutexLocker lock(&state_.mutex);
        return state_.activeState;
    }

private:
    FakeState &state_;
};

class FakeManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
public:
    explicit FakeManager(FakeState &state) : state_(state) {}

public slots:
    QString GetUnitFileState(const QString &unit)
    {
        if (!record(QStringLiteral("GetUnitFileState"), {unit}))
            return {};
        QMutexLocker lock(&state_.mutex);
        if (state_.fileState.isEmpty() || unit != unitName) {
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.FileNotFound"),
                           QStringLiteral("No such file"));
            return {};
        }
        return state_.fileState;
    }
    QDBusObjectPath GetUnit(const QString &unit)
    {
        if (!record(QStringLiteral("GetUnit"), {unit}))
            return {};
        QMutexLocker lock(&state_.mutex);
        if (state_.activeState.isEmpty() || unit != unitName) {
            sendErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                           QStringLiteral("not loaded"));
            return {};
        }
        return QDBusObjectPath(unitObjectPath);
    }
    void LinkUnitFiles(const QStringList &files, bool runtime, bool force)
    {
        record(QStringLiteral("LinkUnitFiles"), {files.join(u','), flag(runtime), flag(force)});
    }
    void EnableUnitFiles(const QStringList &files, bool runtime, bool force)
    {
        record(QStringLiteral("EnableUnitFiles"), {files.join(u','), flag(runtime), flag(force)});
    }
    void DisableUnitFiles(const QStringList &files, bool runtime)
    {
        record(QStringLiteral("DisableUnitFiles"), {files.join(u','), flag(runtime)});
    }
    void Reload() { record(QStringLiteral("Reload"), {}); }
    QDBusObjectPath StartUnit(const QString &unit, const QString &mode)
    {
        record(QStringLiteral("StartUnit"), {unit, mode});
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/1"));
    }
    QDBusObjectPath StopUnit(const QString &unit, const QString &mode)
    {
        record(QStringLiteral("StopUnit"), {unit, mode});
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/2"));
    }

private:
    static QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

    // Logs the call; answers with the configured error instead when this method is failing.
    bool record(const QString &method, const QStringList &arguments)
    {
        QMutexLocker lock(&state_.mutex);
        state_.calls << (QStringList{method} + arguments).join(u' ');
        if (state_.failingMethod != method)
            return true;
        sendErrorReply(state_.failingError, method + QStringLiteral(" refused by the test"));
        return false;
    }

    FakeState &state_;
};

class AppServiceTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir busDir_;
    qint64 busPid_ = 0;
    QString busAddress_;
    FakeState fake_;
    QThread fakeThread_;
    std::unique_ptr<FakeManager> manager_;
    std::unique_ptr<FakeUnit> unit_;
    QTemporaryDir unitDir_;
    QString unitFile_;

    void startPrivateBus()
    {
        QFile config(busDir_.filePath(QStringLiteral("session.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n")
                .arg(busDir_.path())
                .toUtf8());
        config.close();
        QProcess daemon;
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--config-file=") + config.fileName(),
                      QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1"),
                      QStringLiteral("--fork")});
        QVERIFY2(daemon.waitForFinished(10000), "dbus-daemon did not start");
        QCOMPARE(daemon.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(daemon.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        busAddress_ = lines[0].trimmed();
        busPid_ = lines[1].trimmed().toLongLong();
        QVERIFY(busPid_ > 0);
    }

    void setFake(const QString &fileState, const QString &activeState, const QString &failingMethod = {},
                 const QString &failingError = QStringLiteral("org.freedesktop.systemd1.JobFailed"))
    {
        QMutexLocker lock(&fake_.mutex);
        fake_.fileState = fileState;
        fake_.activeState = activeState;
        fake_.failingMethod = failingMethod;
        fake_.failingError = failingError;
        fake_.calls.clear();
    }

    QStringList fakeCalls()
    {
        QMutexLocker lock(&fake_.mutex);
        return fake_.calls;
    }

    SystemdAppService systemd(const QString &unitFile)
    {
        return SystemdAppService(unitName, unitFile,
                                 QDBusConnection::connectToBus(busAddress_, QStringLiteral("backend")));
    }

private slots:
    void initTestCase()
    {
        startPrivateBus();
        // The factory's systemd backend uses the session bus: point it at ours before first use.
        qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.toUtf8());

        manager_ = std::make_unique<FakeManager>(fake_);
        unit_ = std::make_unique<FakeUnit>(fake_);
        fakeThread_.start();
        manager_->moveToThread(&fakeThread_);
        unit_->moveToThread(&fakeThread_);
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress_, QStringLiteral("fake-systemd"));
        QVERIFY(bus.isConnected());
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/systemd1"), manager_.get(),
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerObject(unitObjectPath, unit_.get(), QDBusConnection::ExportAllProperties));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.systemd1")));

        unitFile_ = unitDir_.filePath(unitName);
        QFile file(unitFile_);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n");
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-systemd"));
        QDBusConnection::disconnectFromBus(QStringLiteral("backend"));
        fakeThread_.quit();
        fakeThread_.wait();
        manager_.reset();
        unit_.reset();
        if (busPid_ > 0)
            ::kill(pid_t(busPid_), SIGTERM);
    }

    void systemdStatusMapsUnitState_data()
    {
        QTest::addColumn<QString>("fileState");
        QTest::addColumn<QString>("activeState");
        QTest::addColumn<int>("status");
        QTest::newRow("enabled is enabled") << "enabled"
                                            << "inactive" << 1;
        QTest::newRow("enabled-runtime is enabled") << "enabled-runtime"
                                                    << "" << 1;
        QTest::newRow("linked and running is enabled") << "linked"
                                                       << "active" << 1;
        QTest::newRow("linked and stopped is not registered") << "linked"
                                                              << "inactive" << 0;
        QTest::newRow("linked and not loaded is not registered") << "linked"
                                                                 << "" << 0;
        QTest::newRow("disabled is not registered") << "disabled"
                                                    << "active" << 0;
        QTest::newRow("masked requires approval") << "masked"
                                                  << "" << 2;
        QTest::newRow("no such unit is not found") << ""
                                                   << "" << 3;
        QTest::newRow("bad unit file is not found") << "bad"
                                                    << "" << 3;
        QTest::newRow("state we do not know is unknown") << "static"
                                                         << "" << -1;
    }

    void systemdStatusMapsUnitState()
    {
        QFETCH(QString, fileState);
        QFETCH(QString, activeState);
        QFETCH(int, status);
        setFake(fileState, activeState);
        QCOMPARE(systemd(unitFile_).status(), status);
    }

    void systemdRegisterLinksEnablesAndStarts()
    {
        setFake(QStringLiteral("linked"), QStringLiteral("inactive"));
        auto service = systemd(unitFile_);
        service.registerService();
        QCOMPARE(fakeCalls(),
                 QStringList({QStringLiteral("LinkUnitFiles ") + unitFile_ + QStringLiteral(" false true"),
                              QStringLiteral("EnableUnitFiles ") + unitName + QStringLiteral(" false true"),
                              QStringLiteral("Reload"),
                              QStringLiteral("StartUnit ") + unitName + QStringLiteral(" replace")}));
    }

    void systemdUnregisterStopsAndDisables()
    {
        setFake(QStringLiteral("enabled"), QStringLiteral("active"));
        auto service = systemd(unitFile_);
        service.unregisterService();
        QCOMPARE(fakeCalls(),
                 QStringList({QStringLiteral("StopUnit ") + unitName + QStringLiteral(" replace"),
                              QStringLiteral("DisableUnitFiles ") + unitName + QStringLiteral(" false"),
                              QStringLiteral("Reload")}));
    }

    void systemdFailuresThrow_data()
    {
        QTest::addColumn<bool>("registering");
        QTest::addColumn<bool>("unitFilePresent");
        QTest::addColumn<QString>("failingMethod");
        QTest::addColumn<QString>("failingError");
        QTest::addColumn<QString>("messagePart"); // empty: no error expected
        QTest::addColumn<int>("callCount");
        QTest::newRow("start refused") << true << true << "StartUnit"
                                       << "org.freedesktop.systemd1.JobFailed"
                                       << "systemd StartUnit failed: StartUnit refused by the test" << 4;
        QTest::newRow("link refused stops at once") << true << true << "LinkUnitFiles"
                                                    << "org.freedesktop.DBus.Error.AccessDenied"
                                                    << "org.freedesktop.DBus.Error.AccessDenied" << 1;
        QTest::newRow("unit file missing from bundle") << true << false << ""
                                                       << ""
                                                       << "is missing from the bundle" << 0;
        QTest::newRow("disable refused") << false << true << "DisableUnitFiles"
                                         << "org.freedesktop.systemd1.JobFailed"
                                         << "systemd DisableUnitFiles failed" << 2;
        QTest::newRow("stop of a unit not loaded is no failure") << false << true << "StopUnit"
                                                                 << "org.freedesktop.systemd1.NoSuchUnit"
                                                                 << "" << 3;
    }

    void systemdFailuresThrow()
    {
        QFETCH(bool, registering);
        QFETCH(bool, unitFilePresent);
        QFETCH(QString, failingMethod);
        QFETCH(QString, failingError);
        QFETCH(QString, messagePart);
        QFETCH(int, callCount);
        setFake(QStringLiteral("linked"), QString(), failingMethod, failingError);
        auto service =
            systemd(unitFilePresent ? unitFile_ : unitDir_.filePath(QStringLiteral("absent.service")));
        QString message;
        try {
            if (registering)
                service.registerService();
            else
                service.unregisterService();
        } catch (const AppServiceError &e) {
            message = e.description();
        }
        if (messagePart.isEmpty())
            QVERIFY2(message.isEmpty(), qPrintable(message));
        else
            QVERIFY2(message.contains(messagePart), qPrintable(message));
        QCOMPARE(fakeCalls().size(), callCount);
    }

    void directoryBackendKeepsStateAsFile()
    {
        QTemporaryDir root;
        DirectoryAppService service(root.filePath(QStringLiteral("services/nested")), plistName);
        QCOMPARE(service.markerPath(),
                 root.filePath(QStringLiteral("services/nested/com.norvik.halden.agent.registered")));
        QCOMPARE(service.status(), 0);
        service.registerService();
        QCOMPARE(service.status(), 1);
        service.registerService(); // again: still fine
        QCOMPARE(DirectoryAppService(root.filePath(QStringLiteral("services/nested")), plistName).status(),
                 1);
        service.unregisterService();
        QCOMPARE(service.status(), 0);
        service.unregisterService(); // nothing to remove: still fine
    }

    void directoryBackendReportsUnwritableFolder()
    {
        // A regular file where the folder should be: not writable even for root.
        QTemporaryDir root;
        QFile blocker(root.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        DirectoryAppService service(root.filePath(QStringLiteral("blocker/services")), plistName);
        QVERIFY_THROWS_EXCEPTION(AppServiceError, service.registerService());
        try {
            service.registerService();
        } catch (const AppServiceError &e) {
            QCOMPARE(e.description(), QStringLiteral("could not create the service folder ") +
                                          root.filePath(QStringLiteral("blocker/services")));
        }
        QCOMPARE(service.status(), 0);
    }

    void factoryFollowsServiceManager()
    {
        QTemporaryDir root;
        auto directory = AppService::agentService(plistName, QStringLiteral("directory:") + root.path());
        directory->registerService();
        QVERIFY(QFile::exists(root.filePath(QStringLiteral("com.norvik.halden.agent.registered"))));

        setFake(QStringLiteral("masked"), QString());
        QCOMPARE(AppService::agentService(plistName, QStringLiteral("systemd"))->status(), 2);
        QCOMPARE(fakeCalls(), QStringList{QStringLiteral("GetUnitFileState ") + unitName});

        auto unknown = AppService::agentService(plistName, QStringLiteral("launchd"));
        QCOMPARE(unknown->status(), 3);
        QVERIFY_THROWS_EXCEPTION(AppServiceError, unknown->registerService());
    }

    void unitNameFollowsPlistName()
    {
        QCOMPARE(systemdUnitName(plistName), unitName);
        QCOMPARE(bundledUnitFilePath(QStringLiteral("/x/Halden.app"), unitName),
                 QStringLiteral("/x/Halden.app/Contents/Library/LaunchAgents/") + unitName);
    }
};

QTEST_GUILESS_MAIN(AppServiceTest)
#include "tst_appservice.moc"
