// The floor for the helper's start-up figures: a minimal Qt Quick window with a few labels, a
// button and a progress bar, loaded the way the helper loads its window (same style, same
// engine, a compiled QML module).

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/FloorWindow/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
