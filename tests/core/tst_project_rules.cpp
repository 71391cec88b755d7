#include "core/project_rules.h"

#include "run_task.h"
#include "waits.h"
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#ifdef Q_OS_UNIX
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(bytes);
}

std::optional<QString> rulesOf(const std::optional<QString> &workspace)
{
    return waitTask(project_rules::readProjectRules(workspace));
}

QString repeated(const QString &unit, int n)
{
    return unit.repeated(n);
}

} // namespace

class TestProjectRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void noWorkspace_data();
    void noWorkspace();
    void firstUsableFileWins_data();
    void firstUsableFileWins();
    void limits_data();
    void limits();
    void malformedBytesBecomeReplacements();
    void leadingBlankLinesStay();
    void notAFileIsSkipped();
    void linksMustStayInside();
    void linkedWorkspace();
    void hardLinkedFileIsSkipped();
    void linkSwappedInIsNeverRead();
};

void TestProjectRules::noWorkspace_data()
{
    QTest::addColumn<std::optional<QString>>("workspace");
    QTest::newRow("none") << std::optional<QString>();
    QTest::newRow("empty") << std::optional<QString>(QString());
    QTest::newRow("blanks") << std::optional<QString>(QStringLiteral("   \t"));
    QTest::newRow("missing folder") << std::optional<QString>(QStringLiteral("/nonexistent/brindlet-ws"));
}

void TestProjectRules::noWorkspace()
{
    QFETCH(std::optional<QString>, workspace);
    QCOMPARE(rulesOf(workspace), std::nullopt);
}

void TestProjectRules::firstUsableFileWins_data()
{
    // Files present (name=text; "~" for blank lines only) and the expected text.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::newRow("nothing") << QStringList{} << std::optional<QString>();
    QTest::newRow("both, first wins") << QStringList{"BRINDLET.md=one", "AGENTS.md=two"}
                                      << std::optional<QString>("one");
    QTest::newRow("blank first file") << QStringList{"BRINDLET.md=~", "AGENTS.md=two"} << std::optional<QString>("two");
    QTest::newRow("third") << QStringList{".brindlet/rules.md=three", ".quillmarsh/rules.md=four"}
                           << std::optional<QString>("three");
    QTest::newRow("fourth") << QStringList{"AGENTS.md=~", ".quillmarsh/rules.md=four"}
                            << std::optional<QString>("four");
    QTest::newRow("all blank") << QStringList{"BRINDLET.md=~", "AGENTS.md=~"} << std::optional<QString>();
    QTest::newRow("other names ignored") << QStringList{"brindlet.md=low", "RULES.md=x"} << std::optional<QString>();
}

void TestProjectRules::firstUsableFileWins()
{
    QFETCH(QStringList, files);
    QFETCH(std::optional<QString>, expected);
    QTemporaryDir ws;
    for (const QString &f : files) {
        const QString name = f.section(QLatin1Char('='), 0, 0);
        QString text = f.section(QLatin1Char('='), 1);
        if (text == QLatin1String("~"))
            text = QStringLiteral("\n  \n\t\n");
        writeFile(ws.filePath(name), text.toUtf8());
    }
    if (QFile::exists(ws.filePath(QStringLiteral("brindlet.md")))
        && QFile::exists(ws.filePath(QStringLiteral("BRINDLET.md"))))
        QSKIP("case-insensitive file system");
    QCOMPARE(rulesOf(ws.path()), expected);
}

void TestProjectRules::limits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    const QString emoji = QStringLiteral("\U0001F642"); // 4 bytes, 2 UTF-16 units
    QTest::newRow("6000 ascii whole") << QByteArray(6000, 'x') << QString(6000, QLatin1Char('x'));
    QTest::newRow("6001 ascii keeps 6000") << QByteArray(6001, 'x') << QString(6000, QLatin1Char('x'));
    // 6000 characters outside the basic plane are 12000 units and stay whole.
    QTest::newRow("6000 astral whole") << repeated(emoji, 6000).toUtf8() << repeated(emoji, 6000);
    // 30000 bytes: only the first 24000 are read, which are the 6000 code points kept.
    QTest::newRow("30000 bytes") << (repeated(emoji, 6000) + repeated(QStringLiteral("z"), 6000)).toUtf8()
                                 << repeated(emoji, 6000);
    // A three-byte character across byte 24000 is cut when read; nothing fails, no half is kept.
    QTest::newRow("character across byte 24000")
        << (QByteArray(23999, 'a') + QStringLiteral("€ tail").toUtf8()) << QString(6000, QLatin1Char('a'));
    QTest::newRow("3-byte text") << repeated(QStringLiteral("€"), 9000).toUtf8() << repeated(QStringLiteral("€"), 6000);
}

void TestProjectRules::limits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QTemporaryDir ws;
    writeFile(ws.filePath(QStringLiteral("AGENTS.md")), bytes);
    const auto text = rulesOf(ws.path());
    QVERIFY(text);
    QCOMPARE(text->size(), expected.size());
    QCOMPARE(*text, expected);
}

void TestProjectRules::malformedBytesBecomeReplacements()
{
    QTemporaryDir ws;
    writeFile(ws.filePath(QStringLiteral("BRINDLET.md")), QByteArray("ab\xff"
                                                                     "cd\xe2\x82",
                                                                     7));
    QCOMPARE(rulesOf(ws.path()), std::optional<QString>(QStringLiteral("ab\uFFFDcd\uFFFD\uFFFD")));
}

void TestProjectRules::leadingBlankLinesStay()
{
    QTemporaryDir ws;
    writeFile(ws.filePath(QStringLiteral("BRINDLET.md")), "\n\n  Use tabs.\n");
    QCOMPARE(rulesOf(ws.path()), std::optional<QString>(QStringLiteral("\n\n  Use tabs.\n")));
}

void TestProjectRules::notAFileIsSkipped()
{
    QTemporaryDir ws;
    QVERIFY(QDir(ws.path()).mkdir(QStringLiteral("BRINDLET.md")));
#ifdef Q_OS_UNIX
    // A named pipe would block the read for ever.
    QVERIFY(::mkfifo(QFile::encodeName(ws.filePath(QStringLiteral("AGENTS.md"))).constData(), 0600) == 0);
#endif
    writeFile(ws.filePath(QStringLiteral(".brindlet/rules.md")), "from the third");
    auto task = project_rules::readProjectRules(ws.path());
    QVERIFY(waits::until([&] { return task.isReady(); }));
    QCOMPARE(waitTask(std::move(task)), std::optional<QString>(QStringLiteral("from the third")));
}

void TestProjectRules::linksMustStayInside()
{
#ifndef Q_OS_UNIX
    QSKIP("symbolic links need a Unix file system here");
#endif
    QTemporaryDir base;
    const QString ws = base.filePath(QStringLiteral("ws"));
    const QString outside = base.filePath(QStringLiteral("ws-private"));
    QVERIFY(QDir().mkpath(ws));
    writeFile(outside + QStringLiteral("/id_rsa"), "-----BEGIN PRIVATE KEY-----");
    writeFile(ws + QStringLiteral("/docs/rules.txt"), "inside rules");
    // Out of the workspace (also through a folder whose name merely starts like the workspace's).
    QVERIFY(QFile::link(outside + QStringLiteral("/id_rsa"), ws + QStringLiteral("/BRINDLET.md")));
    QVERIFY(QFile::link(QStringLiteral("../ws-private/id_rsa"), ws + QStringLiteral("/AGENTS.md")));
    QVERIFY(QDir().mkpath(ws + QStringLiteral("/.brindlet")));
    QVERIFY(QFile::link(outside, ws + QStringLiteral("/.quillmarsh")));
    writeFile(outside + QStringLiteral("/rules.md"), "outside folder");
    QCOMPARE(rulesOf(ws), std::nullopt);
    // A link that stays inside is followed.
    QVERIFY(QFile::link(ws + QStringLiteral("/docs/rules.txt"), ws + QStringLiteral("/.brindlet/rules.md")));
    QCOMPARE(rulesOf(ws), std::optional<QString>(QStringLiteral("inside rules")));
}

void TestProjectRules::linkedWorkspace()
{
#ifndef Q_OS_UNIX
    QSKIP("symbolic links need a Unix file system here");
#endif
    QTemporaryDir base;
    const QString real = base.filePath(QStringLiteral("real"));
    writeFile(real + QStringLiteral("/BRINDLET.md"), "rules");
    QVERIFY(QFile::link(real, base.filePath(QStringLiteral("alias"))));
    QCOMPARE(rulesOf(base.filePath(QStringLiteral("alias"))), std::optional<QString>(QStringLiteral("rules")));
}

void TestProjectRules::hardLinkedFileIsSkipped()
{
#ifndef Q_OS_UNIX
    QSKIP("hard links are made with POSIX calls here");
#else
    QTemporaryDir base;
    const QString ws = base.filePath(QStringLiteral("ws"));
    writeFile(base.filePath(QStringLiteral("private/notes")), "outside");
    writeFile(ws + QStringLiteral("/AGENTS.md"), "inside");
    QVERIFY(::link(QFile::encodeName(base.filePath(QStringLiteral("private/notes"))).constData(),
                   QFile::encodeName(ws + QStringLiteral("/BRINDLET.md")).constData())
            == 0);
    QCOMPARE(rulesOf(ws), std::optional<QString>(QStringLiteral("inside")));
#endif
}

// The file is swapped for a link out of the workspace and back, over and over, while it is read:
// no read ever gives the outside file.
void TestProjectRules::linkSwappedInIsNeverRead()
{
#ifndef Q_OS_UNIX
    QSKIP("symbolic links need a Unix file system here");
#else
    QTemporaryDir base;
    const QString ws = base.filePath(QStringLiteral("ws"));
    const QByteArray secretPath = QFile::encodeName(base.filePath(QStringLiteral("private/id_rsa")));
    writeFile(QFile::decodeName(secretPath), "outside");
    writeFile(ws + QStringLiteral("/BRINDLET.md"), "inside");
    const QByteArray target = QFile::encodeName(ws + QStringLiteral("/BRINDLET.md"));
    const QByteArray spareLink = QFile::encodeName(ws + QStringLiteral("/.spare-link"));
    const QByteArray spareFile = QFile::encodeName(ws + QStringLiteral("/.spare-file"));
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            // Each step replaces the name at once (rename), so the file is always one or the other.
            ::unlink(spareLink.constData());
            if (::symlink(secretPath.constData(), spareLink.constData()) == 0)
                std::rename(spareLink.constData(), target.constData());
            if (FILE *f = std::fopen(spareFile.constData(), "w")) {
                std::fputs("inside", f);
                std::fclose(f);
                std::rename(spareFile.constData(), target.constData());
            }
        }
    });
    int inside = 0;
    int outside = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::optional<QString> text = project_rules::readProjectRulesNow(ws);
        if (text == QStringLiteral("outside"))
            ++outside;
        else if (text == QStringLiteral("inside"))
            ++inside;
    }
    stop = true;
    swapper.join();
    QCOMPARE(outside, 0);
    QVERIFY(inside > 0);
#endif
}

QTEST_GUILESS_MAIN(TestProjectRules)
#include "tst_project_rules.moc"
