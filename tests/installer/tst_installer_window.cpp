// The installer window on the offscreen platform: each state of the window as a table row,
// reached through the real actions (fake helper bundles run as child processes), and the exit
// status of the button that leaves it.

#include "InstallerFixture.h"
#include "installer/Installer.h"
#include "platform/Async.h"
#include "platform/Settings.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace halden::installer;
using namespace installer_test;

namespace {
enum class Setup { noOldGeneration, oldGeneration };
enum class Opener { missing, removesMarker };
constexpr int timeoutMs = 10000;

// Visual children are not QObject children in QML, so search the item tree.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

QQuickItem *item(QQuickWindow *window, const QString &name)
{
    return findItem(window->contentItem(), name);
}
} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Opener)
Q_DECLARE_METATYPE(HelperKind)

class InstallerWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void frame();
    void states_data();
    void states();

private:
    void click(QQuickItem *button);
};

void InstallerWindowTest::click(QQuickItem *button)
{
    QVERIFY(button && button->isVisible());
    const QPointF center = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(button->window(), Qt::LeftButton, {}, center.toPoint());
}

void InstallerWindowTest::frame()
{
    Sandbox sandbox;
    sandbox.activate();
    halden::Settings settings = sandbox.settings();
    settings.webHost = QStringLiteral("www.maker.example");
    Installer installer{InstallerActions(sandbox.makeInstallerBundle(HelperKind::working), settings)};
    QQmlApplicationEngine engine;
    loadInstallerWindow(engine, installer);
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    QVERIFY(window);

    QCOMPARE(window->title(), QStringLiteral("Install Halden"));
    QCOMPARE(window->minimumSize(), QSize(500, 150));
    QCOMPARE(window->maximumSize(), QSize(500, 150));
    QQuickItem *logo = item(window, QStringLiteral("logo"));
    QVERIFY(logo);
    QTRY_COMPARE(logo->property("status").toInt(), 1 /* Image.Ready */);
    QCOMPARE(QSizeF(logo->width(), logo->height()), QSizeF(110, 110));
    QCOMPARE(installer.termsOfServiceURL().toString(),
             QStringLiteral("https://www.maker.example/terms-of-service"));
    QTRY_VERIFY_WITH_TIMEOUT(installer.done(), timeoutMs);
}

void InstallerWindowTest::states_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<HelperKind>("helper");
    QTest::addColumn<Opener>("opener");
    QTest::addColumn<QString>("answer"); // button pressed in the "Uninstall old version" alert
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("alert"); // objectName of the alert shown, or empty
    QTest::addColumn<QString>("alertMessage");
    QTest::addColumn<QString>("leaveWith"); // the button that ends the program, or "Escape"
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<bool>("installed");

    const QString uninstallMessage = QStringLiteral(
        "We have detected an older version of Halden on this device. We need to perform an uninstallation "
        "before we can proceed. Please click continue and follow the instructions.");

    QTest::newRow("installing: status text and progress bar while the helper runs")
        << Setup::noOldGeneration << HelperKind::holding << Opener::missing << QString() << false << QString()
        << QString() << QString() << -1 << true;
    QTest::newRow("asking: nothing installed until the answer; Cancel exits 1")
        << Setup::oldGeneration << HelperKind::working << Opener::removesMarker << QString() << false
        << QStringLiteral("uninstallAlert") << uninstallMessage << QStringLiteral("uninstallAlertCancel") << 1
        << false;
    QTest::newRow("asking: Escape answers as Cancel; exits 1")
        << Setup::oldGeneration << HelperKind::working << Opener::removesMarker << QString() << false
        << QStringLiteral("uninstallAlert") << uninstallMessage << QStringLiteral("Escape") << 1 << false;
    QTest::newRow("uninstall failed: error over the installing view; OK exits 1")
        << Setup::oldGeneration << HelperKind::working << Opener::missing
        << QStringLiteral("uninstallAlertContinue") << false << QStringLiteral("errorAlert")
        << QStringLiteral("Failed to uninstall old halden agent: *") << QStringLiteral("errorAlertOK") << 1
        << false;
    QTest::newRow("finished after Continue: the uninstaller ran once; OK exits 0")
        << Setup::oldGeneration << HelperKind::working << Opener::removesMarker
        << QStringLiteral("uninstallAlertContinue") << true << QString() << QString()
        << QStringLiteral("okButton") << 0 << true;
    QTest::newRow("finished: completion text and OK; OK exits 0")
        << Setup::noOldGeneration << HelperKind::working << Opener::missing << QString() << true << QString()
        << QString() << QStringLiteral("okButton") << 0 << true;
    QTest::newRow("finished with failure: completion text behind the error; OK exits 1")
        << Setup::noOldGeneration << HelperKind::missing << Opener::missing << QString() << true
        << QStringLiteral("errorAlert") << QStringLiteral("Installer appears corrupt")
        << QStringLiteral("errorAlertOK") << 1 << false;
}

void InstallerWindowTest::states()
{
    QFETCH(Setup, setup);
    QFETCH(HelperKind, helper);
    QFETCH(Opener, opener);
    QFETCH(QString, answer);
    QFETCH(bool, done);
    QFETCH(QString, alert);
    QFETCH(QString, alertMessage);
    QFETCH(QString, leaveWith);
    QFETCH(int, exitStatus);
    QFETCH(bool, installed);

    Sandbox sandbox;
    sandbox.activate();
    if (setup == Setup::oldGeneration)
        sandbox.createMarker();
    const QString openerLocation =
        opener == Opener::missing ? QStringLiteral("/nonexistent/opener") : sandbox.makeOpener(true);
    const QString installedHelper =
        sandbox.computerApplications() + QStringLiteral("/Halden.app/Contents/MacOS/halden-helper");

    Installer installer{
        InstallerActions(sandbox.makeInstallerBundle(helper), sandbox.settings(), openerLocation)};
    QSignalSpy exits(&installer, &Installer::exitRequested);
    QQmlApplicationEngine engine;
    loadInstallerWindow(engine, installer);
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *errorAlert = window->findChild<QQuickWindow *>(QStringLiteral("errorAlert"));
    auto *uninstallAlert = window->findChild<QQuickWindow *>(QStringLiteral("uninstallAlert"));
    QVERIFY(errorAlert && uninstallAlert);
    for (const char *name : {"statusText", "progressBar", "okButton"})
        QVERIFY2(item(window, QLatin1String(name)), name);

    if (setup == Setup::oldGeneration)
        QTRY_VERIFY(uninstallAlert->isVisible());
    if (!answer.isEmpty())
        click(item(uninstallAlert, answer));

    // Settled: the installation has ended, the helper is held, or the alert waits for an answer.
    if (helper == HelperKind::holding)
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(installedHelper), timeoutMs);
    else if (done)
        QTRY_VERIFY_WITH_TIMEOUT(installer.done(), timeoutMs);
    if (!alert.isEmpty()) {
        QQuickWindow *shown = alert == QLatin1String("errorAlert") ? errorAlert : uninstallAlert;
        QTRY_VERIFY_WITH_TIMEOUT(shown->isVisible(), timeoutMs);
        const QString text = shown->property("message").toString();
        QVERIFY2(linesMatch({text}, {alertMessage}), qPrintable(text));
    }

    QCOMPARE(installer.done(), done);
    QCOMPARE(item(window, QStringLiteral("statusText"))->property("text").toString(),
             done ? QStringLiteral("Installation of Halden is now complete")
                  : QStringLiteral("Installing Halden. Please wait..."));
    QQuickItem *progress = item(window, QStringLiteral("progressBar"));
    QCOMPARE(progress->isVisible(), !done);
    QCOMPARE(progress->property("indeterminate").toBool(), !done);
    QCOMPARE(item(window, QStringLiteral("okButton"))->isVisible(), done);
    QCOMPARE(errorAlert->isVisible(), alert == QLatin1String("errorAlert"));
    QCOMPARE(uninstallAlert->isVisible(), alert == QLatin1String("uninstallAlert"));
    QVERIFY(!window->grabWindow().isNull());

    if (!leaveWith.isEmpty()) {
        QQuickWindow *owner = leaveWith.startsWith(QLatin1String("errorAlert"))       ? errorAlert
                              : leaveWith.startsWith(QLatin1String("uninstallAlert")) ? uninstallAlert
                                                                                      : window;
        if (leaveWith == QLatin1String("Escape")) {
            uninstallAlert->requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(uninstallAlert));
            QTest::keyClick(uninstallAlert, Qt::Key_Escape);
        } else {
            click(item(owner, leaveWith));
        }
        QTRY_COMPARE(exits.size(), 1);
        QCOMPARE(exits.first().first().toInt(), exitStatus);
    }

    writeFile(sandbox.releaseFile(), "");
    QVERIFY(halden::blockingExecutor().waitForDone(timeoutMs));
    QCOMPARE(QFileInfo::exists(installedHelper), installed);
    const QStringList openerRuns = QString::fromUtf8(readFile(sandbox.path(QStringLiteral("opener.log"))))
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(openerRuns.size(), answer.isEmpty() || opener == Opener::missing ? 0 : 1);
}

QTEST_MAIN(InstallerWindowTest)
#include "tst_installer_window.moc"
