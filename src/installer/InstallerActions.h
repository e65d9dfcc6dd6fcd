#pragma once
// The installer's work: remove an older agent generation, copy the helper bundle into an
// Applications folder and let the copied helper re-register the agent service. Every action
// but runProc reports its outcome as an optional user-facing message (none = success) and
// prints a diagnostic line for each failure. All actions block the calling thread.
// Thread-safety: an InstallerActions value is immutable; use copies freely across threads.

#include "installer/SafeFiles.h"
#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/Settings.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace halden::installer {

using Message = std::optional<QString>;

// The search-path domains of the Applications folders, by their platform mask values.
enum class SearchPathDomain : int { user = 1, local = 2 };

// A program that could not be started, or that ran past its time bound and was killed;
// carries the reason.
class ProcessLaunchError final : public Error {
public:
    ProcessLaunchError(QString location, QString reason);
    QString description() const override;
    QString typeName() const override { return QStringLiteral("ProcessLaunchError"); }

private:
    QString location_;
    QString reason_;
};

// A file-system operation on a path that failed; carries the system's reason.
class FileSystemError final : public Error {
public:
    FileSystemError(QString operation, QString path, QString reason);
    QString description() const override;
    QString typeName() const override { return QStringLiteral("FileSystemError"); }

private:
    QString operation_;
    QString path_;
    QString reason_;
};

// The old-generation marker, under the settings' sysroot.
QString oldGenerationMarkerPath(const Settings &settings);
bool oldGenerationPresent(const Settings &settings);

// The platform's document opener ("/usr/bin/open" on macOS, "/usr/bin/xdg-open" elsewhere).
QString defaultOpenerLocation();

// How long the installer waits for any child. The helper's "-uninstall" pauses 3 s before its
// work and "-silent" retries a failing registration every 3 s without limit; two minutes leave
// a slow service manager plenty of attempts while a stuck child still cannot hold the installer.
inline constexpr std::chrono::milliseconds defaultChildTimeout{120000};

// The Applications folder of a domain: the computer-wide one under the settings' sysroot, the
// user's under HOME. Throws FileSystemError when the user's home folder is not known.
QString applicationsFolder(SearchPathDomain domain, const Settings &settings);

// The helper executable inside the bundle at `bundlePath`.
QString helperInBundle(const QString &bundlePath);

// Runs the program at the file-system path `program` with the installer's own standard output
// and error, and returns once it has exited; its exit status is not examined. Throws
// ProcessLaunchError when the program cannot be started, or when it has not exited within
// `timeout` (it is then killed).
void runProc(const QString &program, const std::optional<QStringList> &arguments = std::nullopt,
             std::chrono::milliseconds timeout = defaultChildTimeout);
// The same for a checked program: the very file that was checked runs, through its descriptor.
void runProc(const CheckedProgram &program, const std::optional<QStringList> &arguments = std::nullopt,
             std::chrono::milliseconds timeout = defaultChildTimeout);

// Copies the bundle folder `source` to `name` in `folder`, which must not exist yet: the copy is
// made in a private (0700) staging folder inside `folder` and renamed into place, so a failure
// leaves nothing at `name` and no one else sees a half-made bundle. Modes are normalised: folders
// and executables 0755, other files 0644, never setuid/setgid. A symbolic link that resolves
// outside the bundle, followed link by link, fails the copy. Throws FileSystemError.
void copyBundle(const QString &source, const CheckedFolder &folder, const QString &name);

class InstallerActions {
public:
    // `bundle` supplies the resources; `settings` the sysroot of the computer-wide folders and the
    // maker's web host; `openerLocation` is the program given the uninstaller package;
    // `childTimeout` bounds every child run.
    InstallerActions(Bundle bundle, Settings settings, QString openerLocation = defaultOpenerLocation(),
                     std::chrono::milliseconds childTimeout = defaultChildTimeout);

    Message install() const;
    Message performUninstall() const;
    // `app` is the path of the helper bundle to install.
    Message tryInstall(SearchPathDomain domain, const QString &app) const;

    const Bundle &bundle() const { return bundle_; }
    const Settings &settings() const { return settings_; }

private:
    void retireExistingCopy(SearchPathDomain domain, const CheckedFolder &folder, const QString &name) const;

    Bundle bundle_;
    Settings settings_;
    QString openerLocation_;
    std::chrono::milliseconds childTimeout_;
};

} // namespace halden::installer
