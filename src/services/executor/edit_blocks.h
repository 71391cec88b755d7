#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// SEARCH/REPLACE edit blocks: the engine behind apply_patch. Pure text in, text out; the tool reads
// and writes the file. Written for an agent that copies text imperfectly: an exact match first, then
// one that ignores indentation, and a refusal that says what to send instead when neither finds
// exactly one place. A patch applies whole or not at all.
namespace edit_blocks {

// One block: the text to find and the text that takes its place, each its lines joined with "\n".
struct Block {
    QString search;
    QString replace;
    bool operator==(const Block &) const = default;
};

// The whole new text and how many blocks made it (always every block of the patch).
struct EditResult {
    QString text;
    int applied = 0;
};

// A refusal of the engine; the agent reads it as "Exception: " and the message.
class EditError : public std::runtime_error {
public:
    explicit EditError(const QString &message);
    QString message;
};

// The blocks of a patch, in order. Throws EditError when a block is unterminated or there is none.
QList<Block> parseEditBlocks(const QString &patch);

// Every block applied in order to `content`, each on the text the previous ones left. Throws
// EditError at the first block that cannot be placed exactly once. Line ends do not take part in
// matching ("\r\n" and "\n" are the same break; a lone "\r" is text). The lines a block writes
// take the line end of the first line it replaces, so a file with one kind throughout keeps it
// whatever the patch used, and every untouched line keeps its own; a file without any line break
// takes the patch's.
EditResult applyEditBlocks(const QString &content, const QString &patch);

// The indentation-blind match: the new content, or nothing when no place matches. Throws EditError
// when several places match.
std::optional<QString> fuzzyReplace(const QString &content, const QString &search, const QString &replace);

// The REPLACE lines shifted by the indentation the matched file lines have over the SEARCH lines.
QStringList reindent(const QString &replace, const QString &search, const QStringList &matched);

// A line's leading whitespace; the whole line when it is blank.
QString leadWs(const QString &line);

// Why block `index` (from 0) found no place, and what to send instead.
QString patchMissHint(const QString &content, const QString &search, const QString &replace, int index);

// What apply_patch needs, without throwing: either the result or the refusal as the agent reads it.
struct Outcome {
    std::optional<EditResult> result;
    QString refusal; // "Exception: " + the message, when there is no result
    bool ok() const { return result.has_value(); }
};

// The file's text and the patch text in, the new text or the refusal out. A byte order mark at the
// start of the file stays there and is never taken for indentation or matched text.
Outcome applyPatch(const QString &content, const QString &patch);

} // namespace edit_blocks
