#include "core/atomic_file.h"

#include <QSaveFile>

namespace atomic_file {

std::optional<QString> replace(const QString &path, const QByteArray &bytes,
                               std::optional<QFileDevice::Permissions> permissions)
{
    QSaveFile file(path);
    // Unbuffered: a buffered write only fills the buffer, and the flush inside commit() fails
    // (a full disk) without stopping the rename, which would put a short file in place of the
    // good one. Each write here reaches the file system and says how much it took.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    const auto failed = [&file](const QString &fallback) {
        const QString reason = file.error() != QFileDevice::NoError ? file.errorString() : fallback;
        file.cancelWriting();
        return reason;
    };
    if (permissions && !file.setPermissions(*permissions))
        return failed(QStringLiteral("the permissions cannot be set"));
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0)
            return failed(QStringLiteral("the write failed"));
        done += n;
    }
    if (file.error() != QFileDevice::NoError || !file.flush())
        return failed(QStringLiteral("the write failed"));
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace atomic_file
