#pragma once

#include "core/api.h"
#include "core/models.h"

#include <QCoroTask>
#include <QWidget>

#include <optional>

class ChatPrompts;
class PageScaffold;
class RowDelegate;
class QAbstractItemModel;
class QDialog;
class QLabel;
class QListView;
class QMenu;
class QPushButton;
class QTimer;
class Card;

namespace users {
// The roles of the page's list model beside Qt::DisplayRole (the user name).
enum Role { EmailRole = Qt::UserRole + 1, AdminRole, LockedRole, HasIdRole, LetterRole };
} // namespace users

// The user administration page: the server's accounts, with adding one, changing a role,
// locking, resetting a password and deleting. Every change goes to the server and reloads the
// whole list; the server decides who may do it.
class UsersPage : public QWidget {
    Q_OBJECT
public:
    // `prompts` asks the user to confirm a deletion.
    UsersPage(ApiClient api, ChatPrompts *prompts, QWidget *parent = nullptr);
    ~UsersPage() override;

    // Starts a load; only the newest load's answer is applied.
    void reload();

    // The menu of a row, built afresh for the account shown there now: its entries act on that
    // account, whatever the list holds when they run. None for an account without an id.
    QMenu *rowMenu(int row);
    // The dialogs; each acts on the account it was opened for.
    QDialog *openAddDialog();
    QDialog *openResetDialog(const AdminUser &user);
    void confirmDelete(const AdminUser &user);

    // What the tests and the shell look at.
    PageScaffold *scaffold() const { return m_scaffold; }
    QListView *listView() const { return m_list; }
    QAbstractItemModel *model() const;
    QLabel *countLabel() const { return m_count; }
    QLabel *statusLabel() const { return m_status; }
    bool isLoading() const { return m_loading; }
    QList<AdminUser> users() const { return m_users; }

Q_SIGNALS:
    // The close button was pressed.
    void closeRequested();
    // A short notice for the window's snack bar.
    void snackRequested(const QString &text);
    // A load's answer (or failure) was applied.
    void loaded();
    // A change finished (before the reload it starts).
    void actionFinished();
    void dialogOpened(QDialog *dialog);

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> load(quint64 generation);
    QCoro::Task<> guard(QCoro::Task<> action, QString success);
    QCoro::Task<> deleteAfterConfirm(AdminUser user);
    void refresh();
    void retranslate();
    void showMenuAt(int row, const QPoint &globalPos);
    RowDelegate *makeDelegate();

    ApiClient m_api;
    ChatPrompts *m_prompts;
    QList<AdminUser> m_users;
    bool m_loading = true;
    std::optional<QString> m_error;
    quint64 m_generation = 0;

    PageScaffold *m_scaffold = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_add = nullptr;
    QWidget *m_progress = nullptr;
    QLabel *m_status = nullptr;
    Card *m_box = nullptr;
    QListView *m_list = nullptr;
    class Model;
    Model *m_model = nullptr;
};
