#include "ui/kit/page_scaffold.h"

#include "ui/kit/glyphs.h"
#include "ui/kit/scroll_focus.h"
#include "ui/kit/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The header strip of a page, with its bottom border line.
class PageHeader : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(QRect(0, height() - 1, width(), 1), theme::bx().border);
    }
};

// The content column. Centred between two stretches, it asks for the full 680 pixels, so it takes
// that width when there is room and the whole width when there is not.
class Column : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return QSize(PageScaffold::maxContentWidth, QWidget::sizeHint().height()); }
};

QFont boldFont(const QWidget *w, qreal scale)
{
    QFont f = w->font();
    f.setWeight(QFont::Bold);
    // The theme sets its fonts in pixels; a font from elsewhere may be in points.
    if (f.pixelSize() > 0)
        f.setPixelSize(qRound(f.pixelSize() * scale));
    else if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * scale);
    return f;
}

} // namespace

PageScaffold::PageScaffold(QString title, QList<QWidget *> children, QWidget *parent) : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_header = new PageHeader(this);
    m_header->setFixedHeight(headerHeight);
    auto *headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(20, 0, 12, 1);
    m_title = new QLabel(title, m_header);
    m_title->setObjectName(QStringLiteral("pageTitle"));
    m_title->setFont(boldFont(m_title, 1.15));
    headerRow->addWidget(m_title);
    headerRow->addStretch(1);
    m_close = new QToolButton(m_header);
    m_close->setObjectName(QStringLiteral("pageCloseButton"));
    m_close->setAutoRaise(true);
    m_close->setIconSize(QSize(16, 16));
    m_close->setFixedSize(32, 32);
    m_close->setCursor(Qt::PointingHandCursor);
    connect(m_close, &QToolButton::clicked, this, &PageScaffold::closeRequested);
    headerRow->addWidget(m_close);
    outer->addWidget(m_header);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("pageScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_focus::follow(m_scroll);
    auto *canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("pageCanvas"));
    auto *canvasRow = new QHBoxLayout(canvas);
    canvasRow->setContentsMargins(24, 24, 24, 24);
    m_column = new Column(canvas);
    m_column->setObjectName(QStringLiteral("pageColumn"));
    m_column->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_column->setMaximumWidth(maxContentWidth);
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(0, 0, 0, 0);
    m_columnLayout->setSpacing(0);
    // Centred by stretches, not by alignment: a horizontally aligned item has no maximum width in
    // its layout, so the scroll area would ask the column's height at the canvas's full width,
    // where wrapped texts take fewer lines, and squeeze the cards below their own size.
    canvasRow->addStretch(1);
    canvasRow->addWidget(m_column, 0, Qt::AlignTop);
    canvasRow->addStretch(1);
    m_scroll->setWidget(canvas);
    outer->addWidget(m_scroll, 1);

    for (QWidget *child : children)
        addChild(child);
    applyLook();
}

void PageScaffold::setTitle(const QString &title)
{
    m_title->setText(title);
}

QString PageScaffold::title() const
{
    return m_title->text();
}

void PageScaffold::addChild(QWidget *child)
{
    if (child)
        m_columnLayout->addWidget(child);
}

void PageScaffold::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyLook();
    QWidget::changeEvent(event);
}

void PageScaffold::applyLook()
{
    m_close->setIcon(glyphs::icon(Glyph::Close, theme::bx().muted, 16));
    m_header->update();
}

#include "moc_page_scaffold.cpp"
