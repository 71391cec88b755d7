/*
 * Shows one chat thread in a scroll area that paints its messages itself from cached row layouts
 * instead of keeping a widget per message. Only the last few rows (run trace, stopped marker,
 * approval card) are real widgets, and the message under the mouse or the current one gets "live"
 * widgets (selectable text, image buttons, a copy button) placed over its painted form. New
 * messages flow from setThread, where a long new answer may be held while its markdown is built in
 * time slices, through the model's signals into m_rows. From there a 16 ms frame timer coalesces
 * the work into one layOut, which syncs widgets, rebuilds the prefix sums of row tops, measures
 * the rows in view, places widgets and repaints from the first changed row. Row heights are
 * estimates until measured, m_topsValid and m_repaintFrom record how far those sums and the
 * painting are still good, and FollowScroll decides whether the view keeps to the end as content
 * grows.
 */
#include "ui/chat/thread_view.h"

#include "chat/chat_run.h"
#include "chat/chat_thread.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/text_util.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/thread_accessibility.h"
#include "ui/kit/accessibility.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"

#include <QAccessibleEvent>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolButton>

#include <algorithm>
#include <limits>

using chat_thread::RowKind;
using thread_row_paint::RowLayout;

namespace {

// Horizontal gap on each side of the message column: columnWidth subtracts it twice, and markRect
// lets the focus ring reach half of it past the column's edges.
constexpr int kSideMargin = 16;

} // namespace

// ---------------------------------------------------------------------------------------------
// The view

ThreadView::ThreadView(QWidget *parent)
    : QAbstractScrollArea(parent), m_model(new ThreadModel(this)), m_selection(new QItemSelectionModel(m_model, this)),
      m_follow(new FollowScroll(this)), m_layouts(400), m_thumbs(200),
      m_filler(
          TimeSlicer::Budget{thread_row_paint::kFillUnits, MarkdownSlicer::sliceMs, 4},
          [this](qsizetype units, qreal) { return fillSlice(units); }, [](TimeSlicer::Outcome) {})
{
    // m_layouts and m_thumbs are caches whose capacity is a count, since every insert uses the
    // default cost of one; m_filler runs fillSlice in time slices to finish partly built layouts
    // and ignores the outcome it reports at the end.
    m_filler.setObjectName(QStringLiteral("threadFill"));
    setObjectName(QStringLiteral("threadView"));
    viewport()->setObjectName(QStringLiteral("threadViewport"));
    thread_accessibility::markViewport(viewport());
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(40);

    // Model signals keep m_rows in step with the model row for row: a reset rebuilds it, inserts
    // and removes splice it, and data changes mark tops and painting stale from the changed row.
    connect(m_model, &QAbstractItemModel::modelReset, this, &ThreadView::onReset);
    connect(m_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { onInserted(first, last); });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first, int last) { onRemoved(first, last); });
    connect(m_model, &QAbstractItemModel::dataChanged, this, &ThreadView::onChanged);
    connect(m_selection, &QItemSelectionModel::currentChanged, this, &ThreadView::onCurrentChanged);
    // Opening or closing the trace changes the trace widget's height, so the widget rows are
    // measured again at the next frame.
    connect(m_model, &ThreadModel::traceOpenChanged, this, [this] {
        m_widgetsDirty = true;
        scheduleLayout();
    });

    // While the glide animation runs it owns the bar's value; setting the new maximum here would
    // make it jump back and forth.
    QScrollBar *bar = verticalScrollBar();
    // Scroll moves reach the follow logic in scrollContentsBy, before the rows they bring into
    // view are measured.
    // Content growth leaves the offset alone; while following, the view moves to the new end.
    connect(bar, &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (m_follow->onRangeChanged() && !(m_scrollAnim && m_scrollAnim->state() == QAbstractAnimation::Running))
            verticalScrollBar()->setValue(max);
    });

    // The jump button floats over the viewport and is shown only while the view is not following
    // the end; a click forces following back on.
    m_jump = new QToolButton(this);
    m_jump->setObjectName(QStringLiteral("jumpToLatest"));
    m_jump->setIcon(glyphs::icon(Glyph::ArrowDown, theme::seedColor(), 18));
    m_jump->setIconSize(QSize(18, 18));
    m_jump->setFixedSize(40, 40);
    m_jump->setFocusPolicy(Qt::StrongFocus);
    m_jump->hide();
    connect(m_jump, &QToolButton::clicked, this, [this] { scrollToEnd(true); });
    connect(m_follow, &FollowScroll::followingChanged, this, [this](bool following) {
        // A user who scrolls up during the glide to the end stops it: its next steps would carry
        // the view back near the end, where following takes hold again.
        if (!following && m_scrollAnim)
            m_scrollAnim->stop();
        // Placed again on every change so it sits at the viewport's current bottom centre.
        m_jump->setVisible(!following);
        placeJump();
    });

    // lookKey includes the language, so the next layout also rebuilds message layouts; this
    // handler refreshes what carries translated text but is not keyed by look: the copy button
    // image, the trace and the stopped marker.
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] {
        m_copyPixmap = QPixmap();
        if (m_trace)
            m_trace->retranslate();
        if (m_stopped) {
            const ThreadModel::Stopped s = m_model->stopped();
            m_stopped->setState(s.prompt, s.canRunAgain);
        }
        scheduleLayout();
    });

    // A single-shot timer of about one frame: scheduleLayout starts it only when idle, so any
    // number of requests within 16 ms lead to one layOut.
    m_frame.setObjectName(QStringLiteral("threadFrame"));
    m_frame.setSingleShot(true);
    m_frame.setInterval(16);
    connect(&m_frame, &QTimer::timeout, this, &ThreadView::layOut);
    // When the slicer has built the whole held answer, the thread that waited for it is applied.
    connect(&m_slicer, &MarkdownSlicer::finished, this, &ThreadView::releaseHeld);
}

// Live widgets are handed to deleteLater, and every registered accessible interface for the rows
// is deleted.
ThreadView::~ThreadView()
{
    detachLive();
    dropAccessItems(0);
}

void ThreadView::setThread(const QString &chatId, const QList<ChatMessage> &messages, const ChatRun *run, bool showLogs,
                           const std::optional<QString> &workspace)
{
    // A long answer that joins the shown thread is held back while its markdown document is built
    // in slices; a newer call replaces the held thread, so only the latest messages are applied.
    if (holdForAnswer(chatId, messages)) {
        m_held = HeldThread{chatId, messages, run, showLogs, workspace};
        return;
    }
    applyThread(chatId, messages, run, showLogs, workspace);
    // A scroll to the end that waited for a held answer is made for what is shown instead.
    if (std::exchange(m_scrollAfterHeld, false))
        scrollToEnd();
}

// Decides whether to hold. Example: the model shows 3 messages, the new list has 4, the last is
// not the user's and its text is longer than one slice, and no layout for it is cached at this
// width and look, so it is held.
bool ThreadView::holdForAnswer(const QString &chatId, const QList<ChatMessage> &messages)
{
    // Only an answer that joins the thread shown, at its end, and takes more than a slice.
    const bool joins = isVisible() && chatId == m_model->chatId() && !messages.isEmpty()
                       && messages.size() > m_model->messages().size() && messages.last().role != QLatin1String("user")
                       && messages.constLast().content.size() > MarkdownSlicer::sliceUnits;
    // The key is 0 when the answer does not join, and then the cache is not consulted.
    const int width = columnWidth();
    const quint64 look = lookKey();
    const quint64 key = joins ? m_model->keyOf(messages.last()) : 0;
    // Uses the same hash as layoutFor, so a cached layout means the row can be painted at once and
    // nothing needs holding.
    if (!joins || m_layouts.contains(qHashMulti(0, key, width, look))) {
        // Not holding also ends any earlier hold, discarding its staged document.
        dropHeld();
        return false;
    }
    // A streaming answer keeps its message key, so while width and look stay the same the staged
    // document is kept and handed to the slicer again with the longer content; any other change
    // starts a new document.
    if (!m_staged || m_stagedKey != key || m_stagedWidth != width || m_stagedLook != look) {
        m_staged = std::make_unique<MarkdownDocument>(thread_row_paint::threadMarkdown());
        m_staged->setTextWidth(width);
        m_stagedKey = key;
        m_stagedWidth = width;
        m_stagedLook = look;
    }
    m_slicer.start(m_staged.get(), messages.constLast().content);
    return true;
}

// Runs when the slicer finishes and from layoutNow; with nothing held it does nothing.
void ThreadView::releaseHeld()
{
    if (!m_held)
        return;
    // m_held is cleared before the thread is applied, so a second call while this one runs finds
    // nothing held.
    const HeldThread held = *std::exchange(m_held, std::nullopt);
    // The answer's row takes that document; after a change of width or look it builds its own.
    m_slicer.finish();
    applyThread(held.chatId, held.messages, held.run, held.showLogs, held.workspace);
    // A scroll to the end that waited for the answer: laying out now lets the bar's maximum
    // include the answer before the glide starts.
    if (m_scrollAfterHeld) {
        m_scrollAfterHeld = false;
        layOut();
        if (m_follow->following())
            animateToEnd();
    }
}

// The slicer is stopped before the staged document it was given a pointer to is released.
void ThreadView::dropHeld()
{
    m_held.reset();
    m_slicer.stop();
    m_staged.reset();
}

// Records the run, log flag and workspace used by the row widgets and links, then replaces the
// model's thread.
void ThreadView::applyThread(const QString &chatId, const QList<ChatMessage> &messages, const ChatRun *run,
                             bool showLogs, const std::optional<QString> &workspace)
{
    m_run = run;
    m_showLogs = showLogs;
    m_workspace = workspace;
    // Compared before the model takes the new chat id.
    const bool sameChat = chatId == m_model->chatId();
    if (!sameChat)
        detachLive();
    // An answer ends when its run stops being live or, for a run quicker than a frame, when it
    // joins the conversation.
    const bool live = run && run->live();
    // Compared against the messages the model still holds, so a run that ended between two frames
    // is caught. Example: the model has 4, the new list has 5 ending in the agent's message, so
    // answered is true.
    const bool answered = messages.size() > m_model->messages().size() && !messages.isEmpty()
                          && messages.last().role != QLatin1String("user");
    // Only within the same chat: opening another chat with a finished answer announces nothing.
    const bool ended = sameChat && ((m_runLive && !live) || answered);
    m_runLive = live;
    // The announced key belongs to the previous chat.
    if (!sameChat)
        m_announced = 0;
    m_model->setThread(chatId, messages, run);
    // Called after the model holds the new rows, so the last message row is the answer.
    if (ended)
        announceAnswerEnd();
    // The trace's child follows the run itself: it hears of the events through its own refresh.
    if (m_trace && m_trace->child()) {
        QWidget *child = m_trace->child();
        // The child's type is not known here, so its refresh slot is looked up and called by name,
        // only when it exists.
        if (child->metaObject()->indexOfMethod("refresh()") >= 0)
            QMetaObject::invokeMethod(child, "refresh");
    }
    scheduleLayout();
}

// m_layoutPending also tells scrollContentsBy that a layout is coming, so it skips its own
// measuring.
void ThreadView::scheduleLayout()
{
    m_layoutPending = true;
    if (!m_frame.isActive())
        m_frame.start();
}

// FollowScroll decides whether this request may move the view; force is used by the jump button
// and on reset.
void ThreadView::scrollToEnd(bool force)
{
    if (!m_follow->scrollToEnd(force))
        return;
    // After the next frame, so that what it adds is included.
    QTimer::singleShot(16, this, [this] {
        if (m_held) {
            m_scrollAfterHeld = true; // once the answer is shown
            return;
        }
        layOut();
        // A user scroll during the wait may have turned following off.
        if (m_follow->following())
            animateToEnd();
    });
}

// One animation object is made on first use and reused: 200 ms with an easing that slows near the
// end.
void ThreadView::animateToEnd()
{
    if (!m_scrollAnim) {
        m_scrollAnim = new QPropertyAnimation(verticalScrollBar(), "value", this);
        m_scrollAnim->setDuration(200);
        m_scrollAnim->setEasingCurve(QEasingCurve::OutCubic);
        // The end value is fixed when the glide starts; if content grew meanwhile and the view
        // still follows, it snaps to the current maximum.
        connect(m_scrollAnim, &QPropertyAnimation::finished, this, [this] {
            if (m_follow->following())
                verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        });
    }
    // Stopped and restarted so a glide already running continues from the present value to the
    // present end.
    m_scrollAnim->stop();
    m_scrollAnim->setStartValue(verticalScrollBar()->value());
    m_scrollAnim->setEndValue(verticalScrollBar()->maximum());
    m_scrollAnim->start();
}

// ---- rows ----

ThreadView::RowInfo ThreadView::infoFor(int row) const
{
    // Collects what the height estimate needs; widget rows have no message and keep the default
    // info, with no measured height. Example: "a\nb" gives 3 characters and 2 lines; blank content
    // counts as no text at all.
    RowInfo info;
    if (const ChatMessage *m = m_model->message(row)) {
        info.user = m->role == QLatin1String("user");
        info.chars = int(m->content.size());
        info.lines = int(m->content.count(QLatin1Char('\n'))) + 1;
        info.images = m->images ? int(m->images->size()) : 0;
        if (thread_row_paint::blank(m->content))
            info.chars = info.lines = 0;
    }
    return info;
}

// A measured height when there is one, otherwise an estimate from the counts at the current column
// width; measureVisible replaces estimates for rows that come into view.
int ThreadView::heightOf(int row) const
{
    const RowInfo &info = m_rows.at(row);
    return info.height >= 0
               ? info.height
               : thread_row_paint::estimatedHeight(info.chars, info.lines, info.images, info.user, columnWidth());
}

// m_tops holds prefix sums, one entry more than rows: m_tops[i] is the top of row i and the last
// entry the total. Example: heights 50, 30, 80 give 0, 50, 80, 160. Entries before from are kept
// as they are.
void ThreadView::updateTops(int from)
{
    const int n = int(m_rows.size());
    // Resizing keeps the valid prefix.
    m_tops.resize(n + 1);
    if (from <= 0) {
        m_tops[0] = 0;
        from = 0;
    }
    for (int i = from; i < n; ++i)
        m_tops[i + 1] = m_tops[i] + heightOf(i);
    m_topsValid = n;
}

// Both marks only ever move down through qMin, so several changes within a frame keep the earliest
// row; the widget rows are also measured again at the next sync.
void ThreadView::invalidateFrom(int row)
{
    m_widgetsDirty = true;
    m_topsValid = qMin(m_topsValid, row);
    m_repaintFrom = qMin(m_repaintFrom, row);
}

// Every row is rebuilt from the model and starts with an estimated height.
void ThreadView::onReset()
{
    detachLive();
    dropAccessItems(0);
    m_rows.clear();
    const int n = m_model->rowCount();
    m_rows.reserve(n);
    for (int i = 0; i < n; ++i)
        m_rows.append(infoFor(i));
    invalidateFrom(0);
    // Another chat opens at its newest message, following.
    m_follow->scrollToEnd(true);
    // layOut moves the bar to its maximum after the first measure, then measures the new end
    // again.
    m_openAtEnd = true;
    scheduleLayout();
}

void ThreadView::onInserted(int first, int last)
{
    // Rows from first on shift index, so a live row there would place its widgets over the wrong
    // message.
    if (m_liveRow >= first)
        detachLive();
    // Accessible items are keyed by row index, so all from first on would name the wrong rows.
    dropAccessItems(first);
    // The model already holds the new rows, so each info is read at its final index, in ascending
    // order.
    for (int i = first; i <= last; ++i)
        m_rows.insert(i, infoFor(i));
    invalidateFrom(first);
    scheduleLayout();
}

// The removed range is inclusive: rows 2 to 4 remove 3 entries.
void ThreadView::onRemoved(int first, int last)
{
    if (m_liveRow >= first)
        detachLive();
    dropAccessItems(first);
    m_rows.remove(first, last - first + 1);
    invalidateFrom(first);
    scheduleLayout();
}

// A message row keeps its recorded height here; only the tops and painting from it are marked
// stale.
void ThreadView::onChanged(const QModelIndex &from, const QModelIndex &to)
{
    // A widget row paints itself; its height is checked with the next layout.
    for (int r = from.row(); r <= to.row(); ++r) {
        if (m_model->message(r))
            invalidateFrom(r);
        else
            m_widgetsDirty = true;
    }
    scheduleLayout();
}

// Never negative: a 20 px wide viewport gives 20 - 32 = -12, clamped to 0.
int ThreadView::columnWidth() const
{
    return qMax(0, qMin(maxWidth, viewport()->width() - 2 * kSideMargin));
}

// Centres the column in the viewport.
int ThreadView::columnX() const
{
    return (viewport()->width() - columnWidth()) / 2;
}

// A change in dark mode, text colour, user bubble colour, language or body font changes this key,
// and with it every layout cache key and layOut's check for re-laying out.
quint64 ThreadView::lookKey() const
{
    const ThemeData &look = theme::current();
    return qHashMulti(0, look.isDark(), look.text.rgba(), look.bx.userBubble.rgba(), L10nX::language(),
                      thread_row_paint::bodyFont().toString());
}

// Widget rows have no message and so no layout. A layout is cached per message key, column width
// and look, so the same message at another width gets its own entry.
std::shared_ptr<RowLayout> ThreadView::layoutFor(int row)
{
    const ChatMessage *m = m_model->message(row);
    if (!m)
        return nullptr;
    const int width = columnWidth();
    const quint64 key = qHashMulti(0, m_model->key(row), width, lookKey());
    // A cache hit with filled >= 0 was only partly built; it is queued again, since fillSlice
    // drops fills made for another width or look.
    if (std::shared_ptr<RowLayout> *hit = m_layouts.object(key)) {
        // One begun at this width and look earlier, set aside while they differed, goes on.
        if ((*hit)->filled >= 0)
            fillLater(m_model->key(row), width, *hit);
        return *hit;
    }
    // The document built by the slicer for a held answer is taken only when it was made for this
    // message, width and look; otherwise buildLayout makes its own.
    std::unique_ptr<MarkdownDocument> staged;
    if (m_staged && m_stagedKey == m_model->key(row) && m_stagedWidth == width && m_stagedLook == lookKey())
        staged = std::move(m_staged);
    // The copy button's size is passed so the layout can reserve space for it.
    auto built = thread_row_paint::buildLayout(*m, width, copyPixmap().deviceIndependentSize().toSize(),
                                               std::move(staged));
    // The cache owns a heap shared_ptr; the copy returned keeps the layout alive even if the cache
    // evicts it.
    m_layouts.insert(key, new std::shared_ptr<RowLayout>(built));
    // Keys are also listed per chat so forgetGoneChats can drop a deleted chat's layouts.
    QList<quint64> &keys = m_layoutKeysByChat[m_model->chatId()];
    keys.append(key);
    // Keys the cache let go of are dropped from time to time, so the list stays its size.
    if (keys.size() > 2 * m_layouts.maxCost())
        keys.removeIf([this](quint64 k) { return !m_layouts.contains(k); });
    if (built->filled >= 0)
        fillLater(m_model->key(row), width, built);
    return built;
}

// A layout already queued is not queued twice; the fill remembers the width and look it was made
// for.
void ThreadView::fillLater(quint64 message, int width, const std::shared_ptr<RowLayout> &layout)
{
    for (const Fill &fill : std::as_const(m_fills))
        if (fill.layout.lock() == layout)
            return;
    // The rest comes in slices, after this frame is painted.
    m_fills.append(Fill{message, width, lookKey(), layout});
    // The slicer is started only when idle; a running one picks the new fill up from the queue.
    if (!m_filler.active())
        m_filler.startAfresh();
}

// Drops cached layouts of chats that exist no more; the shown chat is always kept, whatever exists
// says.
void ThreadView::forgetGoneChats(const std::function<bool(const QString &chatId)> &exists)
{
    for (auto it = m_layoutKeysByChat.begin(); it != m_layoutKeysByChat.end();) {
        if (it.key() == m_model->chatId() || exists(it.key())) {
            ++it;
            continue;
        }
        for (quint64 key : std::as_const(it.value()))
            m_layouts.remove(key);
        // erase returns the next entry, so the loop goes on without skipping.
        it = m_layoutKeysByChat.erase(it);
    }
}

// Finishes at most one layout slice per call within the given units; stale fills ahead of it are
// discarded in the same call.
TimeSlicer::Outcome ThreadView::fillSlice(qsizetype units)
{
    const int width = columnWidth();
    const quint64 look = lookKey();
    while (!m_fills.isEmpty()) {
        const Fill fill = m_fills.constFirst();
        const std::shared_ptr<RowLayout> layout = fill.layout.lock();
        // Gone from the cache, or made for another width or look: set aside until it is needed.
        if (!layout || layout->filled < 0 || fill.width != width || fill.look != look) {
            m_fills.removeFirst();
            continue;
        }
        // True when the layout is complete; a partial one stays at the front for the next slice.
        const bool whole = thread_row_paint::fillLayout(*layout, units);
        if (whole)
            m_fills.removeFirst();
        // The row holding that message is found by key, since rows may have moved since the fill
        // was queued.
        for (int r = 0; r < m_rows.size(); ++r) {
            if (m_model->message(r) && m_model->key(r) == fill.message) {
                // A row measured already takes the new height and is painted again.
                if (m_rows[r].height >= 0) {
                    m_rows[r].height = layout->height;
                    invalidateFrom(r);
                }
                break;
            }
        }
        scheduleLayout();
        // Last when the queue is empty after this slice, so the slicer can stop; More asks for
        // another slice.
        return m_fills.isEmpty() ? TimeSlicer::Outcome::Last : TimeSlicer::Outcome::More;
    }
    // Idle: every queued fill was stale, or nothing was queued.
    return TimeSlicer::Outcome::Idle;
}

QPixmap ThreadView::copyPixmap()
{
    // The copy button drawn once per look from a real one, so painted rows match the live row.
    const quint64 look = lookKey();
    if (m_copyPixmap.isNull() || m_copyLook != look) {
        // A temporary button, deleted at the end of this block.
        std::unique_ptr<QToolButton> b(thread_row_widgets::copyButton(QString(), nullptr));
        // Lets the button be grabbed without it ever appearing on screen.
        b->setAttribute(Qt::WA_DontShowOnScreen);
        b->setLayoutDirection(layoutDirection());
        // Sized once before polishing and again after, since the style applied by polishing can
        // change the size hint.
        b->resize(b->sizeHint());
        b->ensurePolished();
        b->resize(b->sizeHint());
        m_copyPixmap = b->grab();
        m_copyLook = look;
    }
    return m_copyPixmap;
}

// Replaces estimates with measured heights for the rows in view plus 200 px below. Measuring
// changes heights, which moves rows into or out of view, so it repeats until nothing changes, for
// at most 6 passes.
void ThreadView::measureVisible()
{
    for (int pass = 0; pass < 6; ++pass) {
        if (m_topsValid < m_rows.size() || m_tops.size() != m_rows.size() + 1)
            updateTops(m_topsValid);
        const int n = int(m_rows.size());
        const int top = verticalScrollBar()->value();
        const int bottom = top + viewport()->height() + 200;
        // The first row at the viewport top, clamped into range.
        const int first = qBound(0, rowAt(0), qMax(0, n - 1));
        // How far the view top sits into its first row. Example: value 1250 with that row's top at
        // 1200 gives 50, restored after the range changes.
        const int anchorOffset = n > 0 ? top - m_tops[first] : 0;
        bool changed = false;
        for (int r = first; r < n && m_tops[r] < bottom; ++r) {
            if (m_rows[r].height >= 0 || !m_model->message(r))
                continue;
            const std::shared_ptr<RowLayout> layout = layoutFor(r);
            // A row without a layout counts as zero height.
            m_rows[r].height = layout ? layout->height : 0;
            invalidateFrom(r);
            changed = true;
        }
        // Following: the rows at the end count, so make sure the last screenful is exact too.
        if (!changed && m_follow->following() && n > 0) {
            // Walks back from the last row until a screenful plus 200 px is covered, measuring any
            // estimate on the way.
            int r = n - 1;
            int acc = 0;
            while (r >= 0 && acc < viewport()->height() + 200) {
                if (m_rows[r].height < 0 && m_model->message(r)) {
                    m_rows[r].height = layoutFor(r)->height;
                    invalidateFrom(r);
                    changed = true;
                }
                acc += heightOf(r);
                --r;
            }
        }
        if (!changed)
            break;
        updateTops(m_topsValid);
        const int total = m_tops.isEmpty() ? 0 : m_tops.last();
        // The range is set at once so the scroll value below is not clamped against the old total.
        verticalScrollBar()->setRange(0, qMax(0, total - viewport()->height()));
        // When following, the range change moves the view to the end through the rangeChanged
        // handler; otherwise the first row stays put.
        if (!m_follow->following() && n > 0)
            verticalScrollBar()->setValue(m_tops[first] + anchorOffset);
    }
}

// Builds the rest of a held answer at once, then lays out without waiting for the frame.
void ThreadView::layoutNow()
{
    // Asked for now: the rest of a held answer is built at once.
    releaseHeld();
    layOut();
}

void ThreadView::layOut()
{
    // Stopping the timer keeps a frame already scheduled from laying out again right after.
    m_frame.stop();
    m_layoutPending = false;
    const int width = columnWidth();
    const quint64 look = lookKey();
    // Widget rows are measured again by syncWidgets, since invalidateFrom marks them dirty.
    if (width != m_laidWidth || look != m_laidLook) {
        // Another width, theme or language: every message is laid out afresh when seen.
        for (int i = 0; i < m_rows.size(); ++i)
            if (m_model->message(i))
                m_rows[i].height = -1;
        m_laidWidth = width;
        m_laidLook = look;
        invalidateFrom(0);
        // The live widgets were placed from the old layouts.
        if (m_liveRow >= 0)
            detachLive();
    }
    // Widget heights feed the tops, so they are synced first.
    syncWidgets();
    orderFocus();
    // Clamped to the row count in case rows were removed since the mark was set.
    updateTops(qMin(m_topsValid, int(m_rows.size())));
    const int total = m_tops.last();
    QScrollBar *bar = verticalScrollBar();
    // Page Up and Page Down move one viewport height.
    bar->setPageStep(viewport()->height());
    bar->setRange(0, qMax(0, total - viewport()->height()));
    measureVisible();
    // Opening a chat: after the first measure the bar goes to its maximum, and the rows now in
    // view at the end are measured too.
    if (m_openAtEnd) {
        m_openAtEnd = false;
        bar->setValue(bar->maximum());
        measureVisible();
    }
    placeWidgets();
    // Only what moved or changed is painted again: while a run streams, the rows below its trace.
    if (m_repaintFrom != std::numeric_limits<int>::max()) {
        // Paints from the top of the first changed row down to the viewport's bottom. Example: row
        // 5 at top 900 with value 700 repaints from y = 200; an index equal to the row count gives
        // the total, below all rows.
        const int top = m_tops[qBound(0, m_repaintFrom, int(m_rows.size()))] - bar->value();
        viewport()->update(QRect(0, qMax(0, top), viewport()->width(), viewport()->height()));
    }
    // The sentinel means nothing to repaint at the next layout.
    m_repaintFrom = std::numeric_limits<int>::max();
}

// Makes or reuses the one widget for each widget-row kind, parented to the viewport, and passes it
// the model's current state; message rows get none.
QWidget *ThreadView::makeRowWidget(int row)
{
    switch (m_model->row(row).kind) {
    case RowKind::runTrace: {
        if (!m_trace) {
            m_trace = new RunTrace(viewport());
            connect(m_trace, &RunTrace::toggled, m_model, &ThreadModel::toggleTrace);
            // The filter lets the trace's layout requests reach eventFilter.
            m_trace->installEventFilter(this);
            // Clearing the run builds the child below on first use.
            m_traceRun = nullptr;
        }
        // The child is made again when the run or the log flag changed, or when none exists but a
        // factory is set.
        if (m_traceRun != m_run || m_traceLogs != m_showLogs || (!m_trace->child() && m_traceFactory)) {
            m_traceRun = m_run;
            m_traceLogs = m_showLogs;
            // No factory or no run leaves the trace without a child.
            m_trace->setChild(m_traceFactory && m_run ? m_traceFactory(m_run, m_showLogs, m_trace) : nullptr);
            if (QWidget *child = m_trace->child())
                child->installEventFilter(this);
        }
        const ThreadModel::Trace t = m_model->trace();
        m_trace->setState(t.live, t.steps, m_model->traceOpen());
        return m_trace;
    }
    case RowKind::stopped: {
        if (!m_stopped) {
            m_stopped = new StoppedMarker(viewport());
            // The marker's run-again request is passed on as this view's signal.
            connect(m_stopped, &StoppedMarker::runAgain, this, &ThreadView::runAgainRequested);
            m_stopped->installEventFilter(this);
        }
        const ThreadModel::Stopped s = m_model->stopped();
        m_stopped->setState(s.prompt, s.canRunAgain);
        return m_stopped;
    }
    case RowKind::approval: {
        // An approval card belongs to one run; for another run the old card is deleted and the
        // factory asked again.
        if (!m_approval || m_approvalRun != m_run) {
            delete m_approval;
            m_approvalRun = m_run;
            m_approval = m_approvalFactory && m_run ? m_approvalFactory(m_run, viewport()) : nullptr;
            if (m_approval) {
                // Reparented to the viewport so it is placed and filtered like the other row
                // widgets.
                m_approval->setParent(viewport());
                m_approval->installEventFilter(this);
            }
        }
        return m_approval;
    }
    case RowKind::message:
        break;
    }
    return nullptr;
}

void ThreadView::syncWidgets()
{
    bool trace = false;
    bool stopped = false;
    bool approval = false;
    const int n = int(m_rows.size());
    const int width = columnWidth();
    // Only the last rows are widget rows.
    for (int r = n - 1; r >= 0 && r >= n - 4; --r) {
        const RowKind kind = m_model->row(r).kind;
        if (kind == RowKind::message)
            continue;
        // Records which kinds are present so widgets whose row is gone can be deleted below.
        trace = trace || kind == RowKind::runTrace;
        stopped = stopped || kind == RowKind::stopped;
        approval = approval || kind == RowKind::approval;
        // Made for every present kind on each sync, so the widget always has the model's current
        // state.
        QWidget *w = makeRowWidget(r);
        // Asking a widget for its height lays it out: only after it asked for a layout itself.
        if (!m_widgetsDirty && m_rows[r].height >= 0)
            continue;
        int h = 0;
        if (w) {
            // Activating the layout first makes the height query reflect the widget's present
            // contents.
            if (QLayout *l = w->layout())
                l->activate();
            h = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
        }
        // Only a real change of height invalidates the tops and painting from this row.
        if (h != m_rows[r].height) {
            m_rows[r].height = h;
            invalidateFrom(r);
        }
    }
    m_widgetsDirty = false;
    // A widget whose kind no longer appears among the last rows is deleted, and the run it was
    // built for is forgotten so a later one builds afresh.
    if (!trace && m_trace) {
        delete m_trace;
        m_traceRun = nullptr;
    }
    if (!stopped && m_stopped)
        delete m_stopped;
    if (!approval && m_approval) {
        delete m_approval;
        m_approvalRun = nullptr;
    }
}

// Looks a widget row up without making it; message rows and out-of-range rows give none.
QWidget *ThreadView::rowWidget(int row) const
{
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    switch (m_model->row(row).kind) {
    case RowKind::runTrace:
        return m_trace;
    case RowKind::stopped:
        return m_stopped;
    case RowKind::approval:
        return m_approval;
    case RowKind::message:
        break;
    }
    return nullptr;
}

// Widget rows are placed at their tops less the scroll value, at the column's width and their
// measured height.
void ThreadView::placeWidgets()
{
    const int n = int(m_rows.size());
    for (int r = n - 1; r >= 0 && r >= n - 4; --r) {
        if (QWidget *w = rowWidget(r)) {
            w->setGeometry(QRect(columnX(), m_tops[r] - verticalScrollBar()->value(), columnWidth(), m_rows[r].height));
            w->show();
        }
    }
    // The live text goes over the painted text; a control named copyAnswer goes over the copy
    // rect, and every other control takes the next image rect, in the order attachLive appended
    // them.
    if (m_liveRow >= 0 && m_liveLayout) {
        if (m_liveText)
            m_liveText->setGeometry(toViewport(m_liveRow, m_liveLayout->text));
        int image = 0;
        for (const QPointer<QWidget> &c : std::as_const(m_liveControls)) {
            if (!c)
                continue;
            if (c->objectName() == QLatin1String("copyAnswer"))
                c->setGeometry(toViewport(m_liveRow, m_liveLayout->copy));
            else if (image < m_liveLayout->images.size())
                c->setGeometry(toViewport(m_liveRow, m_liveLayout->images.at(image++)));
        }
    }
    placeJump();
}

// Texts are set on every call, so a language change reaches them. The button sits centred 12 px
// above the viewport's bottom.
void ThreadView::placeJump()
{
    setAccessibleName(L10nX::tr(QStringLiteral("thread_label")));
    const QRect vp = viewport()->geometry();
    m_jump->move(vp.center().x() - m_jump->width() / 2, vp.bottom() - m_jump->height() - 12);
    const ThemeData &look = theme::current();
    m_jump->setToolTip(L10nX::tr(QStringLiteral("jump_to_latest")));
    m_jump->setAccessibleName(L10nX::tr(QStringLiteral("jump_to_latest")));
    const QString sheet = (QStringLiteral("QToolButton { background: %1; border: 1px solid %2; border-radius: 20px; }"
                                          " QToolButton:focus { border-color: %3; }")
                               .arg(theme::cssColor(look.scheme.surface), theme::cssColor(look.bx.border),
                                    theme::cssColor(theme::seedColor())));
    // Compared first, so an unchanged sheet is not applied again on every placement.
    if (m_jump->styleSheet() != sheet)
        m_jump->setStyleSheet(sheet);
    // Raised so it stays above the row and live widgets.
    m_jump->raise();
}

// In right-to-left layouts a column rect is flipped within the column's width.
QRect ThreadView::mirrored(const QRect &r) const
{
    return thread_row_paint::mirrored(r, columnWidth(), layoutDirection() == Qt::RightToLeft);
}

// Maps a column rect to viewport coordinates; a null rect or a row out of range gives an empty
// one. Example, left to right: (10, 20) in a column at x 100, row top 500, value 450 gives (110,
// 70).
QRect ThreadView::toViewport(int row, const QRect &inColumn) const
{
    if (inColumn.isNull() || row < 0 || row >= m_rows.size())
        return {};
    return mirrored(inColumn).translated(columnX(), m_tops[row] - verticalScrollBar()->value());
}

// Empty while the tops are out of step with the rows.
QRect ThreadView::rowRect(int row) const
{
    if (row < 0 || row >= m_rows.size() || m_tops.size() != m_rows.size() + 1)
        return {};
    return QRect(columnX(), m_tops[row] - verticalScrollBar()->value(), columnWidth(), heightOf(row));
}

// Finds the row under viewport y by binary search on the tops. Example: tops 0, 50, 80, 160 and y
// + value = 60: the first top above 60 is at index 2, so row 1. At 160 or more it gives -1; above
// 0 it gives row 0.
int ThreadView::rowAt(int y) const
{
    if (m_rows.isEmpty() || m_tops.size() != m_rows.size() + 1)
        return -1;
    const int at = y + verticalScrollBar()->value();
    const auto it = std::upper_bound(m_tops.cbegin(), m_tops.cend(), at);
    const int row = int(it - m_tops.cbegin()) - 1;
    return row >= 0 && row < m_rows.size() ? row : (at < 0 ? 0 : -1);
}

// The hit rects below may build the row's layout when it is not cached.
QRect ThreadView::textRect(int row)
{
    const auto layout = layoutFor(row);
    return layout && layout->doc ? toViewport(row, layout->text) : QRect();
}

QList<QRect> ThreadView::imageRects(int row)
{
    QList<QRect> out;
    if (const auto layout = layoutFor(row))
        for (const QRect &r : layout->images)
            out.append(toViewport(row, r));
    return out;
}

QRect ThreadView::copyRect(int row)
{
    const auto layout = layoutFor(row);
    return layout ? toViewport(row, layout->copy) : QRect();
}

// Only non-user messages carry chips: each is its text and whether it is shown green.
QList<QPair<QString, bool>> ThreadView::chips(int row) const
{
    QList<QPair<QString, bool>> out;
    if (const ChatMessage *m = m_model->message(row))
        if (m->role != QLatin1String("user"))
            for (const thread_row_paint::ChipPaint &chip : thread_row_paint::chipsFor(*m))
                out.append({chip.text, chip.green});
    return out;
}

QString ThreadView::note(int row) const
{
    const ChatMessage *m = row >= 0 && row < m_model->rowCount() ? m_model->message(row) : nullptr;
    const std::optional<SentCut> cut = m ? chat_thread::sentCutOf(*m) : std::nullopt;
    return cut ? chat_thread::sentCutNote(*cut) : QString();
}

// A user message gives its raw content; an agent message gives the text of its laid-out document,
// which may be built here.
QString ThreadView::plainText(int row)
{
    const ChatMessage *m = row >= 0 && row < m_model->rowCount() ? m_model->message(row) : nullptr;
    if (!m)
        return {};
    if (m->role == QLatin1String("user"))
        return m->content;
    const auto layout = layoutFor(row);
    // The document ends its last block with a break that is not part of the text.
    return layout && layout->doc ? text::trimmed(layout->doc->toPlainText()) : QString();
}

// Prefixes the translated author name; an empty text leaves only the author.
QString ThreadView::spokenText(int row)
{
    const ChatMessage *m = row >= 0 && row < m_model->rowCount() ? m_model->message(row) : nullptr;
    if (!m)
        return {};
    const QString author = L10nX::tr(m->role == QLatin1String("user") ? QStringLiteral("author_you")
                                                                      : QStringLiteral("author_agent"));
    const QString text = plainText(row);
    return text.isEmpty() ? author : author + QStringLiteral(": ") + text;
}

// Only message rows have items. An id kept from earlier is reused while Qt still knows its
// interface; otherwise a new one is made and registered.
QAccessibleInterface *ThreadView::accessibleItem(int row)
{
    if (row < 0 || row >= m_model->rowCount() || !m_model->message(row))
        return nullptr;
    if (const auto it = m_accessItems.constFind(row); it != m_accessItems.cend())
        if (QAccessibleInterface *face = QAccessible::accessibleInterface(*it))
            return face;
    QAccessibleInterface *face = thread_accessibility::messageItem(this, row);
    m_accessItems.insert(row, QAccessible::registerAccessibleInterface(face));
    return face;
}

// QPointer entries whose widget is already gone are skipped.
QList<QWidget *> ThreadView::liveWidgets() const
{
    QList<QWidget *> out;
    if (m_liveText)
        out.append(m_liveText);
    for (const QPointer<QWidget> &c : m_liveControls)
        if (c)
            out.append(c);
    return out;
}

// Deletes the interfaces of every row from from on, since their indices shift or vanish.
void ThreadView::dropAccessItems(int from)
{
    for (auto it = m_accessItems.begin(); it != m_accessItems.end();) {
        if (it.key() >= from) {
            QAccessible::deleteAccessibleInterface(it.value());
            it = m_accessItems.erase(it);
        } else {
            ++it;
        }
    }
}

// The walk stops at the last message row whichever way it goes, so only that row can be announced,
// and each message at most once.
void ThreadView::announceAnswerEnd()
{
    // The answer is the last message when it is not the user's: its item is read out whole.
    for (int r = m_model->rowCount() - 1; r >= 0; --r)
        if (const ChatMessage *m = m_model->message(r)) {
            if (m->role == QLatin1String("user") || m_model->key(r) == m_announced)
                return;
            m_announced = m_model->key(r);
            QAccessibleEvent done(viewport(), QAccessible::Alert);
            done.setChild(r);
            accessibility::notify(&done);
            return;
        }
}

// ---- painting ----

QPixmap ThreadView::thumbnail(int row, int image)
{
    // The device pixel ratio is part of the key, so a move to another screen scales the thumbnail
    // anew.
    const quint64 key = qHashMulti(0, m_model->key(row), image, devicePixelRatioF());
    if (QPixmap *hit = m_thumbs.object(key))
        return *hit;
    QPixmap out;
    const ChatMessage *m = m_model->message(row);
    // A missing image caches a null pixmap too, so it is not looked up again.
    if (m && m->images && image < m->images->size())
        out = thread_row_paint::thumbnail(m->images->at(image), devicePixelRatioF());
    m_thumbs.insert(key, new QPixmap(out));
    return out;
}

void ThreadView::paintEvent(QPaintEvent *event)
{
    QPainter p(viewport());
    // The exposed area is cleared to the page background first.
    p.fillRect(event->rect(), theme::current().pageBackground);
    p.setRenderHint(QPainter::Antialiasing);
    // Tops out of step with the rows: only the background is painted until the next layout.
    if (m_rows.isEmpty() || m_tops.size() != m_rows.size() + 1)
        return;
    const int value = verticalScrollBar()->value();
    const int first = qMax(0, rowAt(event->rect().top()));
    // Paints from the row at the exposed top until a row starts below the exposed bottom.
    for (int r = first; r < m_rows.size() && m_tops[r] - value < event->rect().bottom() + 1; ++r) {
        // Widget rows paint themselves.
        if (!m_model->message(r))
            continue;
        const std::shared_ptr<RowLayout> layout = layoutFor(r);
        if (!layout)
            continue;
        thread_row_paint::RowPaint how;
        how.at = QPoint(columnX(), m_tops[r] - value);
        how.columnWidth = columnWidth();
        how.rtl = layoutDirection() == Qt::RightToLeft;
        how.exposed = event->rect();
        how.palette = palette();
        // Thumbnails and the copy button image come from this view's caches, only when paintRow
        // asks for them.
        how.thumbnail = [this, r](int image) { return thumbnail(r, image); };
        how.copyButton = [this] { return copyPixmap(); };
        // Tells paintRow whether this row's text and copy button have live widgets over them.
        how.textLive = r == m_liveRow && m_liveText;
        how.copyLive = r == m_liveRow && !m_liveControls.isEmpty();
        thread_row_paint::paintRow(p, *layout, how);
    }
    // The focus ring: around the current message, or the whole conversation while none is.
    if (focusOnCurrent()) {
        const int current = currentRow();
        // With no current row the ring goes round the viewport, 2 px inside.
        const QRect ring = current >= 0 ? markRect(current) : viewport()->rect().adjusted(2, 2, -2, -2);
        if (ring.intersects(event->rect())) {
            p.setPen(QPen(theme::current().scheme.primary, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(ring).adjusted(1, 1, -1, -1), 12, 12);
        }
    }
}

// ---- the live row ----

bool ThreadView::liveHeld() const
{
    // While the live text has focus or a selection, or a live control has focus, hovering or
    // moving the current row does not take the live widgets away.
    if (m_liveText && (m_liveText->hasFocus() || m_liveText->textCursor().hasSelection()))
        return true;
    for (const QPointer<QWidget> &c : m_liveControls)
        if (c && c->hasFocus())
            return true;
    return false;
}

void ThreadView::attachLive(int row)
{
    // Nothing to do for the same row holding the same message; a row index that now holds another
    // message is rebuilt.
    if (row == m_liveRow && (row < 0 || m_model->key(row) == m_liveKey))
        return;
    detachLive();
    // Only message rows with a layout get live widgets; otherwise none are left attached.
    if (row < 0 || row >= m_model->rowCount() || !m_model->message(row))
        return;
    const std::shared_ptr<RowLayout> layout = layoutFor(row);
    if (!layout)
        return;
    m_liveRow = row;
    m_liveKey = m_model->key(row);
    m_liveLayout = layout;
    const ChatMessage message = *m_model->message(row);
    // A markdown answer gets its own view built from the content, so its links and code buttons
    // work.
    if (layout->markdown) {
        // The answer live: selectable, its links and code copy buttons working.
        auto *view = new MarkdownView(thread_row_paint::threadMarkdown(), viewport());
        view->setObjectName(QStringLiteral("liveAnswer"));
        view->setFrameShape(QFrame::NoFrame);
        QPalette pal = view->palette();
        pal.setColor(QPalette::Base, theme::current().pageBackground);
        view->setPalette(pal);
        view->setMarkdown(message.content);
        view->setAccessibleName(spokenText(row));
        // A caret for the keyboard, entered with Enter from the message.
        view->setTextInteractionFlags(view->textInteractionFlags() | Qt::TextSelectableByKeyboard);
        connect(view, &MarkdownView::linkActivated, this, &ThreadView::tapLink);
        m_liveText = view;
        view->show();
    } else if (layout->doc) {
        auto *text = new LiveText(viewport());
        QPalette pal = palette();
        pal.setColor(QPalette::Text, theme::current().text);
        pal.setColor(QPalette::Base, layout->user ? theme::bx().userBubble : theme::current().pageBackground);
        text->setPalette(pal);
        text->setFont(thread_row_paint::bodyFont());
        text->setLineWrapColumnOrWidth(layout->text.width());
        text->setDocument(layout->doc);
        text->setAccessibleName(spokenText(row));
        text->setAccessibleDescription(note(row));
        // The document stays with the live text for as long as the live text lives.
        connect(text, &QObject::destroyed, this, [keep = layout] {});
        m_liveText = text;
        text->show();
    }
    // One button per image rect, appended in the order placeWidgets expects; each opens the image
    // by the row index it was made for.
    for (int i = 0; i < layout->images.size(); ++i) {
        auto *hit = new ImageHit(viewport());
        hit->setObjectName(QStringLiteral("threadImage"));
        hit->setFocusPolicy(Qt::StrongFocus);
        hit->setAccessibleName(L10nX::tr(QStringLiteral("open_image")));
        hit->setCursor(Qt::PointingHandCursor);
        connect(hit, &QAbstractButton::clicked, this, [this, row, i] { openImage(row, i); });
        m_liveControls.append(hit);
        hit->show();
    }
    // Only rows whose layout has a copy rect get a copy button.
    if (!layout->copy.isNull()) {
        QToolButton *copy = thread_row_widgets::copyButton(message.content, viewport());
        m_liveControls.append(copy);
        copy->show();
    }
    // Lets eventFilter see Escape and focus changes in each live widget.
    for (QWidget *w : liveWidgets())
        w->installEventFilter(this);
    if (m_liveText) {
        // Enter puts the caret at the start of the text; where it is left stays for the next time.
        m_liveText->moveCursor(QTextCursor::Start);
        connect(m_liveText, &QTextEdit::cursorPositionChanged, this, [this] {
            // Arrows in the text move the caret; the thread keeps it in view.
            if (m_liveText && m_liveText->hasFocus()) {
                const QRect caret = m_liveText->cursorRect();
                ensureVisible(QRect(m_liveText->viewport()->mapTo(viewport(), caret.topLeft()), caret.size()));
            }
        });
    }
    // Placed over the painted row, entered into the Tab order, and the row painted again with its
    // live parts.
    placeWidgets();
    orderFocus();
    viewport()->update();
}

// Collects every focusable widget in the chain after this view, ranked by row: the live or widget
// row it belongs to, the jump button last, anything else inside the view first.
void ThreadView::orderFocus()
{
    // Widgets over the rows enter the window's Tab chain where they were made, mostly at its end.
    // Tab reaches them inside the thread instead: after the view, row by row, the jump button last.
    struct Stop {
        QWidget *widget;
        int row;
    };
    QList<Stop> stops;
    bool together = true;
    bool leftView = false;
    // The chain is circular, so the walk ends back at this view.
    for (QWidget *w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (w->focusPolicy() == Qt::NoFocus)
            continue;
        // Once a widget outside the view has been passed, any later widget inside means the view's
        // widgets are not together in the chain.
        if (!isAncestorOf(w)) {
            leftView = true;
            continue;
        }
        together = together && !leftView;
        QWidget *top = w;
        // Climbs to the ancestor that is a direct child of the viewport or of this view.
        while (top->parentWidget() && top->parentWidget() != viewport() && top->parentWidget() != this)
            top = top->parentWidget();
        int row = -1;
        if (top == m_jump) {
            row = std::numeric_limits<int>::max();
        } else if (top->parentWidget() == viewport()) {
            // A viewport child that is no widget row is taken as one of the live widgets.
            row = m_liveRow;
            for (int r = 0; r < m_model->rowCount(); ++r)
                if (rowWidget(r) == top)
                    row = r;
        }
        stops.append({w, row});
    }
    const auto byRow = [](const Stop &a, const Stop &b) { return a.row < b.row; };
    // Already together and in row order: the chain is left alone.
    if (together && std::is_sorted(stops.cbegin(), stops.cend(), byRow))
        return;
    // A stable sort keeps the chain's order within one row, such as the live text before its
    // controls.
    std::stable_sort(stops.begin(), stops.end(), byRow);
    QWidget *previous = this;
    for (const Stop &stop : std::as_const(stops)) {
        QWidget::setTabOrder(previous, stop.widget);
        previous = stop.widget;
    }
}

// Widgets are hidden at once and deleted once control returns to the event loop; the row is
// painted again without them.
void ThreadView::detachLive()
{
    if (m_liveText) {
        m_liveText->hide();
        m_liveText->deleteLater();
    }
    for (const QPointer<QWidget> &c : std::as_const(m_liveControls))
        if (c) {
            c->hide();
            c->deleteLater();
        }
    m_liveControls.clear();
    m_liveText = nullptr;
    m_liveLayout.reset();
    m_liveRow = -1;
    m_liveKey = 0;
    viewport()->update();
}

// ---- actions ----

void ThreadView::tapLink(const QString &target, const QString &text)
{
    if (target.isEmpty())
        return;
    // The snack callback may run after the link opens asynchronously; it reaches the view only if
    // it still exists.
    const QPointer<ThreadView> self(this);
    chat_page::Snack snack = [self](const QString &message) {
        if (self)
            Q_EMIT self->snackRequested(message);
    };
    // The link is opened with the download and workspace settings of the current thread.
    async::spawn(chat_page::openTappedLink(std::move(snack), target, text, m_download, m_workspace));
}

// Out-of-range image indices are ignored.
void ThreadView::openImage(int row, int image)
{
    const ChatMessage *m = m_model->message(row);
    if (m && m->images && image >= 0 && image < m->images->size())
        chat_page::showImagePreview(this, m->images->at(image));
}

// Copies the message's raw content.
void ThreadView::copyAnswer(int row)
{
    if (const ChatMessage *m = m_model->message(row))
        QGuiApplication::clipboard()->setText(m->content);
}

// ---- events ----

void ThreadView::resizeEvent(QResizeEvent *event)
{
    // A new width changes the column, so the layout runs now instead of at the next frame.
    QAbstractScrollArea::resizeEvent(event);
    layOut();
}

void ThreadView::scrollContentsBy(int dx, int dy)
{
    // First whether this move lets go of the end or takes hold of it, read from the bar as it is
    // now: measuring the rows below may move the bar again (to a new end while following) before
    // this move's signal reaches anyone else, whose value would then read as the user moving up.
    // A user who scrolled up is measured in place, not pulled to the end.
    m_follow->onScroll(verticalScrollBar()->value(), verticalScrollBar()->maximum());
    // Moves what is painted and the widgets over it; only the uncovered strip is painted anew.
    viewport()->scroll(dx, dy);
    // A pending layout measures anyway; measuring here would work on rows it is about to update.
    if (!m_layoutPending)
        measureVisible();
    placeWidgets();
}

bool ThreadView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove: {
        // Hover attaches the live widgets to the message under the mouse, or detaches them over
        // widget rows and empty space, unless the user holds the live row.
        const auto *e = static_cast<QMouseEvent *>(event);
        if (!liveHeld()) {
            const int row = rowAt(int(e->position().y()));
            attachLive(row >= 0 && m_model->message(row) ? row : -1);
        }
        break;
    }
    // Leaving the viewport detaches them, under the same condition.
    case QEvent::Leave:
        if (!liveHeld())
            detachLive();
        break;
    case QEvent::MouseButtonPress: {
        // A click on a message makes it the current one, where the arrow keys go on from; the
        // view stays where it is.
        const int row = rowAt(int(static_cast<QMouseEvent *>(event)->position().y()));
        if (row >= 0 && m_model->message(row))
            m_selection->setCurrentIndex(m_model->index(row), QItemSelectionModel::ClearAndSelect);
        break;
    }
    case QEvent::MouseButtonRelease: {
        // A click on a painted part: a thumbnail, the copy button or a link.
        const auto *e = static_cast<QMouseEvent *>(event);
        const QPoint pos = e->position().toPoint();
        const int row = rowAt(pos.y());
        if (row < 0 || !m_model->message(row))
            break;
        // Checked in order: thumbnails, the copy button, code block copy buttons, then links; a
        // hit consumes the release.
        const QList<QRect> images = imageRects(row);
        for (int i = 0; i < images.size(); ++i)
            if (images.at(i).contains(pos)) {
                openImage(row, i);
                return true;
            }
        if (copyRect(row).contains(pos)) {
            copyAnswer(row);
            return true;
        }
        const QRect text = textRect(row);
        const std::shared_ptr<RowLayout> layout = layoutFor(row);
        if (text.contains(pos) && layout && layout->markdown) {
            // Code block and link rects are relative to the text rect's top-left.
            const QPointF at = QPointF(pos - text.topLeft());
            for (const MarkdownDocument::CodeBlock &block : layout->markdown->codeBlocks())
                if (MarkdownDocument::copyButtonRect(block.rect).contains(at)) {
                    QGuiApplication::clipboard()->setText(block.code);
                    return true;
                }
            if (const auto link = layout->markdown->linkAt(at)) {
                tapLink(link->target, link->text);
                return true;
            }
        }
        break;
    }
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void ThreadView::keyPressEvent(QKeyEvent *event)
{
    const int n = m_model->rowCount();
    const int current = currentRow();
    int target = -1;
    // Any modifier besides the keypad one turns the key into 0, which takes the default branch, so
    // modified keys go to the scroll area.
    switch (event->modifiers() & ~Qt::KeypadModifier ? 0 : event->key()) {
    case Qt::Key_Up:
        // From none, the newest message: the view opens at the end.
        target = current >= 0 ? nextMessage(current, -1) : nextMessage(n, -1);
        break;
    case Qt::Key_Down:
        // From none, Down goes to the first message.
        target = current >= 0 ? nextMessage(current, 1) : nextMessage(-1, 1);
        break;
    case Qt::Key_Home:
        target = nextMessage(-1, 1);
        break;
    case Qt::Key_End:
        target = nextMessage(n, -1);
        break;
    // Enter moves into the current message's live widgets; with no current message it goes to the
    // scroll area.
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (current >= 0)
            enterCurrent();
        else
            QAbstractScrollArea::keyPressEvent(event);
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // At the first or last message the key stays here, so the view does not slide off the mark.
    if (target >= 0)
        setCurrentRow(target);
    else if (current >= 0)
        revealRow(current);
    event->accept();
}

// Steps from row and returns the first message row met, or -1; -1 and the row count serve as
// starts before the first and after the last row. Example: messages at 0 and 1, the trace at 2:
// nextMessage(3, -1) gives 1.
int ThreadView::nextMessage(int row, int step) const
{
    const int n = m_model->rowCount();
    for (row += step; row >= 0 && row < n; row += step)
        if (m_model->message(row))
            return row;
    return -1;
}

// A current index on a widget row does not count.
int ThreadView::currentRow() const
{
    const QModelIndex current = m_selection->currentIndex();
    return current.isValid() && m_model->message(current.row()) ? current.row() : -1;
}

void ThreadView::setCurrentRow(int row)
{
    // An invalid or widget row clears the current index.
    if (row < 0 || row >= m_model->rowCount() || !m_model->message(row)) {
        m_selection->clearCurrentIndex();
        return;
    }
    m_selection->setCurrentIndex(m_model->index(row), QItemSelectionModel::ClearAndSelect);
    revealRow(row);
    // Its text, images and copy button come alive for Tab and Enter, unless the user holds
    // another row (a selection or a focused button there).
    if (!liveHeld())
        attachLive(row);
}

// Scrolls the least needed to show the whole row.
void ThreadView::revealRow(int row)
{
    // Rows above may only have an estimate: measure before scrolling to this one.
    if (m_layoutPending)
        layOut();
    // The row itself is measured first, and the tops and range brought up to date with its real
    // height.
    if (m_rows.value(row).height < 0) {
        m_rows[row].height = layoutFor(row)->height;
        invalidateFrom(row);
        updateTops(m_topsValid);
        verticalScrollBar()->setRange(0, qMax(0, m_tops.last() - viewport()->height()));
    }
    // Scrolling measures the rows it brings into view, which may move this one: settle.
    for (int pass = 0; pass < 4; ++pass) {
        // At most 4 tries: it stops when scrolling no longer moves the row.
        const QRect r = rowRect(row);
        ensureVisible(r);
        if (rowRect(row) == r)
            break;
    }
}

void ThreadView::onCurrentChanged()
{
    // Also when rows around it come and go; only the keys move the view (setCurrentRow).
    viewport()->update();
    notifyFocus();
}

// The ring encloses the bubble or text, images and copy button; a row with none of these gets a
// ring round its whole height.
QRect ThreadView::markRect(int row)
{
    const std::shared_ptr<RowLayout> layout = layoutFor(row);
    if (!layout)
        return {};
    QRect inColumn = !layout->bubble.isNull() ? layout->bubble : layout->text;
    for (const QRect &r : layout->images)
        inColumn |= r;
    if (!layout->copy.isNull())
        inColumn |= layout->copy;
    if (inColumn.isNull())
        inColumn = QRect(0, 0, columnWidth(), layout->height);
    // The ring stands a little outside what it marks, never past the column's edges.
    const QRect out = toViewport(row, inColumn).adjusted(-6, -4, 6, 4);
    // Grown by 6 px sideways and 4 px vertically, then cut to the column plus half the side margin
    // (8 px) on each side.
    return out.intersected(QRect(columnX() - kSideMargin / 2, out.top(), columnWidth() + kSideMargin, out.height()));
}

// Leaves an 8 px margin. A rect taller than fits or above the top is aligned to the top. Example:
// viewport 600, a rect from 580 to 700 moves the view down by 700 + 8 - 600 = 108.
void ThreadView::ensureVisible(const QRect &r)
{
    if (r.isNull())
        return;
    QScrollBar *bar = verticalScrollBar();
    const int margin = 8;
    if (r.height() + 2 * margin > viewport()->height() || r.top() < margin)
        bar->setValue(bar->value() + r.top() - margin);
    else if (r.bottom() + margin > viewport()->height())
        bar->setValue(bar->value() + r.bottom() + margin - viewport()->height());
}

// Focuses the live text, or else the first live control; nothing happens without a current row.
void ThreadView::enterCurrent()
{
    const int row = currentRow();
    if (row < 0)
        return;
    attachLive(row);
    if (m_liveText)
        m_liveText->setFocus(Qt::OtherFocusReason);
    else if (!m_liveControls.isEmpty() && m_liveControls.first())
        m_liveControls.first()->setFocus(Qt::OtherFocusReason);
    viewport()->update();
}

// The ring shows while the view has focus, or while a live widget of the current row has it.
bool ThreadView::focusOnCurrent() const
{
    if (hasFocus())
        return true;
    if (m_liveRow < 0 || m_liveRow != currentRow())
        return false;
    for (const QWidget *w : liveWidgets())
        if (w->hasFocus())
            return true;
    return false;
}

// Assistive tools hear of the current message only while the view itself has focus.
void ThreadView::notifyFocus()
{
    if (!hasFocus())
        return;
    const int row = currentRow();
    if (row < 0)
        return;
    // The item's interface is registered before the event names it.
    accessibleItem(row);
    // A focus event names the row, followed by a state change marking it focused and selected.
    QAccessibleEvent focus(viewport(), QAccessible::Focus);
    focus.setChild(row);
    accessibility::notify(&focus);
    QAccessible::State changed;
    changed.focused = true;
    changed.selected = true;
    QAccessibleStateChangeEvent state(viewport(), changed);
    state.setChild(row);
    accessibility::notify(&state);
}

void ThreadView::focusInEvent(QFocusEvent *event)
{
    // The ring is drawn or removed with focus.
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
    notifyFocus();
}

void ThreadView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void ThreadView::changeEvent(QEvent *event)
{
    // Each of these can change how the copy button or thumbnails look, so their cached images are
    // dropped, and the layout runs again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
        || event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::LanguageChange) {
        m_copyPixmap = QPixmap();
        m_thumbs.clear();
        if (m_trace)
            m_trace->retranslate();
        scheduleLayout();
    }
    QAbstractScrollArea::changeEvent(event);
}

bool ThreadView::eventFilter(QObject *watched, QEvent *event)
{
    // Only live widgets get the Escape and focus handling.
    if (auto *w = qobject_cast<QWidget *>(watched); w && w->parentWidget() == viewport() && liveWidgets().contains(w)) {
        if (event->type() == QEvent::KeyPress) {
            // Escape from the message's text or buttons goes back to the message.
            const auto *key = static_cast<QKeyEvent *>(event);
            // Escape with no modifier other than keypad makes the live row current and returns
            // focus to the view.
            if (key->key() == Qt::Key_Escape && !(key->modifiers() & ~Qt::KeypadModifier)) {
                if (currentRow() != m_liveRow)
                    setCurrentRow(m_liveRow);
                setFocus(Qt::OtherFocusReason);
                return true;
            }
        } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            // Focus moving within the live widgets changes where the ring is drawn.
            viewport()->update();
        }
    }
    // A row widget whose content changed (the live trace while streaming, asked first through its
    // events' view). When its height changes, the rows are placed now: the window may paint before
    // the request climbs to the row itself, and a card kept at its old height shows its last lines
    // cut off. Anything else waits for the frame.
    if (event->type() == QEvent::LayoutRequest) {
        QWidget *row = nullptr;
        // Requests from the row widgets, or from the trace's child, count as the trace's row.
        if (watched == m_trace || watched == m_stopped || watched == m_approval)
            row = static_cast<QWidget *>(watched);
        else if (m_trace && watched == m_trace->child())
            row = m_trace;
        if (row) {
            m_widgetsDirty = true;
            // The height the widget wants at its present width, compared with the height it has.
            const int wanted = row->hasHeightForWidth() ? row->heightForWidth(row->width()) : row->sizeHint().height();
            // Only a visible widget whose height changed lays out at once; others wait for the
            // frame.
            if (row->isVisible() && wanted != row->height())
                layOut();
            else
                scheduleLayout();
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

#include "moc_thread_view.cpp"
