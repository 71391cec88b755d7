/*
 * Checks the server for a newer client build and, when asked, either opens its download address in
 * the system or downloads, verifies and starts the installer itself. update_banner::check asks the
 * latest-build endpoint without the token and builds an UpdateOffer only when the offered version
 * parses and is newer than the installed one. self_installer::install fetches the bytes, compares
 * their SHA-256 with the offered digest, checks the signing key against the pin and the server's
 * current key, verifies the signature, writes the file into a private folder, checks it again on
 * disk and hands it to the launcher. Updater checks once from its constructor, keeps the offer,
 * status and busy flag, and emits changed() after each change.
 */
#include "services/updater.h"

#include "core/api.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/capverify.h"
#include "core/transport.h"
#include "platform/installer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <exception>
#include <stdexcept>

namespace {

// A missing member and a JSON null both give none; any other value, a number included, goes
// through json::textForm.
std::optional<QString> textOf(const Json &map, const char *key)
{
    const Json *value = json::member(map, key);
    if (!value || value->is_null())
        return std::nullopt;
    return json::textForm(*value);
}

// Lowercase hex, as QByteArray::toHex gives it; it is compared exactly with the offered digest.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The digest of the file as it now lies on disk, or empty when it cannot be read.
QString fileSha256Hex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads the whole file and fails on a read error, which also gives empty here.
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

const QString kKeyMismatch = QStringLiteral("Verification failed: signing key mismatch. Not installing.");

} // namespace

// The object the signature covers: exactly these four keys, with an absent optional signed as an
// empty string.
Json UpdateOffer::signedObject() const
{
    return Json{{"fn", json::toStd(filename.value_or(QString()))},
                {"sha256", json::toStd(sha256.value_or(QString()))},
                {"v", json::toStd(version)},
                {"key_id", json::toStd(keyId.value_or(QString()))}};
}

// Example: " v1.4.2 " shows as "1.4.2"; anything else is only trimmed.
QString UpdateOffer::shownVersion() const
{
    const QString trimmed = version.trimmed();
    if (trimmed.startsWith(QLatin1Char('v')) || trimmed.startsWith(QLatin1Char('V')))
        return trimmed.mid(1);
    return trimmed;
}

namespace update_banner {

// From two to four dot-separated numbers after an optional leading v: "v1.2" gives [1, 2], while
// "1", "1.2.3.4.5" and "1.2-beta" give none.
std::optional<QList<int>> parseVersion(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    QString rest = text->trimmed();
    if (rest.startsWith(QLatin1Char('v')) || rest.startsWith(QLatin1Char('V')))
        rest = rest.mid(1);
    static const QRegularExpression shape(QStringLiteral("^\\d+(\\.\\d+){1,3}$"));
    if (!shape.match(rest).hasMatch())
        return std::nullopt;
    QList<int> numbers;
    for (const QString &part : rest.split(QLatin1Char('.'))) {
        bool ok = false;
        const int number = part.toInt(&ok);
        if (!ok)
            return std::nullopt; // too large for a number
        numbers << number;
    }
    return numbers;
}

// Missing parts count as zero: "1.2" against "1.2.0" is not newer, "1.10" against "1.9" is. A
// version either side that does not parse never counts as newer, so no offer follows.
bool isNewer(const std::optional<QString> &offered, const QString &installed)
{
    const std::optional<QList<int>> a = parseVersion(offered);
    const std::optional<QList<int>> b = parseVersion(installed);
    if (!a || !b)
        return false;
    const qsizetype length = std::max(a->size(), b->size());
    for (qsizetype i = 0; i < length; ++i) {
        const int x = i < a->size() ? a->at(i) : 0;
        const int y = i < b->size() ? b->at(i) : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

QString installedVersion()
{
    return QStringLiteral(BX_APP_VERSION);
}

// No session or an empty base gives none without asking. Any status but 200, an "available" that
// is not boolean true, and any thrown error (transport or parse) also give none.
QCoro::Task<std::optional<UpdateOffer>> check(ApiSession *session, QString installed, int timeoutMs)
{
    if (!session || session->base().isEmpty())
        co_return std::nullopt;
    try {
        Transport::Request request;
        request.path = QStringLiteral("/api/client/latest?platform=") + platform::updatePlatform();
        request.options.timeoutMs = timeoutMs;
        // The check goes without the token, and a 401 on it does not end the session.
        request.options.withToken = false;
        request.options.endsSessionOn401 = false;
        const Transport transport(session);
        const Transport::Answer answer = co_await transport.send(std::move(request));
        if (answer.status != 200)
            co_return std::nullopt;
        const Json body = json::parse(answer.body);
        const Json *available = json::member(body, "available");
        if (!available || !available->is_boolean() || !available->get<bool>())
            co_return std::nullopt;
        const std::optional<QString> version = textOf(body, "version");
        if (!isNewer(version, installed))
            co_return std::nullopt;
        UpdateOffer offer;
        // Dereferencing is sound: isNewer is true only when the version parsed.
        offer.version = *version;
        offer.url = textOf(body, "url");
        offer.filename = textOf(body, "filename");
        offer.sha256 = textOf(body, "sha256");
        offer.sig = textOf(body, "sig");
        offer.keyId = textOf(body, "key_id");
        co_return offer;
    } catch (...) {
    }
    co_return std::nullopt;
}

std::optional<QString> resolveUrl(const QString &base, const QString &url)
{
    if (url.startsWith(QLatin1String("http"))) {
        const QUrl address(url, QUrl::StrictMode);
        const QString scheme = address.scheme().toLower();
        if (!address.isValid() || address.host().isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return std::nullopt;
        return url;
    }
    // Only a path on the server: appended as text, anything else could name another host
    // ("@evil.host/x" after "http://box:7000").
    if (!url.startsWith(QLatin1Char('/')) || url.startsWith(QLatin1String("//")) || base.isEmpty())
        return std::nullopt;
    return base + url;
}

} // namespace update_banner

std::optional<QString> SystemInstallerLauncher::start(const QString &path)
{
    return platform::startInstaller(path);
}

void SystemInstallerLauncher::quit()
{
    // Ends the event loop with code 0.
    QCoreApplication::exit(0);
}

namespace self_installer {

// Keeps only what follows the last slash or backslash, so the name cannot leave the folder:
// "../../x/setup.exe" gives "setup.exe", "C:\\a\\b.msi" gives "b.msi", and "dir/", "." and ".."
// give empty.
QString safeFileName(const QString &filename)
{
    const qsizetype slash = std::max(filename.lastIndexOf(QLatin1Char('/')), filename.lastIndexOf(QLatin1Char('\\')));
    const QString name = filename.mid(slash + 1).trimmed();
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    return name;
}

QCoro::Task<bool> install(SelfInstallContext context, UpdateOffer offer)
{
    // Captured by reference: context is a coroutine parameter, so it lives in the frame across
    // every await below.
    const auto say = [&context](const QString &text) {
        if (context.say)
            context.say(text);
    };
    try {
        say(QStringLiteral("Downloading v") + offer.shownVersion() + QStringLiteral("\u2026"));
        const QString base = context.session ? context.session->base() : QString();
        const std::optional<QString> address = update_banner::resolveUrl(base, offer.url.value_or(QString()));
        if (!address) {
            say(QStringLiteral("Update failed: the download address is not valid."));
            co_return false;
        }
        // A path is asked as a path, so that the token goes with it; an absolute address on
        // another origin is fetched without the token (the fetch rules).
        const QString target = offer.url->startsWith(QLatin1String("http")) ? *address : *offer.url;
        auto fetching = api::fetchBytesStatus(context.session, target);
        const api::BytesStatus fetched = co_await std::move(fetching);
        if (!fetched.bytes) {
            // Status 0 means no HTTP answer came at all.
            const QString why = fetched.status != 0 ? QStringLiteral("HTTP %1").arg(fetched.status)
                                                    : QStringLiteral("server unreachable");
            say(QStringLiteral("Download failed (") + why + QStringLiteral(")."));
            co_return false;
        }
        const QByteArray bytes = *fetched.bytes;

        say(QStringLiteral("Verifying\u2026"));
        const QString digest = sha256Hex(bytes);
        // A missing digest compares as empty, which never equals a 64-character digest, so an
        // offer without one is never installed.
        if (digest != offer.sha256.value_or(QString())) {
            say(QStringLiteral("Verification failed: the downloaded file does not match what the server advertised. "
                               "Not installing."));
            co_return false;
        }
        // A key the user pinned must be the one that signed, whatever the server says now.
        if (!context.pinnedKeyId.isEmpty() && offer.keyId.value_or(QString()) != context.pinnedKeyId) {
            say(kKeyMismatch);
            co_return false;
        }
        // The server's current key must have a non-empty PEM, must not be marked as not signing,
        // and must carry the id the offer names.
        ApiClient client(context.session);
        auto asking = client.boxPubkey();
        const Json key = co_await std::move(asking);
        const QString pem = textOf(key, "public_pem").value_or(QString());
        const QString keyId = textOf(key, "key_id").value_or(QString());
        const Json *signing = json::member(key, "signing");
        // Only an explicit false refuses; a missing or non-boolean "signing" lets the key through.
        const bool refusesToSign = signing && signing->is_boolean() && !signing->get<bool>();
        if (pem.trimmed().isEmpty() || refusesToSign || keyId != offer.keyId.value_or(QString())) {
            say(kKeyMismatch);
            co_return false;
        }
        // Under a pinned id only the pinned key may have signed.
        if (context.acceptKey && !context.acceptKey(keyId, pem)) {
            say(kKeyMismatch);
            co_return false;
        }
        if (!capverify::verifySignedObject(pem, offer.signedObject(), offer.sig.value_or(QString()))) {
            say(QStringLiteral("Verification failed: bad signature. Not installing."));
            co_return false;
        }

        const QString name = safeFileName(offer.filename.value_or(QString()));
        if (name.isEmpty())
            throw std::runtime_error("the installer has no file name");
        // A folder of its own (0700, unpredictable name) that nobody else can plant a file or a
        // link in; it stays, since the installer reads the file after this program has ended.
        QTemporaryDir folder(QDir(context.tempRoot.isEmpty() ? QDir::tempPath() : context.tempRoot)
                                 .filePath(QStringLiteral("brindlet-update-XXXXXX")));
        if (!folder.isValid())
            throw std::runtime_error("no private folder for the download: " + folder.errorString().toStdString());
        // Without this, the folder and the file would be deleted when the QTemporaryDir goes out
        // of scope.
        folder.setAutoRemove(false);
        const QString path = folder.filePath(name);
        QFile file(path);
        // NewOnly fails when the file already exists, so nothing that lies there is written
        // through.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
        if (file.write(bytes) != bytes.size() || !file.flush())
            throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
        file.close();
        // What is handed over is what was verified.
        if (fileSha256Hex(path) != digest) {
            QFile::remove(path);
            say(QStringLiteral("Verification failed: the downloaded file does not match what the server advertised. "
                               "Not installing."));
            co_return false;
        }

        say(QStringLiteral("Installing v") + offer.shownVersion() + QStringLiteral("\u2026"));
        if (!context.launcher)
            throw std::runtime_error("no installer to start");
        // The launcher answers a failure message, or none when the installer started.
        if (const std::optional<QString> failure = context.launcher->start(path))
            throw std::runtime_error(failure->toStdString());
        co_return true;
    } catch (const std::exception &error) {
        say(QStringLiteral("Update failed: ") + QString::fromUtf8(error.what()));
    } catch (...) {
        say(QStringLiteral("Update failed: unknown error"));
    }
    co_return false;
}

} // namespace self_installer

Updater::Updater(Services services, QObject *parent) : QObject(parent), m_services(std::move(services))
{
    // The check runs once per Updater; its result arrives later through changed().
    async::spawn(check());
}

QString Updater::subtitle() const
{
    // A status message from an install takes the place of the version.
    if (!m_status.isEmpty())
        return m_status;
    return m_offer ? QStringLiteral("v") + m_offer->shownVersion() : QString();
}

QCoro::Task<> Updater::check()
{
    // Set before the await, so a second call during the check returns at once.
    if (m_checked)
        co_return;
    m_checked = true;
    const QPointer<Updater> self(this);
    auto asking = update_banner::check(m_services.session, m_services.installedVersion, m_services.checkLimitMs);
    std::optional<UpdateOffer> offer = co_await std::move(asking);
    // The Updater may have been destroyed while the check was awaited; then nothing is touched.
    if (!self || !offer)
        co_return;
    m_offer = std::move(offer);
    Q_EMIT changed();
}

void Updater::dismiss()
{
    m_dismissed = true;
    Q_EMIT changed();
}

void Updater::say(const QString &text)
{
    m_status = text;
    Q_EMIT changed();
}

void Updater::setBusy(bool busy)
{
    m_busy = busy;
    Q_EMIT changed();
}

QCoro::Task<> Updater::open()
{
    // Does nothing without an address or while an install or an open is under way; busy is set
    // before either way is taken.
    if (!m_offer || !m_offer->url || m_offer->url->isEmpty() || m_busy)
        co_return;
    setBusy(true);
    if (m_offer->selfInstallable()) {
        co_await selfInstall();
        co_return;
    }
    const QString base = m_services.session ? m_services.session->base() : QString();
    const std::optional<QString> address = update_banner::resolveUrl(base, *m_offer->url);
    // The address goes to the system as one URL; no command interpreter sees it.
    const bool opened = address
                        && (m_services.openAddress ? m_services.openAddress(*address)
                                                   : QDesktopServices::openUrl(QUrl(*address)));
    // When the address cannot be opened the offer stays shown.
    if (opened)
        m_dismissed = true;
    setBusy(false);
}

QCoro::Task<> Updater::selfInstall()
{
    const QPointer<Updater> self(this);
    // Without an injected launcher, the system launcher this Updater holds.
    InstallerLauncher *launcher = m_services.launcher ? m_services.launcher : &m_systemLauncher;
    SelfInstallContext context;
    context.session = m_services.session;
    context.pinnedKeyId = m_services.pinnedKeyId ? m_services.pinnedKeyId() : QString();
    context.launcher = launcher;
    // Holds a QPointer, so messages that come after the Updater is gone are dropped.
    context.say = [self](const QString &text) {
        if (self)
            self->say(text);
    };
    context.tempRoot = m_services.tempRoot;
    context.acceptKey = m_services.acceptPinnedKey;
    auto installing = self_installer::install(context, *m_offer);
    const bool started = co_await std::move(installing);
    // Checked after every await, since the Updater may have gone meanwhile.
    if (!self)
        co_return;
    if (!started) {
        setBusy(false);
        co_return;
    }
    // The installer replaces this program: ending it while a run works or a turn waits would
    // lose that work, so the user decides.
    if (m_services.workInFlight && m_services.workInFlight()) {
        bool agreed = false;
        // Without a confirm hook the answer counts as no: the installer keeps running and the user
        // is told to close the client.
        if (m_services.confirm) {
            auto asking = m_services.confirm(
                QStringLiteral("Install the update now?"),
                QStringLiteral("A task is still running. Brindlet closes so that the installer can finish."));
            agreed = co_await std::move(asking);
        }
        if (!self)
            co_return;
        if (!agreed) {
            say(QStringLiteral("The installer has started; close Brindlet to finish the update."));
            setBusy(false);
            co_return;
        }
    }
    // A pause of quitDelayMs before quitting, then a quit only if the Updater still exists.
    co_await async::sleepMs(m_services.quitDelayMs);
    if (self)
        launcher->quit();
}

#include "moc_updater.cpp"
