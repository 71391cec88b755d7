// Load and save of one account's chat history (200 chats of 200 messages, a few images) through
// ChatStore, next to parsing and writing the same bytes with the JSON library alone.
//
//   make bench && build/bench/bench_chats            (QBENCHMARK figures per case)
//   build/bench/bench_chats summary                  (fastest runs and ratios only)

#include "core/prefs.h"
#include "core/state/chats.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <random>

namespace {

// Preferences held in memory: the store's own work without the INI file's.
class MemoryPrefs : public Prefs {
public:
    std::optional<QString> getString(const QString &key) const override
    {
        auto it = m_values.find(key);
        return it == m_values.end() ? std::nullopt : std::optional<QString>(*it);
    }
    std::optional<bool> getBool(const QString &) const override { return std::nullopt; }
    void setString(const QString &key, const QString &value) override { m_values.insert(key, value); }
    void setBool(const QString &key, bool value) override
    {
        m_values.insert(key, value ? QStringLiteral("true") : QStringLiteral("false"));
    }
    void remove(const QString &key) override { m_values.remove(key); }
    bool contains(const QString &key) const override { return m_values.contains(key); }

private:
    QHash<QString, QString> m_values;
};

const QString account = QStringLiteral("bench-user");

QString prose(std::mt19937 &rng, int length)
{
    static const QStringList words{"the", "build", "failed", "because", "of", "a", "missing", "header", "in",
                                   "src/core/api.cpp", "données", "κόσμε", "🙂", "run", "tests", "again",
                                   "```cpp", "int", "main()", "{", "}", "\n", "\n\n", "—", "ok"};
    QString s;
    s.reserve(length + 16);
    std::uniform_int_distribution<int> pick(0, int(words.size()) - 1);
    while (s.size() < length) {
        s += words.at(pick(rng));
        s += QLatin1Char(' ');
    }
    return s;
}

QString imageDataUrl(std::mt19937 &rng, int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw)
        c = char(rng() & 0xff);
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(raw.toBase64());
}

QList<Conversation> makeHistory()
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(40, 1600);
    QList<Conversation> list;
    qint64 t = 1'700'000'000'000;
    for (int c = 0; c < 200; ++c) {
        Conversation conv;
        conv.id = QString::number(t * 1000 + c);
        conv.title = prose(rng, 40).left(48);
        conv.workspace = c % 3 ? std::optional<QString>(QStringLiteral("/home/me/project%1").arg(c)) : std::nullopt;
        conv.model = c % 4 ? std::optional<QString>(QStringLiteral("qwen2.5-coder:32b")) : std::nullopt;
        conv.pinned = c % 17 == 0;
        for (int m = 0; m < 200; ++m) {
            ChatMessage msg;
            msg.role = m % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            msg.content = prose(rng, len(rng));
            msg.at = t + m * 1000;
            if (m % 2) {
                msg.verdict = QStringLiteral("verified");
                msg.modelUsed = QStringLiteral("qwen2.5-coder:32b");
                msg.confidence = 0.82;
                msg.assistantTurnId = QStringLiteral("at-%1-%2").arg(c).arg(m);
                msg.transcript = QStringLiteral("persisted");
            } else {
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
        conv.updatedAt = t + 200 * 1000;
        t += 3'600'000;
        list << conv;
    }
    return list;
}

const QString &historyText()
{
    static const QString text = ChatStore::serialize(makeHistory());
    return text;
}

const QByteArray &historyBytes()
{
    static const QByteArray bytes = historyText().toUtf8();
    return bytes;
}

void installHistory(std::unique_ptr<Prefs> prefs)
{
    prefs->setString(ChatStore::chatsKeyFor(account), historyText());
    prefs::install(std::move(prefs));
}

template<typename F>
double fastestMs(F &&f, int runs = 7)
{
    QList<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        f();
        times << clock.nsecsElapsed() / 1e6;
    }
    std::sort(times.begin(), times.end());
    // The fastest run: the machine's other work only ever adds time.
    return times.first();
}

} // namespace

class BenchChats : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void jsonParse();
    void jsonDump();
    void storeLoad();
    void storeSave();
    void storeLoadIni();
    void storeSaveIni();
    void summary();
};

void BenchChats::initTestCase()
{
    qInfo("history: %lld UTF-8 bytes, %lld conversations", qlonglong(historyBytes().size()), 200LL);
}

void BenchChats::cleanup()
{
    prefs::install(nullptr);
}

void BenchChats::jsonParse()
{
    QBENCHMARK {
        const Json v = Json::parse(historyBytes().constBegin(), historyBytes().constEnd());
        QVERIFY(v.size() == 200);
    }
}

void BenchChats::jsonDump()
{
    const Json v = Json::parse(historyBytes().constBegin(), historyBytes().constEnd());
    QBENCHMARK {
        const std::string s = v.dump();
        QVERIFY(!s.empty());
    }
}

void BenchChats::storeLoad()
{
    installHistory(std::make_unique<MemoryPrefs>());
    ChatStore store;
    QBENCHMARK {
        QCoro::waitFor(store.loadFor(account));
        QCOMPARE(store.conversations().size(), 200);
    }
}

void BenchChats::storeSave()
{
    installHistory(std::make_unique<MemoryPrefs>());
    ChatStore store;
    QCoro::waitFor(store.loadFor(account));
    const QString id = store.conversations().first().id;
    QBENCHMARK {
        store.togglePin(id); // one change: the whole list is written
    }
}

void BenchChats::storeLoadIni()
{
    QTemporaryDir dir;
    installHistory(std::make_unique<IniPrefs>(dir.filePath(QStringLiteral("prefs.ini"))));
    ChatStore store;
    QBENCHMARK {
        QCoro::waitFor(store.loadFor(account));
        QCOMPARE(store.conversations().size(), 200);
    }
}

void BenchChats::storeSaveIni()
{
    QTemporaryDir dir;
    installHistory(std::make_unique<IniPrefs>(dir.filePath(QStringLiteral("prefs.ini"))));
    ChatStore store;
    QCoro::waitFor(store.loadFor(account));
    const QString id = store.conversations().first().id;
    QBENCHMARK {
        store.togglePin(id);
    }
}

void BenchChats::summary()
{
    const QByteArray &bytes = historyBytes();
    Json parsed;
    const double parse = fastestMs([&] { parsed = Json::parse(bytes.constBegin(), bytes.constEnd()); });
    const double dump = fastestMs([&] { (void)parsed.dump(); });

    installHistory(std::make_unique<MemoryPrefs>());
    ChatStore store;
    const double load = fastestMs([&] { QCoro::waitFor(store.loadFor(account)); });
    const QString id = store.conversations().first().id;
    const double save = fastestMs([&] { store.togglePin(id); });

    QTemporaryDir dir;
    installHistory(std::make_unique<IniPrefs>(dir.filePath(QStringLiteral("prefs.ini"))));
    ChatStore iniStore;
    const double loadIni = fastestMs([&] { QCoro::waitFor(iniStore.loadFor(account)); });
    const double saveIni = fastestMs([&] { iniStore.togglePin(id); });

    qInfo("history of %.1f MB (fastest of 7 runs)", bytes.size() / 1e6);
    qInfo("  JSON library alone: parse %8.1f ms   write %8.1f ms", parse, dump);
    qInfo("  ChatStore (memory): load  %8.1f ms   save  %8.1f ms   (%.2fx / %.2fx)", load, save, load / parse,
          save / dump);
    qInfo("  ChatStore (INI)   : load  %8.1f ms   save  %8.1f ms   (%.2fx / %.2fx)", loadIni, saveIni,
          loadIni / parse, saveIni / dump);
}

QTEST_GUILESS_MAIN(BenchChats)
#include "bench_chats.moc"
