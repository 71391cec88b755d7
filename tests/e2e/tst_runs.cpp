// Runs as the assembled client starts and resumes them: the tool schemas the first request offers
// the agent, and a run still live on the server when the client closed, which the next start
// finds, re-attaches and shows to its end.

#include "e2e_fixture.h"

#include "chat/chat_controller.h"
#include "chat/thread_model.h"
#include "core/stream.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/markdown_view.h"
#include "ui/shell/sidebar.h"

#include <QScrollBar>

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
    BX_TRY_VERIFY(ctl->runFor(id) && ctl->runFor(id)->loop);
    QCOMPARE(c->chats()->byId(id)->status, std::optional<QString>(QStringLiteral("running")));
    attach->write(frame("final", {{"answer", "Three findings."}}));
    attach->finish();
    // The answer is shown in the thread and kept with the chat.
    BX_TRY_COMPARE(shownContents(c->page()).size(), 2);
    QCOMPARE(shownContents(c->page()).last(), QStringLiteral("Three findings."));
    QCOMPARE(c->chats()->byId(id)->messages.last().content, QStringLiteral("Three findings."));
    BX_TRY_VERIFY(!ctl->runFor(id)->loop);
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
    // A second look would be a request, and nothing comes after it to wait on instead.
    waits::quiet(100);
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
    BX_TRY_VERIFY(ctl->runFor(id) && ctl->runFor(id)->events.size() >= 150);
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
