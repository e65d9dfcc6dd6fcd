/*
 * Test fixtures for showing the real helper window: a throw-away bundle that holds the logo, a
 * window loaded from QML for a given Helper, and helpers to find, click and grab what it shows.
 * Build a LogoBundle first and pass its bundle to ShownWindow. Check window() before using the
 * window. The state builders fill a Helper::State so that every kind of control appears.
 */
#include "WindowHarness.h"

#include "window/HelperWindow.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <queue>

namespace halden::test {

LogoBundle::LogoBundle()
{
    // dir_ is a QTemporaryDir, so the whole Halden.app folder is removed when the LogoBundle is
    // destroyed.
    const QString resources = dir_.filePath(QStringLiteral("Halden.app/Contents/Resources"));
    QDir().mkpath(resources);
    QFile::copy(QStringLiteral(HALDEN_LOGO_PNG), resources + QStringLiteral("/halden.png"));
    bundle_ = Bundle::atPath(dir_.filePath(QStringLiteral("Halden.app")));
}

ShownWindow::ShownWindow(window::Helper &helper, const Bundle &bundle, ColorScheme scheme)
{
    window::setUpWindowStyle();
    window_ = window::loadHelperWindow(engine_, helper, scheme, bundle, false);
    // A window that is not exposed within 5 s is treated like one that failed to load: window()
    // then returns null.
    if (window_ && !QTest::qWaitForWindowExposed(window_, 5000))
        window_ = nullptr;
}

QObject *ShownWindow::find(const QString &objectName) const
{
    if (!window_)
        return nullptr;
    // Breadth-first, so the match nearest the content item wins when several objects share a name.
    std::queue<QObject *> pending;
    pending.push(window_->contentItem());
    while (!pending.empty()) {
        QObject *object = pending.front();
        pending.pop();
        if (object->objectName() == objectName)
            return object;
        for (QObject *child : object->children())
            pending.push(child);
        if (auto *item = qobject_cast<QQuickItem *>(object)) {
            for (QQuickItem *child : item->childItems()) {
                // A child item whose QObject parent is this object was already queued through
                // children(). Only items parented elsewhere are added here, so no object is queued
                // twice through both trees.
                if (child->parent() != object)
                    pending.push(child);
            }
        }
    }
    return nullptr;
}

void ShownWindow::settle() const
{
    QCoreApplication::processEvents();
    if (window_) {
        // requestUpdate asks for a frame, and the 20 ms wait gives it time to render.
        window_->requestUpdate();
        QTest::qWait(20);
    }
}

void ShownWindow::click(QQuickItem *item) const
{
    // Maps the item's centre to window coordinates. For example, a 100x40 item at scene position
    // (10,20) is clicked at (60,40).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
}

QImage ShownWindow::grab() const
{
    // Settles first so that bindings changed just before are drawn in the image.
    settle();
    return window_->grabWindow();
}

agent::Check makeCheck(const QString &name, agent::CheckStatus status,
                       std::optional<agent::Remediation> remediation, std::optional<QStringList> extra)
{
    return agent::Check{agent::CheckName::fromText(name), status, std::move(remediation), std::move(extra)};
}

agent::EntraTenant makeTenant(const QString &id, const QString &name, qint64 policyId,
                              const QString &policyName)
{
    return agent::EntraTenant{id, name, policyId, policyName};
}

window::Helper::State fullWindowState(window::Helper::State state)
{
    state.isDone = true;
    state.currVersion = QStringLiteral("2.3.0");
    state.latestVersion = QStringLiteral("2.4.1");
    state.hasUpdates = window::Helper::outofdate;
    state.tenants = {makeTenant("aaaa1111", "Norvik Labs"), makeTenant("bbbb2222", "Fjord School")};
    state.selectedTenant = state.tenants.front();
    state.status = QStringLiteral("3 of 7 checks need attention");
    const agent::Remediation firewall{"t", "https://support.example.com/firewall",
                                      "How to turn on the firewall"};
    const agent::Remediation remote{"t", "https://support.example.com/remote", "Show applications"};
    state.checks = {makeCheck("antivirus", agent::CheckStatus::compliant),
                    makeCheck("firewall", agent::CheckStatus::nonCompliant, firewall),
                    makeCheck("passphrase", agent::CheckStatus::loading),
                    makeCheck("remotesoftware", agent::CheckStatus::nonCompliant, remote,
                              QStringList{"TeamViewer", "AnyDesk"})};
    return state;
}

const window::Theme &light()
{
    // Built once, on the first call, by the immediately invoked lambda. Later calls return the
    // same Theme.
    static const window::Theme theme([] {
        window::ThemeOptions options;
        options.setting = ColorScheme::light;
        return options;
    }());
    return theme;
}

} // namespace halden::test
