#pragma once

#include <QWidget>

class AuthStore;
class QLabel;
class QPushButton;

// The home shown while a session is held, until the full shell takes its place: the title bar
// with the wordmark, the signed-in account and a way to sign out.
class SignedInHome : public QWidget {
    Q_OBJECT
public:
    explicit SignedInHome(AuthStore *auth, QWidget *parent = nullptr);

    QPushButton *signOutButton() const { return m_signOut; }
    QString accountText() const;
    // The notice that the sign-in lasts for this run only, or empty when none is shown.
    QString noticeText() const;

private:
    void refresh();

    AuthStore *m_auth;
    QLabel *m_caption = nullptr;
    QLabel *m_account = nullptr;
    QLabel *m_notice = nullptr;
    QPushButton *m_signOut = nullptr;
};
