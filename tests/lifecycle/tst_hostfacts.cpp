// Configuration and host facts: updateRequired with its span, the ingress URL sources
// (temporary sysroot and bundle), the bundle version, and the host name through a fake tool.

#include "SpanCollector.h"
#include "StdoutCapture.h"
#include "lifecycle/HostFacts.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace halden;
using namespace halden::lifecycle;

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray infoPlist(const QByteArray &entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

// Answers "--get <key>" from files beside it: <key>.exit holds an exit status, <key> the output.
const QByteArray fakeTool =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "[ \"$1\" = \"--get\" ] && [ $# -eq 2 ] || exit 64\n"
    "echo \"$2\" >> \"$dir/asked\"\n"
    "if [ -f \"$dir/$2.exit\" ]; then\n"
    "  code=$(cat \"$dir/$2.exit\"); [ \"$code\" = hang ] && exec sleep 30; exit \"$code\"\n"
    "fi\n"
    "[ -f \"$dir/$2\" ] && cat \"$dir/$2\"\n"
    "exit 0\n";

QString withoutLocalSuffix(QString name)
{
    if (name.endsWith(QLatin1String(".local")))
        name.chop(6);
    return name;
}

} // namespace

class HostFactsTest : public QObject {
    Q_OBJECT

private slots:
    void updateRequired_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("newer");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("line"); // printed line, if any
        // current.clean, current.semver, newer.clean, newer.semver; "-" where not recorded
        QTest::addColumn<QStringList>("recorded");
        QTest::newRow("newer minor release")
            << "v1.4.2.310"
            << "v1.5.0.12" << true << "" << QStringList{"v1.4.2", "1.4.2", "v1.5.0", "1.5.0"};
        QTest::newRow("only build numbers differ")
            << "v1.4.2.310"
            << "v1.4.2.999" << false << "" << QStringList{"v1.4.2", "1.4.2", "v1.4.2", "1.4.2"};
        QTest::newRow("older major") << "v2.0.0.1"
                                     << "v1.9.9.1" << false << ""
                                     << QStringList{"v2.0.0", "2.0.0", "v1.9.9", "1.9.9"};
        QTest::newRow("newer pre-release") << "v1.4.2.1"
                                           << "v1.5.0-beta.1.7" << true << ""
                                           << QStringList{"v1.4.2", "1.4.2", "v1.5.0-beta.1", "1.5.0-beta.1"};
        QTest::newRow("empty pieces dropped")
            << "1..4.2.7"
            << "1.4.3.7." << true << "" << QStringList{"1.4.2", "1.4.2", "1.4.3", "1.4.3"};
        QTest::newRow("three-piece current does not parse")
            << "1.4.2"
            << "v1.5.0.1" << false << "failed to parse current version number 1.4.2"
            << QStringList{"1.4", "-", "-", "-"};
        QTest::newRow("current without dot cleans to empty")
            << "v31"
            << "v1.5.0.1" << false << "failed to parse current version number v31"
            << QStringList{"", "-", "-", "-"};
        QTest::newRow("unparseable newer after current recorded")
            << "v1.4.2.310"
            << "latest" << false << "failed to parse newer version number latest"
            << QStringList{"v1.4.2", "1.4.2", "", "-"};
    }

    void updateRequired()
    {
        QFETCH(QString, current);
        QFETCH(QString, newer);
        QFETCH(bool, result);
        QFETCH(QString, line);
        QFETCH(QStringList, recorded);
        test::SpanCollector collector;
        const auto [parent, parentContext] = telemetry::tracer().startActive(QStringLiteral("caller"), {});
        test::StdoutCapture capture;

        const bool required = lifecycle::updateRequired(current, newer, parentContext);
        capture.stop();
        QCOMPARE(required, result);

        QCOMPARE(capture.lines(), line.isEmpty() ? QStringList{} : QStringList{line});
        const auto span = collector.single(QStringLiteral("updateRequired"));
        QVERIFY(span);
        QCOMPARE(span->parentSpanId, parent->spanId());
        QCOMPARE(test::stringAttribute(*span, QStringLiteral("current.raw")), current);
        QCOMPARE(test::stringAttribute(*span, QStringLiteral("newer.raw")), newer);
        const QStringList keys{"current.clean", "current.semver", "newer.clean", "newer.semver"};
        for (int i = 0; i < keys.size(); ++i) {
            const bool present = test::attribute(span->attributes, keys[i]).has_value();
            QVERIFY2(present == (recorded[i] != QLatin1String("-")), qPrintable(keys[i]));
            if (present)
                QCOMPARE(test::stringAttribute(*span, keys[i]), recorded[i]);
        }
        const auto available = test::attribute(span->attributes, QStringLiteral("update.available"));
        QCOMPARE(available.has_value(), line.isEmpty());
        if (available)
            QCOMPARE(std::get<bool>(*available), result);
    }

    void ingressURLPrecedence_data()
    {
        QTest::addColumn<QByteArray>("config"); // null: no file; "<dir>": a folder in its place
        QTest::addColumn<QByteArray>("infoEntries");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("line"); // printed, "<cfg>" standing for the file's path; "" none
        const QByteArray bundleKey = "<key>NorvikIngressURL</key><string>https://bundle.example</string>";
        const QString toBundle = "ignoring <cfg>: not a readable URL; using the bundle's NorvikIngressURL "
                                 "https://bundle.example";
        QTest::newRow("config file wins")
            << QByteArray("https://config.example/base") << bundleKey << "https://config.example/base"
            << "";
        QTest::newRow("config written by echo: its line break is trimmed")
            << QByteArray("https://config.example\n") << bundleKey << "https://config.example"
            << "";
        QTest::newRow("config with spaces, tabs and CRLF around it is trimmed")
            << QByteArray(" \thttps://config.example/base \r\n") << bundleKey << "https://config.example/base"
            << "";
        QTest::newRow("config keeps its percent-encoding")
            << QByteArray("https://config.example/a%2Fb\n") << bundleKey << "https://config.example/a%2Fb"
            << "";
        QTest::newRow("empty config falls through silently")
            << QByteArray("") << bundleKey << "https://bundle.example"
            << "";
        QTest::newRow("config of only whitespace falls through silently")
            << QByteArray(" \n") << bundleKey << "https://bundle.example"
            << "";
        QTest::newRow("config not a URL falls through to the bundle, saying so")
            << QByteArray("https://a b\n") << bundleKey << "https://bundle.example" << toBundle;
        QTest::newRow("config not a URL falls through to the default, saying so")
            << QByteArray("https://a b") << QByteArray() << "https://default.example"
            << "ignoring <cfg>: not a readable URL; using the built-in default https://default.example";
        QTest::newRow("the line names the bundle's URL without its credentials")
            << QByteArray("https://a b")
            << QByteArray("<key>NorvikIngressURL</key><string>https://user:secret@bundle.example</string>")
            << "https://user:secret@bundle.example"
            << "ignoring <cfg>: not a readable URL; using the bundle's NorvikIngressURL "
               "https://bundle.example";
        QTest::newRow("unreadable config falls through, saying so")
            << QByteArray("<dir>") << bundleKey << "https://bundle.example" << toBundle;
        QTest::newRow("config not UTF-8 falls through, saying so")
            << QByteArray("https://\xff.example") << bundleKey << "https://bundle.example" << toBundle;
        QTest::newRow("relative text falls through, saying so")
            << QByteArray("ingress.example") << bundleKey << "https://bundle.example" << toBundle;
        QTest::newRow("a path without scheme falls through, saying so")
            << QByteArray("/ingress") << bundleKey << "https://bundle.example" << toBundle;
        QTest::newRow("another scheme falls through, saying so")
            << QByteArray("ftp://config.example/") << bundleKey << "https://bundle.example" << toBundle;
        QTest::newRow("a scheme without host falls through, saying so")
            << QByteArray("https:/config") << bundleKey << "https://bundle.example" << toBundle;
        QTest::newRow("http is accepted, in capitals too")
            << QByteArray("HTTP://config.example:8080/") << bundleKey << "http://config.example:8080/"
            << "";
        QTest::newRow("a file of 4 KiB is read")
            << "https://config.example/" + QByteArray(4096 - 24, 'a') + "\n"
            << bundleKey << "https://config.example/" + QString(4096 - 24, u'a') << "";
        QTest::newRow("a file larger than 4 KiB is not read, saying so")
            << "https://config.example/" + QByteArray(4096 - 23, 'a') + "\n"
            << bundleKey << "https://bundle.example" << toBundle;
        QTest::newRow("bundle key without config") << QByteArray() << bundleKey << "https://bundle.example"
                                                   << "";
        QTest::newRow("bundle key holding a number is skipped")
            << QByteArray() << QByteArray("<key>NorvikIngressURL</key><integer>7</integer>")
            << "https://default.example"
            << "";
        QTest::newRow("bundle key not a URL is skipped")
            << QByteArray() << QByteArray("<key>NorvikIngressURL</key><string>https://a b</string>")
            << "https://default.example"
            << "";
        QTest::newRow("nothing configured gives the default")
            << QByteArray() << QByteArray() << "https://default.example"
            << "";
    }

    void ingressURLPrecedence()
    {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, infoEntries);
        QFETCH(QString, expected);
        QFETCH(QString, line);
        QTemporaryDir root;
        const QString sysroot = root.filePath(QStringLiteral("sys root %'\u00e9"));
        Settings settings = Settings::defaults();
        settings.sysroot = sysroot;
        settings.defaultIngressURL = QStringLiteral("https://default.example");
        const QString configPath = sysroot + QStringLiteral("/etc/halden.cfg");
        if (config == "<dir>")
            QDir().mkpath(configPath);
        else if (!config.isNull())
            writeFile(configPath, config);
        const QString bundlePath = root.filePath(QStringLiteral("Halden.app"));
        writeFile(bundlePath + QStringLiteral("/Contents/Info.plist"), infoPlist(infoEntries));

        test::StdoutCapture capture;
        const QUrl url = getIngressURL(settings, Bundle::atPath(bundlePath));
        capture.stop();
        QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
        QCOMPARE(capture.lines(),
                 line.isEmpty() ? QStringList() : QStringList{QString(line).replace("<cfg>", configPath)});
        if (config != "<dir>" && !config.isNull() && !config.contains('\xff') && config.size() <= 4096)
            QCOMPARE(readIngressURIFromConfig(settings), QString::fromUtf8(config).trimmed());
    }

    void bundleVersion_data()
    {
        QTest::addColumn<QByteArray>("infoEntries");
        QTest::addColumn<QString>("expected");
        QTest::newRow("string version")
            << QByteArray("<key>CFBundleVersion</key><string>2.4.1.87</string>") << "v2.4.1.87";
        QTest::newRow("no version") << QByteArray() << "v31.3.3.7";
        QTest::newRow("version not a string")
            << QByteArray("<key>CFBundleVersion</key><integer>2</integer>") << "v31.3.3.7";
    }

    void bundleVersion()
    {
        QFETCH(QByteArray, infoEntries);
        QFETCH(QString, expected);
        QTemporaryDir root;
        writeFile(root.filePath(QStringLiteral("H.app/Contents/Info.plist")), infoPlist(infoEntries));
        QCOMPARE(getBundleVersion(Bundle::atPath(root.filePath(QStringLiteral("H.app")))), expected);
        QCOMPARE(getBundleVersion(Bundle{}), QStringLiteral("v31.3.3.7"));
    }

    void traceEndpoint_data()
    {
        QTest::addColumn<QString>("ingress");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("origin") << "https://ingress.norvik.com"
                                << "https://ingress.norvik.com/v1/traces";
        QTest::newRow("origin with slash") << "https://ingress.norvik.com/"
                                           << "https://ingress.norvik.com/v1/traces";
        QTest::newRow("path") << "https://h.example/base"
                              << "https://h.example/base/v1/traces";
        QTest::newRow("path with slash") << "https://h.example/base/"
                                         << "https://h.example/base/v1/traces";
        QTest::newRow("port and query kept") << "http://127.0.0.1:4318/p?x=1"
                                             << "http://127.0.0.1:4318/p/v1/traces?x=1";
        QTest::newRow("an escaped slash stays escaped") << "https://h.example/a%2Fb"
                                                        << "https://h.example/a%2Fb/v1/traces";
        QTest::newRow("escaped space and non-ASCII stay escaped")
            << "https://h.example/a%20b/%C3%A9"
            << "https://h.example/a%20b/%C3%A9/v1/traces";
    }

    void traceEndpoint()
    {
        QFETCH(QString, ingress);
        QFETCH(QString, endpoint);
        QCOMPARE(lifecycle::traceEndpoint(QUrl(ingress, QUrl::StrictMode)).toString(QUrl::FullyEncoded),
                 endpoint);
    }

    void deviceHostname_data()
    {
        QTest::addColumn<QByteArrayList>("answers"); // "Key=output" or "Key!status"
        QTest::addColumn<QString>("expected");       // "<machine>": the process host name
        QTest::addColumn<QStringList>("asked");
        QTest::newRow("HostName answers")
            << QByteArrayList{"HostName=work-mac\n"} << "work-mac" << QStringList{"HostName"};
        QTest::newRow("HostName unset, local host name used")
            << QByteArrayList{"HostName!1", "LocalHostName=Ada-MacBook.local\n"} << "Ada-MacBook"
            << QStringList{"HostName", "LocalHostName"};
        QTest::newRow("upper-case suffix kept")
            << QByteArrayList{"HostName=box.LOCAL"} << "box.LOCAL" << QStringList{"HostName"};
        QTest::newRow("suffix alone inside name kept")
            << QByteArrayList{"HostName=a.local.b"} << "a.local.b" << QStringList{"HostName"};
        QTest::newRow("blank answer counts as nothing")
            << QByteArrayList{"HostName= \n\t", "LocalHostName!1", "ComputerName=  Ada's Mac \r\n"}
            << "Ada's Mac" << QStringList{"HostName", "LocalHostName", "ComputerName"};
        QTest::newRow("undecodable answer counts as nothing")
            << QByteArrayList{"HostName=\xff\xfe", "LocalHostName=fallback"} << "fallback"
            << QStringList{"HostName", "LocalHostName"};
        QTest::newRow("every key failing gives the process host name")
            << QByteArrayList{"HostName!1", "LocalHostName!2", "ComputerName!1"} << "<machine>"
            << QStringList{"HostName", "LocalHostName", "ComputerName"};
        QTest::newRow("a hanging tool is given up on, the next key asked")
            << QByteArrayList{"HostName!hang", "LocalHostName=after-hang"} << "after-hang"
            << QStringList{"HostName", "LocalHostName"};
        QTest::newRow("tool missing gives the process host name")
            << QByteArrayList{"<no tool>"} << "<machine>" << QStringList{};
    }

    void deviceHostname()
    {
        QFETCH(QByteArrayList, answers);
        QFETCH(QString, expected);
        QFETCH(QStringList, asked);
        QTemporaryDir dir;
        const QString tool = dir.filePath(QStringLiteral("scutil"));
        // "<no tool>": the tool is never created.
        if (answers != QByteArrayList{"<no tool>"}) {
            writeFile(tool, fakeTool);
            QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            for (const QByteArray &answer : answers) {
                const qsizetype equals = answer.indexOf('=');
                const qsizetype bang = answer.indexOf('!');
                const qsizetype split = equals >= 0 && (bang < 0 || equals < bang) ? equals : bang;
                const QString key = QString::fromLatin1(answer.left(split));
                if (answer[split] == '!')
                    writeFile(dir.filePath(key + QStringLiteral(".exit")), answer.mid(split + 1));
                else
                    writeFile(dir.filePath(key), answer.mid(split + 1));
            }
        }
        const QString machine = withoutLocalSuffix(QSysInfo::machineHostName());
        QCOMPARE(lifecycle::deviceHostname(tool),
                 expected == QLatin1String("<machine>") ? machine : expected);
        QFile askedFile(dir.filePath(QStringLiteral("asked")));
        QCOMPARE(askedFile.open(QIODevice::ReadOnly), !asked.isEmpty());
        QCOMPARE(QString::fromUtf8(askedFile.readAll()).split(u'\n', Qt::SkipEmptyParts), asked);
    }
};

QTEST_GUILESS_MAIN(HostFactsTest)
#include "tst_hostfacts.moc"
