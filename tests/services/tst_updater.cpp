/*
 * Tests finding and installing updates: version parsing and comparison, the check against the
 * server's latest-client endpoint, resolving download addresses, and self_installer::install. That
 * function downloads a package, compares its SHA-256 with the offer, fetches the server's public
 * key, verifies the offer's signature and only then hands the file to an InstallerLauncher. A
 * FakeServer started for each test answers queued or default replies and records every request. An
 * RSA key made once in initTestCase signs offers the way the server would. The last group drives
 * Updater through its Services hooks: opening an unsigned offer hands the address to the system,
 * while a signed one installs and quits only under the rules in quitWaitsForTheUser.
 */
#include "core/api_session.h"
#include "core/canonical.h"
#include "core/capverify.h"
#include "fake_server.h"
#include "run_task.h"
#include "services/updater.h"
#include "waits.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

const QByteArray kGet = QByteArrayLiteral("GET");
// The update check's path, including its platform query, as the fake server matches it.
const QByteArray kLatest = QByteArrayLiteral("/api/client/latest?platform=linux");
const QByteArray kPubkey = QByteArrayLiteral("/agent/box_pubkey");
// The bytes served as the installer; signed offers carry their SHA-256, and the launcher must see
// exactly these bytes.
const QByteArray kPackage = QByteArrayLiteral("PK\x03\x04 the installer package");

// The server's signing key, made once.
struct SigningKey {
    EVP_PKEY *key = nullptr;
    QString pem;
    SigningKey()
    {
        // A new 2048-bit RSA key through OpenSSL's EVP interface; a null result is caught by
        // initTestCase.
        key = EVP_RSA_gen(2048);
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char *data = nullptr;
        // BIO_get_mem_data points into the BIO's own buffer, so the PEM is copied into a QString
        // before BIO_free releases it.
        const long size = BIO_get_mem_data(bio, &data);
        pem = QString::fromLatin1(data, size);
        BIO_free(bio);
    }
    ~SigningKey() { EVP_PKEY_free(key); }
    // Signs the canonical bytes of the object with RSA-PSS, SHA-256 for both digest and MGF1, and
    // the longest salt, then returns the signature in base64.
    QString sign(const Json &object) const
    {
        const QByteArray message = canonical::canonicalBytes(object);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        EVP_DigestSignInit_ex(md, &pctx, "SHA256", nullptr, nullptr, key, nullptr);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_MAX);
        size_t length = 0;
        const auto *bytes = reinterpret_cast<const unsigned char *>(message.constData());
        // The first call with a null buffer only reports the largest signature size; the second
        // writes the signature and may lower length, hence the left().
        EVP_DigestSign(md, nullptr, &length, bytes, size_t(message.size()));
        QByteArray sig(qsizetype(length), '\0');
        EVP_DigestSign(md, reinterpret_cast<unsigned char *>(sig.data()), &length, bytes, size_t(message.size()));
        EVP_MD_CTX_free(md);
        return QString::fromLatin1(sig.left(qsizetype(length)).toBase64());
    }
};

// Never starts anything: records what it was handed and the file's bytes at that moment.
class RecordingLauncher : public InstallerLauncher {
public:
    QStringList started;
    QByteArray bytesSeen;
    std::optional<QString> failure;
    int quits = 0;
    std::optional<QString> start(const QString &path) override
    {
        started << path;
        QFile file(path);
        // The file is read at the moment of start, so the test sees what the launcher was handed
        // and not what exists later.
        if (file.open(QIODevice::ReadOnly))
            bytesSeen = file.readAll();
        // Returning no value means a successful start; a set string is the launcher's error, which
        // install reports.
        return failure;
    }
    void quit() override { ++quits; }
};

// The user's answer to the question before the program ends.
QCoro::Task<bool> answer(bool agree)
{
    co_return agree;
}

// The server's offer of a signed update, as it answers the check.
Json offerAnswer(const UpdateOffer &offer)
{
    // Absent optional fields become empty strings, so every key is always present in the reply.
    return Json{{"available", true},
                {"version", json::toStd(offer.version)},
                {"url", json::toStd(offer.url.value_or(QString()))},
                {"filename", json::toStd(offer.filename.value_or(QString()))},
                {"sha256", json::toStd(offer.sha256.value_or(QString()))},
                {"sig", json::toStd(offer.sig.value_or(QString()))},
                {"key_id", json::toStd(offer.keyId.value_or(QString()))}};
}

} // namespace

// Test fixture for the update banner, the self-installer and Updater; the signing key lasts the
// whole run, the server, session and temporary folder one test.
class TestUpdater : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void parseVersion_data();
    void parseVersion();
    void isNewer_data();
    void isNewer();
    void check_data();
    void check();
    void checkWithoutServer();
    void resolveUrl_data();
    void resolveUrl();
    void install_data();
    void install();
    void absoluteUrlElsewhereGoesWithoutToken();
    void folderPartsOfTheFileName();
    void launcherFailureIsReported();
    void pinnedIdHoldsTheSigningKey_data();
    void pinnedIdHoldsTheSigningKey();

    // The updater: the offer of a sign-in and what a tap does with it.
    void noServerAddressAsksNothing();
    void openWithoutProofUsesTheSystem_data();
    void openWithoutProofUsesTheSystem();
    void failedInstallLeavesOfferShown();
    void quitWaitsForTheUser_data();
    void quitWaitsForTheUser();

private:
    // The default file name is the one install expects in the folder it writes.
    UpdateOffer signedOffer(const QString &url, const QString &filename = QStringLiteral("brindlet-1.5.0.msi")) const;
    Updater::Services updaterServices(RecordingLauncher *launcher);
    // Every address the Updater asked the system to open, in order; cleared in init.
    QStringList m_opened;
    std::unique_ptr<SigningKey> m_key;
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<ApiSession> m_session;
    std::unique_ptr<QTemporaryDir> m_temp;
};

void TestUpdater::initTestCase()
{
    m_key = std::make_unique<SigningKey>();
    QVERIFY(m_key->key);
}

void TestUpdater::init()
{
    // A fresh fake server for each test, so queued answers and recorded requests never carry over.
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<ApiSession>();
    m_session->setAddress(m_server->baseUrl());
    // A known token, so tests can tell which requests carried it in their Authorization header.
    m_session->setToken(QStringLiteral("secret-token"));
    m_temp = std::make_unique<QTemporaryDir>();
    m_opened.clear();
}

void TestUpdater::cleanup()
{
    // The session goes first, then the server it talks to, then the folder.
    m_session.reset();
    m_server.reset();
    m_temp.reset();
}

UpdateOffer TestUpdater::signedOffer(const QString &url, const QString &filename) const
{
    UpdateOffer offer;
    offer.version = QStringLiteral("v1.5");
    offer.url = url;
    offer.filename = filename;
    // Lower-case hex of the package's SHA-256, the form install accepts; the "upper" row shows
    // upper case is refused.
    offer.sha256 = QString::fromLatin1(QCryptographicHash::hash(kPackage, QCryptographicHash::Sha256).toHex());
    offer.keyId = QStringLiteral("box-key-1");
    // Signed last, after every field is set; changing a signed field afterwards, as the
    // "signature" row does with the version, breaks the signature.
    offer.sig = m_key->sign(offer.signedObject());
    return offer;
}

void TestUpdater::parseVersion_data()
{
    QTest::addColumn<QString>("text");
    // Accepted: two to four dot-separated numbers with at most one leading v or V and surrounding
    // spaces. Anything else yields no value, which the test reads as the empty list.
    QTest::addColumn<QList<int>>("numbers"); // empty: none
    QTest::newRow("two") << "1.4" << QList<int>{1, 4};
    QTest::newRow("v and spaces") << "  v1.4.0 " << QList<int>{1, 4, 0};
    QTest::newRow("V four") << "V1.2.3.4" << QList<int>{1, 2, 3, 4};
    QTest::newRow("five numbers") << "1.2.3.4.5" << QList<int>{};
    QTest::newRow("one number") << "7" << QList<int>{};
    QTest::newRow("suffix") << "1.4.1-beta" << QList<int>{};
    QTest::newRow("two v") << "vv1.4" << QList<int>{};
    QTest::newRow("empty") << "" << QList<int>{};
}

void TestUpdater::parseVersion()
{
    QFETCH(QString, text);
    QFETCH(QList<int>, numbers);
    QCOMPARE(update_banner::parseVersion(text).value_or(QList<int>{}), numbers);
}

void TestUpdater::isNewer_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("newer");
    // Missing trailing parts count as zero, so 1.4 equals 1.4.0 and is not newer.
    QTest::newRow("trailing zero") << "1.4"
                                   << "1.4.0" << false;
    QTest::newRow("trailing zero with v") << "v1.4.0"
                                          << "1.4" << false;
    QTest::newRow("patch") << "1.4.1"
                           << "1.4" << true;
    QTest::newRow("older") << "1.3.9"
                           << "1.4" << false;
    // Parts compare as numbers, so 10 beats 9 in the second place whatever follows.
    QTest::newRow("minor beats patch") << "1.10"
                                       << "1.9.9" << true;
    QTest::newRow("five numbers") << "1.4.0.0.1"
                                  << "1.4" << false;
    QTest::newRow("suffix") << "1.5.0rc1"
                            << "1.4" << false;
    // When either side fails to parse, the answer is false.
    QTest::newRow("installed unreadable") << "2.0"
                                          << "dev" << false;
}

void TestUpdater::isNewer()
{
    QFETCH(QString, offered);
    QFETCH(QString, installed);
    QFETCH(bool, newer);
    QCOMPARE(update_banner::isNewer(offered, installed), newer);
}

void TestUpdater::check_data()
{
    // An offer comes back only when available is the boolean true, the version parses and it is
    // newer than 1.0.0; a non-200 status or broken JSON gives none.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("version"); // empty: no offer
    QTest::newRow("newer") << 200 << QByteArray(R"({"available":true,"version":"v9.1","url":"/d/x.msi","sha256":"ab"})")
                           << "v9.1";
    QTest::newRow("not newer") << 200 << QByteArray(R"({"available":true,"version":"0.0.1"})") << QString();
    QTest::newRow("available as text") << 200 << QByteArray(R"({"available":"true","version":"9.0"})") << QString();
    QTest::newRow("not available") << 200 << QByteArray(R"({"available":false,"version":"9.0"})") << QString();
    QTest::newRow("404") << 404 << QByteArray(R"({"detail":"no"})") << QString();
    QTest::newRow("bad json") << 200 << QByteArray("{") << QString();
    QTest::newRow("unparsable version") << 200 << QByteArray(R"({"available":true,"version":"latest"})") << QString();
}

void TestUpdater::check()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, version);
    // One queued answer, so a second request would find nothing waiting.
    m_server->enqueue(kGet, kLatest, FakeAnswer::raw(status, body, "application/json"));
    const std::optional<UpdateOffer> offer = waitTask(update_banner::check(m_session.get(), QStringLiteral("1.0.0")));
    QCOMPARE(offer ? offer->version : QString(), version);
    const QList<FakeRequest> asked = m_server->requests(kGet, kLatest);
    QCOMPARE(asked.size(), 1);
    // The check goes out without the session's token.
    QVERIFY(!asked.at(0).hasHeader("Authorization"));
}

void TestUpdater::checkWithoutServer()
{
    // An unreachable server: nothing offered, within the limit.
    m_session->setAddress(QStringLiteral("http://127.0.0.1:1"));
    QVERIFY(!waitTask(update_banner::check(m_session.get(), QStringLiteral("1.0"), 2000)));
    // No address: nothing is asked at all.
    m_session->setAddress(QString());
    QVERIFY(!waitTask(update_banner::check(m_session.get(), QStringLiteral("1.0"))));
    // With an empty address the check returns no offer without sending a single request.
    QCOMPARE(m_server->requestCount(), 0);
}

void TestUpdater::resolveUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("resolved"); // empty: refused
    // A relative address must begin with exactly one slash and is joined onto the base.
    QTest::newRow("path") << "/dl/a.msi"
                          << "http://box:7000/dl/a.msi";
    QTest::newRow("absolute") << "https://cdn.example/a.msi"
                              << "https://cdn.example/a.msi";
    // Strings that would put another host in the address, such as userinfo or a network path, are
    // refused, as are schemes other than http and https.
    QTest::newRow("userinfo trick") << "@evil.host/x" << QString();
    QTest::newRow("no slash") << "dl/a.msi" << QString();
    QTest::newRow("network path") << "//evil.host/x" << QString();
    QTest::newRow("not a web scheme") << "httpx://evil/x" << QString();
    QTest::newRow("empty") << "" << QString();
}

void TestUpdater::resolveUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, resolved);
    QCOMPARE(update_banner::resolveUrl(QStringLiteral("http://box:7000"), url).value_or(QString()), resolved);
}

void TestUpdater::install_data()
{
    // change names one tampering step applied in install, pinned is the key id the client holds,
    // and lastSay is the final message.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("pinned");
    QTest::addColumn<int>("downloadStatus");
    QTest::addColumn<QString>("lastSay");
    const QString digest = QStringLiteral(
        "Verification failed: the downloaded file does not match what the server advertised. Not installing.");
    const QString key = QStringLiteral("Verification failed: signing key mismatch. Not installing.");
    const QString sig = QStringLiteral("Verification failed: bad signature. Not installing.");
    const QString installing = QString::fromUtf8("Installing v1.5…");
    QTest::newRow("good") << ""
                          << "" << 200 << installing;
    QTest::newRow("good, pinned key") << ""
                                      << "box-key-1" << 200 << installing;
    QTest::newRow("wrong digest") << "digest"
                                  << "" << 200 << digest;
    QTest::newRow("upper-case digest") << "upper"
                                       << "" << 200 << digest;
    QTest::newRow("key id mismatch") << "server key id"
                                     << "" << 200 << key;
    QTest::newRow("pinned id mismatch") << ""
                                        << "other-key" << 200 << key;
    // A key reply that says the server does not sign is reported as a signing key mismatch.
    QTest::newRow("server does not sign") << "no signing"
                                          << "" << 200 << key;
    QTest::newRow("bad signature") << "signature"
                                   << "" << 200 << sig;
    QTest::newRow("404") << ""
                         << "" << 404 << "Download failed (HTTP 404).";
    // Port 1 on loopback, so the download cannot connect.
    QTest::newRow("unreachable") << "unreachable"
                                 << "" << 200 << "Download failed (server unreachable).";
    QTest::newRow("userinfo url") << "evil url"
                                  << "" << 200 << "Update failed: the download address is not valid.";
}

void TestUpdater::install()
{
    QFETCH(QString, change);
    QFETCH(QString, pinned);
    QFETCH(int, downloadStatus);
    QFETCH(QString, lastSay);
    UpdateOffer offer = signedOffer(QStringLiteral("/dl/brindlet.msi"));
    if (change == QLatin1String("digest"))
        offer.sha256 = QString(64, QLatin1Char('0'));
    if (change == QLatin1String("upper"))
        offer.sha256 = offer.sha256->toUpper();
    if (change == QLatin1String("signature"))
        offer.version = QStringLiteral("v1.6"); // the signature covers the version
    if (change == QLatin1String("unreachable"))
        offer.url = QStringLiteral("http://127.0.0.1:1/brindlet.msi");
    if (change == QLatin1String("evil url"))
        offer.url = QStringLiteral("@evil.host/x");
    // By default the key reply shows the test key under the id the offer names.
    Json pubkey = {{"public_pem", json::toStd(m_key->pem)}, {"key_id", "box-key-1"}};
    if (change == QLatin1String("server key id"))
        pubkey["key_id"] = "box-key-2";
    if (change == QLatin1String("no signing"))
        pubkey = Json{{"signing", false}};
    // Default answers serve every request to that path, so repeated fetches get the same reply.
    m_server->setDefault(kGet, kPubkey, FakeAnswer::json(200, pubkey));
    m_server->setDefault(kGet, QByteArrayLiteral("/dl/brindlet.msi"),
                         FakeAnswer::raw(downloadStatus, kPackage, "application/octet-stream"));
    RecordingLauncher launcher;
    QStringList said;
    // The say callback collects every progress message for the checks below.
    SelfInstallContext context{m_session.get(), pinned, &launcher, [&said](const QString &t) { said << t; },
                               m_temp->path(),  {}};
    const bool started = waitTask(self_installer::install(context, offer));
    QVERIFY(!said.isEmpty());
    // The first message names the offer's version, which the "signature" row has changed to v1.6.
    QCOMPARE(said.first(), offer.version == QLatin1String("v1.6") ? QString::fromUtf8("Downloading v1.6…")
                                                                  : QString::fromUtf8("Downloading v1.5…"));
    QCOMPARE(said.last(), lastSay);
    // install returns true exactly when it ended by saying it is installing.
    QCOMPARE(started, lastSay.startsWith(QLatin1String("Installing")));
    // The installer is started only when every check passed, and with what was verified.
    QCOMPARE(launcher.started.size(), started ? 1 : 0);
    QCOMPARE(launcher.quits, 0);
    if (started) {
        QCOMPARE(launcher.bytesSeen, kPackage);
        // The path handed to the launcher is the file install wrote.
        const QFileInfo written(launcher.started.first());
        QCOMPARE(written.fileName(), QStringLiteral("brindlet-1.5.0.msi"));
        // section(..., 0, -2) drops the last component, so the file's folder must sit directly
        // under the temp root and not be the root itself.
        QCOMPARE(written.absolutePath().section(QLatin1Char('/'), 0, -2), QDir(m_temp->path()).absolutePath());
        QVERIFY(written.absolutePath() != QDir(m_temp->path()).absolutePath());
        // That folder must give group and others no read or write access.
        QCOMPARE(QFileInfo(written.absolutePath()).permissions()
                     & (QFile::ReadOther | QFile::ReadGroup | QFile::WriteOther | QFile::WriteGroup),
                 QFile::Permissions());
        // The download carried the token to the server itself.
        QCOMPARE(m_server->requests(kGet, QByteArrayLiteral("/dl/brindlet.msi")).at(0).header("Authorization"),
                 QByteArrayLiteral("Bearer secret-token"));
    } else {
        // Nothing was written for a refused installer.
        QCOMPARE(QDir(m_temp->path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).size(), 0);
    }
}

void TestUpdater::absoluteUrlElsewhereGoesWithoutToken()
{
    // Another origin: the same fake server reached under another host name.
    FakeServer other;
    QVERIFY(other.start());
    other.setDefault(kGet, QByteArrayLiteral("/pkg.msi"), FakeAnswer::raw(200, kPackage, "application/octet-stream"));
    m_server->setDefault(kGet, kPubkey,
                         FakeAnswer::json(200, Json{{"public_pem", json::toStd(m_key->pem)}, {"key_id", "box-key-1"}}));
    const UpdateOffer offer = signedOffer(other.baseUrl() + QStringLiteral("/pkg.msi"));
    RecordingLauncher launcher;
    // No say callback is given; install has to run without one.
    SelfInstallContext context{m_session.get(), QString(), &launcher, {}, m_temp->path(), {}};
    QVERIFY(waitTask(self_installer::install(context, offer)));
    const QList<FakeRequest> fetched = other.requests(kGet, QByteArrayLiteral("/pkg.msi"));
    QCOMPARE(fetched.size(), 1);
    // The download from another origin gets no Authorization header, so the token stays with its
    // own server.
    QVERIFY(!fetched.at(0).hasHeader("Authorization"));
}

void TestUpdater::folderPartsOfTheFileName()
{
    // Only the last component is kept, splitting on both slash and backslash.
    QCOMPARE(self_installer::safeFileName(QStringLiteral("../../etc/x.msi")), QStringLiteral("x.msi"));
    QCOMPARE(self_installer::safeFileName(QStringLiteral("C:\\Windows\\evil.msi")), QStringLiteral("evil.msi"));
    // When the last component is ".." or empty, the result is empty.
    QCOMPARE(self_installer::safeFileName(QStringLiteral("a/..")), QString());
    QCOMPARE(self_installer::safeFileName(QStringLiteral("dir/")), QString());

    m_server->setDefault(kGet, kPubkey,
                         FakeAnswer::json(200, Json{{"public_pem", json::toStd(m_key->pem)}, {"key_id", "box-key-1"}}));
    m_server->setDefault(kGet, QByteArrayLiteral("/dl/p.msi"), FakeAnswer::raw(200, kPackage, "application/x-msi"));
    RecordingLauncher launcher;
    SelfInstallContext context{m_session.get(), QString(), &launcher, {}, m_temp->path(), {}};
    // An offer whose file name climbs out with "../" still ends up as p.msi inside the temp root.
    QVERIFY(waitTask(self_installer::install(context, signedOffer(QStringLiteral("/dl/p.msi"),
                                                                  QStringLiteral("../../outside/p.msi")))));
    QCOMPARE(launcher.started.size(), 1);
    QCOMPARE(QFileInfo(launcher.started.first()).fileName(), QStringLiteral("p.msi"));
    QVERIFY(launcher.started.first().startsWith(QDir(m_temp->path()).absolutePath() + QLatin1Char('/')));
    QVERIFY(!launcher.started.first().contains(QLatin1String("outside")));
}

void TestUpdater::launcherFailureIsReported()
{
    m_server->setDefault(kGet, kPubkey,
                         FakeAnswer::json(200, Json{{"public_pem", json::toStd(m_key->pem)}, {"key_id", "box-key-1"}}));
    m_server->setDefault(kGet, QByteArrayLiteral("/dl/p.msi"), FakeAnswer::raw(200, kPackage, "application/x-msi"));
    RecordingLauncher launcher;
    // The launcher reports an error in place of starting.
    launcher.failure = QStringLiteral("no package installer");
    QStringList said;
    SelfInstallContext context{m_session.get(), QString(), &launcher, [&said](const QString &t) { said << t; },
                               m_temp->path(),  {}};
    QVERIFY(!waitTask(self_installer::install(context, signedOffer(QStringLiteral("/dl/p.msi")))));
    // install returns false and prefixes the launcher's text with "Update failed: ".
    QCOMPARE(said.last(), QStringLiteral("Update failed: no package installer"));
}

// An update signed by another key under the pinned key id is refused like another id; a pin
// without a fingerprint takes the key first shown and keeps it.
void TestUpdater::pinnedIdHoldsTheSigningKey_data()
{
    QTest::addColumn<bool>("pinnedKnown"); // the pin already holds the first key's fingerprint
    QTest::addColumn<bool>("otherKey");    // the server signs with, and shows, another key
    QTest::addColumn<bool>("installs");
    QTest::newRow("the pinned key") << true << false << true;
    QTest::newRow("another key under the pinned id") << true << true << false;
    QTest::newRow("first key under a pin taken") << false << false << true;
    QTest::newRow("first key under a pin taken, whichever it is") << false << true << true;
}

void TestUpdater::pinnedIdHoldsTheSigningKey()
{
    QFETCH(bool, pinnedKnown);
    QFETCH(bool, otherKey);
    QFETCH(bool, installs);
    // Static, so the second RSA key is made once and shared by the rows that need it.
    static const SigningKey other;
    const SigningKey &signer = otherKey ? other : *m_key;
    UpdateOffer offer = signedOffer(QStringLiteral("/dl/brindlet.msi"));
    // Re-signed by the chosen key, while the key reply below shows that same key's PEM under the
    // pinned id.
    offer.sig = signer.sign(offer.signedObject());
    m_server->setDefault(kGet, kPubkey,
                         FakeAnswer::json(200, {{"public_pem", json::toStd(signer.pem)}, {"key_id", "box-key-1"}}));
    m_server->setDefault(kGet, QByteArrayLiteral("/dl/brindlet.msi"),
                         FakeAnswer::raw(200, kPackage, "application/octet-stream"));
    const QString firstKey = capverify::keyFingerprint(m_key->pem).value_or(QString());
    QVERIFY(!firstKey.isEmpty());
    // The pin holds the key id and either the first key's fingerprint or an empty one still to be
    // learned.
    capverify::KeyPin pin{QStringLiteral("box-key-1"), pinnedKnown ? firstKey : QString()};
    RecordingLauncher launcher;
    QStringList said;
    SelfInstallContext context{m_session.get(), pin.keyId, &launcher, [&said](const QString &t) { said << t; },
                               m_temp->path(),  {}};
    // Each key the installer is shown goes through checkPin; a learned fingerprint is stored in
    // the pin before the verdict is returned.
    context.acceptKey = [&pin](const QString &keyId, const QString &pem) {
        const capverify::PinVerdict verdict = capverify::checkPin(pin, keyId, pem);
        if (verdict.learned)
            pin.fingerprint = *verdict.learned;
        return verdict.accepted;
    };
    const bool started = waitTask(self_installer::install(context, offer));
    QCOMPARE(started, installs);
    QCOMPARE(launcher.started.size(), installs ? 1 : 0);
    if (!installs)
        QCOMPARE(said.last(), QStringLiteral("Verification failed: signing key mismatch. Not installing."));
    // Trace: with a known pin the fingerprint stays the first key's, even after a refusal; with an
    // empty pin it becomes the fingerprint of whichever key signed.
    QCOMPARE(pin.fingerprint, capverify::keyFingerprint(pinnedKnown ? m_key->pem : signer.pem).value_or(QString()));
}

Updater::Services TestUpdater::updaterServices(RecordingLauncher *launcher)
{
    Updater::Services s;
    s.session = m_session.get();
    s.launcher = launcher;
    // Records the address and reports the system open as successful.
    s.openAddress = [this](const QString &address) {
        m_opened << address;
        return true;
    };
    // Installed version 1.4, so offers of 1.5 and 2.0 count as newer.
    s.installedVersion = QStringLiteral("1.4");
    // A 10 ms delay before quitting keeps the quit tests fast.
    s.quitDelayMs = 10;
    s.tempRoot = m_temp->path();
    return s;
}

void TestUpdater::noServerAddressAsksNothing()
{
    m_session->setAddress(QString());
    RecordingLauncher launcher;
    Updater updater(updaterServices(&launcher));
    QVERIFY(m_server->sync(m_session->network())); // the check starts at once; a request comes first
    // With no address the updater holds no offer and the server saw no request.
    QVERIFY(!updater.offer());
    QCOMPARE(m_server->requestCount(), 0);
}

void TestUpdater::openWithoutProofUsesTheSystem_data()
{
    QTest::addColumn<QByteArray>("offer");
    QTest::addColumn<QString>("opened");
    // An offer without a signature is never installed; its address is opened by the system, a path
    // resolved against the server's base.
    QTest::newRow("path, no sig") << QByteArray(R"({"available":true,"version":"2.0","url":"/dl/a.msi",
        "sha256":"ab","key_id":"k","filename":"a.msi"})")
                                  << "/dl/a.msi";
    QTest::newRow("absolute") << QByteArray(R"({"available":true,"version":"2.0","url":"https://cdn.example/a"})")
                              << "https://cdn.example/a";
    // A refused address opens nothing and leaves the offer standing.
    QTest::newRow("userinfo trick: nothing opened")
        << QByteArray(R"({"available":true,"version":"2.0","url":"@evil.host/x"})") << QString();
}

void TestUpdater::openWithoutProofUsesTheSystem()
{
    QFETCH(QByteArray, offer);
    QFETCH(QString, opened);
    m_server->enqueue(kGet, kLatest, FakeAnswer::raw(200, offer, "application/json"));
    RecordingLauncher launcher;
    Updater updater(updaterServices(&launcher));
    BX_TRY_VERIFY(updater.offer());
    waitTask(updater.open());
    // A relative expectation is joined to the fake server's base, the same way resolveUrl joins
    // it.
    const QString expected = opened.startsWith(QLatin1Char('/')) ? m_server->baseUrl() + opened : opened;
    QCOMPARE(m_opened, expected.isEmpty() ? QStringList() : QStringList{expected});
    // The offer counts as dismissed only when an address was actually opened.
    QCOMPARE(updater.isDismissed(), !opened.isEmpty());
    QVERIFY(!updater.isBusy());
    QCOMPARE(launcher.started.size(), 0);
}

void TestUpdater::failedInstallLeavesOfferShown()
{
    // Digest "00" cannot match the served bytes, so the check fails at the digest step before any
    // signature or key matters.
    const QByteArray offer = R"({"available":true,"version":"v2.0","url":"/dl/a.msi","sha256":"00","sig":"AAAA",
        "key_id":"k","filename":"a.msi"})";
    m_server->enqueue(kGet, kLatest, FakeAnswer::raw(200, offer, "application/json"));
    m_server->setDefault(kGet, "/dl/a.msi", FakeAnswer::raw(200, "package", "application/octet-stream"));
    RecordingLauncher launcher;
    Updater updater(updaterServices(&launcher));
    BX_TRY_VERIFY(updater.offer());
    waitTask(updater.open());
    QCOMPARE(updater.status(), QStringLiteral("Verification failed: the downloaded file does not match what the "
                                              "server advertised. Not installing."));
    // The failure message is shown as both status and subtitle, and the offer stays visible for
    // another try.
    QCOMPARE(updater.subtitle(), updater.status());
    QVERIFY(!updater.isBusy());
    QVERIFY(!updater.isDismissed());
    QVERIFY(updater.isShown());
    QCOMPARE(launcher.started.size(), 0);
    QCOMPARE(launcher.quits, 0);
}

// The installer replaces this program: while work is under way the program ends only when the
// user agrees, and nobody to ask means it does not end.
void TestUpdater::quitWaitsForTheUser_data()
{
    QTest::addColumn<bool>("working");
    QTest::addColumn<bool>("canAsk");
    QTest::addColumn<bool>("agree");
    QTest::addColumn<int>("asked");
    QTest::addColumn<bool>("quits");
    QTest::newRow("nothing running") << false << true << false << 0 << true;
    QTest::newRow("work, the user agrees") << true << true << true << 1 << true;
    QTest::newRow("work, the user declines") << true << true << false << 1 << false;
    QTest::newRow("work, nobody to ask") << true << false << false << 0 << false;
}

void TestUpdater::quitWaitsForTheUser()
{
    QFETCH(bool, working);
    QFETCH(bool, canAsk);
    QFETCH(bool, agree);
    QFETCH(int, asked);
    QFETCH(bool, quits);
    const UpdateOffer offer = signedOffer(QStringLiteral("/dl/brindlet.msi"));
    m_server->enqueue(kGet, kLatest, FakeAnswer::json(200, offerAnswer(offer)));
    m_server->setDefault(kGet, kPubkey,
                         FakeAnswer::json(200, Json{{"public_pem", json::toStd(m_key->pem)}, {"key_id", "box-key-1"}}));
    m_server->setDefault(kGet, QByteArrayLiteral("/dl/brindlet.msi"),
                         FakeAnswer::raw(200, kPackage, "application/octet-stream"));
    RecordingLauncher launcher;
    Updater::Services services = updaterServices(&launcher);
    // Reports whether work is under way at the moment the updater wants to quit.
    services.workInFlight = [working] { return working; };
    int questions = 0;
    // Without canAsk no confirm hook is set, so there is nobody to ask.
    if (canAsk)
        services.confirm = [&questions, agree](QString, QString) {
            ++questions;
            return answer(agree);
        };
    Updater updater(std::move(services));
    BX_TRY_VERIFY(updater.offer());
    waitTask(updater.open());
    // The installer starts in every row; only whether the program then quits differs.
    QCOMPARE(launcher.started.size(), 1);
    QCOMPARE(questions, asked);
    QCOMPARE(launcher.quits, quits ? 1 : 0);
    if (quits) {
        QCOMPARE(updater.status(), QString::fromUtf8("Installing v1.5…"));
    } else {
        // When it does not quit, the status tells the user to close the program to finish the
        // update.
        QCOMPARE(updater.status(), QStringLiteral("The installer has started; close Brindlet to finish the update."));
        QVERIFY(!updater.isBusy());
    }
}

QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
