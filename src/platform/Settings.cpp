#include "Settings.h"

#include "halden/settings_defaults.h"

#include "Console.h"

#include <QDir>

#include <algorithm>
#include <mutex>
#include <optional>

namespace halden {
namespace {

// The variable's value; `fallback` when it is unset or empty.
QString valueOr(const QProcessEnvironment &environment, const char *name, const QString &fallback)
{
    const QString value = environment.value(QString::fromLatin1(name));
    return value.isEmpty() ? fallback : value;
}

// A positive (or, with `zeroAllowed`, non-negative) whole number, else nothing.
std::optional<int> intValue(const QProcessEnvironment &environment, const char *name, bool zeroAllowed)
{
    bool ok = false;
    const int value = environment.value(QString::fromLatin1(name)).toInt(&ok, 0);
    if (!ok || value < 0 || (value == 0 && !zeroAllowed))
        return std::nullopt;
    return value;
}

// The rule the build applies to the built-in token: exactly 12 printable ASCII characters, so it
// can go into a request head as it is.
bool isCsrfToken(QStringView value)
{
    return value.size() == 12 &&
           std::all_of(value.begin(), value.end(), [](QChar c) { return c >= u'!' && c <= u'~'; });
}

QString csrfTokenFrom(const QProcessEnvironment &environment)
{
    const QString override = environment.value(QStringLiteral("HALDEN_CSRF_TOKEN"));
    if (override.isEmpty() || isCsrfToken(override))
        return override.isEmpty() ? QString::fromLatin1(defaults::csrfToken) : override;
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

Settings Settings::fromEnvironment(const QProcessEnvironment &environment)
{
    Settings settings = defaults();
    settings.csrfToken = csrfTokenFrom(environment);
    settings.entraClientId = valueOr(environment, "HALDEN_ENTRA_CLIENT_ID", settings.entraClientId);
    const QString login = environment.value(QStringLiteral("HALDEN_LOGIN_URL"));
    if (!login.isEmpty())
        settings.loginBaseURL = QUrl(login);
    settings.drsHost = valueOr(environment, "HALDEN_DRS_HOST", settings.drsHost);
    settings.defaultIngressURL =
        valueOr(environment, "HALDEN_DEFAULT_INGRESS_URL", settings.defaultIngressURL);
    settings.webHost = valueOr(environment, "HALDEN_WEB_HOST", settings.webHost);
    if (const auto seconds = intValue(environment, "HALDEN_SIGNIN_TIMEOUT_SECONDS", false))
        settings.signInTimeout = std::chrono::seconds(*seconds);
    settings.scutilPath = valueOr(environment, "HALDEN_SCUTIL", settings.scutilPath);
    settings.sysroot = environment.value(QStringLiteral("HALDEN_SYSROOT"));
    settings.serviceManager = valueOr(environment, "HALDEN_SERVICE_MANAGER", settings.serviceManager);
    if (const auto delay = intValue(environment, "HALDEN_UNINSTALL_DELAY_MS", true))
        settings.uninstallDelay = std::chrono::milliseconds(*delay);
    settings.colorScheme = parseColorScheme(environment.value(QStringLiteral("HALDEN_COLOR_SCHEME")));
    settings.otlpHeaders = environment.value(QStringLiteral("OTEL_EXPORTER_OTLP_HEADERS")).toUtf8();
    settings.otlpTracesHeaders =
        environment.value(QStringLiteral("OTEL_EXPORTER_OTLP_TRACES_HEADERS")).toUtf8();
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
