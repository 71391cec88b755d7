/*
 * Applies the workspace chip's actions to the active chat through the chat store, creating a chat
 * when none is active. A folder chosen in the prompt is taken only while the page is still shown.
 */
#include "chat/workspace_picker.h"

#include "chat/chat_prompts.h"
#include "core/i18n/strings.h"
#include "core/state/chats.h"

#include <QPointer>

#include <optional>
#include <utility>

WorkspacePicker::WorkspacePicker(ChatStore *chats, ChatPrompts *prompts, QObject *parent)
    : QObject(parent), m_chats(chats), m_prompts(prompts)
{
}

void WorkspacePicker::open()
{
    // Once disposed, open() does nothing, so the picker never counts as shown again.
    if (!m_disposed)
        m_opened = true;
}

void WorkspacePicker::dispose()
{
    m_disposed = true;
}

QString WorkspacePicker::activeOrNewChat()
{
    std::optional<Conversation> conversation = m_chats->active();
    if (!conversation)
        conversation = m_chats->newChat();
    return conversation->id;
}

QCoro::Task<> WorkspacePicker::pickWorkspace()
{
    if (!m_prompts || !isShown())
        co_return;
    const QPointer<WorkspacePicker> self(this);
    const QString useIt = L10nX::tr(QStringLiteral("use_as_workspace"));
    auto asking = m_prompts->pickFolder(useIt, useIt);
    const std::optional<QString> folder = co_await std::move(asking);
    // Checked again after the wait: the picker may be gone or hidden, and a cancelled or empty
    // choice changes nothing.
    if (!self || !isShown() || !folder || folder->isEmpty() || !m_chats)
        co_return;
    m_chats->setWorkspace(activeOrNewChat(), *folder);
}

void WorkspacePicker::setHomeWorkspace()
{
    if (m_chats)
        m_chats->setWorkspace(activeOrNewChat(), std::nullopt);
}
