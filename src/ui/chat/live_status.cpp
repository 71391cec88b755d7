/*
 * Paints two live indicators of a running chat. ThinkingStatus is a card with a spinner, the
 * folded status label (cross-faded when it changes), elapsed seconds with step counts, and
 * optional detail and tail lines. LiveFooter is a single thinking row with elapsed minutes; once
 * its FooterTicker reports a quiet spell, it grows a notice box and polls probeActivity for the
 * server's activity. Both read time through RunClock, which prefers the record's live getters
 * wired by liveServicesOf and falls back to fixed values. Both report their height through
 * heightForWidth, and their timers run only while they are visible.
 */
#include "ui/chat/live_status.h"

#include "chat/chat_run.h"
#include "chat/loop_view.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "ui/chat/run_paint.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/theme.h"

#include <QDateTime>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QVariantAnimation>

namespace {

constexpr int kPad = 12;
constexpr int kSpinner = 14;
constexpr int kSpinFrameMs = 50;

QFont codeSmall()
{
    return theme::current().codeFont(12);
}

QFont labelFont()
{
    QFont f = theme::current().font(TextRole::BodyMedium);
    f.setWeight(QFont::Medium);
    return f;
}

int wrappedHeight(const QFont &font, const QString &text, int width)
{
    // The box height of 1 << 20 leaves the wrapped text effectively unbounded, so the result is
    // its full height; qMax keeps the width at 1 or more.
    return QFontMetrics(font).boundingRect(QRect(0, 0, qMax(1, width), 1 << 20), Qt::TextWordWrap, text).height();
}

void drawText(QPainter &p, const QRect &box, const QString &text, const QFont &font, const QColor &color, bool wrap)
{
    p.save();
    p.setFont(font);
    p.setPen(color);
    run_paint::drawText(p, box, text, p.layoutDirection(), wrap);
    p.restore();
}

QString elided(const QFont &font, const QString &text, int width)
{
    return QFontMetrics(font).elidedText(text, Qt::ElideRight, qMax(0, width));
}

} // namespace

qint64 RunClock::now() const
{
    // An injected nowMs replaces the wall clock.
    return nowMs ? nowMs() : QDateTime::currentMSecsSinceEpoch();
}

std::optional<qint64> RunClock::startedAt() const
{
    // The live getter wins only when it returns a value; a record with no start yet falls back to
    // the fixed startedAtMs.
    if (liveStartedAtMs)
        if (const std::optional<qint64> at = liveStartedAtMs())
            return at;
    return startedAtMs;
}

std::optional<qint64> RunClock::lastEventAt() const
{
    if (liveLastEventAtMs)
        if (const std::optional<qint64> at = liveLastEventAtMs())
            return at;
    return lastEventAtMs;
}

LiveServices liveServicesOf(const ChatRun &run, std::function<QCoro::Task<Json>()> probeActivity)
{
    LiveServices services;
    // The lambdas capture a raw pointer to `run`, so the run must outlive every copy of the
    // returned services.
    const ChatRun *record = &run;
    services.toolsRunning = [record] { return record->toolsRunning(); };
    services.probeActivity = std::move(probeActivity);
    // Read, not copied: the thread keeps its view of the record for the record's next run.
    services.clock.liveStartedAtMs = [record] { return record->startedAtMs(); };
    services.clock.liveLastEventAtMs = [record] { return record->lastEventAtMs(); };
    return services;
}

// ---- ThinkingStatus ----

ThinkingStatus::ThinkingStatus(LiveServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("thinkingStatus"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Fixing a start here means startedAtMs always holds a value after construction, which
    // startedAt() relies on.
    if (!m_services.clock.startedAtMs)
        m_services.clock.startedAtMs = m_services.clock.now();
    m_fade = new QVariantAnimation(this);
    m_fade->setDuration(220);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    // Each animation step repaints, which drives the cross-fade in paintEvent.
    connect(m_fade, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    m_tick.setInterval(kSpinFrameMs);
    connect(&m_tick, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    m_spin.start();
    // The shown label starts equal to the status's label, so the first changed() starts no fade.
    m_shownLabel = m_status.label();
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &ThinkingStatus::changed);
    changed();
}

void ThinkingStatus::setEvents(const QList<LoopEvent> &events)
{
    // The fold is kept only when the new list continues what was folded, checked by count and last
    // event. Example: 5 events are folded and a list of 7 extends them, so only events 5 and 6 are
    // appended. Any other list is folded again from scratch.
    if (!loop_view::extendsFolded(events, m_status.count(), m_status.last()))
        m_status.clear();
    for (qsizetype n = m_status.count(); n < events.size(); ++n)
        m_status.append(events.at(n));
    changed();
}

void ThinkingStatus::append(const LoopEvent &event)
{
    m_status.append(event);
    changed();
}

void ThinkingStatus::setLive(bool live)
{
    if (live == m_live)
        return;
    m_live = live;
    // Not live: no space at all. A status without a parent is never shown as a window of its own.
    if (!live)
        hide();
    else if (parentWidget())
        show();
    changed();
}

QString ThinkingStatus::statistics() const
{
    const qint64 age = m_services.clock.now() - startedAt();
    return thinking::statistics(m_status.statusSteps(), thinking::secondsClock(age));
}

qint64 ThinkingStatus::startedAt() const
{
    // The fixed start is set when the view is made, should the record not know one yet.
    return m_services.clock.startedAt().value_or(*m_services.clock.startedAtMs);
}

void ThinkingStatus::changed()
{
    const QString label = m_status.label();
    // Only a different label restarts the fade; the previous label becomes the one fading out.
    if (label != m_shownLabel) {
        m_fadingLabel = m_shownLabel;
        m_shownLabel = label;
        m_fade->stop();
        m_fade->start();
    }
    setAccessibleName(label);
    setAccessibleDescription(statistics());
    // The label, detail or tail may have changed, so the cached height for the last width is
    // dropped.
    m_cachedWidth = -1;
    updateGeometry();
    syncTimer();
    update();
}

void ThinkingStatus::syncTimer()
{
    // The 50 ms spinner frames run only while the status is live and visible; showEvent and
    // hideEvent call this as well.
    if (m_live && isVisible())
        m_tick.start();
    else
        m_tick.stop();
}

void ThinkingStatus::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    syncTimer();
}

void ThinkingStatus::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    syncTimer();
}

int ThinkingStatus::heightForWidth(int width) const
{
    // A status that is not live takes no height at all.
    if (!m_live)
        return 0;
    // Measured heights are cached per width until changed() clears the cache.
    if (width == m_cachedWidth)
        return m_cachedHeight;
    // The text column is the width minus both paddings, the spinner and a 10 px gap: 420 gives 420
    // - 24 - 14 - 10 = 372.
    const int inner = width - 2 * kPad - kSpinner - 10;
    int h = kPad + QFontMetrics(labelFont()).height();
    if (!detail().isEmpty())
        h += 4 + QFontMetrics(codeSmall()).height();
    if (const QString t = tail(); !t.isEmpty())
        h += 4 + wrappedHeight(theme::current().font(TextRole::BodyMedium), t, inner);
    h += kPad;
    m_cachedWidth = width;
    m_cachedHeight = h;
    return h;
}

QSize ThinkingStatus::sizeHint() const
{
    return {420, heightForWidth(420)};
}

void ThinkingStatus::paintEvent(QPaintEvent *)
{
    if (!m_live)
        return;
    const ThemeData &t = theme::current();
    const BXColors &bx = theme::bx();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setLayoutDirection(layoutDirection());
    // visual mirrors each left-to-right rectangle for right-to-left layouts.
    auto visual = [&](const QRect &r) { return QStyle::visualRect(layoutDirection(), rect(), r); };
    p.setPen(QPen(bx.border, 1));
    p.setBrush(bx.hover);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

    const QFont lf = labelFont();
    const int lineH = QFontMetrics(lf).height();
    run_paint::paintSpinner(p, visual(QRect(kPad, kPad + (lineH - kSpinner) / 2, kSpinner, kSpinner)), bx.muted,
                            m_spin.elapsed());
    const int x = kPad + kSpinner + 10;
    const int inner = width() - x - kPad;
    const QString stats = statistics();
    const int statsW = QFontMetrics(codeSmall()).horizontalAdvance(stats);
    drawText(p, visual(QRect(width() - kPad - statsW, kPad, statsW + 1, lineH)), stats, codeSmall(), bx.muted, false);

    // The label gets the text column minus the statistics and a 12 px gap, and never less than 0.
    const int labelW = qMax(0, inner - statsW - 12);
    // Outside an animation the fade is 1, so only the current label is drawn, at full opacity.
    const double fade = m_fade->state() == QAbstractAnimation::Running ? m_fade->currentValue().toDouble() : 1.0;
    // During the fade the old label is drawn at 1 - fade beneath the new label at fade, so the two
    // cross over.
    if (fade < 1.0 && !m_fadingLabel.isEmpty()) {
        p.setOpacity(1.0 - fade);
        drawText(p, visual(QRect(x, kPad, labelW, lineH)), elided(lf, m_fadingLabel, labelW), lf, t.text, false);
    }
    p.setOpacity(fade);
    drawText(p, visual(QRect(x, kPad, labelW, lineH)), elided(lf, m_shownLabel, labelW), lf, t.text, false);
    p.setOpacity(1.0);

    int y = kPad + lineH;
    if (const QString d = detail(); !d.isEmpty()) {
        const int h = QFontMetrics(codeSmall()).height();
        drawText(p, visual(QRect(x, y + 4, inner, h)), elided(codeSmall(), d, inner), codeSmall(), bx.muted, false);
        y += 4 + h;
    }
    if (const QString tl = tail(); !tl.isEmpty()) {
        const QFont bf = t.font(TextRole::BodyMedium);
        drawText(p, visual(QRect(x, y + 4, inner, wrappedHeight(bf, tl, inner))), tl, bf, t.text, true);
    }
}

// ---- LiveFooter ----

LiveFooter::LiveFooter(LiveServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)),
      m_ticker(m_services.clock.lastEventAt().value_or(m_services.clock.now()))
{
    setObjectName(QStringLiteral("liveFooter"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    if (!m_services.clock.startedAtMs)
        m_services.clock.startedAtMs = m_services.clock.now();
    // tickMs and probeMs come from the services; the probe timer starts only on a startProbes
    // action or on showEvent.
    m_tick.setInterval(m_services.tickMs);
    connect(&m_tick, &QTimer::timeout, this, &LiveFooter::tick);
    m_probe.setInterval(m_services.probeMs);
    // Each probe is tagged with the generation current at its start, so a later bump of the
    // generation voids it.
    connect(&m_probe, &QTimer::timeout, this, [this] { async::spawn(probeOnce(m_generation)); });
    m_spinTimer.setInterval(kSpinFrameMs);
    connect(&m_spinTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    m_spin.start();
    setAccessibleName(L10nX::tr(QStringLiteral("thinking")));
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] {
        setAccessibleName(L10nX::tr(QStringLiteral("thinking")));
        update();
    });
}

void LiveFooter::setProgress(qsizetype events, qsizetype steps)
{
    m_events = events;
    m_steps = steps;
    setAccessibleDescription(statistics());
    update();
}

QString LiveFooter::statistics() const
{
    const qint64 age = m_services.clock.now() - startedAt();
    return thinking::statistics(m_steps, thinking::minutesClock(age));
}

qint64 LiveFooter::startedAt() const
{
    return m_services.clock.startedAt().value_or(*m_services.clock.startedAtMs);
}

std::optional<thinking::FooterNotice> LiveFooter::notice() const
{
    if (!m_ticker.quiet())
        return std::nullopt;
    // A notice exists only during a quiet spell, and it is chosen from the last probe answer and
    // the time since the ticker's last change.
    return thinking::footerNotice(m_activity, m_services.clock.now() - m_ticker.lastChange());
}

void LiveFooter::tick()
{
    // An unset toolsRunning counts as no tools running.
    const bool tools = m_services.toolsRunning && m_services.toolsRunning();
    // The height before the tick is kept so that updateGeometry is called only when a notice
    // appears, disappears or rewraps.
    const int before = heightForWidth(width());
    // The record's latest event counts too: a new run of it (with as many events as the last had,
    // or none yet) is no quiet spell.
    if (const std::optional<qint64> last = m_services.clock.lastEventAt())
        m_ticker.noteChange(*last);
    switch (m_ticker.tick(m_services.clock.now(), m_events, tools)) {
    // One probe is sent at once, then the timer repeats it every probeMs.
    case thinking::FooterTicker::Action::startProbes:
        async::spawn(probeOnce(m_generation));
        m_probe.start();
        break;
    case thinking::FooterTicker::Action::stopProbes:
        m_probe.stop();
        m_activity.reset();
        // Bumping the generation makes any probe still in flight discard its answer.
        ++m_generation;
        break;
    case thinking::FooterTicker::Action::none:
        break;
    }
    if (const std::optional<thinking::FooterNotice> n = notice())
        setAccessibleDescription(statistics() + QStringLiteral(" · ") + n->text);
    else
        setAccessibleDescription(statistics());
    if (heightForWidth(width()) != before)
        updateGeometry();
    update();
}

QCoro::Task<> LiveFooter::probeOnce(quint64 generation)
{
    if (!m_services.probeActivity)
        co_return;
    // The widget may be deleted while the probe is awaited; the QPointer detects that.
    QPointer<LiveFooter> self(this);
    auto work = m_services.probeActivity();
    Json answer = co_await std::move(work);
    // The answer is dropped if the widget is gone, if the probes were stopped or the widget hidden
    // since this probe started, or if the quiet spell has ended.
    if (!self || generation != m_generation || !m_ticker.quiet())
        co_return;
    m_activity = std::move(answer);
    // The notice's text depends on the answer, so the height may change.
    updateGeometry();
    update();
}

void LiveFooter::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_tick.start();
    m_spinTimer.start();
    // Quiet when hidden: a tick first tells whether it still is (the record's next run is not).
    if (m_ticker.quiet())
        tick();
    // Shown again while the run is still quiet: the probes go on.
    if (m_ticker.quiet() && !m_probe.isActive()) {
        async::spawn(probeOnce(m_generation));
        m_probe.start();
    }
}

void LiveFooter::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_tick.stop();
    m_spinTimer.stop();
    m_probe.stop();
    // Hiding also voids probes still in flight, so their answers cannot land while the footer is
    // hidden.
    ++m_generation;
}

int LiveFooter::heightForWidth(int width) const
{
    // The base height is one code-font line with 8 px above and below.
    int h = 8 + QFontMetrics(codeSmall()).height() + 8;
    if (const std::optional<thinking::FooterNotice> n = notice())
        h += wrappedHeight(theme::current().font(TextRole::BodySmall), n->text, width - 2 * kPad - 28) + 16 + 4;
    return h;
}

QSize LiveFooter::sizeHint() const
{
    return {420, heightForWidth(420)};
}

void LiveFooter::paintEvent(QPaintEvent *)
{
    const BXColors &bx = theme::bx();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setLayoutDirection(layoutDirection());
    auto visual = [&](const QRect &r) { return QStyle::visualRect(layoutDirection(), rect(), r); };
    const QFont code = codeSmall();
    const int lineH = QFontMetrics(code).height();
    // The 12 px spinner is vertically centred on the statistics line, 2 px from the start edge.
    run_paint::paintSpinner(p, visual(QRect(2, 8 + (lineH - 12) / 2, 12, 12)), bx.muted, m_spin.elapsed());
    const QString stats = statistics();
    const int statsW = QFontMetrics(code).horizontalAdvance(stats);
    drawText(p, visual(QRect(width() - statsW - 2, 8, statsW + 1, lineH)), stats, code, bx.muted, false);
    const QFont sf = theme::current().font(TextRole::BodySmall);
    const QString word = thinking::withEllipsis(L10nX::tr(QStringLiteral("thinking")));
    // The word starts at 22 px and gets the width minus the statistics and 34 px (that start plus
    // a 12 px gap).
    drawText(p, visual(QRect(22, 8, qMax(0, width() - statsW - 34), lineH)), word, sf, bx.muted, false);

    const std::optional<thinking::FooterNotice> n = notice();
    if (!n)
        return;
    const int top = 8 + lineH + 8;
    // The box stops 4 px short of the bottom, matching the 4 px heightForWidth adds.
    const QRect box = visual(QRect(0, top, width(), height() - top - 4));
    const bool dark = theme::current().isDark();
    const QColor amber = dark ? QColor(0xFD, 0xE6, 0x8A) : QColor(0xB4, 0x53, 0x09);
    // A processing notice gets a neutral card, the Thinking glyph and muted text; any other notice
    // gets an amber tint, the Clock glyph and amber text, with a lighter amber on dark themes.
    if (n->processing) {
        p.setPen(QPen(bx.border, 1));
        p.setBrush(bx.hover);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(run_paint::withAlpha(QColor(0xF5, 0x9E, 0x0B), 0.10));
    }
    p.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const QRect icon = visual(QRect(kPad, top + 8, 16, 16));
    glyphs::paint(p, n->processing ? Glyph::Thinking : Glyph::Clock, icon,
                  n->processing ? run_paint::brandAccent() : amber);
    const int x = kPad + 16 + 12;
    const int inner = width() - x - kPad;
    drawText(p, visual(QRect(x, top + 8, inner, wrappedHeight(sf, n->text, inner))), n->text, sf,
             n->processing ? bx.muted : amber, true);
}

#include "moc_live_status.cpp"
