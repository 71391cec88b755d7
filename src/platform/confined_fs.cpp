#include "platform/confined_fs.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace platform::confined {

namespace {

// A name that means one entry of the folder it is looked up in, and nothing more.
bool isSingleName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
#ifdef Q_OS_WIN
    // A backslash separates, and a colon names a drive or a stream.
    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':')))
        return false;
#endif
    return true;
}

} // namespace

std::optional<QByteArray> readFileBelow(const Folder &root, const QString &relative, qint64 maxBytes)
{
    if (!root.isOpen())
        return std::nullopt;
    const QStringList names = relative.split(QLatin1Char('/'));
    if (!std::all_of(names.begin(), names.end(), isSingleName))
        return std::nullopt;
    Folder folder = root;
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        Child child = openChild(folder, names.at(i));
        if (child.kind != Kind::Folder)
            return std::nullopt; // a link here was swapped in, or leads where no one checked
        folder = std::move(child.folder);
    }
    std::error_code error;
    const std::optional<OpenFile> open = openForReading(folder, names.constLast(), error);
    if (!open || open->links() != 1)
        return std::nullopt;
    QFile file;
    if (!open->openIn(file))
        return std::nullopt;
    QByteArray bytes(qsizetype(std::max<qint64>(maxBytes, 0)), Qt::Uninitialized);
    qsizetype used = 0;
    while (used < bytes.size()) {
        const qint64 n = file.read(bytes.data() + used, bytes.size() - used);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += qsizetype(n);
    }
    bytes.truncate(used);
    return bytes;
}

} // namespace platform::confined
