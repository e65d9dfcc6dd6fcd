#include "HostFacts.h"

#include "SemVer.h"
#include "platform/Console.h"
#include "platform/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QSysInfo>

#include <optional>

namespace halden::lifecycle {
namespace {

// Strict UTF-8 decoding: nothing when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Foundation's URL-from-string accepts exactly the RFC 3986 texts, relative ones included;
// QUrl's strict mode is the same test. A line break or a space makes the text invalid.
std::optional<QUrl> parseURL(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// The configuration file names a server: an http(s) URL with a host, nothing relative.
bool isAbsoluteWebURL(const QUrl &url)
{
    const QString scheme = url.scheme();
    return (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !url.host().isEmpty();
}

// The tool answers at once; a hung tool must not freeze the window, which asks for the host
// name on the UI thread while it is being created.
constexpr int configurationToolTimeoutMs = 2000;

// One answer of the system configuration tool, or nothing.
std::optional<QString> askConfigurationTool(const QString &program, const QString &key)
{
    QProcess tool;
    tool.start(program, {QStringLiteral("--get"), key});
    if (!tool.waitForStarted(configurationToolTimeoutMs))
        return std::nullopt;
    tool.closeWriteChannel();
    if (!tool.waitForFinished(configurationToolTimeoutMs)) {
        tool.kill();
        tool.waitForFinished(configurationToolTimeoutMs);
        return std::nullopt;
    }
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    const QString answer = decodeUtf8(tool.readAllStandardOutput()).value_or(QString()).trimmed();
    if (answer.isEmpty())
        return std::nullopt;
    return answer;
}

// Every "." piece but the last, non-empty pieces only: "v1.4.2.310" -> "v1.4.2".
QString cleanVersion(const QString &text)
{
    QStringList pieces = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (!pieces.isEmpty())
        pieces.removeLast();
    return pieces.join(QLatin1Char('.'));
}

} // namespace

namespace {

QString configPath(const Settings &settings)
{
    return settings.sysrootPath(QStringLiteral("/etc/halden.cfg"));
}

// A URL and its line break fit many times over; a larger file (or a device) is not read whole.
constexpr qint64 maxConfigBytes = 4096;

// The file's text without surrounding whitespace (`echo URL > file` leaves a line break), or
// nothing when it is missing, unreadable, larger than maxConfigBytes or not UTF-8. `present`
// tells the missing file apart.
std::optional<QString> readConfigText(const Settings &settings, bool &present)
{
    QFile file(configPath(settings));
    present = file.exists();
    if (!present || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.read(maxConfigBytes + 1);
    if (bytes.size() > maxConfigBytes)
        return std::nullopt;
    std::optional<QString> text = decodeUtf8(bytes);
    if (text)
        *text = text->trimmed();
    return text;
}

} // namespace

QString readIngressURIFromConfig(const Settings &settings)
{
    bool present = false;
    return readConfigText(settings, present).value_or(QString());
}

QUrl getIngressURL(const Settings &settings)
{
    return getIngressURL(settings, Bundle::main());
}

QUrl getIngressURL(const Settings &settings, const Bundle &bundle)
{
    bool present = false;
    const std::optional<QString> configured = readConfigText(settings, present);
    if (configured) {
        if (auto url = parseURL(*configured); url && isAbsoluteWebURL(*url))
            return *url;
    }
    // An administrator who wrote the file expects it to count; say so when it does not.
    const bool ignoredFile = present && (!configured || !configured->isEmpty());
    QUrl fallback;
    QString source;
    std::optional<QUrl> fromBundle;
    if (auto value = bundle.infoString(QStringLiteral("NorvikIngressURL")))
        fromBundle = parseURL(*value);
    if (fromBundle) {
        fallback = *fromBundle;
        source = QStringLiteral("the bundle's NorvikIngressURL");
    } else {
        fallback = QUrl(settings.defaultIngressURL);
        source = QStringLiteral("the built-in default");
    }
    if (ignoredFile)
        printLine(QStringLiteral("ignoring %1: not a readable URL; using %2 %3")
                      .arg(configPath(settings), source,
                           fallback.toString(QUrl::FullyEncoded | QUrl::RemoveUserInfo)));
    return fallback;
}

QString getBundleVersion()
{
    return getBundleVersion(Bundle::main());
}

QString getBundleVersion(const Bundle &bundle)
{
    if (auto version = bundle.infoString(QStringLiteral("CFBundleVersion")))
        return QStringLiteral("v") + *version;
    return QStringLiteral("v31.3.3.7");
}

QString deviceHostname(const QString &configurationTool)
{
    std::optional<QString> name;
    for (const char *key : {"HostName", "LocalHostName", "ComputerName"}) {
        name = askConfigurationTool(configurationTool, QString::fromLatin1(key));
        if (name)
            break;
    }
    QString host = name.value_or(QSysInfo::machineHostName());
    if (host.endsWith(QLatin1String(".local"), Qt::CaseSensitive))
        host.chop(6);
    return host;
}

bool updateRequired(const QString &current, const QString &newer, const telemetry::Context &context)
{
    [[maybe_unused]] auto [span, active] = telemetry::tracer()
                                               .spanBuilder(QStringLiteral("updateRequired"))
                                               .setAttribute(QStringLiteral("current.raw"), current)
                                               .setAttribute(QStringLiteral("newer.raw"), newer)
                                               .setParent(context)
                                               .startActive();
    telemetry::SpanEnder ender(span);

    const QString currentClean = cleanVersion(current);
    span->setAttribute(QStringLiteral("current.clean"), currentClean);
    const auto currentVersion = SemVer::parse(currentClean);
    if (!currentVersion) {
        printLine(QStringLiteral("failed to parse current version number ") + current);
        return false;
    }
    span->setAttribute(QStringLiteral("current.semver"), currentVersion->canonical());

    const QString newerClean = cleanVersion(newer);
    span->setAttribute(QStringLiteral("newer.clean"), newerClean);
    const auto newerVersion = SemVer::parse(newerClean);
    if (!newerVersion) {
        printLine(QStringLiteral("failed to parse newer version number ") + newer);
        return false;
    }
    span->setAttribute(QStringLiteral("newer.semver"), newerVersion->canonical());

    const bool available = *currentVersion < *newerVersion;
    span->setAttribute(QStringLiteral("update.available"), available);
    return available;
}

QUrl traceEndpoint(const QUrl &ingress)
{
    // Encoded in and out: a decoded round trip would turn an escaped "a%2Fb" into "a/b".
    QUrl endpoint = ingress;
    QString path = endpoint.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    endpoint.setPath(path + QStringLiteral("v1/traces"), QUrl::StrictMode);
    return endpoint;
}

} // namespace halden::lifecycle
