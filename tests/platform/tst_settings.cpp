// The one place the programs read their deployment overrides: each variable reaches its field,
// an unusable value leaves the built-in one, and the paths and pages derived from the value.

#include "StdoutCapture.h"
#include "platform/Settings.h"

#include <QProcessEnvironment>
#include <QTest>

using halden::Settings;

namespace {

// The field a row looks at, as text.
QString field(const Settings &settings, const QString &name)
{
    // Turns one Settings member, picked by its name as a string, into text so that a single
    // QCOMPARE can check any field whatever its type: durations as their count(), the colour
    // scheme as its integer, the header byte arrays decoded as UTF-8. An unknown name ends the run
    // through qFatal, so a misspelt row can never pass by comparing two empty strings.
    if (name == u"csrfToken")
        return settings.csrfToken;
    if (name == u"entraClientId")
        return settings.entraClientId;
    if (name == u"loginBaseURL")
        return settings.loginBaseURL.toString();
    if (name == u"drsHost")
        return settings.drsHost;
    if (name == u"defaultIngressURL")
        return settings.defaultIngressURL;
    if (name == u"webHost")
        return settings.webHost;
    if (name == u"signInTimeout")
        return QString::number(settings.signInTimeout.count());
    if (name == u"scutilPath")
        return settings.scutilPath;
    if (name == u"sysroot")
        return settings.sysroot;
    if (name == u"serviceManager")
        return settings.serviceManager;
    if (name == u"uninstallDelay")
        return QString::number(settings.uninstallDelay.count());
    if (name == u"colorScheme")
        return QString::number(int(settings.colorScheme));
    if (name == u"otlpHeaders")
        return QString::fromUtf8(settings.otlpHeaders);
    if (name == u"otlpTracesHeaders")
        return QString::fromUtf8(settings.otlpTracesHeaders);
    qFatal("no field %s", qPrintable(name));
}

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT

private slots:
    // Each row puts one variable into an otherwise empty environment and names the field it must
    // reach; a "<default>" row is a value fromEnvironment must reject, leaving the built-in value
    // in place.
    void overrideReachesItsField_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected"); // "<default>": as Settings::defaults() has it

        QTest::newRow("token") << "HALDEN_CSRF_TOKEN"
                               << "abcdefghijkl"
                               << "csrfToken"
                               << "abcdefghijkl";
        // A value containing CR LF is rejected as a whole rather than trimmed; this is also the
        // only kind of row for which the test expects a printed line.
        QTest::newRow("token with a line break is refused") << "HALDEN_CSRF_TOKEN"
                                                            << "abcdef\r\nX-a: b"
                                                            << "csrfToken"
                                                            << "<default>";
        QTest::newRow("client id") << "HALDEN_ENTRA_CLIENT_ID"
                                   << "c1"
                                   << "entraClientId"
                                   << "c1";
        QTest::newRow("login URL, non-ASCII path")
            << "HALDEN_LOGIN_URL" << QStringLiteral("http://127.0.0.1:9/ä b") << "loginBaseURL"
            << QStringLiteral("http://127.0.0.1:9/ä b");
        QTest::newRow("DRS host") << "HALDEN_DRS_HOST"
                                  << "drs.test"
                                  << "drsHost"
                                  << "drs.test";
        QTest::newRow("default ingress") << "HALDEN_DEFAULT_INGRESS_URL"
                                         << "https://in.test/"
                                         << "defaultIngressURL"
                                         << "https://in.test/";
        QTest::newRow("web host") << "HALDEN_WEB_HOST"
                                  << "web.test"
                                  << "webHost"
                                  << "web.test";
        QTest::newRow("sign-in time-out") << "HALDEN_SIGNIN_TIMEOUT_SECONDS"
                                          << "20"
                                          << "signInTimeout"
                                          << "20";
        // A zero time-out is unusable, while the uninstall-delay row below keeps a zero delay, so
        // the two fields have different lower bounds.
        QTest::newRow("sign-in time-out of 0 is unusable") << "HALDEN_SIGNIN_TIMEOUT_SECONDS"
                                                           << "0"
                                                           << "signInTimeout"
                                                           << "<default>";
        // Text that is not a number falls back as well, instead of being read as 0.
        QTest::newRow("sign-in time-out not a number") << "HALDEN_SIGNIN_TIMEOUT_SECONDS"
                                                       << "soon"
                                                       << "signInTimeout"
                                                       << "<default>";
        QTest::newRow("configuration tool, path with spaces and quotes") << "HALDEN_SCUTIL"
                                                                         << "/opt/a 'b\"/scutil"
                                                                         << "scutilPath"
                                                                         << "/opt/a 'b\"/scutil";
        QTest::newRow("sysroot") << "HALDEN_SYSROOT"
                                 << "/tmp/root"
                                 << "sysroot"
                                 << "/tmp/root";
        QTest::newRow("service manager") << "HALDEN_SERVICE_MANAGER"
                                         << "directory:/tmp/s"
                                         << "serviceManager"
                                         << "directory:/tmp/s";
        QTest::newRow("uninstall delay of 0 counts") << "HALDEN_UNINSTALL_DELAY_MS"
                                                     << "0"
                                                     << "uninstallDelay"
                                                     << "0";
        // A negative delay is rejected, so only zero and above are accepted for this field.
        QTest::newRow("negative uninstall delay is unusable") << "HALDEN_UNINSTALL_DELAY_MS"
                                                              << "-5"
                                                              << "uninstallDelay"
                                                              << "<default>";
        // "Dark" with a capital D still selects ColorScheme::dark, so the scheme name is matched
        // in any case.
        QTest::newRow("colour scheme, any case")
            << "HALDEN_COLOR_SCHEME"
            << "Dark"
            << "colorScheme" << QString::number(int(halden::ColorScheme::dark));
        QTest::newRow("OTLP headers") << "OTEL_EXPORTER_OTLP_HEADERS"
                                      << "api-key=k"
                                      << "otlpHeaders"
                                      << "api-key=k";
        QTest::newRow("OTLP trace headers") << "OTEL_EXPORTER_OTLP_TRACES_HEADERS"
                                            << "t=1"
                                            << "otlpTracesHeaders"
                                            << "t=1";
        // An empty value counts as the variable being absent, so the service manager keeps its
        // built-in value instead of becoming empty.
        QTest::newRow("an empty value is unset") << "HALDEN_SERVICE_MANAGER"
                                                 << ""
                                                 << "serviceManager"
                                                 << "<default>";
    }
    void overrideReachesItsField()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        // A fresh QProcessEnvironment holds only this one variable, so nothing from the real
        // process environment can reach Settings.
        QProcessEnvironment environment;
        environment.insert(variable, value);
        // The capture is stopped before any QCOMPARE, so lines() holds only what fromEnvironment
        // printed and none of the test's own output.
        halden::test::StdoutCapture capture;
        const Settings settings = Settings::fromEnvironment(environment);
        capture.stop();
        // For a "<default>" row the expected text is the same field read from
        // Settings::defaults(); for example the "soon" time-out row expects whatever time-out
        // defaults() holds, so built-in values are written down in one place only.
        QCOMPARE(::field(settings, field),
                 expected == u"<default>" ? ::field(Settings::defaults(), field) : expected);
        // Only a refused token is said, in one line that does not repeat the value.
        const bool refused = variable == u"HALDEN_CSRF_TOKEN" && expected == u"<default>";
        // The expected line names the variable but never the rejected value, so the CR LF text
        // does not reach stdout; every accepted value must print nothing.
        QCOMPARE(capture.lines(), refused
                                      ? QStringList{QStringLiteral("HALDEN_CSRF_TOKEN refused: it must be 12 "
                                                                   "printable ASCII characters; using the "
                                                                   "built-in token")}
                                      : QStringList());
    }

    // Nothing set: the built-in values, and nothing else of the process's environment counts.
    void emptyEnvironmentGivesTheDefaults()
    {
        const Settings read = Settings::fromEnvironment(QProcessEnvironment());
        const Settings builtIn = Settings::defaults();
        for (const char *name :
             {"csrfToken", "entraClientId", "loginBaseURL", "drsHost", "defaultIngressURL", "webHost",
              "signInTimeout", "scutilPath", "sysroot", "serviceManager", "uninstallDelay", "colorScheme"})
            QCOMPARE(field(read, QString::fromLatin1(name)), field(builtIn, QString::fromLatin1(name)));
        // Two built-in values are pinned down here by value: the service manager "systemd" and an
        // uninstall delay count of 3000.
        QCOMPARE(builtIn.serviceManager, QStringLiteral("systemd"));
        QCOMPARE(builtIn.uninstallDelay.count(), 3000);
    }

    // sysrootPath puts the sysroot in front of an absolute path: an empty sysroot and "/" both
    // leave "/etc/halden.cfg" as it is, and "/tmp/r/" gives "/tmp/r/etc/halden.cfg" with no
    // doubled slash.
    void sysrootPath_data()
    {
        QTest::addColumn<QString>("sysroot");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no sysroot") << ""
                                    << "/etc/halden.cfg";
        QTest::newRow("the root itself") << "/"
                                         << "/etc/halden.cfg";
        QTest::newRow("a folder with spaces and non-ASCII")
            << QStringLiteral("/tmp/sys root é") << QStringLiteral("/tmp/sys root é/etc/halden.cfg");
        QTest::newRow("a trailing slash") << "/tmp/r/"
                                          << "/tmp/r/etc/halden.cfg";
    }
    void sysrootPath()
    {
        QFETCH(QString, sysroot);
        QFETCH(QString, expected);
        // Starting from the defaults means the sysroot is the only thing that changes between
        // rows.
        Settings settings = Settings::defaults();
        settings.sysroot = sysroot;
        QCOMPARE(settings.sysrootPath(QStringLiteral("/etc/halden.cfg")), expected);
    }

    void makerPageIsOnTheWebHost()
    {
        Settings settings = Settings::defaults();
        settings.webHost = QStringLiteral("web.test");
        QCOMPARE(settings.makerPage(QStringLiteral("/add-entra-tenant")).toString(),
                 QStringLiteral("https://web.test/add-entra-tenant"));
    }
};

QTEST_GUILESS_MAIN(SettingsTest)
#include "tst_settings.moc"
