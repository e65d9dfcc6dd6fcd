#pragma once
// Configuration and host facts. Plain synchronous functions; each call reads its sources
// afresh. Thread-safe.

#include "platform/Bundle.h"
#include "platform/Settings.h"
#include "telemetry/Tracing.h"

#include <QString>
#include <QUrl>

namespace halden::lifecycle {

// The content of <sysroot>/etc/halden.cfg without surrounding whitespace, or "" when missing,
// unreadable or larger than 4 KiB.
QString readIngressURIFromConfig(const Settings &settings);
// Configuration file, else the bundle's "NorvikIngressURL", else the settings' default ingress URL.
// The file counts when QUrl accepts its text in strict mode as an http(s) URL with a host; the
// bundle's value when QUrl accepts it (no scheme or host test). A file that is present and not
// empty but gives no URL is reported in one line naming the source used.
QUrl getIngressURL(const Settings &settings);
QUrl getIngressURL(const Settings &settings, const Bundle &bundle);
// "v" + CFBundleVersion, else "v31.3.3.7".
QString getBundleVersion();
QString getBundleVersion(const Bundle &bundle);
// The system configuration tool's (`configurationTool`) HostName, LocalHostName, ComputerName, else the
// process host name; a trailing ".local" removed.
QString deviceHostname(const QString &configurationTool);
// Whether `newer` denotes a later release than `current` (last dot piece of each dropped,
// then Semantic Versioning 2.0.0 precedence). Opens the span "updateRequired".
bool updateRequired(const QString &current, const QString &newer, const telemetry::Context &context = {});

// The trace endpoint: `ingress` with "v1/traces" appended as path components; the ingress
// path keeps its percent-encoding.
QUrl traceEndpoint(const QUrl &ingress);

} // namespace halden::lifecycle
