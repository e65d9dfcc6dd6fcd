/*
 * Keeps a window's height matched to its content. The setters and the window's screen and
 * visibility signals only start a zero-interval single-shot timer, so several changes within one
 * event-loop turn lead to a single fit. Nothing is scheduled before componentComplete, which runs
 * the first fit directly. fit caps the height at the room on the screen, lowers the minimum height
 * to that room when needed, resizes, and lifts a visible window that would reach past the bottom
 * of the available area.
 */
#include "WindowSizer.h"

#include <QScreen>

#include <algorithm>
#include <cmath>

namespace halden::window {

int fittedWindowHeight(qreal content, int room, int current, bool busy)
{
    // Content heights round up, and short content is raised to the minimum: 512.3 gives 513, while
    // 200 gives 430.
    int height = std::max(minimumWindowHeight, int(std::ceil(content)));
    if (busy)
        height = std::max(height, current);
    // A room of 0 means the screen is unknown, so there is no cap. Example: content 900, room 700,
    // busy with current 650 gives max(900, 650) = 900, then min(900, 700) = 700.
    return room > 0 ? std::min(height, room) : height;
}

WindowSizer::WindowSizer(QObject *parent) : QObject(parent)
{
    pending_.setSingleShot(true);
    pending_.setInterval(0);
    connect(&pending_, &QTimer::timeout, this, &WindowSizer::fit);
}

void WindowSizer::setWindow(QWindow *window)
{
    if (window_ == window)
        return;
    // Cuts every connection from the old window, so its screen and visibility changes no longer
    // schedule fits.
    if (window_)
        disconnect(window_, nullptr, this, nullptr);
    window_ = window;
    if (window_) {
        connect(window_, &QWindow::screenChanged, this, &WindowSizer::followScreen);
        // The frame is known once the window is mapped: fit again with it.
        connect(window_, &QWindow::visibleChanged, this, &WindowSizer::scheduleFit);
    }
    // Re-attaches to the new window's screen, or to none, and schedules a fit for the new window.
    followScreen();
    Q_EMIT windowChanged();
}

void WindowSizer::setContentHeight(qreal height)
{
    if (qFuzzyCompare(contentHeight_, height))
        return;
    contentHeight_ = height;
    scheduleFit();
    Q_EMIT contentHeightChanged();
}

void WindowSizer::setBusy(bool busy)
{
    if (busy_ == busy)
        return;
    busy_ = busy;
    scheduleFit();
    Q_EMIT busyChanged();
}

void WindowSizer::componentComplete()
{
    complete_ = true;
    fit();
}

void WindowSizer::followScreen()
{
    // Drops the old screen's geometry connection before following the current screen; with no
    // window or no screen, none is made.
    disconnect(screenConnection_);
    if (window_ && window_->screen())
        screenConnection_ =
            connect(window_->screen(), &QScreen::availableGeometryChanged, this, &WindowSizer::scheduleFit);
    scheduleFit();
}

void WindowSizer::scheduleFit()
{
    // Before componentComplete, property writes from QML only store values; the first fit happens
    // in componentComplete.
    if (complete_)
        pending_.start();
}

int WindowSizer::room() const
{
    if (!window_ || !window_->screen())
        return 0;
    const QMargins frame = window_->frameMargins();
    // Example: available height 1050 with a 30 px top frame and no bottom frame leaves 1020.
    return window_->screen()->availableGeometry().height() - frame.top() - frame.bottom();
}

void WindowSizer::fit()
{
    // Stops the timer, so a direct call is not followed by a second, redundant fit from an earlier
    // schedule.
    pending_.stop();
    if (!window_)
        return;
    const int space = room();
    // On a screen shorter than 430 the minimum drops to the room, so the window is never forced
    // taller than the screen.
    window_->setMinimumHeight(space > 0 ? std::min(minimumWindowHeight, space) : minimumWindowHeight);
    const int height = fittedWindowHeight(contentHeight_, space, window_->height(), busy_);
    if (height != window_->height())
        window_->resize(window_->width(), height);

    // A window grown past the screen's bottom edge moves up, frame and all; a platform that
    // places windows itself (Wayland) reports no such position and is left alone.
    if (!window_->isVisible() || !window_->screen())
        return;
    const QRect area = window_->screen()->availableGeometry();
    const QMargins frame = window_->frameMargins();
    // QRect::bottom() is top + height - 1, hence the + 1. Example: area top 0, height 1080 (bottom
    // 1079); y 800, height 430, bottom frame 4 gives 1234 > 1080, so y becomes max(top frame, 1080
    // - 4 - 430 = 646).
    if (window_->y() + height + frame.bottom() > area.bottom() + 1)
        window_->setY(std::max(area.top() + frame.top(), area.bottom() + 1 - frame.bottom() - height));
}

} // namespace halden::window
