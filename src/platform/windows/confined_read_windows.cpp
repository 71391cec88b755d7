/*
 * Reads at most maxBytes of a file, but only if it is a disk file with a single link whose real
 * path lies inside folder; any failed check gives none. The file is opened without following links
 * and every check goes through that same handle, so the checks and the read concern one file. A
 * small owning wrapper closes the handle on every return.
 */
#include "platform/confined_read.h"
#include "platform/windows/final_path.h"

#include <QDir>

#include <string>
#include <vector>

#include <windows.h>

namespace platform {

namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return m_handle; }
    bool isValid() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};

// The trailing slash keeps "C:/data2/x" out of "C:/data", and the folder itself is not inside
// itself.
bool inside(const QString &path, const QString &folder)
{
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix, Qt::CaseInsensitive);
}

} // namespace

std::optional<QByteArray> readFileInside(const QString &path, const QString &folder, qint64 maxBytes)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link (or junction) itself instead of its target, which
    // the attribute check below then refuses.
    const Handle file(CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.isValid())
        return std::nullopt;
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
        return std::nullopt;
    // A second hard link could name the file outside folder, so only files with exactly one link
    // are read.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || info.nNumberOfLinks != 1)
        return std::nullopt;
    if (!inside(win::finalPathOf(file.get()), folder))
        return std::nullopt;
    // A zero or negative limit reads nothing and returns empty bytes.
    QByteArray bytes(qsizetype(maxBytes > 0 ? maxBytes : 0), Qt::Uninitialized);
    qsizetype used = 0;
    // ReadFile may return fewer bytes than asked; the loop stops at the limit or at a read of
    // zero, the end of the file.
    while (used < bytes.size()) {
        DWORD n = 0;
        if (!ReadFile(file.get(), bytes.data() + used, DWORD(bytes.size() - used), &n, nullptr))
            return std::nullopt;
        if (n == 0)
            break;
        used += qsizetype(n);
    }
    bytes.truncate(used);
    return bytes;
}

QString win::finalPathOf(void *handle)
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

} // namespace platform
