#include "services/executor/workspace_path.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace workspace_path {

namespace {

// As many links in a row as the kernel follows before it gives up with ELOOP.
constexpr int maxLinkHops = 40;

constexpr Qt::CaseSensitivity hostCase =
#ifdef Q_OS_WIN
    Qt::CaseInsensitive;
#else
    Qt::CaseSensitive;
#endif

QString hostForm(const QString &p)
{
#ifdef Q_OS_WIN
    return QDir::fromNativeSeparators(p);
#else
    return p;
#endif
}

QString joined(const QString &base, const QString &name)
{
    return base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
}

// The path with its links resolved; empty when nothing exists there. Qt hands back a looping
// link's own path as canonical, so only a path that exists counts.
QString canonical(const QFileInfo &info)
{
    return info.exists() ? info.canonicalFilePath() : QString();
}

// Where a link points, as an absolute path (a relative target taken from the link's folder).
QString linkTarget(const QFileInfo &link)
{
#ifdef Q_OS_WIN
    if (link.isJunction())
        return link.junctionTarget();
#endif
    return link.symLinkTarget();
}

// The parent by name; the top of a drive is its own parent.
QString parentOf(const QString &p)
{
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return p;
    if (slash == 0)
        return QStringLiteral("/");
#ifdef Q_OS_WIN
    if (slash == 2 && p.at(1) == QLatin1Char(':'))
        return p.left(3);
#endif
    return p.left(slash);
}

// The length of the top of the drive a clean path starts with ("/", on Windows also "C:/" or
// "//server/share/"); 0 for a relative path.
qsizetype topLength(const QString &clean)
{
#ifdef Q_OS_WIN
    if (clean.startsWith(QLatin1String("//"))) {
        const qsizetype share = clean.indexOf(QLatin1Char('/'), clean.indexOf(QLatin1Char('/'), 2) + 1);
        return share < 0 ? 0 : share + 1;
    }
    if (clean.size() >= 3 && clean.at(1) == QLatin1Char(':') && clean.at(2) == QLatin1Char('/'))
        return 3;
#endif
    return clean.startsWith(QLatin1Char('/')) ? 1 : 0;
}

// A clean path without the ".." that climb above the top of its drive: the parent of the top is
// the top itself. QDir::cleanPath keeps them ("/../x").
QString atTop(QString clean)
{
    const qsizetype top = topLength(clean);
    if (top == 0)
        return clean;
    qsizetype rest = top;
    while (clean.mid(rest, 2) == QLatin1String("..")
           && (clean.size() == rest + 2 || clean.at(rest + 2) == QLatin1Char('/')))
        rest = std::min(clean.size(), rest + 3);
    clean.remove(top, rest - top);
    return clean;
}

} // namespace

WorkspaceEscape::WorkspaceEscape(const QString &root)
    : std::runtime_error(QStringLiteral("path escapes the workspace folder (%1)").arg(root).toStdString())
{
}

QString normalize(const QString &root, const QString &p)
{
    const QString path = hostForm(p);
    if (path.isEmpty())
        return atTop(QDir::cleanPath(hostForm(root)));
    if (QDir::isAbsolutePath(path))
        return atTop(QDir::cleanPath(path));
    return atTop(QDir::cleanPath(hostForm(root) + QLatin1Char('/') + path));
}

QString realish(const QString &root, const QString &p)
{
    const QString start = normalize(root, p);
    QString current = start;
    QStringList missing; // innermost first
    int hops = 0;
    for (;;) {
        const QFileInfo info(current);
        const QString resolved = canonical(info);
        if (!resolved.isEmpty()) {
            QString result = resolved;
            for (qsizetype i = missing.size() - 1; i >= 0; --i)
                result = joined(result, missing.at(i));
            return result;
        }
        if (isLink(info)) { // it exists, yet does not resolve: it dangles or loops
            // Joining the names back on below the link would let a write create its target
            // wherever it points, so the link is judged by where it leads. The parent is
            // resolved first, so that a relative target is taken from the real folder.
            if (++hops > maxLinkHops)
                throw WorkspaceEscape(root);
            const QString parent = canonical(QFileInfo(parentOf(current)));
            if (parent.isEmpty())
                throw WorkspaceEscape(root);
            const QString target = linkTarget(QFileInfo(joined(parent, info.fileName())));
            if (target.isEmpty())
                throw WorkspaceEscape(root);
            current = QDir::cleanPath(hostForm(target));
            continue;
        }
        const QString parent = parentOf(current);
        if (parent == current)
            return start;
        missing << current.mid(current.lastIndexOf(QLatin1Char('/')) + 1);
        current = parent;
    }
}

bool samePath(const QString &a, const QString &b)
{
    return a.compare(b, hostCase) == 0;
}

bool isLink(const QFileInfo &entry)
{
#ifdef Q_OS_WIN
    return entry.isSymbolicLink() || entry.isJunction();
#else
    return entry.isSymLink();
#endif
}

bool contains(const QString &root, const QString &path)
{
    if (samePath(root, path))
        return true;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix, hostCase);
}

QString resolve(const QString &root, const QString &p)
{
    if (p.contains(QChar(0)) || root.contains(QChar(0)))
        throw WorkspaceEscape(root);
    const QString base = realish(root, QString()); // the root itself, also when it is held relative
    const QString target = realish(root, p);
    if (!contains(base, target))
        throw WorkspaceEscape(root);
    return target;
}

} // namespace workspace_path
