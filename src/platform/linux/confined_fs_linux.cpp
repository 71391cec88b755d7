#include "platform/confined_fs.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::confined {

struct Folder::Handle {
    int fd = -1;
    QString path;
    ~Handle()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct PendingFile::Handle {
    Folder folder; // held open: the temporary file is renamed within this very folder
    QByteArray target;
    QByteArray tmpName;
    int fd = -1;
    qint64 size = 0;
    bool settled = false; // renamed into place, or removed

    // Closes and removes the temporary file, unless it was renamed into place.
    void drop()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (!settled)
            ::unlinkat(int(folder.native()), tmpName.constData(), 0);
        settled = true;
    }
    ~Handle() { drop(); }
};

struct OpenFile::Handle {
    int fd = -1;
    qint64 size = 0;
    qint64 links = 1;
    ~Handle()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

std::atomic<bool> kernelBeneath{true};

std::error_code lastError()
{
    return {errno, std::system_category()};
}

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

QString joined(const QString &base, const QString &name)
{
    return base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
}

Folder folderOf(int fd, QString path)
{
    auto handle = std::make_shared<Folder::Handle>();
    handle->fd = fd;
    handle->path = std::move(path);
    return Folder(std::move(handle));
}

int fdOf(const Folder &folder)
{
    return int(folder.native());
}

// Where the open folder is now, as the kernel names it; empty when /proc cannot tell.
QString realPathOf(int fd)
{
    char buffer[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    if (n <= 0 || size_t(n) >= sizeof buffer || buffer[0] != '/')
        return {};
    return QFile::decodeName(QByteArray(buffer, qsizetype(n)));
}

Kind kindOfMode(mode_t mode)
{
    if (S_ISREG(mode))
        return Kind::File;
    if (S_ISDIR(mode))
        return Kind::Folder;
    if (S_ISLNK(mode))
        return Kind::Link;
    return Kind::Other;
}

bool writeAll(int fd, const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // nothing written and no reason given
            return false;
        }
        done += n;
    }
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    return writeAll(fd, bytes.constData(), bytes.size());
}

// A temporary file beside the final name, opened for writing; its name in `tmpName`.
int makeTemporary(int dir, QByteArray &tmpName)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmpName = ".bx-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".tmp";
        const int fd = ::openat(dir, tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes `bytes` to a temporary file in `dir` and hands its name to `finish`, which puts it in its
// final place; the temporary file is removed when anything fails.
template<typename Finish>
std::error_code writeThenPlace(int dir, const QByteArray &bytes, std::optional<mode_t> mode, Finish finish)
{
    QByteArray tmpName;
    const int fd = makeTemporary(dir, tmpName);
    if (fd < 0)
        return lastError();
    std::error_code error;
    if (!writeAll(fd, bytes) || (mode && ::fchmod(fd, *mode) != 0) || ::fsync(fd) != 0)
        error = lastError();
    if (::close(fd) != 0 && !error)
        error = lastError();
    if (!error)
        error = finish(tmpName);
    if (error)
        ::unlinkat(dir, tmpName.constData(), 0);
    return error;
}

// A folder on the way down of removeTree: how it is named in the folder above, what it is (to know
// it again when it is opened anew), its descriptor and listing while they are held, and the names
// below it that could not be removed (passed over when it is listed again).
struct DoomedFolder {
    QByteArray name;
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;
    DIR *listing = nullptr;
    QSet<QByteArray> kept;

    void close()
    {
        if (listing)
            ::closedir(listing);
        if (fd >= 0)
            ::close(fd);
        listing = nullptr;
        fd = -1;
    }
};

// Folders held open on the way down besides the top (two descriptors each): a tree of any depth is
// removed within them.
constexpr std::size_t kHeldFolders = 8;

// The folder `name` below `parent`, never through a link, with its identity.
std::error_code openDoomed(int parent, const QByteArray &name, DoomedFolder &folder)
{
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::error_code error = lastError();
        ::close(fd);
        return error;
    }
    folder.name = name;
    folder.device = st.st_dev;
    folder.inode = st.st_ino;
    folder.fd = fd;
    return {};
}

// Opens `path[level]` again from the nearest folder above it still held, name by name without
// following a link, each step checked to be the very folder it was: what is reached this way lies
// below the top, however the tree was changed meanwhile. Of the folders opened on the way, those
// within kHeldFolders of `level` stay held.
std::error_code reopen(std::vector<DoomedFolder> &path, std::size_t level)
{
    std::size_t from = level;
    while (path[from].fd < 0)
        --from; // the top is always held
    for (std::size_t i = from + 1; i <= level; ++i) {
        DoomedFolder again;
        std::error_code error = openDoomed(path[i - 1].fd, path[i].name, again);
        if (!error && (again.device != path[i].device || again.inode != path[i].inode)) {
            ::close(again.fd);
            error = {ESTALE, std::system_category()}; // moved or replaced meanwhile
        }
        if (i - 1 > from && i - 1 + kHeldFolders <= level)
            path[i - 1].close();
        if (error)
            return error;
        path[i].fd = again.fd;
    }
    return {};
}

// Removes the entries of `folder` that are no folders, up to the next folder below it still to be
// removed, which it answers; empty at the end of the listing. A failure is kept in `error` and the
// entry passed over from then on.
QByteArray nextFolderBelow(DoomedFolder &folder, std::error_code &error)
{
    if (!folder.listing) {
        // A listing of its own, from the start: what was removed is no longer listed.
        const int listFd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder.listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!folder.listing) {
            if (!error)
                error = lastError();
            if (listFd >= 0)
                ::close(listFd);
            return {};
        }
    }
    while (dirent *entry = ::readdir(folder.listing)) {
        const QByteArray child(entry->d_name);
        if (child == "." || child == ".." || folder.kept.contains(child))
            continue;
        struct stat st {};
        if (::fstatat(folder.fd, child.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISDIR(st.st_mode))
            return child;
        if (::unlinkat(folder.fd, child.constData(), 0) != 0) {
            if (!error)
                error = lastError();
            folder.kept.insert(child);
        }
    }
    ::closedir(folder.listing);
    folder.listing = nullptr;
    return {};
}

// Removes the folder `name` below `parent` with all it holds; the links inside are removed, never
// followed. However deep the tree, the walk holds a bounded number of descriptors: a folder that
// falls out of the held ones on the way down is opened again from above on the way up. An entry
// that cannot be removed keeps the folders above it, the rest of the tree still goes, and the first
// failure is answered.
std::error_code removeTree(int parent, const QByteArray &name)
{
    std::vector<DoomedFolder> path(1);
    if (const std::error_code error = openDoomed(parent, name, path[0]))
        return error;
    const auto giveUp = [&path](std::error_code error) {
        for (DoomedFolder &folder : path)
            folder.close();
        return error;
    };
    std::error_code error;
    while (true) {
        const std::size_t level = path.size() - 1;
        const QByteArray child = nextFolderBelow(path[level], error);
        if (!child.isEmpty()) {
            DoomedFolder below;
            if (const std::error_code failed = openDoomed(path[level].fd, child, below)) {
                if (failed.value() != ENOENT) { // else gone meanwhile
                    if (!error)
                        error = failed;
                    path[level].kept.insert(child);
                }
                continue;
            }
            if (level + 1 > kHeldFolders)
                path[level + 1 - kHeldFolders].close();
            path.push_back(std::move(below));
            continue;
        }
        // Nothing more here can go: up, and remove it from there.
        const bool emptied = path[level].kept.isEmpty();
        const QByteArray done = path[level].name;
        path[level].close();
        path.pop_back();
        if (path.empty()) {
            if (!emptied)
                return error;
            return ::unlinkat(parent, done.constData(), AT_REMOVEDIR) == 0 ? error : lastError();
        }
        DoomedFolder &above = path.back();
        if (above.fd < 0) {
            if (const std::error_code failed = reopen(path, path.size() - 1))
                return giveUp(failed);
        }
        if (!emptied) {
            above.kept.insert(done);
        } else if (::unlinkat(above.fd, done.constData(), AT_REMOVEDIR) != 0) {
            if (!error)
                error = lastError();
            above.kept.insert(done);
        }
    }
}

} // namespace

QString Folder::path() const
{
    return m_handle ? m_handle->path : QString();
}

qintptr Folder::native() const
{
    return m_handle ? m_handle->fd : -1;
}

qint64 OpenFile::size() const
{
    return m_handle ? m_handle->size : 0;
}

qint64 OpenFile::links() const
{
    return m_handle ? m_handle->links : 0;
}

qintptr OpenFile::native() const
{
    return m_handle ? m_handle->fd : -1;
}

bool OpenFile::openIn(QFile &file) const
{
    return m_handle && file.open(m_handle->fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
}

std::optional<Folder> openFolder(const QString &path)
{
    const int fd = ::open(encoded(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    return folderOf(fd, path);
}

std::optional<Folder> openRealFolder(const QString &path)
{
    std::optional<Folder> folder = openFolder(path);
    if (folder && realPathOf(fdOf(*folder)) != path)
        return std::nullopt;
    return folder;
}

Child openChild(const Folder &parent, const QString &name)
{
    Child child;
    const QByteArray bytes = encoded(name);
    // O_PATH with O_NOFOLLOW opens a link itself, so that what is looked at below is what was opened.
    const int fd = ::openat(fdOf(parent), bytes.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return child;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return child;
    }
    child.kind = kindOfMode(st.st_mode);
    if (child.kind == Kind::Folder) {
        child.folder = folderOf(fd, joined(parent.path(), name));
        return child;
    }
    if (child.kind == Kind::Link) {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlinkat(fd, "", buffer, sizeof buffer);
        if (n > 0 && size_t(n) < sizeof buffer)
            child.linkTarget = QFile::decodeName(QByteArray(buffer, qsizetype(n)));
        else
            child.kind = Kind::Other; // a link whose target cannot be read leads nowhere we know
    }
    ::close(fd);
    return child;
}

std::optional<Folder> openBeneath(const Folder &parent, const QStringList &names)
{
    if (names.isEmpty() || !kernelBeneath.load())
        return std::nullopt;
    const QByteArray relative = encoded(names.join(QLatin1Char('/')));
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, fdOf(parent), relative.constData(), &how, sizeof how);
    if (fd < 0) {
        if (errno == ENOSYS)
            kernelBeneath = false;
        return std::nullopt;
    }
    // Links inside may have led elsewhere below the parent: the folder is named as it is reached.
    QString path = realPathOf(int(fd));
    if (path.isEmpty())
        path = joined(parent.path(), names.join(QLatin1Char('/')));
    return folderOf(int(fd), path);
}

void useKernelBeneath(bool on)
{
    kernelBeneath = on;
}

Kind kindOf(const Folder &parent, const QString &name, bool follow)
{
    struct stat st {};
    if (::fstatat(fdOf(parent), encoded(name).constData(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Missing;
    return kindOfMode(st.st_mode);
}

std::vector<Entry> entries(const Folder &folder, std::error_code &error)
{
    error.clear();
    std::vector<Entry> found;
    const int fd = ::openat(fdOf(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return found;
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        error = lastError();
        ::close(fd);
        return found;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                error = lastError();
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        Entry item;
        item.name = QFile::decodeName(name);
        struct stat st {};
        item.itself = ::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? kindOfMode(st.st_mode)
                                                                                     : Kind::Missing;
        if (item.itself == Kind::Link)
            item.followed = ::fstatat(fd, name.constData(), &st, 0) == 0 ? kindOfMode(st.st_mode) : Kind::Missing;
        else
            item.followed = item.itself;
        if (item.itself != Kind::Missing) // gone meanwhile
            found.push_back(std::move(item));
    }
    ::closedir(dir);
    return found;
}

std::optional<OpenFile> openForReading(const Folder &parent, const QString &name, std::error_code &error)
{
    error.clear();
    const int fd = ::openat(fdOf(parent), encoded(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? std::error_code(EISDIR, std::system_category())
                                    : std::error_code(ENOENT, std::system_category());
        ::close(fd);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto handle = std::make_shared<OpenFile::Handle>();
    handle->fd = fd;
    handle->size = qint64(st.st_size);
    handle->links = qint64(st.st_nlink);
    return OpenFile(std::move(handle));
}

std::error_code replaceFile(const Folder &parent, const QString &name, const QByteArray &bytes)
{
    const int dir = fdOf(parent);
    const QByteArray target = encoded(name);
    std::optional<mode_t> mode;
    struct stat st {};
    if (::fstatat(dir, target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    return writeThenPlace(dir, bytes, mode, [&](const QByteArray &tmpName) {
        return ::renameat(dir, tmpName.constData(), dir, target.constData()) == 0 ? std::error_code() : lastError();
    });
}

std::error_code createFile(const Folder &parent, const QString &name, const QByteArray &bytes)
{
    const int dir = fdOf(parent);
    const QByteArray target = encoded(name);
    return writeThenPlace(dir, bytes, std::nullopt, [&](const QByteArray &tmpName) {
        if (::renameat2(dir, tmpName.constData(), dir, target.constData(), RENAME_NOREPLACE) == 0)
            return std::error_code();
        if (errno != EINVAL && errno != ENOSYS)
            return lastError();
        // A file system without the flag: a hard link never replaces what is there either.
        if (::linkat(dir, tmpName.constData(), dir, target.constData(), 0) != 0)
            return lastError();
        ::unlinkat(dir, tmpName.constData(), 0);
        return std::error_code();
    });
}

qint64 PendingFile::size() const
{
    return m_handle ? m_handle->size : 0;
}

std::error_code PendingFile::append(const char *data, qint64 size) const
{
    if (!m_handle || m_handle->fd < 0)
        return {EBADF, std::system_category()};
    if (!writeAll(m_handle->fd, data, size)) {
        const std::error_code error = lastError();
        m_handle->drop();
        return error;
    }
    m_handle->size += size;
    return {};
}

std::error_code PendingFile::commit() const
{
    if (!m_handle || m_handle->fd < 0)
        return {EBADF, std::system_category()};
    Handle &h = *m_handle;
    const int dir = fdOf(h.folder);
    std::error_code error;
    struct stat st {};
    if (::fstatat(dir, h.target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
        && ::fchmod(h.fd, st.st_mode & 07777) != 0)
        error = lastError();
    if (!error && ::fsync(h.fd) != 0)
        error = lastError();
    const int fd = std::exchange(h.fd, -1);
    if (::close(fd) != 0 && !error)
        error = lastError();
    if (!error && ::renameat(dir, h.tmpName.constData(), dir, h.target.constData()) != 0)
        error = lastError();
    if (error)
        h.drop();
    else
        h.settled = true;
    return error;
}

void PendingFile::discard() const
{
    if (m_handle)
        m_handle->drop();
}

std::optional<PendingFile> beginReplace(const Folder &parent, const QString &name, std::error_code &error)
{
    error.clear();
    auto handle = std::make_shared<PendingFile::Handle>();
    handle->fd = makeTemporary(fdOf(parent), handle->tmpName);
    if (handle->fd < 0) {
        error = lastError();
        handle->settled = true; // nothing was made
        return std::nullopt;
    }
    handle->folder = parent;
    handle->target = encoded(name);
    return PendingFile(std::move(handle));
}

std::optional<Folder> makeFolder(const Folder &parent, const QString &name, std::error_code &error)
{
    error.clear();
    const QByteArray bytes = encoded(name);
    if (::mkdirat(fdOf(parent), bytes.constData(), 0777) != 0 && errno != EEXIST) {
        error = lastError();
        return std::nullopt;
    }
    // A link put there meanwhile is opened as itself, which O_DIRECTORY then refuses.
    const int fd = ::openat(fdOf(parent), bytes.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return std::nullopt;
    }
    return folderOf(fd, joined(parent.path(), name));
}

std::error_code rename(const Folder &from, const QString &fromName, const Folder &to, const QString &toName,
                       bool noReplace)
{
    const QByteArray source = encoded(fromName);
    const QByteArray target = encoded(toName);
    if (noReplace) {
        if (::renameat2(fdOf(from), source.constData(), fdOf(to), target.constData(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno != EINVAL && errno != ENOSYS)
            return lastError();
        // A file system without the flag: checked first, as well as it can be.
        struct stat st {};
        if (::fstatat(fdOf(to), target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return {EEXIST, std::system_category()};
    }
    if (::renameat(fdOf(from), source.constData(), fdOf(to), target.constData()) != 0)
        return lastError();
    return {};
}

std::error_code remove(const Folder &parent, const QString &name, bool tree)
{
    const QByteArray bytes = encoded(name);
    if (tree)
        return removeTree(fdOf(parent), bytes);
    return ::unlinkat(fdOf(parent), bytes.constData(), 0) == 0 ? std::error_code() : lastError();
}

} // namespace platform::confined
