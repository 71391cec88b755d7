#include "core/prefs.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestPrefs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void booleansAndRemoval();
};

void TestPrefs::roundTrip_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << "bx_token" << "abc";
    QTest::newRow("double colon") << "bx_chats_v1::user-7" << "[]";
    QTest::newRow("slash") << "bx_chats_v1::a/b/c" << "x";
    QTest::newRow("dot salvage") << "bx_chats_v1.salvage" << "{broken";
    QTest::newRow("non-ascii") << QString::fromUtf8("clé::مستخدم") << QString::fromUtf8("قيمة\nline");
    QTest::newRow("empty value") << "bx_email" << "";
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
    }
    IniPrefs again(path); // a fresh instance reads the file
    QVERIFY(again.contains(key));
    QCOMPARE(again.getString(key), std::optional<QString>(value));
    // A neighbouring key that differs only after the separator stays apart.
    QVERIFY(!again.contains(key + QStringLiteral("/x")));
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
}

QTEST_GUILESS_MAIN(TestPrefs)
#include "tst_prefs.moc"
