/*
 * Checks the busy ring spinner. Its angle advances only while the ring is shown, mouse presses
 * pass through it to the widget beneath, and its accessible name follows the current language
 * after retranslate. The language case resets to English at its end because the language belongs
 * to the whole application.
 */
#include "core/i18n/strings.h"
#include "ui/kit/busy_ring.h"
#include "waits.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestBusyRing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void turnsOnlyWhileShown();
    void clicksReachTheButtonBeneath();
    void namedInTheCurrentLanguage();
};

void TestBusyRing::turnsOnlyWhileShown()
{
    QWidget host;
    auto *ring = new BusyRing(&host);
    // Hidden before the host is shown, so the ring is not visible during the first wait.
    ring->hide();
    host.resize(60, 60);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    // The ring keeps a square of its diameter even while hidden.
    QCOMPARE(ring->size(), QSize(BusyRing::diameter, BusyRing::diameter));
    QTest::qWait(60); // past three of the ring's frames, whose timer would have run first
    QCOMPARE(ring->angle(), 0);

    ring->show();
    // Once shown, the angle must move off zero within the wait.
    BX_TRY_VERIFY(ring->angle() != 0);
    ring->hide();
    // The angle is taken right after hiding and must not change afterwards.
    const int stopped = ring->angle();
    QTest::qWait(60); // past three of the ring's frames, whose timer would have run first
    QCOMPARE(ring->angle(), stopped);
}

void TestBusyRing::clicksReachTheButtonBeneath()
{
    QPushButton button(QStringLiteral("Log in"));
    button.resize(200, 40);
    auto *ring = new BusyRing(&button);
    ring->move(91, 11);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button, waits::kLimitMs));
    const QPoint centre = ring->geometry().center();
    // Hit testing passes the ring by, so the press lands on the button.
    QCOMPARE(button.childAt(centre), nullptr);
    QSignalSpy clicked(&button, &QPushButton::clicked);
    // The click is aimed at the ring's centre, yet the button beneath emits clicked exactly once.
    QTest::mouseClick(&button, Qt::LeftButton, {}, centre);
    QCOMPARE(clicked.count(), 1);
}

void TestBusyRing::namedInTheCurrentLanguage()
{
    L10nX::setLanguage(QStringLiteral("en"));
    BusyRing ring;
    QCOMPARE(ring.objectName(), QStringLiteral("busyRing"));
    const QString english = ring.accessibleName();
    QCOMPARE(english, L10nX::tr(QStringLiteral("working")));
    QVERIFY(!english.isEmpty());
    L10nX::setLanguage(QStringLiteral("ar"));
    // The name is refreshed through an explicit retranslate after the language change.
    ring.retranslate();
    QCOMPARE(ring.accessibleName(), L10nX::tr(QStringLiteral("working")));
    QVERIFY(ring.accessibleName() != english);
    // English is restored for any case that runs after this one.
    L10nX::setLanguage(QStringLiteral("en"));
}

QTEST_MAIN(TestBusyRing)
#include "tst_busy_ring.moc"
