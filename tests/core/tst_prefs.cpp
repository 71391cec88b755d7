#include "core/ini_text.h"
#include "core/prefs.h"

#include "file_size_limit.h"
#include "run_task.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>

namespace {

const QString chatsKey = QStringLiteral("bx_chats_v1::user-7");

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QFileDevice::Permissions unixBits(const QString &path)
{
    const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                         | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                         | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return QFileInfo(path).permissions() & all;
}

constexpr QFileDevice::Permissions ownerRw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// What an older client left: every value, the histories included, in the INI.
void writeOldIni(const QString &path, const QList<std::pair<QString, QString>> &values)
{
    QSettings s(path, QSettings::IniFormat);
    for (const auto &[key, value] : values)
        s.setValue(QString::fromLatin1(QUrl::toPercentEncoding(key)), value);
    s.sync();
}

bool iniHolds(const QString &path, const QString &key)
{
    return QSettings(path, QSettings::IniFormat).contains(QString::fromLatin1(QUrl::toPercentEncoding(key)));
}

} // namespace

class TestPrefs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void booleansAndRemoval();
    void largeValuesLiveInFiles();
    void movedOutOfTheIniOnFirstUse_data();
    void movedOutOfTheIniOnFirstUse();
    void failedMoveNeverComesBackOverANewerValue();
    void moveRunsOnTheWriterAndSurvivesAQuit_data();
    void moveRunsOnTheWriterAndSurvivesAQuit();
    void filesAreTheUsersAlone();
    void savesAreCoalesced();
    void smallValuesAreWrittenByTheWriter();
    void failedWriteKeepsTheOldFile_data();
    void failedWriteKeepsTheOldFile();
    void refusedWriteKeepsTheOldFile_data();
    void refusedWriteKeepsTheOldFile();
    void refusedIniWriteKeepsTheOldIni_data();
    void refusedIniWriteKeepsTheOldIni();
    void iniTextIsQSettingsOwn_data();
    void iniTextIsQSettingsOwn();
    void readerRunsAnywhere();
};

void TestPrefs::roundTrip_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << "bx_token"
                           << "abc";
    QTest::newRow("double colon") << "bx_chats_v1::user-7"
                                  << "[]";
    QTest::newRow("slash") << "bx_chats_v1::a/b/c"
                           << "x";
    QTest::newRow("climbing slash") << "bx_chats_v1::../../etc/x"
                                    << "y";
    QTest::newRow("small key with slash") << "bx_chat_model::a/b::c"
                                          << "m";
    QTest::newRow("dot salvage") << "bx_chats_v1.salvage"
                                 << "{broken";
    QTest::newRow("legacy") << "bx_chats_v1"
                            << "[{}]";
    QTest::newRow("non-ascii") << QString::fromUtf8("clé::مستخدم") << QString::fromUtf8("قيمة\nline");
    QTest::newRow("non-ascii large") << QString::fromUtf8("bx_chats_v1::مستخدم")
                                     << QString::fromUtf8("قيمة🙂\nline");
    QTest::newRow("empty value") << "bx_email"
                                 << "";
    QTest::newRow("empty large value") << "bx_chats_v1::e"
                                       << "";
}

void TestPrefs::roundTrip()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.ini"));
    {
        IniPrefs p(path);
        p.setString(key, value);
        QCOMPARE(p.getString(key), std::optional<QString>(value)); // pending or written
    }
    IniPrefs again(path); // a fresh instance reads the files
    QVERIFY(again.contains(key));
    QCOMPARE(again.getString(key), std::optional<QString>(value));
    // A neighbouring key that differs only after the separator stays apart.
    QVERIFY(!again.contains(key + QStringLiteral("/x")));
    // Large values stay inside the data folder whatever their key holds.
    if (IniPrefs::isLargeKey(key)) {
        QVERIFY(!iniHolds(path, key));
        const QFileInfo file(again.valueFilePath(key));
        QVERIFY(file.exists());
        QCOMPARE(file.absolutePath(), again.dataDir());
        QCOMPARE(QDir(again.dataDir()).entryList(QDir::Files).size(), 1);
    }
}

void TestPrefs::booleansAndRemoval()
{
    QTemporaryDir dir;
    IniPrefs p(dir.filePath(QStringLiteral("p.ini")));
    QCOMPARE(p.getBool(QStringLiteral("show_logs")), std::nullopt);
    p.setBool(QStringLiteral("show_logs"), true);
    QCOMPARE(p.getBool(QStringLiteral("show_logs")), std::optional<bool>(true));
    p.setString(QStringLiteral("x"), QStringLiteral("yes"));
    QCOMPARE(p.getBool(QStringLiteral("x")), std::nullopt);
    p.remove(QStringLiteral("show_logs"));
    QVERIFY(!p.contains(QStringLiteral("show_logs")));

    // A large value's removal is seen at once and reaches its file.
    p.setString(chatsKey, QStringLiteral("[1]"));
    p.flushBlocking();
    QVERIFY(QFile::exists(p.valueFilePath(chatsKey)));
    p.remove(chatsKey);
    QVERIFY(!p.contains(chatsKey));
    QCOMPARE(p.getString(chatsKey), std::nullopt);
    p.flushBlocking();
    QVERIFY(!QFile::exists(p.valueFilePath(chatsKey)));
}

void TestPrefs::largeValuesLiveInFiles()
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("config/p.ini"));
    const QString data = dir.filePath(QStringLiteral("data/Brindlet/prefs"));
    // 8 MB of text with characters of every UTF-8 length.
    QString big;
    for (int i = 0; big.size() < 8'000'000; ++i)
        big += QStringLiteral("message %1: é κ 🙂 \"quoted\" \\ [x]\n").arg(i);
    IniPrefs p(ini, data);
    p.setString(QStringLiteral("bx_theme_mode"), QStringLiteral("dark"));
    p.setStringLater(chatsKey, [big] { return big.toUtf8(); });
    waitTask(p.flush());
    QCOMPARE(fileBytes(p.valueFilePath(chatsKey)), big.toUtf8());
    QCOMPARE(QFileInfo(p.valueFilePath(chatsKey)).absolutePath(), QFileInfo(data).absoluteFilePath());
    // The INI keeps the small values only, so reading it at start-up stays cheap.
    QVERIFY(QFileInfo(ini).size() < 1000);

    IniPrefs fresh(ini, data);
    QCOMPARE(fresh.getString(chatsKey), std::optional<QString>(big));
    QCOMPARE(fresh.getString(QStringLiteral("bx_theme_mode")), std::optional<QString>(QStringLiteral("dark")));
}

void TestPrefs::movedOutOfTheIniOnFirstUse_data()
{
    QTest::addColumn<QString>("use");
    QTest::newRow("read") << "read";
    QTest::newRow("contains") << "contains";
    QTest::newRow("reader") << "reader";
    QTest::newRow("write") << "write";
}

void TestPrefs::movedOutOfTheIniOnFirstUse()
{
    QFETCH(QString, use);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("p.ini"));
    const QString old = QStringLiteral("[{\"id\":\"1\",\"title\":\"a/b\"}]");
    writeOldIni(ini, {{chatsKey, old}, {QStringLiteral("bx_email"), QStringLiteral("a@b")}});

    IniPrefs p(ini, dir.filePath(QStringLiteral("data")));
    std::optional<QString> expected = old;
    if (use == QLatin1String("read")) {
        QCOMPARE(p.getString(chatsKey), std::optional<QString>(old));
    } else if (use == QLatin1String("contains")) {
        QVERIFY(p.contains(chatsKey));
    } else if (use == QLatin1String("reader")) {
        QCOMPARE(p.readerFor(chatsKey)(), std::optional<QByteArray>(old.toUtf8()));
    } else {
        expected = QStringLiteral("[]");
        p.setString(chatsKey, *expected);
    }
    p.flushBlocking();
    QVERIFY(!iniHolds(ini, chatsKey));
    QCOMPARE(QString::fromUtf8(fileBytes(p.valueFilePath(chatsKey))), *expected);
    QCOMPARE(QFileInfo(p.valueFilePath(chatsKey)).permissions() & ownerRw, ownerRw);
    // The small values stay where they were.
    QCOMPARE(IniPrefs(ini).getString(QStringLiteral("bx_email")), std::optional<QString>(QStringLiteral("a@b")));
    QCOMPARE(IniPrefs(ini, dir.filePath(QStringLiteral("data"))).getString(chatsKey), expected);
}

void TestPrefs::failedMoveNeverComesBackOverANewerValue()
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("p.ini"));
    writeOldIni(ini, {{chatsKey, QStringLiteral("[\"old\"]")}});
    IniPrefs p(ini, dir.filePath(QStringLiteral("data")));
    // The move out of the INI fails once (a full disk), the newer value's own write succeeds.
    std::atomic<int> writes{0};
    p.setWriteHook([&](const QString &) { return ++writes > 1; });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written")));
    p.setString(chatsKey, QStringLiteral("[\"new\"]"));
    p.flushBlocking();
    QCOMPARE(p.getString(chatsKey), std::optional<QString>(QStringLiteral("[\"new\"]")));
    p.flushBlocking();
    QCOMPARE(fileBytes(p.valueFilePath(chatsKey)), QByteArray("[\"new\"]"));
    QVERIFY(!iniHolds(ini, chatsKey));
}

void TestPrefs::moveRunsOnTheWriterAndSurvivesAQuit_data()
{
    QTest::addColumn<QString>("first"); // the first use of the store: a small value or the history
    QTest::addColumn<bool>("newer");    // a newer history is saved while the move is held
    QTest::addColumn<bool>("quit");     // the process ends while the move is held (the write fails)
    QTest::newRow("signed out, a small save") << "small" << false << false;
    QTest::newRow("the history read") << "read" << false << false;
    QTest::newRow("a newer history saved meanwhile") << "read" << true << false;
    QTest::newRow("quit before the file was written") << "small" << false << true;
    QTest::newRow("quit with a newer history waiting") << "read" << true << true;
}

void TestPrefs::moveRunsOnTheWriterAndSurvivesAQuit()
{
    QFETCH(QString, first);
    QFETCH(bool, newer);
    QFETCH(bool, quit);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("p.ini"));
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString old = QStringLiteral("[\"old\"]");
    writeOldIni(ini, {{chatsKey, old}, {QStringLiteral("bx_email"), QStringLiteral("a@b")}});
    {
        IniPrefs p(ini, data);
        QSemaphore entered;
        QSemaphore release;
        std::atomic<bool> onUiThread{false};
        QThread *ui = QThread::currentThread();
        p.setWriteHook([&](const QString &) {
            onUiThread = onUiThread || QThread::currentThread() == ui;
            entered.release();
            release.acquire();
            return !quit;
        });
        // The first use hands the move to the writer and returns while its write is held.
        if (first == QLatin1String("small"))
            p.setString(QStringLiteral("bx_theme_mode"), QStringLiteral("dark"));
        else
            QCOMPARE(p.getString(chatsKey), std::optional<QString>(old));
        QVERIFY(entered.tryAcquire(1, 5000));
        // Meanwhile the value reads as it was, and the INI still holds it.
        QCOMPARE(p.getString(chatsKey), std::optional<QString>(old));
        QVERIFY(iniHolds(ini, chatsKey));
        if (newer) {
            p.setString(chatsKey, QStringLiteral("[\"new\"]"));
            QCOMPARE(p.getString(chatsKey), std::optional<QString>(QStringLiteral("[\"new\"]")));
        }
        if (quit)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written")));
        if (quit && newer)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written")));
        release.release(10);
        p.flushBlocking();
        QVERIFY(!onUiThread);
    }
    // The next start finds the newest value that reached the disk, and the INI only holds a value
    // that no file holds.
    IniPrefs again(ini, data);
    const QString expected = quit ? old : newer ? QStringLiteral("[\"new\"]") : old;
    QCOMPARE(again.getString(chatsKey), std::optional<QString>(expected));
    QCOMPARE(again.getString(QStringLiteral("bx_email")), std::optional<QString>(QStringLiteral("a@b")));
    again.flushBlocking();
    QVERIFY(!iniHolds(ini, chatsKey));
    QCOMPARE(QString::fromUtf8(fileBytes(again.valueFilePath(chatsKey))), expected);
    // Saved again afterwards, the newer value stays: nothing moves the INI's copy over it.
    again.setString(chatsKey, QStringLiteral("[\"later\"]"));
    again.flushBlocking();
    QCOMPARE(IniPrefs(ini, data).getString(chatsKey), std::optional<QString>(QStringLiteral("[\"later\"]")));
}

void TestPrefs::filesAreTheUsersAlone()
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("cfg/p.ini"));
    const QString data = dir.filePath(QStringLiteral("share/prefs"));
    {
        IniPrefs p(ini, data);
        p.setString(QStringLiteral("bx_email"), QStringLiteral("a@b"));
        p.setString(chatsKey, QStringLiteral("[]"));
        p.setString(QStringLiteral("bx_chats_v1.salvage"), QStringLiteral("{"));
        p.flushBlocking();
        QCOMPARE(unixBits(ini), ownerRw);
        QCOMPARE(unixBits(p.valueFilePath(chatsKey)), ownerRw);
        QCOMPARE(unixBits(p.valueFilePath(QStringLiteral("bx_chats_v1.salvage"))), ownerRw);
        QCOMPARE(unixBits(data), ownerRw | QFileDevice::ExeOwner);
        // Rewritten, they stay so.
        p.setString(QStringLiteral("bx_email"), QStringLiteral("c@d"));
        p.setString(chatsKey, QStringLiteral("[1]"));
        p.flushBlocking();
        QCOMPARE(unixBits(ini), ownerRw);
        QCOMPARE(unixBits(p.valueFilePath(chatsKey)), ownerRw);
    }

    // An INI an older client left readable by others is closed on opening: it held the histories.
    const QString oldIni = dir.filePath(QStringLiteral("old.ini"));
    writeOldIni(oldIni, {{chatsKey, QStringLiteral("[]")}});
    QFile::setPermissions(oldIni, ownerRw | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    IniPrefs p(oldIni);
    QCOMPARE(unixBits(oldIni), ownerRw);
}

void TestPrefs::savesAreCoalesced()
{
    QTemporaryDir dir;
    IniPrefs p(dir.filePath(QStringLiteral("p.ini")));
    QSemaphore entered;
    QSemaphore release;
    std::atomic<int> writes{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    std::atomic<bool> onUiThread{false};
    QThread *ui = QThread::currentThread();
    p.setWriteHook([&](const QString &) {
        const int now = ++inFlight;
        mostInFlight = std::max(mostInFlight.load(), now);
        onUiThread = onUiThread || QThread::currentThread() == ui;
        ++writes;
        entered.release();
        release.acquire();
        --inFlight;
        return true;
    });
    std::atomic<int> made{0};
    const auto save = [&](int n) {
        p.setStringLater(chatsKey, [&made, n] {
            ++made;
            return QByteArray::number(n);
        });
    };

    save(0);
    QVERIFY(entered.tryAcquire(1, 5000)); // the first write is in flight, held
    for (int n = 1; n <= 50; ++n)
        save(n);
    p.setString(QStringLiteral("bx_chats_v1::other"), QStringLiteral("o"));
    QCOMPARE(p.getString(chatsKey), std::optional<QString>(QStringLiteral("50"))); // the newest, pending
    release.release(100);
    waitTask(p.flush());

    QCOMPARE(fileBytes(p.valueFilePath(chatsKey)), QByteArray("50"));
    QCOMPARE(fileBytes(p.valueFilePath(QStringLiteral("bx_chats_v1::other"))), QByteArray("o"));
    // One write for the value in flight, one for the newest state; the states in between were never made.
    QCOMPARE(writes.load(), 3);
    QCOMPARE(made.load(), 2);
    QCOMPARE(mostInFlight.load(), 1);
    QVERIFY(!onUiThread);
}

// A small value (the theme mode, say) is read back at once, but the INI is rewritten on the
// writer thread, never by the caller nor on its next turn of the event loop; a quit keeps it.
void TestPrefs::smallValuesAreWrittenByTheWriter()
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("p.ini"));
    const QString data = dir.filePath(QStringLiteral("data"));
    {
        IniPrefs p(ini, data);
        QSemaphore entered;
        QSemaphore release;
        p.setWriteHook([&](const QString &) {
            entered.release();
            release.acquire();
            return true;
        });
        p.setString(chatsKey, QStringLiteral("[]"));
        QVERIFY(entered.tryAcquire(1, 5000)); // the writer is busy with a history
        p.setString(QStringLiteral("bx_email"), QStringLiteral("a@b"));
        p.setString(QStringLiteral("bx_theme_mode"), QStringLiteral("dark"));
        p.remove(QStringLiteral("bx_email"));
        QCoreApplication::processEvents();
        QCOMPARE(p.getString(QStringLiteral("bx_theme_mode")), std::optional<QString>(QStringLiteral("dark")));
        QVERIFY(!p.contains(QStringLiteral("bx_email")));
        QVERIFY(!fileBytes(ini).contains("bx_theme_mode"));
        release.release(10);
        p.flushBlocking();
        QVERIFY(fileBytes(ini).contains("bx_theme_mode=dark"));
        QVERIFY(!fileBytes(ini).contains("bx_email"));
        p.setWriteHook({});
        p.setString(QStringLiteral("bx_theme_mode"), QStringLiteral("light"));
    } // quit without a flush of its own
    QVERIFY(fileBytes(ini).contains("bx_theme_mode=light"));
    QCOMPARE(IniPrefs(ini, data).getString(QStringLiteral("bx_theme_mode")),
             std::optional<QString>(QStringLiteral("light")));
}

void TestPrefs::failedWriteKeepsTheOldFile_data()
{
    QTest::addColumn<bool>("producerThrows");
    QTest::newRow("the disk refuses") << false;
    QTest::newRow("making the value fails") << true;
}

void TestPrefs::failedWriteKeepsTheOldFile()
{
    QFETCH(bool, producerThrows);
    QTemporaryDir dir;
    IniPrefs p(dir.filePath(QStringLiteral("p.ini")));
    p.setString(chatsKey, QStringLiteral("[\"whole\"]"));
    p.flushBlocking();

    if (producerThrows) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not made")));
        p.setStringLater(chatsKey, []() -> QByteArray { throw std::runtime_error("out of memory"); });
    } else {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written")));
        p.setWriteHook([](const QString &) { return false; });
        p.setStringLater(chatsKey, [] { return QByteArray("[\"half"); });
    }
    p.flushBlocking();
    // The old file whole, and no half-written one beside it.
    QCOMPARE(fileBytes(p.valueFilePath(chatsKey)), QByteArray("[\"whole\"]"));
    QCOMPARE(QDir(p.dataDir()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// The disk really refuses the bytes (a file size limit, as a full disk would): the write that
// only filled a buffer must not put a short file in place of the good one.
void TestPrefs::refusedWriteKeepsTheOldFile_data()
{
    QTest::addColumn<rlim_t>("room");
    QTest::newRow("nothing fits") << rlim_t(0);
    QTest::newRow("the first bytes fit") << rlim_t(4);
}

void TestPrefs::refusedWriteKeepsTheOldFile()
{
    QFETCH(rlim_t, room);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("p.ini"));
    const QByteArray whole("[\"whole\"]");
    QString valueFile;
    {
        IniPrefs p(ini);
        p.setString(chatsKey, QString::fromUtf8(whole));
        p.flushBlocking();
        valueFile = p.valueFilePath(chatsKey);
        QCOMPARE(fileBytes(valueFile), whole);
        QCoreApplication::processEvents(); // the reports of earlier writes
        QSignalSpy written(prefs::writeReports(), &prefs::WriteReports::written);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was not written: File too large")));
        {
            const FileSizeLimit full(room);
            QVERIFY(full.isSet());
            p.setStringLater(chatsKey, [] { return QByteArray("[\"a newer and longer history\"]"); });
            p.flushBlocking();
        }
        QTRY_COMPARE(written.count(), 1);
        QCOMPARE(written.at(0).at(0).toString(), chatsKey);
        QCOMPARE(written.at(0).at(1).toString(), QStringLiteral("File too large"));
        // The old file whole, and no temporary one beside it.
        QCOMPARE(fileBytes(valueFile), whole);
        QCOMPARE(QDir(p.dataDir()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(valueFile).fileName()});
    }
    // The next start reads the last good value.
    IniPrefs next(ini);
    QCOMPARE(next.getString(chatsKey), std::optional<QString>(QString::fromUtf8(whole)));
    // With room again, the next write replaces it.
    next.setString(chatsKey, QStringLiteral("[\"again\"]"));
    next.flushBlocking();
    QCOMPARE(fileBytes(valueFile), QByteArray("[\"again\"]"));
}

void TestPrefs::refusedIniWriteKeepsTheOldIni_data()
{
    QTest::addColumn<rlim_t>("room");
    QTest::newRow("nothing fits") << rlim_t(0);
    QTest::newRow("the first bytes fit") << rlim_t(200);
}

// The small values (session, theme, language...) too: the INI the disk refused keeps the last good
// one, what was set stays for this run, and the next start reads the last good values.
void TestPrefs::refusedIniWriteKeepsTheOldIni()
{
    QFETCH(rlim_t, room);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("p.ini"));
    const QString theme = QStringLiteral("bx_theme_mode");
    QByteArray good;
    {
        IniPrefs p(ini);
        p.setString(theme, QStringLiteral("dark"));
        p.setString(QStringLiteral("bx_locale"), QStringLiteral("ar"));
        p.setString(QStringLiteral("bx_server"), QStringLiteral("https://agent.example/") + QString(400, u'x'));
        p.flushBlocking();
        good = fileBytes(ini);
        QVERIFY(good.contains("bx_theme_mode=dark"));
        QVERIFY(good.size() > qint64(room));
        const QRegularExpression refused(QStringLiteral("small values were not written: File too large"));
        QTest::ignoreMessage(QtWarningMsg, refused);
        QTest::ignoreMessage(QtWarningMsg, refused); // and once more when waited for
        {
            const FileSizeLimit full(room);
            QVERIFY(full.isSet());
            p.setString(theme, QStringLiteral("light"));
            p.flushBlocking();
        }
        QCOMPARE(fileBytes(ini), good);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("p.ini")});
        QCOMPARE(p.getString(theme), std::optional<QString>(QStringLiteral("light"))); // for this run
        // A start now reads the last good values.
        QCOMPARE(QSettings(ini, QSettings::IniFormat).value(QStringLiteral("bx_theme_mode")).toString(),
                 QStringLiteral("dark"));
    } // the quit tries the refused values once more, with room again
    IniPrefs next(ini);
    QCOMPARE(next.getString(theme), std::optional<QString>(QStringLiteral("light")));
    QCOMPARE(next.getString(QStringLiteral("bx_locale")), std::optional<QString>(QStringLiteral("ar")));
}

using IniValues = QMap<QString, QString>;

void TestPrefs::iniTextIsQSettingsOwn_data()
{
    QTest::addColumn<IniValues>("values");
    QString ascii;
    for (char16_t c = 0; c < 0x80; ++c)
        ascii += QChar(c);
    QTest::newRow("nothing") << IniValues{};
    QTest::newRow("texts") << IniValues{
        {QStringLiteral("bx_theme_mode"), QStringLiteral("dark")},
        {QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("bx_chat_model::a/b~c d"))), QStringLiteral("m")},
        {QStringLiteral("every ascii key ") + QString(ascii).remove(u'/').remove(QChar(0)), QStringLiteral("1")},
        {QStringLiteral("ascii"), ascii},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("blank"), QStringLiteral(" ")},
        {QStringLiteral("lead"), QStringLiteral(" a")},
        {QStringLiteral("trail"), QStringLiteral("a ")},
        {QStringLiteral("comma"), QStringLiteral("a,b")},
        {QStringLiteral("semicolon"), QStringLiteral("a;b")},
        {QStringLiteral("equals"), QStringLiteral("a=b")},
        {QStringLiteral("at"), QStringLiteral("@x")},
        {QStringLiteral("typed look-alike"), QStringLiteral("@ByteArray(x)")},
        {QStringLiteral("nul"), QString(QChar(0)) + QStringLiteral("1f")},
        {QStringLiteral("hex after escape"), QStringLiteral("\x01"
                                                            "ab9z\x1f"
                                                            "F")},
        {QStringLiteral("quotes"), QStringLiteral("\"q\" \\ end")},
        {QStringLiteral("json"), QStringLiteral(R"([{"id":"1","title":"a, b; c = d","n":[1,2]}])")},
        {QString::fromUtf8("clé_مستخدم"), QString::fromUtf8("قيمة🙂é\nline\ttab")},
        {QStringLiteral("Upper"), QStringLiteral("sorted by code unit")},
    };
    QTest::newRow("groups") << IniValues{{QStringLiteral("top"), QStringLiteral("t")},
                                         {QStringLiteral("b/x"), QStringLiteral("1")},
                                         {QStringLiteral("A/y/z"), QStringLiteral("2")},
                                         {QStringLiteral("General/g"), QStringLiteral("3")}};
}

// The INI the preferences write is the one QSettings would write, byte for byte, and QSettings
// reads it back as it was given: an older client, or this one after a downgrade, reads it.
void TestPrefs::iniTextIsQSettingsOwn()
{
    QFETCH(IniValues, values);
    QTemporaryDir dir;
    const QString byQt = dir.filePath(QStringLiteral("qt.ini"));
    {
        QSettings s(byQt, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            s.setValue(it.key(), it.value());
        s.sync();
        QCOMPARE(s.status(), QSettings::NoError);
    }
    const QByteArray ours = ini_text::write(values);
    QCOMPARE(ours, fileBytes(byQt));

    const QString ourPath = dir.filePath(QStringLiteral("ours.ini"));
    QFile file(ourPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(ours), ours.size());
    file.close();
    const QSettings read(ourPath, QSettings::IniFormat);
    QCOMPARE(read.status(), QSettings::NoError);
    IniValues back;
    for (const QString &key : read.allKeys()) {
        QCOMPARE(read.value(key).userType(), QMetaType::QString);
        back.insert(key, read.value(key).toString());
    }
    QCOMPARE(back, values);
}

void TestPrefs::readerRunsAnywhere()
{
    QTemporaryDir dir;
    IniPrefs p(dir.filePath(QStringLiteral("p.ini")));
    p.setString(QStringLiteral("bx_email"), QStringLiteral("a@b"));
    QCOMPARE(p.readerFor(QStringLiteral("bx_email"))(), std::optional<QByteArray>("a@b"));
    QCOMPARE(p.readerFor(chatsKey)(), std::nullopt);
    p.setStringLater(chatsKey, [] { return QByteArray("[2]"); });
    QCOMPARE(p.readerFor(chatsKey)(), std::optional<QByteArray>("[2]"));
    p.flushBlocking();
    const Prefs::Utf8Reader fromFile = p.readerFor(chatsKey);
    std::optional<QByteArray> read;
    QThread *worker = QThread::create([&] { read = fromFile(); });
    worker->start();
    QVERIFY(worker->wait(5000));
    delete worker;
    QCOMPARE(read, std::optional<QByteArray>("[2]"));

    // A value that is there but cannot be read is a failure, not an absence.
    QVERIFY(QFile::remove(p.valueFilePath(chatsKey)));
    QVERIFY(QDir().mkdir(p.valueFilePath(chatsKey)));
    QVERIFY(p.contains(chatsKey));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, p.readerFor(chatsKey)());
}

QTEST_GUILESS_MAIN(TestPrefs)
#include "tst_prefs.moc"
