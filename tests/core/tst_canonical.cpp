/*
 * Tests the canonical JSON encoder. canonicalBytes must produce exactly the expected bytes for
 * each value, and argsHash the expected prefixed digest. Values with no canonical form must raise
 * EncodeError with a fixed message. initTestCase loads the vector file into m_vectors, and the
 * vectors and refusedVectors data functions read its "ok" and "fail" lists, so QTest's rule of
 * running initTestCase first is needed. Hand-written rows cover string escapes, refused leaf
 * types, loosely formed UTF-8 map keys and the nesting limit, which is probed at and just past
 * json::maxDepth.
 */
#include "core/canonical.h"
#include "deep_json.h"

#include <QFile>
#include <QTest>

#include <cmath>

// Registers Json as a meta-type so refusedValues_data can put whole Json values in a column and
// QFETCH can take them back out.
Q_DECLARE_METATYPE(Json)

// The vectors were written by tests/core/data/make_vectors.py from Python's own JSON writer.
class TestCanonical : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void vectors_data();
    void vectors();
    void refusedVectors_data();
    void refusedVectors();
    void escapes_data();
    void escapes();
    void refusedValues_data();
    void refusedValues();
    void looseUtf8();
    void nestingLimit_data();
    void nestingLimit();
    void hashShape();

private:
    // Filled once by initTestCase; after that only the data functions read it.
    Json m_vectors;
};

void TestCanonical::initTestCase()
{
    QFile file(QStringLiteral(BX_TEST_DATA_DIR "/canonical_vectors.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    m_vectors = json::parse(file.readAll());
    // Stops the data-driven tests from shrinking to few or no rows if the vector file is empty or
    // cut short.
    QVERIFY(m_vectors["ok"].size() > 10);
}

void TestCanonical::vectors_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QByteArray>("canonical");
    QTest::addColumn<QString>("hash");
    // Each ok vector has a name, the input as JSON text, the exact canonical bytes and the
    // args_hash string. The input stays text here and is parsed in vectors itself.
    for (const Json &v : m_vectors["ok"]) {
        QTest::newRow(v["name"].get<std::string>().c_str())
            << json::toQString(v["input"]) << QByteArray::fromStdString(v["canonical"].get<std::string>())
            << json::toQString(v["args_hash"]);
    }
}

void TestCanonical::vectors()
{
    QFETCH(QString, input);
    QFETCH(QByteArray, canonical);
    QFETCH(QString, hash);
    // One parsed value feeds both the byte comparison and the hash comparison.
    const Json value = json::parse(input);
    QCOMPARE(canonical::canonicalBytes(value), canonical);
    QCOMPARE(canonical::argsHash(value), hash);
}

void TestCanonical::refusedVectors_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("error");
    for (const Json &v : m_vectors["fail"])
        QTest::newRow(v["name"].get<std::string>().c_str())
            << json::toQString(v["input"]) << json::toQString(v["error"]);
}

void TestCanonical::refusedVectors()
{
    QFETCH(QString, input);
    QFETCH(QString, error);
    const Json value = json::parse(input);
    // Reaching QFAIL means canonicalBytes returned bytes. The message is compared exactly, so
    // rewording an EncodeError text breaks these vectors.
    try {
        canonical::canonicalBytes(value);
        QFAIL("encoded a value that has no canonical form");
    } catch (const canonical::EncodeError &e) {
        QCOMPARE(e.message(), error);
    }
    // argsHash must refuse the same value with the same exception type; its message is not
    // compared here.
    QVERIFY_THROWS_EXCEPTION(canonical::EncodeError, canonical::argsHash(value));
}

// The escape classes, written out by hand.
void TestCanonical::escapes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("e acute") << QStringLiteral("\u00e9") << QByteArray(R"("\u00e9")");
    QTest::newRow("above U+FFFF") << QString::fromUcs4(U"\U0001F600") << QByteArray(R"("\ud83d\ude00")");
    QTest::newRow("tab") << QStringLiteral("\t") << QByteArray(R"("\t")");
    QTest::newRow("short escapes") << QStringLiteral("\b\n\f\r") << QByteArray(R"("\b\n\f\r")");
    // 127 is escaped although it is ASCII, while the printable row further down passes through
    // unchanged.
    QTest::newRow("127") << QString(QChar(127)) << QByteArray(R"("\u007f")");
    QTest::newRow("31") << QString(QChar(31)) << QByteArray(R"("\u001f")");
    QTest::newRow("vertical tab") << QString(QChar(11)) << QByteArray(R"("\u000b")");
    QTest::newRow("NUL") << QString(QChar(0)) << QByteArray(R"("\u0000")");
    // The slash is kept as is; only the quote and the backslash get a backslash.
    QTest::newRow("quote, backslash, slash") << QStringLiteral("\"\\/") << QByteArray(R"("\"\\/")");
    QTest::newRow("printable ASCII") << QStringLiteral(" ~az09") << QByteArray(R"(" ~az09")");
    QTest::newRow("U+FFFF") << QString(QChar(0xFFFF)) << QByteArray(R"("\uffff")");
}

void TestCanonical::escapes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    // json::of makes the QString a JSON string, so the expected bytes include the surrounding
    // quotes.
    QCOMPARE(canonical::canonicalBytes(json::of(text)), expected);
}

void TestCanonical::refusedValues_data()
{
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("error");
    // Every non-integral number is refused with the same message, NaN and infinity included. The
    // map row shows the check reaches nested leaves.
    QTest::newRow("NaN") << Json(std::nan("")) << QStringLiteral("float leaf not allowed");
    QTest::newRow("infinity") << Json(INFINITY) << QStringLiteral("float leaf not allowed");
    QTest::newRow("fraction in a map value") << Json({{"a", 0.5}}) << QStringLiteral("float leaf not allowed");
    // Binary values have their own message, and the list row shows it also applies below the top
    // level.
    QTest::newRow("binary") << Json::binary({1, 2, 3}) << QStringLiteral("unsupported type binary");
    QTest::newRow("binary in a list") << Json::array({1, Json::binary({1})})
                                      << QStringLiteral("unsupported type binary");
}

void TestCanonical::refusedValues()
{
    QFETCH(Json, value);
    QFETCH(QString, error);
    try {
        canonical::canonicalBytes(value);
        QFAIL("encoded a value that has no canonical form");
    } catch (const canonical::EncodeError &e) {
        QCOMPARE(e.message(), error);
    }
}

// Strings that are not well-formed UTF-8 still encode: a surrogate written in its own three-byte
// form by its value, a byte that starts no sequence as U+FFFD.
void TestCanonical::looseUtf8()
{
    QCOMPARE(canonical::canonicalBytes(Json(std::string("\xED\xA0\x80"))), QByteArray(R"("\ud800")"));
    // Only the stray byte is replaced: the "b" after it is kept, so one bad byte costs one
    // replacement character.
    QCOMPARE(canonical::canonicalBytes(Json(std::string("a\xFF"
                                                        "b"))),
             QByteArray(R"("a\ufffdb")"));
    // A high and a low surrogate in that form make one code point above U+FFFF, which sorts after
    // U+E000 (by UTF-16 units it would sort before).
    Json map = Json::object();
    map[std::string("\xED\xA0\xBD\xED\xB8\x80")] = 1; // U+1F600 as two surrogates
    map[std::string("\xEE\x80\x80")] = 2;             // U+E000
    QCOMPARE(canonical::canonicalBytes(map), QByteArray(R"({"\ue000":2,"\ud83d\ude00":1})"));
}

void TestCanonical::nestingLimit_data()
{
    // The depth only: a row's value is copied, and a copy of a value too deep recurses too deeply.
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("encoded");
    // The outer map counts as a level, so a list of depth - 1 inside it makes depth levels in all:
    // 512 encodes and 513 does not.
    QTest::newRow("512") << json::maxDepth << true;
    QTest::newRow("513") << json::maxDepth + 1 << false;
    QTest::newRow("100,000") << 100000 << false;
}

void TestCanonical::nestingLimit()
{
    QFETCH(int, depth);
    QFETCH(bool, encoded);
    // Inside a map, as tool arguments come.
    Json args = Json::object();
    args["a"] = deepList(depth - 1);
    if (encoded) {
        // deepListText builds the expected text at the same depth, so the check covers all levels
        // being written, not just a call that returns.
        QCOMPARE(canonical::canonicalBytes(args), "{\"a\":" + deepListText(depth - 1) + "}");
        return;
    }
    try {
        // argsHash is called here, so the limit also holds on the hashing path. The 100,000 row
        // must end in this message rather than in deep recursion.
        canonical::argsHash(args);
        QFAIL("encoded a value nested too deeply");
    } catch (const canonical::EncodeError &e) {
        QCOMPARE(e.message(), QStringLiteral("nesting deeper than 512 levels"));
    }
}

void TestCanonical::hashShape()
{
    // The result is the algorithm name, a colon and the lowercase hex digest.
    const QString hash = canonical::argsHash(Json::object());
    // SHA-256 of "{}".
    QCOMPARE(hash, QStringLiteral("sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
}

QTEST_GUILESS_MAIN(TestCanonical)
#include "tst_canonical.moc"
