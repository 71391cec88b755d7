#include "core/errors.h"
#include "core/text_util.h"
#include "core/json_util.h"

#include <QTest>

#include <limits>

class TestJsonUtil : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void textForm_data();
    void textForm();
    void strictReads();
    void tolerantReads();
    void parseFailsAsFormatError();
    void keyOrderKept();
    void trimmed_data();
    void trimmed();
    void tolerantInt_data();
    void tolerantInt();
};

void TestJsonUtil::textForm_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");
    QTest::newRow("text") << R"("a b")" << "a b";
    QTest::newRow("null") << "null" << "null";
    QTest::newRow("true") << "true" << "true";
    QTest::newRow("int") << "3" << "3";
    QTest::newRow("negative") << "-12" << "-12";
    QTest::newRow("real") << "1.5" << "1.5";
    QTest::newRow("integral real") << "3.0" << "3.0";
    QTest::newRow("list") << R"([1, "x", null])" << "[1, x, null]";
    QTest::newRow("object") << R"({"b": 1, "a": [true]})" << "{b: 1, a: [true]}";
    QTest::newRow("big int") << "12345678901234567890" << "12345678901234567890";
}

void TestJsonUtil::textForm()
{
    QFETCH(QString, json);
    QFETCH(QString, expected);
    QCOMPARE(json::textForm(json::parse(json)), expected);
}

void TestJsonUtil::trimmed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("blanks only") << " \t\r\n " << "";
    QTest::newRow("both ends") << "  a b \n" << "a b";
    QTest::newRow("byte order marks") << QStringLiteral("\uFEFF x\uFEFF") << "x";
    QTest::newRow("mark alone") << QStringLiteral("\uFEFF") << "";
    QTest::newRow("no-break and ideographic spaces") << QStringLiteral("\u00A0y\u3000") << "y";
    QTest::newRow("inner kept") << QStringLiteral("a\uFEFF \tb") << QStringLiteral("a\uFEFF \tb");
    QTest::newRow("zero-width space is no blank") << QStringLiteral("\u200Bz") << QStringLiteral("\u200Bz");
}

void TestJsonUtil::trimmed()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text::trimmed(text), expected);
}

void TestJsonUtil::strictReads()
{
    const Json obj = json::parse(QStringLiteral(R"({"s": "x", "n": null, "i": 4, "r": 4.0, "b": true, "m": {}, "l": []})"));
    QCOMPARE(json::strictText(obj, "s"), QStringLiteral("x"));
    QCOMPARE(json::strictText(obj, "n", QStringLiteral("d")), QStringLiteral("d"));
    QCOMPARE(json::strictText(obj, "absent", QStringLiteral("d")), QStringLiteral("d"));
    QVERIFY_THROWS_EXCEPTION(TypeError, json::strictText(obj, "i"));
    QCOMPARE(json::strictOptInt(obj, "i"), std::optional<qint64>(4));
    QVERIFY_THROWS_EXCEPTION(TypeError, json::strictOptInt(obj, "r"));
    QVERIFY(json::strictBool(obj, "b"));
    QVERIFY_THROWS_EXCEPTION(TypeError, json::strictBool(obj, "s"));
    QVERIFY(json::strictMap(obj, "m"));
    QVERIFY(!json::strictMap(obj, "n"));
    QVERIFY_THROWS_EXCEPTION(TypeError, json::strictMap(obj, "l"));
    QVERIFY(json::strictList(obj, "l"));
    QVERIFY_THROWS_EXCEPTION(TypeError, json::requireMap(Json::array(), "answer"));
}

void TestJsonUtil::tolerantReads()
{
    const Json obj = json::parse(QStringLiteral(R"({"s": 5, "i": 7.0, "f": 7.5, "b": "true"})"));
    QCOMPARE(json::textOr(obj, "s", QStringLiteral("d")), QStringLiteral("d"));
    QCOMPARE(json::intOr(obj, "i", -1), 7);
    QCOMPARE(json::intOr(obj, "f", -1), -1);
    QCOMPARE(json::boolOr(obj, "b", false), false);
    QCOMPARE(json::textOr(Json::array(), "s", QStringLiteral("d")), QStringLiteral("d"));
}

void TestJsonUtil::parseFailsAsFormatError()
{
    QVERIFY_THROWS_EXCEPTION(FormatError, json::parse(QByteArray("{oops")));
    QVERIFY_THROWS_EXCEPTION(FormatError, json::parse(QByteArray("")));
}

void TestJsonUtil::keyOrderKept()
{
    const Json obj = json::parse(QByteArray(R"({"z":1,"a":2,"m":3})"));
    QCOMPARE(json::dump(obj), QByteArray(R"({"z":1,"a":2,"m":3})"));
}

void TestJsonUtil::tolerantInt_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("integer") << "1700000000123" << qint64(1700000000123);
    QTest::newRow("largest unsigned clamped") << "18446744073709551615" << std::numeric_limits<qint64>::max();
    QTest::newRow("real toward zero") << "-2.99" << qint64(-2);
    QTest::newRow("huge negative real clamped") << "-1e300" << std::numeric_limits<qint64>::min();
    QTest::newRow("decimal text") << R"("-42")" << qint64(-42);
    QTest::newRow("text with a fraction") << R"("4.5")" << qint64(0);
    QTest::newRow("boolean") << "true" << qint64(0);
    QTest::newRow("null") << "null" << qint64(0);
    QTest::newRow("object") << R"({"a":1})" << qint64(0);
}

void TestJsonUtil::tolerantInt()
{
    QFETCH(QString, json);
    QFETCH(qint64, expected);
    QCOMPARE(json::tolerantInt(json::parse(json)), expected);
}

QTEST_GUILESS_MAIN(TestJsonUtil)
#include "tst_json_util.moc"
