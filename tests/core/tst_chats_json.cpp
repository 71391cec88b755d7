/*
 * Tests how Conversation and ChatMessage are written to and read from JSON. The writer is checked
 * for exact key order, for the fields it leaves out, and for ChatStore's serializers matching a
 * whole-list dump byte for byte. The readers are checked for tolerance: a value of the wrong type
 * gives a default or is dropped instead of failing. withEcho must return a changed copy with three
 * fields replaced. parsed only wraps a C string for json::parse.
 */
#include "core/state/chats.h"

#include <QTest>

namespace {

Json parsed(const char *text)
{
    return json::parse(QByteArray(text));
}

} // namespace

class TestChatsJson : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writerOrderAndOmissions();
    void fullRoundTrip();
    void tolerantInteger_data();
    void tolerantInteger();
    void messageReaderTolerance_data();
    void messageReaderTolerance();
    void conversationReaderTolerance();
    void withEchoReplacesExactlyThree();
    void storedListIsTheWholeListDumped_data();
    void storedListIsTheWholeListDumped();
};

void TestChatsJson::writerOrderAndOmissions()
{
    Conversation c;
    c.id = QStringLiteral("17");
    c.title = QStringLiteral("Hi");
    c.updatedAt = 5;
    c.status = QStringLiteral("running"); // never saved
    ChatMessage m;
    m.role = QStringLiteral("user");
    m.content = QStringLiteral("hello");
    m.at = 4;
    m.images = QStringList(); // set but empty: left out
    c.messages << m;
    // Unset optional fields are not written at all. The key order is fixed: id, title, updatedAt,
    // then messages.
    QCOMPARE(
        json::dumpText(c.toJson()),
        QStringLiteral(
            "{\"id\":\"17\",\"title\":\"Hi\",\"updatedAt\":5,\"messages\":[{\"role\":\"user\",\"content\":\"hello\",\"at\":4}]}"));

    // With every optional field set, workspace, model and pinned sit between title and updatedAt,
    // and the message fields follow at under snake_case keys.
    c.workspace = QStringLiteral("/w");
    c.model = QStringLiteral("m1");
    c.pinned = true;
    ChatMessage a;
    a.role = QStringLiteral("assistant");
    a.content = QStringLiteral("ok");
    a.at = 6;
    a.images = QStringList{QStringLiteral("data:image/png;base64,AA==")};
    // An empty but set verdict is written as an empty string, unlike images, whose empty list is
    // left out.
    a.verdict = QString();
    a.modelUsed = QStringLiteral("big");
    a.mentorConsulted = true;
    a.mentorModel = QStringLiteral("mentor");
    a.confidence = 0.5;
    a.clientTurnId = QStringLiteral("ct-1");
    a.userTurnId = QStringLiteral("u-1");
    a.assistantTurnId = QStringLiteral("a-1");
    a.transcript = QStringLiteral("persisted");
    a.server = QStringLiteral("http://s");
    c.messages = {a};
    QCOMPARE(
        json::dumpText(c.toJson()),
        QStringLiteral(
            "{\"id\":\"17\",\"title\":\"Hi\",\"workspace\":\"/w\",\"model\":\"m1\",\"pinned\":true,\"updatedAt\":5,"
            "\"messages\":[{\"role\":\"assistant\",\"content\":\"ok\",\"at\":6,"
            "\"images\":[\"data:image/png;base64,AA==\"],\"verdict\":\"\",\"model_used\":\"big\","
            "\"mentor_consulted\":true,\"mentor_model\":\"mentor\",\"confidence\":0.5,"
            "\"client_turn_id\":\"ct-1\",\"user_turn_id\":\"u-1\",\"assistant_turn_id\":\"a-1\","
            "\"transcript\":\"persisted\",\"server\":\"http://s\"}]}"));

    // A non-finite confidence would be written as null; it is left out instead.
    a.confidence = std::numeric_limits<double>::quiet_NaN();
    // Searching the whole text for null works because no other field here can produce it.
    QVERIFY(!json::dumpText(a.toJson()).contains(QStringLiteral("null")));
}

void TestChatsJson::fullRoundTrip()
{
    ChatMessage a;
    a.role = QStringLiteral("assistant");
    // Non-ASCII text, an emoji, a newline and quotes must survive both the direct round trip and
    // the text round trip.
    a.content = QStringLiteral("ünïcode 🙂\n\"quoted\"");
    // A value beyond the 32-bit range must keep full precision.
    a.at = 1700000000123;
    a.images = QStringList{QStringLiteral("x"), QStringLiteral("y")};
    a.verdict = QStringLiteral("verified");
    // An empty but set modelUsed must read back as set, not as absent.
    a.modelUsed = QString();
    a.mentorConsulted = true;
    a.mentorModel = QStringLiteral("m");
    a.confidence = 1.0;
    a.assistantTurnId = QStringLiteral("a:1");
    a.transcript = QStringLiteral("persisted");
    a.server = QStringLiteral("http://h");
    QCOMPARE(ChatMessage::fromJson(a.toJson()), a);
    // This round trip goes through dump and parse, so the written text itself must carry every
    // field.
    QCOMPARE(ChatMessage::fromJson(json::parse(json::dump(a.toJson()))), a);
}

void TestChatsJson::tolerantInteger_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("integer") << QByteArray("1700000000123") << qint64(1700000000123);
    QTest::newRow("negative") << QByteArray("-4") << qint64(-4);
    // Reals are truncated toward zero. Text is read only when it is a plain decimal integer, and
    // everything else reads as 0.
    QTest::newRow("real truncated") << QByteArray("12.9") << qint64(12);
    QTest::newRow("negative real toward zero") << QByteArray("-12.9") << qint64(-12);
    QTest::newRow("decimal text") << QByteArray("\"1234\"") << qint64(1234);
    QTest::newRow("text not a number") << QByteArray("\"12a\"") << qint64(0);
    QTest::newRow("real as text") << QByteArray("\"1.5\"") << qint64(0);
    QTest::newRow("boolean") << QByteArray("true") << qint64(0);
    QTest::newRow("null") << QByteArray("null") << qint64(0);
    QTest::newRow("list") << QByteArray("[1]") << qint64(0);
    // A real beyond the qint64 range saturates to the largest qint64 instead of wrapping.
    QTest::newRow("huge real") << QByteArray("1e30") << std::numeric_limits<qint64>::max();
}

void TestChatsJson::tolerantInteger()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, expected);
    // The same value goes into at and updatedAt, so one row checks both readers.
    const Json obj = json::parse(QByteArray("{\"at\":") + value + ",\"updatedAt\":" + value + "}");
    QCOMPARE(ChatMessage::fromJson(obj).at, expected);
    QCOMPARE(Conversation::fromJson(obj).updatedAt, expected);
    // An absent at reads as 0.
    QCOMPARE(ChatMessage::fromJson(Json::object()).at, qint64(0));
}

void TestChatsJson::messageReaderTolerance_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected"); // "<none>" for none
    // role defaults to user when it is absent or not text; any other text is kept.
    QTest::newRow("role absent") << QByteArray("{}") << "role"
                                 << "user";
    QTest::newRow("role number") << QByteArray("{\"role\":3}") << "role"
                                 << "user";
    QTest::newRow("role other text kept") << QByteArray("{\"role\":\"tool\"}") << "role"
                                          << "tool";
    QTest::newRow("content list") << QByteArray("{\"content\":[1]}") << "content"
                                  << "";
    // verdict, model_used and mentor_model keep an empty string as set, while the turn ids,
    // transcript and server treat an empty string as absent. A number in place of text reads as
    // absent.
    QTest::newRow("empty verdict stays empty") << QByteArray("{\"verdict\":\"\"}") << "verdict"
                                               << "";
    QTest::newRow("verdict number") << QByteArray("{\"verdict\":1}") << "verdict"
                                    << "<none>";
    QTest::newRow("empty model_used") << QByteArray("{\"model_used\":\"\"}") << "modelUsed"
                                      << "";
    QTest::newRow("empty mentor_model") << QByteArray("{\"mentor_model\":\"\"}") << "mentorModel"
                                        << "";
    QTest::newRow("empty user turn id") << QByteArray("{\"user_turn_id\":\"\"}") << "userTurnId"
                                        << "<none>";
    QTest::newRow("user turn id") << QByteArray("{\"user_turn_id\":\"u1\"}") << "userTurnId"
                                  << "u1";
    QTest::newRow("client turn id number") << QByteArray("{\"client_turn_id\":5}") << "clientTurnId"
                                           << "<none>";
    QTest::newRow("empty assistant turn id") << QByteArray("{\"assistant_turn_id\":\"\"}") << "assistantTurnId"
                                             << "<none>";
    QTest::newRow("empty transcript") << QByteArray("{\"transcript\":\"\"}") << "transcript"
                                      << "<none>";
    QTest::newRow("empty server") << QByteArray("{\"server\":\"\"}") << "server"
                                  << "<none>";
    // confidence accepts integers and reals but not numeric text.
    QTest::newRow("confidence text") << QByteArray("{\"confidence\":\"0.9\"}") << "confidence"
                                     << "<none>";
    QTest::newRow("confidence integer") << QByteArray("{\"confidence\":1}") << "confidence"
                                        << "1";
    QTest::newRow("confidence real") << QByteArray("{\"confidence\":0.25}") << "confidence"
                                     << "0.25";
    // Only the JSON boolean true counts; the number 1 reads as false.
    QTest::newRow("mentor_consulted 1") << QByteArray("{\"mentor_consulted\":1}") << "mentorConsulted"
                                        << "false";
    QTest::newRow("mentor_consulted true") << QByteArray("{\"mentor_consulted\":true}") << "mentorConsulted"
                                           << "true";
    // Only the string entries of an images list are kept. A non-list is absent, and an empty list
    // stays a present, empty list.
    QTest::newRow("images mixed") << QByteArray("{\"images\":[\"a\",1,null,\"b\"]}") << "images"
                                  << "a|b";
    QTest::newRow("images text") << QByteArray("{\"images\":\"a\"}") << "images"
                                 << "<none>";
    QTest::newRow("images empty list") << QByteArray("{\"images\":[]}") << "images"
                                       << "";
}

void TestChatsJson::messageReaderTolerance()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    const ChatMessage m = ChatMessage::fromJson(json::parse(text));
    auto show = [](const std::optional<QString> &v) { return v ? *v : QStringLiteral("<none>"); };
    QString got;
    if (field == QLatin1String("role"))
        got = m.role;
    else if (field == QLatin1String("content"))
        got = m.content;
    else if (field == QLatin1String("verdict"))
        got = show(m.verdict);
    else if (field == QLatin1String("modelUsed"))
        got = show(m.modelUsed);
    else if (field == QLatin1String("mentorModel"))
        got = show(m.mentorModel);
    else if (field == QLatin1String("userTurnId"))
        got = show(m.userTurnId);
    else if (field == QLatin1String("clientTurnId"))
        got = show(m.clientTurnId);
    else if (field == QLatin1String("assistantTurnId"))
        got = show(m.assistantTurnId);
    else if (field == QLatin1String("transcript"))
        got = show(m.transcript);
    else if (field == QLatin1String("server"))
        got = show(m.server);
    else if (field == QLatin1String("confidence"))
        got = m.confidence ? QString::number(*m.confidence) : QStringLiteral("<none>");
    else if (field == QLatin1String("mentorConsulted"))
        got = m.mentorConsulted ? QStringLiteral("true") : QStringLiteral("false");
    else if (field == QLatin1String("images"))
        got = m.images ? m.images->join(QLatin1Char('|')) : QStringLiteral("<none>");
    QCOMPARE(got, expected);
}

void TestChatsJson::conversationReaderTolerance()
{
    // Wrongly typed fields fall back: a numeric id becomes empty, a numeric title becomes New
    // chat, a messages object gives no messages, and text "true" does not pin. Numeric text in
    // updatedAt is still read as a number.
    Conversation c = Conversation::fromJson(parsed("{\"messages\":{\"a\":1},\"pinned\":\"true\",\"title\":7,\"id\":3,"
                                                   "\"updatedAt\":\"1700\",\"workspace\":\"\",\"model\":null}"));
    QCOMPARE(c.id, QString());
    QCOMPARE(c.title, QStringLiteral("New chat"));
    QVERIFY(c.messages.isEmpty());
    QVERIFY(!c.pinned);
    QCOMPARE(c.updatedAt, qint64(1700));
    // An empty workspace string stays set, while a null model is absent.
    QCOMPARE(c.workspace, std::optional<QString>(QString()));
    QCOMPARE(c.model, std::nullopt);
    QCOMPARE(c.status, std::nullopt);

    c = Conversation::fromJson(parsed("{\"id\":\"9\",\"pinned\":true,\"updatedAt\":2.75,"
                                      "\"messages\":[{\"content\":\"a\"},5,\"x\",null,[],{\"content\":\"b\"}]}"));
    QVERIFY(c.pinned);
    // 2.75 is truncated to 2.
    QCOMPARE(c.updatedAt, qint64(2));
    QCOMPARE(c.messages.size(), 2);
    QCOMPARE(c.messages.at(0).content, QStringLiteral("a"));
    QCOMPARE(c.messages.at(1).content, QStringLiteral("b"));
}

void TestChatsJson::withEchoReplacesExactlyThree()
{
    ChatMessage m;
    m.role = QStringLiteral("user");
    m.content = QStringLiteral("c");
    m.at = 3;
    m.clientTurnId = QStringLiteral("ct-1");
    m.server = QStringLiteral("old");
    m.transcript = QStringLiteral("t");
    m.userTurnId = QStringLiteral("u");
    m.images = QStringList{QStringLiteral("i")};
    // The arguments are server, transcript and user turn id; nullopt for transcript clears it.
    const ChatMessage e = m.withEcho(QStringLiteral("http://new"), std::nullopt, QStringLiteral("u2"));
    ChatMessage expected = m;
    expected.server = QStringLiteral("http://new");
    expected.transcript.reset();
    expected.userTurnId = QStringLiteral("u2");
    // Every other field, images and clientTurnId included, must be copied unchanged.
    QCOMPARE(e, expected);
    QCOMPARE(m.server, std::optional<QString>(QStringLiteral("old"))); // the original is untouched
}

void TestChatsJson::storedListIsTheWholeListDumped_data()
{
    QTest::addColumn<int>("count");
    // The none row checks that an empty list is written exactly as an empty JSON array.
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("three") << 3;
}

void TestChatsJson::storedListIsTheWholeListDumped()
{
    QFETCH(int, count);
    QList<Conversation> list;
    Json whole = Json::array();
    for (int i = 0; i < count; ++i) {
        Conversation c;
        c.id = QString::number(i);
        // Quotes, an emoji and a newline bring string escaping into the byte comparison, and
        // pinned varies between conversations.
        c.title = QStringLiteral("t \"%1\" 🙂").arg(i);
        c.pinned = i == 1;
        ChatMessage m;
        m.role = QStringLiteral("user");
        m.content = QStringLiteral("line\nnext");
        m.images = QStringList{QStringLiteral("data:image/png;base64,AA==")};
        c.messages << m;
        list << c;
        whole.push_back(c.toJson());
    }
    // Written one conversation at a time, the bytes are those of the list written at once.
    QCOMPARE(ChatStore::serializeUtf8(list), json::dump(whole));
    QCOMPARE(ChatStore::serialize(list), json::dumpText(whole));
}

QTEST_GUILESS_MAIN(TestChatsJson)
#include "tst_chats_json.moc"
