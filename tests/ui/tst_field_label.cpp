#include "ui/kit/field_label.h"

#include "ui/kit/theme.h"

#include <QAccessible>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

class TestFieldLabel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void isSmallMutedAndMedium();
    void namesItsFieldForScreenReaders();
};

void TestFieldLabel::isSmallMutedAndMedium()
{
    theme::apply(theme::buildLightTheme());
    FieldLabel label(QStringLiteral("Email"));
    QCOMPARE(label.text(), QStringLiteral("Email"));
    // With the theme's style sheet in effect the label takes the palette's muted colour.
    label.ensurePolished();
    QCOMPARE(label.palette().color(QPalette::WindowText), theme::bx().muted);
    QCOMPARE(label.font().weight(), QFont::Medium);
    // Smaller than the body text, with a gap below it.
    QVERIFY(QFontInfo(label.font()).pixelSize() < theme::current().font(TextRole::BodyMedium).pixelSize());
    QCOMPARE(label.contentsMargins().bottom(), FieldLabel::gapBelow);
}

void TestFieldLabel::namesItsFieldForScreenReaders()
{
    QWidget form;
    auto *column = new QVBoxLayout(&form);
    auto *field = new QLineEdit;
    auto *label = new FieldLabel(QStringLiteral("Email"), field, &form);
    column->addWidget(label);
    column->addWidget(field);
    QCOMPARE(label->buddy(), field);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(field);
    QVERIFY(face);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Email"));
    // The name follows the label, as when the language changes.
    label->setText(QStringLiteral("E-Mail"));
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("E-Mail"));

    // The label itself has a stable object name and an accessible name that follows its text.
    QCOMPARE(label->objectName(), QStringLiteral("fieldLabel"));
    label->setLabelText(QStringLiteral("Adresse"));
    QCOMPARE(label->accessibleName(), QStringLiteral("Adresse"));
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Adresse"));
}

QTEST_MAIN(TestFieldLabel)
#include "tst_field_label.moc"
