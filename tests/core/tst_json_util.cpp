/*
 * Tests the JSON helpers and text::trimmed with table-driven QtTest slots. json::parse and
 * json::tryParse read bytes or text into a Json value; parse throws FormatError, while tryParse
 * returns an empty optional. Both refuse nesting past json::maxDepth, and both replace lone UTF-16
 * surrogate escapes, noting where each replacement was made. The member readers come in a strict
 * kind, which throws TypeError on a wrong type, and tolerant kinds, which fall back to a default
 * or to 0. dump, dumpText and textForm write values back: the two writers refuse values built in
 * code that nest deeper than the limit, and textForm cuts them.
 */
#include "core/errors.h"
#include "core/json_util.h"
#include "core/text_util.h"
#include "deep_json.h"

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
    void integralReads_data();
    void integralReads();
    void textReads();
    void nestingLimit_data();
    void nestingLimit();
    void deepValuesAreNotWritten();
    void loneSurrogates_data();
    void loneSurrogates();
};

void TestJsonUtil::textForm_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");
    // Texts and member names are shown without quotes, and items are joined by a comma and a
    // space.
    QTest::newRow("text") << R"("a b")"
                          << "a b";
    QTest::newRow("null") << "null"
                          << "null";
    QTest::newRow("true") << "true"
                          << "true";
    QTest::newRow("int") << "3"
                         << "3";
    QTest::newRow("negative") << "-12"
                              << "-12";
    QTest::newRow("real") << "1.5"
                          << "1.5";
    // The integral real keeps its ".0", so it stays distinct from the int 3.
    QTest::newRow("integral real") << "3.0"
                                   << "3.0";
    QTest::newRow("list") << R"([1, "x", null])"
                          << "[1, x, null]";
    QTest::newRow("object") << R"({"b": 1, "a": [true]})"
                            << "{b: 1, a: [true]}";
    // The number is past the largest signed 64-bit value but under the largest unsigned one, and
    // it comes back digit for digit.
    QTest::newRow("big int") << "12345678901234567890"
                             << "12345678901234567890";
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
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks only") << " \t\r\n "
                                 << "";
    QTest::newRow("both ends") << "  a b \n"
                               << "a b";
    // At the ends, the byte order mark counts as a blank along with the Unicode spaces; inside the
    // text nothing is touched.
    QTest::newRow("byte order marks") << QStringLiteral("\uFEFF x\uFEFF") << "x";
    QTest::newRow("mark alone") << QStringLiteral("\uFEFF") << "";
    QTest::newRow("no-break and ideographic spaces") << QStringLiteral("\u00A0y\u3000") << "y";
    QTest::newRow("inner kept") << QStringLiteral("a\uFEFF \tb") << QStringLiteral("a\uFEFF \tb");
    // U+200B is not taken as a blank, so it stays even at the start.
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
    // One member of each JSON kind, plus absent names, so that every strict reader meets both a
    // right kind and a wrong one.
    const Json obj = json::parse(
        QStringLiteral(R"({"s": "x", "n": null, "i": 4, "r": 4.0, "b": true, "m": {}, "l": []})"));
    QCOMPARE(json::strictText(obj, "s"), QStringLiteral("x"));
    // Null reads like an absent member and gives the default, whereas a member of another kind
    // throws TypeError.
    QCOMPARE(json::strictText(obj, "n", QStringLiteral("d")), QStringLiteral("d"));
    QCOMPARE(json::strictText(obj, "absent", QStringLiteral("d")), QStringLiteral("d"));
    QVERIFY_THROWS_EXCEPTION(TypeError, json::strictText(obj, "i"));
    QCOMPARE(json::strictOptInt(obj, "i"), std::optional<qint64>(4));
    // The strict integer reader refuses 4.0 even though it is integral, where intOr below accepts
    // 7.0.
    QVERIFY_THROWS_EXCEPTION(TypeError, json::strictOptInt(obj, "r"));
    QVERIFY(json::strictBool(obj, "b"));
    QVERIFY_THROWS_EXCEPTION(TypeError, json::strictBool(obj, "s"));
    QVERIFY(json::strictMap(obj, "m"));
    // Null gives an empty result rather than an error, while a list where a map is wanted throws.
    QVERIFY(!json::strictMap(obj, "n"));
    QVERIFY_THROWS_EXCEPTION(TypeError, json::strictMap(obj, "l"));
    QVERIFY(json::strictList(obj, "l"));
    // requireMap checks the value it is given, not one of its members.
    QVERIFY_THROWS_EXCEPTION(TypeError, json::requireMap(Json::array(), "answer"));
}

void TestJsonUtil::tolerantReads()
{
    // Every member here has the wrong kind, so each tolerant reader returns its default without
    // throwing; the text "true" is not a boolean.
    const Json obj = json::parse(QStringLiteral(R"({"s": 5, "i": 7.0, "f": 7.5, "b": "true"})"));
    QCOMPARE(json::textOr(obj, "s", QStringLiteral("d")), QStringLiteral("d"));
    QCOMPARE(json::intOr(obj, "i", -1), 7);
    QCOMPARE(json::intOr(obj, "f", -1), -1);
    QCOMPARE(json::boolOr(obj, "b", false), false);
    // A list has no named members, so any name gives the default.
    QCOMPARE(json::textOr(Json::array(), "s", QStringLiteral("d")), QStringLiteral("d"));

    // A list member is given as itself; a map, a text or null in its place is no list.
    const Json lists = json::parse(QStringLiteral(R"({"l": [1, 2], "e": [], "m": {"0": 1}, "t": "[]", "n": null})"));
    QVERIFY(json::optList(lists, "l"));
    QCOMPARE(json::optList(lists, "l")->size(), size_t(2));
    QVERIFY(json::optList(lists, "e"));
    QVERIFY(!json::optList(lists, "m"));
    QVERIFY(!json::optList(lists, "t"));
    QVERIFY(!json::optList(lists, "n"));
    QVERIFY(!json::optList(lists, "absent"));
    // A list's items are not reached by an index written as a name.
    QVERIFY(!json::optList(Json::array({Json::array()}), "0"));
}

void TestJsonUtil::parseFailsAsFormatError()
{
    // Empty input is refused like broken input; it is not read as null.
    QVERIFY_THROWS_EXCEPTION(FormatError, json::parse(QByteArray("{oops")));
    QVERIFY_THROWS_EXCEPTION(FormatError, json::parse(QByteArray("")));
}

void TestJsonUtil::keyOrderKept()
{
    // Members keep the order they were read in, and dump writes compact JSON with no spaces.
    const Json obj = json::parse(QByteArray(R"({"z":1,"a":2,"m":3})"));
    QCOMPARE(json::dump(obj), QByteArray(R"({"z":1,"a":2,"m":3})"));
}

void TestJsonUtil::tolerantInt_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("integer") << "1700000000123" << qint64(1700000000123);
    // 2^64 - 1 does not fit a qint64, so it is clamped to the largest qint64 rather than wrapped.
    QTest::newRow("largest unsigned clamped") << "18446744073709551615" << std::numeric_limits<qint64>::max();
    // Reals are cut toward zero: -2.99 gives -2, not -3.
    QTest::newRow("real toward zero") << "-2.99" << qint64(-2);
    QTest::newRow("huge negative real clamped") << "-1e300" << std::numeric_limits<qint64>::min();
    // A text holding a whole decimal number is read. A text with a fraction gives 0, and so does
    // every kind that is neither a number nor a text.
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

// intOr takes only integral numbers; tolerantInt cuts every number and clamps it; both go through
// the one cut of truncatedInt.
void TestJsonUtil::integralReads_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<std::optional<qint64>>("truncated");
    QTest::addColumn<qint64>("intOr"); // with the default -1
    QTest::addColumn<qint64>("tolerant");
    const qint64 maxI = std::numeric_limits<qint64>::max();
    const qint64 minI = std::numeric_limits<qint64>::min();
    QTest::newRow("integer") << "7" << std::optional<qint64>(7) << qint64(7) << qint64(7);
    QTest::newRow("integral real") << "7.0" << std::optional<qint64>(7) << qint64(7) << qint64(7);
    // truncatedInt and tolerantInt cut -7.9 to -7, but intOr takes only an integral number and
    // gives its default.
    QTest::newRow("real") << "-7.9" << std::optional<qint64>(-7) << qint64(-1) << qint64(-7);
    QTest::newRow("largest integer") << "9223372036854775807" << std::optional<qint64>(maxI) << maxI << maxI;
    QTest::newRow("smallest integer") << "-9223372036854775808" << std::optional<qint64>(minI) << minI << minI;
    // Beyond 64 bits: no value of its own, never a wrapped one.
    QTest::newRow("unsigned beyond") << "9223372036854775808" << std::optional<qint64>() << qint64(-1) << maxI;
    // 9.3e18 is above 9223372036854775807, so it behaves like the integer just past the range.
    QTest::newRow("real beyond") << "9.3e18" << std::optional<qint64>() << qint64(-1) << maxI;
    QTest::newRow("negative real beyond") << "-1e19" << std::optional<qint64>() << qint64(-1) << minI;
    // Only tolerantInt reads a number out of a text or turns a boolean into 0.
    QTest::newRow("text") << R"("5")" << std::optional<qint64>() << qint64(-1) << qint64(5);
    QTest::newRow("boolean") << "true" << std::optional<qint64>() << qint64(-1) << qint64(0);
}

void TestJsonUtil::integralReads()
{
    QFETCH(QString, json);
    QFETCH(std::optional<qint64>, truncated);
    QFETCH(qint64, intOr);
    QFETCH(qint64, tolerant);
    const Json value = json::parse(json);
    // The value is also placed under the name "n", so that the member readers see the same number.
    const Json obj = {{"n", value}};
    QCOMPARE(json::truncatedInt(value), truncated);
    QCOMPARE(json::intOr(obj, "n", -1), intOr);
    QCOMPARE(json::tolerantInt(value), tolerant);
    QCOMPARE(json::tolerantInt(obj, "n"), tolerant);
    // An absent member gives 0.
    QCOMPARE(json::tolerantInt(obj, "absent"), qint64(0));
}

void TestJsonUtil::textReads()
{
    const Json obj = json::parse(QByteArray(R"({"t": "x", "e": "", "n": null, "i": 1, "b": true, "f": false})"));
    QCOMPARE(json::optText(obj, "t"), std::optional<QString>(QStringLiteral("x")));
    // An empty text is still a text and is returned; nonEmptyText below refuses it.
    QCOMPARE(json::optText(obj, "e"), std::optional<QString>(QString()));
    QCOMPARE(json::optText(obj, "n"), std::nullopt);
    QCOMPARE(json::optText(obj, "i"), std::nullopt);
    QCOMPARE(json::optText(Json::array(), "t"), std::nullopt);
    QCOMPARE(json::nonEmptyText(obj, "t"), std::optional<QString>(QStringLiteral("x")));
    QCOMPARE(json::nonEmptyText(obj, "e"), std::nullopt);
    QCOMPARE(json::nonEmptyText(obj, "i"), std::nullopt);
    QVERIFY(json::boolOr(obj, "b"));
    QVERIFY(!json::boolOr(obj, "f", true));
    // A member that is not a boolean gives the default, here true.
    QVERIFY(json::boolOr(obj, "i", true));
    // With the default left out, an absent member reads as false.
    QVERIFY(!json::boolOr(obj, "absent"));
}

void TestJsonUtil::nestingLimit_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    // Exactly maxDepth levels are read; one more is refused.
    QTest::newRow("512 lists") << deepListText(json::maxDepth) << true;
    QTest::newRow("513 lists") << deepListText(json::maxDepth + 1) << false;
    QTest::newRow("100,000 lists") << deepListText(100000) << false;
    // Objects count toward the depth like lists: 100,000 openings of a one-member object, the
    // number 1, then 100,000 closing braces.
    QByteArray objects;
    for (int i = 0; i < 100000; ++i)
        objects += R"({"a":)";
    objects += "1" + QByteArray(100000, '}');
    QTest::newRow("100,000 objects") << objects << false;
    // Opening brackets that are never closed are refused all the same.
    QTest::newRow("100,000 deep, unterminated") << QByteArray(100000, '[') << false;
    // Brackets inside texts are no nesting, also after an escaped quote.
    QTest::newRow("brackets in a text") << QByteArray("[\"" + QByteArray(1000, '[') + "\\\"" + QByteArray(1000, '{')
                                                      + "\"]")
                                        << true;
    // An escaped backslash before a quote leaves the quote closing the text.
    QTest::newRow("text ending in a backslash, then too deep")
        << QByteArray("[\"x\\\\\"," + deepListText(json::maxDepth) + "]") << false;
    // Two sibling lists, each maxDepth - 1 deep, sit inside one list, so each path reaches
    // maxDepth. The depth is that of the deepest path, not the sum, and the text is accepted.
    QTest::newRow("closed levels count no more")
        << QByteArray("[" + deepListText(json::maxDepth - 1) + "," + deepListText(json::maxDepth - 1) + "]") << true;
}

void TestJsonUtil::nestingLimit()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    // The two readers must agree: tryParse has a value exactly when parse does not throw.
    QCOMPARE(json::tryParse(text).has_value(), accepted);
    if (accepted) {
        const Json value = json::parse(text);
        // The rows are compact, so an accepted text must dump back byte for byte.
        QCOMPARE(json::dump(value), text);
        // Nothing that parses is deeper than the writers allow.
        QVERIFY(!json::nestsDeeper(value));
    } else {
        try {
            json::parse(text);
            QFAIL("parsed a value nested too deeply");
        } catch (const FormatError &e) {
            // The refusal comes as a FormatError whose message starts with "FormatException: ".
            QVERIFY2(e.message().startsWith(QLatin1String("FormatException: ")), qPrintable(e.message()));
        }
    }
}

// Values built in code may nest deeper than any parsed one: the writers refuse them and the text
// form cuts them, none recursing without bound.
void TestJsonUtil::deepValuesAreNotWritten()
{
    // A list exactly maxDepth deep is still within the limit, and both dump and textForm write it
    // whole.
    const Json deepest = deepList(json::maxDepth);
    QVERIFY(!json::nestsDeeper(deepest));
    QCOMPARE(json::dump(deepest), deepListText(json::maxDepth));
    QCOMPARE(json::textForm(deepest), QString::fromLatin1(deepListText(json::maxDepth)));

    const Json deep = deepList(100000);
    // Whether a value is past the limit by one level or by many, nestsDeeper reports it.
    QVERIFY(json::nestsDeeper(deep));
    QVERIFY(json::nestsDeeper(deepList(json::maxDepth + 1)));
    // Both writers throw FormatError instead of writing the deep value.
    QVERIFY_THROWS_EXCEPTION(FormatError, json::dump(deep));
    QVERIFY_THROWS_EXCEPTION(FormatError, json::dumpText(deep));
    const QString text = json::textForm(deep);
    // textForm writes maxDepth levels, puts one "[…]" in place of all the levels below them, then
    // closes those maxDepth levels.
    QCOMPARE(text, QString(json::maxDepth, QLatin1Char('[')) + QStringLiteral("[\u2026]")
                       + QString(json::maxDepth, QLatin1Char(']')));
    // The map adds a level above a list maxDepth deep, so the innermost list is past the limit and
    // is cut.
    Json map = Json::object();
    map["k"] = deepList(json::maxDepth);
    QVERIFY(json::textForm(map).contains(QStringLiteral("[\u2026]")));
}

void TestJsonUtil::loneSurrogates_data()
{
    // The JSON sent; the value read, as compact JSON; the pointers of the texts that held a lone
    // surrogate.
    QTest::addColumn<QByteArray>("input");
    // The pointers in replaced follow the order in which their texts appear in the input.
    QTest::addColumn<QString>("read");
    QTest::addColumn<QStringList>("replaced");
    const QStringList none;
    QTest::newRow("high alone") << QByteArray(R"({"a":"x\ud83dy"})") << QStringLiteral("{\"a\":\"x\uFFFDy\"}")
                                << QStringList{"/a"};
    QTest::newRow("low alone") << QByteArray(R"(["\udc00"])") << QStringLiteral("[\"\uFFFD\"]") << QStringList{"/0"};
    // Upper-case hex digits are read as well, and a text at the top level is noted with the empty
    // pointer.
    QTest::newRow("upper-case digits") << QByteArray(R"("\uD83D")") << QStringLiteral("\"\uFFFD\"") << QStringList{""};
    QTest::newRow("a pair stays") << QByteArray(R"("\ud83d\ude00")") << QStringLiteral("\"\U0001F600\"") << none;
    // The first high surrogate is followed by another high one, so only it is replaced, and the
    // pair after it stays.
    QTest::newRow("two highs, then a pair")
        << QByteArray(R"("\ud83d\ud83d\ude00")") << QStringLiteral("\"\uFFFD\U0001F600\"") << QStringList{""};
    // A high surrogate is lone both at the end of a text and before a different escape such as \n.
    QTest::newRow("high at the end, then another escape")
        << QByteArray(R"(["a\ud83d","\ud83d\n"])") << QStringLiteral("[\"a\uFFFD\",\"\uFFFD\\n\"]")
        << QStringList{"/0", "/1"};
    QTest::newRow("two in one text, noted once")
        << QByteArray(R"(["\udfff\ud800"])") << QStringLiteral("[\"\uFFFD\uFFFD\"]") << QStringList{"/0"};
    // In the first text the escaped backslash leaves "ud83d" as plain letters. In the second the
    // escaped backslash is followed by a real escape, which is lone and replaced.
    QTest::newRow("an escaped backslash is no escape")
        << QByteArray(R"(["\\ud83d","\\\ud83d"])") << QStringLiteral("[\"\\\\ud83d\",\"\\\\\uFFFD\"]")
        << QStringList{"/1"};
    // Member names are checked too, and the pointer holds the replaced name; "/" and "~" in a name
    // are written "~1" and "~0" in the pointer.
    QTest::newRow("names, nesting and pointer escapes")
        << QByteArray(R"({"k\ud800":1,"b":[0,{"c":"\udfff","d":"ok"}],"a/b~":["\ud800"]})")
        << QStringLiteral("{\"k\uFFFD\":1,\"b\":[0,{\"c\":\"\uFFFD\",\"d\":\"ok\"}],\"a/b~\":[\"\uFFFD\"]}")
        << QStringList{QStringLiteral("/k\uFFFD"), "/b/1/c", "/a~1b~0/0"};
    // U+D7FF and U+E000 lie just outside the surrogate range and are kept.
    QTest::newRow("none at all") << QByteArray(R"({"t":"\u00e9\ud7ff\ue000"})")
                                 << QStringLiteral("{\"t\":\"\u00e9\ud7ff\ue000\"}") << none;
}

void TestJsonUtil::loneSurrogates()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, read);
    QFETCH(QStringList, replaced);
    // tryParse fills this with one pointer, as a std::string, for each text that had a
    // replacement.
    json::Replaced noted;
    const std::optional<Json> value = json::tryParse(input, &noted);
    QVERIFY(value);
    QCOMPARE(json::dumpText(*value), read);
    QStringList pointers;
    for (const std::string &pointer : noted)
        pointers << json::toQString(pointer);
    QCOMPARE(pointers, replaced);
    // The throwing reader reads the same.
    QCOMPARE(json::dumpText(json::parse(input)), read);
    // Broken JSON with one is still refused, with the offset in the text as sent.
    QByteArray broken = input;
    // Dropping the last byte breaks every row while leaving its lone surrogate in place.
    broken.chop(1);
    QVERIFY(!json::tryParse(broken));
    QVERIFY_THROWS_EXCEPTION(FormatError, json::parse(broken));
}

QTEST_GUILESS_MAIN(TestJsonUtil)
#include "tst_json_util.moc"
