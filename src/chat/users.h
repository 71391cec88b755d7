#pragma once

#include "core/models.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class ApiClient;
class ApiSession;
class ChatPrompts;

// The user administration page's work with the server: the accounts in the server's order, with
// their loading and error state, and the changes (a new account, a role, a lock, a password, a
// deletion). Each change tells its outcome as a notice and, once it succeeded, reloads the whole
// list; nothing is edited locally. The server decides who may do any of it.
class Users : public QObject {
    Q_OBJECT
public:
    // `prompts` asks the user to confirm a deletion; without it nothing is deleted.
    explicit Users(ApiSession *session, ChatPrompts *prompts = nullptr, QObject *parent = nullptr);
    ~Users() override;

    QList<AdminUser> users() const { return m_users; }
    bool isLoading() const { return m_loading; }
    // The failed load's text in place of the list; a failed reload keeps the previous list.
    std::optional<QString> error() const { return m_error; }

    // Loads the list. Only the newest load's answer is applied: an older one answering late would
    // bring back accounts a later change removed.
    QCoro::Task<> load();

    // The changes, each on the account of that id.
    QCoro::Task<> create(QString username, QString email, QString password, QString role);
    QCoro::Task<> setRole(QString userId, QString role);
    QCoro::Task<> setLock(QString userId, bool locked);
    QCoro::Task<> resetPassword(QString userId, QString newPassword);
    // Asks the user first; only a yes deletes. An account without an id cannot be addressed.
    QCoro::Task<> remove(AdminUser user);

Q_SIGNALS:
    // The list, the loading flag or the error changed.
    void changed();
    // A change's outcome, for the window's snack bar: its success message, or the failure's text.
    void snackRequested(const QString &text);

private:
    QCoro::Task<> guard(QCoro::Task<> action, QString success);

    std::unique_ptr<ApiClient> m_api;
    ChatPrompts *m_prompts;
    QList<AdminUser> m_users;
    bool m_loading = true;
    std::optional<QString> m_error;
    quint64 m_generation = 0;
};
