/*
 * Implements the confined file operations on Windows through path strings under folders held open:
 * openFolder and openChild hand out Folder values that share one held handle, and every other call
 * builds its path from a held Folder's path and one name. Writes go to a randomly named temporary
 * file in the same folder, flushed, then renamed onto the target, either in one call (replaceFile,
 * createFile) or in steps through a PendingFile (beginReplace, then append, then commit or
 * discard). Reads open the entry itself rather than what a link points to and refuse anything but
 * a disk file. Kinds come from attributes and reparse tags, so links and junctions show as Link
 * instead of being followed.
 */
#include "platform/confined_fs.h"
#include "platform/windows/final_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

// Windows has no calls relative to an open folder for everything needed here, so each folder on the
// way is held open without delete sharing: while it is held it can be neither renamed nor removed,
// nor swapped for a link or a junction, and the names below it keep meaning what was checked.
namespace platform::confined {

// Owns one folder handle, closed when the last Folder sharing it goes; path is what child names
// are joined to.
struct Folder::Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    QString path;
    ~Handle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

struct PendingFile::Handle {
    Folder folder; // held: see the note at the top
    QString target;
    QString tmp;
    // Write handle of the temporary file; INVALID_HANDLE_VALUE once committed or dropped, which
    // append and commit then refuse.
    HANDLE handle = INVALID_HANDLE_VALUE;
    qint64 size = 0;
    bool settled = false; // renamed into place, or removed

    // Closes and deletes the temporary file, unless it was renamed into place.
    void drop()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        // Skipped once settled: after the rename the temporary name is free and may be taken by
        // another file, and before a file was created the name may belong to an existing one.
        if (!settled)
            DeleteFileW(QDir::toNativeSeparators(tmp).toStdWString().c_str());
        // Marking it settled makes a second drop, and the destructor after it, do nothing.
        settled = true;
    }
    ~Handle() { drop(); }
};

// Read handle with the size and hard-link count taken when it was opened.
struct OpenFile::Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    qint64 size = 0;
    qint64 links = 1;
    ~Handle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

namespace {

// Wraps the thread's last Win32 error, so it must be called right after the failing call, before
// anything that may reset it.
std::error_code lastError()
{
    return {int(GetLastError()), std::system_category()};
}

QString joined(const QString &base, const QString &name)
{
    return base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
}

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QString childPath(const Folder &parent, const QString &name)
{
    return joined(parent.path(), name);
}

// A link or a junction; other reparse points (cloud placeholders, deduplicated files) are what
// their attributes say.
bool isLinkTag(DWORD attributes, DWORD tag)
{
    // The tag is only looked at when the reparse attribute is set.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
           && (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

Kind kindOfAttributes(DWORD attributes, DWORD tag)
{
    // Checked first, since a junction or a link to a folder also carries the directory attribute.
    if (isLinkTag(attributes, tag))
        return Kind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Kind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return Kind::Other;
    return Kind::File;
}

// Backup semantics let a folder be opened at all; with itself set, a link or junction is opened
// instead of its target.
HANDLE openEntry(const QString &path, DWORD access, DWORD share, bool itself)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (itself)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return CreateFileW(native(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

// A failed query of the handle reads as Missing.
Kind kindOfHandle(HANDLE handle)
{
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
        return Kind::Missing;
    return kindOfAttributes(info.FileAttributes, info.ReparseTag);
}

// The shared holder takes over the handle, so every copy of the Folder keeps it open until the
// last one goes.
Folder folderOf(HANDLE handle, QString path)
{
    auto held = std::make_shared<Folder::Handle>();
    held->handle = handle;
    held->path = std::move(path);
    return Folder(std::move(held));
}

// Held without delete sharing: see the note at the top.
HANDLE holdFolder(const QString &path, bool itself)
{
    return openEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     itself);
}

QString temporaryName()
{
    // A dot-prefixed name made of 64 random bits in base 36, at most 13 digits.
    return QStringLiteral(".bx-%1.tmp").arg(QRandomGenerator::global()->generate64(), 0, 36);
}

template<typename Finish>
std::error_code writeThenPlace(const Folder &parent, const QByteArray &bytes, Finish finish)
{
    QString tmp;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Up to 100 random names are tried; CREATE_NEW fails on a name that exists, so an existing
    // file is never opened or truncated, and any error other than that ends the attempt at once.
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = childPath(parent, temporaryName());
        file = CreateFileW(native(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return lastError();
    }
    // Every name was taken: the last error is the exists error.
    if (file == INVALID_HANDLE_VALUE)
        return lastError();
    std::error_code error;
    qsizetype done = 0;
    while (!error && done < bytes.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so at most 1 GiB goes per call: 3.5 GiB goes as 1, 1, 1
        // and 0.5 GiB.
        const DWORD chunk = DWORD(qMin<qsizetype>(bytes.size() - done, 1 << 30));
        // A write of zero bytes counts as a failure, otherwise the loop would never end.
        if (!WriteFile(file, bytes.constData() + done, chunk, &n, nullptr) || n == 0)
            error = lastError();
        done += qsizetype(n);
    }
    // Flushed before placing, so the target name only ever gets fully written bytes.
    if (!error && !FlushFileBuffers(file))
        error = lastError();
    // Closed before finish runs: the file was opened with no sharing and could not be renamed
    // while open.
    CloseHandle(file);
    if (!error)
        error = finish(tmp);
    // On a failed write, flush or rename the temporary file is deleted; after a successful rename
    // its name no longer exists.
    if (error)
        DeleteFileW(native(tmp).c_str());
    return error;
}

// Empties a folder depth first and then removes it; links and junctions are removed themselves and
// never entered, so nothing outside the tree is touched. The first error is kept while the other
// entries are still tried, and the folder itself is removed only when every entry went.
std::error_code removeTree(const QString &path)
{
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(native(joined(path, QStringLiteral("*"))).c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    std::error_code error;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const QString name = QString::fromWCharArray(found.cFileName);
            if (name == QLatin1String(".") || name == QLatin1String(".."))
                continue;
            const QString child = joined(path, name);
            // For find data, dwReserved0 holds the reparse tag when the reparse attribute is set.
            const Kind kind = kindOfAttributes(found.dwFileAttributes, found.dwReserved0);
            bool ok = true;
            if (kind == Kind::Folder)
                ok = !removeTree(child);
            else if (kind == Kind::Link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                ok = RemoveDirectoryW(native(child).c_str()); // the link or junction itself
            else
                ok = DeleteFileW(native(child).c_str());
            if (!ok && !error)
                error = lastError();
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (error)
        return error;
    return RemoveDirectoryW(native(path).c_str()) ? std::error_code() : lastError();
}

} // namespace

QString Folder::path() const
{
    // A default Folder has no handle: its path is empty and its native handle is -1.
    return m_handle ? m_handle->path : QString();
}

qintptr Folder::native() const
{
    return m_handle ? qintptr(m_handle->handle) : qintptr(-1);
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
    return m_handle ? qintptr(m_handle->handle) : qintptr(-1);
}

// Gives the QFile a duplicate of the handle wrapped as a read-only CRT descriptor, so closing the
// QFile closes only the duplicate and this OpenFile's handle stays open.
bool OpenFile::openIn(QFile &file) const
{
    if (!m_handle)
        return false;
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), m_handle->handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return false;
    const int fd = _open_osfhandle(intptr_t(copy), _O_RDONLY | _O_BINARY);
    // Until a descriptor takes it over, the duplicate is this call's to close.
    if (fd < 0) {
        CloseHandle(copy);
        return false;
    }
    return file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
}

// Follows links, so a path through a junction opens the folder it leads to; the held path is where
// the system says the folder really is, or the given path with forward slashes when it cannot
// tell.
std::optional<Folder> openFolder(const QString &path)
{
    const HANDLE handle = holdFolder(path, false);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    // Backup semantics open a file as well, so the kind is checked.
    if (kindOfHandle(handle) != Kind::Folder) {
        CloseHandle(handle);
        return std::nullopt;
    }
    const QString real = platform::win::finalPathOf(handle);
    return folderOf(handle, real.isEmpty() ? QDir::fromNativeSeparators(path) : real);
}

// Accepts the folder only when the given path already is its real path, compared without case:
// "c:/Data" for a folder at "C:/Data" passes, a path through a junction does not, and a folder
// that cannot be opened or resolved gives none.
std::optional<Folder> openRealFolder(const QString &path)
{
    std::optional<Folder> folder = openFolder(path);
    const QString real = folder ? platform::win::finalPathOf(HANDLE(folder->native())) : QString();
    if (real.isEmpty() || real.compare(QDir::fromNativeSeparators(path), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return folder;
}

// Opens the entry without following links; only a folder keeps its handle, held in the returned
// Child with the joined path, and every other kind closes it at once.
Child openChild(const Folder &parent, const QString &name)
{
    Child child;
    const QString path = childPath(parent, name);
    const HANDLE handle = holdFolder(path, true);
    if (handle == INVALID_HANDLE_VALUE)
        return child;
    child.kind = kindOfHandle(handle);
    if (child.kind == Kind::Folder) {
        child.folder = folderOf(handle, path);
        return child;
    }
    CloseHandle(handle);
    // A link whose target cannot be read is reported as Other.
    if (child.kind == Kind::Link) {
        const QFileInfo link(path);
        child.linkTarget = link.isJunction() ? link.junctionTarget() : link.symLinkTarget();
        if (child.linkTarget.isEmpty())
            child.kind = Kind::Other;
    }
    return child;
}

std::optional<Folder> openBeneath(const Folder &, const QStringList &)
{
    return std::nullopt; // no such call here: the caller goes step by step
}

void useKernelBeneath(bool)
{
}

// Opens with full sharing and only attribute access, so asking holds nothing against others;
// follow gives the target's kind instead of the link's, and a dangling link then reads as Missing.
Kind kindOf(const Folder &parent, const QString &name, bool follow)
{
    const HANDLE handle = openEntry(childPath(parent, name), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, !follow);
    if (handle == INVALID_HANDLE_VALUE)
        return Kind::Missing;
    const Kind kind = kindOfHandle(handle);
    CloseHandle(handle);
    return kind;
}

// Lists by the held folder's path; each kind comes from the find data, and a link's target kind
// costs one more open.
std::vector<Entry> entries(const Folder &folder, std::error_code &error)
{
    error.clear();
    std::vector<Entry> found;
    WIN32_FIND_DATAW data{};
    const HANDLE search = FindFirstFileExW(native(childPath(folder, QStringLiteral("*"))).c_str(), FindExInfoBasic,
                                           &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        error = lastError();
        return found;
    }
    do {
        Entry entry;
        entry.name = QString::fromWCharArray(data.cFileName);
        if (entry.name == QLatin1String(".") || entry.name == QLatin1String(".."))
            continue;
        entry.itself = kindOfAttributes(data.dwFileAttributes, data.dwReserved0);
        entry.followed = entry.itself == Kind::Link ? kindOf(folder, entry.name, true) : entry.itself;
        found.push_back(std::move(entry));
    } while (FindNextFileW(search, &data));
    // The loop ends when FindNextFileW fails; only ERROR_NO_MORE_FILES means the listing is
    // complete, any other error is reported with what was found so far.
    if (GetLastError() != ERROR_NO_MORE_FILES)
        error = lastError();
    FindClose(search);
    return found;
}

// Opens the entry itself with full sharing; a link, folder, device or anything else that is not a
// disk file is closed and refused, with ERROR_DIRECTORY for a folder and ERROR_FILE_NOT_FOUND
// otherwise.
std::optional<OpenFile> openForReading(const Folder &parent, const QString &name, std::error_code &error)
{
    error.clear();
    const HANDLE handle = CreateFileW(native(childPath(parent, name)).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = lastError();
        return std::nullopt;
    }
    const Kind kind = kindOfHandle(handle);
    LARGE_INTEGER size{};
    if (kind != Kind::File || GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
        error = kind == Kind::Folder ? std::error_code(ERROR_DIRECTORY, std::system_category())
                                     : std::error_code(ERROR_FILE_NOT_FOUND, std::system_category());
        CloseHandle(handle);
        return std::nullopt;
    }
    auto held = std::make_shared<OpenFile::Handle>();
    held->handle = handle;
    held->size = qint64(size.QuadPart);
    BY_HANDLE_FILE_INFORMATION info{};
    // A link count of 0 means it could not be read.
    held->links = GetFileInformationByHandle(handle, &info) ? qint64(info.nNumberOfLinks) : 0;
    return OpenFile(std::move(held));
}

// The target changes only after the new bytes are all written and flushed beside it.
std::error_code replaceFile(const Folder &parent, const QString &name, const QByteArray &bytes)
{
    const std::wstring target = native(childPath(parent, name));
    return writeThenPlace(parent, bytes, [&](const QString &tmp) {
        // Renaming over an entry replaces the entry itself, a link or a junction too.
        return MoveFileExW(native(tmp).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? std::error_code()
                                                                                           : lastError();
    });
}

// Like replaceFile, but the rename fails when the name is taken, leaving the existing entry as it
// was and deleting the temporary file.
std::error_code createFile(const Folder &parent, const QString &name, const QByteArray &bytes)
{
    const std::wstring target = native(childPath(parent, name));
    return writeThenPlace(parent, bytes, [&](const QString &tmp) {
        return MoveFileExW(native(tmp).c_str(), target.c_str(), 0) ? std::error_code() : lastError();
    });
}

qint64 PendingFile::size() const
{
    return m_handle ? m_handle->size : 0;
}

// A failed write drops the whole replacement and deletes the temporary file, so later appends and
// commit report an invalid handle.
std::error_code PendingFile::append(const char *data, qint64 size) const
{
    if (!m_handle || m_handle->handle == INVALID_HANDLE_VALUE)
        return {ERROR_INVALID_HANDLE, std::system_category()};
    qint64 done = 0;
    while (done < size) {
        DWORD n = 0;
        const DWORD chunk = DWORD(qMin<qint64>(size - done, 1 << 30));
        if (!WriteFile(m_handle->handle, data + done, chunk, &n, nullptr) || n == 0) {
            const std::error_code error = lastError();
            m_handle->drop();
            return error;
        }
        done += qint64(n);
    }
    // The size grows only once every byte of this call is written.
    m_handle->size += size;
    return {};
}

// On failure the temporary file is deleted; either way the handle is gone afterwards, so a second
// commit reports an invalid handle.
std::error_code PendingFile::commit() const
{
    if (!m_handle || m_handle->handle == INVALID_HANDLE_VALUE)
        return {ERROR_INVALID_HANDLE, std::system_category()};
    Handle &h = *m_handle;
    std::error_code error;
    if (!FlushFileBuffers(h.handle))
        error = lastError();
    // Closed before renaming, since the file was opened without sharing.
    CloseHandle(std::exchange(h.handle, INVALID_HANDLE_VALUE));
    // Renaming over an entry replaces the entry itself, a link or a junction too.
    if (!error && !MoveFileExW(native(h.tmp).c_str(), native(h.target).c_str(), MOVEFILE_REPLACE_EXISTING))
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

// Creates the temporary file exclusively, trying up to 100 random names; the target is untouched
// until commit. The PendingFile keeps a copy of the parent Folder, so that folder stays held for
// as long as the replacement lives.
std::optional<PendingFile> beginReplace(const Folder &parent, const QString &name, std::error_code &error)
{
    error.clear();
    auto handle = std::make_shared<PendingFile::Handle>();
    handle->settled = true; // until a file is made
    for (int attempt = 0; attempt < 100 && handle->handle == INVALID_HANDLE_VALUE; ++attempt) {
        handle->tmp = childPath(parent, temporaryName());
        handle->handle = CreateFileW(native(handle->tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle->handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (handle->handle == INVALID_HANDLE_VALUE) {
        error = lastError();
        return std::nullopt;
    }
    // From here on a drop deletes the temporary file.
    handle->settled = false;
    handle->folder = parent;
    handle->target = childPath(parent, name);
    return PendingFile(std::move(handle));
}

// An existing name is accepted, then opened without following links: the call succeeds only if the
// name is a folder, old or new, and a file or link under it gives ERROR_DIRECTORY.
std::optional<Folder> makeFolder(const Folder &parent, const QString &name, std::error_code &error)
{
    error.clear();
    const QString path = childPath(parent, name);
    if (!CreateDirectoryW(native(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error = lastError();
        return std::nullopt;
    }
    Child child = openChild(parent, name);
    if (child.kind != Kind::Folder) {
        error = std::error_code(ERROR_DIRECTORY, std::system_category());
        return std::nullopt;
    }
    return child.folder;
}

// noReplace makes the move fail when the destination name is taken.
std::error_code rename(const Folder &from, const QString &fromName, const Folder &to, const QString &toName,
                       bool noReplace)
{
    const DWORD flags = noReplace ? 0 : MOVEFILE_REPLACE_EXISTING;
    if (!MoveFileExW(native(childPath(from, fromName)).c_str(), native(childPath(to, toName)).c_str(), flags))
        return lastError();
    return {};
}

std::error_code remove(const Folder &parent, const QString &name, bool tree)
{
    const QString path = childPath(parent, name);
    if (tree)
        return removeTree(path);
    // The attributes are those of the entry itself, so a link or junction to a folder is removed
    // with RemoveDirectoryW and its target is left alone.
    const DWORD attributes = GetFileAttributesW(native(path).c_str());
    const bool folderLink = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    const bool ok = folderLink ? RemoveDirectoryW(native(path).c_str()) : DeleteFileW(native(path).c_str());
    return ok ? std::error_code() : lastError();
}

} // namespace platform::confined

// Asks for the needed length, then fills a buffer one longer; a result that does not fit means the
// path changed between the calls and gives empty. The "\\?\" prefix is stripped, and
// "\\?\UNC\server\share" becomes "\\server\share", before the slashes turn forward.
QString platform::win::finalPathOf(void *handle)
{
    const DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0)
        return {};
    std::vector<wchar_t> buffer(size + 1);
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buffer.size())
        return {};
    QString path = QString::fromWCharArray(buffer.data(), qsizetype(n));
    if (path.startsWith(QLatin1String("\\\\?\\UNC\\")))
        path = QLatin1String("\\\\") + path.mid(8);
    else if (path.startsWith(QLatin1String("\\\\?\\")))
        path = path.mid(4);
    return QDir::fromNativeSeparators(path);
}
