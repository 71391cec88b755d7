#pragma once

#include <QList>
#include <QString>

#include <optional>

// Links in an answer to documents the server holds, and safe local file names for them.
namespace artifact_link {

// One server document linked from an answer.
struct ArtifactLink {
    QString href; // the link target as written
    QString name; // the derived file name
    bool operator==(const ArtifactLink &) const = default;
};

// The target contains "/api/artifacts/".
bool isArtifactHref(const QString &target);

// The part of the target from the first "/api/artifacts/" to its end, so that an absolute link is
// fetched from the configured server; the whole target when it has no such part. None when the
// path would climb out of "/api/artifacts/" through ".." segments, also percent-encoded (in any
// letter case, with encoded or backslash separators, or encoded more than once): such a link is
// not fetched at all.
std::optional<QString> artifactRequestPath(const QString &target);

// A safe file name for a link: the cleaned label when it has an extension, else the cleaned last
// segment of the target's path (percent-escapes decoded), else the cleaned label, else "document".
QString artifactFileName(const QString &target, const QString &label);

// The answer's Markdown links to server documents, in text order, one per distinct name. Links
// that artifactRequestPath refuses are left out.
QList<ArtifactLink> scanArtifactLinks(const QString &answer);

// Windows opens a device instead of a file for these names, with any extension and in any letter
// case: CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 and COM/LPT with a superscript 1-3. File names
// are refused for them on every system, since a workspace is often shared with Windows machines
// (a checkout, a network share) and such a file breaks there.
bool isReservedDeviceName(const QString &name);

} // namespace artifact_link
