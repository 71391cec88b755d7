/*
 * Opens a file without following a final symbolic link, checks that it is a regular file with a
 * single link whose path, as the kernel resolved it, lies under the given folder, and then reads
 * at most maxBytes from that same descriptor. Because the checks and the read use one descriptor,
 * renaming the path after the check cannot put another file in its place.
 */
#include "platform/confined_read.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Where the open file really is, as the kernel resolved it.
QString realPathOf(int fd)
{
    char buffer[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    // readlink adds no terminating NUL, and a result that fills the whole buffer may be cut short,
    // so it becomes the empty path, which lies inside no folder.
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return {};
    return QFile::decodeName(QByteArray(buffer, qsizetype(n)));
}

bool inside(const QString &path, const QString &folder)
{
    // The added slash keeps "/data/ab" from counting as inside "/data/a".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

} // namespace

std::optional<QByteArray> readFileInside(const QString &path, const QString &folder, qint64 maxBytes)
{
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return std::nullopt;
    struct stat st {};
    // A second hard link would let a file kept elsewhere be reached under a name inside the
    // folder.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return std::nullopt;
    if (!inside(realPathOf(file.get()), folder))
        return std::nullopt;
    // A negative maxBytes gives an empty buffer, so nothing is read; a longer file is silently cut
    // at maxBytes.
    QByteArray bytes(qsizetype(std::max<qint64>(maxBytes, 0)), Qt::Uninitialized);
    qsizetype used = 0;
    while (used < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + used, size_t(bytes.size() - used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += n;
    }
    bytes.truncate(used);
    return bytes;
}

} // namespace platform
