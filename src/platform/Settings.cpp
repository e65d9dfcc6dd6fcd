#include "Settings.h"

#include "halden/settings_defaults.h"

#include "Console.h"

#include <QDir>

#include <algorithm>
#include <mutex>

namespace halden::settings {
namespace {
QString fromEnv(const char *name, const char *fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(value);
}
} // namespace

// The rule the build applies to the built-in token: exactly 12 printable ASCII characters, so it
// can go into a request head as it is.
bool isCsrfToken(QByteArrayView value)
{
    return value.size() == 12 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '!' && c <= '~'; });
}

QString csrfToken()
{
    const QByteArray override = qgetenv("HALDEN_CSRF_TOKEN");
    if (override.isEmpty() || isCsrfToken(override))
        return QString::fromUtf8(override.isEmpty() ? QByteArray(defaults::csrfToken) : override);
    static std::once_flag refused;
    std::call_once(refused, [] {
        printLine(QStringLiteral("HALDEN_CSRF_TOKEN refused: it must be 12 printable ASCII characters; "
                                 "using the built-in token"));
    });
    return QString::fromLatin1(defaults::csrfToken);
}
QString entraClientId()
{
    return fromEnv("HALDEN_ENTRA_CLIENT_ID", defaults::entraClientId);
}

QUrl loginBaseURL()
{
    const QByteArray override = qgetenv("HALDEN_LOGIN_URL");
    if (!override.isEmpty())
        return QUrl(QString::fromUtf8(override));
    return QUrl(QStringLiteral("https://") + QString::fromUtf8(defaults::loginHost));
}

QString drsHost()
{
    return fromEnv("HALDEN_DRS_HOST", defaults::drsHost);
}
QString defaultIngressURL()
{
    return fromEnv("HALDEN_DEFAULT_INGRESS_URL", defaults::defaultIngressURL);
}
QString webHost()
{
    return fromEnv("HALDEN_WEB_HOST", defaults::webHost);
}

std::chrono::seconds signInTimeout()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("HALDEN_SIGNIN_TIMEOUT_SECONDS", &ok);
    return std::chrono::seconds(ok && value > 0 ? value : defaults::signInTimeoutSeconds);
}

QString scutilPath()
{
    return fromEnv("HALDEN_SCUTIL", defaults::scutilPath);
}
QString sysroot()
{
    return qEnvironmentVariable("HALDEN_SYSROOT");
}
QString serviceManager()
{
    return fromEnv("HALDEN_SERVICE_MANAGER", "systemd");
}

std::chrono::milliseconds uninstallDelay()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("HALDEN_UNINSTALL_DELAY_MS", &ok);
    return std::chrono::milliseconds(ok && value >= 0 ? value : 3000);
}

QString sysrootPath(const QString &absolutePath)
{
    const QString root = sysroot();
    if (root.isEmpty() || root == QLatin1String("/"))
        return absolutePath;
    return QDir::cleanPath(root + QLatin1Char('/') + absolutePath);
}

QUrl makerPage(const QString &path)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(webHost());
    url.setPath(path);
    return url;
}

} // namespace halden::settings
