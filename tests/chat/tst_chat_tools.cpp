/*
 * Drives the chat controller against a fake server to check how tool calls the server hands to the
 * client are gated: signed capability tokens, key pinning, user confirmation, the sudo password,
 * stops during tools and approvals, and recovery of runs listed by the server. Each test opens a
 * chat on a fresh temporary workspace, ends a streamed turn with a final frame carrying a tool
 * batch or an approval, then reads back what the controller posted to the result, approve and stop
 * paths, which files appeared in the workspace, and the chat's status and messages. One Signer
 * lives for the whole test case; init serves its public key as k1 at the box-key path, so tokens
 * built by tokenFor and signed by it verify unless a row changes them. ScriptedPrompts stands in
 * for the user, and initTestCase's fake sudo stands in for the real one. init builds a new
 * account, prompts and controller for every test, and cleanup tears them down controller first.
 */
#include "chat/chat_controller.h"
#include "chat/chat_prompts.h"
#include "child_process.h"
#include "core/api_session.h"
#include "core/canonical.h"
#include "core/capverify.h"
#include "core/prefs.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/state/sovereignty.h"
#include "core/state/token_vault.h"
#include "core/stream.h"
#include "fake_server.h"
#include "run_task.h"
#include "signed_in_chat.h"
#include "stream_frames.h"
#include "visible_text.h"
#include "waits.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

namespace {

// Request methods and paths the fake server keys its answers by; posts() and requests() list what
// the controller sent to each.
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kStreamPath = QByteArrayLiteral("/agent/loop/stream");
const QByteArray kResultPath = QByteArrayLiteral("/agent/tool_result");
const QByteArray kApprovePath = QByteArrayLiteral("/agent/approve");
const QByteArray kKeyPath = QByteArrayLiteral("/agent/box_pubkey");
const QByteArray kRunsPath = QByteArrayLiteral("/agent/runs");

// The server's signing key: RSA-PSS with SHA-256 and the largest salt, over the canonical bytes.
class Signer {
public:
    // A fresh 2048-bit RSA key per Signer; the fixture's one Signer serves every test, and
    // anotherKeyUnderThePinnedId builds a second one to play a different key under the same id.
    Signer() : m_key(EVP_RSA_gen(2048)) {}
    // The Signer owns the key and frees it on destruction, so it must not be copied.
    ~Signer() { EVP_PKEY_free(m_key); }

    // Writes the public half as PEM into a memory BIO and copies it into a QString before the BIO
    // is freed, because the data pointer belongs to the BIO.
    QString publicPem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, m_key);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        const QString pem = QString::fromLatin1(data, size);
        BIO_free(bio);
        return pem;
    }

    // Signs canonical::canonicalBytes of the token rather than a plain dump, so the client can
    // rebuild exactly the signed bytes from the parsed token whatever order its keys arrive in.
    QString sign(const Json &object) const
    {
        const QByteArray bytes = canonical::canonicalBytes(object);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, m_key);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_MAX);
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
        size_t size = 0;
        // This first call has a null output buffer and only reports the largest signature size,
        // used to size the buffer for the real call.
        EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
        QByteArray sig(qsizetype(size), '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &size,
                       reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
        // The second call writes the signature and may report a smaller size than the first, so
        // the buffer is cut to the bytes actually written.
        sig.resize(qsizetype(size));
        EVP_MD_CTX_free(ctx);
        // The signature goes out as Base64 text, which signedCall stores under cap_sig.
        return QString::fromLatin1(sig.toBase64());
    }

private:
    EVP_PKEY *m_key;
};

// A token for one call as the server makes it.
Json tokenFor(const QString &tool, const Json &args, const QString &requestId, const QString &callId,
              const QString &nonce)
{
    // iat five seconds back and exp five minutes ahead keep the token inside its window while the
    // test runs; rows that test the window overwrite these fields.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // key_id k1 matches the id init serves; args_hash binds the token to the exact arguments, and
    // request_id with call_id tie it to one call of one batch, which the scope_mismatch and
    // args_mismatch rows rely on.
    return Json{{"v", 1},
                {"typ", "brindlet.cap"},
                {"key_id", "k1"},
                {"tool", json::toStd(tool)},
                {"args_hash", json::toStd(canonical::argsHash(args))},
                {"request_id", json::toStd(requestId)},
                {"call_id", json::toStd(callId)},
                {"iat", now - 5},
                {"exp", now + 300},
                {"nonce", json::toStd(nonce)}};
}

// The user, answering the page's questions as the test scripts it.
class ScriptedPrompts : public ChatPrompts {
public:
    // What every confirm answers: true approves the call, false declines it.
    bool answer = true;
    // When positive, confirm waits this long before answering, keeping the question open so a stop
    // can arrive during it.
    int delayMs = 0;
    // Every confirm title in order; tests check both that the user was asked and how many times.
    QStringList titles;
    QStringList bodies;
    // Called inside confirm after the question is recorded and before any delay; tests use it to
    // stop the run or jump the capability clock while the user is still deciding.
    std::function<void()> whileAsking;
    // The answer once `passwords` is used up; while it is unset every later ask yields no
    // password.
    std::optional<QString> password;
    // Counts every askPassword call, including those answered from `passwords`.
    int passwordAsks = 0;

    QCoro::Task<bool> confirm(QString title, QString body) override
    {
        titles << title;
        bodies << body;
        if (whileAsking)
            whileAsking();
        if (delayMs > 0)
            co_await async::sleepMs(delayMs);
        co_return answer;
    }
    QStringList passwords; // answered in turn before `password`
    // Hands out `passwords` first to last, one per ask, then `password` for every later ask.
    QCoro::Task<std::optional<QString>> askPassword(QString) override
    {
        ++passwordAsks;
        if (!passwords.isEmpty())
            co_return passwords.takeFirst();
        co_return password;
    }
    // The pickers always come back empty; none of these tests picks folders or files.
    QCoro::Task<std::optional<QString>> pickFolder(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<QStringList> pickFiles(QString, QString, QStringList) override { co_return {}; }
};

using Batch = std::function<Json(const Signer &)>;

} // namespace

// Registers Batch with Qt's meta-type system so it can fill a QTest data column in
// capabilities_data.
Q_DECLARE_METATYPE(Batch)

class TestChatTools : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void capabilities_data();
    void capabilities();
    void confirmation_data();
    void confirmation();
    void loneSurrogateInSignedArguments();
    void keyIdMismatch_data();
    void keyIdMismatch();
    void pinTakesEffectAtNextBatch();
    void anotherKeyUnderThePinnedId_data();
    void anotherKeyUnderThePinnedId();
    void keyServesLaterBatches();
    void tokenExpiresWhileConfirming();
    void sudoPassword();
    void stopDuringTools();
    void stopDuringApprovalTools();
    void queuedTurnThroughApproval();
    void doubleSubmitAndStop();
    void newTurnStopsPendingApproval();
    void recovery_data();
    void recovery();

private:
    // Makes a new active chat whose workspace is this test's temporary directory and returns its
    // id.
    QString openChat();
    // Starts a turn in the open chat and ends its stream with the final frame given.
    FakeStream *turnEndingWith(const Json &final, const char *runId = "r1");
    // Every POST the fake server received on the path, in order, with its body.
    QList<FakeRequest> posts(const QByteArray &path) const { return m_account->server->requests(kPost, path); }
    QStringList messages(const QString &chatId) const;
    // A new turn in the chat goes out at once and is answered.
    void freshTurn(const QString &chatId);
    // After a stop during a batch of c1 (running) and c2 (writing never.txt): the results went
    // once, without the conflict retries, with c2 blocked; the run was stopped once.
    void stoppedBatchPostedOnce(const QString &chatId);
    // The chat's stored status; nullopt when the chat does not exist or has none.
    std::optional<QString> status(const QString &chatId) const;

    // Rebuilt by init for every test, so no chat, queued answer or request log carries over
    // between tests.
    std::unique_ptr<SignedIn> m_account;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    // Built from services over m_account and m_prompts, so it must go before both in cleanup.
    std::unique_ptr<ChatController> m_ctl;
    std::unique_ptr<Signer> m_signer;
    // One HOME for the whole test case, holding the fake sudo that every test's controller runs.
    QTemporaryDir m_home;
    qint64 m_capNow = 0; // the capability clock; 0: the system's
};

void TestChatTools::initTestCase()
{
    // Without the temporary home the fake sudo cannot be written, so nothing else would be
    // meaningful.
    QVERIFY(m_home.isValid());
    // HOME points at the temporary directory, so anything the code under test writes under the
    // user's home lands there rather than in the real one.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    m_signer = std::make_unique<Signer>();
    // Stands in for the executor's "sudo -S -p '' -v": reads the password line, says what it read
    // (as a chatty program might) and takes only the right one.
    QVERIFY(QDir(m_home.path()).mkpath(QStringLiteral("bin")));
    QFile sudo(m_home.filePath(QStringLiteral("bin/sudo")));
    QVERIFY(sudo.open(QIODevice::WriteOnly));
    // Exits 0 only for right-pass; any other line gets sudo's two failure lines and exit 1, which
    // the executor must read as a rejected password. The echo puts the password into the output
    // that sudoPassword then checks is hidden.
    sudo.write("#!/bin/sh\nread -r pw\necho \"sudo read $pw\"\nif [ \"$pw\" = right-pass ]; then exit 0; fi\n"
               "echo 'Sorry, try again.'\necho 'sudo: 1 incorrect password attempt'\nexit 1\n");
    sudo.close();
    // Owner read, write and execute, so the controller can start the script as a program.
    QVERIFY(sudo.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

void TestChatTools::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start());
    // A 50 ms conflict wait and 10 ms backoff keep the 409 busy answers in the stop tests from
    // stretching them out.
    m_account->session->retryTimings().conflictWaitMs = 50;
    m_account->session->retryTimings().backoffMs = 10;
    m_prompts = std::make_unique<ScriptedPrompts>();
    ChatController::Timings timings;
    timings.frameMs = 0;
    // Bounds how long a capability check waits for the box key before giving up.
    timings.boxKeyTimeoutMs = 2000;
    // The controller's sudo validation runs the fake script instead of the system's sudo.
    timings.sudoProgram = m_home.filePath(QStringLiteral("bin/sudo"));
    // Reset for every test, so tokenExpiresWhileConfirming's jump does not leak into the next
    // test.
    m_capNow = 0;
    // The capability check reads the clock through this hook, so a test can move its time by
    // setting m_capNow while the system clock is left alone.
    timings.capNowSec = [this] { return m_capNow ? m_capNow : QDateTime::currentSecsSinceEpoch(); };
    const ChatController::Services services = chatServices(*m_account, m_prompts.get());
    m_ctl = std::make_unique<ChatController>(services, timings);
    m_ctl->open();
    // Every turn's acknowledgement succeeds with an empty object unless a test replaces this
    // answer.
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/turns/ack"), FakeAnswer::json(200, Json::object()));
    // The default key answer: signing on, id k1 and the Signer's public key. Tests that need other
    // answers enqueue them or replace the default.
    m_account->server->setDefault(kGet, kKeyPath,
                                  FakeAnswer::json(200, {{"signing", true},
                                                         {"key_id", "k1"},
                                                         {"public_pem", json::toStd(m_signer->publicPem())}}));
}

void TestChatTools::cleanup()
{
    // The controller goes first because it holds the prompts pointer and the account's services;
    // the order of the others follows what was built on them.
    m_ctl.reset();
    m_prompts.reset();
    m_account.reset();
    m_work.reset();
}

QString TestChatTools::openChat()
{
    const Conversation chat = m_account->chats->newChat();
    // The chat must be active for the controller's setInput and send to act on it.
    m_account->chats->setActive(chat.id);
    // Workspace files from write_file and run_shell land in m_work, where the tests look for them.
    m_account->chats->setWorkspace(chat.id, m_work->path());
    return chat.id;
}

FakeStream *TestChatTools::turnEndingWith(const Json &final, const char *runId)
{
    // The stream is queued before send, so the controller's POST to the stream path is answered by
    // it.
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    m_ctl->setInput(QStringLiteral("do it"));
    async::spawn(m_ctl->send());
    // nullptr when the request never arrives in time; every caller wraps the result in QVERIFY,
    // which turns that into a failure.
    if (!waits::until([stream] { return stream->isStarted(); }))
        return nullptr;
    // meta gives the run its id, which stop and recovery paths such as /agent/runs/r1/stop are
    // built from; final then ends the turn with whatever the test hands the controller.
    stream->write(frame("meta", {{"run_id", runId}}) + frame("final", final));
    // Finishing the stream ends the turn, so the controller acts on the final frame.
    stream->finish();
    return stream;
}

QStringList TestChatTools::messages(const QString &chatId) const
{
    // One "role: content" line per stored message, oldest first; empty when the chat no longer
    // exists.
    QStringList out;
    if (const std::optional<Conversation> c = m_account->chats->byId(chatId))
        for (const ChatMessage &m : c->messages)
            out << m.role + QStringLiteral(": ") + m.content;
    return out;
}

void TestChatTools::freshTurn(const QString &chatId)
{
    // A second stream queued for the same path; the earlier, finished stream has already been
    // used.
    FakeStream *next = m_account->server->enqueueStream(kPost, kStreamPath);
    m_ctl->setInput(QStringLiteral("again"));
    async::spawn(m_ctl->send());
    BX_TRY_VERIFY(next->isStarted());
    next->write(frame("final", {{"answer", "fresh"}}));
    next->finish();
    // The new answer is the last message, showing the previous stopped run left nothing that would
    // hold or overwrite the turn.
    BX_TRY_COMPARE(messages(chatId).last(), QStringLiteral("assistant: fresh"));
}

void TestChatTools::stoppedBatchPostedOnce(const QString &chatId)
{
    // Waits for the single results post; the asserts after the sync then prove no retry followed.
    BX_TRY_COMPARE(posts(kResultPath).size(), 1);
    // The stopped round has nothing left to wait for: a second post would come before the sync.
    QVERIFY(m_account->server->sync(m_account->session->network()));
    QCOMPARE(posts(kResultPath).size(), 1);
    // The stop reached the server once for run r1, the id turnEndingWith's meta frame gave it.
    QCOMPARE(posts(QByteArrayLiteral("/agent/runs/r1/stop")).size(), 1);
    const Json results = posts(kResultPath).at(0).json().at("results");
    // c2 never ran, so its observation is the stop block rather than an execution result.
    QCOMPARE(json::textOr(results.at("c2"), "observation"), QStringLiteral("BLOCKED: you stopped this run"));
    QVERIFY(!QFile::exists(m_work->filePath(QStringLiteral("never.txt"))));
    // The stop is shown as a stop, not as a failure.
    QVERIFY(!messages(chatId).last().contains(QLatin1String("failed")));
}

std::optional<QString> TestChatTools::status(const QString &chatId) const
{
    const std::optional<Conversation> c = m_account->chats->byId(chatId);
    // Folds a missing chat and a chat without status into nullopt.
    return c ? c->status : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Capability checks

namespace {

// The arguments validToken hashes; any call carrying other arguments is refused as args_mismatch
// unless its token is built for them.
const Json kWriteArgs = {{"path", "out.txt"}, {"content", "written"}};

// Signs the token exactly as passed, so a field changed after this call breaks the signature,
// which is how the bad signature row is built.
Json signedCall(const Signer &signer, const Json &token, const char *id = "c1", const Json &args = kWriteArgs)
{
    return Json{{"id", id},
                {"name", "write_file"},
                {"arguments", args},
                {"cap", token},
                {"cap_sig", json::toStd(signer.sign(token))}};
}

// With signing set to nullopt, cap_signing is left out altogether rather than set to false; both
// cases are refused as an unsigned server.
Json request(const Json &calls, std::optional<bool> signing = true)
{
    Json r = {{"request_id", "rq-1"}, {"calls", calls}};
    if (signing)
        r["cap_signing"] = *signing;
    return r;
}

// A token for write_file over kWriteArgs in batch rq-1; callId and nonce vary so a batch can hold
// several valid calls.
Json validToken(const QString &callId = QStringLiteral("c1"), const QString &nonce = QStringLiteral("n1"))
{
    return tokenFor(QStringLiteral("write_file"), kWriteArgs, QStringLiteral("rq-1"), callId, nonce);
}

// The same valid token with one field changed, signed again.
Batch changed(const char *key, Json value)
{
    // The changed token is signed again after the edit, so the signature holds and only the
    // changed field can cause the refusal.
    return [key, value](const Signer &s) {
        Json token = validToken();
        token[key] = value;
        return request(Json::array({signedCall(s, token)}));
    };
}

} // namespace

void TestChatTools::capabilities_data()
{
    QTest::addColumn<Batch>("batch");
    // Key id to pin before the turn; an empty pin means no pin at all.
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("allowUnsigned");
    QTest::addColumn<QStringList>("observations"); // per call id c1, c2: the posted observation's start
    QTest::addColumn<bool>("written");

    const QString denied = QStringLiteral("DENIED: capability token ");
    // An empty prefix matches any observation, and the test reads an empty entry as success
    // expected.
    const QString ok; // any observation, success true
    // Window rows are relative to the current time: expired sets exp to now minus ten seconds, not
    // yet valid sets iat ten minutes ahead.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Batch valid = [](const Signer &s) { return request(Json::array({signedCall(s, validToken())})); };

    QTest::newRow("signed and valid") << valid << QString() << false << QStringList{ok} << true;
    QTest::newRow("pinned key matches") << valid << QStringLiteral("k1") << false << QStringList{ok} << true;
    QTest::newRow("cap_signing absent") << Batch([](const Signer &s) {
        return request(Json::array({signedCall(s, validToken())}), std::nullopt);
    }) << QString() << false << QStringList{denied + QStringLiteral("server is unsigned")}
                                        << false;
    QTest::newRow("cap_signing false") << Batch([](const Signer &s) {
        return request(Json::array({signedCall(s, validToken())}), false);
    }) << QString() << false << QStringList{denied + QStringLiteral("server is unsigned")}
                                       << false;
    // The call has no cap or cap_sig and runs only because this row allows unsigned servers.
    QTest::newRow("cap_signing false, unsigned servers allowed") << Batch([](const Signer &) {
        return request(Json::array({{{"id", "c1"}, {"name", "write_file"}, {"arguments", kWriteArgs}}}), false);
    }) << QString() << true << QStringList{ok} << true;
    // cap_signing is true here, yet a call marked cap_unsigned carries no token for its arguments
    // and is refused.
    QTest::newRow("unsigned args") << Batch([](const Signer &) {
        return request(
            Json::array({{{"id", "c1"}, {"name", "write_file"}, {"arguments", kWriteArgs}, {"cap_unsigned", true}}}));
    }) << QString() << false << QStringList{denied + QStringLiteral("unsigned args")}
                                   << false;
    QTest::newRow("expired") << changed("exp", now - 10) << QString() << false
                             << QStringList{denied + QStringLiteral("expired")} << false;
    QTest::newRow("not yet valid") << changed("iat", now + 600) << QString() << false
                                   << QStringList{denied + QStringLiteral("not_yet_valid")} << false;
    QTest::newRow("wrong tool") << changed("tool", "read_file") << QString() << false
                                << QStringList{denied + QStringLiteral("tool_mismatch")} << false;
    // A valid hash, but of different arguments from the ones the call carries.
    QTest::newRow("wrong arguments") << changed("args_hash",
                                                json::toStd(canonical::argsHash(Json{{"path", "other.txt"}})))
                                     << QString() << false << QStringList{denied + QStringLiteral("args_mismatch")}
                                     << false;
    QTest::newRow("wrong request id") << changed("request_id", "rq-2") << QString() << false
                                      << QStringList{denied + QStringLiteral("scope_mismatch")} << false;
    QTest::newRow("wrong call id") << changed("call_id", "c9") << QString() << false
                                   << QStringList{denied + QStringLiteral("scope_mismatch")} << false;
    QTest::newRow("bad signature") << Batch([](const Signer &s) {
        Json call = signedCall(s, validToken());
        // exp moves by one second after signing, so the token no longer matches its signature.
        call["cap"]["exp"] = call["cap"]["exp"].get<qint64>() + 1;
        return request(Json::array({call}));
    }) << QString() << false << QStringList{denied + QStringLiteral("bad_signature")}
                                   << false;
    // c2's token is valid for c2 but reuses nonce n1 from c1's token: c1 runs and writes out.txt,
    // c2 is refused, so written is still true.
    QTest::newRow("replayed nonce") << Batch([](const Signer &s) {
        const Json second = tokenFor(QStringLiteral("write_file"), kWriteArgs, QStringLiteral("rq-1"),
                                     QStringLiteral("c2"), QStringLiteral("n1"));
        return request(Json::array({signedCall(s, validToken()), signedCall(s, second, "c2")}));
    }) << QString() << false << QStringList{ok, denied + QStringLiteral("replayed_nonce")}
                                    << true;
    // The pin k-other never matches the served k1, so every call in the batch is refused as
    // unverifiable.
    QTest::newRow("pinned key mismatch")
        << valid << QStringLiteral("k-other") << false
        << QStringList{denied + QStringLiteral("box public key unavailable \u2014 cannot verify")} << false;
}

void TestChatTools::capabilities()
{
    QFETCH(Batch, batch);
    QFETCH(QString, pin);
    QFETCH(bool, allowUnsigned);
    QFETCH(QStringList, observations);
    QFETCH(bool, written);

    // Enforcement is on and the unsigned allowance and pin come from the row, so each row sets
    // every part of the check it depends on.
    m_account->sovereignty->setEnforceCap(true);
    m_account->sovereignty->setAllowUnsignedDev(allowUnsigned);
    m_account->sovereignty->setPinnedKeyId(pin);
    // Automatic mode runs calls without confirm, so the outcome rests on the capability check
    // alone.
    m_ctl->setMode(ChatMode::automatic);
    // Any results post ends the turn with the answer finished.
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    const QString chatId = openChat();
    // The batch is built here because signing needs the fixture's Signer, which does not exist
    // when the data rows are made.
    QVERIFY(turnEndingWith({{"pending_client_tools", batch(*m_signer)}}));

    BX_TRY_COMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    QCOMPARE(posts(kResultPath).size(), 1);
    const Json results = posts(kResultPath).at(0).json().at("results");
    // One result per expected observation, keyed c1, c2 and so on in row order.
    QCOMPARE(results.size(), size_t(observations.size()));
    for (int i = 0; i < observations.size(); ++i) {
        const Json &result = results.at(json::toStd(QStringLiteral("c%1").arg(i + 1)));
        const QString observation = json::textOr(result, "observation");
        QVERIFY2(observation.startsWith(observations.at(i)), qPrintable(observation));
        // success is expected exactly where the row gave an empty observation prefix.
        QCOMPARE(result.at("success").get<bool>(), observations.at(i).isEmpty());
    }
    // A refused write left nothing behind.
    QCOMPARE(QFile::exists(m_work->filePath(QStringLiteral("out.txt"))), written);
    QCOMPARE(messages(chatId).last(), QStringLiteral("assistant: finished"));
    // The run has ended its tool batch, whatever was refused.
    const ChatRun *run = m_ctl->runFor(chatId);
    QVERIFY(!run->toolsRunning());
    // Only the k-other row pins an id the server never serves.
    if (pin == QLatin1String("k-other")) {
        // The key is asked once more before refusing, and the refusal names both ids.
        QCOMPARE(m_account->server->requests(kGet, kKeyPath).size(), 2);
        // The refusal is a run event with tool name cap whose text carries both the served and the
        // pinned id.
        const bool named = std::any_of(run->events().begin(), run->events().end(), [](const LoopEvent &e) {
            return e.toolName() == QStringLiteral("cap") && e.text().contains(QLatin1String("k1"))
                   && e.text().contains(QLatin1String("k-other"));
        });
        QVERIFY(named);
    }
}

void TestChatTools::loneSurrogateInSignedArguments()
{
    // The server signs arguments holding half of a UTF-16 pair: its token is right for the text it
    // sent, but the client can only read that text with U+FFFD in its place, so the arguments can
    // no longer be checked against the token. The other call of the batch is not touched by it.
    m_account->sovereignty->setEnforceCap(true);
    m_ctl->setMode(ChatMode::automatic);
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    const QString chatId = openChat();
    // Built over empty arguments only to fill the other fields; args_hash is replaced by hand
    // below.
    Json token = tokenFor(QStringLiteral("write_file"), Json::object(), QStringLiteral("rq-1"), QStringLiteral("c1"),
                          QStringLiteral("n1"));
    const QByteArray signedText = R"({"content":"\ud83d","path":"lone.txt"})";
    // The hash over the exact bytes the server is taken to have signed, written as "sha256:" and
    // lowercase hex.
    token["args_hash"] = "sha256:"
                         + QCryptographicHash::hash(signedText, QCryptographicHash::Sha256).toHex().toStdString();
    // @LONE@ holds the place of the lone surrogate, which the JSON dump below could not write from
    // a string.
    const Json lone = signedCall(*m_signer, token, "c1", Json{{"path", "lone.txt"}, {"content", "@LONE@"}});
    // A second, ordinary valid call with its own call id and nonce, showing one bad call does not
    // spoil the batch.
    const Json clean = signedCall(*m_signer, validToken(QStringLiteral("c2"), QStringLiteral("n2")), "c2");
    const Json final{{"answer", "@LONE@"}, {"pending_client_tools", request(Json::array({lone, clean}))}};
    QByteArray data = json::dump(final);
    data.replace("@LONE@", "\\ud83d");
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    m_ctl->setInput(QStringLiteral("do it"));
    async::spawn(m_ctl->send());
    BX_TRY_VERIFY(stream->isStarted());
    // The final frame is put together by hand so the edited bytes go out as they are.
    stream->write(frame("meta", {{"run_id", "r1"}}) + "event: final\ndata: " + data + "\n\n");
    stream->finish();

    BX_TRY_COMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    QCOMPARE(posts(kResultPath).size(), 1);
    const Json results = posts(kResultPath).at(0).json().at("results");
    QCOMPARE(json::textOr(results.at("c1"), "observation"),
             QStringLiteral("DENIED: capability token unverifiable args (lone surrogate)"));
    QCOMPARE(results.at("c1").at("success").get<bool>(), false);
    QCOMPARE(results.at("c2").at("success").get<bool>(), true);
    // The call whose arguments could not be checked wrote nothing, while c2 below wrote out.txt.
    QVERIFY(!QFile::exists(m_work->filePath(QStringLiteral("lone.txt"))));
    QVERIFY(QFile::exists(m_work->filePath(QStringLiteral("out.txt"))));
}

void TestChatTools::keyIdMismatch_data()
{
    QTest::addColumn<QString>("firstKeyId");  // the server's first answer
    QTest::addColumn<QString>("secondKeyId"); // its answer when asked once more
    QTest::addColumn<bool>("runs");
    // How many times the box key is fetched: once when the first answer matches the pin, twice
    // when it does not.
    QTest::addColumn<int>("keyRequests");

    QTest::newRow("pin matches at once") << "k1"
                                         << "k1" << true << 1;
    QTest::newRow("rotated: the second answer has the pinned id") << "k0"
                                                                  << "k1" << true << 2;
    QTest::newRow("still another id: refused") << "k0"
                                               << "k2" << false << 2;
}

void TestChatTools::keyIdMismatch()
{
    QFETCH(QString, firstKeyId);
    QFETCH(QString, secondKeyId);
    QFETCH(bool, runs);
    QFETCH(int, keyRequests);

    const auto keyAnswer = [this](const QString &id) {
        return FakeAnswer::json(200, {{"signing", true},
                                      {"key_id", json::toStd(id)},
                                      {"public_pem", json::toStd(m_signer->publicPem())}});
    };
    // The two queued answers serve the first fetch and the one retry after a mismatch.
    m_account->server->enqueue(kGet, kKeyPath, keyAnswer(firstKeyId));
    m_account->server->enqueue(kGet, kKeyPath, keyAnswer(secondKeyId));
    m_account->sovereignty->setEnforceCap(true);
    // The pin is k1, so only the second answer's id decides the rotated and refused rows.
    m_account->sovereignty->setPinnedKeyId(QStringLiteral("k1"));
    m_ctl->setMode(ChatMode::automatic);
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    const QString chatId = openChat();
    QVERIFY(turnEndingWith({{"pending_client_tools", request(Json::array({signedCall(*m_signer, validToken())}))}}));

    BX_TRY_COMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    QCOMPARE(m_account->server->requests(kGet, kKeyPath).size(), keyRequests);
    const Json result = posts(kResultPath).at(0).json().at("results").at("c1");
    QCOMPARE(result.at("success").get<bool>(), runs);
    QCOMPARE(QFile::exists(m_work->filePath(QStringLiteral("out.txt"))), runs);
    const ChatRun *run = m_ctl->runFor(chatId);
    // Looks for the refusal note naming the second, final id; the first mismatch alone leaves no
    // such note.
    const bool refusedKey = std::any_of(run->events().begin(), run->events().end(), [&](const LoopEvent &e) {
        return e.toolName() == QStringLiteral("cap")
               && e.text() == QStringLiteral("box key_id %1 != pinned k1 \u2014 refusing").arg(secondKeyId);
    });
    // The note appears exactly when the call was refused.
    QCOMPARE(refusedKey, !runs);
    // A refused key also refuses the call as unverifiable rather than running it unchecked.
    if (!runs)
        QCOMPARE(json::textOr(result, "observation"),
                 QStringLiteral("DENIED: capability token box public key unavailable \u2014 cannot verify"));
}

void TestChatTools::pinTakesEffectAtNextBatch()
{
    m_account->sovereignty->setEnforceCap(true);
    m_ctl->setMode(ChatMode::automatic);
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    const QString chatId = openChat();
    QVERIFY(turnEndingWith({{"pending_client_tools", request(Json::array({signedCall(*m_signer, validToken())}))}}));
    BX_TRY_COMPARE(posts(kResultPath).size(), 1);
    BX_TRY_COMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    // One key fetch served the first batch.
    QCOMPARE(m_account->server->requests(kGet, kKeyPath).size(), 1);

    // A pin set between two batches (the settings page sets it on every edit): the key fetched
    // before it no longer serves, and the server's k1 is refused.
    m_account->sovereignty->setPinnedKeyId(QStringLiteral("k-other"));
    const Json second = request(
        Json::array({signedCall(*m_signer, validToken(QStringLiteral("c1"), QStringLiteral("n2")))}));
    // A separate run r2, so the second turn does not mix with the finished r1.
    QVERIFY(turnEndingWith({{"pending_client_tools", second}}, "r2"));
    BX_TRY_COMPARE(posts(kResultPath).size(), 2);
    const QString observation = json::textOr(posts(kResultPath).at(1).json().at("results").at("c1"), "observation");
    QVERIFY2(observation.startsWith(QLatin1String("DENIED: capability token box public key unavailable")),
             qPrintable(observation));
    // Three fetches in all: the first batch's, then a fetch and one retry for the second batch
    // before k1 is refused against the new pin.
    QCOMPARE(m_account->server->requests(kGet, kKeyPath).size(), 3);
}

void TestChatTools::keyServesLaterBatches()
{
    // The key fetched for the first batch checks the next one too, without a second request.
    m_account->sovereignty->setEnforceCap(true);
    m_ctl->setMode(ChatMode::automatic);
    // Different arguments, call id, request id and nonce from the first batch, so only the shared
    // key links the two checks.
    const Json args2 = {{"path", "second.txt"}, {"content", "two"}};
    const Json token2 = tokenFor(QStringLiteral("write_file"), args2, QStringLiteral("rq-2"), QStringLiteral("c2"),
                                 QStringLiteral("n2"));
    Json second = request(Json::array({signedCall(*m_signer, token2, "c2", args2)}));
    // request() always writes rq-1, so the second batch's request id is overwritten to match
    // token2.
    second["request_id"] = "rq-2";
    // Queued answers in order: the first results post brings the second batch, the second results
    // post ends the turn.
    m_account->server->enqueue(kPost, kResultPath, FakeAnswer::json(200, {{"pending_client_tools", second}}));
    m_account->server->enqueue(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    const QString chatId = openChat();
    QVERIFY(turnEndingWith({{"pending_client_tools", request(Json::array({signedCall(*m_signer, validToken())}))}}));

    BX_TRY_COMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    QCOMPARE(posts(kResultPath).size(), 2);
    const Json later = posts(kResultPath).at(1).json().at("results").at("c2");
    QVERIFY2(later.at("success").get<bool>(), qPrintable(json::textOr(later, "observation")));
    QVERIFY(QFile::exists(m_work->filePath(QStringLiteral("second.txt"))));
    // Still the single fetch made for the first batch.
    QCOMPARE(m_account->server->requests(kGet, kKeyPath).size(), 1);
}

void TestChatTools::tokenExpiresWhileConfirming()
{
    // The token is good when checked; the user answers after it expired.
    m_account->sovereignty->setEnforceCap(true);
    m_ctl->setMode(ChatMode::ask);
    m_prompts->answer = true;
    // During the question the capability clock moves an hour ahead, far past the token's exp of
    // five minutes, so only a check after the user's answer can catch it.
    m_prompts->whileAsking = [this] { m_capNow = QDateTime::currentSecsSinceEpoch() + 3600; };
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    const QString chatId = openChat();
    // The command would create made.txt, which shows whether it ran.
    const Json args = {{"command", "echo made > made.txt"}};
    const Json token = tokenFor(QStringLiteral("run_shell"), args, QStringLiteral("rq-1"), QStringLiteral("c1"),
                                QStringLiteral("n-exp"));
    const Json call = {{"id", "c1"},
                       {"name", "run_shell"},
                       {"arguments", args},
                       {"cap", token},
                       {"cap_sig", json::toStd(m_signer->sign(token))}};
    QVERIFY(turnEndingWith({{"pending_client_tools", request(Json::array({call}))}}));

    BX_TRY_COMPARE(posts(kResultPath).size(), 1);
    // The user was asked once; the expiry is caught after the answer, not before the question.
    QCOMPARE(m_prompts->titles.size(), 1);
    const Json result = posts(kResultPath).at(0).json().at("results").at("c1");
    QCOMPARE(json::textOr(result, "observation"), QStringLiteral("DENIED: capability token expired"));
    QCOMPARE(result.at("success").get<bool>(), false);
    // The approved command still never ran, because the token expired before it could.
    QVERIFY(!QFile::exists(m_work->filePath(QStringLiteral("made.txt"))));
    BX_TRY_COMPARE(messages(chatId).last(), QStringLiteral("assistant: finished"));
}

namespace {

// Every message given to keepMessage while it is installed; cleared at the start of sudoPassword.
QStringList g_logged;

void keepMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_logged << message;
}

// A command that asks for root; the sudo inside it stands in for the real one, which the
// validated ticket would let through.
Json shellBatch(const char *requestId, const char *callId, const char *word)
{
    // A shell function named sudo shadows the command inside the script, so "sudo echo word" only
    // echoes the word; the executor's own password check goes through the fake sudo from
    // initTestCase.
    const std::string command = std::string("sudo() { \"$@\"; }; sudo echo ") + word;
    return Json{{"request_id", requestId},
                {"calls",
                 Json::array({{{"id", callId}, {"name", "run_shell"}, {"arguments", {{"command", command}}}}})}};
}

} // namespace

void TestChatTools::sudoPassword()
{
    // No tokens here, so the batches need no cap fields.
    m_account->sovereignty->setEnforceCap(false);
    m_ctl->setMode(ChatMode::automatic);
    // A wrong password first, then the right one.
    m_prompts->passwords = {QStringLiteral("wrong-pass"), QStringLiteral("right-pass")};
    // Queued answers: c1's results post brings the c2 batch, c2's brings c3, and c3's ends the
    // turn.
    m_account->server->enqueue(kPost, kResultPath,
                               FakeAnswer::json(200, {{"pending_client_tools", shellBatch("rq-2", "c2", "second")}}));
    m_account->server->enqueue(kPost, kResultPath,
                               FakeAnswer::json(200, {{"pending_client_tools", shellBatch("rq-3", "c3", "third")}}));
    m_account->server->enqueue(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    g_logged.clear();
    // The handler is put back before any QVERIFY, since a failing check returns at once and would
    // leave it installed; that is why both waits are stored first.
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    const QString chatId = openChat();
    const bool started = turnEndingWith({{"pending_client_tools", shellBatch("rq-1", "c1", "first")}});
    // Waits for the last answer so every password ask and log line has happened before the checks.
    const bool finished = waits::until(
        [&] { return messages(chatId).endsWith(QStringLiteral("assistant: finished")); });
    qInstallMessageHandler(previous);
    QVERIFY(started);
    QVERIFY(finished);

    const QList<FakeRequest> bodies = posts(kResultPath);
    // One results post per batch: c1, c2 and c3.
    QCOMPARE(bodies.size(), 3);
    const auto observation = [&](int i, const char *id) {
        return json::textOr(bodies.at(i).json().at("results").at(id), "observation");
    };
    // The rejected password is not sent again: the user is asked once more.
    QVERIFY2(observation(0, "c1").contains(QLatin1String("administrator password was rejected")),
             qPrintable(observation(0, "c1")));
    QVERIFY2(observation(1, "c2").contains(QLatin1String("second")), qPrintable(observation(1, "c2")));
    // The accepted one serves the page without asking again.
    QVERIFY2(observation(2, "c3").contains(QLatin1String("third")), qPrintable(observation(2, "c3")));
    // Two asks: the rejected wrong-pass, then right-pass, which also served c3 without a third.
    QCOMPARE(m_prompts->passwordAsks, 2);
    // Neither password is in what the server got, what the page shows, or what was logged.
    for (const QString &secret : {QStringLiteral("wrong-pass"), QStringLiteral("right-pass")}) {
        for (const FakeRequest &r : bodies)
            QVERIFY2(!QString::fromUtf8(r.body).contains(secret), r.body.constData());
        for (const LoopEvent &e : m_ctl->runFor(chatId)->events())
            QVERIFY2(!json::dumpText(e.payload).contains(secret), qPrintable(json::dumpText(e.payload)));
        for (const QString &m : messages(chatId))
            QVERIFY(!m.contains(secret));
        for (const QString &line : g_logged)
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
    // The script's echo of the line it read shows up masked in c1's observation.
    QVERIFY(observation(0, "c1").contains(QLatin1String("[password hidden]")));
}

// ---------------------------------------------------------------------------------------------
// Confirmation

void TestChatTools::confirmation_data()
{
    QTest::addColumn<bool>("answer");
    // When true, whileAsking stops the run while the question is open.
    QTest::addColumn<bool>("stopWhileAsking");
    // The expected observation; empty when the call is accepted, and then its text is not
    // compared.
    QTest::addColumn<QString>("observation");
    QTest::addColumn<bool>("ran");

    QTest::newRow("accepted") << true << false << QString() << true;
    QTest::newRow("refused") << false << false << QStringLiteral("BLOCKED: you declined run_shell") << false;
    // Answers true, but the stop comes first, so the call is blocked as stopped, not declined.
    QTest::newRow("stopped while asking") << true << true << QStringLiteral("BLOCKED: you stopped this run") << false;
}

void TestChatTools::confirmation()
{
    QFETCH(bool, answer);
    QFETCH(bool, stopWhileAsking);
    QFETCH(QString, observation);
    QFETCH(bool, ran);

    m_account->sovereignty->setEnforceCap(false);
    m_ctl->setMode(ChatMode::ask);
    m_prompts->answer = answer;
    // The 50 ms delay holds the question open after whileAsking, so the stop lands before the
    // answer returns.
    m_prompts->delayMs = 50;
    if (stopWhileAsking)
        m_prompts->whileAsking = [this] { m_ctl->stop(); };
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    // The stop request for r1 succeeds when the stop row sends it.
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/runs/r1/stop"),
                                  FakeAnswer::json(200, Json::object()));
    const QString chatId = openChat();
    // Two arguments, so the confirmation body can be checked for every argument and their order.
    const Json args = {{"command", "echo made > made.txt"}, {"timeout", 20}};
    const Json tools = {{"request_id", "rq-1"},
                        {"calls", Json::array({{{"id", "c1"}, {"name", "run_shell"}, {"arguments", args}}})}};
    QVERIFY(turnEndingWith({{"pending_client_tools", tools}}));

    BX_TRY_COMPARE(posts(kResultPath).size(), 1);
    // One confirmation for the one call, titled with the tool's name.
    QCOMPARE(visible(m_prompts->titles), QStringList{QStringLiteral("Run run_shell on your machine?")});
    // The whole call is shown: every argument, the chat and the workspace.
    const QString body = m_prompts->bodies.at(0);
    QVERIFY2(body.startsWith(QLatin1String("echo made > made.txt")), qPrintable(body));
    QVERIFY(body.contains(QLatin1String("command: echo made > made.txt")));
    QVERIFY(body.contains(QLatin1String("timeout: 20")));
    QVERIFY(body.indexOf(QLatin1String("command:")) < body.indexOf(QLatin1String("timeout:")));
    QVERIFY(body.contains(QStringLiteral("Workspace: ") + m_work->path()));
    QVERIFY(body.contains(QLatin1String("Chat: ")));
    const Json result = posts(kResultPath).at(0).json().at("results").at("c1");
    // An accepted call's observation is whatever the command printed, so only refusals are
    // compared.
    if (!observation.isEmpty())
        QCOMPARE(json::textOr(result, "observation"), observation);
    QCOMPARE(result.at("success").get<bool>(), ran);
    // made.txt exists exactly when the command ran.
    QCOMPARE(QFile::exists(m_work->filePath(QStringLiteral("made.txt"))), ran);
    if (stopWhileAsking) {
        // The sync's answer comes after the result's answer has reached the round.
        QVERIFY(m_account->server->sync(m_account->session->network()));
        QCOMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
        // After a stop the results post's answer is not added to the chat.
        QVERIFY(!messages(chatId).contains(QStringLiteral("assistant: finished")));
    } else {
        BX_TRY_COMPARE(messages(chatId).last(), QStringLiteral("assistant: finished"));
    }
}

// ---------------------------------------------------------------------------------------------
// Stop

void TestChatTools::stopDuringTools()
{
    m_account->sovereignty->setEnforceCap(false);
    m_ctl->setMode(ChatMode::automatic);
    // Every results post answers 409 busy, which the controller would normally retry after
    // conflictWaitMs; the stopped round must post once and stop.
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(409, {{"detail", "busy"}}));
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/runs/r1/stop"),
                                  FakeAnswer::json(200, Json::object()));
    const QString chatId = openChat();
    const QString pidFile = m_work->filePath(QStringLiteral("pid"));
    // The first call writes its shell's process id to pid and sleeps, so the test can see it
    // running and later check its process is gone.
    const Json first = {{"command", "echo $$ > pid; sleep 30"}, {"timeout", 60}};
    // It would create never.txt if it ever ran.
    const Json second = {{"command", "echo never > never.txt"}};
    const Json tools = {{"request_id", "rq-1"},
                        {"calls", Json::array({{{"id", "c1"}, {"name", "run_shell"}, {"arguments", first}},
                                               {{"id", "c2"}, {"name", "run_shell"}, {"arguments", second}}})}};
    QVERIFY(turnEndingWith({{"pending_client_tools", tools}}));
    // The event loop must run for the tool to start: the helper below waits blocking.
    BX_TRY_VERIFY(QFile(pidFile).size() > 0);
    // The pid from the file is what processGone checks after the stop.
    const qint64 pid = pidFromFile(pidFile);
    QVERIFY(pid > 0);
    const ChatRun *run = m_ctl->runFor(chatId);
    // The batch is still running when the stop comes.
    QVERIFY(run->toolsRunning());

    // The stop is checked at once, without waiting on the event loop.
    m_ctl->stop();
    // The composer is free at once.
    QVERIFY(!run->toolsRunning());
    QVERIFY(!run->working());
    QCOMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    QVERIFY(run->showStopped());
    // The stop killed the still-sleeping shell.
    QVERIFY(processGone(pid));

    stoppedBatchPostedOnce(chatId);
    // The helper's failures only mark the test failed, so the test must return itself.
    if (QTest::currentTestFailed())
        return;
    // A new turn goes out at once.
    freshTurn(chatId);
    if (QTest::currentTestFailed())
        return;
    // After the new turn, still a single results post: nothing from the stopped round came late.
    QVERIFY(m_account->server->sync(m_account->session->network()));
    QCOMPARE(posts(kResultPath).size(), 1);
}

// ---------------------------------------------------------------------------------------------
// Approvals

namespace {

// An approval that names one write_file call over kWriteArgs awaiting the user's decision.
Json approvalOf(const char *approvalId, const char *callId)
{
    return Json{{"approval_id", approvalId},
                {"pending", Json::array({{{"id", callId}, {"name", "write_file"}, {"arguments", kWriteArgs}}})}};
}

} // namespace

void TestChatTools::stopDuringApprovalTools()
{
    m_account->sovereignty->setEnforceCap(false);
    m_ctl->setMode(ChatMode::automatic);
    const QString chatId = openChat();
    // The turn ends awaiting approval ap-1 for call c0.
    QVERIFY(turnEndingWith({{"pending_approval", approvalOf("ap-1", "c0")}}));
    const ChatRun *run = m_ctl->runFor(chatId);
    BX_TRY_VERIFY(run->pendingApproval());
    // The approval leads to tools; their results are never taken.
    const Json first = {{"command", "echo $$ > pid; sleep 30"}, {"timeout", 60}};
    const Json second = {{"command", "echo never > never.txt"}};
    const Json tools = {{"request_id", "rq-1"},
                        {"calls", Json::array({{{"id", "c1"}, {"name", "run_shell"}, {"arguments", first}},
                                               {{"id", "c2"}, {"name", "run_shell"}, {"arguments", second}}})}};
    // Approving ap-1 brings the two-call batch: a long sleep recording its pid, and the write of
    // never.txt.
    m_account->server->enqueue(kPost, kApprovePath, FakeAnswer::json(200, {{"pending_client_tools", tools}}));
    // Results posts answer 409 busy, so any post after the stop would be a retry.
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(409, {{"detail", "busy"}}));
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/runs/r1/stop"),
                                  FakeAnswer::json(200, Json::object()));
    // The approval's request is still open while the tools it brought run.
    async::spawn(m_ctl->submitApproval({{QStringLiteral("c0"), true}}, QStringLiteral("ap-1")));
    const QString pidFile = m_work->filePath(QStringLiteral("pid"));
    BX_TRY_VERIFY(QFile(pidFile).size() > 0);
    const qint64 pid = pidFromFile(pidFile);
    QVERIFY(pid > 0);
    // Both flags are up: submitting for the approval and toolsRunning for its batch.
    QVERIFY(run->submitting());
    QVERIFY(run->toolsRunning());

    // Stop must clear both at once and kill the batch's process.
    m_ctl->stop();
    // Free at once: nothing is submitting or running, the tool's process group is gone.
    QVERIFY(!run->submitting());
    QVERIFY(!run->toolsRunning());
    QVERIFY(!run->working());
    QVERIFY(!run->pendingApproval());
    QVERIFY(processGone(pid));
    QCOMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    stoppedBatchPostedOnce(chatId);
    if (QTest::currentTestFailed())
        return;
    // The approval itself went once.
    QCOMPARE(posts(kApprovePath).size(), 1);
    // The chat takes a new turn at once.
    freshTurn(chatId);
}

void TestChatTools::queuedTurnThroughApproval()
{
    const QString chatId = openChat();
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    m_ctl->setInput(QStringLiteral("first"));
    async::spawn(m_ctl->send());
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("meta", {{"run_id", "r1"}}) + frame("say", {{"text", "working"}}));
    BX_TRY_COMPARE(m_ctl->runFor(chatId)->runId(), QStringLiteral("r1"));
    // inject answers ok false, and the follow-up is queued for after the running turn.
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/inject"), FakeAnswer::json(200, {{"ok", false}}));
    m_ctl->setInput(QStringLiteral("follow up"));
    // Waits for the second send to finish, so the queued state can be checked straight away.
    waitTask(m_ctl->send());
    const ChatRun *run = m_ctl->runFor(chatId);
    QVERIFY(run->queued());
    // The running turn ends awaiting an approval while the follow-up is still queued.
    stream->write(frame("final", {{"pending_approval", approvalOf("ap-1", "c1")}}));
    stream->finish();
    BX_TRY_VERIFY(run->pendingApproval());
    waits::settle();        // a drain would run right after the approval was taken
    QVERIFY(run->queued()); // held while the approval waits

    // The approve answer ends the round with an answer; the second stream is queued for the
    // follow-up's turn.
    m_account->server->enqueue(kPost, kApprovePath,
                               FakeAnswer::json(200, {{"answer", "approved"}, {"final_reasoning", " because "}}));
    FakeStream *second = m_account->server->enqueueStream(kPost, kStreamPath);
    // A decision left from another approval is not sent.
    waitTask(m_ctl->submitApproval({{QStringLiteral("c1"), true}, {QStringLiteral("old"), false}}));
    QCOMPARE(posts(kApprovePath).size(), 1);
    const Json body = posts(kApprovePath).at(0).json();
    // Only c1's decision was sent.
    QCOMPARE(json::dumpText(body.at("approvals")), json::dumpText(Json{{"c1", true}}));
    QCOMPARE(json::textOr(body, "approval_id"), QStringLiteral("ap-1"));
    QVERIFY(messages(chatId).contains(QStringLiteral("assistant: approved")));
    BX_TRY_VERIFY(second->isStarted());
    // The queued follow-up went out as the second stream's message, after the approval's answer.
    QVERIFY(json::textOr(posts(kStreamPath).at(1).json(), "message").endsWith(QLatin1String("follow up")));
    second->write(frame("final", {{"answer", "second"}}));
    second->finish();
    BX_TRY_COMPARE(messages(chatId).last(), QStringLiteral("assistant: second"));
}

void TestChatTools::doubleSubmitAndStop()
{
    const QString chatId = openChat();
    QVERIFY(turnEndingWith({{"pending_approval", approvalOf("ap-1", "c1")}}));
    const ChatRun *run = m_ctl->runFor(chatId);
    BX_TRY_VERIFY(run->pendingApproval());
    // The approve answer is held back half a second, so the stop lands while the decisions are
    // still travelling.
    m_account->server->setDefault(kPost, kApprovePath, FakeAnswer::json(200, {{"answer", "late"}}).delayed(500));
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/runs/r1/stop"),
                                  FakeAnswer::json(200, Json::object()));
    // Two submits in a row for the same approval; only one request may reach the server.
    async::spawn(m_ctl->submitApproval({{QStringLiteral("c1"), true}}));
    async::spawn(m_ctl->submitApproval({{QStringLiteral("c1"), true}}));
    // The first submit is already marked submitting when the second starts.
    QVERIFY(run->submitting());
    BX_TRY_COMPARE(posts(kApprovePath).size(), 1);
    // Stop is offered while the decisions travel, and ends their wait.
    m_ctl->stop();
    QVERIFY(!run->submitting());
    QVERIFY(!run->pendingApproval());
    QVERIFY(!run->working());
    // The stop cut the decisions' request, so its late answer never comes; a second post would
    // come before the sync.
    BX_TRY_VERIFY(posts(kApprovePath).at(0).clientAborted());
    QVERIFY(m_account->server->sync(m_account->session->network()));
    QCOMPARE(posts(kApprovePath).size(), 1);
    // The late answer never reached the chat.
    QVERIFY(!messages(chatId).contains(QStringLiteral("assistant: late")));
    QCOMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    // The stop went to the server once.
    QCOMPARE(posts(QByteArrayLiteral("/agent/runs/r1/stop")).size(), 1);
}

void TestChatTools::newTurnStopsPendingApproval()
{
    const QString chatId = openChat();
    QVERIFY(turnEndingWith({{"pending_approval", approvalOf("ap-1", "c1")}}));
    BX_TRY_VERIFY(m_ctl->runFor(chatId)->pendingApproval());
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/runs/r1/stop"),
                                  FakeAnswer::json(200, Json::object()));
    // A new turn while the approval waits: r1 is stopped and the new stream started.
    FakeStream *next = m_account->server->enqueueStream(kPost, kStreamPath);
    m_ctl->setInput(QStringLiteral("something else"));
    async::spawn(m_ctl->send());
    BX_TRY_VERIFY(next->isStarted());
    // The stop of r1 is posted for the waiting approval.
    BX_TRY_COMPARE(posts(QByteArrayLiteral("/agent/runs/r1/stop")).size(), 1);
    QVERIFY(!m_ctl->runFor(chatId)->pendingApproval());
    next->write(frame("final", {{"answer", "ok"}}));
    next->finish();
    BX_TRY_COMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
}

// ---------------------------------------------------------------------------------------------
// Recovery

void TestChatTools::recovery_data()
{
    // listed, done or stopped; the run id is rec- followed by the kind.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("attached"); // what the re-attached stream sends; empty: not attached
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("lastMessage");

    QTest::newRow("listed run") << "listed" << frame("final", {{"answer", "recovered"}}) << "done"
                                << "assistant: recovered";
    // The run is listed done, yet its attach answers with a tool batch; that batch must not run,
    // so the seeded status and message stay.
    QTest::newRow("listed done, still asking for tools")
        << "done"
        << frame("final",
                 {{"pending_client_tools",
                   {{"request_id", "rq-9"},
                    {"calls", Json::array({{{"id", "c1"}, {"name", "read_file"}, {"arguments", {{"path", "x"}}}}})}}}})
        << "before"
        << "user: waiting";
    // A run this process stopped is not attached again, and the chat keeps what the stop left.
    QTest::newRow("run the user stopped") << "stopped" << QByteArray() << "done"
                                          << "user: do it";
}

void TestChatTools::recovery()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, attached);
    QFETCH(QString, status);
    QFETCH(QString, lastMessage);

    QString chatId;
    // A run id per kind, so paths such as the attach path differ between rows.
    QString runId = QStringLiteral("rec-") + kind;
    if (kind == QLatin1String("stopped")) {
        // This process started the run and the user stopped it.
        chatId = openChat();
        FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
        // The stop of this run succeeds when m_ctl->stop sends it.
        m_account->server->setDefault(kPost, ("/agent/runs/" + runId + "/stop").toUtf8(),
                                      FakeAnswer::json(200, Json::object()));
        m_ctl->setInput(QStringLiteral("do it"));
        async::spawn(m_ctl->send());
        BX_TRY_VERIFY(stream->isStarted());
        stream->write(frame("meta", {{"run_id", json::toStd(runId)}}) + frame("say", {{"text", "working"}}));
        // The stop can only act once the meta frame has given the run its id.
        BX_TRY_COMPARE(m_ctl->runFor(chatId)->runId(), runId);
        m_ctl->stop();
        // Either way the stream is over before recovery begins.
        BX_TRY_VERIFY(stream->clientAborted() || stream->isFinished());
    } else {
        chatId = openChat();
        // A seeded message and status, so recovery's effects on the chat can be seen.
        m_account->chats->addMessageTo(chatId, QStringLiteral("user"), QStringLiteral("waiting"));
        m_account->chats->setStatus(chatId, QStringLiteral("before"));
    }
    const QByteArray attachPath = ("/agent/runs/" + runId + "/attach").toUtf8();
    // An attach is served only when the row gives frames, with meta first and the event-stream
    // content type.
    if (!attached.isEmpty())
        m_account->server->setDefault(kGet, attachPath,
                                      FakeAnswer::raw(200, frame("meta", {{"run_id", json::toStd(runId)}}) + attached,
                                                      QByteArrayLiteral("text/event-stream")));
    // The runs listing names this chat; done is true only for the done row.
    const Json listed = {{"runs", Json::array({{{"run_id", json::toStd(runId)},
                                                {"conversation_id", json::toStd(chatId)},
                                                {"started_at", 5},
                                                {"done", kind == QLatin1String("done")}}})}};
    m_account->server->setDefault(kGet, kRunsPath, FakeAnswer::json(200, listed));

    waitTask(m_ctl->recoverRuns());
    // The run listing is fetched once per recovery.
    QCOMPARE(m_account->server->requests(kGet, kRunsPath).size(), 1);
    if (attached.isEmpty()) {
        // An attach would hold the run until its answer came.
        BX_TRY_VERIFY(!m_ctl->anyRunWorking());
        QCOMPARE(m_account->server->requests(kGet, attachPath).size(), 0);
    } else {
        BX_TRY_COMPARE(m_account->server->requests(kGet, attachPath).size(), 1);
        // The attached run's loop has ended.
        BX_TRY_VERIFY(!m_ctl->runFor(chatId)->loop());
    }
    // The listed row reaches done; the done row keeps its seeded status.
    BX_TRY_COMPARE(this->status(chatId), std::optional<QString>(status));
    QCOMPARE(messages(chatId).last(), lastMessage);
    // Tools run again would hold the run until their results were posted.
    BX_TRY_VERIFY(!m_ctl->anyRunWorking());
    // A run listed done does not run its tools again.
    QCOMPARE(posts(kResultPath).size(), 0);
    // A second recovery in this process never attaches the same run again.
    waitTask(m_ctl->recoverRuns());
    // The attach count is unchanged by the second recovery.
    QCOMPARE(m_account->server->requests(kGet, attachPath).size(), attached.isEmpty() ? 0 : 1);
}

// The pin holds the key, not only its id: another key under the pinned id is refused as another id
// is; a pin without a fingerprint takes the first key it is shown and stores it beside the id. The
// note on the run says what differs when the ids are the same: the key's fingerprint, or a key that
// cannot be read.
void TestChatTools::anotherKeyUnderThePinnedId_data()
{
    QTest::addColumn<bool>("pinHoldsAnotherKey");
    QTest::addColumn<bool>("readableKey"); // what the server serves under k1
    QTest::addColumn<bool>("runs");
    QTest::addColumn<QString>("note"); // @SERVED@ and @HELD@: the fingerprints; empty: none
    // The suffix every refusal note here ends with.
    const QString refusing = QString::fromUtf8(" \u2014 refusing");
    QTest::newRow("another key under the pinned id: refused")
        << true << true << false << "box key_id k1: key fingerprint @SERVED@ != pinned @HELD@" + refusing;
    QTest::newRow("first key under the pin: taken") << false << true << true << QString();
    QTest::newRow("an unreadable key under the pinned id: refused")
        << false << false << false << "box key_id k1: the key cannot be read" + refusing;
    QTest::newRow("an unreadable key where the pin holds one: refused")
        << true << false << false << "box key_id k1: the key cannot be read" + refusing;
}

void TestChatTools::anotherKeyUnderThePinnedId()
{
    QFETCH(bool, pinHoldsAnotherKey);
    QFETCH(bool, readableKey);
    QFETCH(bool, runs);
    QFETCH(QString, note);
    if (!readableKey)
        m_account->server->setDefault(
            kGet, kKeyPath,
            FakeAnswer::json(200, {{"signing", true}, {"key_id", "k1"}, {"public_pem", "-----BEGIN PUBLIC KEY-----"}}));
    m_account->sovereignty->setEnforceCap(true);
    m_account->sovereignty->setPinnedKeyId(QStringLiteral("k1"));
    if (pinHoldsAnotherKey) {
        // A key other than the one the server signs with.
        const Signer other;
        // Stores the other key's fingerprint under k1 before any fetch, as if it had been learned
        // earlier.
        QVERIFY(m_account->sovereignty->acceptKey(QStringLiteral("k1"), other.publicPem())); // learned
    }
    // The fingerprint held before the turn; empty when the pin holds no key yet.
    const QString held = m_account->sovereignty->pinnedKeyFingerprint();
    m_ctl->setMode(ChatMode::automatic);
    m_account->server->setDefault(kPost, kResultPath, FakeAnswer::json(200, {{"answer", "finished"}}));
    const QString chatId = openChat();
    QVERIFY(turnEndingWith({{"pending_client_tools", request(Json::array({signedCall(*m_signer, validToken())}))}}));

    BX_TRY_COMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    const Json result = posts(kResultPath).at(0).json().at("results").at("c1");
    QCOMPARE(result.at("success").get<bool>(), runs);
    QCOMPARE(QFile::exists(m_work->filePath(QStringLiteral("out.txt"))), runs);
    const ChatRun *run = m_ctl->runFor(chatId);
    QStringList notes;
    // Every cap note on the run, in order; the taken row must have none.
    for (const LoopEvent &e : run->events())
        if (e.toolName() == QStringLiteral("cap"))
            notes.append(e.text());
    // The served key's fingerprint; value() relies on the Signer's key always giving one.
    note.replace(QStringLiteral("@SERVED@"), capverify::keyFingerprint(m_signer->publicPem()).value());
    note.replace(QStringLiteral("@HELD@"), held);
    QCOMPARE(notes, note.isEmpty() ? QStringList() : QStringList{note});
    if (runs) {
        // Only a pin without a key takes the served one.
        QVERIFY(held.isEmpty());
        // The served key's fingerprint is now held and stored in prefs under bx_pinned_key_fp.
        QCOMPARE(m_account->sovereignty->pinnedKeyFingerprint(),
                 capverify::keyFingerprint(m_signer->publicPem()).value());
        QCOMPARE(prefs::store().getString(QStringLiteral("bx_pinned_key_fp")),
                 capverify::keyFingerprint(m_signer->publicPem()));
    } else {
        // A refused key is fetched twice, as in keyIdMismatch, and the held fingerprint is left
        // unchanged.
        QCOMPARE(m_account->server->requests(kGet, kKeyPath).size(), 2);
        QCOMPARE(m_account->sovereignty->pinnedKeyFingerprint(), held);
        QCOMPARE(json::textOr(result, "observation"),
                 QStringLiteral("DENIED: capability token box public key unavailable \u2014 cannot verify"));
    }
}

// Runs the test class on a non-GUI Qt application, whose event loop the controller's network and
// coroutines need.
QTEST_GUILESS_MAIN(TestChatTools)
#include "tst_chat_tools.moc"
