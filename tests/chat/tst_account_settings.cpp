// The settings page's account changes without a screen, against the fake server: the e-mail
// address (trimmed, the server's address kept, refusals, no connection, an answer that cannot be
// read), the password (too short to send, sent as typed, a wrong current password that keeps the
// session), one save at a time, and an answer that comes after the object is gone.

#include "chat/account_settings.h"
#include "core/errors.h"
#include "fake_server.h"
#include "run_task.h"
#include "signed_in.h"
#include "stream_frames.h"
#include "waits.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const QByteArray kPatch = QByteArrayLiteral("PATCH");
const QByteArray kMe = QByteArrayLiteral("/api/auth/me");
const QString kUnreachable = QStringLiteral("Cannot reach the server. Check the URL and that it is running.");

FakeStream *heldAnswer(FakeServer *server)
{
    return server->enqueueStream(kPatch, kMe, 200, {{QByteArrayLiteral("Content-Type"), "application/json"}});
}

// The bodies the server received on the account route that carry `key`.
int sentWith(const FakeServer &server, const char *key)
{
    int n = 0;
    for (const FakeRequest &r : server.requests(kPatch, kMe))
        if (r.json().contains(key))
            ++n;
    return n;
}

} // namespace

class TestAccountSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void saveEmail_data();
    void saveEmail();
    void unreadableEmailAnswerIsPassedOn();
    void oneEmailSaveAtATime();
    void savePassword_data();
    void savePassword();
    void emailKeptAfterTheObjectWent();
    void emailAnswerAfterAccountChangeIsDropped_data();
    void emailAnswerAfterAccountChangeIsDropped();

private:
    std::unique_ptr<SignedIn> m_account;
    FakeServer *m_server = nullptr;
};

void TestAccountSettings::init()
{
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start());
    m_server = m_account->server.get();
    m_account->auth->setEmail(QStringLiteral("a@example.org"));
}

void TestAccountSettings::cleanup()
{
    m_server = nullptr;
    m_account.reset();
}

void TestAccountSettings::saveEmail_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("status"); // 0: the connection drops
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("kept");

    QTest::newRow("trimmed and kept") << QStringLiteral("  b@x.org \t") << 200 << Json{{"id", "u1"}}
                                      << QStringLiteral("Saved") << QStringLiteral("b@x.org");
    QTest::newRow("the server's address wins") << QStringLiteral("b@x.org") << 200 << Json{{"email", "c@x.org"}}
                                               << QStringLiteral("Saved") << QStringLiteral("c@x.org");
    QTest::newRow("refused") << QStringLiteral("b@x.org") << 409 << Json{{"detail", "Email already in use"}}
                             << QStringLiteral("Email already in use") << QStringLiteral("a@example.org");
    QTest::newRow("network down") << QStringLiteral("b@x.org") << 0 << Json() << kUnreachable
                                  << QStringLiteral("a@example.org");
}

void TestAccountSettings::saveEmail()
{
    QFETCH(QString, typed);
    QFETCH(int, status);
    QFETCH(Json, answer);
    QFETCH(QString, message);
    QFETCH(QString, kept);
    if (status == 0)
        m_server->setDefault(kPatch, kMe, FakeAnswer::dropped());
    else
        m_server->enqueue(kPatch, kMe, FakeAnswer::json(status, answer));
    AccountSettings account(m_account->auth.get());
    QVERIFY(!account.emailMessage());
    auto saving = account.saveEmail(typed);
    QVERIFY(account.savingEmail());
    QVERIFY(!account.savingPassword());
    waitTask(std::move(saving));
    QVERIFY(!account.savingEmail());
    QCOMPARE(account.emailMessage(), std::optional<QString>(message));
    QCOMPARE(m_account->auth->email(), kept);
    const QList<FakeRequest> sent = m_server->requests(kPatch, kMe);
    QVERIFY(!sent.isEmpty());
    QCOMPARE(QString::fromUtf8(sent.first().body), QStringLiteral(R"({"email":"b@x.org"})"));
    QVERIFY(m_account->auth->isAuthed());
}

void TestAccountSettings::unreadableEmailAnswerIsPassedOn()
{
    m_server->enqueue(kPatch, kMe, FakeAnswer::json(200, Json{{"email", 5}}));
    AccountSettings account(m_account->auth.get());
    QSignalSpy changes(&account, &AccountSettings::changed);
    const std::exception_ptr failure = runVoid(account.saveEmail(QStringLiteral("b@x.org")));
    // Not shown under the row: it goes on to the error reporting, after the busy flag was reset.
    QVERIFY(failure);
    QVERIFY(!account.savingEmail());
    QVERIFY(!account.emailMessage());
    QCOMPARE(changes.size(), 2);
    QCOMPARE(m_account->auth->email(), QStringLiteral("a@example.org"));
}

void TestAccountSettings::oneEmailSaveAtATime()
{
    FakeStream *answer = heldAnswer(m_server);
    AccountSettings account(m_account->auth.get());
    auto first = account.saveEmail(QStringLiteral("b@x.org"));
    BX_TRY_VERIFY(answer->isStarted());
    // A second press while its own request runs ends at once and changes nothing.
    QSignalSpy changes(&account, &AccountSettings::changed);
    waitTask(account.saveEmail(QStringLiteral("c@x.org")));
    QCOMPARE(changes.size(), 0);
    QVERIFY(account.savingEmail());
    // The password is apart and can be changed meanwhile.
    m_server->enqueue(kPatch, kMe, FakeAnswer::json(200, Json::object()));
    waitTask(account.savePassword(QStringLiteral("new-secret-1"), QStringLiteral("old")));
    QCOMPARE(account.passwordMessage(), std::optional<QString>(QStringLiteral("Password updated")));
    QVERIFY(account.savingEmail());
    answer->write(json::dump(Json::object()));
    answer->finish();
    waitTask(std::move(first));
    QCOMPARE(account.emailMessage(), std::optional<QString>(QStringLiteral("Saved")));
    QCOMPARE(m_account->auth->email(), QStringLiteral("b@x.org"));
    // The password went after the second press; only the first address was ever sent.
    QCOMPARE(sentWith(*m_server, "email"), 1);
    QCOMPARE(sentWith(*m_server, "new_password"), 1);
}

void TestAccountSettings::savePassword_data()
{
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<int>("status"); // -1: nothing is sent; 0: the connection drops
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("updated");

    QTest::newRow("seven are refused here") << QStringLiteral("1234567") << -1 << Json()
                                            << QStringLiteral("New password must be at least 8 characters") << false;
    QTest::newRow("eight blanks are sent as typed")
        << QStringLiteral("        ") << 200 << Json{{"id", "u1"}} << QStringLiteral("Password updated") << true;
    QTest::newRow("wrong current password")
        << QStringLiteral("new-secret-1") << 401 << Json{{"detail", "Current password is incorrect"}}
        << QStringLiteral("Current password is incorrect") << false;
    QTest::newRow("network down") << QStringLiteral("new-secret-1") << 0 << Json() << kUnreachable << false;
}

void TestAccountSettings::savePassword()
{
    QFETCH(QString, newPassword);
    QFETCH(int, status);
    QFETCH(Json, answer);
    QFETCH(QString, message);
    QFETCH(bool, updated);
    if (status == 0)
        m_server->setDefault(kPatch, kMe, FakeAnswer::dropped());
    else if (status > 0)
        m_server->enqueue(kPatch, kMe, FakeAnswer::json(status, answer));
    const std::optional<QString> token = m_account->session->token();
    AccountSettings account(m_account->auth.get());
    QSignalSpy taken(&account, &AccountSettings::passwordUpdated);
    waitTask(account.savePassword(newPassword, QStringLiteral(" old pw ")));
    QVERIFY(!account.savingPassword());
    QCOMPARE(account.passwordMessage(), std::optional<QString>(message));
    QCOMPARE(taken.size(), updated ? 1 : 0);
    if (status < 0) {
        // What is sent next reaches the server after anything this save could have sent.
        m_server->enqueue(kPatch, kMe, FakeAnswer::json(200, Json::object()));
        waitTask(account.saveEmail(QStringLiteral("b@x.org")));
        QCOMPARE(sentWith(*m_server, "email"), 1);
        QCOMPARE(sentWith(*m_server, "new_password"), 0);
    } else {
        const QList<FakeRequest> sent = m_server->requests(kPatch, kMe);
        QVERIFY(!sent.isEmpty());
        QCOMPARE(json::dumpText(sent.first().json()),
                 json::dumpText(Json{{"new_password", json::toStd(newPassword)}, {"current_password", " old pw "}}));
    }
    // A wrong current password is the user's typing, not a dead session.
    QVERIFY(m_account->auth->isAuthed());
    QVERIFY(!m_account->auth->sessionExpired());
    QCOMPARE(m_account->session->token(), token);
}

void TestAccountSettings::emailKeptAfterTheObjectWent()
{
    FakeStream *answer = heldAnswer(m_server);
    auto account = std::make_unique<AccountSettings>(m_account->auth.get());
    QSignalSpy changes(account.get(), &AccountSettings::changed);
    auto saving = account->saveEmail(QStringLiteral("b@x.org"));
    BX_TRY_VERIFY(answer->isStarted());
    account.reset();
    answer->write(json::dump(Json{{"email", "b@x.org"}}));
    answer->finish();
    waitTask(std::move(saving));
    // The address is the account's, whether or not the page is still there to show it.
    QCOMPARE(m_account->auth->email(), QStringLiteral("b@x.org"));
    QCOMPARE(changes.size(), 1);
}

void TestAccountSettings::emailAnswerAfterAccountChangeIsDropped_data()
{
    QTest::addColumn<bool>("signInAgain");
    QTest::newRow("signed out") << false;
    QTest::newRow("another account signed in") << true;
}

void TestAccountSettings::emailAnswerAfterAccountChangeIsDropped()
{
    QFETCH(bool, signInAgain);
    FakeStream *answer = heldAnswer(m_server);
    AccountSettings account(m_account->auth.get());
    auto saving = account.saveEmail(QStringLiteral("b@x.org"));
    BX_TRY_VERIFY(answer->isStarted());
    waitTask(m_account->auth->logout());
    if (signInAgain)
        m_account->signIn(QStringLiteral("u2"), tokenWithMinutesLeft(600, QStringLiteral("u2")));
    const QString before = m_account->auth->email();
    answer->write(json::dump(Json{{"email", "b@x.org"}}));
    answer->finish();
    waitTask(std::move(saving));
    // The first account's new address is not written over whoever is in now.
    QCOMPARE(m_account->auth->email(), before);
    QVERIFY(!account.savingEmail());
}

QTEST_GUILESS_MAIN(TestAccountSettings)
#include "tst_account_settings.moc"
