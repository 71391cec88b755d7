// The window's snack bar: one notice at a time in the order told, each for its time; identical
// notices folded; a flood moving on quickly; a persistent notice staying until something else has
// to be said; the action and the close control; long texts cut to a few lines; its place above
// the anchor, mirrored in Arabic; what a screen reader and the keyboard get. It also saves pictures
// in the four looks, where a misplaced bar or a clipped text shows at a glance.

#include "kit_fixture.h"

#include "ui/kit/snack_bar.h"
#include "waits.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

// Every notice the bar presents, in order, as it presents it: a bar sets its tooltip to each
// notice it brings up, so this misses none however briefly one shows or however busy the machine.
class PresentedNotices : public QObject {
public:
    explicit PresentedNotices(SnackBar *bar) : m_bar(bar) { bar->installEventFilter(this); }
    QStringList seen;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::ToolTipChange && m_bar->showing()
            && (seen.isEmpty() || seen.last() != m_bar->text()))
            seen << m_bar->text();
        return false;
    }

private:
    SnackBar *m_bar;
};

class TestSnackBar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void oneAtATimeInOrder();
    void eachForItsTime_data();
    void eachForItsTime();
    void identicalNoticesFold();
    void aFloodMovesOnAndLosesNothing();
    void persistentStaysUntilSomethingElseComes();
    void actionRunsOnceAndTheBarMovesOn();
    void closeAndEscape();
    void longTextIsCutToAFewLines_data();
    void longTextIsCutToAFewLines();
    void sitsAboveItsAnchor_data();
    void sitsAboveItsAnchor();
    void blankNoticesAreNotShown();
    void pictures_data();
    void pictures();

private:
    std::unique_ptr<QWidget> m_host;
    QWidget *m_anchor = nullptr;
    SnackBar *m_bar = nullptr;
};

void TestSnackBar::init()
{
    m_host = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(m_host.get());
    layout->addStretch(1);
    m_anchor = new QWidget;
    m_anchor->setObjectName(QStringLiteral("anchor"));
    m_anchor->setFixedSize(500, 80);
    layout->addWidget(m_anchor, 0, Qt::AlignHCenter);
    m_bar = new SnackBar(m_host.get());
    m_host->resize(900, 600);
    m_host->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_host.get(), waits::kLimitMs));
}

void TestSnackBar::cleanup()
{
    m_host.reset();
}

void TestSnackBar::oneAtATimeInOrder()
{
    QVERIFY(!m_bar->isVisible());
    m_bar->post(Notice::of(QStringLiteral("first")));
    m_bar->post(Notice::of(QStringLiteral("second")));
    m_bar->post(Notice::of(QStringLiteral("third")));
    QVERIFY(m_bar->isVisible());
    QCOMPARE(m_bar->text(), QStringLiteral("first"));
    QCOMPARE(m_bar->shownText(), QStringLiteral("first"));
    QCOMPARE(m_bar->pending(), 2);
    m_bar->dismiss();
    QCOMPARE(m_bar->text(), QStringLiteral("second"));
    m_bar->dismiss();
    QCOMPARE(m_bar->text(), QStringLiteral("third"));
    m_bar->dismiss();
    QVERIFY(!m_bar->isVisible());
    QVERIFY(!m_bar->showing());
}

void TestSnackBar::eachForItsTime_data()
{
    QTest::addColumn<int>("durationMs");
    QTest::newRow("short") << 60;
    QTest::newRow("longer") << 300;
}

void TestSnackBar::eachForItsTime()
{
    QFETCH(int, durationMs);
    QElapsedTimer t;
    t.start();
    m_bar->post(Notice::of(QStringLiteral("saved"), durationMs));
    QVERIFY(m_bar->isVisible());
    BX_TRY_VERIFY(!m_bar->isVisible());
    // The bar's timer is a coarse one, which Qt may fire up to 5 % of its time early.
    QVERIFY(t.elapsed() >= durationMs * 95 / 100 - 1);
}

void TestSnackBar::identicalNoticesFold()
{
    m_bar->post(Notice::of(QStringLiteral("Upload failed")));
    m_bar->post(Notice::of(QStringLiteral("Upload failed")));
    m_bar->post(Notice::of(QStringLiteral("Other")));
    m_bar->post(Notice::of(QStringLiteral("Other")));
    m_bar->post(Notice::of(QStringLiteral("Other")));
    QCOMPARE(m_bar->text(), QStringLiteral("Upload failed"));
    QCOMPARE(m_bar->repeats(), 1);
    auto *count = m_bar->findChild<QLabel *>(QStringLiteral("snackCount"));
    QVERIFY(count && count->isVisible());
    QCOMPARE(count->text(), QStringLiteral("\u00D72"));
    QCOMPARE(m_bar->pending(), 1);
    m_bar->dismiss();
    QCOMPARE(m_bar->text(), QStringLiteral("Other"));
    QCOMPARE(m_bar->repeats(), 2);
    QCOMPARE(count->text(), QStringLiteral("\u00D73"));
}

void TestSnackBar::aFloodMovesOnAndLosesNothing()
{
    m_bar->setBusyMs(20);
    PresentedNotices presented(m_bar);
    for (int i = 0; i < 30; ++i)
        m_bar->post(Notice::of(QStringLiteral("notice %1").arg(i), 60'000));
    // Each is shown in turn; none waits for the long time of the one before (the wait's limit is
    // half of that time).
    BX_TRY_COMPARE(m_bar->pending(), 0);
    QStringList seen = presented.seen;
    QCOMPARE(seen.size(), 30);
    QCOMPARE(seen.first(), QStringLiteral("notice 0"));
    QCOMPARE(seen.last(), QStringLiteral("notice 29"));
    for (int i = 0; i < 30; ++i)
        QCOMPARE(seen.at(i), QStringLiteral("notice %1").arg(i));
    // The last one has nothing behind it: it keeps its own time. That time is a minute, so nothing
    // later can be waited on; a short look is enough to catch one that moves on as in a flood.
    waits::quiet(100);
    QCOMPARE(m_bar->text(), QStringLiteral("notice 29"));
}

void TestSnackBar::persistentStaysUntilSomethingElseComes()
{
    Notice offer = Notice::of(QStringLiteral("The model is unavailable"), 50);
    offer.persistent = true;
    m_bar->post(offer);
    // Past its time; it stays for as long as nothing else comes, so there is no later event.
    waits::quiet(200);
    QVERIFY(m_bar->isVisible());
    QCOMPARE(m_bar->text(), offer.text);
    // Its time is up: the next notice takes its place at once.
    m_bar->post(Notice::of(QStringLiteral("Saved")));
    QCOMPARE(m_bar->text(), QStringLiteral("Saved"));

    // While its time runs, a newer notice waits behind it.
    m_bar->dismiss();
    // Long enough that the look below still falls inside it on a busy machine.
    offer.durationMs = 2000;
    m_bar->setBusyMs(0);
    m_bar->post(offer);
    m_bar->post(Notice::of(QStringLiteral("Later")));
    waits::quiet(100);
    QCOMPARE(m_bar->text(), offer.text);
    BX_TRY_COMPARE(m_bar->text(), QStringLiteral("Later"));
}

void TestSnackBar::actionRunsOnceAndTheBarMovesOn()
{
    int runs = 0;
    Notice offer;
    offer.text = QStringLiteral("The model this chat uses is unavailable: offline");
    offer.actionLabel = QStringLiteral("Use default");
    offer.action = [&runs] { ++runs; };
    m_bar->post(offer);
    m_bar->post(Notice::of(QStringLiteral("next")));
    QPushButton *action = m_bar->actionButton();
    QVERIFY(action->isVisible());
    QCOMPARE(action->text(), QStringLiteral("Use default"));
    QCOMPARE(action->accessibleName(), QStringLiteral("Use default"));
    QTest::mouseClick(action, Qt::LeftButton);
    QCOMPARE(runs, 1);
    QCOMPARE(m_bar->text(), QStringLiteral("next"));
    QVERIFY(!m_bar->actionButton()->isVisible());

    // A label without an action shows no button.
    Notice half = Notice::of(QStringLiteral("half"));
    half.actionLabel = QStringLiteral("Undo");
    m_bar->dismiss();
    m_bar->post(half);
    QVERIFY(!m_bar->actionButton()->isVisible());
}

void TestSnackBar::closeAndEscape()
{
    m_bar->post(Notice::of(QStringLiteral("one")));
    m_bar->post(Notice::of(QStringLiteral("two")));
    QToolButton *close = m_bar->closeButton();
    QVERIFY(close->isVisible());
    QVERIFY(!close->accessibleName().isEmpty());
    QVERIFY(close->focusPolicy() & Qt::TabFocus);
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(m_bar->text(), QStringLiteral("two"));
    // From the keyboard: from the anchor to the bar's close button, then Escape.
    m_anchor->setFocusPolicy(Qt::StrongFocus);
    m_host->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_host.get(), waits::kLimitMs));
    m_anchor->setFocus();
    close->setFocus();
    QVERIFY(close->hasFocus());
    QTest::keyClick(close, Qt::Key_Escape);
    QVERIFY(!m_bar->isVisible());
    // The keyboard goes back where it came from, not to a hidden control.
    QVERIFY(m_anchor->hasFocus());
}

void TestSnackBar::longTextIsCutToAFewLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("many words") << QStringLiteral("word ").repeated(2000).trimmed();
    QTest::newRow("one long word") << QStringLiteral("x").repeated(5000);
    QTest::newRow("many lines") << QStringLiteral("line\n").repeated(50).trimmed();
    QTest::newRow("arabic") << QStringLiteral("تعذر حفظ الملف ").repeated(400).trimmed();
}

void TestSnackBar::longTextIsCutToAFewLines()
{
    QFETCH(QString, text);
    m_bar->post(Notice::of(text));
    const QStringList lines = m_bar->shownText().split(QLatin1Char('\n'));
    QVERIFY(lines.size() <= SnackBar::maxLines);
    QVERIFY(lines.last().endsWith(QChar(0x2026)));
    // The whole text stays reachable.
    QCOMPARE(m_bar->text(), text);
    QCOMPARE(m_bar->toolTip(), text);
    QCOMPARE(m_bar->accessibleName(), text);
    QVERIFY(m_bar->width() <= SnackBar::maxWidth);
    QVERIFY(m_bar->height() < 160);
    QVERIFY(m_host->rect().contains(m_bar->geometry()));
}

void TestSnackBar::sitsAboveItsAnchor_data()
{
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<bool>("anchored");
    QTest::newRow("ltr anchored") << false << true;
    QTest::newRow("rtl anchored") << true << true;
    QTest::newRow("ltr free") << false << false;
}

void TestSnackBar::sitsAboveItsAnchor()
{
    QFETCH(bool, rtl);
    QFETCH(bool, anchored);
    m_host->setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    if (anchored)
        m_bar->setAnchor(m_anchor);
    m_bar->post(Notice::of(QStringLiteral("Queued — it will run shortly.")));
    QTest::qWait(20);
    const QRect bar = m_bar->geometry();
    const QRect anchor(m_anchor->mapTo(m_host.get(), QPoint(0, 0)), m_anchor->size());
    if (anchored) {
        QVERIFY(bar.bottom() < anchor.top());
        QVERIFY(qAbs(bar.center().x() - anchor.center().x()) <= 2);
    } else {
        QVERIFY(bar.bottom() < m_host->height());
        QVERIFY(qAbs(bar.center().x() - m_host->width() / 2) <= 2);
    }
    // Read from the start edge: the close control stands at the end of the text.
    QLabel *text = m_bar->findChild<QLabel *>(QStringLiteral("snackText"));
    QVERIFY(text);
    const bool closeAfter = m_bar->closeButton()->geometry().left() > text->geometry().left();
    QCOMPARE(closeAfter, !rtl);
    // The host grows: the bar follows.
    m_host->resize(1200, 700);
    QTest::qWait(20);
    const QRect moved(m_anchor->mapTo(m_host.get(), QPoint(0, 0)), m_anchor->size());
    if (anchored)
        QVERIFY(m_bar->geometry().bottom() < moved.top());
    else
        QVERIFY(qAbs(m_bar->geometry().center().x() - 600) <= 2);
    // The room it takes above the anchor, for the page to keep free; none once it goes.
    QCOMPARE(m_bar->cover(), anchored ? moved.top() - m_bar->geometry().top() : 0);
    m_bar->dismiss();
    QCOMPARE(m_bar->cover(), 0);
}

void TestSnackBar::blankNoticesAreNotShown()
{
    m_bar->post(Notice::of(QString()));
    m_bar->post(Notice::of(QStringLiteral("  \n ")));
    QVERIFY(!m_bar->isVisible());
    QCOMPARE(m_bar->pending(), 0);
}

void TestSnackBar::pictures_data()
{
    addLookRows();
}

void TestSnackBar::pictures()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    LookScope look(dark, language);
    m_host->setLayoutDirection(QGuiApplication::layoutDirection());
    m_host->setAutoFillBackground(true);
    m_bar->setAnchor(m_anchor);
    Notice offer;
    offer.text = L10nX::tr(QStringLiteral("pin_unavailable"), {{QStringLiteral("reason"), QStringLiteral("offline")}});
    offer.actionLabel = L10nX::tr(QStringLiteral("use_default"));
    offer.action = [] {};
    m_bar->post(offer);
    QTest::qWait(50);
    QVERIFY(m_bar->isVisible());
    QVERIFY(unnamedFocusable(m_bar).isEmpty());
    QVERIFY(m_host->grab().save(screenshotPath(LookScope::fileName(QStringLiteral("snack_bar"), dark, language))));
}

QTEST_MAIN(TestSnackBar)
#include "tst_snack_bar.moc"
