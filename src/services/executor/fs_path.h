#pragma once

// Paths between Qt and std::filesystem, which the file tools use where they need the platform's
// own failure texts and entry types read without a second look at the disk. Included by sources
// only: <filesystem> is not for headers that others include.

#include <QFile>
#include <QString>

#include <filesystem>

namespace fs_path {

inline std::filesystem::path toFs(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    // Names are bytes here; Qt's own encoding of them round-trips names that are not UTF-8.
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

inline QString fromFs(const std::filesystem::path &path)
{
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

// The platform's text for a failure code.
inline QString message(const std::error_code &error)
{
    return QString::fromLocal8Bit(error.message());
}

} // namespace fs_path
