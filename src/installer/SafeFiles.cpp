/*
 * Folders are opened and checked once, and every later step runs through their descriptors with
 * openat, fstat and unlinkat, so a path that is renamed or swapped after the check is never
 * reached. The checks reject symbolic links, owners other than the running user (or root, where
 * the caller allows it) and group- or world-writable modes. Each failure becomes a FileSystemError
 * that carries the operation, the shown path and strerror's text. FileDescriptor owns every
 * descriptor and closes it on destruction or reassignment.
 */
#include "SafeFiles.h"

#include "InstallerActions.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halden::installer {
namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

} // namespace

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    // Without this check, a self-move would close the descriptor and then keep its closed number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

QString FileDescriptor::procPath() const
{
    // Descriptor 7, for example, gives "/proc/self/fd/7".
    return QStringLiteral("/proc/self/fd/%1").arg(fd_);
}

std::optional<QString> untrustedBecause(const struct stat &status, RootMayOwn rootMayOwn)
{
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("it is a symbolic link");
    // For example, a file with uid 1000 passes when the effective uid is 1000, and a file with uid
    // 0 passes only with RootMayOwn::yes.
    if (status.st_uid != ::geteuid() && !(rootMayOwn == RootMayOwn::yes && status.st_uid == 0))
        return QStringLiteral("it belongs to user %1").arg(status.st_uid);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("others can write to it");
    return std::nullopt;
}

CheckedFolder CheckedFolder::open(const QString &path, RootMayOwn rootMayOwn)
{
    // Links on the path are followed here, but the checks below use fstat on this descriptor, so
    // they judge the folder actually opened and not a second lookup by path.
    FileDescriptor fd(::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        throw FileSystemError(QStringLiteral("open"), path, systemReason(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        throw FileSystemError(QStringLiteral("examine"), path, systemReason(errno));
    if (const std::optional<QString> reason = untrustedBecause(status, rootMayOwn))
        throw FileSystemError(QStringLiteral("trust"), path, *reason);
    return CheckedFolder(std::move(fd), path);
}

std::optional<CheckedProgram> openCheckedHelper(const CheckedFolder &folder, const QString &bundleName)
{
    const QStringList components{bundleName, QStringLiteral("Contents"), QStringLiteral("MacOS"),
                                 QStringLiteral("halden-helper")};
    QString shown = folder.path();
    FileDescriptor parent;
    // Each component is opened relative to the previous one's descriptor. Because of
    // O_PATH|O_NOFOLLOW, a link opens as the link itself, so fstat reports S_ISLNK and
    // untrustedBecause rejects it.
    for (qsizetype i = 0; i < components.size(); ++i) {
        const bool last = i == components.size() - 1;
        shown += QLatin1Char('/') + components[i];
        // The helper's descriptor stays open across the exec, so its interpreter can read a script.
        const int flags = O_PATH | O_NOFOLLOW | (last ? 0 : O_CLOEXEC);
        FileDescriptor item(
            ::openat(i == 0 ? folder.fd() : parent.get(), encoded(components[i]).constData(), flags));
        if (!item.valid()) {
            // A missing bundle or missing component at any depth means there is no helper; this is
            // not an error.
            if (errno == ENOENT)
                return std::nullopt;
            throw FileSystemError(QStringLiteral("open"), shown, systemReason(errno));
        }
        struct stat status {};
        if (::fstat(item.get(), &status) != 0)
            throw FileSystemError(QStringLiteral("examine"), shown, systemReason(errno));
        if (const std::optional<QString> reason = untrustedBecause(status, RootMayOwn::yes))
            throw FileSystemError(QStringLiteral("trust"), shown, *reason);
        if (!last && !S_ISDIR(status.st_mode))
            throw FileSystemError(QStringLiteral("trust"), shown, QStringLiteral("it is not a folder"));
        if (last) {
            if (!S_ISREG(status.st_mode))
                throw FileSystemError(QStringLiteral("trust"), shown,
                                      QStringLiteral("it is not a regular file"));
            return CheckedProgram{std::move(item), shown};
        }
        parent = std::move(item);
    }
    return std::nullopt;
}

namespace {

// Names as bytes all the way down: a name that is not valid UTF-8 must still be removable.
void removeTreeBytes(int dirFd, const QByteArray &name, const QString &shown)
{
    // O_NOFOLLOW makes a link fail with ELOOP, and O_DIRECTORY makes a file fail with ENOTDIR;
    // both are handled below.
    FileDescriptor folder(::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT)
            return;
        // A link (ELOOP) or anything but a folder (ENOTDIR) goes as one entry.
        if (errno != ELOOP && errno != ENOTDIR)
            throw FileSystemError(QStringLiteral("remove"), shown, systemReason(errno));
        // With flags 0, unlinkat removes the entry itself, never a link's target. An entry that is
        // already gone counts as removed.
        if (::unlinkat(dirFd, name.constData(), 0) != 0 && errno != ENOENT)
            throw FileSystemError(QStringLiteral("remove"), shown, systemReason(errno));
        return;
    }
    // The listing has its own descriptor; `folder` stays for the removals below.
    const int listingFd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    DIR *listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
    if (!listing) {
        // errno is saved before close, which could overwrite it.
        const int error = errno;
        if (listingFd >= 0)
            ::close(listingFd);
        throw FileSystemError(QStringLiteral("read"), shown, systemReason(error));
    }
    // All names are collected and the listing closed before anything is removed, so the folder is
    // not changed while it is being read.
    QList<QByteArray> entries;
    while (const dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.append(QByteArray(entry->d_name));
    }
    ::closedir(listing);
    // Each child is reached through this folder's descriptor, and the recursion goes as deep as
    // the tree.
    for (const QByteArray &entry : entries)
        removeTreeBytes(folder.get(), entry, shown + QLatin1Char('/') + QFile::decodeName(entry));
    // The folder is now empty and is removed through its parent's descriptor.
    if (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw FileSystemError(QStringLiteral("remove"), shown, systemReason(errno));
}

} // namespace

void removeTree(int dirFd, const QString &name, const QString &shown)
{
    // The name is encoded to bytes once here, while `shown` stays text for the messages.
    removeTreeBytes(dirFd, encoded(name), shown);
}

} // namespace halden::installer
