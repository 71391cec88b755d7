#pragma once

#include "platform/confined_fs.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QFileInfo;

#include <optional>
#include <stdexcept>

// Confinement of the paths that tools are given to the workspace folder. Every tool that takes a
// path goes through locate() and works on the place it returns, through the folders opened on the
// way, never on the path as written nor on a path text that could be looked up again.
namespace workspace_path {

// The refusal of a path that leads out of the workspace (or cannot be judged at all).
class WorkspaceEscape : public std::runtime_error {
public:
    // The text names the root as the executor holds it.
    explicit WorkspaceEscape(const QString &root);
};

// `p` joined to `root` when relative (a name starting with ":" is relative too: the prefix means
// something only to Qt's resources), then tidied lexically in the host's style ("." and ".."
// and repeated separators collapsed; on Windows backslashes too). Links are left alone; an empty
// `p` gives the root.
QString normalize(const QString &root, const QString &p);

// normalize(root, p) with its links resolved as far as the path exists; the names below the
// deepest existing folder are joined back on. A link that exists but cannot be resolved (it
// dangles or loops) is judged by its target, never taken as a missing name. Throws WorkspaceEscape
// for a chain of links that never ends.
QString realish(const QString &root, const QString &p);

// True when `path` is `root` or lies below it, compared by whole components under the host's
// rules (on Windows without regard to letter case). Both are expected in normalised form.
bool contains(const QString &root, const QString &path);
// True when both name the same path under the host's rules.
bool samePath(const QString &a, const QString &b);

// True when the entry itself is a link (on Windows a junction too), whether it resolves or not.
bool isLink(const QFileInfo &entry);

// What a path names in the workspace, reached from the root's open folder one name at a time:
// `folder` is the deepest folder on the way that exists (opened and checked), `below` the names
// that follow it. No name: the folder itself. One name: an entry of the folder, which may or may
// not exist. More: the first does not exist as a folder, so nothing exists at the end either.
struct Place {
    platform::confined::Folder folder;
    QStringList below;
    bool folderIsRoot = false; // `folder` is the workspace root itself

    bool isFolder() const { return below.isEmpty(); }
    bool isRoot() const { return folderIsRoot && below.isEmpty(); }
    // The entry's name when it lies directly in `folder`.
    bool inFolder() const { return below.size() == 1; }
    const QString &name() const { return below.constLast(); }
    // The path in resolve()'s form, for messages.
    QString path() const;
};

// Whether a final link is followed to what it leads to, or kept as the entry itself (for tools
// that move or delete the link). Either way, a link that leads out of the workspace is refused.
enum class LastLink { Follow, Keep };

// The place the path names. Every link on the way is read and judged here, never followed by the
// system: a link that leads out of the workspace, a climb out of it, a chain of links that never
// ends and a NUL character throw WorkspaceEscape.
Place locate(const QString &root, const QString &p, LastLink last = LastLink::Follow);

// The place with the folders above its name made where missing, each opened without following a
// link; then it lies directly in its folder. Throws "cannot create the folder <path>".
Place withParents(Place place);

// The path a tool works on: locate(root, p).path(), which lies in realish(root, ""); throws
// WorkspaceEscape otherwise, and for a path holding a NUL character.
QString resolve(const QString &root, const QString &p);

// Saves `bytes` as a new file at the relative path in the workspace, through the folders opened on
// the way, which must exist: refused when anything, a link too, already has that name. The
// failure's text, or none.
std::optional<QString> saveNewFile(const QString &root, const QString &relative, const QByteArray &bytes);

} // namespace workspace_path
