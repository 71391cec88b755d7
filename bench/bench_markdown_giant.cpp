// Giant and unbroken texts in the real Markdown view, shown in a window: the longest single
// UI-thread event and the time until the text is fully shown, each beside its target: no event over
// 50 ms and everything on screen within 2 s; text dense in emphasis runs; the cost per frame of a
// long open block. The program exits with 1 when a target is missed.
// bench_live measures the same inputs through the whole client.
//
// "Fully shown": laid out and painted with no slice of it pending; a text past the limits is also
// opened with its "Show all" button and timed until its rest is shown.

#include "chat/output_card_rules.h"
#include "ui/kit/markdown_slicer.h"
#include "ui/kit/markdown_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <vector>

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
    void emphasisRuns_data();
    void emphasisRuns();
    void openBlock_data();
    void openBlock();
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

namespace {

// About `units` of emphasis runs in lines of 80, as one paragraph, or as paragraphs of five lines.
QString emphasisText(qsizetype units, bool paragraphs)
{
    const QString line = QStringLiteral("*emphasis* **strong** *a* **b** word *more* **bold** *c* **d** *e* end\n");
    QString text;
    text.reserve(units + line.size());
    for (int n = 1; text.size() < units; ++n) {
        text += line;
        if (paragraphs && n % 5 == 0)
            text += u'\n';
    }
    return text;
}

// One way the text reaches a view, timed: the longest UI event from the start until it is shown.
enum class Way { whole, sliced, streamed };

double longestShowing(const QString &text, Way way)
{
    QScrollArea window;
    window.setWidgetResizable(true);
    MarkdownOptions options;
    options.offerShowAll = false;
    options.codeBlocks = way != Way::streamed; // the live answer draws plain code boxes
    auto *view = new MarkdownView(options);
    window.setWidget(view);
    window.resize(900, 700);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return -1;
    view->setMarkdown(QStringLiteral("warm up: **fonts** and *emphasis*\n"));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();

    timingApp()->reset();
    QElapsedTimer since;
    since.start();
    MarkdownSlicer slicer;
    switch (way) {
    case Way::whole:
        QTimer::singleShot(0, view, [view, &text] {
            QElapsedTimer t;
            t.start();
            view->setMarkdown(text);
            if (qEnvironmentVariableIsSet("BX_BENCH_TRACE"))
                qInfo("setMarkdown %.1f ms, height %.0f", t.nsecsElapsed() / 1e6, view->markdownDocument()->height());
        });
        break;
    case Way::sliced: // as the thread brings in an answer that joins it
        QTimer::singleShot(0, view, [view, &slicer, &text] { slicer.start(view->markdownDocument(), text); });
        break;
    case Way::streamed: { // complete lines as they arrive, a frame for each few
        qsizetype at = 0;
        while (at < text.size()) {
            qsizetype end = at;
            for (int lines = 0; lines < 3 && end < text.size(); ++lines)
                end = text.indexOf(u'\n', end) + 1;
            const QStringView part = QStringView(text).mid(at, end - at);
            if (at == 0)
                view->setMarkdown(part.toString());
            else
                view->markdownDocument()->appendMarkdown(part);
            at = end;
            QCoreApplication::processEvents();
            window.viewport()->repaint();
        }
        break;
    }
    }
    while (since.elapsed() < 300'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!slicer.pending() && !pending(view) && view->markdownDocument()->markdown().size() >= text.size() - 1) {
            view->viewport()->repaint();
            QCoreApplication::processEvents();
            break;
        }
    }
    if (view->markdownDocument()->markdown() != text)
        return -1;
    if (qEnvironmentVariableIsSet("BX_BENCH_TRACE"))
        qInfo("%lld units: longest event %.1f ms of type %d", qlonglong(text.size()), timingApp()->longest() / 1e6,
              timingApp()->longestType());
    return timingApp()->longest() / 1e6;
}

} // namespace

// Text dense in emphasis and strong runs, 100 KB and 1 MB beside a tenth of each: the longest UI
// event while it is shown at once, brought in by slices, or streamed by lines. Targets: at most
// 16 ms for 100 KB and 50 ms for 1 MB, and at most 3x the tenth.
void BenchMarkdownGiant::emphasisRuns_data()
{
    QTest::addColumn<bool>("paragraphs");
    QTest::addColumn<int>("way");
    for (bool paragraphs : {false, true})
        for (Way way : {Way::whole, Way::sliced, Way::streamed}) {
            const char *how = way == Way::whole ? "at once" : way == Way::sliced ? "sliced" : "streamed";
            QTest::addRow("%s, %s", paragraphs ? "paragraphs" : "one paragraph", how) << paragraphs << int(way);
        }
}

void BenchMarkdownGiant::emphasisRuns()
{
    QFETCH(bool, paragraphs);
    QFETCH(int, way);
    for (const auto &[units, targetMs] : {std::pair{100'000, 16.0}, std::pair{1'000'000, 50.0}}) {
        const double tenth = longestShowing(emphasisText(units / 10, paragraphs), Way(way));
        const double full = longestShowing(emphasisText(units, paragraphs), Way(way));
        const double ratio = tenth > 0 ? full / tenth : 0;
        qInfo("emphasis runs, %-26s %7d units: longest event %6.1f ms, a tenth %6.1f ms (%.2fx)   "
              "target <= %.0f ms: %s, <= 3x: %s, exact: %s",
              QTest::currentDataTag(), units, full, tenth, ratio, targetMs, mark(full >= 0 && full <= targetMs),
              mark(tenth > 0 && ratio <= 3), mark(full >= 0 && tenth >= 0));
    }
}

// The cost of each frame of an answer whose last block stays open: one long paragraph, or one long
// code fence, a line per frame, as the live answer takes them. A frame is the addition, its layout
// and a paint. Targets: the frames around each line past the block limit (300 on) within 1.5x of
// those around line 40 (after a warm-up), and those around line 700 within 1.5x of line 300's, the
// median of the 15 closest to each.
void BenchMarkdownGiant::openBlock_data()
{
    QTest::addColumn<QString>("opening");
    QTest::addColumn<QString>("line");
    QTest::newRow("open paragraph") << QStringLiteral("The answer begins here\n")
                                    << QStringLiteral(
                                           "and the paragraph goes on with one more line of plain words %1 in it\n");
    QTest::newRow("open code fence, backticks")
        << QStringLiteral("```cpp\n") << QStringLiteral("    total += values[%1] * weights[i]; // one more step\n");
    QTest::newRow("open code fence, tildes")
        << QStringLiteral("~~~ python\n") << QStringLiteral("    total = total + values[%1]  # one more step\n");
}

void BenchMarkdownGiant::openBlock()
{
    QFETCH(QString, opening);
    QFETCH(QString, line);
    QScrollArea window;
    window.setWidgetResizable(true);
    MarkdownOptions options;
    options.codeBlocks = false; // as the live answer
    options.offerShowAll = false;
    auto *view = new MarkdownView(options);
    window.setWidget(view);
    window.resize(900, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    MarkdownDocument *doc = view->markdownDocument();
    doc->setMarkdown(opening);
    QString text = opening;
    constexpr int kLines = 1'500;
    std::vector<double> frames;
    for (int i = 0; i < kLines; ++i) {
        const QString more = line.arg(i);
        text += more;
        QElapsedTimer clock;
        clock.start();
        doc->appendMarkdown(more);
        doc->height();
        QCoreApplication::processEvents();
        window.viewport()->repaint(); // what the window shows of it

        frames.push_back(clock.nsecsElapsed() / 1e6);
    }
    const auto around = [&frames](int at) {
        std::vector<double> near;
        for (int i = std::max(0, at - 7); i <= std::min(int(frames.size()) - 1, at + 7); ++i)
            near.push_back(frames[size_t(i)]);
        std::nth_element(near.begin(), near.begin() + near.size() / 2, near.end());
        return near[near.size() / 2];
    };
    // Until the block reaches the block limit, Qt lays the whole block out again with each line:
    // those frames are shown, not judged. Past it, a frame must not cost more for a longer text:
    // each later frame within 1.5x of line 40's, and line 700's within 1.5x of line 300's, the
    // first past the limit (and 20 us, the clock's noise at frames this short).
    const double base = around(40);
    bool met = true;
    QString row;
    for (int at : {100, 300, 700, kLines - 8}) {
        const double ms = around(at);
        const bool judged = at >= 300;
        met = met && (!judged || ms <= 1.5 * base);
        row += QStringLiteral("  line %1: %2 ms (%3x%4)")
                   .arg(at)
                   .arg(ms, 0, 'f', 3)
                   .arg(ms / base, 0, 'f', 2)
                   .arg(judged ? QString() : QStringLiteral(", not judged"));
    }
    const double past = around(300);
    const double later = around(700);
    const bool steady = later <= 1.5 * past + 0.02;
    qInfo("%-28s %d units; frame at line 40: %.3f ms;%s   target <= 1.5x: %s; line 700 against line 300: %.2fx, "
          "target <= 1.5x: %s; exact: %s",
          QTest::currentDataTag(), int(text.size()), base, qPrintable(row), mark(met), later / past, mark(steady),
          mark(doc->markdown() == text));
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
