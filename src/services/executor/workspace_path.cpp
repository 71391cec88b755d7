#include "services/executor/workspace_path.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <vector>

namespace confined = platform::confined;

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

// Absolute in the host's file system. Qt also calls a leading ":" absolute (its resources), but
// for an agent's path that is only the first character of a name.
bool isAbsolute(const QString &path)
{
    return !path.startsWith(QLatin1Char(':')) && QDir::isAbsolutePath(path);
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
    if (isAbsolute(path))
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
            if (!isAbsolute(current)) // a target Qt could not make absolute, kept as written
                current = QDir::cleanPath(joined(parent, current));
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

namespace {

QStringList namesOf(const QString &relative)
{
    QStringList names = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    names.removeAll(QStringLiteral("."));
    return names;
}

// The names below `base` of a path that lies in it.
QStringList namesBelow(const QString &base, const QString &path)
{
    return namesOf(path.mid(base.size()));
}

// The names resolved lexically: "." dropped, ".." taking the name before it away; the ".." that
// climb above the first name stay in front.
QStringList tidied(const QStringList &names)
{
    QStringList result;
    for (const QString &name : names) {
        if (name == QLatin1String("..") && !result.isEmpty() && result.constLast() != QLatin1String(".."))
            result.removeLast();
        else if (name != QLatin1String("."))
            result << name;
    }
    return result;
}

// A ".." that must go back through a folder the kernel reached in one call, whose own parents
// were never opened: the walk starts again step by step.
struct StepByStep {};

// One walk from the workspace root: the folders opened on the way, the root first, so that ".."
// goes back to the folder the walk really came through.
class Walk {
public:
    Walk(QString root, QString rootText, confined::Folder rootFolder)
        : m_root(std::move(root)), m_rootText(std::move(rootText))
    {
        m_stack.push_back(std::move(rootFolder));
    }

    Place run(std::deque<QString> names, LastLink last, bool kernelFirst)
    {
        if (kernelFirst)
            startInKernel(names);
        while (!names.empty()) {
            const QString name = names.front();
            names.pop_front();
            if (name == QLatin1String("..")) {
                climb(names);
                continue;
            }
            const bool final = names.empty();
            confined::Child child = confined::openChild(top(), name);
            if (child.kind == confined::Kind::Folder && !(final && last == LastLink::Keep)) {
                m_stack.push_back(std::move(child.folder));
                continue;
            }
            if (child.kind == confined::Kind::Link) {
                if (final && last == LastLink::Keep) {
                    // The link itself is the entry; where it leads is judged all the same.
                    Walk probe = *this;
                    std::deque<QString> rest;
                    probe.follow(child.linkTarget, rest);
                    probe.run(std::move(rest), LastLink::Follow, false);
                    return place({name});
                }
                follow(child.linkTarget, names);
                continue;
            }
            if (final)
                return place({name});
            // Nothing exists below a missing name or a file; a ".." after it is taken lexically.
            QStringList rest = {name};
            rest.append(QStringList(names.begin(), names.end()));
            rest = tidied(rest);
            if (!rest.isEmpty() && rest.constFirst() == QLatin1String("..")) {
                names.assign(rest.begin(), rest.end());
                continue;
            }
            return place(rest);
        }
        return place({});
    }

private:
    const confined::Folder &top() const { return m_stack.back(); }

    Place place(QStringList below) const
    {
        Place result;
        result.folder = top();
        result.below = std::move(below);
        result.folderIsRoot = m_stack.size() == 1;
        return result;
    }

    // The folders before the last name in one call, when the kernel can confine it itself.
    void startInKernel(std::deque<QString> &names)
    {
        if (names.size() < 2 || std::find(names.begin(), names.end(), QStringLiteral("..")) != names.end())
            return;
        const QStringList folders(names.begin(), names.end() - 1);
        if (std::optional<confined::Folder> folder = confined::openBeneath(top(), folders)) {
            m_stack.push_back(std::move(*folder));
            m_kernelLevel = m_stack.size() - 1;
            names.erase(names.begin(), names.end() - 1);
        }
    }

    void climb(std::deque<QString> &names)
    {
        if (m_stack.size() > 1) {
            if (m_stack.size() - 1 == m_kernelLevel)
                throw StepByStep{};
            m_stack.pop_back();
            return;
        }
        leave(parentOf(m_rootText), names);
    }

    void hop()
    {
        if (++m_hops > maxLinkHops)
            throw WorkspaceEscape(m_root);
    }

    // Goes on from where the link leads: a relative target from the link's own folder, an
    // absolute one from the root when it lies in it.
    void follow(const QString &target, std::deque<QString> &names)
    {
        hop();
        const QString path = hostForm(target);
        if (!isAbsolute(path)) {
            const QStringList parts = namesOf(path);
            names.insert(names.begin(), parts.begin(), parts.end());
            return;
        }
        const QString clean = QDir::cleanPath(path);
        if (!contains(m_rootText, clean)) {
            leave(clean, names);
            return;
        }
        restartAtRoot(namesBelow(m_rootText, clean), names);
    }

    // The walk would leave the root at `outside` with `names` still to go: judged by where the
    // whole path leads, and when that is inside, walked again from the root.
    void leave(const QString &outside, std::deque<QString> &names)
    {
        hop();
        QString full = outside;
        for (const QString &name : names)
            full = joined(full, name);
        const QString real = realish(m_root, full);
        if (!contains(m_rootText, real))
            throw WorkspaceEscape(m_root);
        names.clear();
        restartAtRoot(namesBelow(m_rootText, real), names);
    }

    void restartAtRoot(const QStringList &first, std::deque<QString> &names)
    {
        m_stack.resize(1);
        m_kernelLevel = 0;
        names.insert(names.begin(), first.begin(), first.end());
    }

    QString m_root;
    QString m_rootText;
    std::vector<confined::Folder> m_stack;
    std::size_t m_kernelLevel = 0; // the level reached in one call of the kernel (0: none)
    int m_hops = 0;
};

} // namespace

QString Place::path() const
{
    QString result = folder.path();
    for (const QString &name : below)
        result = joined(result, name);
    return result;
}

Place locate(const QString &root, const QString &p, LastLink last)
{
    if (p.contains(QChar(0)) || root.contains(QChar(0)))
        throw WorkspaceEscape(root);
    const QString rootText = realish(root, QString()); // also when the root is held relative
    // The names below the root: lexically when the path lies in the root as written or as
    // resolved, else by where it leads (an absolute path through a link outside the workspace).
    QStringList names;
    const QString lexical = normalize(root, p);
    const QString written = normalize(root, QString());
    if (contains(written, lexical)) {
        names = namesBelow(written, lexical);
    } else if (contains(rootText, lexical)) {
        names = namesBelow(rootText, lexical);
    } else {
        const QString real = realish(root, p);
        if (!contains(rootText, real))
            throw WorkspaceEscape(root);
        names = namesBelow(rootText, real);
    }

    std::optional<confined::Folder> rootFolder = confined::openFolder(rootText);
    if (!rootFolder) {
        // A root not made yet: nothing exists below it. Its place hangs below its deepest folder
        // that exists, so that a write can make the rest.
        QStringList missing = names;
        QString current = rootText;
        for (;;) {
            const QString parent = parentOf(current);
            missing.prepend(current.mid(current.lastIndexOf(QLatin1Char('/')) + 1));
            rootFolder = parent == current ? std::nullopt : confined::openFolder(parent);
            if (rootFolder || parent == current)
                break;
            current = parent;
        }
        if (!rootFolder)
            throw WorkspaceEscape(root);
        Place place;
        place.folder = std::move(*rootFolder);
        place.below = tidied(missing);
        return place;
    }

    const std::deque<QString> start(names.begin(), names.end());
    try {
        return Walk(root, rootText, *rootFolder).run(start, last, true);
    } catch (const StepByStep &) {
        return Walk(root, rootText, *rootFolder).run(start, last, false);
    }
}

Place withParents(Place place)
{
    while (place.below.size() > 1) {
        std::error_code error;
        std::optional<confined::Folder> made = confined::makeFolder(place.folder, place.below.constFirst(), error);
        if (!made)
            throw std::runtime_error(QStringLiteral("cannot create the folder %1")
                                         .arg(joined(place.folder.path(), place.below.constFirst()))
                                         .toStdString());
        place.folder = std::move(*made);
        place.folderIsRoot = false;
        place.below.removeFirst();
    }
    return place;
}

QString resolve(const QString &root, const QString &p)
{
    return locate(root, p).path();
}

std::optional<QString> saveNewFile(const QString &root, const QString &relative, const QByteArray &bytes)
{
    try {
        // The folder must be there already: nothing is made on the way.
        const Place place = locate(root, relative, LastLink::Keep);
        if (place.isFolder())
            return QString::fromLocal8Bit(std::make_error_code(std::errc::is_a_directory).message());
        if (!place.inFolder())
            return QString::fromLocal8Bit(std::make_error_code(std::errc::no_such_file_or_directory).message());
        if (const std::error_code error = confined::createFile(place.folder, place.name(), bytes))
            return QString::fromLocal8Bit(error.message());
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

} // namespace workspace_path
