#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class ApiClient;
class AuthStore;

// The settings page's account changes: a new e-mail address and a new password, sent to the
// server, each with its busy flag and the line to show under its row. The address the server
// keeps goes to the auth store.
class AccountSettings : public QObject {
    Q_OBJECT
public:
    // `auth` is the signed-in account; its session is the one the changes go over.
    explicit AccountSettings(AuthStore *auth, QObject *parent = nullptr);
    ~AccountSettings() override;

    bool savingEmail() const { return m_savingEmail; }
    bool savingPassword() const { return m_savingPassword; }
    // The line under each row: "Saved", the server's refusal, no connection; none at first.
    std::optional<QString> emailMessage() const { return m_emailMessage; }
    std::optional<QString> passwordMessage() const { return m_passwordMessage; }

    // Sends the typed address, trimmed. Does nothing while a save of the address runs.
    QCoro::Task<> saveEmail(QString typed);
    // Sends the new and the current password as typed; a new one shorter than 8 is refused here
    // and nothing is sent. Does nothing while a change of the password runs.
    QCoro::Task<> savePassword(QString newPassword, QString currentPassword);

Q_SIGNALS:
    // A busy flag or a message changed.
    void changed();
    // The server took the new password: what was typed goes (a refusal keeps it to be corrected).
    void passwordUpdated();

private:
    QPointer<AuthStore> m_auth;
    std::unique_ptr<ApiClient> m_api;
    std::optional<QString> m_emailMessage;
    std::optional<QString> m_passwordMessage;
    bool m_savingEmail = false;
    bool m_savingPassword = false;
};
