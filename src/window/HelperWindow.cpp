#include "HelperWindow.h"

#include "AccessiblePopup.h"
#include "Helper.h"
#include "Theme.h"
#include "platform/BundleImageProvider.h"
#include "platform/GuiSession.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QWindow>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(ClearmarkPlugin)

namespace halden::window {

void setUpWindowStyle()
{
    // Qt allows the style to be chosen only once, before the first engine loads Controls.
    static const bool chosen = [] {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        return true;
    }();
    Q_UNUSED(chosen);
}

QQuickWindow *loadHelperWindow(QQmlApplicationEngine &engine, Helper &helper, ColorScheme scheme,
                               const Bundle &bundle, bool startInitRun)
{
    installAccessiblePopups();
    setThemeOptions(engine, Theme::optionsFor(scheme));
    engine.addImageProvider(QStringLiteral("bundle"), new BundleImageProvider(bundle));
    engine.setInitialProperties({
        {QStringLiteral("helper"), QVariant::fromValue(&helper)},
        {QStringLiteral("startsInitRun"), startInitRun},
        {QStringLiteral("drawsTitleBar"), !windowSystemDrawsTitleBar()},
    });
    engine.load(QUrl(QStringLiteral("qrc:/Clearmark/Main.qml")));
    const auto roots = engine.rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
}

void activateWindow(QWindow &window, const QVariantMap &platformData)
{
    // Qt's Wayland shell takes a launch's xdg-activation token from XDG_ACTIVATION_TOKEN when the
    // window is shown or asks to be activated, and clears it once used. Without the token the
    // compositor may refuse to move the focus. Cleared here too when Qt had no use for it (no
    // xdg-activation in the compositor), so programs the window opens never inherit it.
    const QString token = platformData.value(QStringLiteral("activation-token")).toString();
    const bool passesToken = !token.isEmpty() && QGuiApplication::platformName() == QLatin1String("wayland");
    if (passesToken)
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    if (window.windowStates() & Qt::WindowMinimized)
        window.showNormal();
    else
        window.show();
    window.raise();
    window.requestActivate();
    if (passesToken)
        qunsetenv("XDG_ACTIVATION_TOKEN");
}

} // namespace halden::window
