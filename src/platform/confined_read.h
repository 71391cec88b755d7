#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform {

// Reads at most maxBytes from the start of the file at path, refusing anything that could lead the
// read out of folder (a real path, links resolved): the last component is opened without following
// a link and without blocking (a pipe or a device never holds the caller), and the opened file itself
// must be a regular file with a single link whose real path lies inside folder. Checking the open
// file rather than the path leaves no gap in which the path could be swapped for a link. None when
// the file cannot be opened or read, or is refused.
std::optional<QByteArray> readFileInside(const QString &path, const QString &folder, qint64 maxBytes);

} // namespace platform
