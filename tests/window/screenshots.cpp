// halden-window-shots <folder>: renders the posture window offscreen in a few representative
// states and writes one PNG per state into <folder> (docs/screenshots in the source tree).

#include "WindowHarness.h"

#include <QDir>
#include <QGuiApplication>
#include <QTextStream>

#include <functional>

using halden::agent::CheckStatus;
using halden::agent::Remediation;
using halden::test::makeCheck;
using halden::test::makeTenant;
using halden::window::Helper;

namespace {

struct Shot {
    QString fileName;
    std::function<void(Helper &)> prepare;
    QString openPopupOfRow; // objectName of a check row whose popup is shown
};

std::vector<halden::agent::Check> compliantChecks()
{
    std::vector<halden::agent::Check> checks;
    for (const char *name : {"antivirus", "encryption", "firewall", "lockscreen", "passphrase",
                             "remotesoftware", "updates", "osversion"})
        checks.push_back(makeCheck(QString::fromLatin1(name), CheckStatus::compliant));
    return checks;
}

std::vector<halden::agent::Check> failingChecks()
{
    const Remediation firewall{"Turn on the firewall", "https://support.example.com/firewall",
                               "How to turn on the firewall"};
    const Remediation updates{"Install the pending updates", "https://support.example.com/updates",
                              "How to update"};
    const Remediation remote{"Remove remote-access software", "https://support.example.com/remote",
                             "Show applications"};
    return {
        makeCheck("antivirus", CheckStatus::compliant),
        makeCheck("encryption", CheckStatus::compliant),
        makeCheck("firewall", CheckStatus::nonCompliant, firewall),
        makeCheck("lockscreen", CheckStatus::compliant),
        makeCheck("passphrase", CheckStatus::unknown),
        makeCheck("remotesoftware", CheckStatus::nonCompliant, remote, QStringList{"TeamViewer", "AnyDesk"}),
        makeCheck("updates", CheckStatus::nonCompliant, updates),
    };
}

void active(Helper &helper)
{
    helper.setCurrVersion(QStringLiteral("1.4.2"));
    helper.setHasUpdates(Helper::uptodate);
    helper.setIsDone(true);
}

const std::vector<Shot> &shots()
{
    static const std::vector<Shot> list = {
        {"enabling.png", [](Helper &h) { h.setCurrVersion(QStringLiteral("1.4.2")); }, {}},
        {"checking.png",
         [](Helper &h) {
             active(h);
             h.setIsRefreshing(true);
             h.setStatus(QStringLiteral("Checking your device...\nVerifying Full-Disk Encryption"));
         },
         {}},
        {"compliant.png",
         [](Helper &h) {
             active(h);
             h.setStatus(QStringLiteral("Your device meets the requirements of your organisation."));
             h.setChecks(compliantChecks());
         },
         {}},
        {"failing.png",
         [](Helper &h) {
             active(h);
             h.setStatus(QStringLiteral("3 checks need your attention."));
             h.setChecks(failingChecks());
         },
         {}},
        {"unauthorized-apps.png",
         [](Helper &h) {
             active(h);
             h.setStatus(QStringLiteral("3 checks need your attention."));
             h.setChecks(failingChecks());
         },
         "checkRow_remotesoftware"},
        {"update-available.png",
         [](Helper &h) {
             active(h);
             h.setCurrVersion(QStringLiteral("1.3.0"));
             h.setLatestVersion(QStringLiteral("1.4.2"));
             h.setHasUpdates(Helper::outofdate);
             h.setStatus(QStringLiteral("Your device meets the requirements of your organisation."));
             h.setChecks(compliantChecks());
         },
         {}},
        {"accounts.png",
         [](Helper &h) {
             active(h);
             const auto tenants = std::vector{
                 makeTenant("4f1c2a9e-77aa-4d1e-9c3b-2b8f5e6d7a10", "Norvik Labs", 7, "Engineering laptops"),
                 makeTenant("9d3e5b21-0c4f-4a8e-b6d2-71e0f9a4c385", "Fjord School"),
                 makeTenant("c07e1f6a52b94d0b", "")};
             h.setTenants(tenants);
             h.setSelectedTenant(tenants.front());
             h.setEntraStatusText(QStringLiteral("Device registered with Fjord School"));
             h.setStatus(QStringLiteral("3 checks need your attention."));
             h.setChecks(failingChecks());
         },
         {}},
        {"registering.png",
         [](Helper &h) {
             active(h);
             h.setEntraRegistering(true);
             h.setEntraStatusText(QStringLiteral("Waiting for the sign-in in your browser..."));
             h.setStatus(QStringLiteral("Your device meets the requirements of your organisation."));
             h.setChecks(compliantChecks());
         },
         {}},
    };
    return list;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTextStream out(stdout);
    if (argc != 2) {
        out << "usage: halden-window-shots <output folder>\n";
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(folder.path());

    halden::test::LogoBundle logo;
    for (const Shot &shot : shots()) {
        halden::window::HelperOptions options;
        options.hostname = QStringLiteral("Annas-MacBook-Pro");
        Helper helper(options);
        shot.prepare(helper);
        halden::test::ShownWindow shown(helper, logo.bundle());
        if (!shown.window()) {
            out << "could not build the window\n";
            return 1;
        }
        if (!shot.openPopupOfRow.isEmpty()) {
            shown.settle();
            if (QObject *row = shown.find(shot.openPopupOfRow))
                row->setProperty("showPopup", true);
        }
        // Two settle rounds: the popup and the layouts need a frame to place themselves.
        shown.settle();
        const QString path = folder.filePath(shot.fileName);
        if (!shown.grab().save(path)) {
            out << "could not write " << path << "\n";
            return 1;
        }
        out << path << "\n";
    }
    return 0;
}
