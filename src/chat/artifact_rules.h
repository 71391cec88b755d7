#pragma once

#include "chat/run_cards.h"
#include "core/chat_records.h"

#include <QList>
#include <QString>

#include <optional>

// The rules of the artifact panel beside the chat: what its report, file rows and tests show.
namespace artifact_rules {

enum class ArtifactTab { report = 0, files = 1, tests = 2, audit = 3 };

// The content of the newest "assistant" message, or none.
std::optional<QString> latestAnswer(const QList<ChatMessage> &messages);
// The words of an answer: the pieces of the trimmed text between runs of white space; 0 when blank.
int wordCount(const QString &answer);
// A model name for the report's pill: a final ".gguf" (any case) removed, then everything from a
// dot, underscore or hyphen followed by "Q" and a digit (a quantisation tag).
QString shortName(const std::optional<QString> &model);

// The last piece of a path; "/" and "\" both separate. The whole path when it has no separator.
QString baseName(const QString &path);
// The part before the last separator, as written; "" when there is none or it comes first.
QString dirName(const QString &path);
// A tool's name as words: every underscore a space.
QString toolLabel(const QString &tool);
// A preview is shown only when it holds more than white space.
bool hasPreview(const std::optional<QString> &preview);

// The run's test cards, in card order.
QList<RunCard> testCards(const QList<RunCard> &cards);

} // namespace artifact_rules
