#pragma once
// Entry of the window application: builds the Helper state, loads the QML window and runs the
// event loop until the window is closed. Returns the event loop's exit code.

class QGuiApplication;

namespace halden::window {
int runHelperWindow(QGuiApplication &app);
} // namespace halden::window
