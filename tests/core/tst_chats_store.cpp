/*
 * Drives ChatStore through its public calls against a preferences store that is installed fresh in
 * a temporary folder for every test, then checks what the store loads, keeps in memory, writes
 * back and signals. Helpers build stored histories as JSON text, read keys and files back, and
 * record every signal in order, so a test can compare the exact sequence. Writes land under the
 * key of the loaded account, so most tests call loadFor first. Tests that swap in their own
 * IniPrefs or RecordingPrefs install it before creating the store. Timing tests start loads
 * without waiting and change the store meanwhile, to check that stale or interrupted loads write
 * nothing wrong.
 */
#include "core/prefs.h"
#include "core/state/chats.h"
#include "deep_json.h"
#include "file_size_limit.h"

#include "run_task.h"
#include "waits.h"
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>

namespace {

// The preferences store that helpers read and write through. Tests that install their own IniPrefs
// make this return that one, which the cast in fullDiskKeepsTheLastGoodHistory relies on.
Prefs &prefsStore()
{
    return prefs::store();
}

// An empty optional means the key is absent. Tests keep that apart from a key holding an empty
// string, as in the "empty text" and "own key empty" rows.
std::optional<QString> stored(const QString &key)
{
    return prefsStore().getString(key);
}

// Blocks until the load coroutine finishes, so the store's list, account and signals are settled
// when it returns. Tests that must act mid-load call loadFor directly instead.
void load(ChatStore &store, const QString &account)
{
    waitTask(store.loadFor(account));
}

// A stored conversation with the given id, time and number of messages.
Json conversationJson(const QString &id, qint64 updatedAt, int messages = 1)
{
    Conversation c;
    c.id = id;
    c.title = QStringLiteral("chat ") + id;
    c.updatedAt = updatedAt;
    for (int i = 0; i < messages; ++i) {
        ChatMessage m;
        // Roles alternate, starting with user at index 0.
        m.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
        m.content = QStringLiteral("message %1 of %2").arg(i).arg(id);
        // Message times run up to just before updatedAt: with updatedAt 10 and 3 messages, the
        // times are 7, 8 and 9.
        m.at = updatedAt - messages + i;
        c.messages << m;
    }
    return c.toJson();
}

// Puts the given values into one JSON array in order, so a test can mix conversation objects with
// numbers, strings or nulls to make some entries unreadable.
QString historyText(std::initializer_list<Json> conversations)
{
    Json list = Json::array();
    for (const Json &c : conversations)
        list.push_back(c);
    return json::dumpText(list);
}

// Ids in the store's own list order, which tests use to check sorting and where new chats land.
QStringList ids(const ChatStore &store)
{
    QStringList out;
    for (const Conversation &c : store.conversations())
        out << c.id;
    return out;
}

// Returns empty bytes when the file cannot be opened, so a missing file and an empty one compare
// the same.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The real store, noting where the histories it is handed are made.
class RecordingPrefs : public IniPrefs {
public:
    using IniPrefs::IniPrefs;
    // Counts direct whole-text writes of chat histories, recognised by the key prefix.
    // savedOffTheUiThread expects none of these, because histories are to go through
    // setStringLater.
    void setString(const QString &key, const QString &value) override
    {
        if (key.startsWith(QLatin1String("bx_chats_v1::")))
            ++wholeTextSaves;
        IniPrefs::setString(key, value);
    }
    // Wraps the producer so that each time the writer runs it, the run is counted. If it runs on
    // the thread that built this object, it is also counted as made on the UI thread. The text
    // itself still comes from the original producer.
    void setStringLater(const QString &key, Utf8Producer produce) override
    {
        IniPrefs::setStringLater(key, [this, produce = std::move(produce)] {
            if (QThread::currentThread() == uiThread)
                ++madeOnUiThread;
            ++made;
            return produce();
        });
    }
    // Captured at construction, which happens on the test's thread; that thread is taken here as
    // the UI thread.
    QThread *uiThread = QThread::currentThread();
    // Atomic because the producer may run on the writer's thread while the test reads the counts.
    std::atomic<int> made{0};
    std::atomic<int> madeOnUiThread{0};
    int wholeTextSaves = 0;
};

// Everything the store tells its listeners, in order: "message <chat> <row>", "status <chat>",
// "chat <chat>", "list" and "active".
class Told : public QObject {
public:
    // The connections belong to this object, so they end when it is destroyed. A Told made after a
    // load leaves that load's own signals out of said.
    explicit Told(ChatStore &store)
    {
        connect(&store, &ChatStore::messageAdded, this, [this](const QString &chatId, int row) {
            said << QStringLiteral("message %1 %2").arg(chatId).arg(row);
        });
        connect(&store, &ChatStore::statusChanged, this,
                [this](const QString &chatId) { said << QStringLiteral("status ") + chatId; });
        connect(&store, &ChatStore::chatChanged, this,
                [this](const QString &chatId) { said << QStringLiteral("chat ") + chatId; });
        connect(&store, &ChatStore::listChanged, this, [this] { said << QStringLiteral("list"); });
        connect(&store, &ChatStore::activeChanged, this, [this] { said << QStringLiteral("active"); });
    }
    qsizetype count() const { return said.size(); }

    QStringList said;
};

// The signals that a finished load or a sign-out sends: the list changed, then the active chat.
const QStringList kLoaded{QStringLiteral("list"), QStringLiteral("active")};

} // namespace

// Each slot runs between init and cleanup, with its own temporary folder and IniPrefs. Rows from
// the _data slots run the same body once each.
class TestChatStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void loadsStoredHistory_data();
    void loadsStoredHistory();
    void loadSortsAndRemembersModel();
    void loadWithoutAccount();
    void migration_data();
    void migration();
    void secondAccountDoesNotInherit();
    void failedMigrationKeepsTheMachineWideHistory();
    void signOutClearKeepsStoredData();

    void newChatAndIds();
    void eachChangeIsToldAsWhatItChanged_data();
    void eachChangeIsToldAsWhatItChanged();
    void titles_data();
    void titles();
    void titleOnlyFromANewChat();
    void addMessageToUnknownChat();
    void assuranceFields();
    void recordTurnEcho();
    void deleteChatAndProbe();
    void renameAndPin();
    void modelMemory();
    void unpinAndForgetGoneModels();
    void setStatusIsNeverSaved();
    void writtenHistoryOmitsDefaults();

    void staleLoadIsDropped();
    void signOutDuringLoad();
    void accountSwitchLosesNothing();
    void chatStartedDuringLoadIsKept();

    void savedOffTheUiThread();
    void signOutWritesTheLastState();
    void historyInTheOldIniMovesToItsFile();
    void unreadableHistoryIsNotSavedOver();
    void fullDiskKeepsTheLastGoodHistory();

private:
    // Held by pointer so init can make a new empty folder for each test function and cleanup can
    // delete it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before every test function: a new folder and a new prefs.ini, so no test sees another
// test's keys.
void TestChatStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    prefs::install(std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("prefs.ini"))));
}

void TestChatStore::cleanup()
{
    // The prefs store is uninstalled before the folder it writes into is deleted.
    prefs::install(nullptr);
    m_dir.reset();
}

// Each row gives the stored text (none means the key is absent), how many chats should load, how
// many entries should count as unreadable, and whether the original text should be copied to the
// salvage key.
void TestChatStore::loadsStoredHistory_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("unreadable");
    QTest::addColumn<bool>("salvaged");
    QTest::newRow("absent") << std::optional<QString>() << 0 << 0 << false;
    QTest::newRow("empty text") << std::optional<QString>(QString()) << 0 << 0 << false;
    // Text that is not JSON, or JSON that is not a list, loads nothing and counts no single
    // unreadable entry, but the whole text is salvaged.
    QTest::newRow("not JSON") << std::optional<QString>(QStringLiteral("[{\"id\":")) << 0 << 0 << true;
    QTest::newRow("an object") << std::optional<QString>(QStringLiteral("{\"id\":\"1\"}")) << 0 << 0 << true;
    QTest::newRow("a number") << std::optional<QString>(QStringLiteral("42")) << 0 << 0 << true;
    QTest::newRow("empty list") << std::optional<QString>(QStringLiteral("[]")) << 0 << 0 << false;
    // In this mixed list the number 7 is dropped and counted while both objects load, giving 2
    // chats, 1 unreadable, and a salvaged original.
    QTest::newRow("two objects and a number")
        << std::optional<QString>(historyText({conversationJson("1", 10), 7, conversationJson("2", 20)})) << 2 << 1
        << true;
    // A value nested too deeply to read safely makes the whole history unreadable, as malformed text.
    QTest::newRow("nested 100,000 deep") << std::optional<QString>(
        QStringLiteral(R"([{"id":"1","messages":[{"content":"a","x":%1}]}])")
            .arg(QString::fromLatin1(deepListText(100000))))
                                         << 0 << 0 << true;
    // Of four entries only the last is a conversation; the text, the empty list and the null count
    // as 3 unreadable.
    QTest::newRow("texts, lists and nulls")
        << std::optional<QString>(historyText({"x", Json::array(), nullptr, conversationJson("1", 10)})) << 1 << 3
        << true;
}

void TestChatStore::loadsStoredHistory()
{
    QFETCH(std::optional<QString>, text);
    QFETCH(int, count);
    QFETCH(int, unreadable);
    QFETCH(bool, salvaged);
    const QString key = ChatStore::chatsKeyFor(QStringLiteral("u1"));
    if (text)
        prefsStore().setString(key, *text);
    // Two log forms are expected: one with a count when some entries were unreadable, and a
    // general one when the whole text was. ignoreMessage makes the test fail if the expected
    // message is never logged.
    if (salvaged && unreadable > 0)
        QTest::ignoreMessage(
            QtDebugMsg,
            qPrintable(QStringLiteral("ChatStore: %1 conversation(s) unreadable — original salvaged").arg(unreadable)));
    else if (salvaged)
        QTest::ignoreMessage(QtDebugMsg,
                             "ChatStore: stored history unreadable — original salvaged to bx_chats_v1.salvage");
    ChatStore store;
    Told changed(store);
    // The account name has blanks and a line feed around it; the checks below expect it trimmed to
    // u1.
    load(store, QStringLiteral("  u1 \n"));
    QCOMPARE(changed.said, kLoaded);
    QCOMPARE(store.accountKey(), std::optional<QString>(QStringLiteral("u1")));
    QCOMPARE(store.conversations().size(), count);
    QCOMPARE(store.unreadableCount(), unreadable);
    // The salvage key holds the exact original text only when salvaged; otherwise it must be
    // absent.
    QCOMPARE(stored(ChatStore::salvageKey), salvaged ? text : std::nullopt);
    // The account's own key stays as it was until the next write.
    QCOMPARE(stored(key), text);
    QVERIFY(!store.isLoading());
}

void TestChatStore::loadSortsAndRemembersModel()
{
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("u1")),
                           historyText(
                               {conversationJson("a", 10), conversationJson("b", 30), conversationJson("c", 20)}));
    prefsStore().setString(ChatStore::modelKeyFor(QStringLiteral("u1")), QStringLiteral("qwen"));
    // u2 has an empty stored model, which the checks below expect to read as no model.
    prefsStore().setString(ChatStore::modelKeyFor(QStringLiteral("u2")), QString());
    ChatStore store;
    load(store, QStringLiteral("u1"));
    QCOMPARE(ids(store), QStringList({"b", "c", "a"}));
    QCOMPARE(store.activeId(), std::optional<QString>(QStringLiteral("b")));
    QCOMPARE(store.active()->title, QStringLiteral("chat b"));
    QCOMPARE(store.rememberedModel(), std::optional<QString>(QStringLiteral("qwen")));
    QCOMPARE(store.byId(QStringLiteral("c"))->messages.size(), 1);
    QCOMPARE(store.byId(QStringLiteral("zz")), std::nullopt);

    // Loading a second account on the same store replaces everything; u2 has no history key at
    // all.
    load(store, QStringLiteral("u2"));
    QVERIFY(store.conversations().isEmpty());
    QCOMPARE(store.activeId(), std::nullopt);
    QCOMPARE(store.rememberedModel(), std::nullopt); // an empty stored model is none
}

void TestChatStore::loadWithoutAccount()
{
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("u1")), historyText({conversationJson("a", 1)}));
    prefsStore().setString(ChatStore::modelKeyFor(QStringLiteral("u1")), QStringLiteral("m"));
    ChatStore store;
    load(store, QStringLiteral("u1"));
    // Made after the first load, so only the blank load's signals are recorded.
    Told changed(store);
    // An account of only blanks counts as none: the store empties while u1's keys stay untouched.
    load(store, QStringLiteral("   "));
    QCOMPARE(changed.said, kLoaded);
    QCOMPARE(store.accountKey(), std::nullopt);
    QVERIFY(store.conversations().isEmpty());
    QCOMPARE(store.activeId(), std::nullopt);
    QCOMPARE(store.rememberedModel(), std::nullopt);
    // Without an account nothing is written.
    store.newChat();
    // No history is written, not even under the key for an empty account name.
    QCOMPARE(stored(ChatStore::chatsKeyFor(QString())), std::nullopt);
    QCOMPARE(stored(ChatStore::chatsKeyFor(QStringLiteral("u1"))), historyText({conversationJson("a", 1)}));
}

// legacy is text under the machine-wide key. A row migrates only when the account's own key is
// absent and the legacy text is not empty. An own key holding an empty string counts as present
// and blocks the move.
void TestChatStore::migration_data()
{
    QTest::addColumn<std::optional<QString>>("own");
    QTest::addColumn<QString>("legacy");
    QTest::addColumn<bool>("migrates");
    const QString legacy = historyText({conversationJson("old", 5)});
    QTest::newRow("own key absent") << std::optional<QString>() << legacy << true;
    QTest::newRow("own key empty") << std::optional<QString>(QString()) << legacy << false;
    QTest::newRow("own key set") << std::optional<QString>(historyText({conversationJson("mine", 9)})) << legacy
                                 << false;
    QTest::newRow("legacy empty") << std::optional<QString>() << QString() << false;
}

void TestChatStore::migration()
{
    QFETCH(std::optional<QString>, own);
    QFETCH(QString, legacy);
    QFETCH(bool, migrates);
    const QString key = ChatStore::chatsKeyFor(QStringLiteral("u1"));
    if (own)
        prefsStore().setString(key, *own);
    prefsStore().setString(ChatStore::legacyKey, legacy);
    if (migrates)
        QTest::ignoreMessage(QtDebugMsg, "ChatStore: migrated machine-wide history to the signed-in account");
    ChatStore store;
    load(store, QStringLiteral("u1"));
    // On a move the legacy text is copied verbatim under the account and the legacy key is
    // removed; otherwise both keys keep what they had.
    if (migrates) {
        QCOMPARE(stored(key), std::optional<QString>(legacy));
        QVERIFY(!prefsStore().contains(ChatStore::legacyKey));
        QCOMPARE(ids(store), QStringList{"old"});
    } else {
        QCOMPARE(stored(key), own);
        QCOMPARE(stored(ChatStore::legacyKey), std::optional<QString>(legacy));
        QVERIFY(!ids(store).contains(QStringLiteral("old")));
    }
}

// The first account to load takes the legacy history. Because the legacy key is then gone, the
// second account starts empty and nothing is written for it.
void TestChatStore::secondAccountDoesNotInherit()
{
    prefsStore().setString(ChatStore::legacyKey, historyText({conversationJson("old", 5)}));
    ChatStore store;
    load(store, QStringLiteral("first"));
    QCOMPARE(ids(store), QStringList{"old"});
    load(store, QStringLiteral("second"));
    QVERIFY(store.conversations().isEmpty());
    QVERIFY(!prefsStore().contains(ChatStore::chatsKeyFor(QStringLiteral("second"))));
}

void TestChatStore::failedMigrationKeepsTheMachineWideHistory()
{
    // A separate prefs file, so the write hook set below affects only this test.
    auto owned = std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("full.ini")));
    IniPrefs *p = owned.get();
    prefs::install(std::move(owned));
    const QString legacy = historyText({conversationJson("old", 5)});
    p->setString(ChatStore::legacyKey, legacy);
    // Flushes so the legacy text is on disk before writes start failing.
    p->flushBlocking();
    const QString key = ChatStore::chatsKeyFor(QStringLiteral("u1"));
    // A full disk: the account's copy cannot be written.
    p->setWriteHook([key](const QString &written) { return written != key; });
    // Two warnings are expected: one for the failed write and one saying the history was not
    // moved.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not moved to the account")));
    ChatStore store;
    load(store, QStringLiteral("u1"));
    QCOMPARE(ids(store), QStringList{"old"}); // shown all the same
    QCOMPARE(stored(ChatStore::legacyKey), std::optional<QString>(legacy));
    // The disk has room again: nothing of this run is written, so the next start moves it.
    p->setWriteHook(nullptr);
    store.newChat();
    p->flushBlocking();
    QVERIFY(!p->contains(key));
    QCOMPARE(stored(ChatStore::legacyKey), std::optional<QString>(legacy));
}

void TestChatStore::signOutClearKeepsStoredData()
{
    const QString text = historyText({conversationJson("a", 1)});
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("u1")), text);
    prefsStore().setString(ChatStore::modelKeyFor(QStringLiteral("u1")), QStringLiteral("m"));
    ChatStore store;
    load(store, QStringLiteral("u1"));
    Told changed(store);
    // Sends the same list and active signals as a load. It clears memory, account, model and
    // unreadable count without touching the stored keys.
    store.signOutClear();
    QCOMPARE(changed.said, kLoaded);
    QVERIFY(store.conversations().isEmpty());
    QCOMPARE(store.activeId(), std::nullopt);
    QCOMPARE(store.accountKey(), std::nullopt);
    QCOMPARE(store.rememberedModel(), std::nullopt);
    QCOMPARE(store.unreadableCount(), 0);
    store.newChat(); // signed out: nothing is written
    QCOMPARE(stored(ChatStore::chatsKeyFor(QStringLiteral("u1"))), std::optional<QString>(text));
    QCOMPARE(stored(ChatStore::modelKeyFor(QStringLiteral("u1"))), std::optional<QString>(QStringLiteral("m")));
}

void TestChatStore::newChatAndIds()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    // Setting a model on an unknown chat id still remembers it for the account, and newChat then
    // gives that model to each new chat.
    store.setModel(QStringLiteral("none"), QStringLiteral("qwen"));
    Told changed(store);
    const qint64 before = ChatStore::nowMs();
    const Conversation a = store.newChat();
    const Conversation b = store.newChat();
    // Each newChat sends list then active, so two calls give the pair twice.
    QCOMPARE(changed.said, kLoaded + kLoaded);
    QCOMPARE(a.title, QStringLiteral("New chat"));
    QCOMPARE(a.model, std::optional<QString>(QStringLiteral("qwen")));
    QVERIFY(a.updatedAt >= before);
    QVERIFY(a.messages.isEmpty());
    QVERIFY(!a.pinned);
    // Ids are the microseconds since the epoch, and never repeat.
    QVERIFY(a.id != b.id);
    bool ok = false;
    const qint64 us = a.id.toLongLong(&ok);
    QVERIFY(ok);
    // Dividing the microsecond id by 1000 gives milliseconds, which must fall between the time
    // taken before and now. For example, an id of 5000123 reads as 5000 ms.
    QVERIFY(us / 1000 >= before && us / 1000 <= ChatStore::nowMs());
    QVERIFY(b.id.toLongLong() > us);
    // Newest first: b comes before a, and b is active.
    QCOMPARE(ids(store), QStringList({b.id, a.id}));
    QCOMPARE(store.activeId(), std::optional<QString>(b.id));
    // Persisted at once.
    const Json saved = json::parse(*stored(ChatStore::chatsKeyFor(QStringLiteral("u1"))));
    QCOMPARE(saved.size(), size_t(2));
    QCOMPARE(json::textOr(saved.at(0), "id"), b.id);
}

void TestChatStore::eachChangeIsToldAsWhatItChanged_data()
{
    QTest::addColumn<QString>("change");
    // "new" stands for the id of a chat the change made.
    QTest::addColumn<QStringList>("told");
    // Each row is a change command (an operation, then its argument) and the exact signals it
    // should send.
    const auto row = [](const char *name, const char *change, QStringList told) {
        QTest::newRow(name) << QString::fromLatin1(change) << told;
    };
    row("answer to the newest chat", "answer a", {"message a 2"});
    // c is last of a, b, c. A user turn moves it first, so after its message at row 1 the list
    // changes too.
    row("turn that moves an older chat first", "turn c", {"message c 1", "list"});
    row("answer to no chat", "answer zz", {});
    // A user turn to an unknown chat makes a chat first (list, active) and then adds its message
    // at row 0. An answer to an unknown chat does nothing.
    row("turn to no chat makes one", "turn zz", {"list", "active", "message new 0"});
    row("status", "status b", {"status b"});
    // setStatus signals even for an unknown id.
    row("status of no chat", "status zz", {"status zz"});
    row("workspace", "workspace b", {"chat b"});
    row("model", "model b", {"chat b"});
    row("rename", "rename b", {"chat b"});
    row("blank rename", "blank-rename b", {"chat b"});
    row("pin", "pin b", {"chat b"});
    // The sent turn ct-1 was added to a in the setup, so its cut changes a. ct-9 matches nothing
    // and stays silent.
    row("cut of a sent turn", "cut ct-1", {"chat a"});
    row("cut of an unknown turn", "cut ct-9", {});
    // An echo changes stored fields but sends no signal.
    row("echo of a sent turn", "echo ct-1", {});
    // b and c hold models that are not offered, so both lose them, signalled in list order b then
    // c.
    row("models gone from the offer", "unpin", {"chat b", "chat c"});
    // Forgetting the remembered model changes no chat, so nothing is signalled.
    row("remembered model gone", "forget", {});
    row("new chat", "new", {"list", "active"});
    row("another chat chosen", "activate c", {"active"});
    // Choosing the chat that is already active still signals active.
    row("the same chat chosen again", "activate a", {"active"});
    row("another chat deleted", "delete c", {"list"});
    row("the active chat deleted", "delete a", {"list", "active"});
    // With a probe that claims every chat is held by a run, deleteChat returns false and signals
    // nothing.
    row("delete while a run holds the chat", "held-delete a", {});
    row("load", "load", {"list", "active"});
    row("sign-out", "sign-out", {"list", "active"});
}

// Each change tells exactly what it changed, with the chat and the row, so that a listener
// updates only that.
void TestChatStore::eachChangeIsToldAsWhatItChanged()
{
    QFETCH(QString, change);
    QFETCH(QStringList, told);
    // b and c carry the models that the unpin and forget rows treat as gone. a is stamped now, so
    // it sorts before b at 20 and c at 10.
    Json b = conversationJson("b", 20);
    b["model"] = "gone1";
    Json c = conversationJson("c", 10);
    c["model"] = "gone2";
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("u1")),
                           historyText({conversationJson("a", ChatStore::nowMs()), b, c}));
    prefsStore().setString(ChatStore::modelKeyFor(QStringLiteral("u1")), QStringLiteral("gone1"));
    ChatStore store;
    load(store, QStringLiteral("u1"));
    // Adds the sent turn ct-1 to a, giving a two messages before the recorder starts. That is why
    // an answer to a lands at row 2.
    store.addMessageTo(QStringLiteral("a"), QStringLiteral("user"), QStringLiteral("q"), std::nullopt,
                       QStringLiteral("ct-1"));
    QCOMPARE(ids(store), QStringList({"a", "b", "c"}));

    Told changed(store);
    // section splits at the first blank: op is the first word and arg is the rest, empty when
    // there is none.
    const QString op = change.section(QLatin1Char(' '), 0, 0);
    const QString arg = change.section(QLatin1Char(' '), 1);
    if (op == QLatin1String("answer"))
        store.addMessageTo(arg, QStringLiteral("assistant"), QStringLiteral("an answer"));
    else if (op == QLatin1String("turn"))
        store.addMessageTo(arg, QStringLiteral("user"), QStringLiteral("a turn"));
    else if (op == QLatin1String("status"))
        store.setStatus(arg, QStringLiteral("running"));
    else if (op == QLatin1String("workspace"))
        store.setWorkspace(arg, QStringLiteral("/home/me/p"));
    else if (op == QLatin1String("model"))
        store.setModel(arg, QStringLiteral("qwen"));
    else if (op == QLatin1String("rename"))
        store.renameChat(arg, QStringLiteral("Plans"));
    else if (op == QLatin1String("blank-rename"))
        store.renameChat(arg, QStringLiteral("  "));
    else if (op == QLatin1String("pin"))
        store.togglePin(arg);
    else if (op == QLatin1String("cut"))
        store.recordSentCut(QStringLiteral("a"), arg, SentCut{1, 1, 10});
    else if (op == QLatin1String("echo"))
        store.recordTurnEcho(QStringLiteral("a"), arg, QStringLiteral("http://s"), QStringLiteral("complete"),
                             QStringLiteral("u-1"));
    else if (op == QLatin1String("unpin"))
        QCOMPARE(store.unpinGone({QStringLiteral("kept")}).size(), 2);
    else if (op == QLatin1String("forget"))
        store.forgetModelIfGone({QStringLiteral("kept")});
    else if (op == QLatin1String("new"))
        store.newChat();
    else if (op == QLatin1String("activate"))
        store.setActive(arg);
    else if (op == QLatin1String("delete"))
        QVERIFY(store.deleteChat(arg));
    else if (op == QLatin1String("held-delete")) {
        store.setRunProbe([](const QString &) { return true; });
        QVERIFY(!store.deleteChat(arg));
    } else if (op == QLatin1String("load"))
        load(store, QStringLiteral("u1"));
    else if (op == QLatin1String("sign-out"))
        store.signOutClear();
    else
        QFAIL(qPrintable(change));

    // made is the first id unless the list is empty or still starts with a. Only rows whose
    // expected list contains new depend on it.
    const QString made = ids(store).isEmpty() || ids(store).first() == QLatin1String("a") ? QString()
                                                                                          : ids(store).first();
    // The word boundaries limit the replacement to the whole word new.
    told.replaceInStrings(QRegularExpression(QStringLiteral("\\bnew\\b")), made);
    QCOMPARE(changed.said, told);
}

void TestChatStore::titles_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("title");
    // Titles keep at most 48 UTF-16 units of the first user message and end in an ellipsis when
    // cut.
    const QString x48 = QString(48, QLatin1Char('x'));
    QTest::newRow("48 units") << x48 << x48;
    QTest::newRow("49 units") << x48 + QStringLiteral("y") << x48 + QStringLiteral("…");
    QTest::newRow("60 units") << QString(60, QLatin1Char('z')) << QString(48, QLatin1Char('z')) + QStringLiteral("…");
    // 47 a's followed by an emoji of two UTF-16 units: the pair would span units 48 and 49, so the
    // whole emoji is dropped and the title is 47 a's plus the ellipsis.
    QTest::newRow("emoji across the cut") << QString(47, QLatin1Char('a')) + QStringLiteral("\U0001F642tail")
                                          << QString(47, QLatin1Char('a')) + QStringLiteral("…");
    // 46 a's plus the two-unit emoji fill exactly 48 units, so the emoji stays before the
    // ellipsis.
    QTest::newRow("emoji ending at the cut") << QString(46, QLatin1Char('a')) + QStringLiteral("\U0001F642tail")
                                             << QString(46, QLatin1Char('a')) + QStringLiteral("\U0001F642…");
    // Blanks are trimmed at both ends and each line feed becomes one blank, so the double feed
    // leaves two blanks between the last words.
    QTest::newRow("trimmed, line feeds as blanks") << QStringLiteral("  fix\nthe\n\nbuild \n") << "fix the  build";
    // Content of only blanks leaves the default title.
    QTest::newRow("only blanks") << QStringLiteral("  \n ") << "New chat";
}

void TestChatStore::titles()
{
    QFETCH(QString, content);
    QFETCH(QString, title);
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    store.addMessageTo(id, QStringLiteral("user"), content);
    QCOMPARE(store.byId(id)->title, title);
    // The message keeps the untouched content; only the title is shortened.
    QCOMPARE(store.byId(id)->messages.last().content, content);
}

void TestChatStore::titleOnlyFromANewChat()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    // The title comes from the first user message. An answer, a later user message, or a user
    // message after a rename leaves the title as it is.
    store.addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("welcome"));
    QCOMPARE(store.byId(id)->title, QStringLiteral("New chat"));
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("first"));
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("second"));
    QCOMPARE(store.byId(id)->title, QStringLiteral("first"));
    store.renameChat(id, QStringLiteral("Mine"));
    const QString other = store.newChat().id;
    store.renameChat(other, QStringLiteral("Renamed"));
    store.addMessageTo(other, QStringLiteral("user"), QStringLiteral("text"));
    QCOMPARE(store.byId(other)->title, QStringLiteral("Renamed"));
}

void TestChatStore::addMessageToUnknownChat()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    Told changed(store);
    // An assistant message to an unknown chat is dropped silently.
    store.addMessageTo(QStringLiteral("missing"), QStringLiteral("assistant"), QStringLiteral("hi"));
    QCOMPARE(changed.count(), 0);
    QVERIFY(store.conversations().isEmpty());

    // A user message with a client turn id to an unknown chat makes a new chat under a fresh id
    // rather than the given one, and that chat becomes active.
    store.addMessageTo(QStringLiteral("missing"), QStringLiteral("user"), QStringLiteral("hello"), std::nullopt,
                       QStringLiteral("ct-1"));
    QCOMPARE(store.conversations().size(), 1);
    const Conversation c = store.conversations().first();
    QVERIFY(c.id != QLatin1String("missing"));
    QCOMPARE(store.activeId(), std::optional<QString>(c.id));
    QCOMPARE(c.title, QStringLiteral("hello"));
    QCOMPARE(c.messages.size(), 1);
    QCOMPARE(c.messages.first().clientTurnId, std::optional<QString>(QStringLiteral("ct-1")));
    // The new chat, then the message.
    QCOMPARE(changed.said, (QStringList{"list", "active", QStringLiteral("message %1 0").arg(c.id)}));
}

void TestChatStore::assuranceFields()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    FinalPayload a;
    // An empty verdict is expected to read back as none, while an empty mentor model is kept as an
    // empty string.
    a.verdict = QString();
    a.modelUsed = QStringLiteral("big");
    a.mentorConsulted = true;
    a.mentorModel = QString();
    a.confidence = 0.75;
    a.assistantTurnId = QStringLiteral("a-1");
    a.transcript = QStringLiteral("persisted");
    const QStringList images{QStringLiteral("data:image/png;base64,AA==")};
    // The same payload is given to an answer and to a user message; the checks show which fields
    // each role keeps.
    store.addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("answer"), a, QStringLiteral("ct-x"), images);
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("q"), a, QStringLiteral("ct-2"));
    const QList<ChatMessage> msgs = store.byId(id)->messages;
    const ChatMessage &ans = msgs.at(0);
    QCOMPARE(ans.verdict, std::nullopt);
    QCOMPARE(ans.modelUsed, std::optional<QString>(QStringLiteral("big")));
    QVERIFY(ans.mentorConsulted);
    QCOMPARE(ans.mentorModel, std::optional<QString>(QString()));
    QCOMPARE(ans.confidence, std::optional<double>(0.75));
    QCOMPARE(ans.assistantTurnId, std::optional<QString>(QStringLiteral("a-1")));
    QCOMPARE(ans.transcript, std::optional<QString>(QStringLiteral("persisted")));
    QCOMPARE(ans.clientTurnId, std::nullopt); // only user messages carry one
    QCOMPARE(ans.images, std::optional<QStringList>(images));
    QCOMPARE(ans.userTurnId, std::nullopt);
    QCOMPARE(ans.server, std::nullopt);
    const ChatMessage &user = msgs.at(1);
    QCOMPARE(user.clientTurnId, std::optional<QString>(QStringLiteral("ct-2")));
    QCOMPARE(user.assistantTurnId, std::nullopt); // only answers carry these
    QCOMPARE(user.transcript, std::nullopt);
    // mentorConsulted is kept on the user message too, unlike the answer-only ids.
    QVERIFY(user.mentorConsulted);
    QVERIFY(user.at >= ans.at);

    // What was stored reads back the same.
    ChatStore again;
    load(again, QStringLiteral("u1"));
    QCOMPARE(again.byId(id)->messages, msgs);
}

void TestChatStore::recordTurnEcho()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("a"), std::nullopt, QStringLiteral("ct-1"));
    store.addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("b"));
    // Two user messages share ct-1. The echo is expected on the later one at index 2, not the
    // first.
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("c"), std::nullopt, QStringLiteral("ct-1"));
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("d"), std::nullopt, QStringLiteral("ct-2"));
    Told changed(store);
    store.recordTurnEcho(id, QStringLiteral("ct-1"), QStringLiteral("http://s"), QStringLiteral("complete"),
                         QStringLiteral("u-9"));
    QCOMPARE(changed.count(), 0);
    const QList<ChatMessage> msgs = store.byId(id)->messages;
    QCOMPARE(msgs.at(0).userTurnId, std::nullopt);
    QCOMPARE(msgs.at(2).userTurnId, std::optional<QString>(QStringLiteral("u-9")));
    QCOMPARE(msgs.at(2).server, std::optional<QString>(QStringLiteral("http://s")));
    QCOMPARE(msgs.at(2).transcript, std::optional<QString>(QStringLiteral("complete")));
    QCOMPARE(msgs.at(3).userTurnId, std::nullopt);
    ChatStore again;
    load(again, QStringLiteral("u1"));
    QCOMPARE(again.byId(id)->messages.at(2).userTurnId, std::optional<QString>(QStringLiteral("u-9")));

    // Unknown chat or turn: nothing changes.
    const QString before = *stored(ChatStore::chatsKeyFor(QStringLiteral("u1")));
    store.recordTurnEcho(id, QStringLiteral("ct-none"), QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("x"));
    store.recordTurnEcho(QStringLiteral("nope"), QStringLiteral("ct-1"), {}, {}, {});
    QCOMPARE(*stored(ChatStore::chatsKeyFor(QStringLiteral("u1"))), before);
}

void TestChatStore::deleteChatAndProbe()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString a = store.newChat().id;
    const QString b = store.newChat().id;
    const QString c = store.newChat().id; // active, newest
    QVERIFY(!store.runHolds(a));

    // setRunProbe returns a handle. Clearing the older handle must leave the newer probe in force.
    const int oldProbe = store.setRunProbe([](const QString &) { return false; });
    const int probe = store.setRunProbe([c](const QString &id) { return id == c; });
    store.clearRunProbe(oldProbe); // an older page going away leaves the newer probe
    QVERIFY(store.runHolds(c));
    Told changed(store);
    // The probe claims c, so the delete is refused with no signal and the list stays at three.
    QVERIFY(!store.deleteChat(c));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store.conversations().size(), 3);

    store.clearRunProbe(probe);
    QVERIFY(!store.runHolds(c));
    QVERIFY(store.deleteChat(c));
    // Deleting the active, newest chat makes the next one in the list, b, active.
    QCOMPARE(store.activeId(), std::optional<QString>(b));
    // Deleting an unknown id still reports success and signals the list, though nothing is
    // removed.
    QVERIFY(store.deleteChat(QStringLiteral("unknown")));
    store.setActive(a);
    QVERIFY(store.deleteChat(b));
    QCOMPARE(store.activeId(), std::optional<QString>(a)); // not the active one: stays
    QVERIFY(store.deleteChat(a));
    QCOMPARE(store.activeId(), std::nullopt);
    // Each delete tells the list, and the active chat too when it was the one deleted.
    QCOMPARE(changed.said, (QStringList{"list", "active", "list", "active", "list", "list", "active"}));
    // After all three deletes the stored history is an empty JSON list, not an absent key.
    QCOMPARE(*stored(ChatStore::chatsKeyFor(QStringLiteral("u1"))), QStringLiteral("[]"));
    store.setActive(std::nullopt);
    QCOMPARE(store.active(), std::nullopt);
}

void TestChatStore::renameAndPin()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    Told changed(store);
    // Renames are trimmed. A blank rename keeps the old title yet still signals, and so does a
    // rename of an unknown id.
    store.renameChat(id, QStringLiteral("  Plans \n"));
    QCOMPARE(store.byId(id)->title, QStringLiteral("Plans"));
    store.renameChat(id, QStringLiteral("   "));
    QCOMPARE(store.byId(id)->title, QStringLiteral("Plans"));
    store.renameChat(QStringLiteral("unknown"), QStringLiteral("x"));
    QCOMPARE(changed.said, (QStringList{"chat " + id, "chat " + id, "chat unknown"}));
    store.togglePin(id);
    QVERIFY(store.byId(id)->pinned);
    store.togglePin(QStringLiteral("unknown"));
    QCOMPARE(changed.said.mid(3), (QStringList{"chat " + id, "chat unknown"}));
    // A fresh store reloading the account sees both the rename and the pin.
    ChatStore again;
    load(again, QStringLiteral("u1"));
    QCOMPARE(again.byId(id)->title, QStringLiteral("Plans"));
    QVERIFY(again.byId(id)->pinned);
    store.togglePin(id);
    QVERIFY(!store.byId(id)->pinned);
}

void TestChatStore::modelMemory()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    const QString modelKey = ChatStore::modelKeyFor(QStringLiteral("u1"));
    // Setting a chat's model also remembers it for the account, writing the model key, and new
    // chats start with it.
    store.setModel(id, QStringLiteral("qwen"));
    QCOMPARE(store.byId(id)->model, std::optional<QString>(QStringLiteral("qwen")));
    QCOMPARE(store.rememberedModel(), std::optional<QString>(QStringLiteral("qwen")));
    QCOMPARE(stored(modelKey), std::optional<QString>(QStringLiteral("qwen")));
    QCOMPARE(store.newChat().model, std::optional<QString>(QStringLiteral("qwen")));

    // An empty model is kept on the chat but forgotten for the account.
    store.setModel(id, QString());
    QCOMPARE(store.byId(id)->model, std::optional<QString>(QString()));
    QCOMPARE(store.rememberedModel(), std::nullopt);
    QVERIFY(!prefsStore().contains(modelKey));

    // An unknown chat id still updates the remembered model.
    store.setModel(QStringLiteral("unknown"), QStringLiteral("llama"));
    QCOMPARE(stored(modelKey), std::optional<QString>(QStringLiteral("llama")));
    // nullopt clears the chat's model and the remembered one, removing the key.
    store.setModel(id, std::nullopt);
    QCOMPARE(store.byId(id)->model, std::nullopt);
    QVERIFY(!prefsStore().contains(modelKey));

    // The remembered model comes back with the account.
    store.setModel(id, QStringLiteral("mistral"));
    ChatStore again;
    load(again, QStringLiteral("u1"));
    QCOMPARE(again.rememberedModel(), std::optional<QString>(QStringLiteral("mistral")));
}

void TestChatStore::unpinAndForgetGoneModels()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString a = store.newChat().id;
    const QString b = store.newChat().id;
    const QString c = store.newChat().id;
    const QString d = store.newChat().id;
    store.setModel(a, QStringLiteral("gone1"));
    store.setModel(b, QStringLiteral("kept"));
    store.setModel(c, QStringLiteral("gone2"));
    store.setModel(d, QString());                                 // empty: never cleared
    store.setModel(QStringLiteral("x"), QStringLiteral("gone1")); // remembered

    Told changed(store);
    const QStringList offered{QStringLiteral("kept")};
    // Only chats whose model is set, non-empty and not offered are cleared; each is returned as
    // its id with the old model.
    const auto cleared = store.unpinGone(offered);
    // List order is newest first: c, then a.
    QCOMPARE(cleared, (QList<std::pair<QString, QString>>{{c, QStringLiteral("gone2")}, {a, QStringLiteral("gone1")}}));
    QCOMPARE(store.byId(a)->model, std::nullopt);
    QCOMPARE(store.byId(b)->model, std::optional<QString>(QStringLiteral("kept")));
    QCOMPARE(store.byId(d)->model, std::optional<QString>(QString()));
    QCOMPARE(changed.said, (QStringList{"chat " + c, "chat " + a}));
    // A second call finds nothing left to clear and sends no signal.
    QVERIFY(store.unpinGone(offered).isEmpty());
    QCOMPARE(changed.count(), 2);

    // No chat shows the remembered model: forgetting it changes none of them.
    store.forgetModelIfGone({QStringLiteral("gone1")});
    QCOMPARE(store.rememberedModel(), std::optional<QString>(QStringLiteral("gone1")));
    // With kept offered and gone1 not, the remembered model is dropped and its key removed, with
    // no chat signal.
    store.forgetModelIfGone(offered);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(store.rememberedModel(), std::nullopt);
    QVERIFY(!prefsStore().contains(ChatStore::modelKeyFor(QStringLiteral("u1"))));
}

void TestChatStore::setStatusIsNeverSaved()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    const QString before = *stored(ChatStore::chatsKeyFor(QStringLiteral("u1")));
    Told changed(store);
    store.setStatus(id, QStringLiteral("running"));
    store.setStatus(QStringLiteral("unknown"), QStringLiteral("done"));
    QCOMPARE(changed.said, (QStringList{"status " + id, "status unknown"}));
    QCOMPARE(store.byId(id)->status, std::optional<QString>(QStringLiteral("running")));
    QCOMPARE(*stored(ChatStore::chatsKeyFor(QStringLiteral("u1"))), before);
    // The workspace change writes the chat again. The reload shows the status was left out of that
    // write while the workspace was kept.
    store.setWorkspace(id, QStringLiteral("/home/me/p"));
    ChatStore again;
    load(again, QStringLiteral("u1"));
    QCOMPARE(again.byId(id)->status, std::nullopt);
    QCOMPARE(again.byId(id)->workspace, std::optional<QString>(QStringLiteral("/home/me/p")));
}

void TestChatStore::writtenHistoryOmitsDefaults()
{
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    // Every call here leaves a field at its default: empty images, an empty payload, a pin toggled
    // twice, and no workspace.
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("q"), std::nullopt, std::nullopt, QStringList());
    store.addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("a"), FinalPayload{});
    store.togglePin(id);
    store.togglePin(id);
    store.setWorkspace(id, std::nullopt);
    const QString text = *stored(ChatStore::chatsKeyFor(QStringLiteral("u1")));
    // None of these substrings may appear; "null" rules out any optional written as JSON null.
    for (const char *bad : {"\"pinned\":false", "\"mentor_consulted\":false", "\"images\":[]", "null", "\"workspace\"",
                            "\"status\"", "\"model\""})
        QVERIFY2(!text.contains(QLatin1String(bad)), bad);
}

void TestChatStore::staleLoadIsDropped()
{
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("a")), historyText({conversationJson("from-a", 1)}));
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("b")), historyText({conversationJson("from-b", 2)}));
    ChatStore store;
    Told changed(store);
    // Loads for a and b run at once. Awaiting b first and then a checks that the older load,
    // finishing last, changes nothing.
    auto first = store.loadFor(QStringLiteral("a"));
    QVERIFY(store.isLoading());
    auto second = store.loadFor(QStringLiteral("b"));
    waitTask(std::move(second));
    waitTask(std::move(first));
    waits::settle(); // what the first load still queued
    QCOMPARE(ids(store), QStringList{"from-b"});
    QCOMPARE(store.accountKey(), std::optional<QString>(QStringLiteral("b")));
    // Only one list and active pair is heard, from the load for b.
    QCOMPARE(changed.said, kLoaded);
    QVERIFY(!store.isLoading());
}

void TestChatStore::signOutDuringLoad()
{
    // The trailing 5 is an unreadable entry, so a load that was applied would leave a nonzero
    // unreadable count; the check below expects 0.
    const QString text = historyText({conversationJson("x", 1), 5});
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("a")), text);
    ChatStore store;
    auto loading = store.loadFor(QStringLiteral("a"));
    // Sign-out while the load runs: once the load finishes it is expected to apply nothing, and
    // the stored text stays as it was.
    store.signOutClear();
    waitTask(std::move(loading));
    QVERIFY(store.conversations().isEmpty());
    QCOMPARE(store.accountKey(), std::nullopt);
    QCOMPARE(store.unreadableCount(), 0);
    QVERIFY(!store.isLoading());
    QCOMPARE(stored(ChatStore::chatsKeyFor(QStringLiteral("a"))), std::optional<QString>(text));
}

void TestChatStore::accountSwitchLosesNothing()
{
    // b's stored chats have 3 and 2 messages, checked after the switch.
    const QString bText = historyText({conversationJson("b1", 100, 3), conversationJson("b2", 90, 2)});
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("b")), bText);
    ChatStore store;
    load(store, QStringLiteral("a"));
    const QString chatA = store.newChat().id;
    store.addMessageTo(chatA, QStringLiteral("user"), QStringLiteral("kept under a"));
    const QString aText = *stored(ChatStore::chatsKeyFor(QStringLiteral("a")));

    // The switch to b: while b's history is read, changes that would write must not put a's list or
    // an empty list under either key.
    auto loading = store.loadFor(QStringLiteral("b"));
    QVERIFY(store.isLoading());
    // Changes made mid-switch, to a chat of a and to b's chats by id, must not write either key.
    store.addMessageTo(chatA, QStringLiteral("assistant"), QStringLiteral("late answer for a"));
    store.setWorkspace(chatA, QStringLiteral("/w"));
    store.togglePin(QStringLiteral("b1"));
    store.deleteChat(QStringLiteral("b2"));
    QCOMPARE(stored(ChatStore::chatsKeyFor(QStringLiteral("b"))), std::optional<QString>(bText));
    QCOMPARE(stored(ChatStore::chatsKeyFor(QStringLiteral("a"))), std::optional<QString>(aText));
    waitTask(std::move(loading));

    QCOMPARE(ids(store), QStringList({"b1", "b2"}));
    QCOMPARE(store.byId(QStringLiteral("b1"))->messages.size(), 3);
    QCOMPARE(stored(ChatStore::chatsKeyFor(QStringLiteral("a"))), std::optional<QString>(aText));
    // The next change writes b's whole list under b.
    store.togglePin(QStringLiteral("b2"));
    const Json saved = json::parse(*stored(ChatStore::chatsKeyFor(QStringLiteral("b"))));
    QCOMPARE(saved.size(), size_t(2));
    QCOMPARE(saved.at(0).at("messages").size(), size_t(3));

    // And back to a: its chat is there whole.
    load(store, QStringLiteral("a"));
    QCOMPARE(ids(store), QStringList{chatA});
    QCOMPARE(store.byId(chatA)->messages.size(), 1);
}

void TestChatStore::chatStartedDuringLoadIsKept()
{
    prefsStore().setString(ChatStore::chatsKeyFor(QStringLiteral("a")), historyText({conversationJson("old", 1)}));
    ChatStore store;
    auto loading = store.loadFor(QStringLiteral("a"));
    // A message typed during the load makes a new chat that is not written yet. After the load it
    // sits first beside old, is active, and both are saved.
    store.addMessageTo(QStringLiteral("none"), QStringLiteral("user"), QStringLiteral("typed early"));
    QCOMPARE(stored(ChatStore::chatsKeyFor(QStringLiteral("a"))),
             std::optional<QString>(historyText({conversationJson("old", 1)})));
    waitTask(std::move(loading));
    QCOMPARE(store.conversations().size(), 2);
    QCOMPARE(store.conversations().first().title, QStringLiteral("typed early"));
    QCOMPARE(store.activeId(), std::optional<QString>(store.conversations().first().id));
    const Json saved = json::parse(*stored(ChatStore::chatsKeyFor(QStringLiteral("a"))));
    QCOMPARE(saved.size(), size_t(2));
}

void TestChatStore::savedOffTheUiThread()
{
    auto owned = std::make_unique<RecordingPrefs>(m_dir->filePath(QStringLiteral("rec.ini")));
    RecordingPrefs *rec = owned.get();
    prefs::install(std::move(owned));
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    Told changed(store);
    // Twenty messages and a pin make 21 changes, each heard as one signal.
    for (int i = 0; i < 20; ++i)
        store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("m%1").arg(i));
    store.togglePin(id);
    QCOMPARE(changed.count(), 21); // heard at once, as before
    // Waits for the writer, so the counters and the file are final.
    prefs::flushBlocking();

    // The test requires no whole-text setString for histories, no producer run on the test thread,
    // and at least one run in all, so several changes may share fewer writes.
    QCOMPARE(rec->wholeTextSaves, 0);
    QCOMPARE(rec->madeOnUiThread.load(), 0);
    QVERIFY(rec->made.load() >= 1);
    // The file under the key holds exactly serializeUtf8 of the final list.
    QCOMPARE(fileBytes(rec->valueFilePath(ChatStore::chatsKeyFor(QStringLiteral("u1")))),
             ChatStore::serializeUtf8(store.conversations()));
}

void TestChatStore::signOutWritesTheLastState()
{
    auto owned = std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("slow.ini")));
    IniPrefs *slow = owned.get();
    // A slow disk: without the flush, the file would not have the last change yet.
    slow->setWriteHook([](const QString &) {
        QThread::msleep(150);
        return true;
    });
    prefs::install(std::move(owned));
    ChatStore store;
    load(store, QStringLiteral("u1"));
    const QString id = store.newChat().id;
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("first"));
    store.addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("the last answer"));
    // Captured before sign-out clears the list.
    const QByteArray last = ChatStore::serializeUtf8(store.conversations());
    store.signOutClear();
    // The test does no flush of its own, so the file must already hold the last write when
    // signOutClear returns.
    QCOMPARE(fileBytes(slow->valueFilePath(ChatStore::chatsKeyFor(QStringLiteral("u1")))), last);
}

void TestChatStore::historyInTheOldIniMovesToItsFile()
{
    const QString ini = m_dir->filePath(QStringLiteral("old.ini"));
    const QString key = ChatStore::chatsKeyFor(QStringLiteral("u1"));
    const QString text = historyText({conversationJson("a", 10, 3), conversationJson("b", 20)});
    {
        QSettings old(ini, QSettings::IniFormat);
        old.setValue(QString::fromLatin1(QUrl::toPercentEncoding(key)), text);
    }
    auto owned = std::make_unique<IniPrefs>(ini);
    IniPrefs *p = owned.get();
    prefs::install(std::move(owned));
    ChatStore store;
    load(store, QStringLiteral("u1"));
    QCOMPARE(ids(store), QStringList({"b", "a"}));
    // The move is the writer's: the file is there once it is done.
    p->flushBlocking();
    QCOMPARE(QString::fromUtf8(fileBytes(p->valueFilePath(key))), text);
    // Once moved, the old entry is gone from the ini.
    QVERIFY(!QSettings(ini, QSettings::IniFormat).contains(QString::fromLatin1(QUrl::toPercentEncoding(key))));

    // A later start reads it from the file.
    prefs::install(std::make_unique<IniPrefs>(ini));
    ChatStore again;
    load(again, QStringLiteral("u1"));
    QCOMPARE(again.byId(QStringLiteral("a"))->messages.size(), 3);
}

void TestChatStore::unreadableHistoryIsNotSavedOver()
{
    auto owned = std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("p2.ini")));
    IniPrefs *p = owned.get();
    prefs::install(std::move(owned));
    // Where IniPrefs keeps the value file for this account's history key.
    const QString path = p->valueFilePath(ChatStore::chatsKeyFor(QStringLiteral("u1")));
    // Something that is there but cannot be read as a file (as a failing disk would).
    QVERIFY(QDir().mkpath(path));
    // A warning starting with this text is expected when the load cannot read the path.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ChatStore: stored history not read")));
    ChatStore store;
    Told changed(store);
    load(store, QStringLiteral("u1"));
    QCOMPARE(changed.said, kLoaded);
    QVERIFY(store.conversations().isEmpty());
    store.newChat(); // kept in memory, never written over the stored history
    prefs::flushBlocking();
    // After the flush the path is still a folder, so the new chat was not written over it.
    QVERIFY(QFileInfo(path).isDir());
    QCOMPARE(store.conversations().size(), 1);
}

// Generates main, which runs each private slot with init and cleanup around it under a core
// application without a GUI.
QTEST_GUILESS_MAIN(TestChatStore)
// Three messages saved, then the disk is full for three more saves: the saved history stays on
// disk as it was, the user is told once, and the next start shows the three messages.
void TestChatStore::fullDiskKeepsTheLastGoodHistory()
{
    // The same prefs.ini that init made, reused below for the next start.
    const QString ini = m_dir->filePath(QStringLiteral("prefs.ini"));
    const QString key = ChatStore::chatsKeyFor(QStringLiteral("u1"));
    // The cast relies on init having installed an IniPrefs.
    auto *p = static_cast<IniPrefs *>(&prefsStore());
    QString id;
    QByteArray good;
    {
        ChatStore store;
        load(store, QStringLiteral("u1"));
        QSignalSpy told(&store, &ChatStore::snackRequested);
        id = store.newChat().id;
        for (const char *text : {"one", "two", "three"})
            store.addMessageTo(id, QStringLiteral("user"), QString::fromLatin1(text));
        // Flushes so good holds the last fully written history, with all three messages.
        p->flushBlocking();
        good = fileBytes(p->valueFilePath(key));
        QVERIFY(good.contains("three"));

        // One warning per failed save, three in all.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written: File too large")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written: File too large")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written: File too large")));
        {
            // Caps file size at half of good's size while full is in scope, so histories larger
            // than good cannot be written. isSet fails the test if the cap could not be applied.
            const FileSizeLimit full(good.size() / 2);
            QVERIFY(full.isSet());
            for (const char *text : {"four", "five", "six"}) {
                store.addMessageTo(id, QStringLiteral("user"), QString::fromLatin1(text));
                p->flushBlocking();
            }
        }
        // QTRY_COMPARE spins the event loop until the notice arrives.
        QTRY_COMPARE(told.count(), 1);
        QCoreApplication::processEvents(); // the reports of the other two failures
        QCOMPARE(told.count(), 1);         // told once for the streak
        const auto notice = told.at(0).at(0).value<Notice>();
        QCOMPARE(notice.text, QStringLiteral("Your chats could not be saved: File too large"));
        QVERIFY(notice.persistent);
        // The file still holds the good bytes, and the data folder has no other file, hidden ones
        // included, so no partial save was left beside it.
        QCOMPARE(fileBytes(p->valueFilePath(key)), good);
        QCOMPARE(QDir(p->dataDir()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(p->valueFilePath(key)).fileName()});
    }
    // The next start: a new store reading the same folders.
    prefs::install(std::make_unique<IniPrefs>(ini));
    ChatStore next;
    load(next, QStringLiteral("u1"));
    QCOMPARE(ids(next), QStringList{id});
    // Only the three saved messages come back, in order.
    const std::optional<Conversation> chat = next.byId(id);
    QVERIFY(chat);
    QStringList contents;
    for (const ChatMessage &m : chat->messages)
        contents << m.content;
    QCOMPARE(contents, QStringList({"one", "two", "three"}));
}

#include "tst_chats_store.moc"
