#pragma once
// The window's height follows its content by itself, whatever the platform does with size hints
// (no window manager under Xvfb, the offscreen platform, a Wayland compositor that never resizes
// for content): at least 430, at most the room the screen has (the check rows scroll beyond it),
// and never smaller while a flow is busy, so the window does not jump while rows load. UI thread
// only.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QTimer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace halden::window {

inline constexpr int minimumWindowHeight = 430;

// The height the window should have. `content`: the content's implicit height; `room`: the
// screen's available height less the window frame (0 when unknown: no cap); `current`: the
// window's height now; while `busy` the result is never below `current` (yet never above `room`).
int fittedWindowHeight(qreal content, int room, int current, bool busy);

class WindowSizer : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    Q_PROPERTY(qreal contentHeight READ contentHeight WRITE setContentHeight NOTIFY contentHeightChanged)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)

public:
    explicit WindowSizer(QObject *parent = nullptr);

    QWindow *window() const { return window_; }
    void setWindow(QWindow *window);
    qreal contentHeight() const { return contentHeight_; }
    void setContentHeight(qreal height);
    bool busy() const { return busy_; }
    void setBusy(bool busy);

    // The room for the window's client area on its screen's available geometry; 0 when unknown.
    int room() const;
    // Sizes the window now (changes are otherwise gathered and applied once per event-loop turn,
    // so a row turning `loading` and its content shrinking count as one change).
    void fit();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void windowChanged();
    void contentHeightChanged();
    void busyChanged();

private:
    void scheduleFit();
    void followScreen();

    QPointer<QWindow> window_;
    qreal contentHeight_ = 0;
    bool busy_ = false;
    bool complete_ = false;
    QTimer pending_;
    QMetaObject::Connection screenConnection_;
};

} // namespace halden::window
