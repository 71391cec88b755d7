// The chat thread: tapped links against the fake server (through the system-open seam), the
// bubbles, the run trace, the stopped marker, the approval row, follow scroll with the
// jump-to-latest button, the image preview, the starter cards and pictures in both themes and
// languages.

#include "kit_fixture.h"
#include "visible_text.h"

#include "chat/artifact_fetch.h"
#include "chat/chat_run.h"
#include "core/api_session.h"
#include "core/artifact_link.h"
#include "core/i18n/strings.h"
#include "core/stream.h"
#include "fake_server.h"
#include "run_task.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/image_preview.h"
#include "ui/chat/thread_empty_state.h"
#include "ui/chat/thread_row_paint.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"
#include "waits.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <memory>

namespace {

// The method that every answer set on the fake server is keyed by, together with the request path.
const QByteArray kGet = QByteArrayLiteral("GET");

// Fills in only role and content; images, verdict, confidence and the model fields keep their
// defaults unless a test sets them afterwards.
ChatMessage msg(const QString &role, const QString &content)
{
    ChatMessage m;
    m.role = role;
    m.content = content;
    return m;
}

// Encodes a PNG as a data URL: a solid fill with a white ellipse over it. For the default 300x200
// the ellipse's box starts at (100, 50) and is size/3, i.e. 100x67 after QSize rounds 66.67, so
// each thumbnail has a mark on its fill.
QString pngDataUrl(QColor color, QSize size = QSize(300, 200))
{
    QImage img(size, QImage::Format_ARGB32);
    img.fill(color);
    QPainter p(&img);
    p.setBrush(Qt::white);
    p.drawEllipse(QRect(QPoint(size.width() / 3, size.height() / 4), size / 3));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

// Derives the expected file name with the same function the link handler uses, so the expected
// path in the workspace follows its naming rule rather than a copy of it.
QString artifactName(const QString &target, const QString &text)
{
    return artifact_link::artifactFileName(target, text);
}

// The English text for a key with its placeholders filled; tests compare it with visible() of what
// the view told, never with the current language.
QString en(const QString &key, const TrArgs &args = {})
{
    return L10nX::trIn(QStringLiteral("en"), key, args);
}

// A stand-in for the loop view: a label of a fixed height that records how it was made.
struct MadeChild {
    // The run the trace factory was called with, compared by address to check that the view passes
    // the same run through.
    const ChatRun *run = nullptr;
    // Whether logs were asked for; the factory labels the child "loop view" when true and
    // "thinking" when false.
    bool showLogs = false;
};

} // namespace

// Each test gets a fresh fake server, a session pointed at it with the token "tok", a temporary
// folder used as the workspace and a 900x640 thread view; URLs handed to the system-open seam land
// in m_opened instead of reaching the desktop.
class TestThreadView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Installs the opener once for the whole run; it captures this, so every test's m_opened and
    // m_openerWorks are read through it.
    void initTestCase();
    // Rebuilds everything per test so that answers queued on the server, files in the workspace
    // and widgets from one test never reach the next.
    void init();
    // The view goes first: linksInAnswers gives it a download made on the session, so it must not
    // outlive the session, and the session is dropped before the server it talks to.
    void cleanup();

    void tappedLink_data();
    void tappedLink();
    void tappedLinkNeverWritesThroughALink_data();
    void tappedLinkNeverWritesThroughALink();
    void bubbles();
    void chips_data();
    void chips();
    void runTrace();
    void stoppedMarker();
    void approvalRow();
    void followAndJump();
    void imagePreview();
    void keyboardReachesTheRow();
    void hoverMakesOneRowLive();
    void giantAnswerShowsItsStart();
    void longUserTextFillsIn_data();
    void longUserTextFillsIn();
    void longAnswerReplacesTheLiveRunWhenBuilt();
    void linksInAnswers_data();
    void linksInAnswers();
    void starterCards();
    void picture_data();
    void picture();

private:
    // Shows messages and an optional run in the view under the thread id "c1", with showLogs
    // choosing which trace child the factory makes.
    void show(const QList<ChatMessage> &messages, const ChatRun *run, bool showLogs = true);

    // Started in init; start() failing fails the test there.
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<ApiSession> m_session;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ThreadView> m_view;
    RunTimings m_timings;
    // Every URL the seam was asked to open, in order; empty means nothing reached the system.
    QList<QUrl> m_opened;
    // What the seam reports back; false makes the code under test behave as if no application
    // could open the URL.
    bool m_openerWorks = true;
    // One entry per call of the trace factory, so tests can count rebuilds of the trace child.
    QList<MadeChild> m_made;
};

void TestThreadView::initTestCase()
{
    // Recording the URL before returning keeps it in m_opened even when the open is reported as
    // failed, which the "no application to open it" row relies on.
    chat_page::setOsOpener([this](const QUrl &url) {
        m_opened.append(url);
        return m_openerWorks;
    });
}

void TestThreadView::init()
{
    // A new server each test, so its request log starts empty and requestCount() reflects only
    // this test.
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_session = std::make_unique<ApiSession>();
    m_session->setAddress(m_server->baseUrl());
    // The token the fetch must send; tappedLink checks for "Bearer tok" in the Authorization
    // header.
    m_session->setToken(QStringLiteral("tok"));
    m_dir = std::make_unique<QTemporaryDir>();
    m_opened.clear();
    m_openerWorks = true;
    m_made.clear();
    // Made after the server and session so that cleanup, in reverse, can drop it first.
    m_view = std::make_unique<ThreadView>();
    m_view->resize(900, 640);
    // The factory returns a plain label 60 pixels high; runTrace uses that height to tell an open
    // trace (row at least 60) from a collapsed one.
    m_view->setTraceFactory([this](const ChatRun *run, bool showLogs, QWidget *parent) -> QWidget * {
        m_made.append(MadeChild{run, showLogs});
        auto *label = new QLabel(showLogs ? QStringLiteral("loop view") : QStringLiteral("thinking"), parent);
        label->setObjectName(QStringLiteral("traceChild"));
        label->setFixedHeight(60);
        return label;
    });
}

void TestThreadView::cleanup()
{
    m_view.reset();
    m_session.reset();
    m_server.reset();
    m_dir.reset();
}

void TestThreadView::show(const QList<ChatMessage> &messages, const ChatRun *run, bool showLogs)
{
    // The workspace is always the temporary folder here, so tapped artifacts in painted answers
    // are saved into m_dir.
    m_view->setThread(QStringLiteral("c1"), messages, run, showLogs, m_dir->path());
    // Only the first call shows the window and waits for it; later calls reuse the shown view so
    // its scroll and open states carry over.
    if (!m_view->isVisible()) {
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), waits::kLimitMs));
    }
    // Forces the layout at once, so rowRect, textRect and the scroll bar describe the new thread
    // without waiting for a frame.
    m_view->layoutNow();
}

void TestThreadView::tappedLink_data()
{
    // workspace: "dir" the temporary folder, "none", "missing" a folder that does not exist.
    // answer: the server's status for the document (0: the connection drops, -1: nothing asked).
    // snacks: the messages' keys; opened: "file", "folder", "url" or "".
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("openerWorks");
    QTest::addColumn<QStringList>("snacks");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("opened");

    // The link names another host; the test checks that only its path is requested, from the
    // configured server.
    const QString pdf = QStringLiteral("http://elsewhere.example/api/artifacts/a1/report.pdf");
    const QStringList fetching{QStringLiteral("doc_fetching")};
    // Without a workspace nothing is asked of the server and nothing opened: a single notice says
    // so.
    QTest::newRow("no workspace") << pdf << "report.pdf"
                                  << "none" << false << -1 << true << QStringList{"doc_no_workspace"} << 0 << "";
    // A file of that name already present is opened as it is, with no fetch and no notice.
    QTest::newRow("saved before: opened, not fetched") << pdf << "report.pdf"
                                                       << "dir" << true << -1 << true << QStringList{} << 0 << "file";
    QTest::newRow("fetched, saved, opened") << pdf << "report.pdf"
                                            << "dir" << false << 200 << true << fetching << 1 << "file";
    // A dropped connection gives the fetching notice and then the unreachable one; 401 and 403
    // share the unauthorized notice, 404 its own.
    QTest::newRow("unreachable") << pdf << "report.pdf"
                                 << "dir" << false << 0 << true << QStringList{"doc_fetching", "doc_server_unreachable"}
                                 << 1 << "";
    QTest::newRow("401") << pdf << "report.pdf"
                         << "dir" << false << 401 << true << QStringList{"doc_fetching", "doc_unauthorized"} << 1 << "";
    QTest::newRow("403") << pdf << "report.pdf"
                         << "dir" << false << 403 << true << QStringList{"doc_fetching", "doc_unauthorized"} << 1 << "";
    QTest::newRow("404") << pdf << "report.pdf"
                         << "dir" << false << 404 << true << QStringList{"doc_fetching", "doc_unavailable"} << 1 << "";
    // The workspace points at a folder that was never made, so the fetch succeeds and the save
    // fails.
    QTest::newRow("write fails") << pdf << "report.pdf"
                                 << "missing" << false << 200 << true << QStringList{"doc_fetching", "doc_save_failed"}
                                 << 1 << "";
    // The file is saved and the seam is asked to open it, but it reports failure, so a second
    // notice naming the file's path follows.
    QTest::newRow("no application to open it")
        << pdf << "report.pdf"
        << "dir" << false << 200 << false << QStringList{"doc_fetching", "doc_no_opener"} << 1 << "file";
    // A .bat and a name ending in .exe after .pdf are saved, but the seam is given their folder,
    // never the file.
    QTest::newRow("a .bat is saved, only its folder shown")
        << "/api/artifacts/a2/deploy.bat"
        << "deploy.bat"
        << "dir" << false << 200 << true << fetching << 1 << "folder";
    QTest::newRow("a double extension is saved, only its folder shown")
        << "/api/artifacts/a3/report.pdf.exe"
        << "report.pdf.exe"
        << "dir" << false << 200 << true << fetching << 1 << "folder";
    // A path with ".." segments is refused before any request: the fetching notice, then
    // unavailable, and nothing opened.
    QTest::newRow("a link climbing out is not fetched")
        << "/api/artifacts/../../etc/passwd"
        << "passwd.txt"
        << "dir" << false << -1 << true << QStringList{"doc_fetching", "doc_unavailable"} << 0 << "";
    // A web address goes to the seam as it is, with no notice unless the opener fails.
    QTest::newRow("web address") << "https://example.com/docs"
                                 << "docs"
                                 << "dir" << false << -1 << true << QStringList{} << 0 << "url";
    QTest::newRow("web address without an opener")
        << "https://example.com/docs"
        << "docs"
        << "dir" << false << -1 << false << QStringList{"link_no_opener"} << 0 << "url";
    // javascript:, file:, mailto: and relative links, climbing or not, do nothing: no notice, no
    // request, nothing opened.
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "x"
                                << "dir" << false << -1 << true << QStringList{} << 0 << "";
    QTest::newRow("file address") << "file:///etc/passwd"
                                  << "x"
                                  << "dir" << false << -1 << true << QStringList{} << 0 << "";
    QTest::newRow("mail address") << "mailto:a@example.com"
                                  << "x"
                                  << "dir" << false << -1 << true << QStringList{} << 0 << "";
    QTest::newRow("relative link") << "docs/readme.md"
                                   << "x"
                                   << "dir" << false << -1 << true << QStringList{} << 0 << "";
    QTest::newRow("climbing relative link") << "../../secret.txt"
                                            << "x"
                                            << "dir" << false << -1 << true << QStringList{} << 0 << "";
}

void TestThreadView::tappedLink()
{
    QFETCH(QString, target);
    QFETCH(QString, text);
    QFETCH(QString, workspace);
    QFETCH(bool, exists);
    QFETCH(int, answer);
    QFETCH(bool, openerWorks);
    QFETCH(QStringList, snacks);
    QFETCH(int, requests);
    QFETCH(QString, opened);

    m_openerWorks = openerWorks;
    const QByteArray body = QByteArrayLiteral("%PDF-1.4 the document");
    // The path part of the target, used both to key the server's answer and to check the path that
    // was requested.
    const QString path = QString::fromLatin1(QUrl(target).path().toLatin1());
    // setDefault answers every request to the path, enqueue only the next one; for -1 the server
    // has no answer set for the path at all.
    if (answer == 0) // every try: the network layer asks again once after a dropped connection
        m_server->setDefault(kGet, path.toLatin1(), FakeAnswer::dropped());
    else if (answer > 0)
        m_server->enqueue(kGet, path.toLatin1(), FakeAnswer::raw(answer, body, "application/octet-stream"));

    // Left empty for "none"; "missing" names a folder two levels deep under the temporary one that
    // no one creates.
    std::optional<QString> ws;
    if (workspace == QLatin1String("dir"))
        ws = m_dir->path();
    else if (workspace == QLatin1String("missing"))
        ws = m_dir->filePath(QStringLiteral("gone/deeper"));
    const QString name = artifactName(target, text);
    // Where the document should end up; an empty string when there is no workspace.
    const QString file = ws ? QDir(*ws).filePath(name) : QString();
    // A four-byte copy written beforehand; the test later checks it was neither fetched over nor
    // rewritten.
    if (exists) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("kept");
    }

    QStringList told;
    // The first argument collects the notices as they are told; waitTask waits for the whole open,
    // fetch and save to finish before anything is checked.
    waitTask(chat_page::openTappedLink([&told](const QString &t) { told.append(t); }, target, text,
                                       artifact_fetch::downloadOn(m_session.get()), ws));

    // Notices are checked in order, and their number first, so an extra or missing notice fails
    // here.
    QCOMPARE(told.size(), snacks.size());
    for (int i = 0; i < snacks.size(); ++i) {
        const QString &key = snacks.at(i);
        // The save-failed text has a placeholder beyond the name, so only the English text before
        // its first placeholder left unfilled is compared.
        if (key == QLatin1String("doc_save_failed")) {
            QVERIFY2(visible(told.at(i))
                         .startsWith(en(key, {{QStringLiteral("name"), name}}).section(QLatin1Char('{'), 0, 0)),
                     qPrintable(told.at(i)));
            continue;
        }
        // Nothing is saved for a web address: its notice names the address, and only that.
        const QString shown = key == QLatin1String("doc_no_opener")    ? en(key, {{QStringLiteral("path"), file}})
                              : key == QLatin1String("link_no_opener") ? en(key, {{QStringLiteral("address"), target}})
                                                                       : en(key, {{QStringLiteral("name"), name}});
        QCOMPARE(visible(told.at(i)), shown);
    }
    // Only whether a request was made is compared, not how many: a dropped connection is asked
    // again, so the count there exceeds one.
    QCOMPARE(m_server->requestCount() > 0, requests > 0);
    if (requests > 0) {
        // Fetched from the configured server with the user's token, whatever host the link names.
        QCOMPARE(m_server->requests().first().path(), path.toLatin1());
        QCOMPARE(m_server->requests().first().header("Authorization"), QByteArrayLiteral("Bearer tok"));
    }
    if (opened.isEmpty()) {
        QVERIFY(m_opened.isEmpty());
    } else {
        QCOMPARE(m_opened.size(), 1);
        if (opened == QLatin1String("file"))
            QCOMPARE(m_opened.first(), QUrl::fromLocalFile(file));
        else if (opened == QLatin1String("folder"))
            QCOMPARE(m_opened.first(), QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
        else
            QCOMPARE(m_opened.first(), QUrl(target));
    }
    // Four bytes is the length of "kept", the content written before the tap.
    if (exists)
        QCOMPARE(QFile(file).size(), 4); // the saved copy is kept as it is
    else if (answer == 200 && workspace == QLatin1String("dir")) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), body);
    }
}

void TestThreadView::tappedLinkNeverWritesThroughALink_data()
{
    QTest::addColumn<bool>("inward"); // where the link of the artifact's name leads: nowhere, inside or out
    QTest::newRow("a dangling link outward") << false;
    QTest::newRow("a dangling link inward") << true;
}

void TestThreadView::tappedLinkNeverWritesThroughALink()
{
    QFETCH(bool, inward);
    // A link that leads nowhere counts as no file, so the document is fetched; the save must not
    // follow the link to make its target.
    const QString workspace = m_dir->filePath(QStringLiteral("ws"));
    // The workspace is a subfolder so that an outward link can point beside it, into the temporary
    // folder.
    QVERIFY(QDir().mkpath(workspace));
    // Either way the link's target does not exist, so the file name in the workspace counts as no
    // file yet.
    const QString target = inward ? workspace + QStringLiteral("/made.pdf")
                                  : m_dir->filePath(QStringLiteral("made.pdf"));
    // A symbolic link named report.pdf in the workspace, pointing at the missing target.
    QVERIFY(QFile::link(target, workspace + QStringLiteral("/report.pdf")));
    const QString link = QStringLiteral("/api/artifacts/a1/report.pdf");
    m_server->enqueue(kGet, link.toLatin1(), FakeAnswer::raw(200, "%PDF-1.4", "application/pdf"));

    QStringList told;
    waitTask(chat_page::openTappedLink([&told](const QString &t) { told.append(t); }, link,
                                       QStringLiteral("report.pdf"), artifact_fetch::downloadOn(m_session.get()),
                                       workspace));

    // Exactly two notices: fetching, then the save failure, and no third for opening.
    QCOMPARE(told.size(), 2);
    QCOMPARE(visible(told.at(0)),
             en(QStringLiteral("doc_fetching"), {{QStringLiteral("name"), QStringLiteral("report.pdf")}}));
    const QString failed = en(QStringLiteral("doc_save_failed"),
                              {{QStringLiteral("name"), QStringLiteral("report.pdf")}});
    QVERIFY2(visible(told.at(1)).startsWith(failed.section(QLatin1Char('{'), 0, 0)), qPrintable(told.at(1)));
    // Neither the target was made through the link nor the link replaced: it still points where it
    // did.
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(QFileInfo(workspace + QStringLiteral("/report.pdf")).symLinkTarget(), target);
    QVERIFY(m_opened.isEmpty());
}

void TestThreadView::bubbles()
{
    // Content of spaces only, with two images: the row shows thumbnails and no text bubble.
    ChatMessage images = msg(QStringLiteral("user"), QStringLiteral("   "));
    images.images = QStringList{pngDataUrl(Qt::red), pngDataUrl(Qt::blue)};
    // Each of the 400 'w' characters becomes "word ", giving 400 words (2000 characters), long
    // enough to wrap at the bubble's width limit.
    ChatMessage user = msg(QStringLiteral("user"),
                           QString(400, QLatin1Char('w')).replace(QLatin1Char('w'), QStringLiteral("word ")));
    // Whitespace only, so the row has no copy button; the last answer has text and gets one.
    ChatMessage blankAnswer = msg(QStringLiteral("assistant"), QStringLiteral(" \n "));
    ChatMessage answer = msg(QStringLiteral("assistant"), QStringLiteral("Here it is."));
    show({images, user, blankAnswer, answer}, nullptr);

    // Images only: the thumbnails, at the right, and no text bubble.
    const QList<QRect> thumbs = m_view->imageRects(0);
    QCOMPARE(thumbs.size(), 2);
    for (const QRect &r : thumbs)
        QCOMPARE(r.size(), QSize(ThreadView::thumbSize, ThreadView::thumbSize));
    QVERIFY(m_view->textRect(0).isNull());
    const QRect row0 = m_view->rowRect(0);
    // The last thumbnail ends at the row's right edge, the first lies left of the second, so they
    // read left to right ending at the right.
    QCOMPARE(thumbs.last().right(), row0.right());
    QVERIFY(thumbs.first().right() < thumbs.at(1).left()); // in reading order
    // A long user text: a bubble at most 560 wide at the right.
    const QRect text = m_view->textRect(1);
    QVERIFY(!text.isNull());
    QVERIFY(text.width() <= ThreadView::userTextWidth);
    QVERIFY(text.right() > m_view->rowRect(1).right() - 40);
    // A blank answer has no copy button; an answer does, at the left.
    QVERIFY(m_view->copyRect(2).isNull());
    QVERIFY(!m_view->copyRect(3).isNull());
    QVERIFY(m_view->copyRect(3).left() < m_view->rowRect(3).left() + 4);
    QVERIFY(m_view->rowRect(0).width() <= ThreadView::maxWidth);
    // Rows are at most maxWidth wide and centred in the viewport, within a pixel of rounding.
    QVERIFY(qAbs(m_view->rowRect(0).center().x() - m_view->viewport()->width() / 2) <= 1);

    // The copy button under the answer copies it.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, m_view->copyRect(3).center());
    // The copy may land on the clipboard after the click returns, so the comparison is retried
    // until it holds or times out.
    BX_TRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Here it is."));
}

void TestThreadView::chips_data()
{
    // verdict is matched exactly; "Verified" with a capital is a verdict chip but not a green one.
    QTest::addColumn<QString>("verdict"); // "-": none
    QTest::addColumn<bool>("withData");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("green");
    QTest::newRow("verified") << "verified" << false << 1 << true;
    QTest::newRow("revised") << "revised" << false << 1 << false;
    QTest::newRow("Verified is not verified") << "Verified" << false << 1 << false;
    QTest::newRow("nothing: no chip row") << "-" << false << 0 << false;
    // With confidence, model and mentor set as well as the verdict, the row carries four chips.
    QTest::newRow("all four") << "verified" << true << 4 << true;
}

void TestThreadView::chips()
{
    QFETCH(QString, verdict);
    QFETCH(bool, withData);
    QFETCH(int, count);
    QFETCH(bool, green);
    ChatMessage answer = msg(QStringLiteral("assistant"), QStringLiteral("ok"));
    if (verdict != QLatin1String("-"))
        answer.verdict = verdict;
    if (withData) {
        answer.confidence = 0.82;
        answer.modelUsed = QStringLiteral("qwen2.5-coder-7b");
        answer.mentorConsulted = true;
        answer.mentorModel = QStringLiteral("mentor-x");
    }
    show({msg(QStringLiteral("user"), QStringLiteral("q")), answer}, nullptr);
    // Each chip is its text and whether it is green; the verdict chip, when present, comes first.
    const QList<QPair<QString, bool>> chips = m_view->chips(1);
    QCOMPARE(chips.size(), count);
    if (count > 0)
        QCOMPARE(chips.first().second, green);
    for (int i = 1; i < chips.size(); ++i)
        QVERIFY(!chips.at(i).second); // only the verdict is ever green
}

void TestThreadView::runTrace()
{
    ChatRun run(&m_timings);
    // While tools are claimed the run counts as working: the trace row shows open with the working
    // header.
    run.claimTools({});
    const QList<ChatMessage> asked{msg(QStringLiteral("user"), QStringLiteral("go"))};
    show(asked, &run);
    // One user row and one trace row; the trace's child comes from the test's factory, asked once
    // with logs on.
    QCOMPARE(m_view->model()->rowCount(), 2);
    auto *trace = qobject_cast<RunTrace *>(m_view->rowWidget(1));
    QVERIFY(trace);
    QCOMPARE(trace->header()->text(), en(QStringLiteral("loop_working")));
    QVERIFY(trace->isOpen());
    QVERIFY(trace->child() && trace->child()->isVisible());
    QCOMPARE(m_made.size(), 1);
    QCOMPARE(m_made.first().run, &run);
    QVERIFY(m_made.first().showLogs);
    QVERIFY(m_view->rowRect(1).height() >= 60);

    // The run ends with its answer: the trace collapses above the held-back answer.
    for (int i = 0; i < 12; ++i)
        run.appendEvent(LoopEvent{LoopKind::think, Json("step")});
    // With the tools released and an answer added, the same trace widget stays, collapses, and the
    // answer takes a third row.
    run.releaseTools();
    QList<ChatMessage> answered = asked;
    answered.append(msg(QStringLiteral("assistant"), QStringLiteral("done")));
    show(answered, &run);
    QCOMPARE(m_view->model()->rowCount(), 3);
    QCOMPARE(m_view->rowWidget(1), trace);
    QCOMPARE(visible(trace->header()->text()), en(QStringLiteral("loop_worked_steps"), {{QStringLiteral("n"), "12"}}));
    QVERIFY(!trace->isOpen());
    QVERIFY(!trace->child()->isVisible());
    // Collapsed, the row is only the header, shorter than the 60-pixel child it hides.
    QVERIFY(m_view->rowRect(1).height() < 60);
    QCOMPARE(m_view->model()->message(2)->content, QStringLiteral("done"));

    // A tap opens it; the open state survives a new row.
    trace->header()->click();
    m_view->layoutNow();
    QVERIFY(trace->isOpen());
    QVERIFY(m_view->rowRect(1).height() >= 60);
    // Adding a row keeps the trace widget, and with it the open state the user chose.
    answered.append(msg(QStringLiteral("user"), QStringLiteral("more")));
    show(answered, &run);
    QVERIFY(trace->isOpen());

    // Logs off: the compact view is made instead.
    show(answered, &run, false);
    QCOMPARE(m_made.size(), 2);
    QVERIFY(!m_made.last().showLogs);
    QCOMPARE(qobject_cast<QLabel *>(trace->child())->text(), QStringLiteral("thinking"));

    // A record without events and nothing running: no trace.
    ChatRun idle(&m_timings);
    show(answered, &idle);
    QCOMPARE(m_view->model()->rowCount(), 3);
    QVERIFY(!m_view->findChild<RunTrace *>());
}

void TestThreadView::stoppedMarker()
{
    ChatRun run(&m_timings);
    // 300 characters, so the tooltip shows the first 120 followed by an ellipsis.
    const QString prompt = QString(300, QLatin1Char('p'));
    run.begin(RunOpening::turn(prompt, QString(), std::nullopt));
    run.stop();
    // Claiming tools after the stop keeps them running, which disables the run-again button while
    // leaving it shown.
    run.claimTools({});
    show({msg(QStringLiteral("user"), prompt)}, &run);
    const int rows = m_view->model()->rowCount();
    auto *marker = qobject_cast<StoppedMarker *>(m_view->rowWidget(rows - 1));
    QVERIFY(marker);
    QToolButton *again = marker->runAgainButton();
    // Tools still running: shown but disabled.
    QVERIFY(again->isVisible());
    QVERIFY(!again->isEnabled());
    QCOMPARE(again->toolTip(), QString(120, QLatin1Char('p')) + QStringLiteral("…"));
    QCOMPARE(again->text(), en(QStringLiteral("run_again")));

    // Once released the button is enabled and a click asks for a run again through
    // runAgainRequested.
    run.releaseTools();
    show({msg(QStringLiteral("user"), prompt)}, &run);
    QVERIFY(again->isEnabled());
    QSignalSpy runs(m_view.get(), &ThreadView::runAgainRequested);
    again->click();
    QCOMPARE(runs.count(), 1);

    // Nothing to run again: no button. (A re-attached run has no prompt of its own.)
    run.begin(RunOpening::reattached(nullptr, QString(), QString(), std::nullopt));
    run.stop();
    show({msg(QStringLiteral("user"), QStringLiteral("  "))}, &run);
    QVERIFY(!marker->runAgainButton()->isVisible());
}

void TestThreadView::approvalRow()
{
    ChatRun run(&m_timings);
    // Starts from no events and adds an approvalRequired one; holding a pending approval is what
    // makes the approval row appear.
    run.forgetEvents();
    run.appendEvents({LoopEvent{LoopKind::approvalRequired, Json::object()}});
    run.holdApproval(PendingApproval{});
    QList<const ChatRun *> asked;
    // The approval factory is called with the run and returns an 80-pixel label; asked records
    // each call.
    m_view->setApprovalFactory([&asked](const ChatRun *r, QWidget *parent) -> QWidget * {
        asked.append(r);
        auto *panel = new QLabel(QStringLiteral("approve?"), parent);
        panel->setObjectName(QStringLiteral("approvalStandIn"));
        panel->setFixedHeight(80);
        return panel;
    });
    show({msg(QStringLiteral("user"), QStringLiteral("delete it"))}, &run);
    const int last = m_view->model()->rowCount() - 1;
    QWidget *panel = m_view->rowWidget(last);
    QVERIFY(panel);
    QCOMPARE(panel->objectName(), QStringLiteral("approvalStandIn"));
    QCOMPARE(asked, QList<const ChatRun *>{&run});
    // The panel fills the last row's rectangle exactly.
    QCOMPARE(panel->geometry(), m_view->rowRect(last));
    // Answered: the row goes.
    run.dropApproval();
    show({msg(QStringLiteral("user"), QStringLiteral("delete it"))}, &run);
    QVERIFY(!m_view->findChild<QLabel *>(QStringLiteral("approvalStandIn")));
}

void TestThreadView::followAndJump()
{
    QList<ChatMessage> messages;
    // Sixty messages of two lines each, enough to make the content taller than the 640-pixel view.
    for (int i = 0; i < 60; ++i)
        messages.append(msg(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                            QStringLiteral("message %1\nwith a second line").arg(i)));
    show(messages, nullptr);
    QScrollBar *bar = m_view->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum()); // a new thread follows its end
    QVERIFY(!m_view->jumpButton()->isVisible());

    // Growth while following: still at the end (the range change is followed).
    messages.append(msg(QStringLiteral("user"), QStringLiteral("one more")));
    show(messages, nullptr);
    QCOMPARE(bar->value(), bar->maximum());

    // The user scrolls up: following stops, the button shows; growth leaves the view alone.
    bar->setValue(bar->maximum() - 400);
    QVERIFY(!m_view->follow()->following());
    QVERIFY(m_view->jumpButton()->isVisible());
    QCOMPARE(m_view->jumpButton()->accessibleName(), en(QStringLiteral("jump_to_latest")));
    const int kept = bar->value();
    messages.append(msg(QStringLiteral("assistant"), QStringLiteral("another")));
    show(messages, nullptr);
    QCOMPARE(bar->value(), kept);
    // While not following, scrollToEnd leaves the value where the user put it.
    m_view->scrollToEnd();
    // Past the view's next frame and a scroll animation from it, which mark nothing when they do
    // not start.
    QTest::qWait(300);
    QCOMPARE(bar->value(), kept);

    // The button scrolls to the end and follows again.
    m_view->jumpButton()->click();
    BX_TRY_COMPARE(bar->value(), bar->maximum());
    QVERIFY(m_view->follow()->following());
    BX_TRY_VERIFY(!m_view->jumpButton()->isVisible());

    // Scrolled up, then another chat: it opens at its end, following.
    bar->setValue(0);
    QVERIFY(!m_view->follow()->following());
    // Another thread with no workspace opens at its end and follows again, whatever the scroll
    // left by the last one.
    m_view->setThread(QStringLiteral("c2"), messages.mid(0, 40), nullptr, true, std::nullopt);
    m_view->layoutNow();
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(m_view->follow()->following());
}

void TestThreadView::imagePreview()
{
    ChatMessage images = msg(QStringLiteral("user"), QStringLiteral("look"));
    // A 640x480 image, drawn as one thumbnail; a click on it opens the preview as a child of the
    // view's window.
    images.images = QStringList{pngDataUrl(Qt::darkGreen, QSize(640, 480))};
    show({images}, nullptr);
    const QList<QRect> thumbs = m_view->imageRects(0);
    QCOMPARE(thumbs.size(), 1);
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, thumbs.first().center());
    ImagePreview *preview = nullptr;
    BX_TRY_VERIFY((preview = m_view->window()->findChild<ImagePreview *>()) && preview->isVisible());
    QVERIFY(preview->closeButton()->isVisible());
    QVERIFY(!preview->closeButton()->accessibleName().isEmpty());
    // Closing may delete the preview, so a guarded pointer lets the check accept deleted or
    // hidden.
    const QPointer<ImagePreview> guard(preview);
    // A tap on the image area closes it.
    QTest::mouseClick(preview, Qt::LeftButton, {}, preview->rect().center());
    BX_TRY_VERIFY(!guard || !guard->isVisible());
}

void TestThreadView::keyboardReachesTheRow()
{
    show({msg(QStringLiteral("user"), QStringLiteral("q")), msg(QStringLiteral("assistant"), QStringLiteral("answer"))},
         nullptr);
    m_view->setFocus();
    // Up from the view makes the newest row current while focus stays on the view.
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    // The newest message becomes current and goes live, the keys staying with the view; Enter
    // puts them into its text, selectable; Tab reaches its copy button; Escape comes back.
    QCOMPARE(m_view->currentRow(), 1);
    QVERIFY(m_view->hasFocus());
    auto *text = m_view->viewport()->findChild<QTextBrowser *>(QStringLiteral("liveAnswer"));
    QVERIFY(text);
    // Return moves focus into the live text, which sits exactly over the row's text rectangle.
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    BX_TRY_VERIFY(text->hasFocus());
    QCOMPARE(text->geometry(), m_view->textRect(1));
    text->selectAll();
    QCOMPARE(text->textCursor().selectedText().trimmed(), QStringLiteral("answer"));
    // Tab goes from the text to the answer's copy button, named for a screen reader; Escape
    // returns to the view with the row still current.
    QTest::keyClick(text, Qt::Key_Tab);
    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused);
    QCOMPARE(focused->objectName(), QStringLiteral("copyAnswer"));
    QCOMPARE(focused->accessibleName(), en(QStringLiteral("copy_answer")));
    QTest::keyClick(focused, Qt::Key_Escape);
    QVERIFY(m_view->hasFocus());
    QCOMPARE(m_view->currentRow(), 1);
}

// A long answer joining the thread is built before it is shown: until then the rows stay as they
// were, the live run with them; then the answer stands below the trace, the end in view, drawn
// as a thread that had it from the start draws it.
void TestThreadView::longAnswerReplacesTheLiveRunWhenBuilt()
{
    QString answer;
    // 120 paragraphs, with a code block after every 25th (i = 24, 49, 74, 99), over 10,000
    // characters in all.
    for (int i = 0; i < 120; ++i) {
        answer += QStringLiteral("Paragraph %1 of the answer: the index moves the wrong way in the loop of "
                                 "`parse` and never stops; turn `--i` into `++i` there.\n\n")
                      .arg(i);
        if (i % 25 == 24)
            answer += QStringLiteral("```cpp\nfor (int i = 0; i < n; ++i)\n    total += values[i];\n```\n\n");
    }
    QVERIFY(answer.size() > 10'000);
    ChatRun run(&m_timings);
    run.claimTools({});
    run.appendEvent(LoopEvent{LoopKind::think, Json("step")});
    const QList<ChatMessage> asked{msg(QStringLiteral("user"), QStringLiteral("why does it hang?"))};
    show(asked, &run);
    QCOMPARE(m_view->model()->rowCount(), 2);
    // With tools claimed and one event, the trace row is live.
    QVERIFY(m_view->model()->trace().live);

    run.releaseTools();
    QList<ChatMessage> answered = asked;
    answered.append(msg(QStringLiteral("assistant"), answer));
    // setThread alone, not show(): nothing forces the layout, so the long answer is built later.
    m_view->setThread(QStringLiteral("c1"), answered, &run, true, m_dir->path());
    m_view->scrollToEnd();
    // Not yet: the live run still shows, never an empty place where the answer goes.
    QCOMPARE(m_view->model()->rowCount(), 2);
    QVERIFY(m_view->model()->trace().live);
    // A frame in between leaves it so too.
    QTest::qWait(1);
    // After one event-loop pass either the old two rows remain or a third row already holds a
    // message, never a row without one.
    QVERIFY(m_view->model()->rowCount() == 2 || m_view->model()->message(2));
    BX_TRY_COMPARE(m_view->model()->rowCount(), 3);
    QVERIFY(!m_view->model()->trace().live);
    QCOMPARE(m_view->model()->message(2)->content, answer);
    QScrollBar *bar = m_view->verticalScrollBar();
    BX_TRY_COMPARE(bar->value(), bar->maximum());
    QVERIFY(bar->maximum() > 0);
    QVERIFY(m_view->follow()->following());

    // The same thread from the start, in a view of its own: the same text, height and pixels.
    ThreadView fresh;
    fresh.resize(m_view->size());
    // The same 60-pixel label as the main view's factory makes with logs on, so the two pictures
    // can match.
    fresh.setTraceFactory([](const ChatRun *, bool, QWidget *parent) -> QWidget * {
        auto *label = new QLabel(QStringLiteral("loop view"), parent);
        label->setObjectName(QStringLiteral("traceChild"));
        label->setFixedHeight(60);
        return label;
    });
    fresh.setThread(QStringLiteral("c1"), answered, &run, true, m_dir->path());
    fresh.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fresh, waits::kLimitMs));
    fresh.layoutNow();
    QCOMPARE(fresh.verticalScrollBar()->maximum(), bar->maximum());
    QCOMPARE(fresh.verticalScrollBar()->value(), fresh.verticalScrollBar()->maximum());
    QCOMPARE(m_view->plainText(2), fresh.plainText(2));
    QCOMPARE(m_view->rowRect(2), fresh.rowRect(2));
    QCOMPARE(m_view->viewport()->grab().toImage(), fresh.viewport()->grab().toImage());

    // Asked for at once (a resize, a test), the rest is built there and then.
    answered.append(msg(QStringLiteral("user"), QStringLiteral("and then?")));
    answered.append(msg(QStringLiteral("assistant"), answer + QStringLiteral("\n\nOne more thing.")));
    // Two more messages: rows stay at three until layoutNow, which builds the rest at once and
    // reaches five.
    m_view->setThread(QStringLiteral("c1"), answered, &run, true, m_dir->path());
    QCOMPARE(m_view->model()->rowCount(), 3);
    m_view->layoutNow();
    QCOMPARE(m_view->model()->rowCount(), 5);
    QVERIFY(m_view->plainText(4).endsWith(QStringLiteral("One more thing.")));
}

void TestThreadView::giantAnswerShowsItsStart()
{
    // An answer of one giant unbroken line: its start shows, with a notice pointing to the copy
    // button, which copies all of it as written.
    const QString giant = QStringLiteral("Bundle:\n\n```\n") + QString(400'000, u'm') + QStringLiteral("\n```\n");
    show({msg(QStringLiteral("user"), QStringLiteral("print it")), msg(QStringLiteral("assistant"), giant)}, nullptr);
    // The row's height stays below 20,000 pixels, showing only the start of the answer.
    QVERIFY(m_view->rowRect(1).height() < 20'000);
    const QRect shown = m_view->textRect(1) & m_view->viewport()->rect();
    QVERIFY(!shown.isEmpty());
    // Hovering over the visible part makes the row live, as a MarkdownView holding the truncated
    // document.
    QTest::mouseMove(m_view->viewport(), shown.center());
    BX_TRY_VERIFY(m_view->viewport()->findChild<MarkdownView *>(QStringLiteral("liveAnswer")));
    auto *live = m_view->viewport()->findChild<MarkdownView *>(QStringLiteral("liveAnswer"));
    QVERIFY(live->markdownDocument()->truncated());
    QVERIFY(!live->showAllButton()); // a row keeps its measured height: no growing in place
    QVERIFY(live->toPlainText().contains(L10nX::tr(QStringLiteral("markdown_held_back_copy"))));
    QCOMPARE(live->geometry(), m_view->textRect(1));
    QGuiApplication::clipboard()->clear();
    // The copy button copies the whole answer as written, not the truncated text shown.
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, m_view->copyRect(1).center());
    BX_TRY_COMPARE(QGuiApplication::clipboard()->text(), giant);
}

void TestThreadView::longUserTextFillsIn_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("resized"); // narrowed while it is laid out, then widened back
    const QString line = QStringLiteral("A pasted line of a log, with words of several lengths.\n");
    // 2,000 lines of about 55 characters each, well over the fill size, so the text is laid out in
    // slices.
    QTest::newRow("short lines") << line.repeated(2'000) << false;
    // The layout begun at the first width goes on when the view comes back to it.
    QTest::newRow("short lines, resized midway") << line.repeated(2'000) << true;
    // Four lines of 9,000 characters each, each longer than a slice.
    QTest::newRow("lines longer than a slice") << (QString(9'000, u'w') + QStringLiteral("\n")).repeated(4) << false;
    // Odd, so that a cut by count alone would fall inside a pair.
    QTest::newRow("one line of pairs") << QStringLiteral("x") + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(12'000)
                                       << false;
    // 1,500 CRLF pairs of lines followed by one more line break.
    QTest::newRow("CRLF and a trailing break")
        << QStringLiteral("first\r\nsecond line\r\n").repeated(1'500) + QStringLiteral("\n") << false;
    // An Arabic line and an English line alternating, 300 times each.
    QTest::newRow("right to left between") << (QString::fromUtf8("سطر من سجل ملصوق\n") + line).repeated(300) << false;
}

void TestThreadView::longUserTextFillsIn()
{
    // A long paste shows its start at once and the rest in slices, ending as one build would.
    QFETCH(QString, text);
    QFETCH(bool, resized);
    // Longer than one fill, so the row must start out filling.
    QVERIFY(text.size() > thread_row_paint::kFillUnits);
    show({msg(QStringLiteral("user"), text), msg(QStringLiteral("assistant"), QStringLiteral("Read it."))}, nullptr);
    QVERIFY(m_view->filling());
    if (resized) {
        const QSize wide = m_view->size();
        // Narrowed to 480 while filling; the narrow layout must finish before the wide width
        // returns.
        m_view->resize(480, wide.height());
        m_view->layoutNow();
        // The narrow one is laid out whole meanwhile, and the wide one set aside.
        BX_TRY_VERIFY(!m_view->filling());
        m_view->resize(wide);
        m_view->layoutNow();
    }
    BX_TRY_VERIFY(!m_view->filling());
    // Back to the top, so the user's text is on screen to be hovered.
    m_view->verticalScrollBar()->setValue(0);
    m_view->layoutNow();
    const QRect shown = m_view->textRect(0) & m_view->viewport()->rect();
    QVERIFY(!shown.isEmpty());
    // From outside the row (the pointer may already be where the last case left it).
    QTest::mouseMove(m_view->viewport(), m_view->rowRect(1).center());
    QTest::mouseMove(m_view->viewport(), shown.center());
    BX_TRY_VERIFY(m_view->viewport()->findChild<QTextBrowser *>(QStringLiteral("liveText")));
    const QTextDocument *built = m_view->viewport()->findChild<QTextBrowser *>(QStringLiteral("liveText"))->document();
    // A reference document laid out in one go with the same font, no margin and the same width;
    // the sliced build must match it in blocks, text and size.
    QTextDocument whole;
    whole.setDefaultFont(thread_row_paint::bodyFont());
    whole.setDocumentMargin(0);
    whole.setTextWidth(built->textWidth());
    whole.setPlainText(text);
    QCOMPARE(built->blockCount(), whole.blockCount());
    QVERIFY(built->toPlainText() == whole.toPlainText());
    QCOMPARE(built->size(), whole.size());
    // The row's text rectangle is the document's height rounded up to whole pixels.
    QCOMPARE(m_view->textRect(0).height(), int(std::ceil(whole.size().height())));
    // The answer after it sits below the whole text.
    QVERIFY(m_view->rowRect(1).top() > m_view->textRect(0).bottom());
}

void TestThreadView::hoverMakesOneRowLive()
{
    ChatMessage images = msg(QStringLiteral("user"), QStringLiteral("see"));
    images.images = QStringList{pngDataUrl(Qt::red)};
    show({images, msg(QStringLiteral("assistant"), QStringLiteral("first answer")),
          msg(QStringLiteral("assistant"), QStringLiteral("second answer"))},
         nullptr);
    // Hovering over the first answer's text makes it live as a text browser over that rectangle.
    QTest::mouseMove(m_view->viewport(), m_view->textRect(1).center());
    BX_TRY_VERIFY(m_view->viewport()->findChild<QTextBrowser *>(QStringLiteral("liveAnswer")));
    QTextBrowser *text = m_view->viewport()->findChild<QTextBrowser *>(QStringLiteral("liveAnswer"));
    QCOMPARE(text->geometry(), m_view->textRect(1));
    QCOMPARE(text->toPlainText().trimmed(), QStringLiteral("first answer"));
    // The live text loads nothing a text names: no local file, no remote image.
    QVERIFY(!text->loadResource(QTextDocument::ImageResource, QUrl::fromLocalFile(QStringLiteral("/etc/passwd")))
                 .isValid());
    QVERIFY(
        !text->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("https://example.com/a.png"))).isValid());
    // Another row: one live row at a time.
    QTest::mouseMove(m_view->viewport(), m_view->rowRect(0).topLeft() + QPoint(2, 2));
    BX_TRY_VERIFY(!m_view->viewport()->findChild<QTextBrowser *>(QStringLiteral("liveAnswer")));
    auto *user = m_view->viewport()->findChild<LiveText *>();
    QVERIFY(user);
    QCOMPARE(user->toPlainText(), QStringLiteral("see"));
    QVERIFY(
        !user->loadResource(QTextDocument::ImageResource, QUrl::fromLocalFile(QStringLiteral("/etc/hosts"))).isValid());
    // The user's image is a button over its thumbnail, named for a screen reader.
    QList<QAbstractButton *> images2;
    // Visible image buttons only, since a hidden one may stay behind from another row.
    for (QAbstractButton *b : m_view->viewport()->findChildren<QAbstractButton *>(QStringLiteral("threadImage")))
        if (b->isVisible())
            images2.append(b);
    QCOMPARE(images2.size(), 1);
    QCOMPARE(images2.first()->geometry(), m_view->imageRects(0).first());
    QCOMPARE(images2.first()->accessibleName(), en(QStringLiteral("open_image")));
}

void TestThreadView::linksInAnswers_data()
{
    // A tap on a painted answer's link: only artifact and web links do anything, through the seam.
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("opened"); // what reached the system: "" for nothing
    QTest::newRow("artifact") << "[report.pdf](/api/artifacts/r1/report.pdf)"
                              << "file";
    QTest::newRow("web") << "[site](https://example.com/docs)"
                         << "https://example.com/docs";
    QTest::newRow("file address") << "[passwords](file:///etc/passwd)"
                                  << "";
    QTest::newRow("javascript") << "[run](javascript:alert(1))"
                                << "";
    QTest::newRow("a program") << "[deploy.bat](/api/artifacts/r2/deploy.bat)"
                               << "folder";
    // Raw HTML is shown as text, so there is no link under the tap.
    QTest::newRow("raw html is text") << "<a href=\"https://example.com\">html</a>"
                                      << "";
    // The image is shown as a link to its alt text, so a tap passes its address to the seam.
    QTest::newRow("remote image is a link to its alt text, never fetched") << "![chart](http://example.com/x.png)"
                                                                           << "http://example.com/x.png";
}

void TestThreadView::linksInAnswers()
{
    QFETCH(QString, markdown);
    QFETCH(QString, opened);
    // Every request for these two paths answers 200, however many times it is asked.
    m_server->setDefault(kGet, QByteArrayLiteral("/api/artifacts/r1/report.pdf"),
                         FakeAnswer::raw(200, "%PDF", "application/pdf"));
    m_server->setDefault(kGet, QByteArrayLiteral("/api/artifacts/r2/deploy.bat"),
                         FakeAnswer::raw(200, "echo", "application/octet-stream"));
    // Painted answers fetch artifacts through the session, so a tap can save into the workspace
    // given by show().
    m_view->setDownload(artifact_fetch::downloadOn(m_session.get()));
    show({msg(QStringLiteral("user"), QStringLiteral("q")), msg(QStringLiteral("assistant"), markdown)}, nullptr);
    const QRect text = m_view->textRect(1);
    QVERIFY(!text.isNull());
    // The first characters of the answer.
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, text.topLeft() + QPoint(8, 8));
    if (opened.isEmpty()) {
        QVERIFY(m_server->sync(m_session->network())); // a download would have come before the sync
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(m_server->requestCount(), 0);
        return;
    }
    // Fetch and save run after the click returns, so the opener call is waited for.
    BX_TRY_COMPARE(m_opened.size(), 1);
    if (opened == QLatin1String("file"))
        QCOMPARE(m_opened.first(), QUrl::fromLocalFile(m_dir->filePath(QStringLiteral("report.pdf"))));
    else if (opened == QLatin1String("folder"))
        QCOMPARE(m_opened.first(),
                 QUrl::fromLocalFile(QFileInfo(m_dir->filePath(QStringLiteral("deploy.bat"))).absolutePath()));
    else
        QCOMPARE(m_opened.first(), QUrl(opened));
}

void TestThreadView::starterCards()
{
    ThreadEmptyState empty;
    empty.resize(900, 600);
    empty.show();
    QVERIFY(QTest::qWaitForWindowExposed(&empty, waits::kLimitMs));
    QSignalSpy chosen(&empty, &ThreadEmptyState::starterChosen);
    // Four cards, each 288 pixels wide at a 900-pixel view, named by their English titles.
    QCOMPARE(empty.cards().size(), 4);
    const QStringList titles{"Explore the codebase", "Plan before editing", "Run tests & summarize", "Explain a file"};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(empty.cards().at(i)->accessibleName(), titles.at(i));
        QCOMPARE(empty.cards().at(i)->width(), 288);
    }
    // The third card sends its full prompt through starterChosen.
    empty.cards().at(2)->click();
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.first().first().toString(),
             QStringLiteral("Run the test suite and summarize any failures with the likely cause of each."));
    // Arabic: the card's prompt in the current language.
    L10nX::setLanguage(QStringLiteral("ar"));
    empty.cards().at(0)->click();
    QCOMPARE(chosen.last().first().toString(),
             L10nX::trIn(QStringLiteral("ar"), QStringLiteral("starter_explore_prompt")));
    // English again, so later tests that compare with English texts see them.
    L10nX::setLanguage(QStringLiteral("en"));
}

void TestThreadView::picture_data()
{
    // The rows give each theme and language, fetched below as dark and language.
    addLookRows();
}

void TestThreadView::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    // Theme, language and direction are set before the thread is shown so the first layout already
    // uses them.
    theme::apply(theme::build(dark ? Brightness::Dark : Brightness::Light));
    L10nX::setLanguage(language);
    const Qt::LayoutDirection direction = strings::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight;
    m_view->setLayoutDirection(direction);

    const bool ar = language == QLatin1String("ar");
    ChatMessage withImages = msg(QStringLiteral("user"), ar ? QStringLiteral("ما الخطأ في هذه الشاشة؟")
                                                            : QStringLiteral("What is wrong on this screen?"));
    withImages.images = QStringList{pngDataUrl(QColor(0x25, 0x63, 0xEB)), pngDataUrl(QColor(0xF5, 0x9E, 0x0B))};
    // A code block, a table and chips for verdict, confidence and model, to show each in the
    // picture.
    ChatMessage code = msg(QStringLiteral("assistant"),
                           QStringLiteral(
                               "The loop never ends:\n\n```cpp\nfor (int i = 0; i < n; --i)\n    sum += v[i];\n```\n\n"
                               "| file | lines |\n|---|---|\n| main.cpp | 120 |\n| util.cpp | 48 |"));
    code.verdict = QStringLiteral("verified");
    code.confidence = 0.9;
    code.modelUsed = QStringLiteral("qwen2.5-coder-7b");
    ChatMessage plain = msg(QStringLiteral("user"),
                            ar ? QStringLiteral("أصلحه من فضلك") : QStringLiteral("Fix it, please."));
    // A stopped run with a think and an action event gives a trace and the stopped marker under
    // the last message.
    ChatRun run(&m_timings);
    run.begin(RunOpening::turn(plain.content, QString(), std::nullopt));
    run.stop();
    run.appendEvents({LoopEvent{LoopKind::think, Json("a")}, LoopEvent{LoopKind::action, Json::object()}});
    show({withImages, code, plain}, &run);
    // Scrolls to the end and waits so the picture is taken with the scroll settled.
    m_view->scrollToEnd(true);
    QTest::qWait(300);

    const QImage shot = m_view->grab().toImage();
    const QString name =
        QStringLiteral("thread_%1_%2.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(shot.save(screenshotPath(name)));

    // Direction, language and theme go back to left to right, English and light, for the tests
    // that follow.
    m_view->setLayoutDirection(Qt::LeftToRight);
    L10nX::setLanguage(QStringLiteral("en"));
    theme::apply(theme::build(Brightness::Light));
}

QTEST_MAIN(TestThreadView)
#include "tst_thread_view.moc"
