// Deleting a chat on both sides: the local store decides, the server delete is sent without
// waiting and its failures change nothing.
#include "chat/chat_deletion.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/prefs.h"
#include "core/state/chats.h"
#include "fake_server.h"
#include "run_task.h"
#include "waits.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace chat_deletion;

namespace {

// Set by failLater once its sleep is over, so the test can wait for a failure that comes after
// deleteChatEverywhere has already returned.
bool g_failedLater = false;

// A server delete that first awaits a 1 ms sleep and only then throws, so the exception comes out
// of the spawned task rather than out of the call itself.
QCoro::Task<> failLater(QString)
{
    co_await async::sleepMs(1);
    g_failedLater = true;
    throw std::runtime_error("server gone");
}

} // namespace

class TestChatDeletion : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void deleteEverywhere();
    void deleteOnTheServer();
};

void TestChatDeletion::deleteEverywhere()
{
    QTemporaryDir dir;
    // Preferences go to a file in a temporary directory, and they are uninstalled at the end so
    // that later tests start without them.
    prefs::install(std::make_unique<IniPrefs>(dir.filePath(QStringLiteral("p.ini"))));
    int escaped = 0;
    // Counts every exception that reaches the spawn error handler; the test expects zero, so
    // failing server deletes must be caught before they get there.
    async::setSpawnErrorHandler([&](std::exception_ptr) { ++escaped; });
    ChatStore store;
    waitTask(store.loadFor(QStringLiteral("u1")));
    const QString a = store.newChat().id;
    const QString b = store.newChat().id;
    const QString c = store.newChat().id;

    QStringList calls;
    // Records each id the server delete is called with and finishes without error, so the test can
    // check whether it was called and with which id.
    auto recording = [&calls](QString id) -> QCoro::Task<> {
        calls << id;
        return async::sleepMs(0);
    };
    // While the probe reports chat a as running, deletion must be refused; the returned handle is
    // what clearRunProbe takes to remove the probe again.
    const int probe = store.setRunProbe([a](const QString &id) { return id == a; });
    // A refused deletion returns false, makes no server call and keeps the chat in the store.
    QVERIFY(!deleteChatEverywhere(store, a, recording));
    QVERIFY(calls.isEmpty());
    QVERIFY(store.byId(a));
    store.clearRunProbe(probe);

    QVERIFY(deleteChatEverywhere(store, a, recording));
    QCOMPARE(calls, QStringList{a});
    QVERIFY(!store.byId(a));

    // A server delete that fails, at once or later, changes nothing and is not reported.
    QVERIFY(deleteChatEverywhere(store, b, [](QString) -> QCoro::Task<> { throw std::runtime_error("no network"); }));
    // Chat b's delete throws before its first await and chat c's throws later, yet both calls
    // return true.
    QVERIFY(deleteChatEverywhere(store, c, failLater));
    QVERIFY(waits::until([] { return g_failedLater; }));
    // Lets any queued work run, so a failure from c that escaped would reach the handler before
    // escaped is checked.
    waits::settle();
    // All three chats are gone locally, although two of the server deletes failed.
    QVERIFY(store.conversations().isEmpty());
    QCOMPARE(escaped, 0);
    async::setSpawnErrorHandler(nullptr);
    prefs::install(nullptr);
}

void TestChatDeletion::deleteOnTheServer()
{
    QTemporaryDir dir;
    prefs::install(std::make_unique<IniPrefs>(dir.filePath(QStringLiteral("p.ini"))));
    int escaped = 0;
    async::setSpawnErrorHandler([&](std::exception_ptr) { ++escaped; });
    FakeServer server;
    QVERIFY(server.start());
    ApiSession session;
    session.setAddress(server.baseUrl());
    ChatStore store;
    waitTask(store.loadFor(QStringLiteral("u1")));
    const QString held = store.newChat().id;
    const QString gone = store.newChat().id;
    const int probe = store.setRunProbe([held](const QString &id) { return id == held; });

    // The refused chat sends no request; this is checked again after the sync, when all requests
    // have arrived.
    QVERIFY(!deleteChatEverywhere(store, held, &session));
    QVERIFY(store.byId(held));

    // Only this one request is answered with a 500; the local deletion still succeeds.
    server.enqueue("DELETE", "/api/conversations/" + gone.toUtf8(), FakeAnswer::json(500, Json{{"detail", "db down"}}));
    QVERIFY(deleteChatEverywhere(store, gone, &session));
    QVERIFY(!store.byId(gone));
    // An id is one encoded path component; a dropped connection is ignored too.
    server.setDefault("DELETE", "/api/conversations/a%20b%2Fc", FakeAnswer::dropped());
    // This id was never created in the store, yet the call returns true and still sends its
    // DELETE.
    QVERIFY(deleteChatEverywhere(store, QStringLiteral("a b/c"), &session));
    // Two requests are expected: the one for gone and the one with the encoded id.
    QVERIFY(waits::until([&] { return server.requests().size() >= 2; }));
    // A retry would follow the failure's answer, before the sync.
    QVERIFY(waits::until([&] {
        const QList<FakeRequest> deletes = server.requests("DELETE", "/api/conversations/" + gone.toUtf8());
        return !deletes.isEmpty() && deletes.at(0).answered();
    }));
    // Waits until every request sent on the session's network has reached the server, so the
    // counts below are final.
    QVERIFY(server.sync(session.network()));
    // Exactly one DELETE for gone, so the 500 answer led to no retry.
    QCOMPARE(server.requests("DELETE", "/api/conversations/" + gone.toUtf8()).size(), 1);
    QVERIFY(!server.requests("DELETE", "/api/conversations/a%20b%2Fc").isEmpty());
    QVERIFY(server.requests("DELETE", "/api/conversations/" + held.toUtf8()).isEmpty());
    QCOMPARE(escaped, 0);
    QVERIFY(store.byId(held));
    store.clearRunProbe(probe);
    async::setSpawnErrorHandler(nullptr);
    prefs::install(nullptr);
}

QTEST_GUILESS_MAIN(TestChatDeletion)
#include "tst_chat_deletion.moc"
