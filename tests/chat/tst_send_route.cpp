// How send routes and held turns read in logs and test failures.
#include "chat/send_route.h"

#include <QTest>

class TestSendRoute : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void debugText_data();
    void debugText();
    void queuedTurnHidesItsText();
};

void TestSendRoute::debugText_data()
{
    QTest::addColumn<int>("route");
    QTest::addColumn<QString>("text");
    QTest::newRow("inject") << int(SendRoute::inject) << "SendRoute::inject";
    QTest::newRow("refuse") << int(SendRoute::refuseQueueFull) << "SendRoute::refuseQueueFull";
    QTest::newRow("start") << int(SendRoute::start) << "SendRoute::start";
    // A number that no enumerator has still prints, as the enum's name followed by the number in
    // brackets, so a route cast from a bad int stays readable in a log.
    QTest::newRow("outside the enum") << 9 << "SendRoute(9)";
}

void TestSendRoute::debugText()
{
    QFETCH(int, route);
    QFETCH(QString, text);
    QString out;
    QDebug(&out) << SendRoute(route);
    // The text is trimmed because QDebug puts a space after each item it streams, which would
    // leave a trailing blank.
    QCOMPARE(out.trimmed(), text);
}

void TestSendRoute::queuedTurnHidesItsText()
{
    QString out;
    QDebug(&out) << QueuedTurn{QStringLiteral("c-1"), QStringLiteral("secret words")};
    // Only the length of the turn's text is shown: "secret words" has 12 characters, so the words
    // themselves never reach a log.
    QCOMPARE(out.trimmed(), QStringLiteral("QueuedTurn(\"c-1\", 12 chars)"));
}

QTEST_GUILESS_MAIN(TestSendRoute)
#include "tst_send_route.moc"
