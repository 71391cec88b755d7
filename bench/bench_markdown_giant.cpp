// Giant and unbroken texts in the real Markdown view, shown in a window: the longest single
// UI-thread event and the time until the text is fully shown, each beside its target: no event over
// 50 ms and everything on screen within 2 s. The program exits with 1 when a target is missed.
// bench_live measures the same inputs through the whole client.
//
// "Fully shown": laid out and painted with no slice of it pending; a text past the limits is also
// opened with its "Show all" button and timed until its rest is shown.

#include "chat/output_card_rules.h"
#include "ui/kit/markdown_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

namespace {

// Times every event the application delivers at the outermost level.
class TimingApp : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0)
            return QApplication::notify(receiver, event);
        ++m_depth;
        QElapsedTimer clock;
        clock.start();
        const bool done = QApplication::notify(receiver, event);
        const qint64 ns = clock.nsecsElapsed();
        --m_depth;
        if (ns > m_longest) {
            m_longest = ns;
            m_longestType = int(event->type());
        }
        return done;
    }

    void reset()
    {
        m_longest = 0;
        m_longestType = 0;
    }
    qint64 longest() const { return m_longest; }
    int longestType() const { return m_longestType; }

private:
    int m_depth = 0;
    qint64 m_longest = 0;
    int m_longestType = 0;
};

TimingApp *timingApp()
{
    return static_cast<TimingApp *>(QCoreApplication::instance());
}

int g_missed = 0;

const char *mark(bool met)
{
    if (!met)
        ++g_missed;
    return met ? "met" : "MISSED";
}

constexpr double kLongestMs = 50;
constexpr qint64 kShownMs = 2000;

bool pending(const MarkdownView *view)
{
    return view->markdownDocument()->pending();
}

// Runs the loop until the view has nothing left to show and has painted since, or the limit.
qint64 untilShown(MarkdownView *view, const QElapsedTimer &since, qint64 limitMs = 300'000)
{
    while (since.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!pending(view)) {
            view->viewport()->repaint(); // the last frame of it, painted
            QCoreApplication::processEvents();
            return since.elapsed();
        }
    }
    return -1;
}

} // namespace

class BenchMarkdownGiant : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void giant_data();
    void giant();
    void outputCard();
};

void BenchMarkdownGiant::giant_data()
{
    QTest::addColumn<QString>("text");
    const QString megaLine(1'000'000, u'x');
    QTest::newRow("unclosed fence, one 1 MB line") << QStringLiteral("```\n") + megaLine;
    QTest::newRow("unclosed HTML comment, 1 MB") << QStringLiteral("<!--\n") + megaLine;
    QTest::newRow("table of 20,000 rows")
        << QStringLiteral("| a | b | c |\n|---|---|---|\n") + QStringLiteral("| 1 | two | 3.0 |\n").repeated(20'000);
    QTest::newRow("list nested 50,000 deep") << QStringLiteral("- ").repeated(50'000) + QStringLiteral("deep");
    QTest::newRow("numbered list nested 50,000 deep")
        << QStringLiteral("1. ").repeated(50'000) + QStringLiteral("deep");
    QTest::newRow("table of 60 rows") << QStringLiteral("| a | b | c |\n|---|---|---|\n")
                                             + QStringLiteral("| 1 | two | 3.0 |\n").repeated(60);
    QTest::newRow("200 KB line without spaces") << QString(200'000, u'y');
    QTest::newRow("200 KB line with spaces") << QStringLiteral("word ").repeated(40'000);
    QTest::newRow("quotes nested 50,000 deep") << QStringLiteral("> ").repeated(50'000) + QStringLiteral("deep");
    QTest::newRow("5,000 code blocks") << QStringLiteral("```\nint x = 1;\n```\n\n").repeated(5'000);
    QTest::newRow("1 MB paragraph of words") << QStringLiteral("lorem ipsum dolor sit amet ").repeated(37'000);
    QTest::newRow("100,000 short lines") << QStringLiteral("line\n\n").repeated(100'000);
    QTest::newRow("code block of 5 MB")
        << QStringLiteral("```cpp\n")
               + QStringLiteral("    total += values[i] * weights[i]; // one more step\n").repeated(5'000'000 / 54)
               + QStringLiteral("```\n");
}

void BenchMarkdownGiant::giant()
{
    QFETCH(QString, text);
    QScrollArea window;
    window.setWidgetResizable(true);
    auto *view = new MarkdownView;
    window.setWidget(view);
    window.resize(900, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->setMarkdown(QStringLiteral("warm up: **fonts** and `code`\n\n```\ncode\n```\n"));
    QCoreApplication::processEvents();

    timingApp()->reset();
    QElapsedTimer since;
    since.start();
    QTimer::singleShot(0, view, [view, &text] { view->setMarkdown(text); });
    const qint64 shown = untilShown(view, since);
    const double longest = timingApp()->longest() / 1e6;
    qInfo("%-34s shown in %7lld ms, longest event %8.1f ms (type %d)   target <= 2 s: %s, <= 50 ms: %s",
          QTest::currentDataTag(), qlonglong(shown), longest, timingApp()->longestType(),
          mark(shown >= 0 && shown <= kShownMs), mark(longest <= kLongestMs));

    QAbstractButton *showAll = view->showAllButton();
    if (!showAll || !showAll->isVisible())
        return;
    timingApp()->reset();
    since.start();
    QTimer::singleShot(0, showAll, &QAbstractButton::click);
    const qint64 all = untilShown(view, since);
    const double longestAll = timingApp()->longest() / 1e6;
    qInfo("%-34s all shown %7lld ms, longest event %8.1f ms (type %d)   target <= 2 s: %s, <= 50 ms: %s",
          "  after Show all", qlonglong(all), longestAll, timingApp()->longestType(), mark(all >= 0 && all <= kShownMs),
          mark(longestAll <= kLongestMs));
}

// Tool output as an output card shows it: at most output_card::kShownChars of it, unwrapped.
void BenchMarkdownGiant::outputCard()
{
    QPlainTextEdit text;
    text.setLineWrapMode(QPlainTextEdit::NoWrap);
    text.setReadOnly(true);
    text.resize(800, 400);
    text.show();
    QVERIFY(QTest::qWaitForWindowExposed(&text));
    for (const QString &output : {QString(1'000'000, u'x'), QStringLiteral("line of output\n").repeated(70'000)}) {
        timingApp()->reset();
        QElapsedTimer since;
        since.start();
        QTimer::singleShot(0, &text, [&text, &output] { text.setPlainText(output_card::shownText(output)); });
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        text.viewport()->repaint();
        const double longest = timingApp()->longest() / 1e6;
        qInfo("output card of %lld units: shown in %lld ms, longest event %.1f ms   target <= 50 ms: %s",
              qlonglong(output.size()), qlonglong(since.elapsed()), longest, mark(longest <= kLongestMs));
    }
}

int main(int argc, char **argv)
{
    TimingApp app(argc, argv);
    BenchMarkdownGiant bench;
    const int failed = QTest::qExec(&bench, argc, argv);
    if (g_missed)
        qInfo("%d targets missed", g_missed);
    return failed || g_missed ? 1 : 0;
}

#include "bench_markdown_giant.moc"
