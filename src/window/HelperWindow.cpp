#include "HelperWindow.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(ClearmarkPlugin)

namespace halden::window {
// Replaced by the real window as the window library lands.
int runHelperWindow(QGuiApplication &app)
{
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/Clearmark/Main.qml")));
    return app.exec();
}
} // namespace halden::window
