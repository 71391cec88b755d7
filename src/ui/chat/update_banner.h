#pragma once

#include "services/self_installer.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class ApiSession;
class ChatPrompts;
class QLabel;
class QToolButton;

// Offers a newer version of this client when the server has one. It asks once, when it is made
// (the chat page makes it once per sign-in); tapping it installs the update after checking the
// download's digest, the signing key and the signature over the offer, or, for an offer without
// that proof, opens the download address with the system.
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    struct Services {
        ApiSession *session = nullptr;
        // Asks before the program ends while work is under way; none: it never asks.
        ChatPrompts *prompts = nullptr;
        // True while a run works or a turn waits: ending now would lose it.
        std::function<bool()> workInFlight;
        // The signing key id the user pinned, or empty.
        std::function<QString()> pinnedKeyId;
        // The pin's verdict on the signing key (SovereigntyStore::acceptKey); none: the id alone.
        std::function<bool(const QString &keyId, const QString &pem)> acceptPinnedKey;
        // Starting the installer and ending the program; none: the system's.
        InstallerLauncher *launcher = nullptr;
        // Opening an address with the system; none: the desktop's handler.
        std::function<bool(const QString &address)> openAddress;
        QString installedVersion = update_banner::installedVersion();
        int quitDelayMs = 600;
        int checkLimitMs = 6000;
        QString tempRoot; // empty: the system's temporary folder
    };

    explicit UpdateBanner(Services services, QWidget *parent = nullptr);

    // The offer shown, none before one is accepted.
    const std::optional<UpdateOffer> &offer() const { return m_offer; }
    QString status() const { return m_status; }
    bool isBusy() const { return m_busy; }
    bool isDismissed() const { return m_dismissed; }
    // The second line as drawn.
    QString subtitle() const;

    // Asks the server (done once by the constructor; tests await it).
    QCoro::Task<> check();
    // The tap: installs, or opens the address.
    QCoro::Task<> open();
    void dismiss();
    void retranslate();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QCoro::Task<> selfInstall();
    void say(const QString &text);
    void setBusy(bool busy);
    void refresh();

    Services m_services;
    SystemInstallerLauncher m_systemLauncher;
    std::optional<UpdateOffer> m_offer;
    QString m_status;
    bool m_busy = false;
    bool m_dismissed = false;
    bool m_checked = false;
    QToolButton *m_close = nullptr;
    QTimer m_spin;
    int m_angle = 0;
};
