/*
 * Tests TimeSlicer, which hands a step function a unit count from the event loop and calls a
 * second function after each slice. Per the rows' comments, the count grows or shrinks with how
 * each step's time compares with the budget. Each test builds a slicer with a first size of 100.
 * Its step lambda records sizes or counts calls and returns More, Last or Idle. start() only
 * schedules the work, so every check waits with waits::until for active() to turn false.
 */
#include "ui/kit/time_slicer.h"
#include "waits.h"

#include <QList>
#include <QTest>
#include <QThread>

#include <memory>

// The pacing both the rest of a held-back text and a long final answer are brought in by.
class TestTimeSlicer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sizeFollowsTheTimeTaken_data();
    void sizeFollowsTheTimeTaken();
    void slicesWaitForTheLoop();
    void nothingToDoMakesNoSlice();
    void stopWhenToldStands();
    void startAfreshComesBackToTheFirstSize();
};

void TestTimeSlicer::sizeFollowsTheTimeTaken_data()
{
    QTest::addColumn<int>("budgetMs");
    QTest::addColumn<int>("stepMs");
    QTest::addColumn<QList<qsizetype>>("sizes");
    // Far under half the budget: each slice doubles, up to the cap.
    QTest::newRow("quick") << 60'000 << 0 << QList<qsizetype>{100, 200, 400, 800, 800, 800};
    // Over the budget: each slice halves, down to a quarter of the first.
    QTest::newRow("slow") << 1 << 5 << QList<qsizetype>{100, 50, 25, 25, 25};
}

void TestTimeSlicer::sizeFollowsTheTimeTaken()
{
    QFETCH(int, budgetMs);
    QFETCH(int, stepMs);
    QFETCH(QList<qsizetype>, sizes);
    QList<qsizetype> seen;
    // Counts calls to the second function; the check below expects one per slice, the Last one
    // included.
    int told = 0;
    TimeSlicer slicer(
        {100, budgetMs, 8},
        [&](qsizetype units, qreal) {
            seen.append(units);
            if (stepMs > 0)
                QThread::msleep(ulong(stepMs));
            // Returns More until as many sizes as expected have been seen: with six sizes, calls
            // one to five return More and call six returns Last.
            return seen.size() < sizes.size() ? TimeSlicer::Outcome::More : TimeSlicer::Outcome::Last;
        },
        [&](TimeSlicer::Outcome) { ++told; });
    slicer.start();
    // The slices run from the event loop, so the loop is spun until the slicer goes inactive.
    QVERIFY(waits::until([&] { return !slicer.active(); }));
    QCOMPARE(seen, sizes);
    QCOMPARE(told, sizes.size());
}

void TestTimeSlicer::slicesWaitForTheLoop()
{
    int slices = 0;
    TimeSlicer slicer(
        {100, 60'000, 8},
        [&](qsizetype, qreal) { return ++slices < 3 ? TimeSlicer::Outcome::More : TimeSlicer::Outcome::Last; },
        [](TimeSlicer::Outcome) {});
    slicer.start();
    QVERIFY(slicer.active());
    // Right after start() the slicer is active but no step has run yet.
    QCOMPARE(slices, 0);
    QVERIFY(waits::until([&] { return slices == 3; }));
    QVERIFY(!slicer.active());
}

void TestTimeSlicer::nothingToDoMakesNoSlice()
{
    int steps = 0;
    int told = 0;
    TimeSlicer slicer(
        {100, 60'000, 8},
        [&](qsizetype, qreal) {
            ++steps;
            // Idle means there is nothing to do: the run ends after this one step and the second
            // function is never called.
            return TimeSlicer::Outcome::Idle;
        },
        [&](TimeSlicer::Outcome) { ++told; });
    slicer.start();
    QVERIFY(waits::until([&] { return steps == 1; }));
    QVERIFY(!slicer.active());
    // Lets any queued slice run, so steps staying at 1 shows that none was pending.
    waits::settle();
    QCOMPARE(steps, 1);
    QCOMPARE(told, 0);
}

void TestTimeSlicer::stopWhenToldStands()
{
    // The owner's signal after a slice may stop the slices (a thread dropping a held answer).
    int steps = 0;
    // Declared before it is made, so the second lambda can capture it by reference and stop its
    // own slicer.
    std::unique_ptr<TimeSlicer> slicer;
    slicer = std::make_unique<TimeSlicer>(
        TimeSlicer::Budget{100, 60'000, 8},
        [&](qsizetype, qreal) {
            ++steps;
            return TimeSlicer::Outcome::More;
        },
        [&](TimeSlicer::Outcome) { slicer->stop(); });
    slicer->start();
    QVERIFY(waits::until([&] { return steps == 1; }));
    QVERIFY(!slicer->active());
    waits::settle();
    QCOMPARE(steps, 1);
}

void TestTimeSlicer::startAfreshComesBackToTheFirstSize()
{
    QList<qsizetype> seen;
    TimeSlicer slicer(
        {100, 60'000, 8},
        [&](qsizetype units, qreal) {
            seen.append(units);
            // seen.size() % 3 is nonzero on the first two calls of each run and zero on the third,
            // so every run is three slices.
            return seen.size() % 3 ? TimeSlicer::Outcome::More : TimeSlicer::Outcome::Last;
        },
        [](TimeSlicer::Outcome) {});
    slicer.start();
    QVERIFY(waits::until([&] { return seen.size() == 3 && !slicer.active(); }));
    slicer.start(); // goes on at the size reached
    QVERIFY(waits::until([&] { return seen.size() == 6 && !slicer.active(); }));
    // Sets the size back to the first one, unlike start().
    slicer.startAfresh();
    QVERIFY(waits::until([&] { return seen.size() == 9 && !slicer.active(); }));
    // The first run doubles 100, 200, 400. The second goes on at 800 and stays at the cap. The
    // third starts over at 100.
    QCOMPARE(seen, (QList<qsizetype>{100, 200, 400, 800, 800, 800, 100, 200, 400}));
}

QTEST_MAIN(TestTimeSlicer)
#include "tst_time_slicer.moc"
