#include "ui/kit/menu_row.h"

#include "ui/kit/glyphs.h"
#include "ui/kit/theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QWidgetAction>

namespace {

// The row's face. It takes no pointer or key events of its own: they reach the menu, which moves
// its highlight and triggers the action as for any entry.
class RowWidget : public QWidget {
public:
    RowWidget(QMenu *menu, QWidgetAction *action, bool current)
        : QWidget(menu), m_menu(menu), m_action(action), m_current(current)
    {
        setMouseTracking(true);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const bool hovered = m_menu && m_menu->activeAction() == m_action;
        if (!m_current && !hovered)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = hovered ? theme::bx().hover : theme::seedColor();
        if (!hovered)
            fill.setAlphaF(0.10);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
        if (hovered && m_current) {
            QColor tint = theme::seedColor();
            tint.setAlphaF(0.10);
            p.setBrush(tint);
            p.drawRoundedRect(QRectF(rect()), 6, 6);
        }
    }

private:
    QPointer<QMenu> m_menu;
    QWidgetAction *m_action;
    bool m_current;
};

QString cut(const QLabel *label, const QString &text, int width)
{
    return width > 0 ? label->fontMetrics().elidedText(text, Qt::ElideRight, width) : text;
}

} // namespace

namespace menu_row {

QWidgetAction *add(QMenu *menu, const Row &row)
{
    auto *action = new QWidgetAction(menu);
    // What the menu's keys, tests and a screen reader read; "&" would be taken for a mnemonic.
    QString text = row.title;
    if (!row.detail.isEmpty())
        text += QLatin1Char('\n') + row.detail;
    action->setText(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
    action->setCheckable(true);
    action->setChecked(row.current);

    auto *face = new RowWidget(menu, action, row.current);
    face->setObjectName(QStringLiteral("menuRow"));
    auto *h = new QHBoxLayout(face);
    h->setContentsMargins(10, 6, 10, 6);
    h->setSpacing(10);
    auto *icon = new QLabel(face);
    icon->setPixmap(row.icon.pixmap(18, 18));
    icon->setFixedSize(18, 18);
    h->addWidget(icon, 0, row.detail.isEmpty() ? Qt::AlignVCenter : Qt::AlignTop);

    // Both lines start at the row's start edge, whatever the direction of their own text (a
    // resource's Latin name in an Arabic menu).
    const Qt::Alignment start = Qt::AlignAbsolute | Qt::AlignVCenter
                                | (menu->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto *title = new QLabel(face);
    title->setObjectName(QStringLiteral("menuRowTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(start);
    if (row.boldTitle) {
        QFont f = title->font();
        f.setWeight(QFont::DemiBold);
        title->setFont(f);
    }
    title->setText(cut(title, row.title, row.elideAt));
    lines->addWidget(title);
    if (!row.detail.isEmpty()) {
        auto *detail = new QLabel(face);
        detail->setObjectName(QStringLiteral("menuRowDetail"));
        detail->setTextFormat(Qt::PlainText);
        detail->setAlignment(start);
        QFont f = detail->font();
        f.setPixelSize(qMax(10, QFontInfo(f).pixelSize() - 2));
        detail->setFont(f);
        theme::setTone(detail, TextTone::Muted);
        detail->setText(cut(detail, row.detail, row.elideAt));
        // In a row of fixed width an uncut second line wraps at word breaks instead.
        detail->setWordWrap(row.width > 0 && row.elideAt <= 0);
        lines->addWidget(detail);
    }
    h->addLayout(lines, 1);
    if (row.current) {
        auto *check = new QLabel(face);
        check->setObjectName(QStringLiteral("menuRowCheck"));
        check->setPixmap(glyphs::icon(Glyph::Check, theme::seedColor(), 16).pixmap(16, 16));
        check->setFixedSize(16, 16);
        h->addWidget(check, 0, Qt::AlignVCenter);
    }
    if (row.width > 0) {
        face->setFixedWidth(row.width);
        if (const int h = face->heightForWidth(row.width); h > 0)
            face->setFixedHeight(h);
    }
    action->setDefaultWidget(face);
    menu->addAction(action);
    // The highlight follows the menu's current entry, moved by the pointer or the arrow keys.
    QObject::connect(menu, &QMenu::hovered, face, qOverload<>(&QWidget::update));
    return action;
}

} // namespace menu_row
