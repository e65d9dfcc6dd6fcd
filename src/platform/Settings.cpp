#include "Settings.h"

#include "halden/settings_defaults.h"

#include "Console.h"

#include <QDir>

#include <algorithm>
#include <mutex>

namespace halden {
namespace {

// The variable's value; `fallback` when it is unset or empty.
QString fromEnv(const char *name, const QString &fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : QString::fromUtf8(value);
}

} // namespace

namespace {

// The rule the build applies to the built-in token: exactly 12 printable ASCII characters, so it
// can go into a request head as it is.
bool isCsrfToken(QByteArrayView value)
{
    return value.size() == 12 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '!' && c <= '~'; });
}

QString csrfTokenFromEnvironment()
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

} // namespace

ColorScheme parseColorScheme(const QString &text)
{
    const QString value = text.trimmed().toLower();
    if (value == QLatin1String("light"))
        return ColorScheme::light;
    if (value == QLatin1String("dark"))
        return ColorScheme::dark;
    return ColorScheme::system;
}

Settings Settings::defaults()
{
    Settings settings;
    settings.csrfToken = QString::fromUtf8(halden::defaults::csrfToken);
    settings.entraClientId = QString::fromUtf8(halden::defaults::entraClientId);
    settings.loginBaseURL = QUrl(QStringLiteral("https://") + QString::fromUtf8(halden::defaults::loginHost));
    settings.drsHost = QString::fromUtf8(halden::defaults::drsHost);
    settings.defaultIngressURL = QString::fromUtf8(halden::defaults::defaultIngressURL);
    settings.webHost = QString::fromUtf8(halden::defaults::webHost);
    settings.signInTimeout = std::chrono::seconds(halden::defaults::signInTimeoutSeconds);
    settings.scutilPath = QString::fromUtf8(halden::defaults::scutilPath);
    settings.serviceManager = QStringLiteral("systemd");
    settings.uninstallDelay = std::chrono::milliseconds(3000);
    return settings;
}

Settings Settings::fromEnvironment()
{
    Settings settings = defaults();
    settings.csrfToken = csrfTokenFromEnvironment();
    settings.entraClientId = fromEnv("HALDEN_ENTRA_CLIENT_ID", settings.entraClientId);
    const QByteArray login = qgetenv("HALDEN_LOGIN_URL");
    if (!login.isEmpty())
        settings.loginBaseURL = QUrl(QString::fromUtf8(login));
    settings.drsHost = fromEnv("HALDEN_DRS_HOST", settings.drsHost);
    settings.defaultIngressURL = fromEnv("HALDEN_DEFAULT_INGRESS_URL", settings.defaultIngressURL);
    settings.webHost = fromEnv("HALDEN_WEB_HOST", settings.webHost);
    bool ok = false;
    const int signInSeconds = qEnvironmentVariableIntValue("HALDEN_SIGNIN_TIMEOUT_SECONDS", &ok);
    if (ok && signInSeconds > 0)
        settings.signInTimeout = std::chrono::seconds(signInSeconds);
    settings.scutilPath = fromEnv("HALDEN_SCUTIL", settings.scutilPath);
    settings.sysroot = qEnvironmentVariable("HALDEN_SYSROOT");
    settings.serviceManager = fromEnv("HALDEN_SERVICE_MANAGER", settings.serviceManager);
    const int delay = qEnvironmentVariableIntValue("HALDEN_UNINSTALL_DELAY_MS", &ok);
    if (ok && delay >= 0)
        settings.uninstallDelay = std::chrono::milliseconds(delay);
    settings.colorScheme = parseColorScheme(qEnvironmentVariable("HALDEN_COLOR_SCHEME"));
    settings.otlpHeaders = qgetenv("OTEL_EXPORTER_OTLP_HEADERS");
    settings.otlpTracesHeaders = qgetenv("OTEL_EXPORTER_OTLP_TRACES_HEADERS");
    return settings;
}

QString Settings::sysrootPath(const QString &absolutePath) const
{
    if (sysroot.isEmpty() || sysroot == QLatin1String("/"))
        return absolutePath;
    return QDir::cleanPath(sysroot + QLatin1Char('/') + absolutePath);
}

QUrl Settings::makerPage(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(webHost);
    url.setPath(path);
    return url;
}

} // namespace halden

namespace halden::settings {

QString csrfToken()
{
    return csrfTokenFromEnvironment();
}
QString defaultIngressURL()
{
    return Settings::fromEnvironment().defaultIngressURL;
}
QString webHost()
{
    return Settings::fromEnvironment().webHost;
}
QString scutilPath()
{
    return Settings::fromEnvironment().scutilPath;
}
QString sysroot()
{
    return Settings::fromEnvironment().sysroot;
}
QString serviceManager()
{
    return Settings::fromEnvironment().serviceManager;
}

QString sysrootPath(const QString &absolutePath)
{
    return Settings::fromEnvironment().sysrootPath(absolutePath);
}

QUrl makerPage(const QString &path)
{
    return Settings::fromEnvironment().makerPage(path);
}

} // namespace halden::settings
