/*
 * Builds the widgets the thread places over its painted rows. RunTrace is a header button with a
 * chevron and a translated label that shows or hides a child view of the run's events, which it
 * owns; it keeps the live flag, the step count and the open flag, and restyles only when they
 * change or the header has no text. StoppedMarker shows a muted stop square, a text and a Run
 * again button, and rebuilds its look on every setState call. LiveText is a borderless browser
 * that selects and copies text but loads no resource; ImageHit draws only a focus ring; copyButton
 * makes an answer's copy button.
 */
#include "ui/chat/thread_row_widgets.h"

#include "chat/chat_thread.h"
#include "chat/stopped_marker.h"
#include "core/i18n/strings.h"
#include "ui/chat/run_paint.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"

#include <QBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QToolButton>
#include <QUrl>
#include <QVariant>

namespace {

// A chevron in the label's colour: down when open, towards the reading end when closed.
QIcon chevron(QWidget *w, bool down, const QColor &color)
{
    // The pixmap is sized in device pixels with the ratio set, so the polyline is drawn in a 14 by
    // 14 logical box.
    const qreal dpr = w->devicePixelRatioF();
    QPixmap pix(QSize(14, 14) * dpr);
    pix.setDevicePixelRatio(dpr);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPolygonF line;
    // Down when open; when closed it points right in left to right and left in right to left.
    if (down)
        line << QPointF(3, 5) << QPointF(7, 9) << QPointF(11, 5);
    else if (w->layoutDirection() == Qt::RightToLeft)
        line << QPointF(9, 3) << QPointF(5, 7) << QPointF(9, 11);
    else
        line << QPointF(5, 3) << QPointF(9, 7) << QPointF(5, 11);
    p.drawPolyline(line);
    p.end();
    return QIcon(pix);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Run trace

RunTrace::RunTrace(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("runTrace"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 4, 0, 8);
    m_column->setSpacing(4);
    m_header = new QToolButton(this);
    m_header->setObjectName(QStringLiteral("runTraceHeader"));
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setAutoRaise(true);
    m_header->setFocusPolicy(Qt::StrongFocus);
    m_header->setIconSize(QSize(14, 14));
    // A click only emits toggled; the open state changes only when the owner calls setState.
    connect(m_header, &QToolButton::clicked, this, &RunTrace::toggled);
    m_column->addWidget(m_header, 0, Qt::AlignLeading);
    restyle();
}

void RunTrace::setState(bool live, qsizetype steps, bool open)
{
    // While live the header does not show the count: a new step changes nothing here.
    const bool same = live == m_live && open == m_open && (live || steps == m_steps);
    m_live = live;
    m_steps = steps;
    m_open = open;
    if (!same || m_header->text().isEmpty())
        restyle();
}

void RunTrace::setChild(QWidget *child)
{
    if (m_child == child)
        return;
    // The previous child is deleted here, since the trace owns it.
    delete m_child;
    m_child = child;
    if (m_child) {
        // Added under the header; restyle then shows or hides it according to the open flag.
        m_child->setParent(this);
        m_column->addWidget(m_child);
    }
    restyle();
}

void RunTrace::restyle()
{
    const QString label = chat_thread::traceLabel(m_live, m_steps, L10nX::fn());
    m_header->setText(label);
    m_header->setAccessibleName(label);
    // Muted while the run is live, green once it has ended; the colour is used for the chevron and
    // for the label.
    const QColor color = m_live ? theme::bx().muted : run_paint::successGreen();
    m_header->setIcon(chevron(this, m_open, color));
    // Style sheets are costly to apply: only when the colour changes, not with each step.
    const QString sheet =
        QStringLiteral("QToolButton { color: %1; border: none; padding: 2px 2px; }").arg(theme::cssColor(color));
    if (m_header->styleSheet() != sheet)
        m_header->setStyleSheet(sheet);
    if (m_child)
        m_child->setVisible(m_open);
}

// ---------------------------------------------------------------------------------------------
// Stopped marker

StoppedMarker::StoppedMarker(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("stoppedMarker"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 8);
    row->setSpacing(6);
    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("stoppedIcon"));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("stoppedText"));
    // Plain text, so nothing in the message is read as markup.
    m_text->setTextFormat(Qt::PlainText);
    theme::setTone(m_text, TextTone::Muted);
    m_runAgain = new QToolButton(this);
    m_runAgain->setObjectName(QStringLiteral("runAgain"));
    m_runAgain->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The icon is made only here, so it keeps the colour the theme had at construction.
    m_runAgain->setIcon(glyphs::icon(Glyph::Refresh, theme::seedColor(), 14));
    m_runAgain->setIconSize(QSize(14, 14));
    m_runAgain->setFocusPolicy(Qt::StrongFocus);
    connect(m_runAgain, &QToolButton::clicked, this, &StoppedMarker::runAgain);
    row->addWidget(m_icon);
    row->addWidget(m_text);
    row->addSpacing(6);
    row->addWidget(m_runAgain);
    row->addStretch(1);
}

void StoppedMarker::setState(const std::optional<QString> &prompt, bool canRunAgain)
{
    // A stop square in the muted colour, drawn so that it reads in both themes.
    const qreal dpr = devicePixelRatioF();
    // Redrawn on each call, so the square takes the theme's current muted colour.
    QPixmap square(QSize(14, 14) * dpr);
    square.setDevicePixelRatio(dpr);
    square.fill(Qt::transparent);
    {
        QPainter p(&square);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::bx().muted);
        p.drawRoundedRect(QRectF(2, 2, 10, 10), 2, 2);
    }
    m_icon->setPixmap(square);
    m_text->setText(L10nX::tr(QStringLiteral("run_stopped")));
    m_runAgain->setText(L10nX::tr(QStringLiteral("run_again")));
    m_runAgain->setAccessibleName(L10nX::tr(QStringLiteral("run_again")));
    const QString sheet = QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 8px; padding: 2px 8px; }")
                              .arg(theme::cssColor(theme::bx().border));
    if (m_runAgain->styleSheet() != sheet)
        m_runAgain->setStyleSheet(sheet);
    // Without a prompt the button is hidden; with one it is shown, and enabled only when
    // canRunAgain is true.
    m_runAgain->setVisible(prompt.has_value());
    m_runAgain->setEnabled(canRunAgain);
    // Plain text: the prompt is the user's own and must not be read as markup.
    m_runAgain->setToolTip(prompt ? stopped_marker::tooltip(*prompt).toHtmlEscaped() : QString());
}

// ---------------------------------------------------------------------------------------------
// Live text

LiveText::LiveText(QWidget *parent) : QTextBrowser(parent)
{
    setObjectName(QStringLiteral("liveText"));
    setFrameShape(QFrame::NoFrame);
    // No scroll bars: all of the text is shown at the size the widget is given.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Clicking a link neither navigates nor opens anything.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    // A caret for the keyboard, entered with Enter from the message.
    setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::TextSelectableByKeyboard);
    // Lines wrap at a fixed pixel width, which is set elsewhere.
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    // The viewport fills its own background, covering the painted text of the row beneath it.
    viewport()->setAutoFillBackground(true);
}

QVariant LiveText::loadResource(int type, const QUrl &name)
{
    Q_UNUSED(type);
    Q_UNUSED(name);
    // An empty QVariant for every type and every name.
    return {};
}

// ---------------------------------------------------------------------------------------------
// The live row's image and copy buttons

void ImageHit::paintEvent(QPaintEvent *)
{
    // Nothing but the focus: the thumbnail under it is painted by the thread.
    if (!hasFocus())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme::seedColor(), 2));
    // Inset by 1 px so the 2 px pen lies inside the widget; the corner radius is 12, the same as
    // the thumbnail's rounded clip.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
}

namespace thread_row_widgets {

QToolButton *copyButton(const QString &text, QWidget *parent)
{
    auto *b = new CopyAnswerButton(text, parent);
    b->setObjectName(QStringLiteral("copyAnswer"));
    // The default name is set only when the button has none of its own.
    if (b->accessibleName().isEmpty())
        b->setAccessibleName(L10nX::tr(QStringLiteral("copy_answer")));
    return b;
}

} // namespace thread_row_widgets

#include "moc_thread_row_widgets.cpp"
