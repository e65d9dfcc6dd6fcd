#pragma once
// Deployment values: the CMake default, or the run-time override named beside each (see the
// README's settings table). Read afresh on every call; thread-safe.

#include <QString>
#include <QUrl>
#include <chrono>

namespace halden::settings {

QString csrfToken();     // HALDEN_CSRF_TOKEN (12 printable ASCII characters, else refused once with a line)
QString entraClientId(); // HALDEN_ENTRA_CLIENT_ID
QUrl loginBaseURL();     // HALDEN_LOGIN_URL, else "https://" + login host
QString drsHost();       // HALDEN_DRS_HOST
QString defaultIngressURL();          // HALDEN_DEFAULT_INGRESS_URL
QString webHost();                    // HALDEN_WEB_HOST
std::chrono::seconds signInTimeout(); // HALDEN_SIGNIN_TIMEOUT_SECONDS
QString scutilPath();                 // HALDEN_SCUTIL
QString sysroot();                    // HALDEN_SYSROOT ("" means "/")
QString serviceManager();             // HALDEN_SERVICE_MANAGER ("systemd" when unset)
std::chrono::milliseconds
uninstallDelay(); // HALDEN_UNINSTALL_DELAY_MS (3000): pause before "-uninstall" acts

// A fixed system path under HALDEN_SYSROOT: sysrootPath("/etc/halden.cfg").
QString sysrootPath(const QString &absolutePath);

// https://<web host><path>
QUrl makerPage(const QString &path);

} // namespace halden::settings
