#pragma once
// Loading the helper's QML window for a Helper (the program, the view tests, the screenshots).

#include "platform/Bundle.h"
#include "platform/Settings.h"

#include <QVariantMap>

class QQmlApplicationEngine;
class QQuickWindow;
class QWindow;

namespace halden::window {

class Helper;

// Chooses the Qt Quick Controls style of every window; call before the first QML engine exists.
void setUpWindowStyle();

// Loads Main.qml for `helper` into `engine`, in the colour scheme `scheme`, with the logo read
// from `bundle`. With `startInitRun` false the window only shows the state it is given (tests,
// screenshots). Returns the window, or null when it could not be built.
QQuickWindow *loadHelperWindow(QQmlApplicationEngine &engine, Helper &helper, ColorScheme scheme,
                               const Bundle &bundle = Bundle::main(), bool startInitRun = true);

// Shows the window in front with the keyboard focus, at another launch's request. The platform
// data is what that launch passed (activationPlatformData in platform/SingleInstance.h): the
// desktop's token that allows the focus to move.
void activateWindow(QWindow &window, const QVariantMap &platformData);

} // namespace halden::window
