// halden-window-shots <folder>: drives the real window through its flows against a scripted
// agent (Unix socket) and ingress (HTTP on 127.0.0.1), and writes each reached state as
// <state>-light.png and <state>-dark.png at 2x into <folder> (docs/screenshots in the source
// tree). Every text in the pictures is one the program sets or the servers send.

#include "HelperFixture.h"
#include "ScriptedDevice.h"
#include "WindowHarness.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <functional>

using halden::test::HelperFixture;
using halden::test::ScriptedAnswer;
using halden::test::ScriptedDevice;
using halden::test::ShownWindow;
using halden::window::Helper;

namespace {

// Swallows the sign-in page the flow asks the desktop to open: the flow then waits for the
// browser, as it does while the user signs in.
class BrowserStandIn : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void open(const QUrl &) {}
};

struct Scenario {
    QString name;
    ScriptedDevice device = halden::test::compliantDevice();
    // After the start-up run has settled: drive the window further; false when the wanted
    // state was not reached.
    std::function<bool(Helper &, ShownWindow &, HelperFixture &)> drive;
};

// Clicks the item of that name, inside the row of that name when one is given (every check row
// has its own remediation button).
bool clickItem(ShownWindow &shown, const QString &objectName, const QString &rowName = {})
{
    QQuickItem *item =
        rowName.isEmpty() ? shown.item(objectName) : shown.find(rowName)->findChild<QQuickItem *>(objectName);
    if (!item || !item->isVisible())
        return false;
    shown.settle();
    shown.click(item);
    return true;
}

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> list;
    const auto add = [&list](const QString &name) -> Scenario & {
        list.emplace_back();
        list.back().name = name;
        return list.back();
    };
    // The ingress gives no release: the run stops before the service is enabled.
    add("enabling").device.versionAnswered = false;
    add("compliant");
    add("failing").device = halden::test::failingDevice();
    Scenario &panel = add("unauthorized-apps");
    panel.device = halden::test::failingDevice();
    panel.drive = [](Helper &, ShownWindow &shown, HelperFixture &) {
        return clickItem(shown, "remediationButton", "checkRow_remotesoftware") && QTest::qWaitFor([&] {
                   QObject *popup =
                       shown.find("checkRow_remotesoftware")->findChild<QObject *>("unauthorizedAppsPopup");
                   return popup && popup->property("opened").toBool();
               });
    };
    Scenario &update = add("update-available");
    update.device.agentVersion = "2.3.0.8";
    Scenario &accounts = add("accounts");
    accounts.device = halden::test::failingDevice();
    accounts.device.tenants = {
        {"4f1c2a9e-77aa-4d1e-9c3b-2b8f5e6d7a10", "Norvik Labs", 0, "Engineering laptops"},
        {"9d3e5b21-0c4f-4a8e-b6d2-71e0f9a4c385", "Fjord School", 0, ""},
        {"c07e1f6a52b94d0b", "", 0, ""}};
    // A recheck whose agent has not answered yet: the animation shows its phrases.
    add("checking").drive = [](Helper &helper, ShownWindow &shown, HelperFixture &servers) {
        servers.answerAgent("/refresh", ScriptedAnswer::neverAnswer());
        return clickItem(shown, "recheckButton") &&
               QTest::qWaitFor([&] { return helper.isRefreshing() && helper.status().contains('\n'); });
    };
    // The sign-in page is open in the "browser" and the flow waits for it.
    add("registering").drive = [](Helper &helper, ShownWindow &shown, HelperFixture &) {
        return clickItem(shown, "addAccountButton") && QTest::qWaitFor([&] {
                   return helper.entraRegistering() && !helper.entraStatusText().isEmpty();
               });
    };
    return list;
}

} // namespace

int main(int argc, char *argv[])
{
    QTextStream out(stdout);
    if (argc != 2) {
        out << "usage: halden-window-shots <output folder>\n";
        return 2;
    }
    // A private home for the agent socket and the service registration; pictures at 2x.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/halden-shots-XXXXXX"));
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    // The window takes the height its content needs, up to the screen's: the offscreen platform's
    // default screen (800x600 device pixels, 400x300 at 2x) would cut it, so it gets a tall one.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "offscreen") {
        QFile screen(home.filePath(QStringLiteral("screen.json")));
        if (!screen.open(QIODevice::WriteOnly) ||
            screen.write(R"({"screens":[{"name":"shots","x":0,"y":0,"width":2560,"height":2400,)"
                         R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})") < 0) {
            out << "could not write " << screen.fileName() << "\n";
            return 1;
        }
        screen.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screen.fileName().toLocal8Bit());
    }
    if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR"))
        qputenv("QT_SCALE_FACTOR", "2");
    QGuiApplication app(argc, argv);
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(folder.path());

    BrowserStandIn browser;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    const auto unsetHandlers = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    });

    halden::test::LogoBundle logo;

    for (const Scenario &scenario : scenarios()) {
        for (const char *scheme : {"light", "dark"}) {
            // The "registering" picture's sign-in ends a second later, so the tool never waits on it.
            halden::Settings settings = halden::Settings::defaults();
            settings.signInTimeout = std::chrono::seconds(1);
            HelperFixture servers({}, settings);
            if (!servers.start()) {
                out << "could not start the scripted agent\n";
                return 1;
            }
            halden::test::scriptDevice(servers, scenario.device);

            auto options = HelperFixture::fastOptions();
            options.settings.sysroot = home.path() + "/sysroot";
            options.settings.serviceManager = "directory:" + home.path() + "/services";
            options.settings.defaultIngressURL = servers.ingressServer().url(QStringLiteral("/")).toString();
            options.hostname = QStringLiteral("annas-thinkpad");
            options.animation.timeScale = 1.0;
            Helper helper(servers.clients(), options);
            const QString fileName = scenario.name + "-" + scheme + ".png";
            {
                ShownWindow shown(helper, logo.bundle(),
                                  halden::parseColorScheme(QString::fromLatin1(scheme)));
                if (!shown.window()) {
                    out << "could not build the window\n";
                    return 1;
                }
                helper.startInitRun();
                bool reached = halden::test::settles(helper, 15000);
                if (reached && scenario.drive)
                    reached = scenario.drive(helper, shown, servers);
                if (!reached) {
                    out << "state not reached: " << scenario.name << "\n";
                    return 1;
                }
                shown.settle();
                const QString path = folder.filePath(fileName);
                if (!shown.grab().save(path)) {
                    out << "could not write " << path << "\n";
                    return 1;
                }
                out << path << "\n";
                out.flush();
            }
            // Ends what is still waiting (a recheck, a sign-in) before the helper goes.
            servers.agentServer().stop();
            if (!halden::test::settles(helper, 10000)) {
                out << "flows did not end after " << fileName << "\n";
                return 1;
            }
        }
    }
    return 0;
}

#include "screenshots.moc"
