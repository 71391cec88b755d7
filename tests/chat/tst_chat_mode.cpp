// The chat page's stored approval mode.
#include "chat/chat_mode.h"
#include "core/prefs.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

QString show(const std::optional<QString> &v)
{
    return v ? *v : QStringLiteral("<none>");
}

// Same as above for a mode, shown by its stored name.
QString show(const std::optional<ChatMode> &v)
{
    return v ? QString(enum_names::name(*v)) : QStringLiteral("<none>");
}

} // namespace

class TestChatMode : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void chatModeLoad_data();
    void chatModeLoad();
    void chatModeSave_data();
    void chatModeSave();

private:
    // The preferences installed by init for the current test function or data row.
    Prefs &p() { return prefs::store(); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// A new directory and a new ini file for each test function and each data row, so a value stored
// in one row never shows up in the next.
void TestChatMode::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    prefs::install(std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("prefs.ini"))));
}

void TestChatMode::cleanup()
{
    prefs::install(nullptr);
    m_dir.reset();
}

// Only the exact lowercase names load. A different case, an unknown word, a leading blank or an
// empty string all load as no mode.
void TestChatMode::chatModeLoad_data()
{
    QTest::addColumn<QString>("stored"); // "<none>" for absent
    QTest::addColumn<QString>("loaded"); // "<none>" for null
    QTest::newRow("absent") << "<none>"
                            << "<none>";
    QTest::newRow("ask") << "ask"
                         << "ask";
    QTest::newRow("auto") << "auto"
                          << "auto";
    QTest::newRow("plan") << "plan"
                          << "plan";
    QTest::newRow("capital Ask") << "Ask"
                                 << "<none>";
    QTest::newRow("other mode") << "manual"
                                << "<none>";
    QTest::newRow("blank around") << " plan"
                                  << "<none>";
    QTest::newRow("empty") << ""
                           << "<none>";
}

void TestChatMode::chatModeLoad()
{
    QFETCH(QString, stored);
    QFETCH(QString, loaded);
    if (stored != QLatin1String("<none>"))
        p().setString(QStringLiteral("chat_mode"), stored);
    QCOMPARE(show(chat_mode::loadChatMode()), loaded);
}

void TestChatMode::chatModeSave_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("stored");
    // ChatMode::automatic is stored as "auto", so the stored name differs from the enumerator's
    // name.
    QTest::newRow("ask") << int(ChatMode::ask) << "ask";
    QTest::newRow("auto") << int(ChatMode::automatic) << "auto";
    QTest::newRow("plan") << int(ChatMode::plan) << "plan";
}

// Each mode is stored by its name, and the name reads back as the same mode.
void TestChatMode::chatModeSave()
{
    QFETCH(int, mode);
    QFETCH(QString, stored);
    // A value that is already there must be overwritten, not kept.
    p().setString(QStringLiteral("chat_mode"), QStringLiteral("before"));
    chat_mode::saveChatMode(ChatMode(mode));
    QCOMPARE(show(p().getString(QStringLiteral("chat_mode"))), stored);
    // The key has no prefix.
    QVERIFY(!p().contains(QStringLiteral("bx_chat_mode")));
    // The stored text, the enum's name, parsing the name back and loading it all agree.
    QCOMPARE(QString(enum_names::name(ChatMode(mode))), stored);
    QCOMPARE(enum_names::parse<ChatMode>(stored), std::optional<ChatMode>(ChatMode(mode)));
    QCOMPARE(chat_mode::loadChatMode(), std::optional<ChatMode>(ChatMode(mode)));
}

QTEST_GUILESS_MAIN(TestChatMode)

#include "tst_chat_mode.moc"
