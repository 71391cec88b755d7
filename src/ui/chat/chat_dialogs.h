#pragma once

#include "chat/chat_prompts.h"

#include <QPointer>
#include <QWidget>

// The chat page's questions as modal dialogs over the anchor's window, each opened with open()
// and awaited: the risky-tool confirmation, the administrator password and the file pickers.
class DialogChatPrompts : public ChatPrompts {
public:
    explicit DialogChatPrompts(QWidget *anchor) : m_anchor(anchor) {}

    // Cancel or Continue, the body as plain text.
    QCoro::Task<bool> confirm(QString title, QString body) override;
    // Deny or Run; the detail is shown whole, as written, in the fixed-width font.
    QCoro::Task<bool> confirmTool(QString title, QString detail) override;
    QCoro::Task<std::optional<QString>> askPassword(QString prompt) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString title) override;
    QCoro::Task<QStringList> pickFiles(QString title, QStringList nameFilters) override;

private:
    QPointer<QWidget> m_anchor;
};
