#include "OtlpHttpExporter.h"
#include "SpanProcessor.h"
#include "Tracing.h"

#include "halden/settings_defaults.h"
#include "platform/Bundle.h"
#include "platform/Console.h"

#include <QSysInfo>

namespace halden::telemetry {

namespace {

// The shutdown action's whole flush, retries included.
constexpr std::chrono::milliseconds finalFlushTimeout{2000};

// OpenTelemetry's host.arch values.
QString hostArch()
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("x86_64"))
        return QStringLiteral("amd64");
    if (arch == QLatin1String("i386"))
        return QStringLiteral("x86");
    if (arch == QLatin1String("power64"))
        return QStringLiteral("ppc64");
    return arch; // arm64, arm, s390x already match
}

} // namespace

Resource Resource::defaultResource()
{
    const QString kernel = QSysInfo::kernelType();
    const bool isDarwin = kernel == QLatin1String("darwin");
    const QString serviceVersion = Bundle::main()
                                       .infoString(QStringLiteral("CFBundleShortVersionString"))
                                       .value_or(QString::fromLatin1(defaults::projectVersion));
    return Resource{{
        {QStringLiteral("service.name"), QStringLiteral("com.norvik.halden.helper")},
        {QStringLiteral("service.version"), serviceVersion},
        {QStringLiteral("telemetry.sdk.name"), QStringLiteral("halden-telemetry")},
        {QStringLiteral("telemetry.sdk.language"), QStringLiteral("cpp")},
        {QStringLiteral("telemetry.sdk.version"), QString::fromLatin1(defaults::projectVersion)},
        {QStringLiteral("os.type"), kernel},
        {QStringLiteral("os.description"), QSysInfo::prettyProductName()},
        {QStringLiteral("os.version"), isDarwin ? QSysInfo::productVersion() : QSysInfo::kernelVersion()},
        {QStringLiteral("host.name"), QSysInfo::machineHostName()},
        {QStringLiteral("host.arch"), hostArch()},
    }};
}

std::function<void()> setupTelemetry(const QUrl &endpoint, HeaderList headers)
{
    // Encoded, so the line names exactly the URL requests go to (a%2Fb stays a%2Fb); the endpoint
    // may carry credentials (user:password@host), which are never printed.
    printLine(QStringLiteral("sending telemetry to ") +
              endpoint.toString(QUrl::FullyEncoded | QUrl::RemoveUserInfo));
    const InstrumentationScope scope{tracer().name(), tracer().version()};
    const Resource resource = Resource::defaultResource();
    auto exporter = std::make_unique<OtlpHttpExporter>(OtlpHttpOptions{
        .endpoint = endpoint,
        .headers = std::move(headers),
        .timeout = std::chrono::seconds(10),
    });
    // Owned by the processor, which the shutdown action keeps alive through the provider.
    OtlpHttpExporter *const finalExporter = exporter.get();
    auto processor = std::make_shared<BatchSpanProcessor>(std::move(exporter), resource, scope);
    auto provider = std::make_shared<TracerProvider>(processor, resource);
    setTracerProvider(provider);
    // The HTTP-client instrumentation lives in HttpClient and consults NetworkIntrumentationFilter.

    return [provider, finalExporter, done = std::make_shared<std::once_flag>()] {
        std::call_once(*done, [&] {
            using namespace std::chrono;
            // An exiting program (an installer run, a closed window) does not wait for an
            // unreachable ingress: one try per connection, the whole flush bounded.
            finalExporter->beginFinalFlush();
            const auto deadline = steady_clock::now() + finalFlushTimeout;
            provider->forceFlush(finalFlushTimeout);
            provider->shutdown(
                std::max(milliseconds(0), duration_cast<milliseconds>(deadline - steady_clock::now())));
        });
    };
}

} // namespace halden::telemetry
