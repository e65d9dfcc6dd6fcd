#pragma once
// Sandboxes for installer tests: a private sysroot and home, fake installer bundles whose
// helper is a small script that prints its arguments, and a capture of standard output that
// also catches the output of child processes.

#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include "StdoutCapture.h"
#include "platform/Bundle.h"
#include "platform/Settings.h"

namespace installer_test {

enum class HelperKind {
    working,       // prints "helper <tag> <args>" and exits with status 7
    holding,       // like working, but "-silent" waits until the sandbox's release file exists
    missing,       // no Halden.app resource
    notExecutable, // the helper script lacks its executable bit
    withFifo,      // the bundle holds a FIFO, which cannot be copied
    waitsForSwap,  // like working, but "-uninstall" creates swapWanted() and waits for swapDone()
};

class Sandbox {
public:
    // `infix` ends the names of the sysroot and home folders ("sysroot<infix>", "home<infix>"),
    // so their paths can hold spaces, quotes, "%" or non-ASCII letters.
    explicit Sandbox(QString infix = {});
    // Points HOME and XDG_DATA_HOME at this sandbox.
    void activate() const;
    // The installer's settings with this sandbox's sysroot.
    halden::Settings settings() const;

    QString path(const QString &relative) const { return root_.filePath(relative); }
    QString sysroot() const { return path(QStringLiteral("sysroot") + infix_); }
    QString home() const { return path(QStringLiteral("home") + infix_); }
    QString computerApplications() const { return sysroot() + QStringLiteral("/opt"); }
    QString userApplications() const { return home() + QStringLiteral("/Applications"); }
    QString computerData() const { return sysroot() + QStringLiteral("/usr/share"); }
    QString userData() const { return home() + QStringLiteral("/.local/share"); }
    QString releaseFile() const { return path(QStringLiteral("release")); }
    QString swapWanted() const { return path(QStringLiteral("swap-wanted")); }
    QString swapDone() const { return path(QStringLiteral("swap-done")); }

    // <sandbox>/installer/halden_installer.app with Resources/{Halden.app, mac-uninstaller.pkg,
    // halden.png}; the helper prints the tag "new".
    halden::Bundle makeInstallerBundle(HelperKind kind) const;
    QString installerBundlePath() const { return path(QStringLiteral("installer/halden_installer.app")); }
    // A Halden.app at `bundlePath` whose helper prints `tag`; it carries the launcher entry, the
    // icons and the metainfo named by desktopFiles(tag), each but the entry holding `tag`.
    void makeHelperBundle(const QString &bundlePath, const QString &tag, HelperKind kind) const;
    // A script at <sandbox>/opener that prints "opener <args>", appends them to
    // <sandbox>/opener.log and, when `removesMarker`, deletes the old-generation marker.
    QString makeOpener(bool removesMarker) const;
    void createMarker() const;

private:
    QTemporaryDir root_;
    QString infix_;
};

// The files, relative to a data folder, that a fake bundle tagged `tag` carries: the launcher
// entry, icons, the AppStream metainfo, and for "old" an icon size that newer bundles no longer
// carry.
QStringList desktopFiles(const QString &tag);
inline const QString desktopEntryFile = QStringLiteral("applications/com.norvik.Clearmark.desktop");

void writeFile(const QString &path, const QByteArray &content, bool executable = false);
QByteArray readFile(const QString &path);

using halden::test::StdoutCapture;

// Compares line by line; an expected line ending in "*" matches any line with that prefix.
bool linesMatch(const QStringList &actual, const QStringList &expected);

} // namespace installer_test
