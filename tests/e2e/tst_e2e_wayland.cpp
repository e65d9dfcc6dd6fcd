// The helper program as a native Wayland client: a child process against the development stack,
// inside run-in-weston (registered twice: weston with a seat, and weston's headless backend with
// none). Qt's protocol log (WAYLAND_DEBUG) shows what the compositor announced and what the
// helper asked of it.

#include "E2eFixture.h"

#include <QTest>

using namespace halden::e2e;

class WaylandTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The window comes up and shows the status, with the launcher entry's name as its app id (docks
    // and task switchers find the icon through it), and the helper ends cleanly on SIGTERM. Without
    // a seat Qt 6.4's text-input client would crash while Main.qml loads.
    void showsStatusWithTheDesktopFileAsAppId()
    {
        const bool seatExpected = qEnvironmentVariable("HALDEN_EXPECT_SEAT") != QLatin1String("no");
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        DevStack stack(sandbox.path());
        QVERIFY2(stack.start(), qPrintable(stack.process().transcript()));
        sandbox.configureIngress(stack.ingressURL());

        QProcessEnvironment environment = sandbox.environment(stack);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
        Child helper(QStringLiteral("halden-helper"));
        helper.keepErrors();
        QVERIFY(helper.start(helperProgram(), {}, environment));

        QVERIFY2(
            waitUntil([&] { return helper.count(QStringLiteral("Fetching status for temp-id ")) == 2; }, 30s),
            qPrintable(helper.transcript()));
        const auto logged = [&](const QString &text) { return helper.lines().filter(text).size(); };
        QCOMPARE(logged(QStringLiteral("\"wl_seat\"")) > 0, seatExpected);
        QVERIFY2(logged(QStringLiteral("xdg_toplevel")) > 0, qPrintable(helper.transcript()));
        QCOMPARE(helper.lines().filter(QStringLiteral(".set_app_id(")),
                 helper.lines().filter(QStringLiteral(".set_app_id(\"com.norvik.Clearmark\")")));
        QCOMPARE(logged(QStringLiteral(".set_app_id(\"com.norvik.Clearmark\")")), 1);
        QVERIFY(helper.isRunning());

        helper.stop();
        QVERIFY(helper.exitedNormally());
        QCOMPARE(helper.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(WaylandTest)
#include "tst_e2e_wayland.moc"
