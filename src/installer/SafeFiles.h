#pragma once
// File-system steps that stay with what was checked: folders opened once and used through their
// descriptors, components below them opened without following links, programs run from the
// descriptor whose owner and mode were checked. Linux: descriptors are named through /proc.
// Thread-safety: free functions and move-only handles without shared state.

#include <QString>

#include <optional>
#include <utility>

struct stat;

namespace halden::installer {

// An open file descriptor, closed with the object.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // The path through which the kernel reaches this very file or folder, whatever its own path
    // names by now: "/proc/self/fd/N".
    QString procPath() const;

private:
    int fd_ = -1;
};

// Who besides the running user may own a folder or file we trust.
enum class RootMayOwn : bool { no = false, yes = true };

// Why an item with `status` must not be trusted: a symbolic link, owned by neither the running
// user nor (when allowed) root, or writable by group or others (a sticky bit does not help: others
// could still create the names we are about to use). Nothing when it may be trusted.
std::optional<QString> untrustedBecause(const struct stat &status, RootMayOwn rootMayOwn);

// A folder opened once (following links on its path) and checked; every later step inside it goes
// through its descriptor, so a folder renamed or swapped on the path afterwards changes nothing.
class CheckedFolder {
public:
    // Throws FileSystemError when the folder cannot be opened or must not be trusted.
    static CheckedFolder open(const QString &path, RootMayOwn rootMayOwn);

    int fd() const { return fd_.get(); }
    // The path it was opened by, for messages and for what others will use (launcher entries).
    const QString &path() const { return path_; }
    QString shownPath(const QString &name) const { return path_ + QLatin1Char('/') + name; }
    // `name` inside this folder as the kernel reaches it through the descriptor.
    QString reachedPath(const QString &name) const { return fd_.procPath() + QLatin1Char('/') + name; }

private:
    CheckedFolder(FileDescriptor fd, QString path) : fd_(std::move(fd)), path_(std::move(path)) {}

    FileDescriptor fd_;
    QString path_;
};

// An executable opened with O_PATH|O_NOFOLLOW whose owner and mode were checked on that same
// descriptor. Running procPath() of its descriptor runs that file, never what its path names
// later. The descriptor is inheritable: a script's interpreter opens it in the child.
struct CheckedProgram {
    FileDescriptor fd;
    QString path; // as shown
};

// The helper "Contents/MacOS/halden-helper" of the bundle `bundleName` in `folder`, every
// component opened without following links and checked (owned by us or root, not writable by
// others, folders that are folders, a regular executable file). Nothing when the bundle or any
// component is absent; throws FileSystemError naming the first untrusted component.
std::optional<CheckedProgram> openCheckedHelper(const CheckedFolder &folder, const QString &bundleName);

// Removes `name` in the folder `dirFd` and everything below it, never following a link: a link
// found anywhere is removed itself. Absent is fine. Throws FileSystemError with `shown` on failure.
void removeTree(int dirFd, const QString &name, const QString &shown);

} // namespace halden::installer
