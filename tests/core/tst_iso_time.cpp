// Reading and writing the ISO 8601 moments of the pages: which texts are moments, what they
// mean, and the UTC text a moment goes back as.
#include "core/iso_time.h"

#include <QTest>

// QtTest runs each private slot as one test. A slot ending in _data adds named rows, and the slot
// of the same name without that suffix runs once for each row, reading the columns with QFETCH by
// name and type.
class TestIsoTime : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void withoutZone();
    void bareDate_data();
    void bareDate();
    void utcText_data();
    void utcText();
    void unchangedTextRoundTrips_data();
    void unchangedTextRoundTrips();
};

// Runs once before every other slot and its rows. The zone-less texts in accepted and the
// zone-less QDateTime in utcText_data are therefore read at UTC+2, and their expected UTC values
// hold only at that offset.
void TestIsoTime::initTestCase()
{
    // Local time two hours ahead of UTC in March.
    qputenv("TZ", "EET-2");
}

void TestIsoTime::accepted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("utc");
    // The part below a millisecond, which QDateTime cannot hold, is kept as a separate count from
    // 0 to 999.
    QTest::addColumn<int>("microseconds");
    // Every expected instant falls on 5 March 2026 in UTC; seconds and milliseconds default to
    // zero.
    const auto utc = [](int h, int m, int s = 0, int ms = 0) {
        return QDateTime(QDate(2026, 3, 5), QTime(h, m, s, ms), QTimeZone::utc());
    };
    QTest::newRow("Z") << "2026-03-05T10:00:00Z" << utc(10, 0) << 0;
    QTest::newRow("milliseconds") << "2026-03-05T10:00:00.250Z" << utc(10, 0, 0, 250) << 0;
    QTest::newRow("microseconds") << "2026-03-05T10:00:00.000123Z" << utc(10, 0) << 123;
    // Six fraction digits are split in two: .456789 gives 456 milliseconds in the QDateTime and
    // 789 in the microsecond count.
    QTest::newRow("milli and micro") << "2026-03-05T10:00:00.456789Z" << utc(10, 0, 0, 456) << 789;
    // A short fraction is scaled, not read as a whole number: .5 is 500 milliseconds.
    QTest::newRow("one digit of fraction") << "2026-03-05T10:00:00.5Z" << utc(10, 0, 0, 500) << 0;
    // Digits past the sixth are dropped, not rounded: .123456789 keeps 123 milliseconds and 456
    // microseconds and loses 789.
    QTest::newRow("nanoseconds cut to micro") << "2026-03-05T10:00:00.123456789Z" << utc(10, 0, 0, 123) << 456;
    QTest::newRow("comma as decimal sign") << "2026-03-05T10:00:00,5Z" << utc(10, 0, 0, 500) << 0;
    QTest::newRow("without seconds") << "2026-03-05T10:30Z" << utc(10, 30) << 0;
    QTest::newRow("offset with colon") << "2026-03-05T12:00:00+02:00" << utc(10, 0) << 0;
    // UTC is the written time minus the offset: 05:30 at -04:30 is 05:30 plus 4:30, that is 10:00.
    QTest::newRow("offset without colon") << "2026-03-05T05:30:00-0430" << utc(10, 0) << 0;
    QTest::newRow("offset in hours") << "2026-03-05T13:00:00+03" << utc(10, 0) << 0;
    QTest::newRow("zero offset") << "2026-03-05T10:00:00.000123+00:00" << utc(10, 0) << 123;
    // With no zone the text is local time, here UTC+2, so 12:00 is 10:00 UTC.
    QTest::newRow("no zone: local") << "2026-03-05T12:00:00" << utc(10, 0) << 0;
    QTest::newRow("no zone with fraction") << "2026-03-05T12:00:00.000007" << utc(10, 0) << 7;
    // Hour 24 with zero minutes and seconds is the midnight that ends 4 March, the same instant as
    // 00:00 on 5 March.
    QTest::newRow("end of the day") << "2026-03-04T24:00:00Z" << utc(0, 0) << 0;
}

void TestIsoTime::accepted()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, utc);
    QFETCH(int, microseconds);
    const std::optional<iso_time::Moment> moment = iso_time::parse(text);
    QVERIFY2(moment, qPrintable(text));
    // The expected values are in UTC, while the parsed value may carry the written offset or the
    // local zone, so it is converted before comparing.
    QCOMPARE(moment->at.toUTC(), utc);
    QCOMPARE(moment->microseconds, microseconds);
}

void TestIsoTime::refused_data()
{
    QTest::addColumn<QString>("text");
    // Every row here must give an empty optional.
    QTest::newRow("empty") << "";
    QTest::newRow("words") << "soon";
    QTest::newRow("slashes and a space") << "2026/03/02 09:00";
    QTest::newRow("full stops and a space") << "2026.03.02 09:00";
    QTest::newRow("slashes with T") << "2026/03/05T10:00:00Z";
    QTest::newRow("space for the T") << "2026-03-05 10:00:00Z";
    // The T and Z separators are read in upper case only.
    QTest::newRow("lower-case t") << "2026-03-05t10:00:00Z";
    QTest::newRow("lower-case z") << "2026-03-05T10:00:00z";
    QTest::newRow("a date alone") << "2026-03-05";
    QTest::newRow("hour alone") << "2026-03-05T10Z";
    QTest::newRow("T and nothing") << "2026-03-05T";
    // No blanks are trimmed, and nothing may follow the zone.
    QTest::newRow("blank before") << " 2026-03-05T10:00:00Z";
    QTest::newRow("blank after") << "2026-03-05T10:00:00Z ";
    QTest::newRow("text after") << "2026-03-05T10:00:00Zulu";
    QTest::newRow("fraction without digits") << "2026-03-05T10:00:00.Z";
    QTest::newRow("fraction on minutes") << "2026-03-05T10:00.5Z";
    QTest::newRow("one-digit month") << "2026-3-05T10:00:00Z";
    QTest::newRow("two-digit year") << "26-03-05T10:00:00Z";
    QTest::newRow("five-digit year") << "20260-03-05T10:00:00Z";
    QTest::newRow("month 13") << "2026-13-05T10:00:00Z";
    QTest::newRow("30 February") << "2026-02-30T10:00:00Z";
    QTest::newRow("hour 25") << "2026-03-05T25:00:00Z";
    QTest::newRow("minute 60") << "2026-03-05T10:60:00Z";
    // There is no leap second: 60 is refused for seconds as it is for minutes.
    QTest::newRow("second 60") << "2026-03-05T10:00:60Z";
    // Hour 24 is kept only for the exact end of the day.
    QTest::newRow("past the end of the day") << "2026-03-05T24:00:01Z";
    // Offset hours run up to 23 and offset minutes up to 59.
    QTest::newRow("offset hour 24") << "2026-03-05T10:00:00+24:00";
    QTest::newRow("offset minute 60") << "2026-03-05T10:00:00+02:60";
    QTest::newRow("offset of one digit") << "2026-03-05T10:00:00+2";
    QTest::newRow("offset cut short") << "2026-03-05T10:00:00+02:0";
    QTest::newRow("Z and an offset") << "2026-03-05T10:00:00Z+02:00";
    // Only ASCII digits count.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("٢٠٢٦-03-05T10:00:00Z");
    // Only the extended form, with hyphens and colons, is read.
    QTest::newRow("basic form") << "20260305T100000Z";
    // Cut short after a separator: each part that was begun must be whole, and nothing is read
    // past the end of the text.
    QTest::newRow("date cut short") << "2026-03-0";
    QTest::newRow("T and an hour cut short") << "2026-03-05T1";
    QTest::newRow("minutes missing") << "2026-03-05T10:";
    QTest::newRow("minutes cut short") << "2026-03-05T10:0";
    QTest::newRow("seconds missing") << "2026-03-05T10:00:";
    QTest::newRow("seconds cut short") << "2026-03-05T10:00:5";
    QTest::newRow("seconds missing before a zone") << "2026-03-05T10:00:Z";
    QTest::newRow("seconds cut short before a zone") << "2026-03-05T10:00:5Z";
    QTest::newRow("seconds cut short before an offset") << "2026-03-05T10:00:5+02:00";
    QTest::newRow("fraction missing") << "2026-03-05T10:00:00.";
    QTest::newRow("fraction missing after a comma") << "2026-03-05T10:00:00,";
    QTest::newRow("fraction missing before an offset") << "2026-03-05T10:00:00.+02:00";
    QTest::newRow("zone sign alone") << "2026-03-05T10:00:00+";
    QTest::newRow("zone minus alone") << "2026-03-05T10:00:00.5-";
    QTest::newRow("offset hour cut short") << "2026-03-05T10:00:00+0";
    QTest::newRow("offset minutes missing") << "2026-03-05T10:00:00+02:";
    QTest::newRow("offset minutes cut short without colon") << "2026-03-05T10:00:00+020";
    QTest::newRow("zone missing after minutes") << "2026-03-05T10:00+";
}

void TestIsoTime::refused()
{
    QFETCH(QString, text);
    // A refused text gives an empty optional rather than an exception.
    QVERIFY(!iso_time::parse(text));
}

void TestIsoTime::withoutZone()
{
    // The caller says what a text without a zone means.
    const auto utc = iso_time::parse(u"2026-03-05T10:00:00", QTimeZone::utc());
    QVERIFY(utc);
    QCOMPARE(utc->at, QDateTime(QDate(2026, 3, 5), QTime(10, 0), QTimeZone::utc()));
    // A written zone wins over it.
    const auto zoned = iso_time::parse(u"2026-03-05T10:00:00+02:00", QTimeZone::utc());
    QVERIFY(zoned);
    // 10:00 at +02:00 is 08:00 UTC, not the 10:00 that the UTC default would give.
    QCOMPARE(zoned->at.toUTC(), QDateTime(QDate(2026, 3, 5), QTime(8, 0), QTimeZone::utc()));
}

void TestIsoTime::bareDate_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDate>("day");
    QTest::newRow("a date") << "2026-03-05" << QDate(2026, 3, 5);
    // Only the hyphenated form is a date. value_or(QDate()) turns a refusal into the invalid
    // QDate, so each row expecting QDate() expects parseDate to refuse.
    QTest::newRow("slashes") << "2026/03/05" << QDate();
    QTest::newRow("full stops") << "2026.03.05" << QDate();
    QTest::newRow("with a time") << "2026-03-05T10:00:00Z" << QDate();
    // 2026 is a common year, so the day is checked against its month and refused.
    QTest::newRow("29 February of a common year") << "2026-02-29" << QDate();
    QTest::newRow("blank after") << "2026-03-05 " << QDate();
}

void TestIsoTime::bareDate()
{
    QFETCH(QString, text);
    QFETCH(QDate, day);
    QCOMPARE(iso_time::parseDate(text).value_or(QDate()), day);
}

void TestIsoTime::utcText_data()
{
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<int>("microseconds");
    QTest::addColumn<QString>("text");
    // Built without a zone, so it is local time at UTC+2: 09:30 here is 07:30 UTC.
    const QDateTime local(QDate(2026, 3, 3), QTime(9, 30));
    // With no microseconds the fraction has three digits, even when all of them are zero.
    QTest::newRow("local time in UTC") << local << 0 << "2026-03-03T07:30:00.000Z";
    QTest::newRow("milliseconds") << local.addMSecs(45) << 0 << "2026-03-03T07:30:00.045Z";
    // Any microseconds widen the fraction to six digits: 0 milliseconds and 123 microseconds give
    // .000123.
    QTest::newRow("six digits with microseconds") << local << 123 << "2026-03-03T07:30:00.000123Z";
    // QTimeZone(3600) is a fixed offset of one hour east of UTC. 00:15 on 3 March is therefore
    // 23:15 on 2 March in UTC, and 5 microseconds give .000005.
    QTest::newRow("offset zone") << QDateTime(QDate(2026, 3, 3), QTime(0, 15), QTimeZone(3600)) << 5
                                 << "2026-03-02T23:15:00.000005Z";
}

void TestIsoTime::utcText()
{
    QFETCH(QDateTime, at);
    QFETCH(int, microseconds);
    QFETCH(QString, text);
    QCOMPARE(iso_time::utcText(at, microseconds), text);
}

void TestIsoTime::unchangedTextRoundTrips_data()
{
    QTest::addColumn<QString>("text");
    // Each text is already in the form utcText writes: three digits when the part below a
    // millisecond is zero, six when it is not.
    QTest::newRow("milliseconds") << "2026-03-05T10:00:00.120Z";
    QTest::newRow("microseconds") << "2026-03-05T10:00:00.000123Z";
    QTest::newRow("both") << "2026-03-05T10:00:00.999999Z";
}

void TestIsoTime::unchangedTextRoundTrips()
{
    QFETCH(QString, text);
    const std::optional<iso_time::Moment> moment = iso_time::parse(text);
    QVERIFY(moment);
    // The two parsed parts must rebuild the exact text, so no part of the fraction is lost or
    // rounded on the way through.
    QCOMPARE(iso_time::utcText(moment->at, moment->microseconds), text);
}

QTEST_GUILESS_MAIN(TestIsoTime)
#include "tst_iso_time.moc"
