#pragma once
// End-to-end fixture: the built programs run as child processes against halden-devstack, in a
// private folder under /tmp (short enough for the agent socket). UI thread only.

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace halden::e2e {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// <build dir>/<relative>, the build dir taken from HALDEN_TEST_BINARY_DIR.
QString builtProgram(const QString &relative);
QString helperProgram();    // Halden.app/Contents/MacOS/halden-helper
QString installerProgram(); // halden_installer.app/Contents/MacOS/halden_installer
QString devstackProgram();
QString devbrowserProgram();

// Runs the event loop until `done` holds or `limit` passes; returns `done()`.
bool waitUntil(const std::function<bool()> &done, milliseconds limit);

// One child process with its standard output kept as lines (standard error goes to the test's
// own). Killed and reaped when destroyed, whatever state it is in.
class Child {
public:
    explicit Child(QString label);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment);
    // Writes standard error to a file instead of the test's own (call before start): a file never
    // holds the child up, however much it writes.
    void writeErrorsTo(const QString &path)
    {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardErrorFile(path);
    }
    QStringList lines() const;
    // Index of the first line at or after `from` that starts with `prefix`, or -1.
    qsizetype indexOf(const QString &prefix, qsizetype from = 0) const;
    qsizetype count(const QString &prefix) const;
    bool waitForLine(const QString &prefix, milliseconds limit);
    bool waitForExit(milliseconds limit);
    bool isRunning() const { return process_.state() != QProcess::NotRunning; }
    int exitCode() const { return process_.exitCode(); }
    bool exitedNormally() const { return process_.exitStatus() == QProcess::NormalExit; }
    // SIGTERM, then SIGKILL when it has not exited within `grace`.
    void stop(milliseconds grace = 5s);
    // "<label> said:" and every line, for failure messages.
    QString transcript() const;

private:
    void collect();

    QString label_;
    QProcess process_;
    QByteArray partial_;
    QStringList lines_;
};

// One span as the development ingress received it.
struct ReceivedSpan {
    QString traceId, spanId, parentSpanId, name;
    int statusCode = 0;
    QJsonObject attributes; // values as text, strings in JSON quotes
    QStringList events;
};

// halden-devstack on a data home inside `root`, started with `arguments`.
class DevStack {
public:
    DevStack(const QString &root, QStringList arguments = {});
    // Stopped with SIGTERM, so it removes its socket and ready file.
    ~DevStack() { child_.stop(); }
    bool start(); // waits for the ready file
    QString ingressURL() const { return ingressURL_; }
    QString identityURL() const { return identityURL_; }
    QString dataHome() const { return dataHome_; }

    // GET /dev/state; an empty object when it did not answer in time.
    QJsonObject state() const;
    // "METHOD path -> status" of every request of `server` ("agent", "ingress", "identity").
    QStringList requests(const QString &server) const;
    QList<ReceivedSpan> spans() const;
    // Waits until a span named `name` has been received.
    bool waitForSpan(const QString &name, milliseconds limit) const;
    Child &process() { return child_; }

private:
    QString root_;
    QStringList arguments_;
    QString dataHome_;
    QString ingressURL_;
    QString identityURL_;
    Child child_{QStringLiteral("halden-devstack")};
};

// A private world for one program run: HOME, data home, sysroot with etc/halden.cfg naming the
// development ingress, and a directory service manager, all under one short /tmp folder.
class Sandbox {
public:
    Sandbox();
    bool isValid() const { return dir_.isValid(); }
    QString path(const QString &relative = {}) const;
    // Writes <sysroot>/etc/halden.cfg.
    void configureIngress(const QString &ingressURL) const;
    // The helper's environment against `stack`: offscreen, scripted browser, 200 ms pause before
    // "-uninstall" acts.
    QProcessEnvironment environment(const DevStack &stack) const;
    // Where the directory backend marks the agent as registered.
    QString agentRegistrationMarker() const;

private:
    QTemporaryDir dir_;
};

// Spans by name; the first one when a name occurs more than once.
const ReceivedSpan *findSpan(const QList<ReceivedSpan> &spans, const QString &name);
QList<ReceivedSpan> spansNamed(const QList<ReceivedSpan> &spans, const QString &name);

} // namespace halden::e2e
