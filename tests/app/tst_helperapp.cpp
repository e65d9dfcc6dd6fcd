// The built halden-helper run as a child process in command-line mode, against the directory
// backend and a local OTLP receiver: its lines, its exit status and the spans it exports. And in
// window mode (offscreen) twice on a private session bus: one window per session.

#include "LocalHttpServer.h"
#include "PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using halden::test::LocalHttpServer;

namespace {

struct ExportedSpan {
    QString name;
    QString parentSpanId;
    QMap<QString, QString> attributes; // string values only
};

QList<ExportedSpan> exportedSpans(const QList<LocalHttpServer::Request> &requests)
{
    QList<ExportedSpan> spans;
    for (const auto &request : requests) {
        if (!request.target.startsWith("/v1/traces"))
            continue;
        const auto body = nlohmann::json::parse(request.decodedBody().toStdString(), nullptr, false);
        if (body.is_discarded())
            continue;
        for (const auto &resource : body.value("resourceSpans", nlohmann::json::array())) {
            for (const auto &scope : resource.value("scopeSpans", nlohmann::json::array())) {
                for (const auto &span : scope.value("spans", nlohmann::json::array())) {
                    ExportedSpan exported;
                    exported.name = QString::fromStdString(span.value("name", std::string()));
                    exported.parentSpanId = QString::fromStdString(span.value("parentSpanId", std::string()));
                    for (const auto &attribute : span.value("attributes", nlohmann::json::array())) {
                        const auto &value = attribute.at("value");
                        if (value.contains("stringValue"))
                            exported.attributes.insert(
                                QString::fromStdString(attribute.at("key").get<std::string>()),
                                QString::fromStdString(value.at("stringValue").get<std::string>()));
                    }
                    spans << exported;
                }
            }
        }
    }
    return spans;
}

QStringList names(const QList<ExportedSpan> &spans)
{
    QStringList result;
    for (const auto &span : spans)
        result << span.name;
    result.sort();
    return result;
}

} // namespace

class HelperAppTest : public QObject {
    Q_OBJECT

private:
    QString helper_;

private slots:
    void initTestCase()
    {
        helper_ = qEnvironmentVariable("HALDEN_TEST_BINARY_DIR") +
                  QStringLiteral("/Halden.app/Contents/MacOS/halden-helper");
        QVERIFY2(QFileInfo(helper_).isExecutable(), qPrintable(helper_));
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("registeredBefore");
        QTest::addColumn<QStringList>("lines"); // after "sending telemetry to ..."
        QTest::addColumn<bool>("registeredAfter");
        QTest::addColumn<QString>("operationSpan"); // "" when none
        QTest::addColumn<QString>("serviceStatus");
        QTest::newRow("-silent registers")
            << QStringList{"-silent"} << false << QStringList{"IsEnabled: false", "IsEnabled: true"} << true
            << "install"
            << "enabled";
        QTest::newRow("-uninstall unregisters")
            << QStringList{"-uninstall"} << true << QStringList{"IsEnabled: true", "IsEnabled: false"}
            << false << "uninstall"
            << "not-registered";
        QTest::newRow("only the first argument counts")
            << QStringList{"-silent", "-uninstall"} << false
            << QStringList{"IsEnabled: false", "IsEnabled: true"} << true << "install"
            << "enabled";
        QTest::newRow("double hyphen does nothing")
            << QStringList{"--silent"} << false << QStringList{} << false << ""
            << "";
        QTest::newRow("upper case does nothing")
            << QStringList{"-Uninstall"} << true << QStringList{} << true << ""
            << "";
        QTest::newRow("unknown first, -silent second does nothing")
            << QStringList{"-x", "-silent"} << false << QStringList{} << false << ""
            << "";
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, registeredBefore);
        QFETCH(QStringList, lines);
        QFETCH(bool, registeredAfter);
        QFETCH(QString, operationSpan);
        QFETCH(QString, serviceStatus);

        LocalHttpServer receiver(
            [](const LocalHttpServer::Request &) { return LocalHttpServer::Answer::json(200, "{}"); });
        QTemporaryDir root;
        const QString services = root.filePath(QStringLiteral("services"));
        const QString marker = services + QStringLiteral("/com.norvik.halden.agent.registered");
        if (registeredBefore) {
            QDir().mkpath(services);
            QFile file(marker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The ingress URL comes from the configuration file under the sysroot.
        const QString ingress = receiver.url(QString()).toString(QUrl::StripTrailingSlash);
        QDir().mkpath(root.filePath(QStringLiteral("sysroot/etc")));
        QFile config(root.filePath(QStringLiteral("sysroot/etc/halden.cfg")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(ingress.toUtf8());
        config.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HALDEN_SERVICE_MANAGER"), QStringLiteral("directory:") + services);
        environment.insert(QStringLiteral("HALDEN_SYSROOT"), root.filePath(QStringLiteral("sysroot")));
        environment.insert(QStringLiteral("HALDEN_UNINSTALL_DELAY_MS"), QStringLiteral("100"));
        // Command-line mode needs no display: a GUI application would abort on this platform.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(helper_, arguments);
        QVERIFY(process.waitForFinished(30000));

        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QStringList output =
            QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(output, QStringList{QStringLiteral("sending telemetry to ") + ingress +
                                     QStringLiteral("/v1/traces")} +
                             lines);
        QCOMPARE(QFile::exists(marker), registeredAfter);

        const QList<ExportedSpan> spans = exportedSpans(receiver.requests());
        QStringList expectedNames{QStringLiteral("comand line")};
        if (!operationSpan.isEmpty())
            expectedNames << operationSpan;
        expectedNames.sort();
        QCOMPARE(names(spans), expectedNames);
        for (const auto &span : spans) {
            // "comand line" is not made active: the operation's span is a root of its own.
            QVERIFY2(span.parentSpanId.isEmpty(), qPrintable(span.name));
            if (span.name == operationSpan)
                QCOMPARE(span.attributes.value(QStringLiteral("service.status")), serviceStatus);
        }
    }

    // Without the override, "-uninstall" waits 3 seconds before it looks at the service.
    void uninstallWaitsBeforeActing()
    {
        LocalHttpServer receiver(
            [](const LocalHttpServer::Request &) { return LocalHttpServer::Answer::json(200, "{}"); });
        QTemporaryDir root;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HALDEN_SERVICE_MANAGER"),
                           QStringLiteral("directory:") + root.path());
        environment.insert(QStringLiteral("HALDEN_DEFAULT_INGRESS_URL"), receiver.url(QString()).toString());
        environment.remove(QStringLiteral("HALDEN_UNINSTALL_DELAY_MS"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QElapsedTimer elapsed;
        elapsed.start();
        process.start(helper_, {QStringLiteral("-uninstall")});
        QVERIFY(process.waitForStarted());
        // The first enabled line comes only after the pause.
        QByteArray output;
        while (!output.contains("IsEnabled: ") && process.waitForReadyRead(20000))
            output += process.readAllStandardOutput();
        QVERIFY2(output.contains("IsEnabled: false"), output.constData());
        QVERIFY2(elapsed.elapsed() >= 3000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
    }

    // A second launch without arguments brings the running window to the front over the
    // session bus, handing over its activation token, and ends with 0. A launch whose bus
    // cannot be reached opens its own window, as when no other runs.
    void oneWindowPerSession()
    {
        halden::test::PrivateSessionBus bus;
        const QString address = bus.start();
        QVERIFY(!address.isEmpty());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        environment.insert(QStringLiteral("HALDEN_DEFAULT_INGRESS_URL"),
                           QStringLiteral("http://127.0.0.1:9"));
        environment.insert(QStringLiteral("HALDEN_COLOR_SCHEME"), QStringLiteral("light"));
        environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
#if defined(__SANITIZE_ADDRESS__)
        // These windows are ended while their start-up run still retries the absent agent: a
        // flow suspended at quit is never resumed (closing never waits on the agent), so its
        // frames are still allocated at exit, which LeakSanitizer would report as the exit status.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                                               QStringLiteral(":detect_leaks=0"));
#endif
        const auto launch = [&](QProcess &process, const QProcessEnvironment &env) {
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(helper_, {});
            return process.waitForStarted();
        };
        const auto endWindow = [](QProcess &process) {
            process.terminate();
            if (!process.waitForFinished(15000))
                process.kill();
            return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        };

        QProcess first;
        QVERIFY(launch(first, environment));
        QDBusConnection probe = QDBusConnection::connectToBus(address, QStringLiteral("probe"));
        QTRY_VERIFY_WITH_TIMEOUT(
            probe.interface()->isServiceRegistered(QStringLiteral("com.norvik.Clearmark")), 20000);

        QProcess second;
        QProcessEnvironment withToken = environment;
        withToken.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-from-the-launcher"));
        QVERIFY(launch(second, withToken));
        QVERIFY(second.waitForFinished(20000));
        const QByteArray secondOutput = second.readAll();
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(secondOutput.contains("Clearmark is already running: its window was brought to the front"),
                 secondOutput.constData());
        QByteArray firstOutput;
        QTRY_VERIFY_WITH_TIMEOUT(
            (firstOutput += first.readAll()).contains("another launch asked for the window"), 10000);

        // No bus to be reached: a window of its own, still running while the first runs.
        QProcess alone;
        QProcessEnvironment noBus = environment;
        noBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                     QStringLiteral("unix:path=/nonexistent/bus"));
        QVERIFY(launch(alone, noBus));
        // Its tracing line comes once it has set up its window and takes SIGTERM as a quit.
        QByteArray aloneOutput;
        QTRY_VERIFY_WITH_TIMEOUT((aloneOutput += alone.readAll()).contains("sending telemetry to"), 20000);
        QVERIFY(!alone.waitForFinished(1000));
        QCOMPARE(endWindow(alone), 0);
        QCOMPARE(endWindow(first), 0);
        QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
    }
};

QTEST_GUILESS_MAIN(HelperAppTest)
#include "tst_helperapp.moc"
