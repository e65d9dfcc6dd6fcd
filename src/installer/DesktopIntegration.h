#pragma once
// The launcher entry and icons of an installed helper bundle. The bundle carries them under
// Contents/Resources/share, laid out as an XDG data folder; they are copied into the data folder
// that goes with the Applications folder the bundle was installed into, and removed with it.
// Thread-safety: free functions without shared state; call from any thread.

#include "InstallerActions.h"

#include <QString>

namespace halden::installer {

// The data folder of a domain: <the settings' sysroot>/usr/share for the computer-wide
// Applications folder; $XDG_DATA_HOME, else ~/.local/share, for the user's. Throws
// FileSystemError when the user's folders are not known.
QString dataFolder(SearchPathDomain domain, const Settings &settings);

// The Exec value of a launcher entry that starts `program` with no arguments: the path quoted as
// one argument, with the entry format's escapes. Throws FileSystemError for a path holding
// control characters, which an entry cannot carry.
QString desktopExecValue(const QString &program);

// The files the bundle at `bundlePath` carries under Contents/Resources/share, relative to it.
// Every one of them is installed; a new file (an AppStream metainfo, say) needs only its place
// in the bundle.
QStringList carriedDesktopFiles(const QString &bundlePath);

// Copies every file the bundle carries under Contents/Resources/share into `data`, pointing the
// entries' Exec and TryExec lines at the helper of the bundle at `bundlePath`; the files are read
// from `contents` (the same bundle, reached through a checked folder). Each file is replaced
// whole: written anew and renamed over its name, so a link found there is replaced, never written
// through. The folders below `data` are made 0755 and opened without following links; a link
// among them is refused. Throws FileSystemError on the first file that cannot be written.
void installDesktopFiles(const QString &bundlePath, const QString &contents, const QString &data);

// Removes from `data` every file the bundle at `contents` carries under Contents/Resources/share;
// files already gone are fine, a link goes itself. Throws FileSystemError on the first file that
// cannot be removed.
void removeDesktopFiles(const QString &contents, const QString &data);

} // namespace halden::installer
