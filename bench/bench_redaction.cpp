// Redaction of a large report: 2 MB of ordinary log lines (requests, stack frames, JSON events,
// headers, a few secrets) next to 2 MB of near misses built to make a pattern read the same text
// over and over (long runs of key characters, client names without their flag, quotes that never
// close, addresses without end, a vendor prefix before a long hyphenated word, tags that never
// close, schemes of many parts, flags before long words, unions of types, colon-separated fields). A pattern that
// backtracks shows as a near-miss time many times the ordinary one; the target is 3x.
//
//   make bench && build/bench/bench_redaction [runs]
//
// Each figure is the minimum and the median of the runs, taken in turns after one warm-up run.

#include "core/redaction.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr qsizetype kSize = 2 * 1024 * 1024;

QString ordinaryLog()
{
    QRandomGenerator random(1);
    const QStringList lines = {
        QStringLiteral("2026-12-16T20:14:05.123Z INFO  request GET /api/chats/6f1c2b3e-8d4a-4f5e-9b7c-1a2b3c4d5e6f/"
                       "messages 200 in %1 ms"),
        QStringLiteral("\tat com.example.service.TokenService.refresh(TokenService.java:%1)"),
        QStringLiteral("  File \"/srv/app/handlers/auth.py\", line %1, in login"),
        QStringLiteral(
            R"({"event":"fetch","url":"https://api.example.com/v1/items?page=%1","status":200,"token_count":3})"),
        QStringLiteral("DEBUG connect host=db.internal port=5432 user=app sslmode=require attempt=%1"),
        QStringLiteral("WARN  retrying POST https://hooks.example.com/notify (attempt %1)"),
        QStringLiteral("export PATH=/usr/local/bin:/usr/bin PWD=/srv/app SHLVL=%1"),
        QStringLiteral("curl -s -H \"Accept: application/json\" https://api.example.com/status/%1"),
        QStringLiteral("  password: hunter%1"),
        QStringLiteral("Authorization: Bearer abcdefgh%1ijklmnop"),
    };
    QString text;
    while (text.size() < kSize)
        text += lines[random.bounded(int(lines.size()))].arg(random.bounded(100000)) + u'\n';
    return text.left(kSize);
}

QString nearMisses()
{
    // Each about 160,000 characters, an 18th of the whole
    const QStringList parts = {
        QStringLiteral("a.").repeated(80000),
        QStringLiteral(" curl -s").repeated(20000),
        QStringLiteral(" mysql -h db").repeated(14000),
        QStringLiteral("\"password\": \"") + QString(160000, u'x'),
        QStringLiteral("sk-") + QStringLiteral("ab-").repeated(53000),
        QStringLiteral("https://u:").repeated(16000),
        QStringLiteral("https://h/a").repeated(15000),
        QStringLiteral("machine x").repeated(18000),
        QString(160000, u'x') + u':',
        QStringLiteral("a_").repeated(80000) + QStringLiteral("pass"),
        QStringLiteral("h:1:d:u\n").repeated(20000),
        QStringLiteral("\"").repeated(160000),
        QStringLiteral("{\"token\":").repeated(16000),
        QStringLiteral("<a b=\"x\" c='y'").repeated(11000),
        QStringLiteral("a:").repeated(80000),
        QStringLiteral(" -p abcdefghij0123456789").repeated(7000),
        QStringLiteral("password: string | ").repeated(8000),
        QStringLiteral(" h:1:d:u:p define('token', 'x").repeated(5000),
    };
    QString text;
    while (text.size() < kSize)
        text += parts.join(u'\n') + u'\n';
    return text.left(kSize);
}

struct Stats {
    double min = 0;
    double median = 0;
};

Stats stats(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 5;
    const QString ordinary = ordinaryLog();
    const QString adversarial = nearMisses();
    std::vector<double> ordinaryMs, adversarialMs;
    qsizetype sink = redaction::redactText(ordinary).size() + redaction::redactText(adversarial).size();
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        sink += redaction::redactText(ordinary).size();
        ordinaryMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        sink += redaction::redactText(adversarial).size();
        adversarialMs.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    const Stats plain = stats(ordinaryMs);
    const Stats near = stats(adversarialMs);
    std::printf("redactText over %.1f MB, %d runs each (%lld characters out)\n", double(kSize) / 1048576, runs,
                qlonglong(sink));
    std::printf("  %-40s min %8.1f ms, median %8.1f ms\n", "ordinary log lines", plain.min, plain.median);
    std::printf("  %-40s min %8.1f ms, median %8.1f ms\n", "near misses", near.min, near.median);
    const double ratio = near.median / plain.median;
    std::printf("  %-40s %.2f; target 3: %s\n", "ratio", ratio, ratio <= 3 ? "met" : "MISSED");
    return ratio <= 3 ? 0 : 1;
}
