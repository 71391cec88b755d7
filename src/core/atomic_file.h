#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

// Replacing a file whole or not at all.
namespace atomic_file {

// Writes `bytes` to a temporary file beside `path` and renames it over `path` only once every
// byte was accepted by the file system; on any failure the temporary file goes and `path` keeps
// what it held. `permissions`, when given, are set on the new file before anything is written.
// Returns the reason of a failure, none on success.
std::optional<QString> replace(const QString &path, const QByteArray &bytes,
                               std::optional<QFileDevice::Permissions> permissions = std::nullopt);

} // namespace atomic_file
