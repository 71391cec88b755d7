// The cost of rendering Markdown answers: a long answer built at once, and one streamed token
// appended to a 20 KB answer, which rebuilds only the trailing block. Measured, not asserted.

#include "ui/kit/markdown_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTextDocument>

namespace {

// An answer of about the given number of lines: paragraphs, lists, code and a table in turn.
QString answer(int lines)
{
    QString text;
    int n = 0;
    while (n < lines) {
        text += QStringLiteral("## Section %1\n\nThe service answers **quickly** when `cache` is warm; see "
                               "[the notes](https://example.com/%1).\n\n")
                    .arg(n);
        text += QStringLiteral("- first point\n- second point with *emphasis*\n- third point\n\n");
        text += QStringLiteral("```python\ndef handler(request):\n    # reply at once\n    return respond(200, "
                               "\"ok\")\n```\n\n");
        text += QStringLiteral("| key | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n");
        n += 19;
    }
    return text;
}

} // namespace

class BenchMarkdown : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void buildLongAnswer();
    void appendOneToken();
    void streamWholeAnswer();
};

void BenchMarkdown::buildLongAnswer()
{
    const QString text = answer(2000);
    QBENCHMARK {
        MarkdownDocument doc;
        doc.setTextWidth(700);
        doc.setMarkdown(text);
        doc.height(); // lay it out
    }
}

void BenchMarkdown::appendOneToken()
{
    QString text = answer(600);
    text.truncate(20 * 1024);
    text += QStringLiteral("\n\nThe last paragraph grows");
    MarkdownDocument doc;
    doc.setTextWidth(700);
    doc.setMarkdown(text);
    doc.height();
    int i = 0;
    QBENCHMARK {
        text += QStringLiteral(" word%1").arg(i++);
        doc.setMarkdown(text);
        doc.height();
    }
}

void BenchMarkdown::streamWholeAnswer()
{
    // 6,000 tokens of a long answer, with the slowest single update reported.
    const QString full = answer(1200);
    const int tokens = 6000;
    MarkdownDocument doc;
    doc.setTextWidth(700);
    qint64 slowest = 0;
    qint64 total = 0;
    qint64 early = 0; // tokens 50 to 149
    qint64 late = 0;  // tokens 4,950 to 5,049
    QElapsedTimer clock;
    for (int t = 1; t <= tokens; ++t) {
        const QString prefix = full.left(int(qint64(full.size()) * t / tokens));
        clock.start();
        doc.setMarkdown(prefix);
        doc.height();
        const qint64 ns = clock.nsecsElapsed();
        if (t > 1) // the first update also loads the fonts
            slowest = std::max(slowest, ns);
        total += ns;
        if (t >= 50 && t < 150)
            early += ns;
        if (t >= 4950 && t < 5050)
            late += ns;
    }
    qInfo(
        "streamed %d tokens into %lld chars: mean %.3f ms, slowest after the first %.3f ms; around token 100 %.3f ms, "
        "around token 5,000 %.3f ms",
        tokens, qlonglong(full.size()), total / 1e6 / tokens, slowest / 1e6, early / 1e8, late / 1e8);
}

QTEST_MAIN(BenchMarkdown)
#include "bench_markdown.moc"
