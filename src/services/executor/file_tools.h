#pragma once

#include "platform/confined_fs.h"
#include "services/executor/workspace_path.h"

#include <QString>
#include <QStringList>

// The helpers behind the file tools' longer answers. They block on the file system: the tools
// call them off the UI thread.
namespace executor {

// Limits of the file tools.
namespace files {
inline constexpr qint64 readMaxBytes = 52428800; // read_file refuses larger files
inline constexpr qint64 binarySampleBytes = 8192;
inline constexpr qint64 readOffsetDefault = 1;
inline constexpr qint64 readLimitDefault = 400;
inline constexpr int closestMax = 3;
inline constexpr double closestSimilarity = 0.6;
inline constexpr qsizetype hintFiles = 20;
inline constexpr qsizetype hintFolders = 8;
inline constexpr qsizetype searchHits = 300;       // the own walk stops there
inline constexpr qint64 searchFileBytes = 1000000; // larger files are not read by the own walk
inline constexpr int searchProgramMs = 25000;      // ripgrep, git grep
inline constexpr int workTreeTestMs = 5000;
// A hit line is shown at most this wide, around its match; ripgrep is told the same in bytes.
inline constexpr qsizetype searchLineWidth = 300;
// The lines a search program prints are counted up to here, to say how many were not shown.
inline constexpr qint64 searchCountLines = 50000;
} // namespace files

// The folder's entries, not recursively, sorted by character code, a folder (a link to one too)
// with "/" after its name; "(empty)" when there are none, and past 500 names a trailer that names
// the count. Throws with the platform's reason when the folder cannot be listed.
QString listingOf(const platform::confined::Folder &folder);

// The whole "ERROR: " observation for a file that is not there: a broken link said as such, near
// names in its folder, the folder's files, or where the path stops existing. `target` is the
// located place (the link itself for a broken link), `written` the path as the agent wrote it.
QString missingFileHint(const workspace_path::Place &target, const QString &written);

// True when the query has no upper-case letter: the searches then ignore letter case.
bool smartCi(const QString &query);

// search_files' own walk, for when neither ripgrep nor git grep can answer: the hits under the
// open `folder` of the workspace, named with `prefix` (the folder's path from the root, "" for the
// root) before their names. Links are never followed: every folder is opened from the one above.
// It stops at 300 hits; `more` tells whether a further hit exists.
struct OwnHits {
    QStringList hits;
    bool more = false;
};
OwnHits ownSearch(const QString &query, const platform::confined::Folder &folder, const QString &prefix);

// The candidates most like `name` (letter case ignored, similarity at least 0.6 by edit
// distance), most alike first, at most three.
QStringList closest(const QString &name, const QStringList &candidates);

} // namespace executor
