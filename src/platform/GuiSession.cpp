#include "GuiSession.h"

#include <QGuiApplication>

#include <cerrno>
#include <chrono>

#include <poll.h>
#include <wayland-client.h>

namespace halden {

NoInputMethodWhileBuilding::NoInputMethodWhileBuilding()
{
    if (qEnvironmentVariableIsSet("QT_IM_MODULE"))
        previous_ = qgetenv("QT_IM_MODULE");
    qputenv("QT_IM_MODULE", "none");
}

void NoInputMethodWhileBuilding::restore()
{
    if (restored_)
        return;
    restored_ = true;
    if (previous_)
        qputenv("QT_IM_MODULE", *previous_);
    else
        qunsetenv("QT_IM_MODULE");
}

namespace {

void addGlobal(void *names, wl_registry *, uint32_t, const char *interface, uint32_t)
{
    static_cast<QStringList *>(names)->append(QString::fromUtf8(interface));
}

void removeGlobal(void *, wl_registry *, uint32_t) {}

const wl_registry_listener globalsListener{addGlobal, removeGlobal};

void noteDone(void *done, wl_callback *, uint32_t)
{
    *static_cast<bool *>(done) = true;
}

const wl_callback_listener doneListener{noteDone};

// Reads and dispatches the compositor's events until `done` is set; false on an error or once
// `deadline` passed (wl_display_roundtrip would wait for ever on a compositor that stops answering).
bool dispatchUntil(wl_display *display, const bool &done, std::chrono::steady_clock::time_point deadline)
{
    while (!done) {
        if (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0)
                return false;
            continue;
        }
        wl_display_flush(display);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            wl_display_cancel_read(display);
            return false;
        }
        pollfd entry{wl_display_get_fd(display), POLLIN, 0};
        const int ready = ::poll(&entry, 1, int(left.count()));
        if (ready <= 0) {
            wl_display_cancel_read(display);
            if (ready < 0 && errno == EINTR)
                continue;
            return false;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            return false;
    }
    return true;
}

// The global interface names the compositor announces (wl_seat, xdg_wm_base, ...); empty when it
// cannot be reached or does not answer within 500 ms.
QStringList waylandGlobals()
{
    // A connection of our own to the compositor Qt uses (WAYLAND_DISPLAY): Qt 6.4 does not hand
    // its wl_display out through a public interface.
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return {};
    wl_registry *registry = wl_display_get_registry(display);
    QStringList names;
    wl_registry_add_listener(registry, &globalsListener, &names);
    // The compositor answers the sync after it announced every global.
    bool done = false;
    wl_callback *sync = wl_display_sync(display);
    wl_callback_add_listener(sync, &doneListener, &done);
    if (!dispatchUntil(display, done, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)))
        names.clear();
    wl_callback_destroy(sync);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return names;
}

} // namespace

bool windowSystemDrawsTitleBar()
{
    if (QGuiApplication::platformName() != QLatin1String("wayland"))
        return true;
    return waylandGlobals().contains(QStringLiteral("zxdg_decoration_manager_v1"));
}

} // namespace halden
