#pragma once
// Deployment values: the CMake default, or the run-time override named beside each (see the
// README's settings table).
// `Settings` is the one value a program's entry builds from the environment and hands down; a
// test builds the one it needs. The free functions below read the environment afresh on every
// call (thread-safe) and serve the parts not yet handed a Settings value.

#include <QString>
#include <QUrl>
#include <chrono>

namespace halden {

// The window's colours: follow the desktop, or always light or dark.
enum class ColorScheme { system, light, dark };

// "light", "dark", "system" (any case); anything else, including empty, is system.
ColorScheme parseColorScheme(const QString &text);

struct Settings {
    QString csrfToken; // 12 printable ASCII characters, else the built-in one (refused once with a line)
    QString entraClientId;
    QUrl loginBaseURL;
    QString drsHost;
    QString defaultIngressURL;
    QString webHost;
    std::chrono::seconds signInTimeout{0};
    QString scutilPath;
    QString sysroot;
    QString serviceManager;
    std::chrono::milliseconds uninstallDelay{0};
    ColorScheme colorScheme = ColorScheme::system;
    // OTEL_EXPORTER_OTLP_HEADERS and OTEL_EXPORTER_OTLP_TRACES_HEADERS as given (empty: unset).
    QByteArray otlpHeaders;
    QByteArray otlpTracesHeaders;

    // A fixed system path under `sysroot`: sysrootPath("/etc/halden.cfg").
    QString sysrootPath(const QString &absolutePath) const;
    // https://<web host><path>
    QUrl makerPage(const QString &path) const;

    // The built-in defaults (the CMake cache values), no override.
    static Settings defaults();
    // defaults() with every documented environment override that is set (and valid).
    static Settings fromEnvironment();
};

} // namespace halden

namespace halden::settings {

QString csrfToken(); // HALDEN_CSRF_TOKEN (12 printable ASCII characters, else refused once with a line)
QString defaultIngressURL(); // HALDEN_DEFAULT_INGRESS_URL
QString webHost();           // HALDEN_WEB_HOST
QString scutilPath();        // HALDEN_SCUTIL
QString sysroot();           // HALDEN_SYSROOT ("" means "/")
QString serviceManager();    // HALDEN_SERVICE_MANAGER ("systemd" when unset)

// A fixed system path under HALDEN_SYSROOT: sysrootPath("/etc/halden.cfg").
QString sysrootPath(const QString &absolutePath);

// https://<web host><path>
QUrl makerPage(const QString &path);

} // namespace halden::settings
