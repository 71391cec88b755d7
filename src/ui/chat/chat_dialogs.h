#pragma once

#include "chat/chat_prompts.h"

#include <QPointer>
#include <QWidget>

class QFileDialog;

// The chat page's questions as modal dialogs over the anchor's window, each opened with open()
// and awaited: the risky-tool confirmation, the administrator password and the file pickers.
class DialogChatPrompts : public ChatPrompts {
public:
    explicit DialogChatPrompts(QWidget *anchor) : m_anchor(anchor) {}

    // Cancel or Continue, the body as plain text.
    QCoro::Task<bool> confirm(QString title, QString body) override;
    // Cancel or the action in the error colours; Cancel holds the focus and is what Enter runs.
    QCoro::Task<bool> confirmDestructive(QString title, QString body, QString actionKey) override;
    // Deny or Run; the detail is shown whole, as written, in the fixed-width font.
    QCoro::Task<bool> confirmTool(QString title, QString detail) override;
    QCoro::Task<std::optional<QString>> askPassword(QString prompt) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString title, QString acceptLabel) override;
    QCoro::Task<QStringList> pickFiles(QString title, QString filterLabel, QStringList patterns) override;
    // The dialogs as the pickers open them, before they are shown.
    static QFileDialog *folderDialog(QWidget *parent, const QString &title, const QString &acceptLabel);
    static QFileDialog *filesDialog(QWidget *parent, const QString &title, const QString &filterLabel,
                                    const QStringList &patterns);

private:
    QCoro::Task<bool> ask(QString title, QString body, QString actionKey, bool destructive);

    QPointer<QWidget> m_anchor;
};
