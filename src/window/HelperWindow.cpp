#include "HelperWindow.h"

#include <QGuiApplication>

namespace halden::window {
// Replaced by the real window as the window library lands.
int runHelperWindow(QGuiApplication &app) { return app.exec(); }
} // namespace halden::window
