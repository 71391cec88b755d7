#pragma once

#include "chat/recent_chats.h"
#include "core/async.h"
#include "ui/kit/theme.h"

#include <QAbstractListModel>
#include <QAccessible>
#include <QDateTime>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class AuthStore;
class ChatStore;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;

enum class AppView { Chat, Scheduled, Calendar, Settings, Users };

// The sidebar's questions to the user; the shell answers them with dialogs, tests directly.
// An answer may come after the sidebar has gone.
class SidebarPrompts {
public:
    virtual ~SidebarPrompts() = default;
    // The new title, untrimmed, or none when cancelled.
    virtual QCoro::Task<std::optional<QString>> renameChat(QString title) = 0;
    // True only when the user pressed Delete.
    virtual QCoro::Task<bool> confirmDelete(QString title) = 0;
};

// The prompts as modal dialogs, opened with open() and awaited.
class DialogSidebarPrompts : public SidebarPrompts {
public:
    explicit DialogSidebarPrompts(QWidget *anchor) : m_anchor(anchor) {}
    QCoro::Task<std::optional<QString>> renameChat(QString title) override;
    QCoro::Task<bool> confirmDelete(QString title) override;

private:
    QPointer<QWidget> m_anchor;
};

// The entries of the recent chats list. A change of the store touches only the rows it changed:
// a chat's row is updated in place, rows come, go or move with the list, and only a new search
// (or a change that rearranges the sections) builds the list again.
class RecentChatsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { EntryRole = Qt::UserRole + 1, IdRole, ActiveRole };
    using Clock = std::function<qint64()>;

    RecentChatsModel(ChatStore *chats, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    void setSearch(const QString &text);
    QString search() const { return m_search; }
    // Rows are active only while the chat view is shown.
    void setChatViewShown(bool shown);
    void setClock(Clock clock) { m_clock = std::move(clock); }
    qint64 now() const { return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch(); }
    const recent_chats::Entry &entry(int row) const { return m_entries.at(row); }
    bool anyVisible() const { return m_anyVisible; }
    // The ages moved on: every row repaints.
    void refreshAges();
    void rebuild();

private:
    // Brings the rows to the store's list: rows changed in place, one block inserted or removed,
    // or one row moved; anything else resets.
    void sync();
    void syncStatus(const QString &chatId);
    void syncActive();
    bool reshape(const QList<recent_chats::Entry> &now);
    int rowOf(const QString &chatId) const;

    ChatStore *m_chats;
    std::optional<QString> m_active; // the chat whose row was last told active
    QString m_search;
    bool m_chatShown = true;
    Clock m_clock;
    QList<recent_chats::Entry> m_entries;
    bool m_anyVisible = false;
};

// Paints a section label or a chat row from layouts kept per row until its texts or width change.
class ChatRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int rowHeight = 48;
    static constexpr int sectionHeight = 28;

    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The pin toggle and the menu button of a row with this rectangle.
    static QRect pinRect(const QRect &row, Qt::LayoutDirection dir);
    static QRect menuRect(const QRect &row, Qt::LayoutDirection dir);
    void clearCache() { m_cache.clear(); }

private:
    struct Layout {
        int width = 0;
        QString title, meta, elidedTitle, elidedMeta;
        bool bold = false;
    };
    mutable QHash<QString, Layout> m_cache;
};

// The list itself: a tap opens a chat or hits its pin or menu; Enter opens, the menu key (or
// Shift+F10) opens the row menu, Space toggles the pin.
class RecentChatsView : public QListView {
    Q_OBJECT
public:
    explicit RecentChatsView(QWidget *parent = nullptr);
    ~RecentChatsView() override;

    // A row to screen readers: a list item with its pin toggle and its menu button as children,
    // made when first asked for and forgotten when the rows are rebuilt.
    QAccessibleInterface *accessibleRow(int row);
    void setModel(QAbstractItemModel *model) override;

Q_SIGNALS:
    void openRequested(const QString &id);
    void pinRequested(const QString &id);
    void menuRequested(const QString &id, const QPoint &globalPos);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void dropAccessibleRows();

    QHash<int, QAccessible::Id> m_accessRows;
};

// The start column of the shell: new chat, the searchable recent chats, the navigation tiles and
// the account tile with the sign-out button.
class Sidebar : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 258;

    Sidebar(AuthStore *auth, ChatStore *chats, QWidget *parent = nullptr);
    ~Sidebar() override;

    void setView(AppView view);
    void setPrompts(SidebarPrompts *prompts) { m_prompts = prompts; }

    RecentChatsModel *model() const { return m_model; }
    RecentChatsView *list() const { return m_list; }
    QLineEdit *searchField() const { return m_search; }
    QLabel *emptyLabel() const { return m_empty; }
    QPushButton *newChatButton() const { return m_newChat; }
    QPushButton *tile(AppView view) const;
    QToolButton *logOutButton() const { return m_logOut; }
    QString accountText() const;
    QString noticeText() const;
    // The menu of the row last opened, while it is shown.
    QMenu *rowMenu() const;
    QTimer *ageTimer() const { return m_ageTimer; }

    // The row menu's operations for one chat, by id.
    void openRowMenu(const QString &id, const QPoint &globalPos);
    QCoro::Task<> renameFlow(QString id);
    QCoro::Task<> deleteFlow(QString id);

    // The avatar's letter: the first whole character in upper case, "?" when the name is empty.
    static QString avatarLetter(const QString &username);

Q_SIGNALS:
    void navigate(AppView view);
    // The user opened a chat (a row or the new-chat button), after the chat view was asked for.
    void chatChosen();
    void snackRequested(const QString &text);

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void refreshAccount();
    void refreshList();
    void paintTileIcons();

    AuthStore *m_auth;
    ChatStore *m_chats;
    SidebarPrompts *m_prompts = nullptr;
    std::unique_ptr<DialogSidebarPrompts> m_dialogs;
    AppView m_view = AppView::Chat;
    RecentChatsModel *m_model = nullptr;
    ChatRowDelegate *m_delegate = nullptr;
    RecentChatsView *m_list = nullptr;
    QLineEdit *m_search = nullptr;
    QAction *m_searchIcon = nullptr;
    QLabel *m_empty = nullptr;
    QPushButton *m_newChat = nullptr;
    QList<QPushButton *> m_tiles;
    QLabel *m_avatar = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_role = nullptr;
    QLabel *m_notice = nullptr;
    QToolButton *m_logOut = nullptr;
    QPointer<QMenu> m_menu;
    QTimer *m_ageTimer = nullptr;
    bool m_restyling = false;
    BXColors m_styledFor;
};
