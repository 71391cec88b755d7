#pragma once

#include "core/models.h"

#include <QWidget>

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
class Users;

namespace users {
// The roles of the page's list model beside Qt::DisplayRole (the user name).
enum Role { EmailRole = Qt::UserRole + 1, AdminRole, LockedRole, HasIdRole, LetterRole };
} // namespace users

// The user administration page: shows the server's accounts that `Users` holds, with adding one,
// changing a role, locking, resetting a password and deleting, which it hands to `Users`.
class UsersPage : public QWidget {
    Q_OBJECT
public:
    // The page takes `users` as its child and starts its load.
    explicit UsersPage(Users *users, QWidget *parent = nullptr);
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
    Users *accounts() const { return m_users; }
    bool isLoading() const;
    QList<AdminUser> users() const;

Q_SIGNALS:
    // The close button was pressed.
    void closeRequested();
    // A short notice for the window's snack bar.
    void snackRequested(const QString &text);

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void retranslate();
    void showMenuAt(int row, const QPoint &globalPos);
    RowDelegate *makeDelegate();

    Users *m_users;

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
