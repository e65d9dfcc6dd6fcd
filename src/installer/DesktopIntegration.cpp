#include "DesktopIntegration.h"

#include "SafeFiles.h"
#include "platform/Console.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halden::installer {
namespace {

constexpr qint64 maxDesktopFileSize = 16 * 1024 * 1024;

QString shareFolder(const QString &bundlePath)
{
    return bundlePath + QStringLiteral("/Contents/Resources/share");
}

bool hasControlCharacter(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

// A value of the entry format's string type: only the backslash needs its escape here, control
// characters having been refused.
QString escapedString(const QString &text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

// The entry with its Exec and TryExec lines replaced by the given values.
QByteArray pointedAt(const QByteArray &entry, const QByteArray &exec, const QByteArray &tryExec)
{
    QList<QByteArray> lines = entry.split('\n');
    for (QByteArray &line : lines) {
        if (line.startsWith("Exec="))
            line = "Exec=" + exec;
        else if (line.startsWith("TryExec="))
            line = "TryExec=" + tryExec;
    }
    return lines.join('\n');
}

QByteArray readCarried(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("read"), path, file.errorString());
    if (file.size() > maxDesktopFileSize)
        throw FileSystemError(QStringLiteral("read"), path, QStringLiteral("the file is too large"));
    return file.readAll();
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The data folder as given (links on its own path are the owner's choice), made when missing.
// Nothing when it is absent and `create` is false.
FileDescriptor openDataFolder(const QString &data, bool create)
{
    if (create && !QDir().mkpath(data))
        throw FileSystemError(QStringLiteral("create"), data, QStringLiteral("the folder could not be made"));
    FileDescriptor fd(::open(QFile::encodeName(data).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() && !(errno == ENOENT && !create))
        throw FileSystemError(QStringLiteral("open"), data, systemReason(errno));
    return fd;
}

// The folder holding `relative` below the data folder `dataFd` (shown as `data`), every folder on
// the way opened without following a link, and made (0755) when missing and `create`. A link on
// the way is refused: it may lead anywhere, and the folders are not ours to replace. Nothing when
// a folder is absent and `create` is false.
FileDescriptor openParentBeneath(int dataFd, const QString &data, const QString &relative, bool create)
{
    QStringList folders = relative.split(QLatin1Char('/'));
    folders.removeLast();
    QString shown = data;
    FileDescriptor parent(::fcntl(dataFd, F_DUPFD_CLOEXEC, 0));
    for (const QString &folder : folders) {
        shown += QLatin1Char('/') + folder;
        const QByteArray name = QFile::encodeName(folder);
        if (create && ::mkdirat(parent.get(), name.constData(), 0755) != 0 && errno != EEXIST)
            throw FileSystemError(QStringLiteral("create"), shown, systemReason(errno));
        FileDescriptor next(
            ::openat(parent.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (errno == ENOENT && !create)
                return {};
            struct stat status {};
            const bool link = ::fstatat(parent.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(status.st_mode);
            throw FileSystemError(QStringLiteral("open"), shown,
                                  link ? QStringLiteral("it is a symbolic link, which is never followed")
                                       : systemReason(errno));
        }
        parent = std::move(next);
    }
    return parent;
}

// Writes `content` as the file `relative` below the data folder: a new file (0644) is renamed over
// the name, so a link found there is replaced, never written through.
void writeBeneath(int dataFd, const QString &data, const QString &relative, const QByteArray &content)
{
    const QString path = data + QLatin1Char('/') + relative;
    const FileDescriptor parent = openParentBeneath(dataFd, data, relative, true);
    const QByteArray name = QFile::encodeName(relative.section(QLatin1Char('/'), -1));
    const QByteArray temporary =
        "." + name + "." + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    const auto fail = [&](int error) {
        ::unlinkat(parent.get(), temporary.constData(), 0);
        throw FileSystemError(QStringLiteral("write"), path, systemReason(error));
    };
    {
        const FileDescriptor file(::openat(parent.get(), temporary.constData(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid())
            throw FileSystemError(QStringLiteral("write"), path, systemReason(errno));
        for (qsizetype written = 0; written < content.size();) {
            const ssize_t n =
                ::write(file.get(), content.constData() + written, size_t(content.size() - written));
            if (n < 0 && errno != EINTR)
                fail(errno);
            written += std::max<ssize_t>(n, 0);
        }
        if (::fchmod(file.get(), 0644) != 0)
            fail(errno);
    }
    struct stat status {};
    if (::fstatat(parent.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode))
        printLine(QStringLiteral("replacing a symbolic link, not writing through it: ") + path);
    if (::renameat(parent.get(), temporary.constData(), parent.get(), name.constData()) != 0)
        fail(errno);
}

// Removes the file `relative` below the data folder; a link there goes itself, its target stays.
void removeBeneath(int dataFd, const QString &data, const QString &relative)
{
    const QString path = data + QLatin1Char('/') + relative;
    const FileDescriptor parent = openParentBeneath(dataFd, data, relative, false);
    if (!parent.valid())
        return;
    const QByteArray name = QFile::encodeName(relative.section(QLatin1Char('/'), -1));
    if (::unlinkat(parent.get(), name.constData(), 0) != 0 && errno != ENOENT)
        throw FileSystemError(QStringLiteral("remove"), path, systemReason(errno));
}

} // namespace

QString dataFolder(SearchPathDomain domain, const Settings &settings)
{
    if (domain == SearchPathDomain::local)
        return settings.sysrootPath(QStringLiteral("/usr/share"));
    // Relative values are invalid for the XDG variables and are ignored.
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!dataHome.isEmpty() && QDir::isAbsolutePath(dataHome))
        return QDir::cleanPath(dataHome);
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || QDir::isRelativePath(home))
        throw FileSystemError(QStringLiteral("locate"), QStringLiteral("~/.local/share"),
                              QStringLiteral("HOME is not set to an absolute path"));
    return QDir::cleanPath(home + QStringLiteral("/.local/share"));
}

QString desktopExecValue(const QString &program)
{
    if (hasControlCharacter(program))
        throw FileSystemError(QStringLiteral("name in a launcher entry"), program,
                              QStringLiteral("the path holds control characters"));
    // Quoting first (", `, $ and \ take a backslash inside the quotes; % doubles), then the
    // string escape, which doubles every backslash again.
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        else if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return escapedString(QLatin1Char('"') + quoted + QLatin1Char('"'));
}

QStringList carriedDesktopFiles(const QString &bundlePath)
{
    const QDir share(shareFolder(bundlePath));
    QStringList files;
    QDirIterator it(share.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(share.relativeFilePath(it.next()));
    files.sort();
    return files;
}

void installDesktopFiles(const QString &bundlePath, const QString &contents, const QString &data)
{
    // Checked before anything is written.
    const QString program = helperInBundle(bundlePath);
    const QByteArray exec = desktopExecValue(program).toUtf8();
    const QByteArray tryExec = escapedString(program).toUtf8();
    const FileDescriptor dataFd = openDataFolder(data, true);
    for (const QString &relative : carriedDesktopFiles(contents)) {
        QByteArray content = readCarried(shareFolder(contents) + QLatin1Char('/') + relative);
        if (relative.endsWith(QLatin1String(".desktop")))
            content = pointedAt(content, exec, tryExec);
        writeBeneath(dataFd.get(), data, relative, content);
    }
}

void removeDesktopFiles(const QString &contents, const QString &data)
{
    const FileDescriptor dataFd = openDataFolder(data, false);
    if (!dataFd.valid())
        return;
    for (const QString &relative : carriedDesktopFiles(contents))
        removeBeneath(dataFd.get(), data, relative);
}

} // namespace halden::installer
