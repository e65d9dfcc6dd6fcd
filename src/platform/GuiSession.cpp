#include "GuiSession.h"

#include <QGuiApplication>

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

} // namespace

QStringList waylandGlobals()
{
    if (QGuiApplication::platformName() != QLatin1String("wayland"))
        return {};
    // A connection of our own to the compositor Qt uses (WAYLAND_DISPLAY): Qt 6.4 does not hand
    // its wl_display out through a public interface.
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return {};
    wl_registry *registry = wl_display_get_registry(display);
    QStringList names;
    wl_registry_add_listener(registry, &globalsListener, &names);
    if (wl_display_roundtrip(display) < 0)
        names.clear();
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return names;
}

bool windowSystemDrawsTitleBar()
{
    if (QGuiApplication::platformName() != QLatin1String("wayland"))
        return true;
    return waylandGlobals().contains(QStringLiteral("zxdg_decoration_manager_v1"));
}

} // namespace halden
