// The helper program as a native Wayland client: a child process against the development stack,
// inside run-in-weston (weston with a seat, and weston's headless backend with none) and
// run-in-sway (server-side title bars and xdg-activation). Qt's protocol log (WAYLAND_DEBUG) shows what the
// compositor announced and what the helper asked of it.

#include "E2eFixture.h"
#include "PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

using namespace halden::e2e;

namespace {

// The lines of Qt's protocol log (WAYLAND_DEBUG) that contain `text`.
QStringList logged(const QString &protocolLog, const QString &text)
{
    QFile file(protocolLog);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')).filter(text);
}

QProcessEnvironment waylandEnvironment(const Sandbox &sandbox, const DevStack &stack)
{
    QProcessEnvironment environment = sandbox.environment(stack);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    return environment;
}

} // namespace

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

        const QString protocol = sandbox.path(QStringLiteral("protocol.log"));
        Child helper(QStringLiteral("halden-helper"));
        helper.writeErrorsTo(protocol);
        QVERIFY(helper.start(helperProgram(), {}, waylandEnvironment(sandbox, stack)));

        QVERIFY2(
            waitUntil([&] { return helper.count(QStringLiteral("Fetching status for temp-id ")) == 2; }, 30s),
            qPrintable(helper.transcript()));
        const auto count = [&](const QString &text) { return logged(protocol, text).size(); };
        QCOMPARE(count(QStringLiteral("\"wl_seat\"")) > 0, seatExpected);
        QVERIFY2(count(QStringLiteral("xdg_toplevel")) > 0, qPrintable(helper.transcript()));
        QCOMPARE(logged(protocol, QStringLiteral(".set_app_id(")),
                 logged(protocol, QStringLiteral(".set_app_id(\"com.norvik.Clearmark\")")));
        QCOMPARE(count(QStringLiteral(".set_app_id(\"com.norvik.Clearmark\")")), 1);
        // Where the compositor draws title bars (sway), Qt asks for its choice and gets them drawn
        // by the compositor (mode 2, server side); weston offers none.
        if (count(QStringLiteral("\"zxdg_decoration_manager_v1\"")) > 0) {
            const QRegularExpression mode(
                QStringLiteral("zxdg_toplevel_decoration_v1@[0-9]+\\.configure\\("));
            QVERIFY2(waitUntil([&] { return !logged(protocol, QString()).filter(mode).isEmpty(); }, 10s),
                     qPrintable(helper.transcript()));
            const QStringList modes = logged(protocol, QString()).filter(mode);
            QVERIFY2(modes.last().endsWith(QStringLiteral(".configure(2)")), qPrintable(modes.join('\n')));
        }
        QVERIFY(helper.isRunning());

        helper.stop();
        QVERIFY(helper.exitedNormally());
        QCOMPARE(helper.exitCode(), 0);
    }

    // A second launch raises the running window over the session bus and hands it the launch's
    // xdg-activation token; the running window activates itself with it where the compositor
    // offers xdg-activation (weston 10 does not: there the raise must still end cleanly).
    void secondLaunchHandsOverItsActivationToken()
    {
        halden::test::PrivateSessionBus bus;
        const QString address = bus.start();
        QVERIFY(!address.isEmpty());

        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        DevStack stack(sandbox.path());
        QVERIFY2(stack.start(), qPrintable(stack.process().transcript()));
        sandbox.configureIngress(stack.ingressURL());
        QProcessEnvironment environment = waylandEnvironment(sandbox, stack);
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));

        const QString protocol = sandbox.path(QStringLiteral("protocol.log"));
        Child first(QStringLiteral("first halden-helper"));
        first.writeErrorsTo(protocol);
        QVERIFY(first.start(helperProgram(), {}, environment));
        QDBusConnection probe = QDBusConnection::connectToBus(address, QStringLiteral("probe"));
        const auto disconnect =
            qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("probe")); });
        QVERIFY2(waitUntil(
                     [&] {
                         return probe.interface()->isServiceRegistered(
                             QStringLiteral("com.norvik.Clearmark"));
                     },
                     20s),
                 qPrintable(first.transcript()));
        QVERIFY2(waitUntil([&] { return !logged(protocol, QStringLiteral("xdg_toplevel")).isEmpty(); }, 20s),
                 qPrintable(first.transcript()));
        // The start-up run's registration pause holds the first window's thread, and with it the
        // answer to a raise, for longer than a launch waits: launch again once the status shows.
        QVERIFY2(
            waitUntil([&] { return first.count(QStringLiteral("Fetching status for temp-id ")) == 2; }, 30s),
            qPrintable(first.transcript()));

        QProcessEnvironment withToken = environment;
        withToken.remove(QStringLiteral("WAYLAND_DEBUG"));
        withToken.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-from-the-launcher"));
        Child second(QStringLiteral("second halden-helper"));
        QVERIFY(second.start(helperProgram(), {}, withToken));
        QVERIFY2(second.waitForExit(20s), qPrintable(second.transcript()));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(second.indexOf(QStringLiteral("Clearmark is already running")) >= 0,
                 qPrintable(second.transcript()));
        QVERIFY2(first.waitForLine(QStringLiteral("another launch asked for the window"), 10s),
                 qPrintable(first.transcript()));

        const bool compositorActivates = !logged(protocol, QStringLiteral("\"xdg_activation_v1\"")).isEmpty();
        qInfo() << "the compositor offers xdg-activation:" << compositorActivates;
        if (compositorActivates) {
            const QString activate = QStringLiteral(".activate(\"token-from-the-launcher\", wl_surface");
            QVERIFY2(waitUntil([&] { return logged(protocol, activate).size() == 1; }, 10s),
                     qPrintable(first.transcript()));
        }
        QVERIFY(first.isRunning());
        first.stop();
        QVERIFY(first.exitedNormally());
        QCOMPARE(first.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(WaylandTest)
#include "tst_e2e_wayland.moc"
