/*
 * Tests capability-token verification. verifyCap checks a token and its signature against the call
 * being made, a nonce set and an injected clock, and returns a CapResult whose reason() names the
 * check that refused it, or "ok". The helpers turn a token from the shared vector file into a
 * Setup for one call. A Tweak lambda may then change it before check runs it. initTestCase must
 * fill g_vectors before any data function or helper reads it. Further tests cover
 * verifySignedObject with bad keys and signatures, nonce replay and expiry in SeenNonces,
 * OpenSSL's error queue, SHA-256 key fingerprints and the pin decision of checkPin.
 */
#include "core/capverify.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <openssl/err.h>

#include <functional>

using capverify::CapCall;
using capverify::CapResult;
using capverify::SeenNonces;

namespace {

// One check: a token and signature from the vectors, the call they are checked against, the clock.
struct Setup {
    // Token and signature are optional, so a row can model one that is missing entirely, which
    // differs from one that is present but null or empty.
    std::optional<Json> token;
    std::optional<QString> sig;
    CapCall call;
    // Seconds on the token's iat/exp scale; rows move it to test the time window.
    qint64 now = 0;
};

using Tweak = std::function<void(Setup &)>;

// Filled once by initTestCase. vectorToken returns references into it, so it must not be
// reassigned while a test holds one.
Json g_vectors;

// Linear search by signing key and token name. Because a reference must be returned, a missing
// pair aborts the whole run through qFatal.
const Json &vectorToken(const QString &key, const QString &name)
{
    for (const Json &t : g_vectors["tokens"]) {
        if (json::toQString(t["key"]) == key && json::toQString(t["name"]) == name)
            return t;
    }
    qFatal("no vector token %s/%s", qPrintable(key), qPrintable(name));
}

// form selects the PEM field of the key entry, spki_pem or pkcs1_pem. An unknown key name aborts
// the run.
QString keyPem(const QString &key, const char *form)
{
    for (const Json &k : g_vectors["keys"]) {
        if (json::toQString(k["name"]) == key)
            return json::toQString(k[form]);
    }
    qFatal("no vector key %s", qPrintable(key));
}

// The token `name` signed by `key`, checked as the call it was made for, at the time it was issued.
Setup setupFor(const QString &name, const QString &key = QStringLiteral("rsa2048"), const char *form = "spki_pem")
{
    const Json &t = vectorToken(key, name);
    Setup s;
    // Token, signature and expected call all start from the vectors, so the base token checks as
    // ok and a tweak can change one thing at a time.
    s.token = t["token"];
    s.sig = json::toQString(t["sig"]);
    s.call.args = g_vectors["args"];
    s.call.callId = QStringLiteral("call-1");
    // The expected id is built from the key name, e.g. rsa2048 gives key-rsa2048; the valid rows
    // rely on the token carrying that same id.
    s.call.keyId = QStringLiteral("key-") + key;
    s.call.pubPem = keyPem(key, form);
    s.call.requestId = QStringLiteral("req-7f3a");
    s.call.tool = QStringLiteral("read_file");
    // The clock starts at the vectors' now, which the time rows note equals the token's iat.
    s.now = g_vectors["now"].get<qint64>();
    return s;
}

CapResult check(const Setup &s, SeenNonces &seen)
{
    const qint64 now = s.now;
    // The callback returns a fixed time, so results never depend on the real clock.
    return capverify::verifyCap(s.token, s.sig, s.call, seen, [now] { return now; });
}

CapResult check(const Setup &s)
{
    // A fresh, empty nonce set for each call, so a nonce recorded by one row cannot make a later
    // row report a replay.
    SeenNonces seen;
    return check(s, seen);
}

} // namespace

// QFETCH needs the std::function type registered before a lambda can travel in a data column.
Q_DECLARE_METATYPE(Tweak)

class TestCapVerify : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void signatures_data();
    void signatures();
    void resultCodes_data();
    void resultCodes();
    void signedObjects();
    void unusableKeysAndSignatures_data();
    void unusableKeysAndSignatures();
    void replay();
    void nonceSetKeepsValidNonces();
    void opensslErrorQueueLeftEmpty();
    void keyFingerprints();
    void pins_data();
    void pins();
};

void TestCapVerify::initTestCase()
{
    QFile file(QStringLiteral(BX_TEST_DATA_DIR "/cap_vectors.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    g_vectors = json::parse(file.readAll());
    // Three keys, matching the three names the data functions loop over.
    QCOMPARE(g_vectors["keys"].size(), size_t(3));
}

// Every key size (the odd one included) in both PEM forms: the maximum-salt signature verifies, a
// 32-byte-salt signature of the same token does not.
void TestCapVerify::signatures_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("expected");
    // Six key-and-form pairs, with two rows each; the token names select vector entries signed by
    // that key.
    for (const char *key : {"rsa2048", "rsa3072", "rsa1025"}) {
        for (const char *form : {"spki_pem", "pkcs1_pem"}) {
            QTest::addRow("%s %s max salt", key, form) << key << form << "base"
                                                       << "ok";
            QTest::addRow("%s %s salt 32", key, form) << key << form << "base_salt_32"
                                                      << "bad_signature";
        }
    }
}

void TestCapVerify::signatures()
{
    QFETCH(QString, key);
    QFETCH(QString, form);
    QFETCH(QString, token);
    QFETCH(QString, expected);
    // The form travels as a QString in the column and is turned back into the const char * that
    // keyPem takes.
    const Setup s = setupFor(token, key, form.toLatin1().constData());
    QCOMPARE(check(s).reason(), expected);
}

void TestCapVerify::resultCodes_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<Tweak>("tweak");
    QTest::addColumn<QString>("expected");
    const auto none = [](Setup &) {};
    // realSig moves the base token's signature onto another token, where it is a genuine signature
    // over the wrong content.
    const auto realSig = [](Setup &s) { s.sig = json::toQString(vectorToken("rsa2048", "base")["sig"]); };

    QTest::newRow("valid") << "base" << Tweak(none) << "ok";

    // A missing token, a null token, a missing signature and an empty signature all count as
    // malformed.
    QTest::newRow("no token") << "base" << Tweak([](Setup &s) { s.token.reset(); }) << "malformed";
    QTest::newRow("null token") << "base" << Tweak([](Setup &s) { s.token = Json(); }) << "malformed";
    QTest::newRow("no signature") << "base" << Tweak([](Setup &s) { s.sig.reset(); }) << "malformed";
    QTest::newRow("empty signature") << "base" << Tweak([](Setup &s) { s.sig = QString(); }) << "malformed";

    // These give error, not malformed: a token that is present but not an object, and arguments
    // holding a fraction, which canonical encoding has no form for.
    QTest::newRow("token is a list") << "base" << Tweak([](Setup &s) { s.token = Json::array({1}); }) << "error";
    QTest::newRow("arguments with a fraction")
        << "base" << Tweak([](Setup &s) { s.call.args["max_bytes"] = 0.1; }) << "error";

    // The version must equal the integer 1. 1.0 passes; 2, 1.5, true, text and an absent v do not,
    // and a different token type gives the same reason.
    QTest::newRow("version 2, signed") << "v_two" << Tweak(none) << "bad_version";
    QTest::newRow("version 2, bad signature too") << "v_two" << Tweak(realSig) << "bad_version";
    QTest::newRow("version as text") << "v_text" << Tweak(none) << "bad_version";
    QTest::newRow("version 1.0 equals 1") << "v_real" << Tweak(none) << "ok";
    // The version is read before the signature, so a changed one needs no new signature.
    QTest::newRow("version 1.5") << "base" << Tweak([](Setup &s) { (*s.token)["v"] = 1.5; }) << "bad_version";
    QTest::newRow("version true") << "base" << Tweak([](Setup &s) { (*s.token)["v"] = true; }) << "bad_version";
    QTest::newRow("version absent") << "base" << Tweak([](Setup &s) { s.token->erase("v"); }) << "bad_version";
    QTest::newRow("other type") << "typ_other" << Tweak(none) << "bad_version";

    // The bogus signature AAAA shows the key ids are compared first. An empty or absent expected
    // id skips the comparison.
    QTest::newRow("other key id, before the signature") << "base" << Tweak([](Setup &s) {
        s.call.keyId = QStringLiteral("key-other");
        s.sig = QStringLiteral("AAAA");
    }) << "key_id_mismatch";
    QTest::newRow("empty expected key id not compared")
        << "base" << Tweak([](Setup &s) { s.call.keyId = QString(); }) << "ok";
    QTest::newRow("no expected key id") << "base" << Tweak([](Setup &s) { s.call.keyId.reset(); }) << "ok";
    QTest::newRow("numeric key id never equals text")
        << "key_id_number" << Tweak([](Setup &s) { s.call.keyId = QStringLiteral("7"); }) << "key_id_mismatch";

    // These rows reach the signature check and fail there. The run_shell row also changes the
    // call's tool, so only the signature can catch the edit.
    QTest::newRow("another key's signature")
        << "base" << Tweak([](Setup &s) { s.sig = json::toQString(vectorToken("rsa3072", "base")["sig"]); })
        << "bad_signature";
    QTest::newRow("token changed after signing") << "base" << Tweak([](Setup &s) {
        (*s.token)["tool"] = "run_shell";
        s.call.tool = QStringLiteral("run_shell");
    }) << "bad_signature";
    QTest::newRow("unsigned field added")
        << "base" << Tweak([](Setup &s) { (*s.token)["scope"] = "all"; }) << "bad_signature";
    // A fraction inside the token gives bad_signature, unlike a fraction in the arguments, which
    // gives error.
    QTest::newRow("token holding a fraction")
        << "base" << Tweak([](Setup &s) { (*s.token)["extra"]["n"][1] = 2.5; }) << "bad_signature";
    QTest::newRow("signature not Base64")
        << "base" << Tweak([](Setup &s) { s.sig = s.sig->left(10) + u'!' + s.sig->mid(10); }) << "bad_signature";
    // The PEM frame is intact but the body holds no key; this is reported as a signature failure,
    // not an error.
    QTest::newRow("unreadable key") << "base" << Tweak([](Setup &s) {
        s.call.pubPem = QStringLiteral("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    }) << "bad_signature";

    QTest::newRow("other tool") << "base" << Tweak([](Setup &s) { s.call.tool = QStringLiteral("write_file"); })
                                << "tool_mismatch";

    // Arguments are compared by canonical form. Key order does not matter and the integral real
    // 4096.0 matches, but any other value is a mismatch.
    QTest::newRow("other arguments") << "base" << Tweak([](Setup &s) { s.call.args["max_bytes"] = 4097; })
                                     << "args_mismatch";
    QTest::newRow("arguments in another order") << "base" << Tweak([](Setup &s) {
        Json reordered = Json::object();
        for (auto it = s.call.args.rbegin(); it != s.call.args.rend(); ++it)
            reordered[it.key()] = it.value();
        s.call.args = reordered;
    }) << "ok";
    QTest::newRow("integral real argument")
        << "base" << Tweak([](Setup &s) { s.call.args["max_bytes"] = 4096.0; }) << "ok";

    // Request and call ids must match exactly, and absent, numeric and empty ids are told apart.
    // Only a token whose id is the empty string matches an empty expected id.
    QTest::newRow("other request") << "base" << Tweak([](Setup &s) { s.call.requestId = QStringLiteral("req-other"); })
                                   << "scope_mismatch";
    QTest::newRow("other call") << "base" << Tweak([](Setup &s) { s.call.callId = QStringLiteral("call-2"); })
                                << "scope_mismatch";
    QTest::newRow("absent request id vs empty")
        << "request_id_absent" << Tweak([](Setup &s) { s.call.requestId = QString(); }) << "scope_mismatch";
    QTest::newRow("numeric request id vs empty")
        << "request_id_number" << Tweak([](Setup &s) { s.call.requestId = QString(); }) << "scope_mismatch";
    QTest::newRow("numeric request id vs its digits")
        << "request_id_number" << Tweak([](Setup &s) { s.call.requestId = QStringLiteral("0"); }) << "scope_mismatch";
    QTest::newRow("empty request id vs empty")
        << "request_id_empty" << Tweak([](Setup &s) { s.call.requestId = QString(); }) << "ok";
    QTest::newRow("absent call id vs empty")
        << "call_id_absent" << Tweak([](Setup &s) { s.call.callId = QString(); }) << "scope_mismatch";

    // iat = now of the vectors, exp = iat + 300.
    QTest::newRow("iat 59 s ahead") << "base" << Tweak([](Setup &s) { s.now -= 59; }) << "ok";
    // Up to 60 seconds of clock skew is allowed on iat: a token issued 60 s ahead passes, 61 s
    // ahead does not.
    QTest::newRow("iat 60 s ahead") << "base" << Tweak([](Setup &s) { s.now -= 60; }) << "ok";
    QTest::newRow("iat 61 s ahead") << "base" << Tweak([](Setup &s) { s.now -= 61; }) << "not_yet_valid";
    // An iat that cannot be read as a number counts as 0, so moving the clock back 1000 s still
    // cannot make the token too early.
    QTest::newRow("unreadable iat counts as 0") << "iat_text_bad" << Tweak([](Setup &s) { s.now -= 1000; }) << "ok";
    // exp is inclusive: now equal to exp passes and one second later is expired. An absent exp is
    // expired, and exp as text is read as a number.
    QTest::newRow("exp equals now") << "base" << Tweak([](Setup &s) { s.now += 300; }) << "ok";
    QTest::newRow("exp one second ago") << "base" << Tweak([](Setup &s) { s.now += 301; }) << "expired";
    QTest::newRow("exp absent") << "exp_absent" << Tweak(none) << "expired";
    QTest::newRow("exp as text, in time") << "exp_text" << Tweak([](Setup &s) { s.now += 300; }) << "ok";
    QTest::newRow("exp as text, late") << "exp_text" << Tweak([](Setup &s) { s.now += 301; }) << "expired";
}

void TestCapVerify::resultCodes()
{
    QFETCH(QString, token);
    QFETCH(Tweak, tweak);
    QFETCH(QString, expected);
    Setup s = setupFor(token);
    tweak(s);
    const CapResult result = check(s);
    QCOMPARE(result.reason(), expected);
    // ok() must agree with reason(): it is true exactly when the reason is ok.
    QCOMPARE(result.ok(), expected == QLatin1String("ok"));
}

void TestCapVerify::signedObjects()
{
    // Each signed object is verified with both PEM forms of its key, then with one field changed,
    // which must fail.
    for (const Json &o : g_vectors["objects"]) {
        const QString key = json::toQString(o["key"]);
        const QString sig = json::toQString(o["sig"]);
        for (const char *form : {"spki_pem", "pkcs1_pem"}) {
            const QString pem = keyPem(key, form);
            QVERIFY2(capverify::verifySignedObject(pem, o["object"], sig), qPrintable(key));
            Json tampered = o["object"];
            // Any new value for v changes the signed bytes, so the old signature must stop
            // verifying.
            tampered["v"] = "9.9.9";
            QVERIFY(!capverify::verifySignedObject(pem, tampered, sig));
        }
        // Another key's signature over the same kind of object does not pass.
        const QString otherKey = key == QLatin1String("rsa2048") ? QStringLiteral("rsa3072")
                                                                 : QStringLiteral("rsa2048");
        QVERIFY(!capverify::verifySignedObject(keyPem(otherKey, "spki_pem"), o["object"], sig));
    }
}

void TestCapVerify::unusableKeysAndSignatures_data()
{
    QTest::addColumn<QString>("pem");
    QTest::addColumn<QString>("sig");
    const Json &obj = g_vectors["objects"][0];
    const QString pem = keyPem(QStringLiteral("rsa2048"), "spki_pem");
    const QString sig = json::toQString(obj["sig"]);
    // raw holds the decoded signature bytes; the rows below damage them and encode them back to
    // Base64.
    const QByteArray raw = QByteArray::fromBase64(sig.toLatin1());

    QTest::newRow("empty PEM") << QString() << sig;
    QTest::newRow("not PEM") << QStringLiteral("hello") << sig;
    // Half the PEM text leaves the body unfinished and drops the END line.
    QTest::newRow("PEM body cut") << pem.left(pem.size() / 2) << sig;
    // The 33-byte signature matches the tiny key's encoded length, so this row is not refused for
    // a length mismatch.
    QTest::newRow("264-bit key (emLen 33)")
        << json::toQString(g_vectors["tiny_key_pem"]) << QString::fromLatin1(QByteArray(33, '\x01').toBase64());
    QTest::newRow("signature one byte short") << pem << QString::fromLatin1(raw.left(raw.size() - 1).toBase64());
    // A leading zero byte leaves the big-endian number unchanged but makes the signature one byte
    // longer than the key; it must still fail.
    QTest::newRow("signature with a leading zero byte")
        << pem << QString::fromLatin1((QByteArray(1, '\0') + raw).toBase64());
    QTest::newRow("signature with a flipped bit") << pem << [&] {
        QByteArray b = raw;
        // Flipping the low bit of byte 100 changes the signature's value but not its length.
        b[100] = char(b[100] ^ 0x01);
        return QString::fromLatin1(b.toBase64());
    }();
    QTest::newRow("signature not Base64") << pem << QStringLiteral("%%%%");
    // A character outside Latin-1 in front of a valid signature must make the check fail.
    QTest::newRow("signature not Latin-1") << pem << QStringLiteral("\u20ac") + sig;
}

void TestCapVerify::unusableKeysAndSignatures()
{
    QFETCH(QString, pem);
    QFETCH(QString, sig);
    QVERIFY(!capverify::verifySignedObject(pem, g_vectors["objects"][0]["object"], sig));
}

void TestCapVerify::replay()
{
    SeenNonces seen;
    const Setup s = setupFor(QStringLiteral("base"));
    // The first success records the nonce in seen, and every later check against that set reports
    // a replay.
    QCOMPARE(check(s, seen).reason(), QStringLiteral("ok"));
    QCOMPARE(check(s, seen).reason(), QStringLiteral("replayed_nonce"));
    QCOMPARE(check(s, seen).reason(), QStringLiteral("replayed_nonce"));
    // Another set has not seen it.
    SeenNonces other;
    QCOMPARE(check(s, other).reason(), QStringLiteral("ok"));

    // A token without a nonce passes every time and records nothing.
    const Setup bare = setupFor(QStringLiteral("nonce_absent"));
    QCOMPARE(check(bare, seen).reason(), QStringLiteral("ok"));
    QCOMPARE(check(bare, seen).reason(), QStringLiteral("ok"));
    // After the bare token's two passes, seen still holds only the base token's nonce.
    QCOMPARE(seen.size(), 1);

    // A failed check does not use up the nonce.
    SeenNonces fresh;
    Setup wrongTool = s;
    wrongTool.call.tool = QStringLiteral("write_file");
    // Failures on the tool and on the time leave fresh empty, and the token still passes
    // afterward, so a nonce is recorded only on success.
    QCOMPARE(check(wrongTool, fresh).reason(), QStringLiteral("tool_mismatch"));
    Setup late = s;
    late.now += 301;
    QCOMPARE(check(late, fresh).reason(), QStringLiteral("expired"));
    QCOMPARE(fresh.size(), 0);
    QCOMPARE(check(s, fresh).reason(), QStringLiteral("ok"));
}

// However many nonces pile up, the nonce of a token that is still valid is never forgotten; only
// nonces of expired tokens are dropped.
void TestCapVerify::nonceSetKeepsValidNonces()
{
    const Setup s = setupFor(QStringLiteral("base"));
    SeenNonces seen;
    // 12,000 entries: the old ones expired a second before now, the live ones expire an hour
    // after.
    for (int i = 0; i < 6000; ++i) {
        seen.add(QStringLiteral("old-%1").arg(i), s.now - 1);
        seen.add(QStringLiteral("live-%1").arg(i), s.now + 3600);
    }
    QCOMPARE(check(s, seen).reason(), QStringLiteral("ok"));
    // The check dropped the 6,000 expired nonces and added its own, leaving 6,000 live ones plus
    // one.
    QCOMPARE(seen.size(), 6001);
    QVERIFY(!seen.contains(QStringLiteral("old-0")));
    QVERIFY(seen.contains(QStringLiteral("live-5999")));
    for (int i = 0; i < 6000; ++i)
        seen.add(QStringLiteral("more-%1").arg(i), s.now + 3600);
    QCOMPARE(check(s, seen).reason(), QStringLiteral("replayed_nonce"));

    // In the token's expiry second the nonce is still held; a second later it may go, and the token
    // is refused as expired by then anyway.
    seen.dropExpired(s.now + 300);
    // nonce-rsa2048 is the base token's nonce in the vectors.
    QVERIFY(seen.contains(QStringLiteral("nonce-rsa2048")));
    seen.dropExpired(s.now + 301);
    QVERIFY(!seen.contains(QStringLiteral("nonce-rsa2048")));
    Setup late = s;
    late.now += 301;
    QCOMPARE(check(late, seen).reason(), QStringLiteral("expired"));
}

void TestCapVerify::opensslErrorQueueLeftEmpty()
{
    Setup s = setupFor(QStringLiteral("base"));
    s.call.pubPem = QStringLiteral("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    // A key that fails to parse and a signature that fails to verify must both leave OpenSSL's
    // per-thread error queue empty, so no stale error shows up in a later, unrelated OpenSSL call.
    QCOMPARE(check(s).reason(), QStringLiteral("bad_signature"));
    QCOMPARE(ERR_peek_error(), 0ul);

    s = setupFor(QStringLiteral("base_salt_32"));
    QCOMPARE(check(s).reason(), QStringLiteral("bad_signature"));
    QCOMPARE(ERR_peek_error(), 0ul);

    // An error someone else left behind does not survive a check either.
    ERR_raise(ERR_LIB_USER, 1);
    QVERIFY(ERR_peek_error() != 0);
    QCOMPARE(check(setupFor(QStringLiteral("base"))).reason(), QStringLiteral("ok"));
    QCOMPARE(ERR_peek_error(), 0ul);
}

// The fingerprint is the SHA-256 of the key's SubjectPublicKeyInfo, whichever PEM form holds it.
void TestCapVerify::keyFingerprints()
{
    // Collects each fingerprint to show the three keys give three different values.
    QStringList seen;
    for (const char *name : {"rsa2048", "rsa3072", "rsa1025"}) {
        const QString spki = keyPem(QString::fromLatin1(name), "spki_pem");
        QString body = spki;
        // Strips the BEGIN/END lines and all whitespace, leaving the Base64 body. Its SHA-256 in
        // lowercase hex is the expected value.
        body.remove(QRegularExpression(QStringLiteral("-----[A-Z ]+-----|\\s")));
        const QString expected = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromBase64(body.toLatin1()), QCryptographicHash::Sha256).toHex());
        QCOMPARE(capverify::keyFingerprint(spki), std::optional<QString>(expected));
        // The PKCS#1 PEM has a different body, yet must give the same fingerprint as the SPKI
        // form.
        QCOMPARE(capverify::keyFingerprint(keyPem(QString::fromLatin1(name), "pkcs1_pem")),
                 std::optional<QString>(expected));
        QVERIFY(!seen.contains(expected));
        seen << expected;
    }
    // Text that is not a key, and an empty string, give no fingerprint at all.
    QCOMPARE(capverify::keyFingerprint(QStringLiteral("not a key")), std::nullopt);
    QCOMPARE(capverify::keyFingerprint(QString()), std::nullopt);
}

void TestCapVerify::pins_data()
{
    QTest::addColumn<QString>("pinnedId");
    QTest::addColumn<QString>("pinnedKey"); // the key whose fingerprint the pin holds; empty: none yet
    QTest::addColumn<QString>("keyId");
    QTest::addColumn<QString>("key"); // the key the server presents
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("learns"); // the presented key's fingerprint is to be stored
    // An empty pinned id means nothing is pinned: any key is accepted and nothing is learned, even
    // when a fingerprint is stored.
    QTest::newRow("nothing pinned") << ""
                                    << ""
                                    << "k1"
                                    << "rsa2048" << true << false;
    QTest::newRow("nothing pinned, a stale fingerprint ignored") << ""
                                                                 << "rsa3072"
                                                                 << "k1"
                                                                 << "rsa2048" << true << false;
    // An id pinned with no fingerprint yet accepts the first key under that id, and its
    // fingerprint is learned.
    QTest::newRow("first key under the pin is taken") << "k1"
                                                      << ""
                                                      << "k1"
                                                      << "rsa2048" << true << true;
    QTest::newRow("the pinned key") << "k1"
                                    << "rsa2048"
                                    << "k1"
                                    << "rsa2048" << true << false;
    // Once a fingerprint is stored, only that key under that id passes. A different id is refused
    // whether or not a fingerprint is known.
    QTest::newRow("another key under the pinned id") << "k1"
                                                     << "rsa2048"
                                                     << "k1"
                                                     << "rsa3072" << false << false;
    QTest::newRow("another id") << "k1"
                                << "rsa2048"
                                << "k2"
                                << "rsa2048" << false << false;
    QTest::newRow("another id, nothing learned") << "k1"
                                                 << ""
                                                 << "k2"
                                                 << "rsa2048" << false << false;
    // A presented key that cannot be read is refused under the pinned id, and nothing is learned.
    QTest::newRow("no key in the answer") << "k1"
                                          << ""
                                          << "k1"
                                          << "" << false << false;
}

void TestCapVerify::pins()
{
    QFETCH(QString, pinnedId);
    QFETCH(QString, pinnedKey);
    QFETCH(QString, keyId);
    QFETCH(QString, key);
    QFETCH(bool, accepted);
    QFETCH(bool, learns);
    // An empty name maps to an empty fingerprint, which the rows treat as none stored.
    const auto fingerprint = [](const QString &name) {
        return name.isEmpty() ? QString() : capverify::keyFingerprint(keyPem(name, "spki_pem")).value_or(QString());
    };
    // The presented key is in PKCS#1 form while the pin holds the SPKI fingerprint, so matching
    // must work across forms. With no key named, the presented text parses as no key.
    const QString pem = key.isEmpty() ? QStringLiteral("garbage") : keyPem(key, "pkcs1_pem");
    const capverify::PinVerdict verdict = capverify::checkPin(capverify::KeyPin{pinnedId, fingerprint(pinnedKey)},
                                                              keyId, pem);
    QCOMPARE(verdict.accepted, accepted);
    // learned must be empty unless the row expects learning, and then it must hold the presented
    // key's fingerprint.
    QCOMPARE(verdict.learned, learns ? std::optional<QString>(fingerprint(key)) : std::nullopt);
}

QTEST_GUILESS_MAIN(TestCapVerify)
#include "tst_capverify.moc"
