#pragma once
// Shows the real Main.qml for a Helper whose state the caller sets, on whatever platform runs
// (offscreen in tests), with the logo from a throw-away bundle. Used by the window view tests
// and the screenshot tool. UI thread only.

#include "platform/Bundle.h"
#include "window/Helper.h"
#include "window/Theme.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <memory>

namespace halden::test {

// A bundle folder holding Contents/Resources/halden.png copied from the source tree.
class LogoBundle {
public:
    LogoBundle();
    const Bundle &bundle() const { return bundle_; }

private:
    QTemporaryDir dir_;
    Bundle bundle_;
};

class ShownWindow {
public:
    // Loads the window without starting the helper's start-up run and waits until it is exposed.
    ShownWindow(window::Helper &helper, const Bundle &bundle, ColorScheme scheme = ColorScheme::system);

    QQuickWindow *window() const { return window_; }
    // The first object with this objectName, searched through items and their QObject children
    // (Repeater delegates and popups live only in one of the two trees).
    QObject *find(const QString &objectName) const;
    QQuickItem *item(const QString &objectName) const { return qobject_cast<QQuickItem *>(find(objectName)); }
    // Lets bindings, layouts and a frame settle.
    void settle() const;
    // A left click in the middle of `item`.
    void click(QQuickItem *item) const;
    QImage grab() const;

private:
    QQmlApplicationEngine engine_;
    QQuickWindow *window_ = nullptr;
};

// Changes the shown state the way a flow would: `edit` gets the current state.
template <typename Edit> void change(window::Helper &helper, Edit edit)
{
    window::Helper::State state = helper.state();
    edit(state);
    helper.setState(std::move(state));
}

// Shorthands for building states.
agent::Check makeCheck(const QString &name, agent::CheckStatus status,
                       std::optional<agent::Remediation> remediation = std::nullopt,
                       std::optional<QStringList> extra = std::nullopt);
agent::EntraTenant makeTenant(const QString &id, const QString &name, qint64 policyId = 0,
                              const QString &policyName = {});

// `state` with every kind of control showing: an update, two tenants, a link, a loading row and
// the remote-access button with its applications.
window::Helper::State fullWindowState(window::Helper::State state);

// The tones the window draws in the light scheme, which the window tests run it in.
const window::Theme &light();

} // namespace halden::test
