#include "StdoutCapture.h"
#include "platform/Bundle.h"
#include "platform/BundleImageProvider.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <plist/plist.h>

#include <cstdlib>

using namespace halden;

namespace {

// Built with QByteArray rather than a raw string literal: moc does not parse the latter.
const QByteArray xmlInfo =
    QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<plist version=\"1.0\">\n<dict>\n"
               "  <key>CFBundleVersion</key><string>2.4.1.87</string>\n"
               "  <key>CFBundleIdentifier</key><string>com.norvik.halden.helper</string>\n"
               "  <key>NorvikIngressURL</key><integer>42</integer>\n"
               "  <key>Flag</key><true/>\n"
               "</dict>\n</plist>\n");

QByteArray binaryInfo()
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("9.8.7.6"));
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    QByteArray result(bytes, length);
    std::free(bytes);
    plist_free(dict);
    return result;
}

QByteArray pngBytes()
{
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Creates <root>/<name>.app/Contents/{MacOS/exe, Info.plist?} and returns the bundle path.
QString makeBundle(const QString &root, const QString &name, const QByteArray &info)
{
    const QString bundle = root + QLatin1Char('/') + name + QStringLiteral(".app");
    QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS"));
    QDir().mkpath(bundle + QStringLiteral("/Contents/Resources"));
    QFile exe(bundle + QStringLiteral("/Contents/MacOS/exe"));
    exe.open(QIODevice::WriteOnly);
    if (!info.isNull()) {
        QFile plist(bundle + QStringLiteral("/Contents/Info.plist"));
        plist.open(QIODevice::WriteOnly);
        plist.write(info);
    }
    return bundle;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class BundleTest : public QObject {
    Q_OBJECT

private slots:
    void findsBundleFromExecutable_data()
    {
        QTest::addColumn<QString>("relativeExecutable");
        QTest::addColumn<bool>("valid");
        QTest::newRow("inside Contents/MacOS") << "Halden.app/Contents/MacOS/exe" << true;
        QTest::newRow("folder not named .app") << "Halden/Contents/MacOS/exe" << false;
        QTest::newRow("not under MacOS") << "Halden.app/Contents/bin/exe" << false;
        QTest::newRow("loose executable") << "exe" << false;
    }

    void findsBundleFromExecutable()
    {
        QFETCH(QString, relativeExecutable);
        QFETCH(bool, valid);
        QTemporaryDir root;
        const QString executable = root.filePath(relativeExecutable);
        QDir().mkpath(QFileInfo(executable).absolutePath());
        writeFile(executable, "x");
        const Bundle bundle = Bundle::fromExecutable(executable);
        QCOMPARE(bundle.isValid(), valid);
        if (valid)
            QCOMPARE(bundle.bundlePath(), QDir(root.filePath(QStringLiteral("Halden.app"))).canonicalPath());
    }

    void readsInfoDictionary_data()
    {
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<bool>("hasDictionary");
        QTest::addColumn<QString>("version");
        QTest::newRow("xml plist") << xmlInfo << true << "2.4.1.87";
        QTest::newRow("binary plist") << binaryInfo() << true << "9.8.7.6";
        QTest::newRow("no Info.plist") << QByteArray() << false << QString();
        QTest::newRow("not a plist") << QByteArray("hello, world") << false << QString();
        QTest::newRow("root is not a dictionary")
            << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>") << false
            << QString();
    }

    void readsInfoDictionary()
    {
        QFETCH(QByteArray, info);
        QFETCH(bool, hasDictionary);
        QFETCH(QString, version);
        QTemporaryDir root;
        const Bundle bundle = Bundle::fromExecutable(
            makeBundle(root.path(), QStringLiteral("B"), info.isEmpty() ? QByteArray() : info) +
            QStringLiteral("/Contents/MacOS/exe"));
        QVERIFY(bundle.isValid());
        QCOMPARE(bundle.hasInfoDictionary(), hasDictionary);
        QCOMPARE(bundle.infoString(QStringLiteral("CFBundleVersion")).value_or(QString()), version);
    }

    void keepsValueTypes()
    {
        QTemporaryDir root;
        const Bundle bundle = Bundle::atPath(makeBundle(root.path(), QStringLiteral("B"), xmlInfo));
        QVERIFY(!bundle.infoString(QStringLiteral("NorvikIngressURL")));
        QCOMPARE(bundle.infoValue(QStringLiteral("NorvikIngressURL"))->toInt(), 42);
        QCOMPARE(bundle.infoValue(QStringLiteral("Flag"))->typeId(), QMetaType::Bool);
        QVERIFY(!bundle.infoValue(QStringLiteral("Missing")));
    }

    void loadsImage_data()
    {
        QTest::addColumn<QString>("resource"); // what Contents/Resources/logo.png is
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("expectedLine"); // %1 = the resource's file URL
        QTest::newRow("png decodes") << "png" << true << QString();
        QTest::newRow("missing resource prints could not find")
            << "none" << false << "could not find logo in bundle";
        QTest::newRow("unopenable resource prints data provider")
            << "directory" << false << "count not create data provider for %1";
        QTest::newRow("not a png yields none silently") << "text" << false << QString();
    }

    void loadsImage()
    {
        QFETCH(QString, resource);
        QFETCH(bool, loaded);
        QFETCH(QString, expectedLine);
        QTemporaryDir root;
        const Bundle bundle = Bundle::atPath(makeBundle(root.path(), QStringLiteral("B"), xmlInfo));
        const QString path = bundle.bundlePath() + QStringLiteral("/Contents/Resources/logo.png");
        if (resource == QLatin1String("png"))
            writeFile(path, pngBytes());
        else if (resource == QLatin1String("text"))
            writeFile(path, "GIF89a not really");
        else if (resource == QLatin1String("directory"))
            QDir().mkpath(path);

        test::StdoutCapture capture;
        const auto image = loadImage(bundle, QStringLiteral("logo"));
        capture.stop();
        const QStringList lines = capture.lines();

        QCOMPARE(image.has_value(), loaded);
        if (loaded)
            QCOMPARE(image->size(), QSize(3, 2));
        const QStringList expected =
            expectedLine.isEmpty() ? QStringList{}
                                   : QStringList{expectedLine.arg(QUrl::fromLocalFile(path).toString())};
        QCOMPARE(lines, expected);
    }
};

QTEST_GUILESS_MAIN(BundleTest)
#include "tst_bundle.moc"
