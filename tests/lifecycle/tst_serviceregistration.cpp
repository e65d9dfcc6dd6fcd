// install and uninstall against the directory backend in real folders, with short pauses.

#include "RunTask.h"
#include "SpanCollector.h"
#include "StdoutCapture.h"
#include "lifecycle/ServiceRegistration.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace halden;
using halden::test::startTask;
using namespace std::chrono_literals;

namespace {

const lifecycle::RegistrationPauses shortPauses{20ms, 20ms};

int countLines(const QStringList &lines, const QString &prefix)
{
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.startsWith(prefix); }));
}

} // namespace

class ServiceRegistrationTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir root_;
    QString services_;
    QString marker_;
    // The service manager the registration is given: this row's own service folder.
    QString manager_;

private slots:
    void init()
    {
        services_ =
            root_.filePath(QStringLiteral("services-%1").arg(QTest::currentDataTag()).replace(u' ', u'_'));
        QDir(services_).removeRecursively();
        marker_ = services_ + QStringLiteral("/com.norvik.halden.agent.registered");
        manager_ = QStringLiteral("directory:") + services_;
    }

    void statusTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("0 is not-registered") << 0 << "not-registered";
        QTest::newRow("1 is enabled") << 1 << "enabled";
        QTest::newRow("2 is required-approval") << 2 << "required-approval";
        QTest::newRow("3 is not-found") << 3 << "not-found";
        QTest::newRow("4 is unknown") << 4 << "unknown";
        QTest::newRow("negative is unknown") << -1 << "unknown";
    }

    void statusTexts()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QCOMPARE(lifecycle::serviceStatusText(status), text);
    }

    void operations_data()
    {
        QTest::addColumn<bool>("installing");
        QTest::addColumn<bool>("registeredBefore");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("finalStatus");
        QTest::newRow("install of unregistered agent")
            << true << false << QStringList{"IsEnabled: false", "IsEnabled: true"} << "enabled";
        QTest::newRow("install of enabled agent still registers")
            << true << true << QStringList{"IsEnabled: true", "IsEnabled: true"} << "enabled";
        QTest::newRow("uninstall of enabled agent")
            << false << true << QStringList{"IsEnabled: true", "IsEnabled: false"} << "not-registered";
        QTest::newRow("uninstall of unregistered agent does nothing")
            << false << false << QStringList{"IsEnabled: false"} << "not-registered";
    }

    void operations()
    {
        QFETCH(bool, installing);
        QFETCH(bool, registeredBefore);
        QFETCH(QStringList, lines);
        QFETCH(QString, finalStatus);
        if (registeredBefore) {
            QVERIFY(QDir().mkpath(services_));
            QFile marker(marker_);
            QVERIFY(marker.open(QIODevice::WriteOnly));
        }
        test::SpanCollector collector;
        const auto [parent, parentContext] = telemetry::tracer().startActive(QStringLiteral("caller"), {});
        test::StdoutCapture capture;

        auto finished = startTask(installing ? lifecycle::install(manager_, parentContext, shortPauses)
                                             : lifecycle::uninstall(manager_, parentContext, shortPauses),
                                  this);
        QTRY_VERIFY_WITH_TIMEOUT(*finished, 10000);
        capture.stop();

        QCOMPARE(capture.lines(), lines);
        QCOMPARE(QFile::exists(marker_), installing);
        const auto span =
            collector.single(installing ? QStringLiteral("install") : QStringLiteral("uninstall"));
        QVERIFY(span);
        QCOMPARE(test::stringAttribute(*span, QStringLiteral("service.status")), finalStatus);
        QCOMPARE(span->parentSpanId, parent->spanId());
        QVERIFY(span->events.empty());
        QCOMPARE(span->status, telemetry::StatusCode::Unset);
    }

    // Registration fails while a regular file stands where the folder should be (no folder can
    // be created there, also not by root); the test removes it after the second failure.
    void installRetriesUntilRegistrationSucceeds()
    {
        const QString blocker = root_.filePath(QStringLiteral("blocker"));
        QFile blockerFile(blocker);
        QVERIFY(blockerFile.open(QIODevice::WriteOnly));
        blockerFile.close();
        const QString manager = QStringLiteral("directory:") + blocker + QStringLiteral("/services");

        test::SpanCollector collector;
        test::StdoutCapture capture;
        const QString failure = QStringLiteral("failed to enabled service: ");
        // Long enough for the poll below to act between two attempts.
        auto finished = startTask(lifecycle::install(manager, {}, {20ms, 600ms}), this);
        QTRY_COMPARE_WITH_TIMEOUT(countLines(capture.lines(), failure), 2, 10000);
        QVERIFY(QFile::remove(blocker));
        QTRY_VERIFY_WITH_TIMEOUT(*finished, 10000);
        capture.stop();

        const QString expectedFailure =
            failure + QStringLiteral("AppServiceError: could not create the service folder ") + blocker +
            QStringLiteral("/services");
        QCOMPARE(capture.lines(), QStringList({"IsEnabled: false", expectedFailure, "IsEnabled: false",
                                               expectedFailure, "IsEnabled: false", "IsEnabled: true"}));
        const auto span = collector.single(QStringLiteral("install"));
        QVERIFY(span);
        QCOMPARE(span->events.size(), size_t(2));
        for (const auto &event : span->events) {
            QCOMPARE(event.name, QStringLiteral("exception"));
            const auto type = test::attribute(event.attributes, QStringLiteral("exception.type"));
            QVERIFY(type && std::get<QString>(*type) == QStringLiteral("AppServiceError"));
        }
        QCOMPARE(span->status, telemetry::StatusCode::Error);
        QCOMPARE(span->statusMessage, QStringLiteral("could not create the service folder ") + blocker +
                                          QStringLiteral("/services"));
        QCOMPARE(test::stringAttribute(*span, QStringLiteral("service.status")), QStringLiteral("enabled"));
    }

    // No user session bus (SSH, sudo, containers): no later attempt can succeed, so install
    // reports it once and returns false instead of retrying for ever.
    void installStopsWithoutASessionBus()
    {
        QTemporaryDir runtime;
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("DISPLAY");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());

        test::SpanCollector collector;
        test::StdoutCapture capture;
        auto result = std::make_shared<bool>(true);
        auto finished =
            startTask(lifecycle::install(QStringLiteral("systemd"), {}, {20ms, 20ms}), this, result);
        QTRY_VERIFY_WITH_TIMEOUT(*finished, 10000);
        capture.stop();

        QVERIFY(!*result);
        const QStringList lines = capture.lines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("IsEnabled: false"));
        QVERIFY2(lines[1].startsWith(
                     QStringLiteral("failed to enabled service: AppServiceError: no user session bus")),
                 qPrintable(lines[1]));
        const auto span = collector.single(QStringLiteral("install"));
        QVERIFY(span);
        QCOMPARE(span->events.size(), size_t(1));
        QCOMPARE(span->status, telemetry::StatusCode::Error);
        QCOMPARE(test::stringAttribute(*span, QStringLiteral("service.status")), QStringLiteral("not-found"));
    }

    // The marker is a non-empty folder: it counts as registered but cannot be removed.
    void uninstallRetriesUntilUnregistrationSucceeds()
    {
        QVERIFY(QDir().mkpath(marker_ + QStringLiteral("/pinned")));
        test::SpanCollector collector;
        test::StdoutCapture capture;
        const QString failure = QStringLiteral("failed to disable service: ");
        auto finished = startTask(lifecycle::uninstall(manager_, {}, {20ms, 600ms}), this);
        QTRY_COMPARE_WITH_TIMEOUT(countLines(capture.lines(), failure), 2, 10000);
        QVERIFY(QDir(marker_).removeRecursively());
        QFile marker(marker_);
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        QTRY_VERIFY_WITH_TIMEOUT(*finished, 10000);
        capture.stop();

        const QStringList lines = capture.lines();
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QStringLiteral("IsEnabled: true"));
        QVERIFY2(
            lines[1].startsWith(failure + QStringLiteral("AppServiceError: could not remove ") + marker_),
            qPrintable(lines[1]));
        QCOMPARE(lines.mid(4), QStringList({"IsEnabled: true", "IsEnabled: false"}));
        QVERIFY(!QFile::exists(marker_));
        const auto span = collector.single(QStringLiteral("uninstall"));
        QVERIFY(span);
        QCOMPARE(span->events.size(), size_t(2));
        QCOMPARE(span->status, telemetry::StatusCode::Error);
        QCOMPARE(test::stringAttribute(*span, QStringLiteral("service.status")),
                 QStringLiteral("not-registered"));
    }
};

QTEST_GUILESS_MAIN(ServiceRegistrationTest)
#include "tst_serviceregistration.moc"
