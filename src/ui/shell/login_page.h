#pragma once

#include "chat/sign_in.h"

#include <QList>
#include <QString>
#include <QWidget>

class AuthStore;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class BusyRing;
class FieldLabel;

// The sign-in page: the window's content while no session token is held. It asks for the
// server address, the user name, the password and, when the server lists any, the sign-in
// domain, then signs in through AuthStore; the root swaps it for the signed-in home when the
// store reports the new session. It also shows, once, that the previous session expired. The
// work with the server is its SignIn's; the page shows it.
class LoginPage : public QWidget {
    Q_OBJECT
public:
    using Domain = SignIn::Domain;
    using ErrorKind = SignIn::ErrorKind;
    static constexpr int cardWidth = 380;
    static constexpr int cardRadius = 14;

    explicit LoginPage(AuthStore *auth, QWidget *parent = nullptr);
    ~LoginPage() override;

    SignIn *signIn() const { return m_form; }
    bool isBusy() const { return m_form->isBusy(); }
    // The message under the form, in the current language; empty when none is shown.
    QString errorText() const { return m_form->errorText(); }
    ErrorKind errorKind() const { return m_form->errorKind(); }
    bool showsSessionExpired() const { return m_form->showsSessionExpired(); }
    QList<Domain> domains() const { return m_form->domains(); }
    // The chosen domain id; empty for the local account.
    QString domain() const { return m_form->domain(); }

    QLineEdit *serverField() const { return m_server; }
    QLineEdit *usernameField() const { return m_username; }
    QLineEdit *passwordField() const { return m_password; }
    QComboBox *domainBox() const { return m_domainBox; }
    QPushButton *signInButton() const { return m_signIn; }

    // Signs in with what the form holds; does nothing while a sign-in runs.
    void submit();
    // Asks the server at the address in the server field for its sign-in domains.
    void loadDomains();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void showDomains();
    void chooseDomain(int index);
    void retranslate();
    void refresh();
    void applyLook();

    SignIn *m_form;
    QLineEdit *m_server = nullptr;
    QLineEdit *m_username = nullptr;
    QLineEdit *m_password = nullptr;
    bool m_focusedOnce = false;

    QWidget *m_card = nullptr;
    QLabel *m_tagline = nullptr;
    QLabel *m_notice = nullptr;
    FieldLabel *m_serverLabel = nullptr;
    FieldLabel *m_usernameLabel = nullptr;
    FieldLabel *m_passwordLabel = nullptr;
    FieldLabel *m_domainLabel = nullptr;
    QWidget *m_domainGroup = nullptr;
    QComboBox *m_domainBox = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_signIn = nullptr;
    BusyRing *m_ring = nullptr;
};
