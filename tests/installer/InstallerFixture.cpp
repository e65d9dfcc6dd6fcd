/*
 * Builds throw-away installer environments on disk: each Sandbox owns a temporary root holding a
 * sysroot and a home, and activate() points HOME and XDG_DATA_HOME into it for this process and
 * for any children started afterwards. makeInstallerBundle nests a helper bundle made by
 * makeHelperBundle, whose shell-script helper and data files are written through writeFile; each
 * HelperKind changes only that script, the executable bit or an extra FIFO. makeOpener and
 * createMarker prepare the opener script and the old-generation marker at the path the installer
 * computes from settings(), and linesMatch checks captured output against expected lines.
 */
#include "InstallerFixture.h"

#include "installer/InstallerActions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace installer_test {

Sandbox::Sandbox(QString infix) : infix_(std::move(infix))
{
    // Both folders exist from the start, so a test can place files in them before any install
    // runs.
    QDir().mkpath(sysroot());
    QDir().mkpath(home());
}

void Sandbox::activate() const
{
    qputenv("HOME", home().toUtf8());
    qputenv("XDG_DATA_HOME", userData().toUtf8());
}

halden::Settings Sandbox::settings() const
{
    halden::Settings settings = halden::Settings::defaults();
    settings.sysroot = sysroot();
    return settings;
}

// Every tag gets these four files; only "old" adds the 24x24 icon, so an upgrade test can look for
// a file that newer bundles do not carry.
QStringList desktopFiles(const QString &tag)
{
    QStringList files{desktopEntryFile, QStringLiteral("icons/hicolor/48x48/apps/com.norvik.Clearmark.png"),
                      QStringLiteral("icons/hicolor/scalable/apps/com.norvik.Clearmark.svg"),
                      QStringLiteral("metainfo/com.norvik.Clearmark.metainfo.xml")};
    if (tag == QLatin1String("old"))
        files.append(QStringLiteral("icons/hicolor/24x24/apps/com.norvik.Clearmark.png"));
    return files;
}

void writeFile(const QString &path, const QByteArray &content, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(content);
    file.close();
    // Gives 0644, or 0755 when executable is set; the bits are applied after closing, so they do
    // not depend on the process umask.
    QFile::Permissions permissions =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (executable)
        permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    file.setPermissions(permissions);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable or missing file reads as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Sandbox::makeHelperBundle(const QString &bundlePath, const QString &tag, HelperKind kind) const
{
    if (kind == HelperKind::missing)
        return;
    // Every kind echoes "helper <tag> <args>" and, after its optional wait, exits with status 7.
    QByteArray script = "#!/bin/sh\necho \"helper " + tag.toUtf8() + " $*\"\n";
    if (kind == HelperKind::holding)
        // Also gives up once the sandbox is gone, so a failed test leaves no process behind.
        script += "if [ \"$1\" = -silent ]; then while [ -d '" + path(QString()).toUtf8() +
                  "' ] && [ ! -e '" + releaseFile().toUtf8() + "' ]; do sleep 0.02; done; fi\n";
    if (kind == HelperKind::waitsForSwap)
        script += "if [ \"$1\" = -uninstall ]; then : > '" + swapWanted().toUtf8() +
                  "'; i=0; while [ ! -e '" + swapDone().toUtf8() +
                  "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; fi\n";
    script += "exit 7\n";
    // Only notExecutable writes the script with mode 0644.
    writeFile(bundlePath + QStringLiteral("/Contents/MacOS/halden-helper"), script,
              kind != HelperKind::notExecutable);
    writeFile(bundlePath + QStringLiteral("/Contents/Info.plist"), "<plist><dict/></plist>\n");
    const QString share = bundlePath + QStringLiteral("/Contents/Resources/share/");
    for (const QString &file : desktopFiles(tag))
        writeFile(share + file, tag.toUtf8() + '\n');
    // Overwrites the tag text written just above with the real launcher entry from the source
    // tree, so the entry is the only desktop file that does not hold the tag.
    writeFile(share + desktopEntryFile, readFile(qEnvironmentVariable("HALDEN_SOURCE_DIR") +
                                                 QStringLiteral("/resources/com.norvik.Clearmark.desktop")));
    if (kind == HelperKind::withFifo) {
        const QString fifo = bundlePath + QStringLiteral("/Contents/Resources/pipe");
        QDir().mkpath(QFileInfo(fifo).absolutePath());
        // A FIFO with mode 0600 inside Resources; a failed mkfifo fails the test.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    }
}

halden::Bundle Sandbox::makeInstallerBundle(HelperKind kind) const
{
    const QString resources = installerBundlePath() + QStringLiteral("/Contents/Resources");
    QDir().mkpath(resources);
    makeHelperBundle(resources + QStringLiteral("/Halden.app"), QStringLiteral("new"), kind);
    writeFile(resources + QStringLiteral("/mac-uninstaller.pkg"), "placeholder package\n");
    QFile::copy(qEnvironmentVariable("HALDEN_SOURCE_DIR") + QStringLiteral("/resources/halden.png"),
                resources + QStringLiteral("/halden.png"));
    return halden::Bundle::atPath(installerBundlePath());
}

QString Sandbox::makeOpener(bool removesMarker) const
{
    const QString opener = path(QStringLiteral("opener"));
    // Every call appends its arguments to opener.log, so several launches can be checked in order.
    QByteArray script = "#!/bin/sh\necho \"opener $*\"\necho \"$*\" >> '" +
                        path(QStringLiteral("opener.log")).toUtf8() + "'\n";
    // The marker path is taken from the same settings the installer uses, so the removal hits the
    // installer's own marker.
    if (removesMarker)
        script += "rm -f '" + halden::installer::oldGenerationMarkerPath(settings()).toUtf8() + "'\n";
    script += "exit 3\n";
    writeFile(opener, script, true);
    return opener;
}

void Sandbox::createMarker() const
{
    writeFile(halden::installer::oldGenerationMarkerPath(settings()), "old agent\n");
}

bool linesMatch(const QStringList &actual, const QStringList &expected)
{
    if (actual.size() != expected.size())
        return false;
    for (qsizetype i = 0; i < actual.size(); ++i) {
        const QString &want = expected[i];
        // A trailing "*" turns the comparison into a prefix match: "helper new *" matches "helper
        // new -silent", while a line without "*" must match exactly.
        const bool matches =
            want.endsWith(QLatin1Char('*')) ? actual[i].startsWith(want.chopped(1)) : actual[i] == want;
        if (!matches)
            return false;
    }
    return true;
}

} // namespace installer_test
