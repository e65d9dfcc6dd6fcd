#include "E2eFixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <csignal>

namespace halden::e2e {

QString builtProgram(const QString &relative)
{
    return QDir(qEnvironmentVariable("HALDEN_TEST_BINARY_DIR")).filePath(relative);
}

QString helperProgram()
{
    return builtProgram(QStringLiteral("Halden.app/Contents/MacOS/halden-helper"));
}

QString installerProgram()
{
    return builtProgram(QStringLiteral("halden_installer.app/Contents/MacOS/halden_installer"));
}

QString devstackProgram()
{
    return builtProgram(QStringLiteral("devstack/halden-devstack"));
}

QString devbrowserProgram()
{
    return builtProgram(QStringLiteral("devstack/halden-devbrowser"));
}

bool waitUntil(const std::function<bool()> &done, milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// --- Child ---------------------------------------------------------------------------------------

Child::Child(QString label) : label_(std::move(label))
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { collect(); });
}

Child::~Child()
{
    if (isRunning()) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool Child::start(const QString &program, const QStringList &arguments,
                  const QProcessEnvironment &environment)
{
    process_.setProcessEnvironment(environment);
    process_.start(program, arguments);
    return process_.waitForStarted(10000);
}

void Child::collect()
{
    partial_ += process_.readAllStandardOutput();
    qsizetype end;
    while ((end = partial_.indexOf('\n')) >= 0) {
        lines_.append(QString::fromUtf8(partial_.left(end)));
        partial_.remove(0, end + 1);
    }
}

QStringList Child::lines() const
{
    return lines_;
}

qsizetype Child::indexOf(const QString &prefix, qsizetype from) const
{
    for (qsizetype i = from; i < lines_.size(); ++i)
        if (lines_[i].startsWith(prefix))
            return i;
    return -1;
}

qsizetype Child::count(const QString &prefix) const
{
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const QString &line) { return line.startsWith(prefix); });
}

bool Child::waitForLine(const QString &prefix, milliseconds limit)
{
    return waitUntil([&] { return indexOf(prefix) >= 0; }, limit);
}

bool Child::waitForExit(milliseconds limit)
{
    const bool exited = waitUntil([&] { return !isRunning(); }, limit);
    collect();
    return exited;
}

void Child::stop(milliseconds grace)
{
    if (!isRunning())
        return;
    process_.terminate();
    if (!waitForExit(grace)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    collect();
}

QString Child::transcript() const
{
    return label_ + QStringLiteral(" said:\n  ") + lines_.join(QStringLiteral("\n  "));
}

// --- DevStack ------------------------------------------------------------------------------------

DevStack::DevStack(const QString &root, QStringList arguments)
    : root_(root), arguments_(std::move(arguments)), dataHome_(root + QStringLiteral("/data"))
{
}

bool DevStack::start()
{
    const QString readyFile = root_ + QStringLiteral("/devstack.ready");
    QStringList arguments{QStringLiteral("--data-home"), dataHome_, QStringLiteral("--ready-file"),
                          readyFile};
    arguments += arguments_;
    if (!child_.start(devstackProgram(), arguments, QProcessEnvironment::systemEnvironment()))
        return false;
    if (!waitUntil([&] { return QFile::exists(readyFile) || !child_.isRunning(); }, 15s) ||
        !QFile::exists(readyFile))
        return false;
    QFile file(readyFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        const QString key = QString::fromUtf8(line.left(equals));
        const QString value = QString::fromUtf8(line.mid(equals + 1));
        if (key == QLatin1String("INGRESS_URL"))
            ingressURL_ = value;
        else if (key == QLatin1String("IDENTITY_URL"))
            identityURL_ = value;
    }
    return !ingressURL_.isEmpty() && !identityURL_.isEmpty();
}

QJsonObject DevStack::state() const
{
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(
        network.get(QNetworkRequest(QUrl(ingressURL_ + QStringLiteral("/dev/state")))));
    if (!waitUntil([&] { return reply->isFinished(); }, 5s))
        return {};
    return QJsonDocument::fromJson(reply->readAll()).object();
}

QStringList DevStack::requests(const QString &server) const
{
    QStringList out;
    for (const QJsonValue &entry : state().value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = entry.toObject();
        if (request.value(QStringLiteral("server")).toString() != server)
            continue;
        out.append(request.value(QStringLiteral("method")).toString() + u' ' +
                   request.value(QStringLiteral("path")).toString() + QStringLiteral(" -> ") +
                   QString::number(request.value(QStringLiteral("status")).toInt()));
    }
    return out;
}

QList<ReceivedSpan> DevStack::spans() const
{
    QList<ReceivedSpan> out;
    for (const QJsonValue &entry : state().value(QStringLiteral("spans")).toArray()) {
        const QJsonObject span = entry.toObject();
        ReceivedSpan s;
        s.traceId = span.value(QStringLiteral("traceId")).toString();
        s.spanId = span.value(QStringLiteral("spanId")).toString();
        s.parentSpanId = span.value(QStringLiteral("parentSpanId")).toString();
        s.name = span.value(QStringLiteral("name")).toString();
        s.statusCode = span.value(QStringLiteral("statusCode")).toInt();
        s.attributes = span.value(QStringLiteral("attributes")).toObject();
        for (const QJsonValue &event : span.value(QStringLiteral("events")).toArray())
            s.events.append(event.toString());
        out.append(s);
    }
    return out;
}

bool DevStack::waitForSpan(const QString &name, milliseconds limit) const
{
    return waitUntil([&] { return findSpan(spans(), name) != nullptr; }, limit);
}

// --- Sandbox -------------------------------------------------------------------------------------

Sandbox::Sandbox() : dir_(QStringLiteral("/tmp/hx-XXXXXX"))
{
    for (const char *folder : {"home", "data", "sysroot/etc", "services", "runtime"})
        QDir().mkpath(path(QString::fromLatin1(folder)));
    QFile::setPermissions(path(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString Sandbox::path(const QString &relative) const
{
    return relative.isEmpty() ? dir_.path() : dir_.filePath(relative);
}

void Sandbox::configureIngress(const QString &ingressURL) const
{
    QFile config(path(QStringLiteral("sysroot/etc/halden.cfg")));
    if (config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        config.write(ingressURL.toUtf8());
}

QProcessEnvironment Sandbox::environment(const DevStack &stack) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Windows of tests running side by side must not find each other as one session's window.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), stack.dataHome());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("home/.config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("home/.cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
    env.insert(QStringLiteral("HALDEN_SYSROOT"), path(QStringLiteral("sysroot")));
    env.insert(QStringLiteral("HALDEN_SERVICE_MANAGER"),
               QStringLiteral("directory:") + path(QStringLiteral("services")));
    env.insert(QStringLiteral("HALDEN_LOGIN_URL"), stack.identityURL());
    env.insert(QStringLiteral("HALDEN_DEFAULT_INGRESS_URL"), stack.ingressURL());
    env.insert(QStringLiteral("BROWSER"), devbrowserProgram());
    env.insert(QStringLiteral("HALDEN_UNINSTALL_DELAY_MS"), QStringLiteral("200"));
    return env;
}

QString Sandbox::agentRegistrationMarker() const
{
    return path(QStringLiteral("services/com.norvik.halden.agent.registered"));
}

const ReceivedSpan *findSpan(const QList<ReceivedSpan> &spans, const QString &name)
{
    for (const ReceivedSpan &span : spans)
        if (span.name == name)
            return &span;
    return nullptr;
}

QList<ReceivedSpan> spansNamed(const QList<ReceivedSpan> &spans, const QString &name)
{
    QList<ReceivedSpan> out;
    for (const ReceivedSpan &span : spans)
        if (span.name == name)
            out.append(span);
    return out;
}

} // namespace halden::e2e
