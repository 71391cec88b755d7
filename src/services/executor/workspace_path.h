#pragma once

#include <QString>

class QFileInfo;

#include <stdexcept>

// Confinement of the paths that tools are given to the workspace folder. Every tool that takes a
// path goes through resolve() and works on the path it returns, never on the path as written.
namespace workspace_path {

// The refusal of a path that leads out of the workspace (or cannot be judged at all).
class WorkspaceEscape : public std::runtime_error {
public:
    // The text names the root as the executor holds it.
    explicit WorkspaceEscape(const QString &root);
};

// `p` joined to `root` when relative, then tidied lexically in the host's style ("." and ".."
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

// The path a tool works on: realish(root, p) when it lies in realish(root, ""); throws
// WorkspaceEscape otherwise, and for a path holding a NUL character.
QString resolve(const QString &root, const QString &p);

} // namespace workspace_path
