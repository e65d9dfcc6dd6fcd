#pragma once
// What the programs need to know about the desktop session their windows run in, and one guard
// that builds the QGuiApplication safely in every session.

#include <QByteArray>
#include <QStringList>

#include <optional>

namespace halden {

// Builds the application without an input method: QT_IM_MODULE is "none" from construction until
// restore() (or destruction), then back to what it was, so the programs the windows open (the
// browser) still get the user's. Neither window has a text field. Qt 6.4's Wayland text-input
// client dereferences the seat, and a compositor without one (weston's headless backend) makes
// the first empty Text item crash the program while Main.qml loads.
class NoInputMethodWhileBuilding {
public:
    NoInputMethodWhileBuilding();
    ~NoInputMethodWhileBuilding() { restore(); }
    NoInputMethodWhileBuilding(const NoInputMethodWhileBuilding &) = delete;
    NoInputMethodWhileBuilding &operator=(const NoInputMethodWhileBuilding &) = delete;
    void restore();

private:
    std::optional<QByteArray> previous_;
    bool restored_ = false;
};

// Whether the window system draws the window's title bar. Only on Wayland can it be ours to draw:
// there a compositor that offers xdg-decoration (KWin, wlroots) draws it, and Qt asks for that;
// elsewhere (GNOME, weston) Qt's own title bar would show minimize and maximize buttons whatever
// the window's flags say. Asks the compositor on the UI thread, for 500 ms at most; one that does
// not answer by then counts as drawing none.
bool windowSystemDrawsTitleBar();

} // namespace halden
