/*
 * Runs UsbSensor against a fake lsblk placed first on PATH, so each call that lists drives reads a
 * scripted answer instead of the machine's block devices. initTestCase writes the fake once.
 * script then sets up, for each case, a call counter, numbered answer files and a fallback
 * listing, and the fake reads these on every run. init clears the sensor's memory of earlier
 * listings and resets its time limit, so every case starts with no baseline. The parse cases feed
 * text straight to the static parsers, the newlyAttached cases trace the sensor across several
 * calls, and report checks the JSON built for one drive.
 */
#include "services/usb_sensor.h"

#include "json_keys.h"
#include "run_task.h"
#include "services/endpoint_sensor.h"
#include "waits.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Flattens each drive to "label|serial|mount" so a whole parse result compares as one string list;
// no drives gives an empty list.
QStringList texts(const QList<UsbDevice> &drives)
{
    QStringList out;
    for (const UsbDevice &drive : drives)
        out << drive.label + QLatin1Char('|') + drive.serial + QLatin1Char('|') + drive.mount;
    return out;
}

// Joins only the labels with commas, in list order; no drives gives an empty string, which the
// tables write as QString().
QString labels(const QList<UsbDevice> &drives)
{
    QStringList out;
    for (const UsbDevice &drive : drives)
        out << drive.label;
    return out.join(QLatin1Char(','));
}

// lsblk's JSON for a listing of the named sticks ("a", "b", ...): each a USB disk with one
// partition. "a2" is another stick that carries the same file system UUID as "a".
QByteArray lsblkFor(const QString &names)
{
    QStringList devices;
    int n = 0;
    for (const QString &name : names.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // Disks are named in order from sdb, so "a,b" gives sdb and sdc; vda is taken by the fixed
        // root disk added below.
        const QString disk = QStringLiteral("sd%1").arg(QChar(u'b' + n++));
        // Only the first letter, upper-cased, forms the UUID: "a" and "a2" both get "UUID-A",
        // which is how one serial is put on two sticks.
        const QString uuid = QStringLiteral("UUID-") + name.left(1).toUpper();
        // The partition is its disk's name plus "p" (sdbp), and its label and mountpoint come from
        // the stick's name, e.g. "b" is mounted at /media/b.
        devices << QStringLiteral(
                       R"({"name":"%1","path":"/dev/%1","type":"disk","rm":true,"hotplug":true,"tran":"usb",)"
                       R"("fstype":null,"label":null,"uuid":null,"mountpoint":null,"children":[)"
                       R"({"name":"%1p","path":"/dev/%1p","type":"part","rm":true,"hotplug":true,"tran":null,)"
                       R"("fstype":"vfat","label":"%2","uuid":"%3","mountpoint":"/media/%2"}]})")
                       .arg(disk, name, uuid);
    }
    // The non-removable, non-USB vda disk is always present, so an empty names string still gives
    // well-formed JSON with no sticks; the comma is only added when there are sticks.
    return (QStringLiteral(
                R"({"blockdevices":[{"name":"vda","path":"/dev/vda","type":"disk","rm":false,)"
                R"("hotplug":false,"tran":null,"fstype":"ext4","label":null,"uuid":"ROOT","mountpoint":"/"})")
            + (devices.isEmpty() ? QString() : QLatin1Char(',') + devices.join(QLatin1Char(',')))
            + QStringLiteral("]}"))
        .toUtf8();
}

} // namespace

// QTest runs initTestCase once, then init before each case; all cases share the one temporary
// folder that holds the fake lsblk and its files.
class TestUsbSensor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void parseDriveLines_data();
    void parseDriveLines();
    void parseLsblk_data();
    void parseLsblk();
    void keys_data();
    void keys();
    void newlyAttached_data();
    void newlyAttached();
    void overlappingCallReportsNothing();
    void report();

private:
    // Answers the fake lsblk gives, one per call: a listing, "fail", "junk", "slow" or "wait".
    void script(const QStringList &answers);

    // Lives for the whole run: it holds the fake lsblk, its call counter, the answer files and the
    // fallback listing, and its path stays at the front of PATH.
    QTemporaryDir m_bin;
};

void TestUsbSensor::initTestCase()
{
    QVERIFY(m_bin.isValid());
    // A fake lsblk first on PATH: the n-th call prints answer<n>, fails or outlasts the limit.
    QFile fake(m_bin.filePath(QStringLiteral("lsblk")));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    // The fake bumps count before reading answer<n>, so the first run reads answer1; only the
    // first four bytes are matched against the keywords, and anything else is printed whole.
    // "slow" sleeps twelve seconds, past the 4000 ms limit newlyAttached sets, and "wait" sleeps
    // half a second so a second call can overlap; both then print the fallback listing, not their
    // answer file.
    fake.write("#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "n=$(cat \"$dir/count\")\n"
               "n=$((n+1)); echo $n > \"$dir/count\"\n"
               "case \"$(head -c 4 \"$dir/answer$n\")\" in\n"
               // A failed query may still print something that reads as an empty listing.
               "  fail) echo '{\"blockdevices\":[]}'; exit 1 ;;\n"
               "  slow) sleep 12; exec cat \"$dir/listing\" ;;\n"
               "  wait) sleep 0.5; exec cat \"$dir/listing\" ;;\n"
               "esac\n"
               "exec cat \"$dir/answer$n\"\n");
    fake.close();
    // Owner read, write and execute, so the script can be started directly by name.
    QVERIFY(fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Prepending puts this folder ahead of the real lsblk for every process the test starts, for
    // the rest of the run.
    qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + qgetenv("PATH"));
}

void TestUsbSensor::init()
{
    // Without this, a listing seen in an earlier case would serve as the baseline and change what
    // the first call reports.
    UsbSensor::forgetPrevious();
    // newlyAttached lowers the limit to 4000 ms, so each case starts again from 8000 ms.
    UsbSensor::setListLimitMs(8000);
}

void TestUsbSensor::script(const QStringList &answers)
{
    QDir bin(m_bin.path());
    // Answer files from a longer earlier script are removed, so a case never reads a leftover
    // answer past the end of its own list.
    for (const QString &old : bin.entryList({QStringLiteral("answer*")}))
        bin.remove(old);
    QFile count(bin.filePath(QStringLiteral("count")));
    QVERIFY(count.open(QIODevice::WriteOnly));
    // The counter restarts at zero, so the next lsblk run reads answer1.
    count.write("0\n");
    QFile listing(bin.filePath(QStringLiteral("listing")));
    QVERIFY(listing.open(QIODevice::WriteOnly));
    // The fallback that "slow" and "wait" print: sticks a and b.
    listing.write(lsblkFor(QStringLiteral("a,b")));
    for (qsizetype i = 0; i < answers.size(); ++i) {
        QFile answer(bin.filePath(QStringLiteral("answer%1").arg(i + 1)));
        QVERIFY(answer.open(QIODevice::WriteOnly));
        const QString &a = answers[i];
        // Keywords are written as bare words for the fake's four-byte match; "junk" becomes JSON
        // cut off after the opening bracket, and any other text becomes a listing of those sticks,
        // so an empty answer is the listing with only vda.
        if (a == QLatin1String("fail") || a == QLatin1String("slow") || a == QLatin1String("wait"))
            answer.write(a.toUtf8());
        else if (a == QLatin1String("junk"))
            answer.write("{\"blockdevices\": [");
        else
            answer.write(lsblkFor(a));
    }
}

void TestUsbSensor::parseDriveLines_data()
{
    // Each line holds the drive id, the volume name and the serial, split by "|", and the result
    // reads label|serial|mount: "E:|STICK|1A2B3C4D" gives "STICK|1A2B3C4D|E:".
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("drives");
    QTest::newRow("full lines") << QStringLiteral("E:|STICK|1A2B3C4D\r\nF:|Backup|9F8E7D6C\r\n")
                                << QStringList{QStringLiteral("STICK|1A2B3C4D|E:"),
                                               QStringLiteral("Backup|9F8E7D6C|F:")};
    // Fields are trimmed, and a missing volume name falls back to "removable drive".
    QTest::newRow("no volume name, no serial")
        << QStringLiteral("  F:||  \n") << QStringList{QStringLiteral("removable drive||F:")};
    QTest::newRow("only the drive id") << QStringLiteral("G:") << QStringList{QStringLiteral("removable drive||G:")};
    QTest::newRow("blank lines dropped") << QStringLiteral("\r\n\r\n  \nH:|X|1\n\n")
                                         << QStringList{QStringLiteral("X|1|H:")};
    // Empty output still parses, as a result with no drives.
    QTest::newRow("no drives") << QString() << QStringList{};
}

void TestUsbSensor::parseDriveLines()
{
    QFETCH(QString, output);
    QFETCH(QStringList, drives);
    const auto parsed = UsbSensor::parseDriveLines(output);
    // Every row here must parse, so the result is dereferenced only after this check.
    QVERIFY(parsed);
    QCOMPARE(texts(*parsed), drives);
}

void TestUsbSensor::parseLsblk_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QStringList>("drives");

    // The serial is the partition's file system UUID and the mount is its mountpoint.
    QTest::newRow("stick with a mounted partition")
        << QString::fromUtf8(lsblkFor(QStringLiteral("a"))) << true << QStringList{QStringLiteral("a|UUID-A|/media/a")};
    // With no mountpoint the device path stands in as the mount, and with no label "removable
    // drive" is used; the sata disk and the rom drive give nothing.
    QTest::newRow("unmounted, unlabelled, whole-disk file system; internal disk and optical drive left out")
        << QStringLiteral(R"({"blockdevices":[
             {"name":"sda","path":"/dev/sda","type":"disk","rm":false,"hotplug":false,"tran":"sata","fstype":null,
              "label":null,"uuid":null,"mountpoint":null,"children":[{"name":"sda1","path":"/dev/sda1","type":"part",
              "rm":false,"hotplug":false,"tran":null,"fstype":"ext4","label":"root","uuid":"R","mountpoint":"/"}]},
             {"name":"sdb","path":"/dev/sdb","type":"disk","rm":true,"hotplug":true,"tran":"usb","fstype":"exfat",
              "label":null,"uuid":"64C1-0A1B","mountpoint":null},
             {"name":"sr0","path":"/dev/sr0","type":"rom","rm":true,"hotplug":false,"tran":"sata","fstype":"iso9660",
              "label":"DVD","uuid":"2020","mountpoint":"/media/dvd"}]})")
        << true << QStringList{QStringLiteral("removable drive|64C1-0A1B|/dev/sdb")};
    // Going by these rows, a non-removable disk still counts when it is hot-plugged over USB, but
    // not when hot-plugged over SATA.
    QTest::newRow("hot-plugged USB disk that is not removable; hot-plugged SATA is not")
        << QStringLiteral(R"({"blockdevices":[
             {"name":"sdc","type":"disk","rm":false,"hotplug":true,"tran":"usb","fstype":null,"children":[
               {"name":"sdc1","type":"part","rm":false,"hotplug":true,"tran":null,"fstype":"ntfs","label":"Passport",
                "uuid":"ABCD","mountpoint":"/media/Passport"}]},
             {"name":"sdd","type":"disk","rm":false,"hotplug":true,"tran":"sata","fstype":null,"children":[
               {"name":"sdd1","type":"part","rm":false,"hotplug":true,"tran":null,"fstype":"ext4","label":"bay",
                "uuid":"EF01","mountpoint":"/bay"}]}]})")
        << true << QStringList{QStringLiteral("Passport|ABCD|/media/Passport")};
    // Flags given as the strings "1" and "0" are read as true and false, and with no path column
    // the mount is /dev/ plus the partition's name; sdf, with rm "0", is skipped.
    QTest::newRow("older lsblk: flags as 1 and 0, no path column")
        << QStringLiteral(R"({"blockdevices":[{"name":"sde","type":"disk","rm":"1","hotplug":"1","tran":"usb",
             "fstype":null,"children":[{"name":"sde1","type":"part","rm":"1","fstype":"vfat","label":"OLD"}]},
             {"name":"sdf","type":"disk","rm":"0","fstype":"ext4","label":"fixed"}]})")
        << true << QStringList{QStringLiteral("OLD||/dev/sde1")};
    QTest::newRow("no block devices") << QStringLiteral(R"({"blockdevices":[]})") << true << QStringList{};
    // Unreadable output must give no result at all rather than an empty list: plain text,
    // truncated JSON, an object where the device array belongs, or a top-level array.
    QTest::newRow("not JSON") << QStringLiteral("lsblk: unknown column: PATH") << false << QStringList{};
    QTest::newRow("cut short") << QStringLiteral(R"({"blockdevices":[{"name":"sdb")") << false << QStringList{};
    QTest::newRow("other shape") << QStringLiteral(R"({"blockdevices":{}})") << false << QStringList{};
    QTest::newRow("a list") << QStringLiteral("[]") << false << QStringList{};
}

void TestUsbSensor::parseLsblk()
{
    QFETCH(QString, output);
    QFETCH(bool, readable);
    QFETCH(QStringList, drives);
    const auto parsed = UsbSensor::parseLsblk(output);
    // readable says whether a result is expected at all; the drives are compared only when there
    // is one.
    QCOMPARE(bool(parsed), readable);
    if (parsed)
        QCOMPARE(texts(*parsed), drives);
}

void TestUsbSensor::keys_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("key");
    QTest::newRow("by serial") << QStringLiteral("1A2B3C4D") << QStringLiteral("1A2B3C4D");
    // Without a serial the key joins label and mount with "@", so the same label on another mount
    // is another drive.
    QTest::newRow("without serial: label at mount") << QString() << QStringLiteral("STICK@E:");
}

void TestUsbSensor::keys()
{
    QFETCH(QString, serial);
    QFETCH(QString, key);
    QCOMPARE((UsbDevice{QStringLiteral("STICK"), serial, QStringLiteral("E:")}.key()), key);
}

void TestUsbSensor::newlyAttached_data()
{
    QTest::addColumn<QStringList>("answers");  // what lsblk gives on each call
    QTest::addColumn<QStringList>("reported"); // the new drives' labels after each call

    // The first good listing is only a baseline: sticks already there are never reported, and only
    // c, added later, is.
    QTest::newRow("the first listing reports nothing")
        << QStringList{QStringLiteral("a,b"), QStringLiteral("a,b,c")} << QStringList{QString(), QStringLiteral("c")};
    // A failed query leaves the baseline as it was, so the repeated "a" is nothing new and "b"
    // shows up on the fourth call.
    QTest::newRow("a failed query changes nothing")
        << QStringList{QStringLiteral("a"), QStringLiteral("fail"), QStringLiteral("a"), QStringLiteral("a,b")}
        << QStringList{QString(), QString(), QString(), QStringLiteral("b")};
    // A failure before any listing sets no baseline; the following "a" becomes it, so "a" itself
    // is never reported.
    QTest::newRow("a failed first query is no first listing")
        << QStringList{QStringLiteral("fail"), QStringLiteral("a"), QStringLiteral("a,b")}
        << QStringList{QString(), QString(), QStringLiteral("b")};
    // The "slow" answer sleeps twelve seconds against the 4000 ms limit, so that call reports
    // nothing and the baseline stays "a".
    QTest::newRow("a query over its time limit changes nothing")
        << QStringList{QStringLiteral("a"), QStringLiteral("slow"), QStringLiteral("a")}
        << QStringList{QString(), QString(), QString()};
    // Truncated JSON counts as a failure: b is new only when compared with the earlier "a"
    // listing.
    QTest::newRow("an unreadable listing changes nothing")
        << QStringList{QStringLiteral("a"), QStringLiteral("junk"), QStringLiteral("a,b")}
        << QStringList{QString(), QString(), QStringLiteral("b")};
    // An empty answer is the vda-only listing and does replace the baseline, so a stick that
    // vanished and came back is reported again.
    QTest::newRow("an empty listing is a listing: a drive back is new")
        << QStringList{QStringLiteral("a"), QString(), QStringLiteral("a")}
        << QStringList{QString(), QString(), QStringLiteral("a")};
    // a2 carries a's UUID, so by key it is the same drive and is not reported.
    QTest::newRow("the same serial is the same drive")
        << QStringList{QStringLiteral("a"), QStringLiteral("a,a2")} << QStringList{QString(), QString()};
    // An empty first listing is still a baseline, and the three new sticks are reported in the
    // order lsblk listed them.
    QTest::newRow("several new ones in listing order")
        << QStringList{QString(), QStringLiteral("c,a,b")} << QStringList{QString(), QStringLiteral("c,a,b")};
}

void TestUsbSensor::newlyAttached()
{
    QFETCH(QStringList, answers);
    QFETCH(QStringList, reported);
    script(answers);
    // Long enough for a loaded machine to start the fake lsblk, short of the slow answer.
    UsbSensor::setListLimitMs(4000);
    // Calls are awaited one at a time within waits::kLimitMs, so the fake's counter and the
    // answers line up one to one.
    for (qsizetype i = 0; i < answers.size(); ++i)
        QCOMPARE(labels(waitTask(UsbSensor::newlyAttached(), waits::kLimitMs)), reported[i]);
}

void TestUsbSensor::overlappingCallReportsNothing()
{
    // Call one sets the baseline a; call two hits "wait" and prints the fallback a,b after half a
    // second.
    script({QStringLiteral("a"), QStringLiteral("wait"), QStringLiteral("a")});
    QCOMPARE(labels(waitTask(UsbSensor::newlyAttached())), QString());
    auto slow = UsbSensor::newlyAttached(); // lsblk takes half a second here
    // The test expects a call made while the slow one is still running to report nothing rather
    // than run lsblk itself.
    QCOMPARE(labels(waitTask(UsbSensor::newlyAttached())), QString());
    // The slow call ends with the fallback listing a,b, so b is reported.
    QCOMPARE(labels(waitTask(std::move(slow))), QStringLiteral("b"));
    // The call that was turned away did not run lsblk: the next one gets the third answer.
    QCOMPARE(labels(waitTask(UsbSensor::newlyAttached())), QString());
}

void TestUsbSensor::report()
{
    // One millisecond of slack below the start time, for the comparison with the report's
    // millisecond timestamp.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const Json report = waitTask(
        UsbSensor::report({QStringLiteral("STICK"), QStringLiteral("1A2B"), QStringLiteral("/media/STICK")}));
    // The key list is compared as a whole, so this order is checked as well.
    QCOMPARE(jsonKeys(report),
             (QStringList{QStringLiteral("machine_id"), QStringLiteral("machine_id_strong"), QStringLiteral("hostname"),
                          QStringLiteral("ip"), QStringLiteral("device"), QStringLiteral("at")}));
    QCOMPARE(jsonText(report["machine_id"]), waitTask(EndpointSensor::machineId()));
    QCOMPARE(report["machine_id_strong"].get<bool>(), EndpointSensor::machineIdStrong());
    QCOMPARE(jsonText(report["hostname"]), QSysInfo::machineHostName());
    QCOMPARE(jsonText(report["ip"]), waitTask(EndpointSensor::localIp()));
    // The device object is compared as dumped text, so names, order and values are checked
    // together.
    QCOMPARE(json::dump(report["device"]), QByteArray(R"({"label":"STICK","serial":"1A2B","mount":"/media/STICK"})"));
    const QString at = jsonText(report["at"]);
    // The timestamp must be UTC with exactly three fraction digits and a Z, and \z allows nothing
    // after it.
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\z)")).match(at).hasMatch(),
             qPrintable(at));
    const QDateTime when = QDateTime::fromString(at, Qt::ISODateWithMs);
    // The parsed time must fall between the start of the test and now.
    QVERIFY(when >= before && when <= QDateTime::currentDateTimeUtc());
}

QTEST_GUILESS_MAIN(TestUsbSensor)
#include "tst_usb_sensor.moc"
