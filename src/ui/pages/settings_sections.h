#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

class ChatPrompts;
class FieldLabel;
class McpStore;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class SovereigntyStore;
class ToggleSwitch;
struct McpPreset;
struct McpServerConfig;

// A 16-pixel status mark of the settings page: a check circle, an hourglass, a paused circle or
// a warning triangle, in the colour given.
class StatusIcon : public QWidget {
    Q_OBJECT
public:
    enum class Kind { check, hourglass, paused, warning };

    explicit StatusIcon(QWidget *parent = nullptr);
    void setKind(Kind kind, const QColor &color);
    Kind kind() const { return m_kind; }
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind = Kind::hourglass;
    QColor m_color;
};

// The sovereignty card's content: the two capability switches and the pinned key id. The
// switches follow the store; the key field is filled once and then sends every edit to it.
class SovereigntySection : public QWidget {
    Q_OBJECT
public:
    SovereigntySection(SovereigntyStore *store, QWidget *parent = nullptr);
    void retranslate();

private:
    void refresh();

    QPointer<SovereigntyStore> m_store;
    QLabel *m_enforceTitle = nullptr;
    QLabel *m_enforceDesc = nullptr;
    ToggleSwitch *m_enforce = nullptr;
    QLabel *m_unsignedTitle = nullptr;
    QLabel *m_unsignedDesc = nullptr;
    ToggleSwitch *m_unsigned = nullptr;
    FieldLabel *m_pinLabel = nullptr;
    QLineEdit *m_pin = nullptr;
    QLabel *m_pinNote = nullptr;
};

// The MCP servers card's content: the saved servers with their status, switch and delete
// button, the footer with the tool count, and the add and custom dialogs. It follows the store.
class McpSection : public QWidget {
    Q_OBJECT
public:
    // `prompts` asks for the folder a filesystem server may serve; without it no such server is
    // added.
    McpSection(McpStore *store, ChatPrompts *prompts, QWidget *parent = nullptr);
    void retranslate();
    // Opens the add dialog (what the add button does).
    void add();

Q_SIGNALS:
    // A dialog of the section opened (the add and the custom dialog); tests answer it.
    void dialogOpened(QDialog *dialog);
    // An add, remove or toggle finished (the store's pass included).
    void actionFinished();

private:
    QCoro::Task<> addDialog();
    QCoro::Task<> customDialog();
    QCoro::Task<> addPreset(McpPreset preset);
    QCoro::Task<> addServer(McpServerConfig config);
    // Awaits a change of the store (its answer, if any, unused), then tells it finished.
    template<typename T>
    QCoro::Task<> runAction(QCoro::Task<T> action);
    void rebuild();
    void refreshFooter();

    QPointer<McpStore> m_store;
    ChatPrompts *m_prompts;
    QLabel *m_desc = nullptr;
    QLabel *m_none = nullptr;
    QWidget *m_rows = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QWidget *m_busy = nullptr;
    QLabel *m_footer = nullptr;
    QPushButton *m_reconnect = nullptr;
    QPushButton *m_addButton = nullptr;
    bool m_rebuildQueued = false;
};
