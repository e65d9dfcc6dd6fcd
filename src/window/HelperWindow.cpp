#include "HelperWindow.h"

#include "AccessiblePopup.h"
#include "Helper.h"
#include "platform/BundleImageProvider.h"
#include "platform/GuiSession.h"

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

QQuickWindow *loadHelperWindow(QQmlApplicationEngine &engine, Helper &helper, const Bundle &bundle,
                               bool startInitRun)
{
    installAccessiblePopups();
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
    Q_UNUSED(platformData);
    if (window.windowStates() & Qt::WindowMinimized)
        window.showNormal();
    else
        window.show();
    window.raise();
    window.requestActivate();
}

} // namespace halden::window
