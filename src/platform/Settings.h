#pragma once
// Deployment values: the CMake default, or the run-time override named beside each (see the
// README's settings table).
// `Settings` is the one value a program's entry builds from the environment and hands down; a
// test builds the one it needs. Nothing else reads these variables.

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>
#include <chrono>

namespace halden {

// The window's colours: follow the desktop, or always light or dark.
enum class ColorScheme { system, light, dark };

// "light", "dark", "system" (any case); anything else, including empty, is system.
ColorScheme parseColorScheme(const QString &text);

struct Settings {
    // Each with the environment variable that overrides it.
    // HALDEN_CSRF_TOKEN: 12 printable ASCII characters, else the built-in one (refused once with a line).
    QString csrfToken;
    QString entraClientId;                       // HALDEN_ENTRA_CLIENT_ID
    QUrl loginBaseURL;                           // HALDEN_LOGIN_URL, else "https://" + login host
    QString drsHost;                             // HALDEN_DRS_HOST
    QString defaultIngressURL;                   // HALDEN_DEFAULT_INGRESS_URL
    QString webHost;                             // HALDEN_WEB_HOST
    std::chrono::seconds signInTimeout{0};       // HALDEN_SIGNIN_TIMEOUT_SECONDS (> 0)
    QString scutilPath;                          // HALDEN_SCUTIL
    QString sysroot;                             // HALDEN_SYSROOT ("" means "/")
    QString serviceManager;                      // HALDEN_SERVICE_MANAGER ("systemd", "directory:<folder>")
    std::chrono::milliseconds uninstallDelay{0}; // HALDEN_UNINSTALL_DELAY_MS: pause before "-uninstall" acts
    ColorScheme colorScheme = ColorScheme::system; // HALDEN_COLOR_SCHEME
    // OTEL_EXPORTER_OTLP_HEADERS and OTEL_EXPORTER_OTLP_TRACES_HEADERS as given (empty: unset).
    QByteArray otlpHeaders;
    QByteArray otlpTracesHeaders;

    // A fixed system path under `sysroot`: sysrootPath("/etc/halden.cfg").
    QString sysrootPath(const QString &absolutePath) const;
    // https://<web host><path>
    QUrl makerPage(const QString &path) const;

    // The built-in defaults (the CMake cache values), no override.
    static Settings defaults();
    // defaults() with every documented override in `environment` that is set (and valid): the
    // process's own, or the one a child program would be started with.
    static Settings
    fromEnvironment(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
};

} // namespace halden
