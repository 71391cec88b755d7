#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

class QFile;

// Files and folders reached through open folders instead of by name. Once a folder is open,
// everything done in it happens in that very folder, however its path is renamed or swapped for a
// link meanwhile; names are single components and a link is never followed here (the caller reads
// its target and decides). The path texts carried along serve messages, and on Windows the calls
// that only take a name (each folder on the way is held open there, which stops it from being
// renamed). Everything here blocks on the file system: call it off the UI thread.
namespace platform::confined {

// What an entry is.
enum class Kind { Missing, File, Folder, Link, Other };

// An open folder. Copies share one descriptor (Linux) or handle (Windows), closed with the last.
class Folder {
public:
    struct Handle;

    Folder() = default;
    explicit Folder(std::shared_ptr<Handle> handle) : m_handle(std::move(handle)) {}

    bool isOpen() const { return m_handle != nullptr; }
    // The path it was reached by (links resolved), in the host's form with "/" separators.
    QString path() const;
    // The descriptor or handle, valid while a copy lives.
    qintptr native() const;
    const std::shared_ptr<Handle> &handle() const { return m_handle; }

private:
    std::shared_ptr<Handle> m_handle;
};

// An open regular file, for reading. Copies share it.
class OpenFile {
public:
    struct Handle;

    OpenFile() = default;
    explicit OpenFile(std::shared_ptr<Handle> handle) : m_handle(std::move(handle)) {}

    bool isOpen() const { return m_handle != nullptr; }
    qint64 size() const;
    // How many names the file has (0 when the system cannot tell); a second one (a hard link) may
    // lie anywhere on the volume.
    qint64 links() const;
    qintptr native() const;
    // Opens `file` on it for reading from the current position; the descriptor stays this object's.
    bool openIn(QFile &file) const;

private:
    std::shared_ptr<Handle> m_handle;
};

// The folder at `path`, its links followed (for a folder the user chose, such as the workspace).
// None when nothing is there or it is no folder.
std::optional<Folder> openFolder(const QString &path);
// The folder at `path`, a real path (links resolved, as QFileInfo::canonicalFilePath gives), when
// the folder opened is really there: none when a folder on the way was swapped for a link meanwhile.
std::optional<Folder> openRealFolder(const QString &path);

// One step below a folder, the entry itself, never through a link.
struct Child {
    Kind kind = Kind::Missing;
    Folder folder;      // for a folder
    QString linkTarget; // for a link: its target as stored
};
Child openChild(const Folder &parent, const QString &name);

// The folder at the names below `parent`, in one call of a kernel that follows a link only while
// it stays below `parent` (Linux' openat2 with RESOLVE_BENEATH). None when the kernel has no such
// call, refuses the path (an absolute link, a climb out) or cannot open it: the caller then goes
// step by step with openChild.
std::optional<Folder> openBeneath(const Folder &parent, const QStringList &names);
// Tests switch the single call off, to exercise the steps that kernels without it get.
void useKernelBeneath(bool on);

// What the entry is; a link is followed (anywhere) when `follow`, for its kind alone.
Kind kindOf(const Folder &parent, const QString &name, bool follow);

struct Entry {
    QString name;
    Kind itself = Kind::Other;   // a link is a link
    Kind followed = Kind::Other; // a link is what it leads to (Missing when nothing)
};
// The folder's entries, in the order the system lists them. A listing that fails partway keeps
// what it found and sets `error`.
std::vector<Entry> entries(const Folder &folder, std::error_code &error);

// The regular file `name` opened for reading, never through a link and never blocking on a pipe or
// a device. None with `error` set otherwise (EISDIR for a folder).
std::optional<OpenFile> openForReading(const Folder &parent, const QString &name, std::error_code &error);

// At most `maxBytes` from the start of the regular file at `relative` ("/"-separated names below
// `root`), reached from `root` one name at a time without following a link anywhere on the way. A
// link, a climb ("." or ".."), a folder, a pipe or a device (never blocked on), a file with a second
// name and a file that cannot be read are refused: none then.
std::optional<QByteArray> readFileBelow(const Folder &root, const QString &relative, qint64 maxBytes);

// Replaces `name` whole with `bytes`: a temporary file in the same folder, then renamed over the
// entry itself (a link there is replaced, never followed). A file that was there keeps its
// permissions; a failure leaves it as it was.
std::error_code replaceFile(const Folder &parent, const QString &name, const QByteArray &bytes);
// The same for a new file only: fails with EEXIST when anything, a link too, has the name.
std::error_code createFile(const Folder &parent, const QString &name, const QByteArray &bytes);

// A file written piece by piece that replaces `name` only once it is complete: a temporary file in
// the same folder, appended to, then renamed over the entry itself (a link there is replaced, never
// followed), as replaceFile does with bytes at hand. Until then an old file is untouched. The
// temporary file is removed when a piece or the rename fails, on discard(), and when the last copy
// goes without a commit. Copies share it; use it from one thread at a time.
class PendingFile {
public:
    struct Handle;

    PendingFile() = default;
    explicit PendingFile(std::shared_ptr<Handle> handle) : m_handle(std::move(handle)) {}

    bool isOpen() const { return m_handle != nullptr; }
    // Bytes written so far.
    qint64 size() const;
    std::error_code append(const char *data, qint64 size) const;
    std::error_code append(const QByteArray &bytes) const { return append(bytes.constData(), bytes.size()); }
    // Flushes it to the disk and renames it over the name; a file that was there keeps its permissions.
    std::error_code commit() const;
    void discard() const;

private:
    std::shared_ptr<Handle> m_handle;
};

// Starts replacing `name` in `parent`. None with `error` set when the temporary file cannot be made.
std::optional<PendingFile> beginReplace(const Folder &parent, const QString &name, std::error_code &error);

// The folder `name`, made when missing, opened without following a link.
std::optional<Folder> makeFolder(const Folder &parent, const QString &name, std::error_code &error);

// Renames the entry itself; with `noReplace` an existing destination fails with EEXIST.
std::error_code rename(const Folder &from, const QString &fromName, const Folder &to, const QString &toName,
                       bool noReplace);

// Removes the entry itself: a folder with all it holds when `tree` (the links met inside are
// removed, never followed), anything else as a single entry.
std::error_code remove(const Folder &parent, const QString &name, bool tree);

} // namespace platform::confined
