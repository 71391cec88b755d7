// Answers of megabytes through the assembled client: streamed in frames of every size, the largest
// read off the UI thread, they show in the order they were sent, reach the thread whole (its copy
// button copies the exact answer) and are stored exactly, also across a restart.

#include "e2e_fixture.h"

#include "chat/thread_model.h"
#include "looks.h"
#include "ui/chat/thread_view.h"
#include "waits.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>

#include <QTest>

namespace {

QString codeBlock(qsizetype units)
{
    QString s = QStringLiteral("```cpp\n");
    for (int i = 0; s.size() < units; ++i)
        s += QStringLiteral("    total += values[%1] * weight(%1); // step %1\n").arg(i);
    return s + QStringLiteral("```\n");
}

QString table(int rows)
{
    QString s = QStringLiteral("| n | name | value |\n|---|---|---|\n");
    for (int i = 0; i < rows; ++i)
        s += QStringLiteral("| %1 | item %1 | %2 |\n").arg(i).arg(i * 7);
    return s;
}

// Lines dense in emphasis and strong runs, far past what is rendered as Markdown.
QString emphasisRuns(qsizetype units, bool paragraphs)
{
    QString s;
    for (int i = 1; s.size() < units; ++i) {
        s += QStringLiteral("*emphasis* **strong %1** *a* **b** word *more* `code` end\n").arg(i);
        if (paragraphs && i % 5 == 0)
            s += u'\n';
    }
    return s;
}

// The answer as token frames: a large one (read on a worker) and then small ones, in turn, so that
// a small frame overtaking a large one would scramble the text.
QByteArray tokenFrames(const QString &answer)
{
    QByteArray out;
    const qsizetype sizes[] = {400'000, 1'500, 7, 20'000};
    qsizetype at = 0;
    for (int i = 0; at < answer.size(); ++i) {
        const qsizetype n = std::min<qsizetype>(sizes[i % 4], answer.size() - at);
        out += frame("token", {{"text", json::toStd(answer.mid(at, n))}});
        at += n;
    }
    return out;
}

QStringList shownContents(ChatPage *page)
{
    QStringList out;
    for (const ChatMessage &m : page->threadView()->model()->messages())
        out << m.content;
    return out;
}

} // namespace

class TestHugeAnswers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void hugeAnswerArrivesWhole_data();
    void hugeAnswerArrivesWhole();
    void hugePasteFillsInAfterARestart_data();
    void hugePasteFillsInAfterARestart();

private:
    std::unique_ptr<Client> c;
};

void TestHugeAnswers::init()
{
    c = std::make_unique<Client>();
}

void TestHugeAnswers::cleanup()
{
    c.reset();
}

void TestHugeAnswers::hugeAnswerArrivesWhole_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("5 MB code block") << codeBlock(5 << 20);
    QTest::newRow("20,000-row table") << table(20'000);
    QTest::newRow("1 MB line") << QString(1 << 20, u'x') + QStringLiteral(" and the end");
    QTest::newRow("1 MB of emphasis runs in paragraphs") << emphasisRuns(1 << 20, true);
    QTest::newRow("100 KB of emphasis runs in one paragraph") << emphasisRuns(100'000, false);
}

void TestHugeAnswers::hugeAnswerArrivesWhole()
{
    QFETCH(QString, answer);
    c->storeSession();
    c->start();
    ChatPage *page = c->page();
    ThreadView *thread = page->threadView();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("Print the whole table"));
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("meta", {{"run_id", "r1"}}));
    stream->write(tokenFrames(answer));

    // The live answer reads as sent: every frame, in order.
    const auto live = [thread] { return thread->findChild<QWidget *>(QStringLiteral("loopLiveAnswer")); };
    BX_TRY_VERIFY(live() && live()->accessibleName().size() == answer.size());
    QVERIFY(live()->accessibleName() == answer);

    stream->write(frame("final", {{"answer", json::toStd(answer)}}));
    stream->finish();
    BX_TRY_COMPARE(shownContents(page).size(), 2);
    QVERIFY(shownContents(page).last() == answer);

    // What the answer's copy button copies is the answer, to the last character.
    thread->layoutNow();
    const int row = thread->model()->rowCount() - 1;
    thread->scrollToEnd(true);
    BX_TRY_VERIFY(thread->viewport()->rect().contains(thread->copyRect(row).center()));
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(thread->viewport(), Qt::LeftButton, {}, thread->copyRect(row).center());
    BX_TRY_VERIFY(QGuiApplication::clipboard()->text().size() == answer.size());
    QVERIFY(QGuiApplication::clipboard()->text() == answer);

    // Stored exactly, and read back so after a restart.
    const QString id = *c->chats()->activeId();
    QVERIFY(c->chats()->byId(id)->messages.last().content == answer);
    c->restart();
    BX_TRY_VERIFY(c->chats() && c->chats()->byId(id) && c->chats()->byId(id)->messages.size() == 2);
    QVERIFY(c->chats()->byId(id)->messages.last().content == answer);
}

void TestHugeAnswers::hugePasteFillsInAfterARestart_data()
{
    addLookRows();
}

void TestHugeAnswers::hugePasteFillsInAfterARestart()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    // A chat whose question is a 2 MB paste, active when the client starts.
    c->storeSession();
    const QString paste = QStringLiteral("A pasted line of a long log, with a few words in it.\n").repeated(40'000);
    Conversation chat;
    chat.id = QStringLiteral("c-paste");
    chat.title = QStringLiteral("The log");
    ChatMessage question;
    question.role = QStringLiteral("user");
    question.content = paste;
    ChatMessage answer;
    answer.role = QStringLiteral("assistant");
    answer.content = QStringLiteral("Read it.");
    chat.messages = {question, answer};
    chat.updatedAt = QDateTime::currentMSecsSinceEpoch();
    prefs::store().setString(ChatStore::chatsKeyFor(QStringLiteral("u1")), ChatStore::serialize({chat}));
    c->start();
    LookScope look(dark, language);
    ThreadView *thread = c->page()->threadView();
    BX_TRY_COMPARE(thread->model()->messages().size(), 2);
    // The window is up and takes keys while the paste is still being laid out.
    BX_TRY_VERIFY(thread->filling());
    ComposerField *field = c->page()->field();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("next"));
    QCOMPARE(field->toPlainText(), QStringLiteral("next"));
    QVERIFY(thread->filling());
    thread->verticalScrollBar()->setValue(0);
    QVERIFY(c->app->window->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("paste_filling"), dark, language))));
    BX_TRY_VERIFY(!thread->filling());
    thread->scrollToEnd(true);
    QTest::qWait(300);
    QVERIFY(c->app->window->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("paste_filled"), dark, language))));
    // Whole, as stored.
    QVERIFY(thread->model()->messages().constFirst().content == paste);
    QVERIFY(thread->spokenText(0).endsWith(paste));
    QVERIFY(c->chats()->byId(QStringLiteral("c-paste"))->messages.constFirst().content == paste);
}

QTEST_MAIN(TestHugeAnswers)
#include "tst_huge_answers.moc"
