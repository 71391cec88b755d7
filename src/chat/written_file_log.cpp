/*
 * Keeps, per chat, the files reported by file-writing tool calls and the document links found in
 * answers. Both paths end in addFile, which keeps one entry per path, moves a repeated path to the
 * newest end and signals the chat.
 */
#include "chat/written_file_log.h"

#include "core/artifact_link.h"
#include "core/text_util.h"

#include <QStringList>

#include <optional>
#include <utility>

WrittenFileLog::WrittenFileLog(QObject *parent) : QObject(parent)
{
}

bool WrittenFileLog::writesFiles(const QString &tool)
{
    static const QStringList tools = {QStringLiteral("write_file"),  QStringLiteral("apply_patch"),
                                      QStringLiteral("edit_file"),   QStringLiteral("create_file"),
                                      QStringLiteral("str_replace"), QStringLiteral("save_file")};
    // Only an exact match against these six names counts; any other tool is ignored.
    return tools.contains(tool);
}

void WrittenFileLog::recordWrittenFile(const QString &chatId, const QString &tool, const Json &arguments)
{
    if (!writesFiles(tool))
        return;
    QString path;
    // The first key present wins: "path" before "file_path".
    for (const char *key : {"path", "file_path"}) {
        if (const Json *value = json::present(arguments, key)) {
            path = json::textForm(*value);
            break;
        }
    }
    // Without a path there is nothing to key the entry by, so the call is dropped.
    if (path.isEmpty())
        return;
    WrittenFile entry{path, tool, std::nullopt, std::nullopt};
    if (const std::optional<QString> content = json::optText(arguments, "content"))
        entry.preview = text::headUnits(*content, maxPreviewUnits);
    addFile(chatId, std::move(entry), true);
}

void WrittenFileLog::recordDocumentLinks(const QString &chatId, const QString &answer)
{
    if (chatId.isEmpty())
        return;
    for (const artifact_link::ArtifactLink &link : artifact_link::scanArtifactLinks(answer))
        addFile(chatId, WrittenFile{link.name, QStringLiteral("create_document"), std::nullopt, link.href}, false);
}

void WrittenFileLog::addFile(const QString &chatId, WrittenFile entry, bool capped)
{
    QList<WrittenFile> &list = m_files[chatId];
    // A path seen again is removed first, so the list holds it once, at the newest end.
    list.removeIf([&entry](const WrittenFile &f) { return f.path == entry.path; });
    list.append(std::move(entry));
    // Only tool writes are capped: with 50 entries a new path makes 51 and the oldest is dropped;
    // document links never trim the list.
    while (capped && list.size() > maxWrittenFiles)
        list.removeFirst();
    Q_EMIT filesChanged(chatId);
}

#include "moc_written_file_log.cpp"
