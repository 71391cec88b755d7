// Runs as the assembled client starts and resumes them: the tool schemas the first request offers
// the agent, and a run still live on the server when the client closed, which the next start
// finds, re-attaches and shows to its end.

#include "e2e_fixture.h"

#include "chat/chat_controller.h"
#include "chat/thread_model.h"
#include "core/stream.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/markdown_view.h"
#include "ui/shell/login_page.h"
#include "ui/shell/sidebar.h"

#include <QLineEdit>
#include <QScrollBar>
#include <QToolButton>

#include <QTest>

namespace {

const QByteArray kRuns = QByteArrayLiteral("/agent/runs");

QStringList schemaNames(const Json &body)
{
    QStringList names;
    if (const Json *schemas = json::member(body, "client_tool_schemas"); schemas && schemas->is_array())
        for (const Json &s : *schemas)
            names << json::textOr(s, "name");
    return names;
}

QStringList shownContents(ChatPage *page)
{
    QStringList out;
    for (const ChatMessage &m : page->threadView()->model()->messages())
        out << m.content;
    return out;
}

// Notes every paint of a widget that is shorter than the height it asks for at its width, which
// shows its rows cut off at the bottom edge.
class ShortPaints : public QObject {
public:
    int paints = 0;
    QStringList shortOnes;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            auto *w = static_cast<QWidget *>(watched);
            ++paints;
            const int wanted = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
            if (w->height() < wanted)
                shortOnes << QStringLiteral("%1 px for %2").arg(w->height()).arg(wanted);
        }
        return false;
    }
};

} // namespace

class TestRuns : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void firstRequestOffersTheToolSchemas();
    void liveRunIsResumedAfterARestart();
    void followedRunIsNotResumedAtTheNextSignIn();
    void nothingToResumeSendsOneListing();
    void longAnswerTakesTheLiveRunsPlace();
    void answerTouchesOnlyItsOwnChat();
    void liveTraceIsNeverPaintedShorterThanItsContent();

private:
    std::unique_ptr<Client> c;
};

void TestRuns::init()
{
    c = std::make_unique<Client>();
}

void TestRuns::cleanup()
{
    c.reset();
}

void TestRuns::firstRequestOffersTheToolSchemas()
{
    c->storeSession();
    c->start();
    ChatPage *page = c->page();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("Ping the cache"));
    BX_TRY_VERIFY(stream->isStarted());
    const Json body = c->server.requests("POST", "/agent/loop/stream").first().json();
    // The TCP tool first, then what the MCP store offers (at least its connect tool).
    const QStringList names = schemaNames(body);
    QVERIFY2(names.size() >= 2, qPrintable(names.join(QLatin1Char(','))));
    QCOMPARE(names.at(0), QStringLiteral("net_command"));
    QVERIFY(names.contains(QStringLiteral("mcp_connect")));
    stream->write(frame("final", {{"answer", "PONG"}}));
    stream->finish();
    BX_TRY_COMPARE(shownContents(page).size(), 2);
}

void TestRuns::liveRunIsResumedAfterARestart()
{
    c->storeSession();
    c->start();
    // The client closed while a turn of this chat was still running on the server.
    ChatStore *chats = c->chats();
    const QString id = chats->newChat().id;
    chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("Summarise the report"));
    chats->setStatus(id, QStringLiteral("running"));
    BX_TRY_COMPARE(c->server.requests("GET", kRuns).size(), 1); // the first start looked too
    c->stop();

    const Json listed = {
        {"runs",
         Json::array({{{"run_id", "r7"}, {"conversation_id", json::toStd(id)}, {"started_at", 5}, {"done", false}}})}};
    c->server.setDefault("GET", kRuns, FakeAnswer::json(200, listed));
    FakeStream *attach = c->server.enqueueStream("GET", "/agent/runs/r7/attach", 200,
                                                 {{"Content-Type", "text/event-stream"}});
    c->start();
    BX_TRY_COMPARE(c->server.requests("GET", kRuns).size(), 2);
    BX_TRY_VERIFY(attach->isStarted());
    c->chats()->setActive(id);
    attach->write(frame("meta", {{"run_id", "r7"}}) + frame("say", {{"text", "Reading the report"}}));
    ChatController *ctl = c->shell()->controller();
    BX_TRY_VERIFY(ctl->runFor(id) && ctl->runFor(id)->loop());
    QCOMPARE(c->chats()->byId(id)->status, std::optional<QString>(QStringLiteral("running")));
    attach->write(frame("final", {{"answer", "Three findings."}}));
    attach->finish();
    // The answer is shown in the thread and kept with the chat.
    BX_TRY_COMPARE(shownContents(c->page()).size(), 2);
    QCOMPARE(shownContents(c->page()).last(), QStringLiteral("Three findings."));
    QCOMPARE(c->chats()->byId(id)->messages.last().content, QStringLiteral("Three findings."));
    BX_TRY_VERIFY(!ctl->runFor(id)->loop());
}

// The user stopped a run, signed out and signed in again; the server still lists the run as going.
// The next sign-in's chat page does not re-attach it: this process followed it already. A run it
// never followed is re-attached as usual.
void TestRuns::followedRunIsNotResumedAtTheNextSignIn()
{
    c->storeSession();
    c->server.setDefault("POST", "/agent/runs/r5/stop", FakeAnswer::json(200, Json::object()));
    c->start();
    BX_TRY_COMPARE(c->server.requests("GET", kRuns).size(), 1);
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("Summarise the report"));
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("meta", {{"run_id", "r5"}}) + frame("say", {{"text", "Reading the report"}}));
    const QString stopped = *c->chats()->activeId();
    ChatController *ctl = c->shell()->controller();
    BX_TRY_VERIFY(ctl->runFor(stopped) && ctl->runFor(stopped)->runId() == QStringLiteral("r5"));
    QToolButton *stop = c->page()->findChild<QToolButton *>(QStringLiteral("stopButton"));
    QVERIFY(stop);
    BX_TRY_VERIFY(stop->isVisible());
    QTest::mouseClick(stop, Qt::LeftButton);
    BX_TRY_VERIFY(!ctl->runFor(stopped)->loop());
    // Another chat of the account waits for a run this process never followed.
    const QString waiting = c->chats()->newChat().id;
    c->chats()->addMessageTo(waiting, QStringLiteral("user"), QStringLiteral("Check the logs"));
    c->chats()->setStatus(waiting, QStringLiteral("running"));

    QTest::mouseClick(c->shell()->sidebar()->logOutButton(), Qt::LeftButton);
    LoginPage *login = nullptr;
    BX_TRY_VERIFY((login = qobject_cast<LoginPage *>(c->app->root->home())));
    const Json listed = {
        {"runs",
         Json::array(
             {{{"run_id", "r5"}, {"conversation_id", json::toStd(stopped)}, {"started_at", 5}, {"done", false}},
              {{"run_id", "r6"}, {"conversation_id", json::toStd(waiting)}, {"started_at", 6}, {"done", false}}})}};
    c->server.setDefault("GET", kRuns, FakeAnswer::json(200, listed));
    FakeStream *attached = c->server.enqueueStream("GET", "/agent/runs/r6/attach", 200,
                                                   {{"Content-Type", "text/event-stream"}});
    const Json answer = {{"access_token", json::toStd(tokenWithMinutesLeft(600))},
                         {"user_id", "u1"},
                         {"username", "alice"},
                         {"role", "user"}};
    c->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, answer));
    QTest::keyClicks(login->usernameField(), QStringLiteral("alice"));
    QTest::keyClicks(login->passwordField(), QStringLiteral("secret"));
    QTest::keyClick(login->passwordField(), Qt::Key_Return);
    BX_TRY_VERIFY(c->page() && c->page()->isVisible());

    BX_TRY_COMPARE(c->server.requests("GET", kRuns).size(), 2);
    // The run never followed is attached; the stopped one, picked in the same pass, is not.
    BX_TRY_VERIFY(attached->isStarted());
    QCOMPARE(c->server.requests("GET", "/agent/runs/r5/attach").size(), 0);
    attached->finish();
}

void TestRuns::nothingToResumeSendsOneListing()
{
    c->storeSession();
    c->server.setDefault("GET", kRuns, FakeAnswer::json(200, Json{{"runs", Json::array()}}));
    c->start();
    BX_TRY_COMPARE(c->server.requests("GET", kRuns).size(), 1);
    // Going to another page and back does not look again: once per signed-in shell.
    c->shell()->go(AppView::Calendar);
    c->shell()->go(AppView::Chat);
    // A second look would be a request, sent before the sync.
    QVERIFY(c->server.sync(c->app->session->network()));
    QCOMPARE(c->server.requests("GET", kRuns).size(), 1);
}

// A long answer streamed, then its final frame: the live run stays on screen until the answer's row
// stands in its place, at the end of the thread, which still follows it; the row reads as the
// answer rendered afresh.
// A final answer changes one chat: the sidebar updates that chat's row and is not built again,
// the page is not built again either, and the answer shows in the thread.
void TestRuns::answerTouchesOnlyItsOwnChat()
{
    c->storeSession();
    c->start();
    ChatStore *chats = c->chats();
    const QString older = chats->newChat().id;
    chats->addMessageTo(older, QStringLiteral("user"), QStringLiteral("An earlier question"));
    const QString id = chats->newChat().id;
    ChatPage *page = c->page();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("Ping the cache"));
    BX_TRY_VERIFY(stream->isStarted());
    QCOMPARE(chats->activeId(), std::optional<QString>(id));
    BX_TRY_COMPARE(shownContents(page), QStringList{QStringLiteral("Ping the cache")});
    stream->write(frame("meta", {{"run_id", "r1"}}));

    RecentChatsModel *model = c->shell()->sidebar()->model();
    const auto rowOf = [model](const QString &chatId) {
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row).data(RecentChatsModel::IdRole).toString() == chatId)
                return row;
        return -1;
    };
    const int row = rowOf(id);
    QVERIFY(row >= 0);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
    QSignalSpy rows(model, &QAbstractItemModel::dataChanged);
    QSignalSpy pageBuilt(c->shell()->controller(), &ChatController::viewChanged);
    // What the thread shows when the store says the answer was added: the page takes it with its
    // next frame, together with the run's end, not at once.
    QList<qsizetype> shownWhenAdded;
    QObject guard;
    connect(chats, &ChatStore::messageAdded, &guard, [&] { shownWhenAdded << shownContents(page).size(); });

    stream->write(frame("final", {{"answer", "PONG"}}));
    stream->finish();
    BX_TRY_COMPARE(shownContents(page), (QStringList{QStringLiteral("Ping the cache"), QStringLiteral("PONG")}));
    BX_TRY_COMPARE(chats->byId(id)->status, std::optional<QString>(QStringLiteral("done")));
    BX_TRY_COMPARE(model->entry(row).status, std::optional<QString>(QStringLiteral("done")));
    QVERIFY(!page->threadView()->model()->trace().live);

    QCOMPARE(resets.count(), 0);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(moved.count(), 0);
    QVERIFY(!rows.isEmpty());
    for (const QList<QVariant> &told : std::as_const(rows)) {
        QCOMPARE(told.at(0).toModelIndex().row(), row);
        QCOMPARE(told.at(1).toModelIndex().row(), row);
    }
    QCOMPARE(pageBuilt.count(), 0);
    QCOMPARE(shownWhenAdded, QList<qsizetype>{1});
    QCOMPARE(rowOf(older), row + 1);
}

void TestRuns::longAnswerTakesTheLiveRunsPlace()
{
    c->storeSession();
    c->start();
    ChatPage *page = c->page();
    ThreadView *thread = page->threadView();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("Why does the parser hang?"));
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("meta", {{"run_id", "r1"}}));
    QString answer;
    QByteArray tokens;
    for (int i = 0; i < 150; ++i) {
        QString piece = QStringLiteral("Step %1: the index moves the wrong way in the loop of `parse`; turn `--i` "
                                       "into `++i` and it stops.\n\n")
                            .arg(i);
        if (i % 40 == 39)
            piece += QStringLiteral("```cpp\nfor (int i = 0; i < n; ++i)\n    total += values[i];\n```\n\n");
        answer += piece;
        tokens += frame("token", {{"text", json::toStd(piece)}});
    }
    stream->write(tokens);
    ChatController *ctl = c->shell()->controller();
    const QString id = *c->chats()->activeId();
    BX_TRY_VERIFY(ctl->runFor(id) && ctl->runFor(id)->events().size() >= 150);
    BX_TRY_VERIFY(thread->model()->trace().live);

    stream->write(frame("final", {{"answer", json::toStd(answer)}}));
    stream->finish();
    // Frame by frame: while the answer's row is not there, the run still shows as live.
    QElapsedTimer clock;
    clock.start();
    while (shownContents(page).size() < 2 && clock.elapsed() < 10'000) {
        QVERIFY(thread->model()->trace().live);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    QCOMPARE(shownContents(page), QStringList({QStringLiteral("Why does the parser hang?"), answer}));
    QVERIFY(!thread->model()->trace().live);
    const int row = thread->model()->rowCount() - 1;
    QCOMPARE(thread->model()->message(row)->content, answer);
    MarkdownOptions options;
    options.offerShowAll = false;
    MarkdownDocument fresh(options);
    fresh.setMarkdown(answer);
    QCOMPARE(thread->plainText(row), fresh.document()->toPlainText().trimmed());
    QScrollBar *bar = thread->verticalScrollBar();
    BX_TRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
    QVERIFY(thread->follow()->following());
    QCOMPARE(c->chats()->byId(id)->messages.last().content, answer);
}

void TestRuns::liveTraceIsNeverPaintedShorterThanItsContent()
{
    c->storeSession();
    c->start();
    ChatPage *page = c->page();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("Read the report"));
    BX_TRY_VERIFY(stream->isStarted());
    RunTrace *trace = nullptr;
    BX_TRY_VERIFY((trace = page->threadView()->findChild<RunTrace *>(QStringLiteral("runTrace")))
                  && trace->isVisible());
    ShortPaints watch;
    trace->installEventFilter(&watch);
    // Each new step grows the card; every paint shows it at its grown height.
    const QStringList steps{QStringLiteral("Reading the report"), QStringLiteral("Counting the findings"),
                            QStringLiteral("Writing the summary")};
    for (const QString &say : steps) {
        const int before = trace->height();
        stream->write(frame("say", {{"text", json::toStd(say)}}));
        BX_TRY_VERIFY(trace->height() > before);
        QTest::qWait(40);
    }
    QVERIFY(watch.paints > 0);
    QVERIFY2(watch.shortOnes.isEmpty(), qPrintable(watch.shortOnes.join(QStringLiteral(", "))));
    stream->finish();
}

QTEST_MAIN(TestRuns)
#include "tst_runs.moc"
