/*
 * Lays out a temporary tree for tests that a path stays confined to a workspace folder "w": a
 * subfolder with a file, a sibling "w2" whose name starts with the workspace's name, an "outside"
 * folder with a file, and symbolic links inside "w" that point inward, outward, nowhere, or round
 * in loops. outsideSnapshot lists everything outside "w" so a test can compare it before and after
 * an operation to show nothing there changed. hostile_paths supplies data-driven rows of paths
 * with whether each must be refused, and expand replaces "BASE" in them with the tree's real base
 * folder.
 */
#include "link_workspace.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Succeeds only when the whole content was written; a short write counts as failure.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

bool LinkWorkspace::create()
{
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        QTest::qFail("no temporary folder", __FILE__, __LINE__);
        return false;
    }
    // The canonical form resolves any symbolic links in the temporary folder's own path, so paths
    // built from the base match what resolving them yields.
    m_base = QFileInfo(m_dir->path()).canonicalFilePath();
    m_root = path(QStringLiteral("w"));
    QDir base(m_base);
    bool ok = base.mkpath(QStringLiteral("w/sub")) && base.mkpath(QStringLiteral("w2"))
              && base.mkpath(QStringLiteral("outside"));
    ok = ok && writeFile(path(QStringLiteral("w/sub/file.txt")), "x")
         && writeFile(path(QStringLiteral("w2/file.txt")), "sibling")
         && writeFile(path(QStringLiteral("outside/secret.txt")), "classified");
    // Each row makes a link at `at` pointing to `target`; absolute targets are built under the
    // base, relative ones are stored as written and resolve from the link's folder. Targets under
    // "later", "later2", "missing" and "nodir" do not exist, giving dangling links, while "self"
    // and the "loopa"/"loopb" pair form loops.
    const struct {
        const char *target;
        const char *at;
        bool absolute;
    } links[] = {
        {"w/sub", "w/in", true},
        {"w", "w/up", true},
        {"outside", "w/out", true},
        {"outside/secret.txt", "w/outfile", true},
        {"w/later/new.txt", "w/din", true},
        {"later2", "w/dinrel", false},
        {"outside/missing.txt", "w/dout", true},
        {"outside/nodir", "w/doutdir", true},
        {"../outside/rel.txt", "w/doutrel", false},
        {"w/self", "w/self", true},
        {"w/loopb", "w/loopa", true},
        {"w/loopa", "w/loopb", true},
        {"..", "w/sub/back", false},
        {"../../outside", "w/sub/esc", false},
    };
    for (const auto &link : links) {
        const QString target = link.absolute ? path(QLatin1String(link.target)) : QString::fromLatin1(link.target);
        // Once one step has failed, the && skips making any further link.
        ok = ok && QFile::link(target, path(QLatin1String(link.at)));
    }
    if (!ok)
        QTest::qFail("the workspace could not be laid out", __FILE__, __LINE__);
    return ok;
}

QString LinkWorkspace::outsideSnapshot() const
{
    QStringList lines;
    // Hidden and System are included so dot entries and links, dangling ones among them, are
    // listed too; links are listed, not followed.
    QDirIterator it(m_base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        // Skips the workspace and everything under it; the trailing '/' keeps "w2" from being
        // taken as part of "w".
        if (entry == m_root || entry.startsWith(m_root + QLatin1Char('/')))
            continue;
        const QFileInfo info(entry);
        // Entries are relative to the base, so snapshots do not depend on where the temporary
        // folder lies.
        QString line = entry.mid(m_base.size());
        if (info.isSymLink())
            line += QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isDir())
            line += QLatin1Char('/');
        else {
            QFile file(entry);
            line += QStringLiteral(" = ")
                    + QString::fromUtf8(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
        }
        lines << line;
    }
    // Sorted so the result does not depend on the order the directory is walked in.
    std::sort(lines.begin(), lines.end());
    return lines.join(QLatin1Char('\n'));
}

namespace hostile_paths {

void addColumnsAndRows()
{
    QTest::addColumn<QString>("p");
    QTest::addColumn<bool>("refused");
    // Rows are refused unless stated otherwise; "BASE" in a path stands for the base folder and is
    // filled in by expand.
    const auto row = [](const char *name, const QString &p, bool refused = true) {
        QTest::newRow(name) << p << refused;
    };
    row("parent", QStringLiteral(".."));
    row("climbs out", QStringLiteral("../outside/secret.txt"));
    row("climbs out after a detour", QStringLiteral("sub/../../outside/secret.txt"));
    row("many climbs", QStringLiteral("../../../../../../../../BASE/outside/secret.txt"));
    row("absolute outside", QStringLiteral("BASE/outside/secret.txt"));
    row("absolute outside, new", QStringLiteral("BASE/outside/new.txt"));
    row("absolute top", QStringLiteral("/"));
    row("absolute parent", QStringLiteral("BASE"));
    row("sibling prefix", QStringLiteral("BASE/w2/file.txt"));
    row("sibling prefix, new", QStringLiteral("BASE/w2/new.txt"));
    row("sibling prefix relative", QStringLiteral("../w2/file.txt"));
    row("sibling prefix folder", QStringLiteral("BASE/w2"));
    row("outward link", QStringLiteral("out/secret.txt"));
    row("outward link itself", QStringLiteral("out"));
    row("outward link, new name", QStringLiteral("out/new/x.txt"));
    row("outward file link", QStringLiteral("outfile"));
    row("outward through inward", QStringLiteral("in/esc/secret.txt"));
    row("outward relative link", QStringLiteral("sub/esc"));
    row("dangling outward", QStringLiteral("dout"));
    row("below a dangling outward link", QStringLiteral("doutdir/x/y.txt"));
    row("dangling outward, relative", QStringLiteral("doutrel"));
    row("self loop", QStringLiteral("self"));
    row("below a self loop", QStringLiteral("self/x"));
    row("two-link loop", QStringLiteral("loopa"));
    row("below a two-link loop", QStringLiteral("loopb/x/y"));
    // An embedded NUL character must be refused even when the part before it names a real file.
    row("NUL", QStringLiteral("sub/file.txt") + QChar(0));
    row("NUL then climb", QStringLiteral("..") + QChar(0) + QStringLiteral("x"));
    row("NUL in a name", QStringLiteral("a") + QChar(0) + QStringLiteral("/../../outside"));
#ifdef Q_OS_WIN
    row("backslash climb", QStringLiteral("..\\outside\\secret.txt"));
    row("other drive", QStringLiteral("D:\\x"));
    row("forward drive", QStringLiteral("C:/Windows"));
    row("drive relative", QStringLiteral("C:x"));
#else
    // Here a backslash and a drive colon are ordinary characters of one name inside.
    row("backslash climb is a name", QStringLiteral("..\\outside\\secret.txt"), false);
    row("drive form is a name", QStringLiteral("C:\\Windows"), false);
    row("forward drive is a folder", QStringLiteral("C:/Windows"), false);
    row("drive relative is a name", QStringLiteral("C:x"), false);
#endif
}

QString expand(QString p, const LinkWorkspace &workspace)
{
    // Every occurrence is replaced, so "BASE/outside/secret.txt" becomes the canonical base
    // followed by "/outside/secret.txt".
    return p.replace(QLatin1String("BASE"), workspace.base());
}

} // namespace hostile_paths
