#pragma once

#include "core/async.h"

#include <QObject>
#include <QString>

class ChatPrompts;
class ChatStore;

// The workspace chip's two actions: a folder of the user's choosing, or back to the default
// folder, for the open chat (a new chat when none is open).
class WorkspacePicker : public QObject {
    Q_OBJECT
public:
    // The store and the prompts outlive the picker.
    WorkspacePicker(ChatStore *chats, ChatPrompts *prompts, QObject *parent = nullptr);

    // The page is shown from open() until dispose(); a folder chosen afterwards is not taken.
    void open();
    void dispose();
    bool isShown() const { return m_opened && !m_disposed; }

    QCoro::Task<> pickWorkspace();
    void setHomeWorkspace();

private:
    // The open chat's id, or a new chat's when none is open.
    QString activeOrNewChat();

    ChatStore *m_chats = nullptr;
    ChatPrompts *m_prompts = nullptr;
    bool m_opened = false;
    bool m_disposed = false;
};
