#include "core/artifact_link.h"
#include "core/text_util.h"

#include "core/json_util.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUrl>

namespace artifact_link {

namespace {

const QString kPrefix = QStringLiteral("/api/artifacts/");
constexpr qsizetype kMaxNameLength = 120;
// Deeper nesting of percent-encoding than this is not followed; such a path is refused.
constexpr int kMaxDecodeRounds = 8;

const QRegularExpression &markdownLink()
{
    static const QRegularExpression re(QStringLiteral(R"(\[([^\]]*)\]\(([^)\s]+)\))"));
    return re;
}

// Control characters and what a Windows file name may not hold.
const QRegularExpression &unsafe()
{
    static const QRegularExpression re(QStringLiteral(R"([\x00-\x1f<>:"/\\|?*])"));
    return re;
}

const QRegularExpression &hasExtension()
{
    static const QRegularExpression re(QStringLiteral(R"(\.[A-Za-z0-9]{1,8}\z)"));
    return re;
}

const QRegularExpression &trailingDotsAndBlanks()
{
    static const QRegularExpression re(QStringLiteral(R"([. ]+\z)"));
    return re;
}

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

QString clean(const QString &text)
{
    // The last path component; trailing separators do not count.
    QString name = text::trimmed(text);
    qsizetype end = name.size();
    while (end > 0 && isSeparator(name[end - 1]))
        --end;
    qsizetype start = end;
    while (start > 0 && !isSeparator(name[start - 1]))
        --start;
    name = name.mid(start, end - start);

    name.remove(unsafe());
    name = text::trimmed(name);
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    name.remove(trailingDotsAndBlanks());

    if (name.size() > kMaxNameLength) {
        // Keep the end, where the extension is; never start on the second half of a pair.
        qsizetype from = name.size() - kMaxNameLength;
        if (name[from].isLowSurrogate())
            ++from;
        name = name.mid(from);
    }
    if (isReservedDeviceName(name))
        return {};
    return name;
}

// Walks the segments of a path below "/api/artifacts/". True when a ".." climbs above it, or
// brings the path back to the folder itself (which names no document).
bool climbsOut(const QString &rest)
{
    int depth = 0;
    bool climbed = false;
    QString slashed = rest;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    for (QString segment : slashed.split(QLatin1Char('/'))) {
        // Some servers read "..;x" as "..": path parameters do not change the segment.
        const qsizetype semicolon = segment.indexOf(QLatin1Char(';'));
        if (semicolon >= 0)
            segment.truncate(semicolon);
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            climbed = true;
            if (--depth < 0)
                return true;
        } else {
            ++depth;
        }
    }
    return climbed && depth == 0;
}

} // namespace

bool isArtifactHref(const QString &target)
{
    return target.contains(kPrefix);
}

std::optional<QString> artifactRequestPath(const QString &target)
{
    const qsizetype at = target.indexOf(kPrefix);
    if (at < 0)
        return target;
    const QString path = target.mid(at);

    // Only the path can climb; the query and the fragment are not path segments.
    QString rest = path.mid(kPrefix.size());
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest[i] == QLatin1Char('?') || rest[i] == QLatin1Char('#')) {
            rest.truncate(i);
            break;
        }
    }

    // Check every decoding stage, so that a path encoded twice (read once by a proxy and again by
    // the server) cannot climb either.
    for (int round = 0;; ++round) {
        if (climbsOut(rest))
            return std::nullopt;
        const QString decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(rest.toUtf8()));
        if (decoded == rest)
            return path;
        if (round == kMaxDecodeRounds)
            return std::nullopt;
        rest = decoded;
    }
}

QString artifactFileName(const QString &target, const QString &label)
{
    const QString cleanLabel = clean(label);
    if (hasExtension().match(cleanLabel).hasMatch())
        return cleanLabel;

    // A target that is no URI offers no segment; the name then comes from the label.
    const QUrl url(target);
    const QString cleanLast = url.isValid() ? clean(url.path(QUrl::FullyDecoded)) : QString();
    if (!cleanLast.isEmpty())
        return cleanLast;
    if (!cleanLabel.isEmpty())
        return cleanLabel;
    return QStringLiteral("document");
}

QList<ArtifactLink> scanArtifactLinks(const QString &answer)
{
    QList<ArtifactLink> links;
    QSet<QString> names;
    auto it = markdownLink().globalMatch(answer);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString target = m.captured(2);
        if (!isArtifactHref(target) || !artifactRequestPath(target))
            continue;
        const QString name = artifactFileName(target, m.captured(1));
        if (names.contains(name))
            continue;
        names.insert(name);
        links.append(ArtifactLink{target, name});
    }
    return links;
}

bool isReservedDeviceName(const QString &name)
{
    // Windows reads the part before the first dot, without trailing blanks, as the device.
    QString stem = name.left(name.indexOf(QLatin1Char('.')));
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    stem = stem.toUpper();
    if (stem == QLatin1String("CON") || stem == QLatin1String("PRN") || stem == QLatin1String("AUX")
        || stem == QLatin1String("NUL"))
        return true;
    if (stem.size() != 4 || !(stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar last = stem[3];
    return (last >= QLatin1Char('0') && last <= QLatin1Char('9')) || last == QChar(0x00B9) || last == QChar(0x00B2)
           || last == QChar(0x00B3);
}

} // namespace artifact_link
