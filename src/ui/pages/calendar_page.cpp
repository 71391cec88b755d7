/*
 * Turns the calendar's event maps into a day-grouped list page and holds the helpers the editor
 * shares. The functions in the calendar namespace read the start, the all-day date, reminders and
 * attendees from an event and group events under day headings. CalendarPage builds its widgets
 * once, then rebuilds the list from the Calendar's state when the calendar reports a change, the
 * language changes, the clock is set or the palette changes. Editing goes through one
 * CalendarEventEditor at a time, and a save reloads the calendar. Deleting goes straight to the
 * calendar, whose per-event busy and error state each row shows.
 */
#include "ui/pages/calendar_page.h"

#include "core/async.h"
#include "core/i18n/strings.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/start_align.h"
#include "ui/kit/theme.h"
#include "ui/pages/calendar_event_editor.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace calendar {

QString reminderLabel(int minutes)
{
    // 0 means at the start; under an hour counts minutes; under a day counts whole hours, so 90
    // shows as 1 hour.
    if (minutes == 0)
        return L10nX::tr(QStringLiteral("cal_rem_at_start"));
    if (minutes < 60)
        return L10nX::label(QStringLiteral("cal_rem_minutes"), {{QStringLiteral("n"), QString::number(minutes)}});
    if (minutes < 1440)
        return L10nX::label(QStringLiteral("cal_rem_hours"), {{QStringLiteral("n"), QString::number(minutes / 60)}});
    // Every value of a day or more, 2880 included, gets the same one-day label.
    return L10nX::tr(QStringLiteral("cal_rem_day"));
}

bool isAllDay(const Json &event)
{
    return json::boolOr(event, "all_day");
}

// Gives the start as a moment with its sub-millisecond microseconds, or none when the start is
// missing or unreadable.
std::optional<iso_time::Moment> startMoment(const Json &event)
{
    const QString start = json::textOr(event, "start");
    // A full timestamp is tried first, so a date with a time is never read as a bare date.
    if (std::optional<iso_time::Moment> moment = iso_time::parse(start))
        return moment;
    // A bare date is midnight, local time.
    if (const std::optional<QDate> day = iso_time::parseDate(start))
        return iso_time::Moment{day->startOfDay(), 0};
    return std::nullopt;
}

std::optional<QDate> allDayDate(const Json &event)
{
    if (!startMoment(event))
        return std::nullopt;
    // The day is read from the first ten characters of the text, not from the converted moment, so
    // "2026-03-03T00:00:00Z" stays 3 March in any time zone.
    return iso_time::parseDate(QStringView(json::textOr(event, "start")).left(10));
}

std::optional<QDateTime> localStart(const Json &event)
{
    if (const std::optional<iso_time::Moment> moment = startMoment(event))
        return moment->at.toLocalTime();
    return std::nullopt;
}

QList<int> reminders(const Json &event)
{
    QList<int> out;
    if (const Json *list = json::optList(event, "reminders"))
        for (const Json &value : *list)
            if (const auto minutes = json::truncatedInt(value))
                out.append(int(std::clamp<qint64>(*minutes, 0, 1 << 30)));
    return out;
}

QStringList attendees(const Json &event)
{
    QStringList out;
    if (const Json *list = json::optList(event, "attendees"))
        for (const Json &value : *list)
            out.append(json::textForm(value));
    return out;
}

QString dayHeading(QDate day, int currentYear)
{
    // Fixed English names, not translated; the list upper-cases the result.
    static const char *const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    QString heading = QStringLiteral("%1, %2 %3")
                          .arg(QLatin1String(weekdays[day.dayOfWeek() - 1]), QLatin1String(months[day.month() - 1]))
                          .arg(day.day());
    // For example, 3 March 2026 seen in 2025 gives "Tue, Mar 3, 2026"; seen in 2026 it gives "Tue,
    // Mar 3".
    if (day.year() != currentYear)
        heading += QStringLiteral(", %1").arg(day.year());
    return heading;
}

// Keeps the order of the input: groups come in the order their first event appears and are not
// sorted by date. Each group lists indices into events.
QList<DayGroup> byDay(const QList<Json> &events, int currentYear)
{
    QList<DayGroup> groups;
    QHash<QDate, qsizetype> at;
    for (qsizetype i = 0; i < events.size(); ++i) {
        std::optional<QDate> day;
        // An all-day event takes the day written in its start; others take the local date of their
        // start, which may differ from the written one near midnight.
        if (isAllDay(events[i]))
            day = allDayDate(events[i]);
        else if (const auto start = localStart(events[i]))
            day = start->date();
        // Events without a readable start appear in no group and are not shown.
        if (!day)
            continue;
        auto found = at.constFind(*day);
        if (found == at.constEnd()) {
            // Maps each day to its group's index, so each later event of that day joins the same
            // group.
            found = at.insert(*day, groups.size());
            groups.append(DayGroup{*day, dayHeading(*day, currentYear), {}});
        }
        groups[*found].events.append(int(i));
    }
    return groups;
}

} // namespace calendar

namespace {

QToolButton *iconButton(const QString &objectName, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(32, 32);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A label that cuts its one line with an ellipsis at the end instead of growing.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QString text, QWidget *parent) : QLabel(parent), m_full(std::move(text))
    {
        setTextFormat(Qt::PlainText);
        // Ignored width lets the layout make the label narrower than its text; resizeEvent then
        // cuts the text to fit.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // The tooltip is escaped so the whole text is shown literally even when it looks like
        // markup.
        setToolTip(m_full.toHtmlEscaped());
        setAccessibleName(m_full);
        setText(m_full);
    }
    QString fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // Always cut from the full text kept here, not from the shown text, so widening the row
        // brings back characters cut earlier.
        setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
        QLabel::resizeEvent(event);
    }

private:
    QString m_full;
};

// One event row, with its thin bottom border.
class EventRow : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QColor line = theme::bx().border;
        // Half the theme border's opacity, so rows part with a fainter line than other borders.
        line.setAlphaF(line.alphaF() * 0.5);
        p.fillRect(QRect(0, height() - 1, width(), 1), line);
    }
};

QString eventId(const Json &event)
{
    const Json *id = json::present(event, "id");
    // Empty when the event has no id; its delete button is then disabled.
    return id ? json::textForm(*id) : QString();
}

} // namespace

CalendarPage::CalendarPage(Calendar *calendar, QWidget *parent) : QWidget(parent), m_calendar(calendar)
{
    setObjectName(QStringLiteral("calendarPage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scaffold = new PageScaffold(QString(), {}, this);
    outer->addWidget(m_scaffold);
    m_scaffold->column()->setMaximumWidth(720);
    connect(m_scaffold, &PageScaffold::closeRequested, this, &CalendarPage::closeRequested);

    // The refresh button stands in the header, before the close button.
    m_refresh = iconButton(QStringLiteral("calendarRefreshButton"), m_scaffold->closeButton()->parentWidget());
    // The refresh button joins the header only when the close button's row is a horizontal layout.
    if (auto *row = qobject_cast<QHBoxLayout *>(m_scaffold->closeButton()->parentWidget()->layout()))
        row->insertWidget(row->indexOf(m_scaffold->closeButton()), m_refresh);
    connect(m_refresh, &QToolButton::clicked, this, &CalendarPage::reload);

    m_subtitle = plainLabel(QString(), m_scaffold->column());
    m_subtitle->setObjectName(QStringLiteral("calendarSubtitle"));
    m_subtitle->setWordWrap(true);
    theme::setTone(m_subtitle, TextTone::Muted);
    m_scaffold->addChild(m_subtitle);

    m_add = new QToolButton(m_scaffold->column());
    m_add->setObjectName(QStringLiteral("calendarAddButton"));
    m_add->setAutoRaise(true);
    m_add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_add->setFocusPolicy(Qt::StrongFocus);
    m_add->setCursor(Qt::PointingHandCursor);
    m_add->setMinimumHeight(40);
    connect(m_add, &QToolButton::clicked, this, [this] { edit(std::nullopt); });
    m_scaffold->addChild(m_add);

    m_list = new QWidget(m_scaffold->column());
    m_list->setObjectName(QStringLiteral("calendarList"));
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    m_scaffold->addChild(m_list);

    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &CalendarPage::retranslate);
    // Every change reported by the calendar rebuilds the whole list.
    connect(m_calendar, &Calendar::changed, this, &CalendarPage::rebuild);
    retranslate();
    applyLook();
    // The list shows what the calendar holds while it loads; the changed signal rebuilds it
    // afterwards.
    reload();
}

CalendarPage::~CalendarPage() = default;

void CalendarPage::setClock(std::function<QDateTime()> now)
{
    m_now = std::move(now);
    // Headings show the year only for years other than the clock's, so a new clock changes them.
    rebuild();
}

QStringList CalendarPage::headings() const
{
    QStringList out;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        QWidget *w = m_listLayout->itemAt(i)->widget();
        // Widgets are found by object name, as set in rebuild.
        if (w && w->objectName() == QLatin1String("calendarDayHeading"))
            out.append(static_cast<QLabel *>(w)->text());
    }
    return out;
}

QList<QWidget *> CalendarPage::rows() const
{
    QList<QWidget *> out;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        QWidget *w = m_listLayout->itemAt(i)->widget();
        if (w && w->objectName() == QLatin1String("calendarEventRow"))
            out.append(w);
    }
    return out;
}

QWidget *CalendarPage::row(const QString &eventId) const
{
    for (QWidget *w : rows())
        if (w->property("eventId").toString() == eventId)
            return w;
    return nullptr;
}

QString CalendarPage::listText() const
{
    // Returns the first label that is not a day heading: the loading, error or empty line. Event
    // rows are not labels, so a list of events gives an empty text.
    for (int i = 0; i < m_listLayout->count(); ++i) {
        QWidget *w = m_listLayout->itemAt(i)->widget();
        if (auto *label = qobject_cast<QLabel *>(w); label && w->objectName() != QLatin1String("calendarDayHeading"))
            return label->text();
    }
    return QString();
}

void CalendarPage::reload()
{
    m_calendar->reload();
}

void CalendarPage::deleteEvent(const QString &eventId)
{
    m_calendar->deleteEvent(eventId);
}

void CalendarPage::edit(std::optional<Json> event)
{
    // Only one editor at a time: while one is open, further requests are dropped.
    if (m_editor)
        return;
    // The editor gets the page's clock, so its default start and picker range follow setClock.
    m_editor = new CalendarEventEditor(m_calendar, std::move(event), m_now, this);
    async::spawn(runEdit(QPointer<CalendarPage>(this), m_editor));
}

QCoro::Task<> CalendarPage::runEdit(QPointer<CalendarPage> self, QPointer<CalendarEventEditor> editor)
{
    auto closed = editor->run();
    const bool saved = co_await std::move(closed);
    // The editor is deleted only after run returned, and later, so nothing still running on it
    // finds it gone.
    if (editor)
        editor->deleteLater();
    // If the page went meanwhile, the result is dropped.
    if (!self)
        co_return;
    self->m_editor = nullptr;
    // Only a successful save reloads; Cancel leaves the list as it is.
    if (saved)
        self->reload();
}

void CalendarPage::rebuild()
{
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Hidden at once, because deleteLater leaves it on screen until the event loop runs.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const auto addLine = [this](const QString &text, const QString &name, TextTone tone, Qt::Alignment align) {
        QLabel *label = plainLabel(text, m_list);
        label->setObjectName(name);
        label->setWordWrap(true);
        label->setAlignment(align);
        // Leading lines also go through start_align, so their text stands at the start edge of the
        // page.
        if (align == Qt::AlignLeading)
            start_align::alignLabel(label);
        label->setContentsMargins(0, 12, 0, 12);
        theme::setTone(label, tone);
        m_listLayout->addWidget(label);
        return label;
    };
    // Only one state shows: loading first, then an error, then an empty list, and only then the
    // events.
    if (m_calendar->isLoading()) {
        addLine(L10nX::tr(QStringLiteral("cal_loading")), QStringLiteral("calendarLoading"), TextTone::Muted,
                Qt::AlignLeading);
        return;
    }
    const QString error = m_calendar->errorText();
    if (!error.isEmpty()) {
        addLine(error, QStringLiteral("calendarError"), TextTone::Error, Qt::AlignLeading);
        return;
    }
    const QList<Json> events = m_calendar->events();
    if (events.isEmpty()) {
        addLine(L10nX::tr(QStringLiteral("cal_empty")), QStringLiteral("calendarEmpty"), TextTone::Muted,
                Qt::AlignHCenter);
        return;
    }
    // The current year decides which headings also show a year.
    const int year = (m_now ? m_now() : QDateTime::currentDateTime()).date().year();
    for (const calendar::DayGroup &group : calendar::byDay(events, year)) {
        QLabel *heading = plainLabel(group.heading.toUpper(), m_list);
        heading->setObjectName(QStringLiteral("calendarDayHeading"));
        heading->setContentsMargins(0, 16, 0, 6);
        QFont small = heading->font();
        small.setPixelSize(11);
        small.setWeight(QFont::DemiBold);
        heading->setFont(small);
        theme::setTone(heading, TextTone::Muted);
        start_align::alignLabel(heading);
        m_listLayout->addWidget(heading);
        // Rows keep the calendar's order inside each day.
        for (int index : group.events)
            m_listLayout->addWidget(makeRow(events[index]));
    }
}

QWidget *CalendarPage::makeRow(const Json &event)
{
    const QString id = eventId(event);
    auto *row = new EventRow(m_list);
    row->setObjectName(QStringLiteral("calendarEventRow"));
    row->setProperty("eventId", id);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 8, 0, 8);
    line->setSpacing(8);

    QString time;
    if (calendar::isAllDay(event))
        time = L10nX::tr(QStringLiteral("cal_all_day"));
    else if (const auto start = calendar::localStart(event))
        time = start->time().toString(QStringLiteral("HH:mm"));
    QLabel *timeLabel = plainLabel(time, row);
    timeLabel->setObjectName(QStringLiteral("calendarEventTime"));
    // 52 pixels, wider only where a translation of "All day" needs it.
    timeLabel->setFixedWidth(std::max(52, timeLabel->sizeHint().width()));
    timeLabel->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    theme::setTone(timeLabel, TextTone::Muted);
    line->addWidget(timeLabel, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    const QString title = json::textOr(event, "title");
    auto *titleLabel = new ElidedLabel(title, row);
    titleLabel->setObjectName(QStringLiteral("calendarEventTitle"));
    texts->addWidget(titleLabel);
    QStringList parts;
    if (const auto location = json::nonEmptyText(event, "location"))
        parts.append(*location);
    const QStringList who = calendar::attendees(event);
    if (!who.isEmpty())
        parts.append(
            L10nX::label(QStringLiteral("cal_with"), {{QStringLiteral("who"), who.join(QStringLiteral(", "))}}));
    const QList<int> reminders = calendar::reminders(event);
    // Only the earliest reminder is shown, the one with the most minutes: [5, 60] shows the 1-hour
    // label.
    if (!reminders.isEmpty())
        parts.append(calendar::reminderLabel(*std::max_element(reminders.begin(), reminders.end())));
    if (!parts.isEmpty()) {
        auto *detail = new ElidedLabel(parts.join(QStringLiteral(" · ")), row);
        detail->setObjectName(QStringLiteral("calendarEventDetail"));
        theme::setTone(detail, TextTone::Muted);
        texts->addWidget(detail);
    }
    // A failed delete shows its message under the row until the calendar clears it.
    const QString failure = m_calendar->deleteError(id);
    if (!failure.isEmpty()) {
        QLabel *error = plainLabel(failure, row);
        error->setObjectName(QStringLiteral("calendarDeleteError"));
        error->setWordWrap(true);
        theme::setTone(error, TextTone::Error);
        texts->addWidget(error);
    }
    line->addLayout(texts, 1);

    // While a delete runs, editing the same event is blocked as well.
    const bool busy = m_calendar->isDeleting(id);
    QToolButton *editButton = iconButton(QStringLiteral("calendarEditButton"), row);
    editButton->setIcon(glyphs::icon(Glyph::Pencil, theme::bx().muted, 16));
    editButton->setToolTip(L10nX::tr(QStringLiteral("edit")).toHtmlEscaped());
    editButton->setAccessibleName(L10nX::tr(QStringLiteral("edit")) + QStringLiteral(": ") + title);
    editButton->setEnabled(!busy);
    // The row keeps its own copy of the event, so the editor opens with the data the row was built
    // from.
    connect(editButton, &QToolButton::clicked, this, [this, event] { edit(event); });
    line->addWidget(editButton, 0, Qt::AlignTop);

    QToolButton *deleteButton = iconButton(QStringLiteral("calendarDeleteButton"), row);
    deleteButton->setIcon(glyphs::icon(Glyph::Trash, theme::current().scheme.error, 16));
    deleteButton->setToolTip(L10nX::tr(QStringLiteral("delete")).toHtmlEscaped());
    deleteButton->setAccessibleName(L10nX::tr(QStringLiteral("delete")) + QStringLiteral(": ") + title);
    // Busy while its delete runs, so a second press cannot delete twice.
    deleteButton->setEnabled(!busy && !id.isEmpty());
    connect(deleteButton, &QToolButton::clicked, this, [this, id] { deleteEvent(id); });
    line->addWidget(deleteButton, 0, Qt::AlignTop);
    // The time, title and details stand at the start edge of the page, also when they hold Latin
    // text in an Arabic row.
    start_align::alignLabels(row);
    return row;
}

void CalendarPage::retranslate()
{
    const QString title = L10nX::tr(QStringLiteral("calendar"));
    m_scaffold->setTitle(title);
    m_scaffold->closeButton()->setAccessibleName(L10nX::tr(QStringLiteral("cal_close")));
    m_refresh->setToolTip(L10nX::tr(QStringLiteral("refresh")));
    m_refresh->setAccessibleName(L10nX::tr(QStringLiteral("refresh")));
    m_subtitle->setText(L10nX::tr(QStringLiteral("cal_subtitle")));
    m_add->setText(L10nX::tr(QStringLiteral("cal_add_event")));
    m_add->setAccessibleName(L10nX::tr(QStringLiteral("cal_add_event")));
    // Rows hold translated texts (all day, with, reminder labels), so they are built again.
    rebuild();
}

void CalendarPage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyLook();
    QWidget::changeEvent(event);
}

void CalendarPage::applyLook()
{
    // The icons are pixmaps painted in theme colours when set, so each palette change paints them
    // again.
    m_refresh->setIcon(glyphs::icon(Glyph::Refresh, theme::bx().muted, 16));
    m_add->setIcon(glyphs::icon(Glyph::Plus, theme::bx().muted, 16));
    m_add->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(theme::cssColor(theme::bx().muted)));
    // Event rows hold icons and colours from the old theme, so they are rebuilt; while the
    // calendar loads, no rebuild is done here.
    if (!m_calendar->isLoading())
        rebuild();
}

#include "moc_calendar_page.cpp"
