#include "ui/kit/busy_ring.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestBusyRing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void turnsOnlyWhileShown();
    void clicksReachTheButtonBeneath();
};

void TestBusyRing::turnsOnlyWhileShown()
{
    QWidget host;
    auto *ring = new BusyRing(&host);
    ring->hide();
    host.resize(60, 60);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QCOMPARE(ring->size(), QSize(BusyRing::diameter, BusyRing::diameter));
    QTest::qWait(60);
    QCOMPARE(ring->angle(), 0);

    ring->show();
    QTRY_VERIFY(ring->angle() != 0);
    ring->hide();
    const int stopped = ring->angle();
    QTest::qWait(60);
    QCOMPARE(ring->angle(), stopped);
}

void TestBusyRing::clicksReachTheButtonBeneath()
{
    QPushButton button(QStringLiteral("Log in"));
    button.resize(200, 40);
    auto *ring = new BusyRing(&button);
    ring->move(91, 11);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    const QPoint centre = ring->geometry().center();
    // Hit testing passes the ring by, so the press lands on the button.
    QCOMPARE(button.childAt(centre), nullptr);
    QSignalSpy clicked(&button, &QPushButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton, {}, centre);
    QCOMPARE(clicked.count(), 1);
}

QTEST_MAIN(TestBusyRing)
#include "tst_busy_ring.moc"
