#pragma once

// A workspace for confinement tests: a fresh temporary folder holding the workspace "w", a
// sibling "w2" whose name starts like it, and a folder "outside", with links pointing inward,
// outward, dangling and looping:
//   w/sub/file.txt, w/in -> w/sub, w/up -> w, w/out -> outside, w/outfile -> outside/secret.txt,
//   w/din -> w/later/new.txt (missing), w/dinrel -> later2 (missing, relative),
//   w/dout -> outside/missing.txt, w/doutdir -> outside/nodir, w/doutrel -> ../outside/rel.txt,
//   w/self -> w/self, w/loopa <-> w/loopb, w/sub/back -> .. (relative, to w),
//   w/sub/esc -> ../../outside (relative, outward), w2/file.txt, outside/secret.txt (which
//   holds "classified").

#include <QString>
#include <QTemporaryDir>

#include <memory>

class LinkWorkspace {
public:
    // Builds it; false (with a test failure recorded) when the folder could not be laid out.
    bool create();

    // The temporary folder, links resolved.
    const QString &base() const { return m_base; }
    // The workspace root, base()/w.
    const QString &root() const { return m_root; }
    QString path(const QString &relative) const { return m_base + QLatin1Char('/') + relative; }

    // Everything outside the workspace: each path below the temporary folder but not below the
    // workspace, with its kind, link target and content. A write, move or delete that escaped
    // shows as a difference.
    QString outsideSnapshot() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_base;
    QString m_root;
};

namespace hostile_paths {

// The one table of paths that must never lead a tool out of the workspace, as _data() rows of
// the columns "p" (text; "BASE" stands for the temporary folder) and "refused" (bool: resolve
// must refuse it; false for forms that are odd but name something inside on this host).
void addColumnsAndRows();

// The row's path with "BASE" filled in.
QString expand(QString p, const LinkWorkspace &workspace);

} // namespace hostile_paths
