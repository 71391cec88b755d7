#include "ui/chat/loop_stream.h"

#include "core/i18n/strings.h"
#include "ui/chat/output_card.h"
#include "ui/chat/run_paint.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <limits>

using loop_view::Row;
using loop_view::RowKey;
using loop_view::RowType;

namespace {

constexpr int kIcon = 16;
constexpr int kRowsPerBlock = 32;
constexpr int kGap = 8;
constexpr int kDropsPerFrame = 16;

QColor hex(QRgb rgb)
{
    return QColor::fromRgb(rgb);
}

// The security marker's pill as it shows: #F43F5E at 10 % on the page.
QColor markerFill()
{
    const QColor page = theme::current().pageBackground;
    const QColor rose = hex(0xF43F5E);
    const auto mix = [](int base, int over) { return int(std::lround(base + (over - base) * 0.10)); };
    return QColor(mix(page.red(), rose.red()), mix(page.green(), rose.green()), mix(page.blue(), rose.blue()));
}

bool arabic()
{
    return L10nX::language() == QLatin1String("ar");
}

// One painted row: an icon and a wrapped text with its own formats, laid out once per width.
// A security marker is drawn as a pill around its text; the line being written ends in a caret.
class TextRow : public QWidget {
public:
    struct Look {
        Glyph icon = Glyph::Info;
        QColor iconColor;
        bool hasIcon = true;
        QString text;
        QList<QTextLayout::FormatRange> formats;
        QFont font;
        QColor color;
        bool pill = false;
        bool caret = false;
        // Aligned by the text's own direction (the answer, like its Markdown above), not the page's.
        bool alignByText = false;
        // A translated label leads the text: the paragraph runs in the page's direction, the
        // pieces inside it are isolated.
        bool directionByPage = false;
    };

    explicit TextRow(QWidget *parent = nullptr) : QWidget(parent)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setLook(Look look)
    {
        if (look.caret && !m_caret) {
            m_caret = new QVariantAnimation(this);
            m_caret->setDuration(1'200);
            m_caret->setStartValue(0.15);
            m_caret->setKeyValueAt(0.5, 0.85);
            m_caret->setEndValue(0.15);
            m_caret->setLoopCount(-1);
            connect(m_caret, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
            if (isVisible())
                m_caret->start();
        }
        m_look = std::move(look);
        invalidate();
        setAccessibleName(m_look.text);
        updateGeometry();
        update();
    }

    bool hasHeightForWidth() const override { return true; }
    // Heights at a few widths are kept: a layout asks at its minimum width and at the real one in
    // turn, and each answer costs a new breaking of the lines.
    int heightForWidth(int width) const override
    {
        for (const auto &[w, h] : m_heights)
            if (w == width)
                return h;
        relayout(width);
        return m_height;
    }
    // At the width it has once it was given one: the layout asks again at that width, and the
    // one laid-out width stays valid.
    QSize sizeHint() const override
    {
        const int w = testAttribute(Qt::WA_Resized) ? width() : 400;
        return {w, heightForWidth(w)};
    }
    QSize minimumSizeHint() const override { return {60, QFontMetrics(m_look.font).height()}; }

protected:
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        if (m_caret)
            m_caret->start();
    }
    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        if (m_caret)
            m_caret->stop();
    }
    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LayoutDirectionChange)
            invalidate();
    }

    void paintEvent(QPaintEvent *) override
    {
        relayout(width());
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const int textX = m_look.hasIcon ? kIcon + kGap : 0;
        const int pad = m_look.pill ? 8 : 0;
        if (m_look.pill) {
            const int w = int(std::ceil(m_natural)) + textX + 2 * pad;
            const QRect pill = QStyle::visualRect(layoutDirection(), rect(), QRect(0, 0, qMin(width(), w), m_height));
            p.setPen(QPen(run_paint::withAlpha(hex(0xF43F5E), 0.25), 1));
            p.setBrush(run_paint::withAlpha(hex(0xF43F5E), 0.10));
            p.drawRoundedRect(QRectF(pill).adjusted(0.5, 0.5, -0.5, -0.5), m_height / 2.0 > 14 ? 10 : m_height / 2.0,
                              m_height / 2.0 > 14 ? 10 : m_height / 2.0);
        }
        const int firstLine = m_layout.lineCount() ? int(m_layout.lineAt(0).height()) : kIcon;
        if (m_look.hasIcon) {
            const QRect icon = QStyle::visualRect(layoutDirection(), rect(),
                                                  QRect(pad, pad / 2 + (firstLine - kIcon) / 2, kIcon, kIcon));
            glyphs::paint(p, m_look.icon, icon, m_look.iconColor, rtl && m_look.icon == Glyph::Tree);
        }
        const QRect box = QStyle::visualRect(layoutDirection(), rect(),
                                             QRect(textX + pad, pad / 2, textWidth(width()), m_height - pad));
        p.setPen(m_look.color);
        m_layout.draw(&p, box.topLeft());
        if (m_caret && m_layout.lineCount()) {
            const QTextLine last = m_layout.lineAt(m_layout.lineCount() - 1);
            const qreal x = box.left() + last.cursorToX(int(m_look.text.size())) + 2;
            const qreal y = box.top() + last.y() + (last.height() - 15) / 2;
            p.setOpacity(m_caret->currentValue().toDouble());
            p.fillRect(QRectF(x, y, 2, 15), run_paint::brandAccent());
        }
    }

private:
    int textWidth(int width) const
    {
        return qMax(20, width - (m_look.hasIcon ? kIcon + kGap : 0) - (m_look.pill ? 16 : 0) - (m_caret ? 6 : 0));
    }

    void invalidate()
    {
        m_width = -1;
        m_shaped = false;
        m_heights.clear();
    }

    // The text is shaped once per look and direction; another width only breaks its lines again.
    void relayout(int width) const
    {
        if (width == m_width)
            return;
        m_width = width;
        if (!m_shaped) {
            m_shaped = true;
            m_layout.setText(m_look.text);
            m_layout.setFont(m_look.font);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            // The paragraph's direction follows its first strong character.
            if (m_look.directionByPage)
                option.setTextDirection(layoutDirection());
            else
                option.setTextDirection(m_look.text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
            const bool right = m_look.alignByText ? m_look.text.isRightToLeft() : layoutDirection() == Qt::RightToLeft;
            option.setAlignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute);
            m_layout.setTextOption(option);
            m_layout.setFormats(m_look.formats);
        }
        const int w = textWidth(width);
        qreal y = 0;
        m_natural = 0;
        m_layout.beginLayout();
        for (QTextLine line = m_layout.createLine(); line.isValid(); line = m_layout.createLine()) {
            line.setLineWidth(w);
            line.setPosition(QPointF(0, y));
            y += line.height();
            m_natural = qMax(m_natural, line.naturalTextWidth());
        }
        m_layout.endLayout();
        m_height = qMax(kIcon, int(std::ceil(y))) + (m_look.pill ? 8 : 0);
        if (m_heights.size() >= 6)
            m_heights.removeFirst();
        m_heights.append({width, m_height});
    }

    Look m_look;
    QVariantAnimation *m_caret = nullptr;
    mutable QTextLayout m_layout;
    mutable int m_width = -1;
    mutable bool m_shaped = false;
    mutable QList<std::pair<int, int>> m_heights; // width, height
    mutable int m_height = kIcon;
    mutable qreal m_natural = 0;
};

// A phase heading: the phase's name in upper case in its colour, then a thin rule to the end.
class PhaseHeading : public QWidget {
public:
    explicit PhaseHeading(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("loopPhaseHeading"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    void setPhase(LoopPhase phase)
    {
        m_phase = phase;
        m_text = L10nX::tr(loop_view::phaseKey(phase)).toUpper();
        setAccessibleName(m_text);
        setFont(headingFont());
        updateGeometry();
        update();
    }
    QString text() const { return m_text; }

    QSize sizeHint() const override { return {200, QFontMetrics(font()).height() + 6}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QFont f = font();
        const QFontMetrics fm(f);
        const int w = fm.horizontalAdvance(m_text);
        const QRect textBox = QStyle::visualRect(layoutDirection(), rect(), QRect(0, 2, w + 2, fm.height()));
        p.setFont(f);
        p.setPen(run_paint::phaseColor(m_phase));
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, m_text);
        const QRect rule = QStyle::visualRect(layoutDirection(), rect(),
                                              QRect(w + 10, 2 + fm.height() / 2, qMax(0, width() - w - 10), 1));
        p.fillRect(rule, run_paint::withAlpha(theme::bx().border, theme::bx().border.alphaF() * 0.5));
    }

private:
    static QFont headingFont()
    {
        QFont f = theme::current().font(TextRole::LabelSmall);
        f.setWeight(QFont::DemiBold);
        // No letter spacing on Arabic (not even the type scale's own): it breaks joined letters apart.
        f.setLetterSpacing(QFont::AbsoluteSpacing, arabic() ? 0.0 : 1.2);
        return f;
    }

    LoopPhase m_phase = LoopPhase::working;
    QString m_text;
};

// The answer as it streams: the complete lines as Markdown, the line being written as plain text
// in a larger size ending in the caret. Only the part that changed is set again.
class LiveAnswer : public QWidget {
public:
    explicit LiveAnswer(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("loopLiveAnswer"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        MarkdownOptions options;
        options.codeBlocks = false; // plain preformatted boxes while the answer streams
        m_done = new MarkdownView(options, this);
        m_done->setObjectName(QStringLiteral("loopLiveAnswerDone"));
        // Read, not worked with, while it grows: no selection and no focus.
        m_done->setTextInteractionFlags(Qt::NoTextInteraction);
        m_done->setFocusPolicy(Qt::NoFocus);
        m_line = new TextRow(this);
        m_line->setObjectName(QStringLiteral("loopLiveAnswerLine"));
        column->addWidget(m_done);
        column->addWidget(m_line);
        m_done->hide();
    }

    void setText(const QString &text)
    {
        const qsizetype cut = text.lastIndexOf(QLatin1Char('\n'));
        if (cut != m_cut || m_restyle) {
            MarkdownDocument *doc = m_done->markdownDocument();
            // A long answer grows at its end: the document takes the lines added, not a copy of
            // all of them with each frame.
            if (!m_restyle && m_cut > 0 && cut > m_cut && doc->revision() == m_revision
                && QStringView(text).left(m_cut) == QStringView(doc->markdownSource())) {
                doc->appendMarkdown(QStringView(text).mid(m_cut, cut - m_cut));
                // Named with a copy only for a listening screen reader: sharing the document's
                // text would make its next addition copy all of it.
                if (QAccessible::isActive())
                    m_done->setAccessibleName(text.left(cut));
            } else {
                setMarkdown(cut < 0 ? QString() : text.left(cut));
            }
            m_revision = doc->revision();
            m_cut = cut;
        }
        TextRow::Look line;
        line.hasIcon = false;
        line.text = liveLine(cut < 0 ? QStringView(text) : QStringView(text).mid(cut + 1));
        line.font = theme::current().font(TextRole::BodyLarge);
        line.color = theme::current().text;
        line.caret = true;
        line.alignByText = true;
        m_line->setLook(std::move(line));
        m_restyle = false;
        name(text);
    }

    void restyle() { m_restyle = true; }

    // The line being written, laid out again with each token: a giant one shows its end only.
    static constexpr qsizetype kLiveLineUnits = 1'000;

private:
    static QString liveLine(QStringView line)
    {
        if (line.size() <= kLiveLineUnits)
            return line.toString();
        qsizetype from = line.size() - kLiveLineUnits;
        if (line.at(from).isLowSurrogate())
            ++from;
        return QChar(0x2026) + line.mid(from).toString();
    }

    // The whole answer read so far. Named with the caller's text, the name would share its buffer,
    // and the caller's next token would copy all of it to write into a buffer of its own. The name
    // is a copy of our own instead, let go while the tail is added to it so that adding copies
    // only the tail. A listening screen reader is never told of the empty name between: then the
    // name keeps its copy, and the addition copies it.
    void name(const QString &text)
    {
        if (text.size() < m_name.size() || !QStringView(text).startsWith(m_name)) {
            m_name = text;
            m_name.detach();
        } else if (text.size() > m_name.size()) {
            if (!QAccessible::isActive())
                setAccessibleName(QString());
            m_name.append(QStringView(text).mid(m_name.size()));
        } else if (accessibleName().size() == m_name.size()) {
            return;
        }
        setAccessibleName(m_name);
    }

    // The finished lines as Markdown; the document builds again only the blocks that changed.
    void setMarkdown(const QString &done)
    {
        const bool blank = std::all_of(done.cbegin(), done.cend(), [](QChar c) { return c.isSpace(); });
        m_done->setVisible(!blank);
        if (blank)
            return;
        m_done->setMarkdown(done);
        m_done->setAccessibleName(done);
    }

    MarkdownView *m_done;
    TextRow *m_line;
    QString m_name;
    qsizetype m_cut = -2;
    quint64 m_revision = 0; // the document's, after the last change made here
    bool m_restyle = false;
};

// An error id: selectable for copying, in a rounded border of the theme's border colour.
class IdChip : public QLabel {
public:
    explicit IdChip(QWidget *parent) : QLabel(parent)
    {
        setObjectName(QStringLiteral("loopErrorId"));
        setTextFormat(Qt::PlainText);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFocusPolicy(Qt::StrongFocus);
        setContentsMargins(8, 2, 8, 2);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(hasFocus() ? theme::current().scheme.primary : theme::bx().border, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        }
        QLabel::paintEvent(event);
    }
};

// An error: the message, and the error id as a chip that can be selected for copying.
class ErrorRow : public QWidget {
public:
    explicit ErrorRow(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("loopError"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        m_text = new TextRow(this);
        m_chip = new IdChip(this);
        column->addWidget(m_text);
        column->addWidget(m_chip, 0, Qt::AlignLeading);
    }

    void set(const Row &row)
    {
        TextRow::Look look;
        look.icon = Glyph::Info;
        look.iconColor = run_paint::ink(0xFCA5A5, theme::kLargeContrast);
        look.text = row.text.isEmpty() ? L10nX::tr(QStringLiteral("loop_run_failed")) : row.text;
        look.font = theme::current().font(TextRole::BodyMedium);
        look.color = run_paint::ink(0xFCA5A5);
        m_text->setLook(std::move(look));
        m_chip->setVisible(row.errorId.has_value());
        if (row.errorId) {
            m_chip->setText(*row.errorId);
            const QString help = L10nX::tr(QStringLiteral("diag_id_help"));
            m_chip->setToolTip(help);
            m_chip->setAccessibleName(*row.errorId);
            m_chip->setAccessibleDescription(help);
            m_chip->setFont(theme::current().codeFont(11));
        }
        setAccessibleName(m_text->accessibleName());
    }

private:
    TextRow *m_text;
    QLabel *m_chip;
};

// One row of the view with the phase heading above it when the phase changes there.
class LoopRow : public QWidget {
public:
    LoopRow(RowType type, QWidget *content, QWidget *parent) : QWidget(parent), m_type(type), m_content(content)
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        m_heading = new PhaseHeading(this);
        m_heading->hide();
        column->addWidget(m_heading);
        column->addWidget(content);
        setObjectName(QStringLiteral("loopRow_") + QString(enum_names::name(type)));
    }

    RowType type() const { return m_type; }
    QWidget *content() const { return m_content; }
    PhaseHeading *heading() const { return m_heading; }
    LoopPhase phase() const { return m_phase; }
    bool headed() const { return m_headed; }

    void setPhase(LoopPhase phase) { m_phase = phase; }
    void setHeaded(bool headed)
    {
        if (headed == m_headed && !m_stale)
            return;
        m_headed = headed;
        m_stale = false;
        if (headed)
            m_heading->setPhase(m_phase);
        m_heading->setVisible(headed);
    }
    void markStale() { m_stale = true; }

private:
    RowType m_type;
    QWidget *m_content;
    PhaseHeading *m_heading;
    LoopPhase m_phase = LoopPhase::working;
    bool m_headed = false;
    bool m_stale = false;
};

TextRow::Look lookFor(const Row &row)
{
    const ThemeData &t = theme::current();
    const QColor muted = theme::bx().muted;
    TextRow::Look look;
    look.font = t.font(TextRole::BodyMedium);
    look.color = t.text;
    auto meta = [&](Glyph icon, QRgb color, const QString &text) {
        look.icon = icon;
        look.iconColor = run_paint::ink(color, theme::kLargeContrast);
        look.color = run_paint::ink(color);
        look.font = t.font(TextRole::BodySmall);
        look.text = text;
    };
    switch (row.type) {
    case RowType::thought: {
        look.icon = Glyph::Thinking;
        look.iconColor = run_paint::ink(0x38BDF8, theme::kLargeContrast);
        look.color = muted;
        QString prefix;
        if (row.thoughtMs)
            prefix = L10nX::tr(QStringLiteral("thought_for"),
                               {{QStringLiteral("dur"), strings::isolateLtr(thinking::fmtDur(*row.thoughtMs))}})
                     + QStringLiteral("  ");
        // The agent's thought keeps its own direction beside the translated duration.
        look.text = prefix.isEmpty() ? row.text : prefix + strings::isolate(row.text);
        look.directionByPage = !prefix.isEmpty();
        if (!prefix.isEmpty()) {
            QTextCharFormat f;
            f.setForeground(run_paint::ink(0x7DD3FC));
            f.setFontWeight(QFont::Medium);
            look.formats.append({0, int(prefix.size()), f});
        }
        break;
    }
    case RowType::say:
        look.icon = Glyph::Sparkle;
        look.iconColor = run_paint::brandAccent();
        look.text = row.text;
        break;
    case RowType::recall:
        meta(Glyph::Chip, 0xC4B5FD,
             L10nX::label(QStringLiteral("loop_recalled_memories"),
                          {{QStringLiteral("n"), QString::number(row.count)}}));
        break;
    case RowType::review:
        meta(Glyph::Rule, 0xF9A8D4, row.text.isEmpty() ? L10nX::tr(QStringLiteral("loop_reviewing_answer")) : row.text);
        break;
    case RowType::mentor: {
        const TrArgs args{{QStringLiteral("model"), strings::isolateLtr(row.model)},
                          {QStringLiteral("case"), strings::isolate(row.caseText)},
                          {QStringLiteral("conf"), strings::isolate(row.confidence)}};
        meta(Glyph::Thinking, 0xFCD34D,
             L10nX::tr(row.consulting ? QStringLiteral("mentor_consulting") : QStringLiteral("mentor_advised"), args));
        break;
    }
    case RowType::subagent:
        meta(Glyph::Tree, 0xC4B5FD, row.text);
        break;
    case RowType::marker: {
        look.icon = Glyph::Shield;
        look.iconColor = run_paint::ink(0xFB7185, theme::kLargeContrast);
        look.pill = true;
        look.text = row.marker.label;
        QTextCharFormat label;
        label.setFontWeight(QFont::Medium);
        look.formats.append({0, int(look.text.size()), label});
        if (row.marker.detail && !row.marker.detail->isEmpty()) {
            const int from = int(look.text.size());
            look.text += QStringLiteral(" · ") + *row.marker.detail;
            QTextCharFormat detail;
            detail.setForeground(theme::readableOn(run_paint::withAlpha(hex(0xFB7185), 0.7), markerFill()));
            look.formats.append({from, int(look.text.size()) - from, detail});
        }
        break;
    }
    case RowType::error:
    case RowType::liveAnswer:
    case RowType::card:
        break;
    }
    return look;
}

} // namespace

LoopStream::LoopStream(LiveServices services, QWidget *parent) : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("loopStream"));
    setAccessibleName(L10nX::tr(QStringLiteral("logs")));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    if (!m_services.clock.startedAtMs)
        m_services.clock.startedAtMs = m_services.clock.now();
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(14, 12, 14, 12);
    m_column->setSpacing(8);
    m_footer = new LiveFooter(m_services, this);
    m_column->addWidget(m_footer);
    m_frame.setObjectName(QStringLiteral("loopFrame"));
    m_frame.setSingleShot(true);
    m_frame.setInterval(16);
    connect(&m_frame, &QTimer::timeout, this, &LoopStream::frame);
    m_reap.setSingleShot(true);
    m_reap.setInterval(0);
    connect(&m_reap, &QTimer::timeout, this, &LoopStream::reap);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &LoopStream::restyleLater);
    syncFooter();
}

LoopStream::~LoopStream() = default;

void LoopStream::setEvents(const QList<LoopEvent> &events)
{
    if (!loop_view::extendsFolded(events, m_folder.eventCount(), m_lastFolded))
        reset();
    for (qsizetype n = m_folder.eventCount(); n < events.size(); ++n)
        fold(events.at(n));
    if (!events.isEmpty())
        m_lastFolded = events.last();
    schedule();
}

void LoopStream::append(const LoopEvent &event)
{
    fold(event);
    m_lastFolded = event;
    schedule();
}

void LoopStream::fold(const LoopEvent &event)
{
    if (event.kind == LoopKind::action)
        ++m_actions;
    note(m_folder.append(event));
}

void LoopStream::setLive(bool live)
{
    if (live == m_live)
        return;
    m_live = live;
    syncFooter();
}

void LoopStream::syncFooter()
{
    m_footer->setVisible(m_live);
    m_footer->setProgress(m_folder.eventCount(), m_actions);
    updateGeometry();
}

// Rows stand in blocks of a few dozen, so that a row that changes lays out its own block and the
// column of blocks, not every row of a long run.
void LoopStream::place(QWidget *row, QWidget *before)
{
    if (before) {
        QWidget *block = before->parentWidget();
        auto *layout = static_cast<QVBoxLayout *>(block->layout());
        layout->insertWidget(layout->indexOf(before), row);
        return;
    }
    if (m_blocks.isEmpty() || m_blocks.last()->layout()->count() >= kRowsPerBlock) {
        auto *block = new QWidget(this);
        block->setObjectName(QStringLiteral("loopBlock"));
        auto *layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(m_column->spacing());
        m_column->insertWidget(m_column->count() - 1, block);
        m_blocks.append(block);
    }
    static_cast<QVBoxLayout *>(m_blocks.last()->layout())->addWidget(row);
}

// A row leaves the column and the screen at once; its widgets are taken apart later, a slice at a
// time, so that the final answer of a long run, which drops every answer row, holds no frame.
void LoopStream::unplace(QWidget *row)
{
    QWidget *block = row->parentWidget();
    block->layout()->removeWidget(row);
    row->hide();
    m_dropped.append(row);
    if (block->layout()->count() == 0) {
        m_blocks.removeOne(block);
        m_column->removeWidget(block);
        block->hide();
        m_dropped.append(block);
    }
    if (!m_reap.isActive())
        m_reap.start();
}

void LoopStream::reap()
{
    QElapsedTimer clock;
    clock.start();
    while (!m_dropped.isEmpty() && clock.elapsed() < 4)
        delete m_dropped.takeFirst().data(); // a row goes before its block; either may be gone already
    if (!m_dropped.isEmpty())
        m_reap.start();
}

void LoopStream::reset()
{
    qDeleteAll(m_blocks);
    m_blocks.clear();
    m_rows.clear();
    m_touched.clear();
    m_folder.clear();
    m_lastFolded.reset();
    m_actions = 0;
}

void LoopStream::note(const loop_view::LoopFolder::Change &change)
{
    for (const auto *list : {&change.added, &change.changed, &change.removed})
        m_touched.insert(list->begin(), list->end());
}

void LoopStream::schedule()
{
    if (!m_frame.isActive())
        m_frame.start();
}

QWidget *LoopStream::makeRow(const RowKey &key, const Row &row)
{
    QWidget *content = nullptr;
    switch (row.type) {
    case RowType::card:
        content = new OutputCard(m_folder.cards().at(row.card));
        break;
    case RowType::liveAnswer:
        content = new LiveAnswer(nullptr);
        break;
    case RowType::error:
        content = new ErrorRow(nullptr);
        break;
    default:
        content = new TextRow(nullptr);
        content->setObjectName(QStringLiteral("loopText"));
        break;
    }
    auto *widget = new LoopRow(row.type, content, this);
    widget->setPhase(row.phase);
    Q_UNUSED(key);
    return widget;
}

void LoopStream::fillRow(QWidget *widget, const Row &row)
{
    auto *loopRow = static_cast<LoopRow *>(widget);
    QWidget *content = loopRow->content();
    switch (row.type) {
    case RowType::card:
        static_cast<OutputCard *>(content)->setCard(m_folder.cards().at(row.card));
        break;
    case RowType::liveAnswer:
        static_cast<LiveAnswer *>(content)->setText(row.text);
        break;
    case RowType::error:
        static_cast<ErrorRow *>(content)->set(row);
        break;
    default:
        static_cast<TextRow *>(content)->setLook(lookFor(row));
        break;
    }
}

void LoopStream::flush()
{
    apply(std::numeric_limits<int>::max());
}

// A frame takes out only a few rows that left: each one relays out its block and moves every row
// after it, and the final answer of a long run drops an answer row from nearly every block. The
// rest go in the frames that follow.
void LoopStream::frame()
{
    apply(kDropsPerFrame);
}

void LoopStream::apply(int drops)
{
    m_frame.stop();
    if (m_touched.empty()) {
        if (m_restyle)
            restyleAll();
        syncFooter();
        return;
    }
    const auto &rows = m_folder.rows();
    std::set<RowKey> heads; // rows whose heading may have changed
    for (auto touched = m_touched.begin(); touched != m_touched.end();) {
        const RowKey key = *touched;
        const auto model = rows.find(key);
        auto shown = m_rows.find(key);
        if (model == rows.end() && shown != m_rows.end() && drops == 0) {
            ++touched; // kept for the next frame
            continue;
        }
        touched = m_touched.erase(touched);
        if (model == rows.end()) {
            if (shown == m_rows.end())
                continue;
            --drops;
            unplace(shown->second);
            const auto next = m_rows.erase(shown);
            if (next != m_rows.end())
                heads.insert(next->first);
            continue;
        }
        if (shown == m_rows.end()) {
            shown = m_rows.emplace(key, makeRow(key, model->second)).first;
            const auto next = std::next(shown);
            place(shown->second, next == m_rows.end() ? nullptr : next->second);
            if (next != m_rows.end())
                heads.insert(next->first);
        }
        fillRow(shown->second, model->second);
        heads.insert(key);
    }
    if (!m_touched.empty())
        schedule();
    for (const RowKey &key : heads) {
        const auto it = m_rows.find(key);
        if (it == m_rows.end())
            continue;
        auto *row = static_cast<LoopRow *>(it->second);
        const bool first = it == m_rows.begin();
        row->setHeaded(first || static_cast<LoopRow *>(std::prev(it)->second)->phase() != row->phase());
    }
    if (m_restyle)
        restyleAll();
    syncFooter();
}

QList<QWidget *> LoopStream::rows() const
{
    QList<QWidget *> out;
    out.reserve(qsizetype(m_rows.size()));
    for (const auto &[key, widget] : m_rows)
        out.append(widget);
    return out;
}

QWidget *LoopStream::rowWidget(const RowKey &key) const
{
    const auto it = m_rows.find(key);
    return it == m_rows.end() ? nullptr : it->second;
}

int LoopStream::heightForWidth(int width) const
{
    return m_column->heightForWidth(width);
}

QSize LoopStream::sizeHint() const
{
    // At the width it was given, once it has one: a made-up width would have every row, the live
    // answer among them, measured at a second width on each update.
    const int w = testAttribute(Qt::WA_Resized) ? width() : 480;
    return {w, heightForWidth(w)};
}

void LoopStream::restyleLater()
{
    // Never during Qt's own palette or style pass, which walks these very children.
    m_restyle = true;
    schedule();
}

void LoopStream::restyleAll()
{
    m_restyle = false;
    const auto &rows = m_folder.rows();
    for (auto &[key, widget] : m_rows) {
        const auto model = rows.find(key);
        if (model == rows.end())
            continue; // left the run, leaving in a frame to come
        auto *row = static_cast<LoopRow *>(widget);
        if (row->type() == RowType::liveAnswer)
            static_cast<LiveAnswer *>(row->content())->restyle();
        row->markStale();
        fillRow(widget, model->second);
        row->setHeaded(row->headed());
    }
    update();
}

void LoopStream::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange
        || event->type() == QEvent::StyleChange)
        restyleLater();
}

void LoopStream::paintEvent(QPaintEvent *)
{
    const BXColors &bx = theme::bx();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(bx.border, 1));
    p.setBrush(bx.hover);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

#include "moc_loop_stream.cpp"
