/*
 * Keeps the chat page's view settings in memory and stores the mode, the logs switch and the
 * artifacts panel state in the preferences. restore() loads them, and each setter signals and
 * stores only its own change. Preference reads and writes that throw are swallowed, so a failing
 * store leaves the defaults or the in-memory values in place.
 */
#include "chat/chat_view_settings.h"

#include "core/setting.h"

#include <optional>

namespace {

const Setting<bool> kShowLogs{QStringLiteral("show_logs"), true};
const Setting<bool> kPanelOpen{QStringLiteral("artifacts_panel_open"), false};

// A preference read that fails keeps the default.
template<typename T>
std::optional<T> findQuietly(const Setting<T> &setting)
{
    try {
        return setting.find();
    } catch (...) {
        return std::nullopt;
    }
}

// A write that throws is dropped; the value and the changed signal have already been set, so the
// page still shows the change for the rest of the session.
template<typename T>
void writeQuietly(const Setting<T> &setting, const T &value)
{
    try {
        setting.write(value);
    } catch (...) {
    }
}

} // namespace

ChatViewSettings::ChatViewSettings(QObject *parent) : QObject(parent)
{
}

void ChatViewSettings::restore()
{
    if (const std::optional<bool> open = findQuietly(kPanelOpen))
        m_panelOpen = *open;
    if (const std::optional<bool> logs = findQuietly(kShowLogs))
        m_showLogs = *logs;
    // The mode is loaded through chat_mode rather than through the quiet helpers used above.
    if (const std::optional<ChatMode> mode = chat_mode::loadChatMode())
        m_mode = *mode;
    // This is emitted even when nothing was loaded, so listeners also pick up the defaults.
    Q_EMIT changed();
}

void ChatViewSettings::setMode(ChatMode mode)
{
    // Choosing the mode already set still saves it.
    if (m_mode != mode) {
        m_mode = mode;
        Q_EMIT changed();
    }
    chat_mode::saveChatMode(mode);
}

void ChatViewSettings::setShowLogs(bool on)
{
    // Setting the same value again neither signals nor writes, unlike setMode.
    if (m_showLogs == on)
        return;
    m_showLogs = on;
    Q_EMIT changed();
    writeQuietly(kShowLogs, on);
}

void ChatViewSettings::setPanelOpen(bool open)
{
    if (m_panelOpen == open)
        return;
    m_panelOpen = open;
    Q_EMIT changed();
    writeQuietly(kPanelOpen, open);
}

QString ChatViewSettings::approvalMode() const
{
    return m_mode == ChatMode::automatic ? QStringLiteral("auto") : QStringLiteral("ask");
}

#include "moc_chat_view_settings.cpp"
