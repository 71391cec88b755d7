/*
 * Tests ChatController against the signed-in account's scripted server, from the first send of a
 * turn to the outcome that settles it. init gives every test function a fresh account (a token
 * with 600 minutes left) and a controller built from that account's services. The controller reads
 * a clock the test moves by hand and starts no service loads of its own. Tests queue
 * server-sent-event streams, send composer text, write frames into the streams, and then read back
 * the chat store's messages and statuses, the run records and the posted request bodies. The
 * helpers startTurn and startLiveTurn open a turn and wait until it is live, and settled tells
 * when a run has finished. cleanup destroys the controller before the account, because the
 * controller was built from the account's services.
 */
#include "chat/chat_controller.h"
#include "chat/composer_attachments.h"
#include "chat/feature_flags.h"
#include "chat/project_key.h"
#include "core/api.h"
#include "core/api_session.h"
#include "core/artifact_link.h"
#include "core/i18n/strings.h"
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
#include "waits.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Declaring these types lets ChatMode serve as a QTest data column read by QFETCH, and lets
// ClientToolRequest be held in a QVariant; initTestCase also registers ClientToolRequest at
// runtime.
Q_DECLARE_METATYPE(ChatMode)
Q_DECLARE_METATYPE(ClientToolRequest)

namespace {

// Every request the controller makes in these tests is a POST, so each call that scripts or counts
// the server's answers pairs this method with one of the paths below.
const QByteArray kPost = QByteArrayLiteral("POST");
// A turn's run is started by a request to this path, and its answer comes back as an event stream.
const QByteArray kStreamPath = QByteArrayLiteral("/agent/loop/stream");
// A message sent while a run with a known run id is live goes to this path instead of starting a
// new stream; an answer of ok false makes the controller queue the turn.
const QByteArray kInjectPath = QByteArrayLiteral("/agent/inject");
// An acknowledgement goes to this path once an answer that carries an assistant_turn_id settles;
// answers without that id post nothing here.
const QByteArray kAckPath = QByteArrayLiteral("/agent/turns/ack");

// A "final" frame ends a run. Its JSON may hold the answer, a stop_reason, a pending approval,
// pending client tools or a sovereignty manifest, and the controller settles the turn from it.
QByteArray finalFrame(const Json &data)
{
    return frame("final", data);
}

// Serves a whole event-stream body in one 200 answer. Tests use it when they do not need to write
// frames at chosen moments; those that do use enqueueStream and write the frames by hand.
FakeAnswer streamAnswer(const QByteArray &body)
{
    return FakeAnswer::raw(200, body, QByteArrayLiteral("text/event-stream"));
}

// Runs git synchronously in the folder. It returns true only when the process ends within
// waits::kLimitMs, exits normally and returns 0, so a timeout, a crash or a failing command all
// give false and fail the caller's QVERIFY.
bool git(const QString &folder, const QStringList &arguments)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start(QStringLiteral("git"), arguments);
    return p.waitForFinished(waits::kLimitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The view's image scaling, standing in: marks each image as reduced, after a wait.
QCoro::Task<QStringList> markReduced(QStringList images)
{
    // The sleep makes the hook truly asynchronous, so the images test proves that the controller
    // awaits the reduced copies before it stores the user's message.
    co_await async::sleepMs(5);
    for (QString &image : images)
        image.prepend(QStringLiteral("reduced:"));
    co_return images;
}

} // namespace

// Each private slot is one QTest function, and any function with a matching _data slot runs once
// per row of its table. init and cleanup wrap every function and every row, so no controller,
// account or clock value carries over between rows.
class TestChatController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void recordsAndProbes_data();
    void recordsAndProbes();
    void restoresViewSettings_data();
    void restoresViewSettings();
    void projectKeyNormalisation_data();
    void projectKeyNormalisation();
    void projectKeyFromGit();
    void defaultWorkspace_data();
    void defaultWorkspace();

    void turn_data();
    void turn();
    void requestBody_data();
    void requestBody();
    void images_data();
    void images();
    void route_data();
    void route();
    void injectWhileStreaming();
    void failedInjectQueuesAndDrains();
    void sendWhileStarting();
    void drainWaitsForAFreeRecord_data();
    void drainWaitsForAFreeRecord();
    void stall_data();
    void stall();
    void drainForBackgroundChat();
    void signOutDuringRun();
    void accountChangeDuringRenewal_data();
    void accountChangeDuringRenewal();
    void turnEcho_data();
    void turnEcho();
    void manifestsReachTheStore();
    void loneSurrogateInTheAnswer();
    void writtenFiles();
    void documentLinksFromAnswer();

private:
    // Destroys any existing controller and builds a new one from the current account's services;
    // the defaults give production timings and no hooks.
    void makeController(ChatController::Timings timings = {}, ChatController::Hooks hooks = {});
    // Timings for tests: frames with a 0 ms frameMs, a clock read from m_clock that counts its
    // reads, and no service loads started by the controller.
    ChatController::Timings fastTimings();
    // Sends the composer's text without waiting for the run.
    void sendInBackground(const QString &text);
    // Sends the text as a turn of the active chat (a new chat when none is open) and waits until
    // its stream is open; null when it never opens.
    FakeStream *startTurn(const QString &text);
    // The same, once the server has named the run and one event has reached the chat's record.
    FakeStream *startLiveTurn(const QString &text, const char *runId);
    // The chat's messages as "role: content".
    QStringList messages(const QString &chatId) const;
    // nullopt when the store has no chat with this id, or when the chat carries no status.
    std::optional<QString> status(const QString &chatId) const;
    // True when a record exists that has no open loop and is not starting. A run held by an
    // approval or by running tools still counts as settled here, which is why turn checks
    // chatHeldByRun separately.
    bool settled(const QString &chatId) const;
    QString manifestText() const
    {
        // Dumps the manifest to text so that tests compare JSON by its text, and returns an empty
        // string when the store holds no manifest.
        return m_account->sovereignty->manifest() ? json::dumpText(*m_account->sovereignty->manifest()) : QString();
    }
    // Empty when no chat is active, so tests can QVERIFY that a send created one.
    QString activeChat() const { return m_account->chats->activeId().value_or(QString()); }

    // Rebuilt by every init; the controller's services point into it, so it is reset only after
    // m_ctl.
    std::unique_ptr<SignedIn> m_account;
    std::unique_ptr<ChatController> m_ctl;
    // Created once for the whole run; initTestCase points HOME at it.
    QTemporaryDir m_home;
    // Milliseconds returned by the clock in fastTimings. init resets it to 1'000'000 because stall
    // moves it by more than 150'000.
    qint64 m_clock = 1'000'000;
    int m_clockReads = 0; // a watchdog tick reads the clock
};

void TestChatController::initTestCase()
{
    // A chat without a workspace runs in the home folder: one that is no git repository.
    QVERIFY(m_home.isValid());
    // With HOME set here, requestBody can expect m_home's path as the cwd of a chat without a
    // workspace, and no project_key in the request.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // Runtime registration that complements the Q_DECLARE_METATYPE above.
    qRegisterMetaType<ClientToolRequest>();
}

void TestChatController::init()
{
    // The token has 600 minutes left, longer than the two-hour renewal window described in
    // accountChangeDuringRenewal, so sends in other tests do not wait on a token refresh first.
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start(tokenWithMinutesLeft(600, QStringLiteral("u1"))));
    // Resets the clock before the controller is built, so the first value the run reads is the
    // baseline the stall test counts from.
    m_clock = 1'000'000;
    // Every test starts with a controller that is already open and uses the fast timings; tests
    // that need other timings or hooks build another one.
    makeController(fastTimings());
}

void TestChatController::cleanup()
{
    // The controller is destroyed first because it was built from the account's services; the
    // account must outlive it.
    m_ctl.reset();
    m_account.reset();
}

ChatController::Timings TestChatController::fastTimings()
{
    ChatController::Timings timings;
    timings.frameMs = 0;
    // Each read of the clock bumps m_clockReads, so stall can wait until a watchdog tick has seen
    // a clock value the test just moved.
    timings.run.nowMs = [this] {
        ++m_clockReads;
        return m_clock;
    };
    // These tests set the feature flags themselves; the page's own loads would overwrite them.
    timings.startServices = false;
    // Returned by value; callers change single fields, such as watchdogMs or capabilityWaitMs,
    // before passing it to makeController.
    return timings;
}

void TestChatController::makeController(ChatController::Timings timings, ChatController::Hooks hooks)
{
    // The old controller is destroyed before the new one is built, so only one controller is
    // attached to the account's store at a time.
    m_ctl.reset();
    const ChatController::Services services = chatServices(*m_account);
    m_ctl = std::make_unique<ChatController>(services, std::move(timings), std::move(hooks));
    // Every controller these tests use is opened right after it is built, before any send or
    // probe.
    m_ctl->open();
}

void TestChatController::sendInBackground(const QString &text)
{
    // Input is set first because send reads the composer's text.
    m_ctl->setInput(text);
    // send runs as a detached coroutine. Its synchronous part already creates the chat and clears
    // the input, which turn checks right after this call, while the rest continues while the test
    // writes frames.
    async::spawn(m_ctl->send());
}

FakeStream *TestChatController::startTurn(const QString &text)
{
    // The stream is queued before the send, so the stream request that the send makes is answered
    // by this stream and not by a default answer.
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    sendInBackground(text);
    // Returns nullptr after the wait limit, so callers fail with a plain QVERIFY instead of
    // dereferencing a stream that never opened.
    return waits::until([stream] { return stream->isStarted(); }) ? stream : nullptr;
}

FakeStream *TestChatController::startLiveTurn(const QString &text, const char *runId)
{
    FakeStream *stream = startTurn(text);
    if (!stream)
        return nullptr;
    // The meta frame names the run and the say frame adds one event; a run id is what later lets a
    // send on this chat take the inject route instead of queueing.
    stream->write(frame("meta", {{"run_id", runId}}) + frame("say", {{"text", "working"}}));
    // The chat id is read once here, so the wait keeps watching this chat even if another chat
    // becomes active.
    const QString chatId = activeChat();
    const auto live = [this, chatId, runId] {
        const ChatRun *run = m_ctl->runFor(chatId);
        // Matching the run id shows that the meta frame has been processed, not only that the
        // bytes were written to the stream.
        return run && run->runId() == QString::fromLatin1(runId);
    };
    return waits::until(live) ? stream : nullptr;
}

QStringList TestChatController::messages(const QString &chatId) const
{
    QStringList out;
    // A chat id that is not in the store gives an empty list.
    if (const std::optional<Conversation> c = m_account->chats->byId(chatId)) {
        for (const ChatMessage &m : c->messages)
            out << m.role + QStringLiteral(": ") + m.content;
    }
    return out;
}

std::optional<QString> TestChatController::status(const QString &chatId) const
{
    const std::optional<Conversation> c = m_account->chats->byId(chatId);
    return c ? c->status : std::nullopt;
}

bool TestChatController::settled(const QString &chatId) const
{
    // runFor never creates a record, so a chat that never had a run reads as not settled.
    const ChatRun *run = m_ctl->runFor(chatId);
    return run && !run->loop() && !run->starting();
}

// ---------------------------------------------------------------------------------------------
// Records, probes and settings

void TestChatController::recordsAndProbes_data()
{
    // Each row sets at most one claim or hold on a fresh record. holds means the record keeps its
    // chat from being deleted, and working means it counts toward anyRunWorking.
    QTest::addColumn<QString>("flag");
    QTest::addColumn<bool>("holds");
    QTest::addColumn<bool>("working");
    // A record with no flags exists but holds nothing, so the chat can be deleted.
    QTest::newRow("empty record") << QString() << false << false;
    QTest::newRow("tools running") << "toolsRunning" << true << true;
    QTest::newRow("starting") << "starting" << true << true;
    QTest::newRow("submitting") << "submitting" << true << true;
    // A held approval or a queued turn keeps the chat, but only claims (tools, a starting turn, a
    // submitting approval) count as work.
    QTest::newRow("held approval") << "pendingApproval" << true << false;
    QTest::newRow("queued turn") << "queued" << true << false;
}

void TestChatController::recordsAndProbes()
{
    QFETCH(QString, flag);
    QFETCH(bool, holds);
    QFETCH(bool, working);
    const QString chatId = m_account->chats->newChat().id;
    // No record exists until ensureRun; runFor with no chat id also finds none.
    QVERIFY(!m_ctl->runFor(chatId));
    QVERIFY(!m_ctl->runFor(std::nullopt));
    QVERIFY(!m_ctl->chatHeldByRun(chatId));

    ChatRun &run = m_ctl->ensureRun(chatId);
    QCOMPARE(m_ctl->runFor(chatId), &run);
    // ensureRun is idempotent: the second call returns the same object, not a new record.
    QCOMPARE(&m_ctl->ensureRun(chatId), &run);
    if (flag == QLatin1String("toolsRunning"))
        run.claimTools({});
    else if (flag == QLatin1String("starting"))
        run.claimTurn();
    else if (flag == QLatin1String("submitting"))
        run.claimApproval();
    else if (flag == QLatin1String("pendingApproval"))
        run.holdApproval(PendingApproval{QStringLiteral("ap"), {}});
    else if (flag == QLatin1String("queued"))
        run.holdQueued(QueuedTurn{chatId, QStringLiteral("later")});

    QCOMPARE(run.holdsChat(), holds);
    QCOMPARE(run.working(), working);
    QCOMPARE(m_ctl->chatHeldByRun(chatId), holds);
    QCOMPARE(m_ctl->anyRunWorking(), working);
    // The store asks the page through its probe.
    QCOMPARE(m_account->chats->runHolds(chatId), holds);
    // Deleting a chat succeeds exactly when no run holds it; for the empty-record row the delete
    // returns true.
    QCOMPARE(m_account->chats->deleteChat(chatId), !holds);

    // A page that has gone withdraws its probe.
    m_ctl->dispose();
    // The record still carries its flag after dispose, but the store no longer asks this
    // controller, so runHolds reads false.
    QVERIFY(!m_account->chats->runHolds(chatId));
}

void TestChatController::restoresViewSettings_data()
{
    // storedMode is written to the chat_mode preference only when it is not empty. The remaining
    // columns give the mode, the logs switch and the artifacts panel state that the new controller
    // should report.
    QTest::addColumn<QString>("storedMode");
    QTest::addColumn<ChatMode>("mode");
    QTest::addColumn<bool>("logs");
    QTest::addColumn<bool>("panel");
    // Defaults with nothing stored: ask mode, logs shown, panel closed.
    QTest::newRow("nothing stored") << QString() << ChatMode::ask << true << false;
    QTest::newRow("auto") << "auto" << ChatMode::automatic << false << true;
    QTest::newRow("plan") << "plan" << ChatMode::plan << true << true;
    // A stored mode that matches no known mode, here only because of its letter case, falls back
    // to ask.
    QTest::newRow("unknown mode") << "Plan" << ChatMode::ask << false << false;
}

void TestChatController::restoresViewSettings()
{
    QFETCH(QString, storedMode);
    QFETCH(ChatMode, mode);
    QFETCH(bool, logs);
    QFETCH(bool, panel);
    // Only values that differ from the defaults are written, so the "nothing stored" row checks
    // what the controller chooses on its own.
    if (!storedMode.isEmpty())
        prefs::store().setString(QStringLiteral("chat_mode"), storedMode);
    if (!logs)
        prefs::store().setBool(QStringLiteral("show_logs"), false);
    if (panel)
        prefs::store().setBool(QStringLiteral("artifacts_panel_open"), true);
    // The preferences are written before this controller is built, and it is this controller whose
    // settings are checked.
    makeController(fastTimings());
    QCOMPARE(m_ctl->mode(), mode);
    QCOMPARE(m_ctl->showLogs(), logs);
    QCOMPARE(m_ctl->panelOpen(), panel);
    // Only automatic mode maps to "auto"; ask and plan both report "ask".
    QCOMPARE(m_ctl->approvalMode(), mode == ChatMode::automatic ? QStringLiteral("auto") : QStringLiteral("ask"));
}

void TestChatController::projectKeyNormalisation_data()
{
    // Each row pairs the raw output of a git command with its normalised form.
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("normalized");
    // Surrounding whitespace is trimmed, the text is lower-cased and a trailing .git is dropped
    // without regard to case.
    QTest::newRow("origin") << " https://Example.com/Team/Repo.GIT\n"
                            << "https://example.com/team/repo";
    // The .git here is followed by a slash, so it stays: the trailing slash goes, but the suffix
    // is checked before the slash is removed.
    QTest::newRow("slashes after .git keep it") << "git@host:team/repo.git/"
                                                << "git@host:team/repo.git";
    // Every trailing slash is removed, not just one, and a local path is lower-cased like a URL.
    QTest::newRow("trailing slashes") << "/home/ada/Work///"
                                      << "/home/ada/work";
    QTest::newRow("blank") << " \n"
                           << "";
    // A bare .git normalises to an empty string, which yields no key.
    QTest::newRow("only .git") << ".git"
                               << "";
}

void TestChatController::projectKeyNormalisation()
{
    QFETCH(QString, output);
    QFETCH(QString, normalized);
    QCOMPARE(project_key::normalizeGitOutput(output), normalized);
    // keyFor returns nullopt for empty text. Otherwise it returns "git:" followed by the first 16
    // hex digits (8 bytes) of the SHA-256 of the UTF-8 text, as recomputed below.
    const std::optional<QString> key = project_key::keyFor(normalized);
    if (normalized.isEmpty()) {
        QVERIFY(!key);
    } else {
        const QByteArray digest = QCryptographicHash::hash(normalized.toUtf8(), QCryptographicHash::Sha256);
        QCOMPARE(key, QStringLiteral("git:") + QString::fromLatin1(digest.toHex().left(16)));
    }
}

void TestChatController::projectKeyFromGit()
{
    QTemporaryDir repo;
    // The repository is made with git itself, so this needs git on the PATH.
    QVERIFY(git(repo.path(), {QStringLiteral("init"), QStringLiteral("-q")}));
    // Without an origin the top-level folder names the project.
    const std::optional<QString> byFolder = waitTask(project_key::projectKey(repo.path()));
    // With no origin, the key comes from the repository's canonical top-level path, passed through
    // the same normalisation, so it is lower-cased as well.
    QCOMPARE(byFolder, project_key::keyFor(project_key::normalizeGitOutput(QDir(repo.path()).canonicalPath())));
    QVERIFY(git(repo.path(), {QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"),
                              QStringLiteral("https://Example.com/Team/Repo.git")}));
    // Once an origin exists, its URL decides the key, normalised exactly as in the "origin" row.
    QCOMPARE(waitTask(project_key::projectKey(repo.path())),
             project_key::keyFor(QStringLiteral("https://example.com/team/repo")));
    QTemporaryDir plain;
    // A folder that is not in any git repository yields no key.
    QVERIFY(!waitTask(project_key::projectKey(plain.path())));
}

void TestChatController::defaultWorkspace_data()
{
    // Each row sets HOME and USERPROFILE and names the folder that defaultWorkspace should return.
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("expected");
    // HOME wins when it is set.
    QTest::newRow("home") << "/h"
                          << "/p"
                          << "/h";
    // An empty HOME counts as unset, so USERPROFILE is used.
    QTest::newRow("user profile") << ""
                                  << "/p"
                                  << "/p";
    // With neither set, the workspace is the root folder.
    QTest::newRow("neither") << ""
                             << ""
                             << "/";
}

void TestChatController::defaultWorkspace()
{
    QFETCH(QString, home);
    QFETCH(QString, profile);
    QFETCH(QString, expected);
    // HOME is saved because initTestCase's value is needed by the tests that follow.
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toUtf8());
    qputenv("USERPROFILE", profile.toUtf8());
    const QString workspace = ChatController::defaultWorkspace();
    // The environment is restored before the comparison, because a failing QCOMPARE returns at
    // once and would otherwise leave HOME and USERPROFILE changed.
    qputenv("HOME", savedHome);
    qunsetenv("USERPROFILE");
    QCOMPARE(workspace, expected);
}

// ---------------------------------------------------------------------------------------------
// One turn from send to its settled outcome

void TestChatController::turn_data()
{
    // The raw bytes the stream sends before it ends.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("expected"); // the chat's messages after the user's
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("acked");
    // The state the run settles in: free, held by a pending approval, or running the client tools
    // it was asked for.
    QTest::addColumn<QString>("road"); // "free", "approval" or "tools"
    // The number of events the run's record keeps for the bytes sent.
    QTest::addColumn<int>("eventCount");

    // The meta frame gives the run id, the user turn's id and its transcript state; several rows
    // share it.
    const QByteArray meta = frame("meta", {{"run_id", "r1"}, {"user_turn_id", "ut-1"}, {"transcript", "complete"}});
    // A keep-alive ping sits between the frames. The assistant_turn_id in the final frame is what
    // makes the controller post an acknowledgement.
    QTest::newRow("answer") << meta + frame("say", {{"text", "thinking"}}) + QByteArray("event: ping\ndata: {}\n\n")
                                   + finalFrame(
                                       {{"answer", "Hello"}, {"assistant_turn_id", "at-1"}, {"model_used", "m1"}})
                            << QStringList{QStringLiteral("assistant: Hello")} << "done" << true << "free" << 2;
    // Without an assistant_turn_id no acknowledgement is posted, and the answer is stored with its
    // spaces kept: " Hi " becomes "assistant:  Hi ".
    QTest::newRow("answer without a turn id")
        << finalFrame({{"answer", " Hi "}}) << QStringList{QStringLiteral("assistant:  Hi ")} << "done" << false
        << "free" << 1;
    // Error texts are joined with newlines, the whitespace-only text is dropped, and only the
    // first error_id, E-7, is appended in backticks. With no final frame the status is error.
    QTest::newRow("errors without a final")
        << meta + frame("error", {{"text", "boom"}}) + frame("error", {{"text", " "}, {"error_id", "E-7"}})
               + frame("error", {{"text", "again"}, {"error_id", "E-8"}})
        << QStringList{QStringLiteral("assistant: \u26A0\uFE0F boom\nagain\n\n`E-7`")} << "error" << false << "free"
        << 3;
    // A stream that ends without any frame gives the fixed "ended unexpectedly" message, an error
    // status and no events.
    QTest::newRow("nothing at all") << QByteArray()
                                    << QStringList{QStringLiteral(
                                           "assistant: \u26A0\uFE0F The run ended unexpectedly.")}
                                    << "error" << false << "free" << 0;
    // A blank answer still settles as done. The stop_reason is trimmed and placed after a middle
    // dot in the fixed no-answer text.
    QTest::newRow("blank answer with a stop reason")
        << finalFrame({{"answer", "  "}, {"stop_reason", " max_steps "}})
        << QStringList{QStringLiteral("assistant: \u2713 Run finished with no answer \u00B7 max_steps. Try rephrasing "
                                      "or open Logs (admin) to see what happened.")}
        << "done" << false << "free" << 1;
    // Without a stop_reason, the same fixed text is stored without the middle-dot part.
    QTest::newRow("blank answer") << finalFrame({{"answer", ""}})
                                  << QStringList{QStringLiteral(
                                         "assistant: \u2713 Run finished with no answer. Try rephrasing or open Logs "
                                         "(admin) to see what happened.")}
                                  << "done" << false << "free" << 1;
    // Notices become trimmed assistant messages. A blank message and a notice that is not a JSON
    // object add no message, yet all four frames count as events.
    QTest::newRow("notices") << frame("notice", {{"message", "  note one "}}) + frame("notice", {{"message", ""}})
                                    + frame("notice", Json("plain text")) + finalFrame({{"answer", "A"}})
                             << QStringList{QStringLiteral("assistant: note one"), QStringLiteral("assistant: A")}
                             << "done" << false << "free" << 4;
    const Json approval = {{"approval_id", "ap-1"},
                           {"pending",
                            Json::array({{{"id", "c1"}, {"name", "write_file"}, {"arguments", {{"path", "a"}}}}})}};
    const Json tools = {{"request_id", "rq-1"},
                        {"calls",
                         Json::array({{{"id", "c2"}, {"name", "read_file"}, {"arguments", {{"path", "b"}}}}})}};
    // A pending approval adds no assistant message and leaves the chat running, held by the
    // approval.
    QTest::newRow("approval") << finalFrame({{"answer", ""}, {"pending_approval", approval}}) << QStringList()
                              << "running" << false << "approval" << 1;
    // When both client tools and an approval are pending, the tools run first; trace_cursor rides
    // along in the same final frame.
    QTest::newRow("tools before an approval")
        << finalFrame({{"pending_client_tools", tools}, {"pending_approval", approval}, {"trace_cursor", 4}})
        << QStringList() << "running" << false << "tools" << 2; // the call's observation too
}

void TestChatController::turn()
{
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, expected);
    QFETCH(QString, status);
    QFETCH(bool, acked);
    QFETCH(QString, road);
    QFETCH(int, eventCount);

    // A default answer, so each acknowledgement post succeeds however many the row makes.
    m_account->server->setDefault(kPost, kAckPath, FakeAnswer::json(200, Json::object()));
    // The tool exchange's answer comes late enough for the record to be looked at first.
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/tool_result"),
                                  FakeAnswer::json(200, {{"answer", "after tools"}}).delayed(500));
    // The stream is queued by hand and not through startTurn, so the input and status can be
    // checked while the stream is still open.
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    // The text is trimmed: both the stored message and lastPrompt read "hi".
    sendInBackground(QStringLiteral("  hi  "));
    const QString chatId = activeChat();
    QVERIFY(!chatId.isEmpty());
    // The composer is cleared before the send's first suspension.
    QCOMPARE(m_ctl->input(), QString());
    BX_TRY_VERIFY(stream->isStarted());
    // The status is already "running" once the stream is open, before any frame arrives.
    QCOMPARE(this->status(chatId), QStringLiteral("running"));
    QVERIFY(m_ctl->anyRunWorking());
    // The whole row is written and the stream closed at once, so the frames are parsed from one
    // delivery.
    stream->write(answer);
    stream->finish();
    BX_TRY_VERIFY(settled(chatId));

    QCOMPARE(messages(chatId), QStringList{QStringLiteral("user: hi")} + expected);
    QCOMPARE(this->status(chatId), std::optional<QString>(status));
    const ChatRun *run = m_ctl->runFor(chatId);
    QCOMPARE(run->events().size(), eventCount);
    QCOMPARE(run->lastPrompt(), QStringLiteral("hi"));
    QCOMPARE(run->pendingApproval().has_value(), road == QLatin1String("approval"));
    // Only a run that settled free stops its watchdog.
    QCOMPARE(run->watchdogRunning(), road != QLatin1String("free"));
    // Held by the approval, or by the tools running.
    QCOMPARE(m_ctl->chatHeldByRun(chatId), road != QLatin1String("free"));
    if (road == QLatin1String("tools")) {
        // The tools ran and their results went back; the run then answered.
        BX_TRY_COMPARE(m_account->server->requests(kPost, QByteArrayLiteral("/agent/tool_result")).size(), 1);
        const Json posted = m_account->server->requests(kPost, QByteArrayLiteral("/agent/tool_result")).at(0).json();
        QCOMPARE(json::textOr(posted, "request_id"), QStringLiteral("rq-1"));
        // The results are keyed by the call id the server gave, here c2.
        QVERIFY(posted["results"].contains("c2"));
        // The delayed answer to the tool results is what finally settles the chat as done and adds
        // its answer message.
        BX_TRY_COMPARE(this->status(chatId), std::optional<QString>(QStringLiteral("done")));
        QCOMPARE(messages(chatId).last(), QStringLiteral("assistant: after tools"));
    }
    if (acked) {
        // Waited for, because the acknowledgement is posted after the stream settles.
        BX_TRY_COMPARE(m_account->server->requests(kPost, kAckPath).size(), 1);
        // The acknowledgement body holds exactly the conversation id and the assistant turn id,
        // with no other keys.
        QCOMPARE(json::dumpText(m_account->server->requests(kPost, kAckPath).at(0).json()),
                 json::dumpText(Json{{"conversation_id", json::toStd(chatId)}, {"assistant_turn_id", "at-1"}}));
        QCOMPARE(run->runId(), QStringLiteral("r1"));
    } else {
        // An acknowledgement goes out as the answer settles, before the sync.
        QVERIFY(m_account->server->sync(m_account->session->network()));
        QCOMPARE(m_account->server->requests(kPost, kAckPath).size(), 0);
    }
}

void TestChatController::requestBody_data()
{
    QTest::addColumn<ChatMode>("mode");
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("logs");
    QTest::addColumn<QString>("model");
    // A row with workspace set gives the chat a fresh repository with an origin and an AGENTS.md
    // file.
    QTest::addColumn<bool>("workspace"); // a git workspace of its own with a rules file
    QTest::newRow("ask, user, logs on") << ChatMode::ask << "user" << true << QString() << false;
    QTest::newRow("auto, admin, logs on") << ChatMode::automatic << "admin" << true << "m-1" << false;
    QTest::newRow("plan, admin, logs off") << ChatMode::plan << "admin" << false << QString() << true;
}

void TestChatController::requestBody()
{
    QFETCH(ChatMode, mode);
    QFETCH(QString, role);
    QFETCH(bool, logs);
    QFETCH(QString, model);
    QFETCH(bool, workspace);
    // The role is changed by signing in again as the same user; the "user" row keeps the account
    // from init.
    if (role != QLatin1String("user"))
        m_account->signIn(QStringLiteral("u1"), tokenWithMinutesLeft(600, QStringLiteral("u1")), role);
    m_ctl->setMode(mode);
    m_ctl->setShowLogs(logs);
    // Supervisor mode and the cap setting are both expected to appear in the request body below.
    m_ctl->setSupervisor(true);
    m_account->sovereignty->setEnforceCap(false);
    const QString chatId = m_account->chats->newChat().id;
    if (!model.isEmpty())
        m_account->chats->setModel(chatId, model);
    QTemporaryDir repo;
    if (workspace) {
        QVERIFY(git(repo.path(), {QStringLiteral("init"), QStringLiteral("-q")}));
        QVERIFY(git(repo.path(), {QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"),
                                  QStringLiteral("https://Example.com/Team/Repo.git")}));
        // The rules file's exact text, newline included, is expected as project_rules in the
        // request context.
        QFile rules(repo.filePath(QStringLiteral("AGENTS.md")));
        QVERIFY(rules.open(QIODevice::WriteOnly));
        rules.write("Use tabs.\n");
        rules.close();
        m_account->chats->setWorkspace(chatId, repo.path());
    }
    // A default answer that is whole, so waitTask below returns only after the turn has settled.
    m_account->server->setDefault(kPost, kStreamPath, streamAnswer(finalFrame({{"answer", "ok"}})));
    m_ctl->setInput(QStringLiteral("do it"));
    waitTask(m_ctl->send());

    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 1);
    const Json body = m_account->server->requests(kPost, kStreamPath).at(0).json();
    const std::optional<Conversation> chat = m_account->chats->byId(chatId);
    QVERIFY(chat);
    const ChatMessage &sent = chat->messages.at(0);
    // The stored message never carries the plan instruction.
    QCOMPARE(sent.content, QStringLiteral("do it"));
    // A client turn id is made for every user message; the same id is sent as client_turn_id.
    QVERIFY(sent.clientTurnId && sent.clientTurnId->startsWith(QLatin1String("ct-")));

    // Plan mode puts the plan instruction and a blank line in front of the text that is sent,
    // while the stored message keeps only the user's text.
    const QString message = mode == ChatMode::plan ? ChatController::planInstruction + QStringLiteral("\n\ndo it")
                                                   : QStringLiteral("do it");
    // The instruction's length is pinned, so any change to its wording fails here.
    QCOMPARE(ChatController::planInstruction.size(), 195);
    QCOMPARE(json::textOr(body, "message"), message);
    const QString cwd = workspace ? repo.path() : m_home.path();
    // The context always has cwd, cap_enforcement and conversation_id; project_key and
    // project_rules are added only for a git workspace.
    Json context = {{"cwd", json::toStd(cwd)}, {"cap_enforcement", false}, {"conversation_id", json::toStd(chatId)}};
    if (workspace) {
        context["project_key"] = json::toStd(*project_key::keyFor(QStringLiteral("https://example.com/team/repo")));
        context["project_rules"] = "Use tabs.\n";
    }
    QCOMPARE(json::dumpText(body.at("context")), json::dumpText(context));
    QCOMPARE(json::textOr(body, "approval_mode"),
             mode == ChatMode::automatic ? QStringLiteral("auto") : QStringLiteral("ask"));
    // verbose is true only when an admin has logs switched on; a user with logs on still sends
    // false.
    QCOMPARE(body.at("verbose").get<bool>(), role == QLatin1String("admin") && logs);
    QCOMPARE(body.contains("model"), !model.isEmpty());
    if (!model.isEmpty())
        QCOMPARE(json::textOr(body, "model"), model);
    QCOMPARE(body.at("client_tools").get<bool>(), true);
    // The machine tool list is the one api::machineToolNames returns, in that order, and its size
    // is pinned at 17.
    QCOMPARE(json::dumpText(body.at("client_machine_tools")), json::dumpText(json::of(api::machineToolNames())));
    QCOMPARE(body.at("client_machine_tools").size(), size_t(17));
    QVERIFY(!body.contains("images"));
    QCOMPARE(body.at("supervisor_mode").get<bool>(), true);
    QCOMPARE(json::textOr(body, "client_turn_id"), *sent.clientTurnId);
    // conversation_start marks the first turn of a chat; turnEcho shows that a later turn leaves
    // it out once the server holds the history.
    QCOMPARE(body.at("conversation_start").get<bool>(), true);
    QCOMPARE(m_ctl->runFor(chatId)->workspace(), cwd);
}

void TestChatController::images_data()
{
    QTest::addColumn<bool>("analysis");
    QTest::newRow("the server analyses images") << true;
    QTest::newRow("no image analysis") << false;
}

void TestChatController::images()
{
    QFETCH(bool, analysis);
    ChatController::Hooks hooks;
    // The view's thumbnail hook is replaced, so the stored images can be told apart from those
    // sent to the server.
    hooks.thumbnails = markReduced;
    makeController(fastTimings(), hooks);
    const QStringList attached{QStringLiteral("data:image/png;base64,AAAA"),
                               QStringLiteral("data:image/png;base64,BBBB")};
    m_ctl->features()->setImageAnalysis(analysis);
    m_ctl->attachments()->setImages(attached);
    // A document attachment's text goes into the text sent to the server; the stored message shows
    // only the document's name.
    m_ctl->attachments()->setDocuments({Json{{"name", "spec.txt"}, {"text", "the document"}}});
    m_account->server->setDefault(kPost, kStreamPath, streamAnswer(finalFrame({{"answer", "ok"}})));
    m_ctl->setInput(QStringLiteral("look"));
    waitTask(m_ctl->send());

    const Json body = m_account->server->requests(kPost, kStreamPath).at(0).json();
    // The server gets the images at full size; the history keeps the reduced copies.
    QCOMPARE(body.contains("images"), analysis);
    if (analysis)
        QCOMPARE(json::dumpText(body.at("images")), json::dumpText(json::of(attached)));
    const ChatMessage sent = m_account->chats->active()->messages.at(0);
    // The stored content is the typed text, a newline, a marker and the document's name.
    QCOMPARE(sent.content, QStringLiteral("look\n\U0001F4CE spec.txt"));
    QVERIFY(json::textOr(body, "message").contains(QLatin1String("the document")));
    if (analysis)
        QCOMPARE(sent.images, (QStringList{QStringLiteral("reduced:data:image/png;base64,AAAA"),
                                           QStringLiteral("reduced:data:image/png;base64,BBBB")}));
    else
        QVERIFY(!sent.images);
    QCOMPARE(m_account->chats->active()->messages.at(1).content, QStringLiteral("ok"));
    QCOMPARE(m_ctl->runFor(m_account->chats->activeId())->lastPrompt(), QStringLiteral("look"));
    // Both kinds of attachment are cleared once they have left with a new turn.
    QCOMPARE(m_ctl->attachments()->images(), QStringList());
    QCOMPARE(m_ctl->attachments()->documents().size(), 0);
}

// ---------------------------------------------------------------------------------------------
// The routes of a send, one per state of the active chat's record

void TestChatController::route_data()
{
    // state is the condition the chat's record is put in before the send. outcome names the route
    // the send should take: start, inject, queued, queueFull or refused.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("no record: start") << "none"
                                      << "go"
                                      << "start";
    QTest::newRow("idle after a stop: start") << "idle"
                                              << "go"
                                              << "start";
    QTest::newRow("live by run id: inject") << "live"
                                            << "go"
                                            << "inject";
    QTest::newRow("live without a run id: queued") << "liveNoId"
                                                   << "go"
                                                   << "queued";
    QTest::newRow("live with a queued turn: queue full") << "liveQueued"
                                                         << "go"
                                                         << "queueFull";
    // A held approval does not block a new turn: the send starts one and the approval is dropped.
    QTest::newRow("held approval: start and drop it") << "approval"
                                                      << "go"
                                                      << "start";
    // A held approval together with a queued turn refuses the send, and no snack is shown.
    QTest::newRow("held approval and a queued turn: refused") << "approvalQueued"
                                                              << "go"
                                                              << "refused";
    QTest::newRow("starting: queued") << "starting"
                                      << "go"
                                      << "queued";
    // While an approval is being posted, a send does nothing at all.
    QTest::newRow("submitting an approval: nothing") << "submitting"
                                                     << "go"
                                                     << "refused";
    // Text that is only whitespace is refused before any record is made.
    QTest::newRow("blank text: nothing") << "none"
                                         << " \t "
                                         << "refused";
}

void TestChatController::route()
{
    QFETCH(QString, state);
    QFETCH(QString, text);
    QFETCH(QString, outcome);
    const QString chatId = m_account->chats->newChat().id;
    // The queued turn used for states that already hold one; queueFull checks that it survives
    // untouched.
    const QueuedTurn held{chatId, QStringLiteral("held")};
    if (state != QLatin1String("none")) {
        ChatRun &run = m_ctl->ensureRun(chatId);
        if (state == QLatin1String("idle")) {
            // An old run id followed by stop gives a record that is idle but has run before; a new
            // send must start fresh, not inject into the old run.
            run.learnRunId(QStringLiteral("old"));
            run.stop();
        } else if (state.startsWith(QLatin1String("live"))) {
            // Claiming tools makes the record live; a run id decides whether a send is injected
            // into it or queued behind it.
            run.claimTools({});
            if (state == QLatin1String("live"))
                run.learnRunId(QStringLiteral("r-live"));
            if (state == QLatin1String("liveQueued"))
                run.holdQueued(held);
        } else if (state.startsWith(QLatin1String("approval"))) {
            run.holdApproval(PendingApproval{QStringLiteral("ap"), {}});
            if (state == QLatin1String("approvalQueued"))
                run.holdQueued(held);
        } else if (state == QLatin1String("starting")) {
            run.claimTurn();
        } else if (state == QLatin1String("submitting")) {
            run.claimApproval();
        }
    }
    m_account->server->setDefault(kPost, kStreamPath, streamAnswer(finalFrame({{"answer", "ok"}})));
    // Both defaults are set, so the counts below show which path the send really took.
    m_account->server->setDefault(kPost, kInjectPath, FakeAnswer::json(200, {{"ok", true}}));
    // Snack requests are counted to tell a refusal with a notice (queue full) from a silent one.
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);
    m_ctl->setInput(text);
    waitTask(m_ctl->send());

    const ChatRun *run = m_ctl->runFor(chatId);
    const int starts = int(m_account->server->requests(kPost, kStreamPath).size());
    const int injects = int(m_account->server->requests(kPost, kInjectPath).size());
    if (outcome == QLatin1String("start")) {
        QCOMPARE(starts, 1);
        QCOMPARE(messages(chatId), (QStringList{QStringLiteral("user: go"), QStringLiteral("assistant: ok")}));
        QCOMPARE(status(chatId), QStringLiteral("done"));
        // The started turn clears any held approval and the stopped flags.
        QVERIFY(!run->pendingApproval() && !run->stopped() && !run->showStopped());
        QCOMPARE(m_ctl->input(), QString());
    } else if (outcome == QLatin1String("inject")) {
        QCOMPARE(starts, 0);
        QCOMPARE(injects, 1);
        const Json body = m_account->server->requests(kPost, kInjectPath).at(0).json();
        QCOMPARE(json::textOr(body, "run_id"), QStringLiteral("r-live"));
        QCOMPARE(json::textOr(body, "message"), QStringLiteral("go"));
        // The injected message is stored at once, with the same client turn id that the inject
        // request carries.
        const ChatMessage sent = m_account->chats->byId(chatId)->messages.value(0);
        QCOMPARE(sent.content, QStringLiteral("go"));
        QCOMPARE(sent.clientTurnId, json::textOr(body, "client_turn_id"));
        QCOMPARE(m_ctl->input(), QString());
    } else if (outcome == QLatin1String("queued")) {
        QCOMPARE(starts, 0);
        // A queued turn stores no message until it is drained, but the composer is still cleared.
        QCOMPARE(run->queued(), (QueuedTurn{chatId, QStringLiteral("go")}));
        QCOMPARE(messages(chatId), QStringList());
        QCOMPARE(m_ctl->input(), QString());
    } else if (outcome == QLatin1String("queueFull")) {
        QCOMPARE(starts, 0);
        QCOMPARE(snacks.size(), 1);
        QCOMPARE(snacks.at(0).at(0).value<Notice>().text, L10nX::tr(QStringLiteral("chat_queueFull")));
        // Only one turn can wait per record: the earlier one stays, a snack explains the refusal
        // and the text stays in the composer so it is not lost.
        QCOMPARE(run->queued(), held);
        QCOMPARE(m_ctl->input(), text);
    } else {
        QCOMPARE(starts, 0);
        // A refused send changes nothing: no request, no message, the text left in place and no
        // snack.
        QCOMPARE(injects, 0);
        QCOMPARE(messages(chatId), QStringList());
        QCOMPARE(m_ctl->input(), text);
        QCOMPARE(snacks.size(), 0);
    }
}

void TestChatController::injectWhileStreaming()
{
    FakeStream *stream = startLiveTurn(QStringLiteral("first"), "r1");
    QVERIFY(stream);
    const QString chatId = activeChat();

    // A single queued answer, so the test would also see a second inject request.
    m_account->server->enqueue(kPost, kInjectPath, FakeAnswer::json(200, {{"ok", true}}));
    const QStringList images{QStringLiteral("data:image/png;base64,AAAA")};
    // Images are attached with analysis on, to show that an injected message does not take them.
    m_ctl->features()->setImageAnalysis(true);
    m_ctl->attachments()->setImages(images);
    m_ctl->setInput(QStringLiteral("also this"));
    waitTask(m_ctl->send());
    QCOMPARE(m_account->server->requests(kPost, kInjectPath).size(), 1);
    const Json body = m_account->server->requests(kPost, kInjectPath).at(0).json();
    QCOMPARE(json::textOr(body, "run_id"), QStringLiteral("r1"));
    QCOMPARE(messages(chatId), (QStringList{QStringLiteral("user: first"), QStringLiteral("user: also this")}));
    QCOMPARE(m_account->chats->byId(chatId)->messages.at(1).clientTurnId, json::textOr(body, "client_turn_id"));
    QCOMPARE(m_ctl->input(), QString());
    // Attachments stay for the next turn.
    QCOMPARE(m_ctl->attachments()->images(), images);

    // The one stream carries the answer to both messages; the injection added no second run.
    stream->write(finalFrame({{"answer", "both done"}}));
    stream->finish();
    BX_TRY_COMPARE(status(chatId), QStringLiteral("done"));
    QCOMPARE(messages(chatId).last(), QStringLiteral("assistant: both done"));
}

void TestChatController::failedInjectQueuesAndDrains()
{
    FakeStream *first = startLiveTurn(QStringLiteral("first"), "r1");
    QVERIFY(first);
    const QString chatId = activeChat();

    // ok false turns the injection into a queued turn instead of an error.
    m_account->server->setDefault(kPost, kInjectPath, FakeAnswer::json(200, {{"ok", false}}));
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);
    m_ctl->setInput(QStringLiteral("follow up"));
    waitTask(m_ctl->send());
    const ChatRun *run = m_ctl->runFor(chatId);
    // The queued text keeps its chat id; no user message is stored for it yet.
    QCOMPARE(run->queued(), (QueuedTurn{chatId, QStringLiteral("follow up")}));
    QCOMPARE(m_ctl->input(), QString());
    QCOMPARE(messages(chatId), QStringList{QStringLiteral("user: first")});

    m_ctl->setInput(QStringLiteral("one more"));
    // A second follow-up meets a full queue, which gives one snack and leaves the text in the
    // composer.
    waitTask(m_ctl->send());
    QCOMPARE(snacks.size(), 1);
    QCOMPARE(m_ctl->input(), QStringLiteral("one more"));
    QCOMPARE(run->queued()->text, QStringLiteral("follow up"));

    // A drain for the open chat takes the images attached now, never the documents: the images
    // leave with it, the documents wait for the next turn of their own.
    const QStringList images{QStringLiteral("data:image/png;base64,CCCC")};
    m_ctl->features()->setImageAnalysis(true);
    m_ctl->attachments()->setImages(images);
    m_ctl->attachments()->setDocuments({Json{{"name", "n.txt"}, {"text", "document text"}}});
    // The stream for the drained turn is queued before the first run ends, so the drain's start
    // request finds it.
    FakeStream *second = m_account->server->enqueueStream(kPost, kStreamPath);
    first->write(finalFrame({{"answer", "first done"}}));
    first->finish();
    // The drain runs when the first stream settles, without any further call from the test.
    BX_TRY_VERIFY(second->isStarted());
    QVERIFY(!run->queued());
    // The queued turn's message is stored only now, after the first answer.
    QCOMPARE(messages(chatId), (QStringList{QStringLiteral("user: first"), QStringLiteral("assistant: first done"),
                                            QStringLiteral("user: follow up")}));
    const Json body = m_account->server->requests(kPost, kStreamPath).at(1).json();
    QVERIFY(json::textOr(body, "message").endsWith(QLatin1String("follow up")));
    QCOMPARE(json::dumpText(body.at("images")), json::dumpText(json::of(images)));
    QVERIFY(!json::textOr(body, "message").contains(QLatin1String("document text")));
    QCOMPARE(m_ctl->attachments()->images(), QStringList());
    QCOMPARE(m_ctl->attachments()->documents().size(), 1);
    second->write(finalFrame({{"answer", "second done"}}));
    second->finish();
    BX_TRY_COMPARE(status(chatId), QStringLiteral("done"));
    BX_TRY_VERIFY(settled(chatId));
    QCOMPARE(messages(chatId).last(), QStringLiteral("assistant: second done"));
}

void TestChatController::sendWhileStarting()
{
    // The first feature flags never arrive: the turn waits its full capability wait while starting.
    ChatController::Timings timings = fastTimings();
    // The features load never completes, so the turn stays starting for the full 300 ms before its
    // stream request goes out.
    timings.capabilityWaitMs = 300;
    makeController(timings);
    // An empty Completion is the load that never finishes.
    m_ctl->features()->setFeaturesLoad(Completion<Json>());
    QSignalSpy snacks(m_ctl.get(), &ChatController::snackRequested);

    FakeStream *first = m_account->server->enqueueStream(kPost, kStreamPath);
    sendInBackground(QStringLiteral("first"));
    const QString chatId = activeChat();
    const ChatRun *run = m_ctl->runFor(chatId);
    // The record is already starting right after the send is spawned, and the starting turn both
    // counts as work and holds the chat.
    QVERIFY(run && run->starting());
    QVERIFY(m_ctl->anyRunWorking());
    QVERIFY(m_ctl->chatHeldByRun(chatId));

    m_ctl->setInput(QStringLiteral("second"));
    waitTask(m_ctl->send());
    // A send while the turn is starting is queued like one sent while live without a run id.
    QCOMPARE(run->queued(), (QueuedTurn{chatId, QStringLiteral("second")}));
    m_ctl->setInput(QStringLiteral("third"));
    waitTask(m_ctl->send());
    // The third send meets the full queue.
    QCOMPARE(snacks.size(), 1);
    QCOMPARE(m_ctl->input(), QStringLiteral("third"));

    BX_TRY_VERIFY(first->isStarted());
    // Once the wait ends, the stream opens, and only one start has been made.
    QVERIFY(!run->starting() && run->loop());
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 1);
    // This stream is queued before the first ends, so the drain of "second" uses it.
    FakeStream *second = m_account->server->enqueueStream(kPost, kStreamPath);
    first->write(finalFrame({{"answer", "one"}}));
    first->finish();
    BX_TRY_VERIFY(second->isStarted());
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 2);
    QCOMPARE(messages(chatId), (QStringList{QStringLiteral("user: first"), QStringLiteral("assistant: one"),
                                            QStringLiteral("user: second")}));
    second->write(finalFrame({{"answer", "two"}}));
    second->finish();
    BX_TRY_VERIFY(settled(chatId));
    // After the drained turn settles, nothing is left to start: two stream requests in all.
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 2);
}

void TestChatController::drainWaitsForAFreeRecord_data()
{
    // Each row makes the record of a background chat busy in one way, or uses a chat id the store
    // does not know.
    QTest::addColumn<QString>("busy");
    QTest::newRow("free") << QString();
    QTest::newRow("submitting an approval") << "submitting";
    QTest::newRow("starting") << "starting";
    QTest::newRow("tools running") << "toolsRunning";
    QTest::newRow("held approval") << "pendingApproval";
    QTest::newRow("chat gone") << "gone";
}

void TestChatController::drainWaitsForAFreeRecord()
{
    QFETCH(QString, busy);
    // The open chat differs from the chat that holds the queued turn, so the test can check that
    // the drain never puts the turn into the chat being viewed.
    const QString open = m_account->chats->newChat().id;
    const QString chatId = busy == QLatin1String("gone") ? QStringLiteral("no-such-chat")
                                                         : m_account->chats->newChat().id;
    m_account->chats->setActive(open);
    ChatRun &run = m_ctl->ensureRun(chatId);
    const QueuedTurn turn{chatId, QStringLiteral("queued text")};
    // The turn is queued first and then the busy state is claimed on top of it, as happens when a
    // run is busy while a turn waits.
    run.holdQueued(turn);
    if (busy == QLatin1String("submitting"))
        run.claimApproval();
    if (busy == QLatin1String("starting"))
        run.claimTurn();
    if (busy == QLatin1String("toolsRunning"))
        run.claimTools({});
    if (busy == QLatin1String("pendingApproval"))
        run.holdApproval(PendingApproval{QStringLiteral("ap"), {}});
    m_account->server->setDefault(kPost, kStreamPath, streamAnswer(finalFrame({{"answer", "ok"}})));

    // Called directly, as the controller calls it when a run frees its record.
    m_ctl->maybeDrainQueue(chatId);
    if (busy.isEmpty()) {
        // A free record hands over its queued turn at once, and the turn then runs to its answer
        // in its own chat.
        QVERIFY(!run.queued());
        BX_TRY_VERIFY(settled(chatId));
        QCOMPARE(messages(chatId), (QStringList{QStringLiteral("user: queued text"), QStringLiteral("assistant: ok")}));
        return;
    }
    // Kept until a send can take it: nothing is lost, nothing goes to another chat. The drain
    // decides within the call (a start it made would have taken the queued turn at once); the sync
    // lets what it spawned go on.
    QVERIFY(m_account->server->sync(m_account->session->network()));
    QCOMPARE(run.queued(), turn);
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 0);
    QCOMPARE(messages(open), QStringList());
    // The drain leaves a starting claim as it found it; it neither clears nor adds one.
    QCOMPARE(run.starting(), busy == QLatin1String("starting"));
}

void TestChatController::stall_data()
{
    QTest::addColumn<bool>("toolsRunning");
    QTest::newRow("silent stream") << false;
    QTest::newRow("tools running") << true;
}

void TestChatController::stall()
{
    QFETCH(bool, toolsRunning);
    ChatController::Timings timings = fastTimings();
    // The watchdog ticks every 5 ms and reads the test clock; a run counts as stalled after
    // 150'000 ms of that clock without a beat.
    timings.run.watchdogMs = 5;
    timings.run.stallMs = 150'000;
    makeController(timings);
    QSignalSpy changes(m_ctl.get(), &ChatController::runChanged);

    FakeStream *stream = startLiveTurn(QStringLiteral("go"), "r1");
    QVERIFY(stream);
    const QString chatId = activeChat();
    // ensureRun returns the live run's existing record, not a new one.
    ChatRun *run = &m_ctl->ensureRun(chatId);
    if (toolsRunning)
        run->claimTools({});

    // 149'999 ms since the say frame's beat is below the limit. The wait makes sure a tick has
    // read the moved clock before the check.
    m_clock += 149'999;
    const int reads = m_clockReads;
    BX_TRY_VERIFY(m_clockReads > reads); // a tick looked at the moved clock
    QVERIFY(!run->stalled());
    // One more millisecond makes exactly 150'000 ms, which counts as a stall.
    m_clock += 1;
    changes.clear();
    if (toolsRunning) {
        QTest::qWait(30);
        QVERIFY(!run->stalled());
        // A run busy with tools counts as alive.
        QCOMPARE(run->lastBeat(), m_clock);
        run->releaseTools();
    } else {
        BX_TRY_VERIFY(run->stalled());
        // The controller reports the stall through runChanged, carrying the chat id.
        BX_TRY_VERIFY(changes.contains(QVariantList{chatId}));
        // Any new frame counts as a beat and clears the stall flag.
        stream->write(frame("say", {{"text", "b"}}));
        BX_TRY_VERIFY(!run->stalled());
    }
    stream->write(finalFrame({{"answer", "ok"}}));
    stream->finish();
    BX_TRY_VERIFY(settled(chatId));
    // A settled run is never flagged.
    QVERIFY(!run->watchdogRunning());
    m_clock += 1'000'000;
    // No watchdog is left to tick, so no tick can mark that none flagged the run.
    waits::quiet(30);
    QVERIFY(!run->stalled());
}

void TestChatController::drainForBackgroundChat()
{
    // Chat A gets a live run and a follow-up turn that waits in its queue.
    FakeStream *first = startLiveTurn(QStringLiteral("in A"), "rA");
    QVERIFY(first);
    const QString chatA = activeChat();
    m_account->server->setDefault(kPost, kInjectPath, FakeAnswer::json(200, {{"ok", false}}));
    m_ctl->setInput(QStringLiteral("follow up A"));
    waitTask(m_ctl->send());
    QVERIFY(m_ctl->runFor(chatA)->queued());

    // The user moves to chat B and starts writing there.
    const QString chatB = m_account->chats->newChat().id;
    // The open chat posting an approval holds back its own sends only.
    m_ctl->ensureRun(chatB).claimApproval();
    // Chat B's composer holds a draft and attachments that the drain for A must not take.
    const QStringList images{QStringLiteral("data:image/png;base64,BBBB")};
    const QList<Json> docs{Json{{"name", "b.txt"}, {"text", "document of B"}}};
    m_ctl->features()->setImageAnalysis(true);
    m_ctl->attachments()->setImages(images);
    m_ctl->attachments()->setDocuments(docs);
    m_ctl->setInput(QStringLiteral("draft in B"));
    // Counting input changes shows that the drain leaves B's composer alone.
    QSignalSpy inputChanges(m_ctl.get(), &ChatController::inputChanged);

    FakeStream *second = m_account->server->enqueueStream(kPost, kStreamPath);
    first->write(finalFrame({{"answer", "A done"}}));
    first->finish();
    // A's queued turn starts when A's first run ends, although B is open and B's record is busy.
    BX_TRY_VERIFY(second->isStarted());
    const Json body = m_account->server->requests(kPost, kStreamPath).at(1).json();
    QVERIFY(!body.contains("images"));
    QVERIFY(!json::textOr(body, "message").contains(QLatin1String("document of B")));
    // The drained request belongs to chat A, with no images and no text from chat B's document.
    QCOMPARE(json::textOr(body.at("context"), "conversation_id"), chatA);
    QCOMPARE(m_ctl->input(), QStringLiteral("draft in B"));
    // The draft is not cleared, the attachments remain, and B gets no message.
    QCOMPARE(inputChanges.size(), 0);
    QCOMPARE(m_ctl->attachments()->images(), images);
    QCOMPARE(m_ctl->attachments()->documents().size(), 1);
    QCOMPARE(json::dumpText(m_ctl->attachments()->documents().at(0)), json::dumpText(docs.at(0)));
    QCOMPARE(messages(chatA).last(), QStringLiteral("user: follow up A"));
    QCOMPARE(messages(chatB), QStringList());
    QCOMPARE(activeChat(), chatB);
    second->write(finalFrame({{"answer", "follow up done"}}));
    second->finish();
    BX_TRY_VERIFY(settled(chatA));
}

void TestChatController::signOutDuringRun()
{
    // The stop path carries the run id r9.
    m_account->server->setDefault(kPost, QByteArrayLiteral("/agent/runs/r9/stop"),
                                  FakeAnswer::json(200, Json::object()));
    FakeStream *stream = startLiveTurn(QStringLiteral("go"), "r9");
    QVERIFY(stream);
    const QString chatId = activeChat();
    QVERIFY(m_account->chats->runHolds(chatId));

    // The shell drops the page when the user signs out.
    waitTask(m_account->auth->logout());
    // dispose follows the logout, as the shell drops the page on sign-out.
    m_ctl->dispose();
    // Disposing posts a stop for the live run and aborts its stream.
    BX_TRY_COMPARE(m_account->server->requests(kPost, QByteArrayLiteral("/agent/runs/r9/stop")).size(), 1);
    BX_TRY_VERIFY(stream->clientAborted());
    QVERIFY(m_account->server->sync(m_account->session->network())); // the stream's end has reached the gone page
    // The page that has gone writes nothing more: no assistant message is added, and the status
    // stays as it was.
    QCOMPARE(messages(chatId), QStringList{QStringLiteral("user: go")});
    QCOMPARE(status(chatId), QStringLiteral("running"));
    QVERIFY(!m_account->chats->runHolds(chatId));
    // A send to a page that has gone does nothing.
    m_ctl->setInput(QStringLiteral("late"));
    waitTask(m_ctl->send());
    // The late send makes no request; the one stream request is the first turn's.
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 1);
}

void TestChatController::accountChangeDuringRenewal_data()
{
    // signInAgain puts another user in place during the renewal, and inject sends into a live run
    // instead of starting a turn.
    QTest::addColumn<bool>("signInAgain");
    QTest::addColumn<bool>("inject");
    QTest::newRow("new turn, signed out") << false << false;
    QTest::newRow("new turn, signed in as another user") << true << false;
    QTest::newRow("injection, signed in as another user") << true << true;
}

void TestChatController::accountChangeDuringRenewal()
{
    QFETCH(bool, signInAgain);
    QFETCH(bool, inject);
    // A token that expires within two hours is renewed before the run starts or is written to.
    m_account->signIn(QStringLiteral("u1"), tokenWithMinutesLeft(30, QStringLiteral("u1")));
    // The renewal answer is delayed by 300 ms, which leaves time to sign out while it is in
    // flight.
    m_account->server->enqueue(kPost, QByteArrayLiteral("/api/auth/refresh"),
                               FakeAnswer::json(200, {{"access_token", "renewed"}}).delayed(300));
    m_account->server->setDefault(kPost, kStreamPath, streamAnswer(finalFrame({{"answer", "ok"}})));
    m_account->server->setDefault(kPost, kInjectPath, FakeAnswer::json(200, {{"ok", true}}));
    if (inject) {
        // A live record with a run id makes the send an injection into this chat.
        ChatRun &live = m_ctl->ensureRun(m_account->chats->newChat().id);
        live.claimTools({});
        live.learnRunId(QStringLiteral("r-live"));
    }
    sendInBackground(QStringLiteral("secret of u1"));
    const QString chatId = activeChat();
    BX_TRY_COMPARE(m_account->server->requests(kPost, QByteArrayLiteral("/api/auth/refresh")).size(), 1);
    // Only a new turn marks the record as starting; an injection leaves that flag unset.
    QCOMPARE(m_ctl->runFor(chatId)->starting(), !inject);

    waitTask(m_account->auth->logout());
    if (signInAgain)
        m_account->signIn(QStringLiteral("u2"), tokenWithMinutesLeft(600, QStringLiteral("u2")));
    // The account change ends the start even before the renewal answers.
    BX_TRY_VERIFY(!m_ctl->runFor(chatId)->starting());
    // The turn or the injection goes on once the renewal's answer is in, and would send before the sync.
    BX_TRY_VERIFY(m_account->server->requests(kPost, QByteArrayLiteral("/api/auth/refresh")).at(0).answered());
    QVERIFY(m_account->server->sync(m_account->session->network()));
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 0);
    QCOMPARE(m_account->server->requests(kPost, kInjectPath).size(), 0);
    // After the account change, nothing of the first user's text reaches the server. A new turn
    // has already stored its user message, while an injection stored none.
    QCOMPARE(messages(chatId).size(), inject ? 0 : 1);
    QVERIFY(!m_ctl->runFor(chatId)->loop());
    // The live record's tool claim is untouched, so work is still reported only in the injection
    // case.
    QCOMPARE(m_ctl->anyRunWorking(), inject);
}

void TestChatController::turnEcho_data()
{
    QTest::addColumn<bool>("echoed");
    QTest::newRow("the server holds the turn") << true;
    QTest::newRow("the server did not confirm it") << false;
}

void TestChatController::turnEcho()
{
    QFETCH(bool, echoed);
    const QString base = m_account->session->base();
    // The server_transcript feature is applied for the session's base address; the user message is
    // later expected to carry that base as its server.
    m_ctl->features()->applyFeatures(Json{{"server_transcript", 1}}, base);
    // A first turn that the server confirms and persists.
    FakeStream *first = startTurn(QStringLiteral("one"));
    QVERIFY(first);
    const QString chatId = activeChat();
    // The meta frame gives the user turn id and a complete transcript, and the final frame reports
    // the turn as persisted with its assistant turn id.
    first->write(frame("meta", {{"run_id", "r1"}, {"user_turn_id", "ut-1"}, {"transcript", "complete"}})
                 + finalFrame({{"answer", "A1"}, {"assistant_turn_id", "at-1"}, {"transcript", "persisted"}}));
    first->finish();
    BX_TRY_VERIFY(settled(chatId));
    const ChatMessage user = m_account->chats->byId(chatId)->messages.at(0);
    QCOMPARE(user.userTurnId, QStringLiteral("ut-1"));
    QCOMPARE(user.transcript, QStringLiteral("complete"));
    QCOMPARE(user.server, base);
    // A server that confirmed and persisted the turn leaves no unsent history.
    QVERIFY(!m_ctl->runFor(chatId)->historyNotSent());

    // The second turn leaves the history out.
    FakeStream *second = startTurn(QStringLiteral("two"));
    QVERIFY(second);
    const Json body = m_account->server->requests(kPost, kStreamPath).at(1).json();
    QCOMPARE(json::textOr(body, "message"), QStringLiteral("two"));
    // The follow-up names the last assistant turn as its parent and leaves out conversation_start;
    // its message is only the new text.
    QCOMPARE(json::textOr(body, "parent_turn_id"), QStringLiteral("at-1"));
    QVERIFY(!body.contains("conversation_start"));
    QByteArray meta = frame("meta", {{"run_id", "r2"}});
    // Only the echoed row gives the second user turn its id.
    if (echoed)
        meta = frame("meta", {{"run_id", "r2"}, {"user_turn_id", "ut-2"}, {"transcript", "complete"}});
    second->write(meta + finalFrame({{"answer", "A2"}}));
    second->finish();
    BX_TRY_VERIFY(settled(chatId));
    const ChatMessage again = m_account->chats->byId(chatId)->messages.at(2);
    QCOMPARE(again.content, QStringLiteral("two"));
    QCOMPARE(again.userTurnId, echoed ? std::optional<QString>(QStringLiteral("ut-2")) : std::nullopt);
    // Without the echo, the turn has no id and the run is flagged as having history the server
    // does not hold.
    QCOMPARE(m_ctl->runFor(chatId)->historyNotSent(), !echoed);
}

void TestChatController::manifestsReachTheStore()
{
    // A manifest from an earlier run, which the new turn must clear.
    m_account->sovereignty->setManifest(Json{{"egressed", true}});
    FakeStream *stream = startTurn(QStringLiteral("go"));
    QVERIFY(stream);
    const QString chatId = activeChat();
    // A new turn drops the previous run's manifest.
    BX_TRY_VERIFY(!m_account->sovereignty->manifest());
    const Json first = {{"egressed", true}, {"egress_tools", Json::array({"web_fetch"})}};
    // A sovereignty frame with an object replaces the store's manifest while the stream is still
    // open.
    stream->write(frame("sovereignty", first));
    BX_TRY_COMPARE(manifestText(), json::dumpText(first));
    QCOMPARE(m_account->sovereignty->egressTools(), QStringList{QStringLiteral("web_fetch")});
    // Only a map is a manifest; anything else is shown in the run and nothing more.
    stream->write(frame("sovereignty", Json("no map")) + frame("say", {{"text", "x"}}));
    // Three events: both sovereignty frames and the say frame, since startTurn wrote no frames of
    // its own.
    BX_TRY_COMPARE(m_ctl->runFor(chatId)->events().size(), 3);
    QCOMPARE(manifestText(), json::dumpText(first));
    // The answer's manifest replaces it; a wrongly typed key reads as unknown, never as a failure.
    const Json last = {{"model_local", "yes"}, {"egressed", false}};
    // The final frame's manifest replaces the one from the stream.
    stream->write(finalFrame({{"answer", "done"}, {"sovereignty", last}}));
    stream->finish();
    BX_TRY_VERIFY(settled(chatId));
    QCOMPARE(manifestText(), json::dumpText(last));
    // model_local holds a string where a boolean is expected, so it reads as unknown, while
    // egressed is read as false.
    QCOMPARE(m_account->sovereignty->modelLocal(), std::nullopt);
    QCOMPARE(m_account->sovereignty->egressed(), std::optional<bool>(false));
}

void TestChatController::loneSurrogateInTheAnswer()
{
    // Half of a UTF-16 pair, escaped: valid JSON, which no UTF-8 text can hold.
    FakeStream *stream = startTurn(QStringLiteral("go"));
    QVERIFY(stream);
    const QString chatId = activeChat();
    // Both escapes are lone surrogates, one in an event and one in the answer.
    stream->write(QByteArray("event: say\ndata: {\"text\":\"thinking \\udc00\"}\n\n"
                             "event: final\ndata: {\"answer\":\"smile \\ud83d here\"}\n\n"));
    stream->finish();
    BX_TRY_VERIFY(settled(chatId));
    // The lone surrogate in the answer becomes U+FFFD, and the turn still settles as done.
    QCOMPARE(messages(chatId).last(), QStringLiteral("assistant: smile \uFFFD here"));
    QCOMPARE(status(chatId), std::optional<QString>(QStringLiteral("done")));
    const ChatRun *run = m_ctl->runFor(chatId);
    const bool said = std::any_of(run->events().begin(), run->events().end(),
                                  [](const LoopEvent &e) { return e.text() == QStringLiteral("thinking \uFFFD"); });
    QVERIFY(said);
}

void TestChatController::writtenFiles()
{
    const QString chatId = QStringLiteral("c1");
    QSignalSpy changes(m_ctl.get(), &ChatController::filesChanged);
    // 51 writes to a list capped at 50 drop the oldest entry, f0, so f1 comes first; every write
    // emits filesChanged, 51 signals in all.
    for (int i = 0; i < 51; ++i)
        m_ctl->writtenFiles().recordWrittenFile(chatId, QStringLiteral("write_file"),
                                                Json{{"path", json::toStd(QStringLiteral("f%1").arg(i))},
                                                     {"content", "x"}});
    QList<WrittenFile> files = m_ctl->files(chatId);
    QCOMPARE(files.size(), 50);
    QCOMPARE(files.first().path, QStringLiteral("f1"));
    QCOMPARE(changes.size(), 51);

    // Written again: moved to the end with its new preview.
    m_ctl->writtenFiles().recordWrittenFile(chatId, QStringLiteral("apply_patch"),
                                            Json{{"file_path", "f5"}, {"content", "new"}});
    files = m_ctl->files(chatId);
    QCOMPARE(files.size(), 50);
    QCOMPARE(files.last(),
             (WrittenFile{QStringLiteral("f5"), QStringLiteral("apply_patch"), QStringLiteral("new"), std::nullopt}));
    QCOMPARE(files.count(
                 WrittenFile{QStringLiteral("f5"), QStringLiteral("write_file"), QStringLiteral("x"), std::nullopt}),
             0);

    // Not recorded: a tool that writes nothing, a call without a path.
    m_ctl->writtenFiles().recordWrittenFile(chatId, QStringLiteral("read_file"), Json{{"path", "r"}});
    m_ctl->writtenFiles().recordWrittenFile(chatId, QStringLiteral("write_file"), Json{{"path", ""}});
    m_ctl->writtenFiles().recordWrittenFile(chatId, QStringLiteral("write_file"), Json{{"content", "no path"}});
    // The list is unchanged by those three calls.
    QCOMPARE(m_ctl->files(chatId), files);

    // A long text is previewed by its head; content that is no text gives no preview.
    const QString other = QStringLiteral("c2");
    // A 20'001-character text is cut to ChatController::maxPreviewUnits for its preview.
    m_ctl->writtenFiles().recordWrittenFile(other, QStringLiteral("create_file"),
                                            Json{{"path", "long"},
                                                 {"content", json::toStd(QString(20'001, QLatin1Char('y')))}});
    // A numeric path is stored as its text, "7", and an array as content gives no preview.
    m_ctl->writtenFiles().recordWrittenFile(other, QStringLiteral("save_file"), Json{{"path", 7}, {"content", {1, 2}}});
    const QList<WrittenFile> two = m_ctl->files(other);
    QCOMPARE(two.size(), 2);
    QCOMPARE(two.at(0).preview->size(), ChatController::maxPreviewUnits);
    QCOMPARE(two.at(1).path, QStringLiteral("7"));
    QVERIFY(!two.at(1).preview);
}

void TestChatController::documentLinksFromAnswer()
{
    const QString chatId = m_account->chats->newChat().id;
    // The list is filled exactly to its cap before the answer arrives.
    for (int i = 0; i < ChatController::maxWrittenFiles; ++i)
        m_ctl->writtenFiles().recordWrittenFile(chatId, QStringLiteral("write_file"),
                                                Json{{"path", json::toStd(QStringLiteral("f%1").arg(i))}});
    // The answer holds three artifact links, one of them with an absolute address.
    const QString answer = QStringLiteral(
        "See [the report](/api/artifacts/s1/report.pdf) and "
        "[again](http://box/api/artifacts/s2/report.pdf) and [notes](/api/artifacts/s1/notes.md).");
    m_account->server->setDefault(kPost, kStreamPath, streamAnswer(finalFrame({{"answer", json::toStd(answer)}})));
    m_ctl->setInput(QStringLiteral("write it"));
    waitTask(m_ctl->send());
    const QList<WrittenFile> files = m_ctl->files(chatId);
    // Links from answers never push written files out.
    QCOMPARE(files.size(), ChatController::maxWrittenFiles + 2);
    QCOMPARE(files.first().path, QStringLiteral("f0"));
    const QList<artifact_link::ArtifactLink> links = artifact_link::scanArtifactLinks(answer);
    // Entries from links are recorded under the create_document tool, with the link's name as
    // their path and its href.
    QCOMPARE(files.at(files.size() - 2).tool, QStringLiteral("create_document"));
    QCOMPARE(files.at(files.size() - 2).path, links.at(0).name);
    QCOMPARE(files.at(files.size() - 2).href, links.at(0).href);
    QCOMPARE(files.last().path, links.at(1).name);
}

// Runs the tests under a QCoreApplication without a GUI; the event loop it provides drives the
// streams, timers and coroutines.
QTEST_GUILESS_MAIN(TestChatController)
#include "tst_chat_controller.moc"
