#pragma once

// The desktop client's own updates: the server's offer of a newer version, and installing it
// once the download, the signing key and the signature over the offer all check out. `Updater`
// holds the offer of one sign-in and drives these steps; the banner only shows it.

#include "core/json_util.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class ApiSession;

// The server's update offer, every field read as text.
struct UpdateOffer {
    QString version;
    std::optional<QString> url;
    std::optional<QString> filename;
    std::optional<QString> sha256;
    std::optional<QString> sig;
    std::optional<QString> keyId;

    // The offer carries the proof the self-installer needs (digest, signature, key id, file name).
    bool selfInstallable() const { return filename && sha256 && sig && keyId; }
    // The object "sig" signs: {"fn", "sha256", "v", "key_id"}.
    Json signedObject() const;
    // The version as shown: without one leading "v".
    QString shownVersion() const;
};

namespace update_banner {

// Two to four dot-separated numbers after one optional leading "v"; none otherwise.
std::optional<QList<int>> parseVersion(const std::optional<QString> &text);
// True only when both parse and the offered one is greater (missing positions count as 0).
bool isNewer(const std::optional<QString> &offered, const QString &installed);
// This build's version.
QString installedVersion();

// The newer version the server offers for this platform, or none (also on every failure). Asks
// without the token, within timeoutMs; nothing is asked without a server address.
QCoro::Task<std::optional<UpdateOffer>> check(ApiSession *session, QString installed, int timeoutMs = 6000);

// The absolute address the offer's url means: an http(s) address as it is, a path starting with
// "/" after the server's address. None for anything else ("@host/x" would change the host).
std::optional<QString> resolveUrl(const QString &base, const QString &url);

} // namespace update_banner

// Where the self-installer hands over: starting the system's installer, and ending this program.
// Tests give their own, so that no installer is ever started from a test.
class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    // The reason when the installer could not be started.
    virtual std::optional<QString> start(const QString &path) = 0;
    virtual void quit() = 0;
};

// The system's: platform::startInstaller, then the application's exit with code 0.
class SystemInstallerLauncher : public InstallerLauncher {
public:
    std::optional<QString> start(const QString &path) override;
    void quit() override;
};

struct SelfInstallContext {
    ApiSession *session = nullptr;
    // The key id the user pinned in the capability settings; empty: none pinned.
    QString pinnedKeyId;
    InstallerLauncher *launcher = nullptr;
    // The status line.
    std::function<void(const QString &)> say;
    // The private folder of each download is made in here; empty: the system's temporary folder.
    QString tempRoot;
    // The pin's verdict on the signing key (its id and PEM), which may store the key it is first
    // shown; none: only the pinned key id is compared.
    std::function<bool(const QString &keyId, const QString &pem)> acceptKey;
};

namespace self_installer {

// Downloads, verifies and writes the offered installer, then starts it. True only when the
// installer was started; every failure has been told through `say`.
QCoro::Task<bool> install(SelfInstallContext context, UpdateOffer offer);

// The last path component of a file name ("a/b\\c.msi" gives "c.msi"); empty when there is none
// or it is "." or "..".
QString safeFileName(const QString &filename);

} // namespace self_installer

// The update offer of one sign-in and what becomes of it. It asks the server once, when it is
// made; open() installs the offered version after checking the download's digest, the signing key
// and the signature over the offer, or, for an offer without that proof, opens the download
// address with the system. Every change of what a view shows is told by changed().
class Updater : public QObject {
    Q_OBJECT
public:
    struct Services {
        ApiSession *session = nullptr;
        // A yes-or-no question (title, body) put before the program ends while work is under
        // way; none: nobody is asked, and the program is not ended under that work.
        std::function<QCoro::Task<bool>(QString title, QString body)> confirm;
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

    explicit Updater(Services services, QObject *parent = nullptr);

    // The offer accepted, none before one is.
    const std::optional<UpdateOffer> &offer() const { return m_offer; }
    QString status() const { return m_status; }
    bool isBusy() const { return m_busy; }
    bool isDismissed() const { return m_dismissed; }
    // There is an offer and the user has not dismissed it.
    bool isShown() const { return m_offer.has_value() && !m_dismissed; }
    // The status line, or "v" and the version while there is none.
    QString subtitle() const;

    // Asks the server (done once by the constructor; tests await it).
    QCoro::Task<> check();
    // The user's tap: installs, or opens the address.
    QCoro::Task<> open();
    // Hides the offer for the rest of this sign-in.
    void dismiss();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> selfInstall();
    void say(const QString &text);
    void setBusy(bool busy);

    Services m_services;
    SystemInstallerLauncher m_systemLauncher;
    std::optional<UpdateOffer> m_offer;
    QString m_status;
    bool m_busy = false;
    bool m_dismissed = false;
    bool m_checked = false;
};
