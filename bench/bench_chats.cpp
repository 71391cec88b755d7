// One account's chat history (200 chats of 200 messages, screenshots among them, about 44 MB)
// through ChatStore and the preference store, next to the JSON library writing the same bytes.
//
//   make bench && build/bench/bench_chats [runs]
//
// Loads run in a fresh process each (the bench starts itself again), so that no cache of the
// preference store hides the reading of the files. Each figure is the minimum and the median of
// the runs. "longest stall" is the longest time the UI thread's event loop did not turn.

#include "core/async.h"
#include "core/prefs.h"
#include "core/state/chats.h"
#include "run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

const QString account = QStringLiteral("bench-user");

// Builds text by appending one random word and a space until the length is reached, so the result
// can overrun it by up to one word and its space; the extra 16 reserved covers that. The words mix
// accents, Greek, an emoji, newlines and code fences, so the JSON carries multi-byte UTF-8 and
// escapes.
QString prose(std::mt19937 &rng, int length)
{
    static const QStringList words{"the",     "build",   "failed", "because", "of",
                                   "a",       "missing", "header", "in",      "src/core/api.cpp",
                                   "données", "κόσμε",   "🙂",   "run",     "tests",
                                   "again",   "```cpp",  "int",    "main()",  "{",
                                   "}",       "\n",      "\n\n",   "—",       "ok"};
    QString s;
    s.reserve(length + 16);
    std::uniform_int_distribution<int> pick(0, int(words.size()) - 1);
    while (s.size() < length) {
        s += words.at(pick(rng));
        s += QLatin1Char(' ');
    }
    return s;
}

// Random bytes become base64 at four characters per three bytes, so 150,000 bytes give 200,000
// characters after the prefix.
QString imageDataUrl(std::mt19937 &rng, int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw)
        c = char(rng() & 0xff);
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(raw.toBase64());
}

QList<Conversation> makeHistory()
{
    // A fixed seed gives the same history, and so the same bytes, on every run of the bench.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(40, 1600);
    QList<Conversation> list;
    // Each conversation starts one hour (3,600,000 ms) after the one before, from this base in
    // milliseconds.
    qint64 t = 1'700'000'000'000;
    for (int c = 0; c < 200; ++c) {
        Conversation conv;
        // The id is the start time times 1000 plus the index, unique because the start time
        // differs for each conversation; the first is 1700000000000000.
        conv.id = QString::number(t * 1000 + c);
        conv.title = prose(rng, 40).left(48);
        // Every third conversation (0, 3, 6, ...) has no workspace, every fourth no model, and
        // those at multiples of 17 are pinned, twelve of them from 0 to 187.
        conv.workspace = c % 3 ? std::optional<QString>(QStringLiteral("/home/me/project%1").arg(c)) : std::nullopt;
        conv.model = c % 4 ? std::optional<QString>(QStringLiteral("qwen2.5-coder:32b")) : std::nullopt;
        conv.pinned = c % 17 == 0;
        for (int m = 0; m < 200; ++m) {
            ChatMessage msg;
            msg.role = m % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            msg.content = prose(rng, len(rng));
            msg.at = t + m * 1000;
            // Odd m are the assistant's messages. Screenshots fall only on user messages whose
            // overall index c*200+m is a multiple of 4001; as 4001 is 20*200+1, the j-th multiple
            // lands at m = j, so only j = 0, 2, 4, 6, 8 are even: five screenshots.
            if (m % 2) {
                msg.verdict = QStringLiteral("verified");
                msg.modelUsed = QStringLiteral("qwen2.5-coder:32b");
                msg.confidence = 0.82;
                msg.assistantTurnId = QStringLiteral("at-%1-%2").arg(c).arg(m);
                msg.transcript = QStringLiteral("persisted");
            } else {
                // The number is zero-padded to 32 digits, so every client turn id has the same
                // length.
                msg.clientTurnId = QStringLiteral("ct-%1").arg(c * 1000 + m, 32, 10, QLatin1Char('0'));
                msg.userTurnId = QStringLiteral("ut-%1-%2").arg(c).arg(m);
                msg.transcript = QStringLiteral("complete");
                msg.server = QStringLiteral("http://10.0.0.5:8000");
                // A few screenshots among the 40,000 messages.
                if ((c * 200 + m) % 4001 == 0)
                    msg.images = QStringList{imageDataUrl(rng, 150'000)};
            }
            conv.messages << msg;
        }
        // One second after the last message, which is at t + 199 * 1000.
        conv.updatedAt = t + 200 * 1000;
        t += 3'600'000;
        list << conv;
    }
    return list;
}

// Reads the "VmRSS:   12345 kB" line and returns its number in kB; -1 when the file cannot be
// opened or has no such line.
long rssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Watches the event loop: the longest gap between two turns of a 1 ms timer.
class StallMeter {
public:
    StallMeter()
    {
        m_clock.start();
        // Each timeout records the gap since the previous one; the first gap counts from
        // construction, as m_last starts at 0.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
        m_timer.start(1);
    }
    double longestMs()
    {
        const qint64 now = m_clock.nsecsElapsed();
        // Also counts the gap still open now, so a stall at the very end that no timeout has
        // closed yet is not lost.
        return std::max(m_longest, now - m_last) / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// Awaits a task while the stall meter watches.
template<typename Make>
double timed(Make make, double *stallMs = nullptr)
{
    // Built before the task starts, so the stall covers the same span as the time returned.
    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    runVoid(make());
    const double ms = clock.nsecsElapsed() / 1e6;
    if (stallMs)
        *stallMs = meter.longestMs();
    return ms;
}

// Wraps loadFor in a task that runVoid can await.
QCoro::Task<> loadTask(ChatStore *store)
{
    co_await store->loadFor(account);
}

// ---- the child: one fresh process per load ----

int childLoad(const QString &ini, const QString &data)
{
    // Taken before the preferences are installed, so the later figures show what opening them and
    // the account add.
    const long rssStart = rssKb();
    QElapsedTimer clock;
    clock.start();
    // Start-up signed out: the preferences open and a small value is read.
    prefs::install(std::make_unique<IniPrefs>(ini, data));
    (void)prefs::store().getString(QStringLiteral("bx_theme_mode"));
    // Covers installing the preferences and reading one small value.
    const double startMs = clock.nsecsElapsed() / 1e6;
    const long rssEmpty = rssKb();

    ChatStore store;
    double stall = 0;
    const double load = timed([&] { return loadTask(&store); }, &stall);
    // Any other count means the load failed; exit 1 makes runSelf return nothing and the parent
    // stop.
    if (store.conversations().size() != 200) {
        std::fprintf(stderr, "child: %lld conversations loaded\n", qlonglong(store.conversations().size()));
        return 1;
    }
    const long rssOpen = rssKb();
    // One change saved and written, then what stays.
    store.togglePin(store.conversations().first().id);
    prefs::flushBlocking();
    const long rssSaved = rssKb();
    // Seven fields on one line, in the order runChild reads them into ChildRun.
    std::printf("%.3f %.3f %.3f %ld %ld %ld %ld\n", startMs, load, stall, rssStart, rssEmpty, rssOpen, rssSaved);
    return 0;
}

// The JSON library alone, in a fresh process as well: read the file, parse it, make the records.
int childParse(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return 1;
    // The parse figure includes reading the file; the second figure is cumulative, parse plus
    // making the records.
    Json parsed = json::parse(in.readAll());
    const double parse = clock.nsecsElapsed() / 1e6;
    QList<Conversation> records;
    for (const Json &item : parsed)
        records << Conversation::fromJson(item);
    std::printf("%.3f %.3f\n", parse, clock.nsecsElapsed() / 1e6);
    return 0;
}

// ---- the parent ----

struct Stats {
    double min = 0;
    double median = 0;
};

Stats stats(QList<double> v)
{
    // Sorts a copy; for an even count the median is the upper middle, so four values give index 2.
    // An empty list gives zeros.
    std::sort(v.begin(), v.end());
    if (v.isEmpty())
        return {};
    return {v.first(), v.at(v.size() / 2)};
}

QString fmt(const Stats &s)
{
    return QStringLiteral("min %1 ms, median %2 ms").arg(s.min, 8, 'f', 1).arg(s.median, 8, 'f', 1);
}

void say(const QString &s)
{
    std::printf("%s\n", qPrintable(s));
    std::fflush(stdout);
}

struct ChildRun {
    double start, load, stall;
    long rssStart, rssEmpty, rssOpen, rssSaved;
};

QList<QByteArray> runSelf(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same program with a child mode; the child's stderr passes through and its stdout
    // is kept.
    p.start(QCoreApplication::applicationFilePath(), args);
    // The bench is not product code: a blocking wait on the child is what it measures around.
    if (!p.waitForFinished(600'000) || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput().trimmed().split(' ');
}

std::optional<ChildRun> runChild(const QString &ini, const QString &data)
{
    const QList<QByteArray> f = runSelf({QStringLiteral("child-load"), ini, data});
    // Anything but exactly the seven printed fields counts as a failed child.
    if (f.size() != 7)
        return std::nullopt;
    return ChildRun{f[0].toDouble(), f[1].toDouble(), f[2].toDouble(), f[3].toLong(),
                    f[4].toLong(),   f[5].toLong(),   f[6].toLong()};
}

int parent(int runs)
{
    // Everything the bench writes lives under this folder, which goes away when parent returns.
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("config/brindlet.ini"));
    const QString data = dir.filePath(QStringLiteral("data/prefs"));
    const QList<Conversation> history = makeHistory();
    // Serialized once; the same bytes seed both layouts and set the size in the report and the
    // memory budget.
    const QByteArray bytes = ChatStore::serializeUtf8(history);
    const double mb = bytes.size() / 1e6;
    say(QStringLiteral("history: %1 MB of JSON, %2 conversations, %3 runs each")
            .arg(mb, 0, 'f', 1)
            .arg(history.size())
            .arg(runs));

    // The account as the store keeps it: the history in its file, the INI small.
    {
        // The block ends this store's life before any child opens the same paths.
        IniPrefs p(ini, data);
        p.setString(QStringLiteral("bx_theme_mode"), QStringLiteral("dark"));
        p.setString(ChatStore::chatsKeyFor(account), QString::fromUtf8(bytes));
    }
    // The same account as an older client left it: everything in the INI.
    const QString oldIni = dir.filePath(QStringLiteral("old.ini"));
    {
        QSettings s(oldIni, QSettings::IniFormat);
        s.setValue(QStringLiteral("bx_theme_mode"), QStringLiteral("dark"));
        // Here the key goes in percent-encoded; QSettings writes the file when s is destroyed at
        // the block's end.
        s.setValue(QString::fromLatin1(QUrl::toPercentEncoding(ChatStore::chatsKeyFor(account))),
                   QString::fromUtf8(bytes));
    }

    // Baselines: reading and parsing the file with the JSON library alone; writing the same JSON.
    QList<double> parseRuns, recordsRuns, dumpWriteRuns, dumpSaveRuns;
    const QString plainFile = dir.filePath(QStringLiteral("plain.json"));
    // The file this store keeps the history value in; child-parse reads it directly.
    const QString historyFile = IniPrefs(ini, data).valueFilePath(ChatStore::chatsKeyFor(account));
    for (int i = 0; i < runs; ++i) {
        const QList<QByteArray> f = runSelf({QStringLiteral("child-parse"), historyFile});
        if (f.size() != 2) {
            say(QStringLiteral("a child run failed"));
            return 1;
        }
        parseRuns << f[0].toDouble();
        recordsRuns << f[1].toDouble();

        QElapsedTimer c;
        c.start();
        {
            // The Json is rebuilt from the records on each run, so the conversion is counted along
            // with the dump and the write.
            Json list = Json::array();
            for (const Conversation &conv : history)
                list.push_back(conv.toJson());
            const QByteArray out = json::dump(list);
            QFile f(plainFile);
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(out);
        }
        dumpWriteRuns << c.nsecsElapsed() / 1e6;

        c.restart();
        {
            Json list = Json::array();
            for (const Conversation &conv : history)
                list.push_back(conv.toJson());
            // QSaveFile writes to a temporary file and renames it on commit, the atomic
            // counterpart of the plain truncating write above.
            QSaveFile f(plainFile);
            f.open(QIODevice::WriteOnly);
            f.write(json::dump(list));
            f.commit();
        }
        dumpSaveRuns << c.nsecsElapsed() / 1e6;
    }

    // Loads, each in a fresh process.
    QList<double> startRuns, loadRuns, stallRuns, oldStartRuns;
    QList<ChildRun> children;
    for (int i = 0; i < runs; ++i) {
        const std::optional<ChildRun> r = runChild(ini, data);
        if (!r) {
            say(QStringLiteral("a child run failed"));
            return 1;
        }
        children << *r;
        startRuns << r->start;
        loadRuns << r->load;
        stallRuns << r->stall;
    }
    // The older layout: each run gets a copy of the old INI, whose history moves on first read.
    QList<double> oldLoadRuns, oldStallRuns;
    for (int i = 0; i < runs; ++i) {
        // Each run needs its own copy and data folder: the first read moves the history out of the
        // INI, so a reused copy would turn later runs into the new layout.
        const QString copy = dir.filePath(QStringLiteral("old-%1.ini").arg(i));
        QFile::copy(oldIni, copy);
        const std::optional<ChildRun> r = runChild(copy, dir.filePath(QStringLiteral("old-data-%1").arg(i)));
        if (!r) {
            say(QStringLiteral("a child run failed"));
            return 1;
        }
        oldStartRuns << r->start;
        oldLoadRuns << r->load;
        oldStallRuns << r->stall;
    }

    // Saves, here: the store loaded once, then one change at a time.
    prefs::install(std::make_unique<IniPrefs>(ini, data));
    ChatStore store;
    runVoid(loadTask(&store));
    const QString id = store.conversations().first().id;
    QList<double> callRuns, savedRuns, saveStallRuns;
    // The same pin is toggled each time, so runs alternate between pinning and unpinning; the
    // first figure stops when togglePin returns, the second, on the same clock, once the flush is
    // done.
    for (int i = 0; i < runs; ++i) {
        StallMeter meter;
        QElapsedTimer c;
        c.start();
        store.togglePin(id);
        callRuns << c.nsecsElapsed() / 1e6;
        runVoid(prefs::store().flush());
        savedRuns << c.nsecsElapsed() / 1e6;
        saveStallRuns << meter.longestMs();
    }
    // A burst: a turn's three saves in a row cost at most two writes.
    QElapsedTimer burst;
    burst.start();
    store.addMessageTo(id, QStringLiteral("user"), QStringLiteral("q"));
    store.recordTurnEcho(id, QStringLiteral("none"), std::nullopt, std::nullopt, std::nullopt);
    store.addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("a"));
    // Time on the UI thread for the three calls; the next figure, on the same clock, adds waiting
    // for the flush.
    const double burstCall = burst.nsecsElapsed() / 1e6;
    runVoid(prefs::store().flush());
    const double burstSaved = burst.nsecsElapsed() / 1e6;

    const Stats save = stats(savedRuns);
    const Stats plainWrite = stats(dumpWriteRuns);
    const Stats atomicWrite = stats(dumpSaveRuns);
    say(QStringLiteral("load (fresh process each)"));
    say(QStringLiteral("  JSON library: read + parse    %1").arg(fmt(stats(parseRuns))));
    say(QStringLiteral("  ... and make the records      %1").arg(fmt(stats(recordsRuns))));
    say(QStringLiteral("  ChatStore::loadFor, files     %1, longest stall %2 ms")
            .arg(fmt(stats(loadRuns)))
            .arg(stats(stallRuns).median, 0, 'f', 1));
    say(QStringLiteral("  ChatStore::loadFor, old INI   %1, longest stall %2 ms (moves the history out once)")
            .arg(fmt(stats(oldLoadRuns)))
            .arg(stats(oldStallRuns).median, 0, 'f', 1));
    say(QStringLiteral("start-up signed out (open the preferences, read one small value)"));
    say(QStringLiteral("  files                         %1").arg(fmt(stats(startRuns))));
    say(QStringLiteral("  old INI holding the history   %1").arg(fmt(stats(oldStartRuns))));
    say(QStringLiteral("save (one change: toggle a pin)"));
    say(QStringLiteral("  JSON library: dump + write    %1").arg(fmt(plainWrite)));
    say(QStringLiteral("  JSON library: dump + QSaveFile %1").arg(fmt(atomicWrite)));
    say(QStringLiteral("  ChatStore on the UI thread    %1, longest stall %2 ms")
            .arg(fmt(stats(callRuns)))
            .arg(stats(saveStallRuns).median, 0, 'f', 1));
    say(QStringLiteral("  ChatStore until on disk       %1  (%2x dump + write, %3x dump + QSaveFile)")
            .arg(fmt(save))
            .arg(save.median / plainWrite.median, 0, 'f', 2)
            .arg(save.median / atomicWrite.median, 0, 'f', 2));
    say(QStringLiteral("  a turn's three saves          %1 ms on the UI thread, %2 ms until on disk")
            .arg(burstCall, 0, 'f', 2)
            .arg(burstSaved, 0, 'f', 1));

    QList<double> empty, open, saved;
    for (const ChildRun &r : children) {
        // The children report kB; dividing by 1024 gives MiB.
        empty << r.rssEmpty / 1024.0;
        open << r.rssOpen / 1024.0;
        saved << r.rssSaved / 1024.0;
    }
    const double emptyMb = stats(empty).median;
    // The goal is twice the JSON's size plus the empty client; about 44 MB of JSON is about 42
    // MiB, so the goal is about 84 MiB above the empty client's median.
    const double budget = 2 * bytes.size() / 1048576.0 + emptyMb;
    say(QStringLiteral("resident memory (VmRSS, median of the children)"));
    say(QStringLiteral("  empty client                  %1 MiB").arg(emptyMb, 0, 'f', 1));
    say(QStringLiteral("  account open                  %1 MiB (goal: at most %2 MiB)")
            .arg(stats(open).median, 0, 'f', 1)
            .arg(budget, 0, 'f', 1));
    say(QStringLiteral("  after a save                  %1 MiB").arg(stats(saved).median, 0, 'f', 1));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Child modes are told apart by their exact argument count, as runSelf passes them.
    if (args.size() == 4 && args.at(1) == QLatin1String("child-load"))
        return childLoad(args.at(2), args.at(3));
    if (args.size() == 3 && args.at(1) == QLatin1String("child-parse"))
        return childParse(args.at(2));
    // A run count that is not a number reads as 0 and is raised to 1; with no argument, 7 runs.
    const int runs = args.size() > 1 ? std::max(1, args.at(1).toInt()) : 7;
    return parent(runs);
}
