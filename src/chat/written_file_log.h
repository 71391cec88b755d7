#pragma once

#include "chat/written_files.h"
#include "core/json_util.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

// Each chat's written files for the controller's life: the files client tools wrote (the newest
// 50 kept) and the server documents its answers linked to, oldest first.
class WrittenFileLog : public QObject {
    Q_OBJECT
public:
    // A chat keeps at most this many written files from client tools.
    static constexpr int maxWrittenFiles = 50;
    static constexpr int maxPreviewUnits = 20'000;

    explicit WrittenFileLog(QObject *parent = nullptr);

    QList<WrittenFile> files(const QString &chatId) const { return m_files.value(chatId); }
    // A successful call of a file-writing tool, recorded (the list keeps the newest 50).
    void recordWrittenFile(const QString &chatId, const QString &tool, const Json &arguments);
    // The documents an answer links to.
    void recordDocumentLinks(const QString &chatId, const QString &answer);
    static bool writesFiles(const QString &tool);

Q_SIGNALS:
    void filesChanged(const QString &chatId);

private:
    void addFile(const QString &chatId, WrittenFile entry, bool capped);

    QHash<QString, QList<WrittenFile>> m_files;
};
