#pragma once

#include "chat/chat_mode.h"

#include <QObject>
#include <QString>

// The chat page's view settings: the mode, whether the run logs and the artifacts panel show, and
// the supervisor switch. All but the supervisor are kept in the preferences.
class ChatViewSettings : public QObject {
    Q_OBJECT
public:
    explicit ChatViewSettings(QObject *parent = nullptr);

    // Restores the kept settings (a read that fails keeps the default) and tells of them.
    void restore();

    ChatMode mode() const { return m_mode; }
    void setMode(ChatMode mode);
    bool showLogs() const { return m_showLogs; }
    void setShowLogs(bool on);
    bool panelOpen() const { return m_panelOpen; }
    void setPanelOpen(bool open);
    bool supervisor() const { return m_supervisor; }
    void setSupervisor(bool on) { m_supervisor = on; }
    // The approval mode a run request carries: "auto" in the automatic mode, else "ask".
    QString approvalMode() const;

Q_SIGNALS:
    void changed();

private:
    bool m_showLogs = true;
    ChatMode m_mode = ChatMode::ask;
    bool m_supervisor = false;
    bool m_panelOpen = false;
};
