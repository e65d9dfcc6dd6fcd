#include "InstallerActions.h"

#include "DesktopIntegration.h"
#include "platform/Console.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halden::installer {
namespace {

namespace fs = std::filesystem;

fs::path toPath(const QString &path)
{
    return fs::path(path.toStdString());
}

QString reasonOf(const std::error_code &code)
{
    return QString::fromStdString(code.message());
}

std::error_code errnoCode()
{
    return {errno, std::generic_category()};
}

// Encoded, so a space, quote, "%" or non-ASCII letter in the path reads unambiguously.
QString fileURL(const QString &path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

// Whether `link` resolves inside `root` (both absolute and lexically normal) when followed as the
// kernel would: component by component, every link met on the way expanded in place, up to
// the kernel's own limit of hops. A component that does not exist is taken as written.
bool staysInside(const fs::path &link, const fs::path &root)
{
    constexpr int maxHops = 40;
    std::error_code code;
    const fs::path target = fs::read_symlink(link, code);
    if (code || target.is_absolute())
        return false;
    std::vector<fs::path> reached; // components below `root`
    for (const fs::path &part : link.parent_path().lexically_relative(root))
        if (part != ".")
            reached.push_back(part);
    std::vector<fs::path> pending(target.begin(), target.end()); // back() is the next component
    std::reverse(pending.begin(), pending.end());
    int hops = 0;
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (reached.empty())
                return false;
            reached.pop_back();
            continue;
        }
        fs::path here = root;
        for (const fs::path &component : reached)
            here /= component;
        here /= part;
        if (!fs::is_symlink(fs::symlink_status(here, code))) {
            reached.push_back(part);
            continue;
        }
        const fs::path next = fs::read_symlink(here, code);
        if (code || next.is_absolute() || ++hops > maxHops)
            return false;
        for (auto it = next.end(); it != next.begin();)
            pending.push_back(*--it);
    }
    return true;
}

// `path` inside the staged copy `root` as the user knows it: inside the bundle `shownRoot`
// (the staging folder is reached through /proc/self/fd, which means nothing to a reader).
QString shownInside(const fs::path &path, const fs::path &root, const QString &shownRoot)
{
    const fs::path relative = path.lexically_relative(root);
    return relative.empty() || relative == "."
               ? shownRoot
               : shownRoot + QLatin1Char('/') + QString::fromStdString(relative.string());
}

// Folders and executables 0755, other files 0644: no setuid/setgid/sticky, no group or
// other write, whatever the source carried. Errors name the file inside `shownRoot`.
void normaliseModes(const fs::path &root, const QString &shownRoot)
{
    std::error_code code;
    const auto apply = [&](const fs::path &path, const fs::file_status &status) {
        if (fs::is_symlink(status))
            return;
        const bool executable = fs::is_directory(status) ||
                                (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                         fs::perms::others_exec)) != fs::perms::none;
        const fs::perms mode = executable ? fs::perms(0755) : fs::perms(0644);
        fs::permissions(path, mode, fs::perm_options::replace | fs::perm_options::nofollow, code);
        if (code && code != std::errc::operation_not_supported)
            throw FileSystemError(QStringLiteral("set the mode of"), shownInside(path, root, shownRoot),
                                  reasonOf(code));
        code.clear();
    };
    apply(root, fs::symlink_status(root));
    for (fs::recursive_directory_iterator it(root, code), end; !code && it != end; it.increment(code))
        apply(it->path(), it->symlink_status());
    if (code)
        throw FileSystemError(QStringLiteral("read"), shownRoot, reasonOf(code));
}

// Errors name the link inside `shownRoot`.
void refuseLinksLeaving(const fs::path &root, const QString &shownRoot)
{
    std::error_code code;
    for (fs::recursive_directory_iterator it(root, code), end; !code && it != end; it.increment(code)) {
        if (it->is_symlink(code) && !staysInside(it->path(), root)) {
            std::error_code ignored;
            throw FileSystemError(
                QStringLiteral("copy"), shownInside(it->path(), root, shownRoot),
                QStringLiteral("the symbolic link does not resolve inside the bundle (it points to %1)")
                    .arg(QString::fromStdString(fs::read_symlink(it->path(), ignored).string())));
        }
    }
    if (code)
        throw FileSystemError(QStringLiteral("read"), shownRoot, reasonOf(code));
}

// The launcher entry and icons go and come with the bundle; without them the bundle still works,
// so a failure here is only reported. `contents` is where the bundle's files are read.
void addDesktopFiles(SearchPathDomain domain, const Settings &settings, const QString &bundle,
                     const QString &contents)
{
    try {
        installDesktopFiles(bundle, contents, dataFolder(domain, settings));
    } catch (const Error &error) {
        printLine(QStringLiteral("failed to add the launcher entry: ") + error.textualForm());
    }
}

void dropDesktopFiles(SearchPathDomain domain, const Settings &settings, const QString &contents)
{
    try {
        removeDesktopFiles(contents, dataFolder(domain, settings));
    } catch (const Error &error) {
        printLine(QStringLiteral("failed to remove the launcher entry: ") + error.textualForm());
    }
}

constexpr qint64 maxPackageListSize = 64 * 1024 * 1024;

// The package whose dpkg file list names any of `paths` (absolute, as on the target system), or
// nothing. A list that exists but cannot be read counts as naming them: better to leave the
// computer-wide copy alone than to overwrite what the package manager keeps.
std::optional<QString> packageOwning(const QStringList &paths, const Settings &settings)
{
    const QString package = QStringLiteral(HALDEN_PACKAGE_NAME);
    QFile list(
        settings.sysrootPath(QStringLiteral("/var/lib/dpkg/info/") + package + QStringLiteral(".list")));
    if (!list.exists())
        return std::nullopt;
    if (!list.open(QIODevice::ReadOnly) || list.size() > maxPackageListSize)
        return package;
    const QList<QByteArray> owned = list.readAll().split('\n');
    for (const QString &path : paths) {
        if (owned.contains(QFile::encodeName(path)))
            return package;
    }
    return std::nullopt;
}

// What installing `app` into the computer-wide folder would write, as dpkg names it.
QStringList computerWidePaths(const QString &app)
{
#ifdef Q_OS_MACOS
    QStringList paths{QStringLiteral("/Applications/") + QFileInfo(app).fileName()};
#else
    QStringList paths{QStringLiteral("/opt/") + QFileInfo(app).fileName()};
#endif
    for (const QString &file : carriedDesktopFiles(app))
        paths.append(QStringLiteral("/usr/share/") + file);
    return paths;
}

// Creates the Applications folder, its parents as needed; the folder itself never wider than 0755.
std::error_code createApplicationsFolder(const QString &folder)
{
    std::error_code code;
    fs::create_directories(toPath(QFileInfo(folder).path()), code);
    if (!code && ::mkdir(QFile::encodeName(folder).constData(), 0755) != 0)
        code = errno == EEXIST && QFileInfo(folder).isDir() ? std::error_code() : errnoCode();
    return code;
}

} // namespace

ProcessLaunchError::ProcessLaunchError(QString location, QString reason)
    : location_(std::move(location)), reason_(std::move(reason))
{
}

QString ProcessLaunchError::description() const
{
    return QStringLiteral("The program “%1” could not be started: %2").arg(location_, reason_);
}

FileSystemError::FileSystemError(QString operation, QString path, QString reason)
    : operation_(std::move(operation)), path_(std::move(path)), reason_(std::move(reason))
{
}

QString FileSystemError::description() const
{
    return QStringLiteral("Could not %1 “%2”: %3").arg(operation_, path_, reason_);
}

QString oldGenerationMarkerPath(const Settings &settings)
{
    return settings.sysrootPath(QStringLiteral("/Library/PrivilegedHelperTools/com.norvik.halden.agent"));
}

bool oldGenerationPresent(const Settings &settings)
{
    const QFileInfo marker(oldGenerationMarkerPath(settings));
    return marker.exists() || marker.isSymLink();
}

QString helperInBundle(const QString &bundlePath)
{
    return bundlePath + QStringLiteral("/Contents/MacOS/halden-helper");
}

QString defaultOpenerLocation()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("/usr/bin/open");
#else
    return QStringLiteral("/usr/bin/xdg-open");
#endif
}

void copyBundle(const QString &source, const CheckedFolder &folder, const QString &name)
{
    const QString destination = folder.shownPath(name);
    struct stat existing {};
    if (::fstatat(folder.fd(), QFile::encodeName(name).constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        throw FileSystemError(QStringLiteral("copy to"), destination,
                              QStringLiteral("an item with the same name already exists"));

    // QTemporaryDir makes its folder 0700: nothing inside can be reached by others until the
    // rename below puts the finished bundle into place.
    QTemporaryDir staging(folder.reachedPath(QStringLiteral(".") + name + QStringLiteral("-XXXXXX")));
    if (!staging.isValid())
        throw FileSystemError(QStringLiteral("create a staging folder in"), folder.path(),
                              staging.errorString());

    const fs::path staged = toPath(staging.filePath(name));
    std::error_code code;
    fs::copy(toPath(source), staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, code);
    if (code)
        throw FileSystemError(QStringLiteral("copy"), source, reasonOf(code));
    refuseLinksLeaving(staged, source);
    normaliseModes(staged, source);
    // Never over something that appeared in the meantime; a file system without RENAME_NOREPLACE
    // still cannot rename a folder over a file or a folder that is not empty.
    const QByteArray target = QFile::encodeName(name);
    int renamed = ::renameat2(AT_FDCWD, staged.c_str(), folder.fd(), target.constData(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL)
        renamed = ::renameat(AT_FDCWD, staged.c_str(), folder.fd(), target.constData());
    if (renamed != 0)
        throw FileSystemError(QStringLiteral("move into place"), destination, reasonOf(errnoCode()));
}

QString applicationsFolder(SearchPathDomain domain, const Settings &settings)
{
    if (domain == SearchPathDomain::local) {
#ifdef Q_OS_MACOS
        return settings.sysrootPath(QStringLiteral("/Applications"));
#else
        return settings.sysrootPath(QStringLiteral("/opt"));
#endif
    }
    // Qt falls back to "/" without HOME; installing there for the user would be wrong.
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || QDir::isRelativePath(home))
        throw FileSystemError(QStringLiteral("locate"), QStringLiteral("~/Applications"),
                              QStringLiteral("HOME is not set to an absolute path"));
    return QDir::cleanPath(home + QStringLiteral("/Applications"));
}

namespace {

// `executable` is what the child executes, `shown` the program named in errors.
void runChild(const QString &executable, const QString &shown, const QStringList &arguments,
              std::chrono::milliseconds timeout)
{
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForStarted(int(timeout.count())))
        throw ProcessLaunchError(shown, process.errorString().replace(executable, shown));
    const qint64 left = std::max<qint64>(0, timeout.count() - clock.elapsed());
    if (!process.waitForFinished(int(left))) {
        process.kill();
        process.waitForFinished(-1); // SIGKILL cannot be ignored; this only reaps the child
        throw ProcessLaunchError(
            shown, QStringLiteral("still running after %1 ms; it was ended").arg(timeout.count()));
    }
}

} // namespace

void runProc(const QString &program, const std::optional<QStringList> &arguments,
             std::chrono::milliseconds timeout)
{
    runChild(program, program, arguments.value_or(QStringList{}), timeout);
}

// QProcess starts programs by path; /proc/self/fd/N names the checked descriptor in the child
// too, because QProcess leaves inherited descriptors open and this one is not close-on-exec.
void runProc(const CheckedProgram &program, const std::optional<QStringList> &arguments,
             std::chrono::milliseconds timeout)
{
    runChild(program.fd.procPath(), program.path, arguments.value_or(QStringList{}), timeout);
}

InstallerActions::InstallerActions(Bundle bundle, Settings settings, QString openerLocation,
                                   std::chrono::milliseconds childTimeout)
    : bundle_(std::move(bundle)), settings_(std::move(settings)), openerLocation_(std::move(openerLocation)),
      childTimeout_(childTimeout)
{
}

Message InstallerActions::install() const
{
    const std::optional<QString> app = bundle_.resourcePath(QStringLiteral("Halden"), QStringLiteral("app"));
    if (!app) {
        printLine(QStringLiteral("could not find resource"));
        return QStringLiteral("Installer appears corrupt");
    }
    if (oldGenerationPresent(settings_)) {
        if (Message message = performUninstall())
            return message;
    }
    if (!tryInstall(SearchPathDomain::local, *app))
        return std::nullopt;
    return tryInstall(SearchPathDomain::user, *app);
}

Message InstallerActions::performUninstall() const
{
    const std::optional<QString> package =
        bundle_.resourcePath(QStringLiteral("mac-uninstaller"), QStringLiteral("pkg"));
    if (!package) {
        printLine(QStringLiteral("could not find resource"));
        return QStringLiteral("Installer appears corrupt");
    }
    try {
        runProc(openerLocation_, QStringList{*package}, childTimeout_);
    } catch (const Error &error) {
        printLine(QStringLiteral("failed to uninstall old halden agent: ") + error.textualForm());
        return QStringLiteral("Failed to uninstall old halden agent: ") + error.textualForm();
    }
    printLine(QStringLiteral("removed old agent"));
    return std::nullopt;
}

Message InstallerActions::tryInstall(SearchPathDomain domain, const QString &app) const
{
    QString folderPath;
    try {
        folderPath = applicationsFolder(domain, settings_);
    } catch (const Error &error) {
        printLine(QStringLiteral("error fetching application url: ") + error.textualForm());
        return QStringLiteral("Failed to locate install directory");
    }

    const QString name = QFileInfo(app).fileName();
    if (domain == SearchPathDomain::local) {
        if (const std::optional<QString> package = packageOwning(computerWidePaths(app), settings_)) {
            printLine(QStringLiteral("package manager owns the copy, leaving it alone: ") +
                      fileURL(folderPath + QLatin1Char('/') + name) + QStringLiteral(" (package ") +
                      *package + QLatin1Char(')'));
            return QStringLiteral("Clearmark is managed by the package manager");
        }
    }

    if (!QFileInfo(folderPath).isDir()) {
        if (const std::error_code code = createApplicationsFolder(folderPath)) {
            const FileSystemError error(QStringLiteral("create"), folderPath, reasonOf(code));
            printLine(QStringLiteral("failed to create applications directory: ") +
                      fileURL(folderPath + QLatin1Char('/')) + QStringLiteral(" => ") + error.textualForm());
            return QStringLiteral("Failed to create applications directory");
        }
    }

    // Another user who can write to the folder could swap in their own bundle between our copy
    // and our run; everything below goes through this one checked descriptor.
    std::optional<CheckedFolder> folder;
    try {
        folder.emplace(CheckedFolder::open(folderPath, domain == SearchPathDomain::local ? RootMayOwn::yes
                                                                                         : RootMayOwn::no));
    } catch (const Error &error) {
        printLine(QStringLiteral("unsafe applications directory: ") + fileURL(folderPath + QLatin1Char('/')) +
                  QStringLiteral(" => ") + error.textualForm());
        return QStringLiteral("Unsafe applications directory");
    }

    const QString destination = folder->shownPath(name);
    printLine(QStringLiteral("applications URL: ") + fileURL(destination));

    retireExistingCopy(domain, *folder, name);

    try {
        copyBundle(app, *folder, name);
    } catch (const Error &error) {
        printLine(QStringLiteral("error copying files: ") + error.textualForm());
        return QStringLiteral("Failed to install Clearmark: ") + error.textualForm();
    }
    addDesktopFiles(domain, settings_, destination, folder->reachedPath(name));

    // Checked once and run twice from the same descriptor: a swap between the runs changes nothing.
    try {
        const std::optional<CheckedProgram> helper = openCheckedHelper(*folder, name);
        if (!helper)
            throw ProcessLaunchError(helperInBundle(destination), QStringLiteral("the program is missing"));
        runProc(*helper, QStringList{QStringLiteral("-uninstall")}, childTimeout_);
        runProc(*helper, QStringList{QStringLiteral("-silent")}, childTimeout_);
    } catch (const Error &error) {
        printLine(QStringLiteral("process failed: ") + error.textualForm());
        return QStringLiteral("Failed to enable Clearmark: ") + error.textualForm();
    }
    return std::nullopt;
}

// Retires an existing copy through its own helper; one whose helper cannot run is left alone. A
// helper that someone else could have planted is never run with our rights, and what is checked
// is what runs. Failures are not reported: the copy then fails on the existing bundle.
void InstallerActions::retireExistingCopy(SearchPathDomain domain, const CheckedFolder &folder,
                                          const QString &name) const
{
    const QString existing = folder.shownPath(name);
    std::optional<CheckedProgram> helper;
    try {
        helper = openCheckedHelper(folder, name);
    } catch (const Error &error) {
        printLine(QStringLiteral("removing the existing copy without running its helper: ") +
                  error.description());
        try {
            removeTree(folder.fd(), name, existing);
        } catch (const Error &) {
        }
        return;
    }
    if (!helper)
        return;
    try {
        runProc(*helper, QStringList{QStringLiteral("-uninstall")}, childTimeout_);
        // The old bundle names the entry and icons it brought, so they go first. A copy whose
        // helper failed the checks never gets here (its list could name any file of the data
        // folder); the folders of its share tree are not checked themselves.
        dropDesktopFiles(domain, settings_, folder.reachedPath(name));
        removeTree(folder.fd(), name, existing);
    } catch (const Error &) {
    }
}

} // namespace halden::installer
