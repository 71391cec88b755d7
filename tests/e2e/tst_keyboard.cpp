// The assembled client to a keyboard user: Up and Down walk the conversation one message at a
// time, with the focus ring on the message and a screen reader told of it; Enter goes into the
// message's text and Escape comes back. Tab over the chat page, the sign-in page and every other
// page stops only on named controls that show, never on a scroll area around the page; a list
// that takes the focus shows its current row; the page scrolls to the control that has the focus.
// Keys go to the focused control, as the keyboard sends them.

#include "e2e_fixture.h"

#include "core/i18n/strings.h"
#include "core/state/locale.h"
#include "looks.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/accessibility.h"
#include "ui/kit/page_scaffold.h"
#include "ui/pages/calendar_event_editor.h"
#include "ui/pages/calendar_page.h"
#include "ui/pages/scheduled_tasks_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/users_page.h"
#include "ui/shell/login_page.h"
#include "ui/shell/sidebar.h"
#include "waits.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBrowser>
#include <QToolButton>

namespace {

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *focus = QApplication::focusWidget();
    QVERIFY(focus);
    QTest::keyClick(focus, key, modifiers);
}

QString nameOf(QWidget *w)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    return face ? face->text(QAccessible::Name) : QString();
}

QString describe(QWidget *w)
{
    return w ? QStringLiteral("%1 (%2) \"%3\"")
                   .arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()), nameOf(w))
             : QStringLiteral("no focus");
}

// The events screen readers were told of while one of these lives.
struct AccessEvents {
    struct Seen {
        QAccessible::Event type;
        QAccessible::Role role;
        QString name;
        bool focused;
    };
    QList<Seen> events;

    AccessEvents()
    {
        accessibility::setWatcher([this](QAccessibleEvent *event) {
            QAccessibleInterface *face = event->accessibleInterface();
            events.append({event->type(), face ? face->role() : QAccessible::NoRole,
                           face ? face->text(QAccessible::Name) : QString(), face && face->state().focused});
        });
    }
    ~AccessEvents() { accessibility::setWatcher(nullptr); }

    // The name of the last list item a focus event named.
    QString lastFocusedItem() const
    {
        for (auto it = events.crbegin(); it != events.crend(); ++it)
            if (it->type == QAccessible::Focus && it->role == QAccessible::ListItem)
                return it->name;
        return {};
    }
};

// Whether the ring colour is drawn on the rectangle's edges (a few pixels in from each side).
bool ringed(const QImage &image, const QRect &r, const QColor &ring)
{
    const auto near = [&](int x, int y) {
        for (int dx = -2; dx <= 2; ++dx)
            for (int dy = -2; dy <= 2; ++dy) {
                const QPoint p(x + dx, y + dy);
                if (!image.rect().contains(p))
                    continue;
                const QColor c = image.pixelColor(p);
                if (qAbs(c.red() - ring.red()) < 40 && qAbs(c.green() - ring.green()) < 40
                    && qAbs(c.blue() - ring.blue()) < 40)
                    return true;
            }
        return false;
    };
    const QPoint mid = r.center();
    return near(r.left() + 1, mid.y()) && near(r.right() - 1, mid.y()) && near(mid.x(), r.top() + 1)
           && near(mid.x(), r.bottom() - 1);
}

QImage grabbed(QWidget *w)
{
    const QImage image = w->grab().toImage();
    // Logical pixels, as the rectangles are.
    return image.scaled(w->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// The scroll area of the page that holds the widget, if any.
QScrollArea *scrollerOf(QWidget *w)
{
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(p); area && area->widget() && area->widget()->isAncestorOf(w))
            return area;
    return nullptr;
}

} // namespace

class TestKeyboard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void arrowsWalkTheConversation_data();
    void arrowsWalkTheConversation();
    void arrowsDuringAStreamLeaveTheEnd();
    void tabStopsAreNamedShownAndInView_data();
    void tabStopsAreNamedShownAndInView();
    void focusShowsOneRing_data();
    void focusShowsOneRing();
    void pictures_data();
    void pictures();

private:
    // A signed-in client with a chat of `count` messages, alternating question and answer.
    ThreadView *openConversation(int count);
    // Opens the surface named by the row, signed in as an admin (or on the sign-in page).
    QWidget *openSurface(const QString &surface);

    std::unique_ptr<Client> c;
};

void TestKeyboard::init()
{
    c = std::make_unique<Client>();
    const Json task = {{"id", "t1"},
                       {"name", "Morning digest"},
                       {"enabled", true},
                       {"schedule", {{"repeat", "daily"}, {"time", "morning"}}}};
    const Json task2 = {{"id", "t2"},
                        {"name", "Flight prices"},
                        {"enabled", false},
                        {"schedule", {{"repeat", "weekly"}, {"time", "evening"}}}};
    c->server.setDefault("GET", "/api/scheduled", FakeAnswer::json(200, Json{{"tasks", Json::array({task, task2})}}));
    // Two events in the coming days, each with its edit and delete buttons.
    const auto soon = [](int days) {
        return QDateTime::currentDateTimeUtc().addDays(days).toString(Qt::ISODateWithMs).toStdString();
    };
    const Json events = Json::array({Json{{"id", 1}, {"title", "Budget sync"}, {"start", soon(1)}},
                                     Json{{"id", 2}, {"title", "Release"}, {"start", soon(2)}}});
    c->server.setDefault("GET", "/api/calendar/events", FakeAnswer::json(200, Json{{"events", events}}));
    c->server.setDefault("GET", "/api/admin/users",
                         FakeAnswer::json(200, Json{{"users", Json::array({Json{{"id", "7"},
                                                                                {"username", "bob"},
                                                                                {"email", "bob@example.org"},
                                                                                {"role", "user"},
                                                                                {"locked", false}},
                                                                           Json{{"id", "8"},
                                                                                {"username", "carol"},
                                                                                {"email", "carol@example.org"},
                                                                                {"role", "admin"},
                                                                                {"locked", true}}})}}));
}

void TestKeyboard::cleanup()
{
    c.reset();
    L10nX::setLanguage(QStringLiteral("en"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

ThreadView *TestKeyboard::openConversation(int count)
{
    c->storeSession();
    c->start();
    if (!QTest::qWaitForWindowActive(c->app->window.get()))
        c->app->window->activateWindow();
    c->app->window->resize(1100, 700);
    const QString id = c->chats()->newChat().id;
    for (int i = 0; i < count; ++i) {
        const bool question = i % 2 == 0;
        QString text = question ? QStringLiteral("Question %1: why does step %1 fail?").arg(i)
                                : QStringLiteral("Answer %1: **the cache** is stale.\n\n").arg(i);
        if (!question)
            for (int line = 0; line < 6; ++line)
                text += QStringLiteral("Line %1 of answer %2 explains one more part of it.\n\n").arg(line).arg(i);
        c->chats()->addMessageTo(id, question ? QStringLiteral("user") : QStringLiteral("assistant"), text);
    }
    c->chats()->setActive(id);
    ThreadView *thread = c->page()->threadView();
    if (!waits::until([&] { return thread->model()->messages().size() == count && thread->isVisible(); }))
        return nullptr;
    thread->layoutNow();
    return thread;
}

void TestKeyboard::arrowsWalkTheConversation_data()
{
    addLookRows();
}

void TestKeyboard::arrowsWalkTheConversation()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    ThreadView *thread = openConversation(8);
    QVERIFY(thread);
    LookScope look(dark, language);
    QTest::qWait(50);
    thread->layoutNow();
    QScrollBar *bar = thread->verticalScrollBar();
    QVERIFY2(bar->maximum() > 0, "the conversation is taller than its view");
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(thread->viewport());
    QVERIFY(list);
    AccessEvents events;

    // The keyboard reaches the conversation from the composer with Shift+Tab, as a user does.
    c->page()->field()->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 40 && QApplication::focusWidget() != thread; ++i)
        press(Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(thread));
    QVERIFY(!nameOf(thread).isEmpty());
    // Focused with no message current: the ring goes round the conversation.
    thread->viewport()->repaint();
    QVERIFY(ringed(grabbed(thread->viewport()), thread->viewport()->rect().adjusted(2, 2, -2, -2),
                   theme::current().scheme.primary));

    // Up from the end, one message each time, up to the first; the focus stays on the list.
    QList<int> messages;
    for (int r = 0; r < thread->model()->rowCount(); ++r)
        if (thread->model()->message(r))
            messages << r;
    QCOMPARE(messages.size(), 8);
    for (int i = int(messages.size()) - 1; i >= 0; --i) {
        press(Qt::Key_Up);
        const int row = messages.at(i);
        QCOMPARE(thread->currentRow(), row);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(thread));
        // In view, marked with the ring, and the item a screen reader is told has the focus.
        const QRect at = thread->rowRect(row);
        QVERIFY2(at.intersects(thread->viewport()->rect()), qPrintable(QStringLiteral("row %1 out of view").arg(row)));
        QVERIFY(at.top() >= 0 || at.bottom() <= thread->viewport()->height());
        thread->viewport()->repaint();
        QVERIFY2(ringed(grabbed(thread->viewport()), thread->markRect(row), theme::current().scheme.primary),
                 qPrintable(QStringLiteral("row %1 has no ring").arg(row)));
        QCOMPARE(events.lastFocusedItem(), thread->spokenText(row));
        QAccessibleInterface *focused = list->focusChild();
        QVERIFY(focused);
        QCOMPARE(focused->text(QAccessible::Name), thread->spokenText(row));
        QVERIFY(focused->state().focused);
        QVERIFY(focused->state().selected);
        QCOMPARE(list->indexOfChild(focused), row);
    }
    QCOMPARE(bar->value(), 0);
    // The first message stays current; the view does not slide away from it.
    press(Qt::Key_Up);
    QCOMPARE(thread->currentRow(), messages.first());
    // Down walks back, one message each time.
    press(Qt::Key_Down);
    QCOMPARE(thread->currentRow(), messages.at(1));
    press(Qt::Key_Down);
    QCOMPARE(thread->currentRow(), messages.at(2));
    QCOMPARE(events.lastFocusedItem(), thread->spokenText(messages.at(2)));
    QVERIFY(thread->rowRect(messages.at(2)).intersects(thread->viewport()->rect()));
    press(Qt::Key_End);
    QCOMPARE(thread->currentRow(), messages.last());
    QCOMPARE(bar->value(), bar->maximum());
    press(Qt::Key_Home);
    QCOMPARE(thread->currentRow(), messages.first());
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    const int answer = messages.at(3);
    QCOMPARE(thread->currentRow(), answer);

    // Enter goes into the answer's text, with a caret the arrows move; the view stays with it.
    press(Qt::Key_Return);
    auto *text = qobject_cast<QTextBrowser *>(QApplication::focusWidget());
    QVERIFY2(text && thread->isAncestorOf(text), qPrintable(describe(QApplication::focusWidget())));
    QVERIFY(text->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    QCOMPARE(nameOf(text), thread->spokenText(answer));
    QCOMPARE(text->textCursor().position(), 0);
    press(Qt::Key_Down);
    press(Qt::Key_Right);
    QVERIFY(text->textCursor().position() > 0);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(text));
    // Shift+End selects in the text, as in any text.
    press(Qt::Key_End, Qt::ShiftModifier);
    QVERIFY(text->textCursor().hasSelection());
    // Escape comes back to the message, which is still current.
    press(Qt::Key_Escape);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(thread));
    QCOMPARE(thread->currentRow(), answer);
    QCOMPARE(events.lastFocusedItem(), thread->spokenText(answer));
    // And the arrows walk the messages again.
    press(Qt::Key_Up);
    QCOMPARE(thread->currentRow(), messages.at(2));

    // A click on a question makes it current, the view left where it is; the arrows go on from it.
    const int question = messages.at(4);
    press(Qt::Key_Down);
    QCOMPARE(thread->currentRow(), messages.at(3));
    const QRect clicked = thread->rowRect(question);
    QVERIFY(clicked.intersects(thread->viewport()->rect()));
    const bool rtl = thread->layoutDirection() == Qt::RightToLeft;
    const QPoint beside(rtl ? clicked.right() - 4 : clicked.left() + 4, clicked.center().y());
    const int before = bar->value();
    QTest::mouseClick(thread->viewport(), Qt::LeftButton, {}, beside);
    QCOMPARE(thread->currentRow(), question);
    QCOMPARE(bar->value(), before);
    press(Qt::Key_Up);
    QCOMPARE(thread->currentRow(), messages.at(3));

    // Tab leaves the conversation; the ring goes with the focus.
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    QVERIFY(!thread->hasFocus());
}

void TestKeyboard::arrowsDuringAStreamLeaveTheEnd()
{
    // Up while an answer streams takes the user to their question and keeps them there while
    // tokens come in, as scrolling up does.
    ThreadView *thread = openConversation(4);
    QVERIFY(thread);
    QScrollBar *bar = thread->verticalScrollBar();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("Why does the reader drop the last byte?"));
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("meta", {{"run_id", "r1"}}));
    QByteArray opening;
    int parts = 0;
    for (; parts < 60; ++parts)
        opening += frame("token",
                         {{"text", QStringLiteral("Part %1 of the streamed answer goes on and on about the reader.\n\n")
                                       .arg(parts)
                                       .toStdString()}});
    stream->write(opening);
    BX_TRY_VERIFY(bar->maximum() > 1000 && bar->value() == bar->maximum());
    QVERIFY(thread->follow()->following());

    thread->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Up);
    const int question = thread->currentRow();
    QVERIFY(question >= 0);
    QCOMPARE(thread->model()->message(question)->content, QStringLiteral("Why does the reader drop the last byte?"));
    QVERIFY(thread->rowRect(question).intersects(thread->viewport()->rect()));
    QVERIFY(!thread->follow()->following());
    const int at = bar->value();
    for (int i = 0; i < 20; ++i) {
        stream->write(frame("token", {{"text", QStringLiteral("More %1. ").arg(parts++).toStdString()}}));
        QTest::qWait(20);
    }
    QCOMPARE(bar->value(), at);
    QCOMPARE(thread->currentRow(), question);
    QVERIFY(thread->jumpButton()->isVisible());
    // Further up, one message more.
    press(Qt::Key_Up);
    QVERIFY(thread->currentRow() >= 0 && thread->currentRow() < question);
    QVERIFY(bar->value() < at);
    stream->finish();
}

void TestKeyboard::tabStopsAreNamedShownAndInView_data()
{
    QTest::addColumn<QString>("surface");
    QTest::addColumn<QString>("language");
    for (const char *surface : {"empty chat", "conversation", "sign-in", "scheduled", "calendar", "settings", "users"})
        for (const char *language : {"en", "ar"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(surface), QLatin1String(language))))
                << QString::fromLatin1(surface) << QString::fromLatin1(language);
}

QWidget *TestKeyboard::openSurface(const QString &surface)
{
    if (surface == QLatin1String("sign-in")) {
        c->start();
        return c->app->root->home();
    }
    c->storeSession(QStringLiteral("admin"));
    if (surface == QLatin1String("conversation")) {
        if (!openConversation(4))
            return nullptr;
        return c->page();
    }
    c->start();
    if (surface == QLatin1String("empty chat"))
        return c->page();
    AppShell *shell = c->shell();
    const AppView view = surface == QLatin1String("scheduled")  ? AppView::Scheduled
                         : surface == QLatin1String("calendar") ? AppView::Calendar
                         : surface == QLatin1String("users")    ? AppView::Users
                                                                : AppView::Settings;
    QTest::mouseClick(shell->sidebar()->tile(view), Qt::LeftButton);
    if (!waits::until([shell] { return shell->page() && shell->page()->isVisible(); }))
        return nullptr;
    return shell->page();
}

void TestKeyboard::tabStopsAreNamedShownAndInView()
{
    QFETCH(QString, surface);
    QFETCH(QString, language);
    QWidget *page = openSurface(surface);
    QVERIFY(page);
    c->app->locale->setCode(language);
    // Short enough that the pages scroll.
    c->app->window->resize(1000, 560);
    if (!c->app->window->isActiveWindow())
        c->app->window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(c->app->window.get()));
    // The lists show their rows once loaded.
    if (auto *list = page->findChild<QAbstractItemView *>();
        list && surface != QLatin1String("conversation") && surface != QLatin1String("empty chat"))
        BX_TRY_VERIFY(list->model() && list->model()->rowCount() > 0);
    if (surface == QLatin1String("calendar"))
        BX_TRY_VERIFY(page->findChild<QWidget *>(QStringLiteral("calendarDeleteButton")));
    waits::settle();
    QWidget *window = c->app->window.get();

    QWidget *start = QApplication::focusWidget();
    QVERIFY2(start && start->window() == window, qPrintable(describe(start)));
    QList<QWidget *> walk{start};
    QStringList seen;
    int lists = 0;
    // Twice round: on the second, each page starts scrolled where the first left it.
    int laps = 0;
    for (int i = 0; i < 240 && laps < 2; ++i) {
        press(Qt::Key_Tab);
        QWidget *now = QApplication::focusWidget();
        QVERIFY(now);
        if (now == start)
            ++laps;
        if (laps == 0) {
            QVERIFY2(!walk.contains(now), qPrintable(describe(now) + QStringLiteral(" twice: ") + seen.join(", ")));
            walk << now;
            seen << describe(now);
        }
        QVERIFY2(!nameOf(now).isEmpty(), qPrintable(QStringLiteral("unnamed: ") + describe(now)));
        QVERIFY2(now->isVisible(), qPrintable(QStringLiteral("hidden: ") + describe(now)));
        // No scroll area around a page or a form takes the focus.
        QVERIFY2(!qobject_cast<QScrollArea *>(now), qPrintable(QStringLiteral("filler: ") + describe(now)));
        QVERIFY2(!(now->width() >= page->width() * 9 / 10 && now->height() >= page->height() * 8 / 10),
                 qPrintable(QStringLiteral("page-sized: ") + describe(now)));
        // Whatever scrolls it, the focused control is in view.
        if (QScrollArea *area = scrollerOf(now)) {
            const QRect view = area->viewport()->rect();
            QRect r(now->mapTo(area->viewport(), QPoint(0, 0)), now->size());
            if (auto *list = qobject_cast<QAbstractItemView *>(now); list && list->currentIndex().isValid()) {
                const QRect row = list->visualRect(list->currentIndex());
                r = QRect(list->viewport()->mapTo(area->viewport(), row.topLeft()), row.size());
            }
            const bool fits = r.height() <= view.height();
            QVERIFY2(fits ? view.contains(QRect(view.left(), r.top(), 1, r.height()))
                          : r.top() >= view.top() && r.top() < view.bottom(),
                     qPrintable(QStringLiteral("%1 at %2..%3 outside the view 0..%4")
                                    .arg(describe(now))
                                    .arg(r.top())
                                    .arg(r.bottom())
                                    .arg(view.height())));
        }
        // A list that takes the focus shows its current row, ringed.
        if (auto *list = qobject_cast<QAbstractItemView *>(now); list && list->model()->rowCount() > 0) {
            ++lists;
            QVERIFY2(list->currentIndex().isValid(), qPrintable(QStringLiteral("no current row: ") + describe(now)));
            list->viewport()->repaint();
            const QRect row = list->visualRect(list->currentIndex());
            QVERIFY2(ringed(grabbed(list->viewport()), row.adjusted(1, 1, -1, -1), theme::current().scheme.primary)
                         || ringed(grabbed(list->viewport()), row.adjusted(2, 1, -2, -1),
                                   theme::current().scheme.primary)
                         || list->objectName() == QLatin1String("recentChats"),
                     qPrintable(QStringLiteral("current row not ringed: ") + describe(now)));
        }
    }
    QVERIFY2(walk.size() > 3, qPrintable(seen.join(", ")));
    QVERIFY2(laps == 2, "Tab comes back round");
    if (surface == QLatin1String("scheduled") || surface == QLatin1String("users"))
        QVERIFY2(lists >= 1, qPrintable(seen.join(", ")));
    if (surface == QLatin1String("settings")) {
        // The walk reached the fields at the bottom of the page, so the page did scroll.
        auto *area = scrollerOf(page->findChild<QWidget *>(QStringLiteral("emailField")));
        QVERIFY(area);
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
    }
}

void TestKeyboard::focusShowsOneRing_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("dark");
    for (const char *control : {"signInButton", "navScheduled", "languageSelector_en", "languageSelector_ar"})
        for (const bool dark : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(control), dark ? "dark" : "light")))
                << QString::fromLatin1(control) << dark;
}

void TestKeyboard::focusShowsOneRing()
{
    // The ring at the control's edge is the whole of the focus mark: inside it the control looks
    // the same with the focus as without (no dotted rectangle of the style around the label).
    QFETCH(QString, control);
    QFETCH(bool, dark);
    QWidget *surface = openSurface(control == QLatin1String("signInButton")   ? QStringLiteral("sign-in")
                                   : control == QLatin1String("navScheduled") ? QStringLiteral("scheduled")
                                                                              : QStringLiteral("settings"));
    QVERIFY(surface);
    LookScope look(dark, QStringLiteral("en"));
    QVERIFY(QTest::qWaitForWindowActive(c->app->window.get()));
    auto *w = c->app->window->findChild<QWidget *>(control);
    QVERIFY(w);
    QWidget *away = c->app->window->findChild<QWidget *>(
        control == QLatin1String("signInButton") ? QStringLiteral("passwordField") : QStringLiteral("searchChats"));
    QVERIFY(away);
    away->setFocus(Qt::TabFocusReason);
    QTest::qWait(30);
    const QImage without = grabbed(w);
    // Reached with Tab, as the keyboard does: the style draws its own focus marks only then.
    for (int i = 0; i < 60 && !w->hasFocus(); ++i)
        press(Qt::Key_Tab);
    QVERIFY(w->hasFocus());
    QTest::qWait(30);
    const QImage with = grabbed(w);
    QCOMPARE(with.size(), without.size());
    // The ring: a line of its own colour along the edge.
    const QColor ring = control == QLatin1String("signInButton") ? theme::current().text : QColor();
    if (ring.isValid())
        QVERIFY(ringed(with, w->rect().adjusted(1, 1, -1, -1), ring));
    // Clear of the ring and of the rounded corners of a marked segment.
    const QRect inside = w->rect().adjusted(8, 5, -8, -5);
    int changed = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            changed += with.pixel(x, y) != without.pixel(x, y);
    QVERIFY2(changed == 0, qPrintable(QStringLiteral("%1 pixels inside the ring change with the focus").arg(changed)));
    // And the ring is one solid line: along the top edge every column changes with the focus.
    int gaps = 0;
    for (int x = 12; x < with.width() - 12; ++x) {
        bool differs = false;
        for (int y = 0; y <= 4; ++y)
            differs = differs || with.pixel(x, y) != without.pixel(x, y);
        gaps += !differs;
    }
    QVERIFY2(gaps == 0, qPrintable(QStringLiteral("the ring has %1 gaps along its top").arg(gaps)));
}

void TestKeyboard::pictures_data()
{
    addLookRows();
}

void TestKeyboard::pictures()
{
    // The focus as a keyboard user sees it: a message of the thread, a page's list, a field low
    // on the settings page, and Log in on the sign-in page.
    QFETCH(bool, dark);
    QFETCH(QString, language);
    const auto save = [&](const QString &stem) {
        QTest::qWait(60);
        QVERIFY(c->app->window->grab().save(screenshotPath(LookScope::fileName(stem, dark, language))));
    };
    {
        c->start();
        LookScope look(dark, language);
        auto *login = qobject_cast<LoginPage *>(c->app->root->home());
        QVERIFY(login);
        BX_TRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(login->usernameField()));
        // From the user name past the password to Log in, as the keyboard goes.
        for (int i = 0; i < 4 && QApplication::focusWidget() != login->signInButton(); ++i)
            press(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(login->signInButton()));
        save(QStringLiteral("keyboard_sign_in"));
    }
    c.reset();
    init();
    ThreadView *thread = openConversation(6);
    QVERIFY(thread);
    LookScope look(dark, language);
    QTest::qWait(50);
    thread->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Up);
    press(Qt::Key_Up);
    save(QStringLiteral("keyboard_thread"));
    AppShell *shell = c->shell();
    QTest::mouseClick(shell->sidebar()->tile(AppView::Scheduled), Qt::LeftButton);
    BX_TRY_VERIFY(shell->page() && shell->page()->isVisible());
    auto *list = shell->page()->findChild<QAbstractItemView *>(QStringLiteral("scheduledList"));
    QVERIFY(list);
    BX_TRY_VERIFY(list->model()->rowCount() > 0);
    list->setFocus(Qt::TabFocusReason);
    save(QStringLiteral("keyboard_scheduled"));
    QTest::mouseClick(shell->sidebar()->tile(AppView::Settings), Qt::LeftButton);
    BX_TRY_VERIFY(qobject_cast<SettingsPage *>(shell->page()) && shell->page()->isVisible());
    c->app->window->resize(1000, 560);
    QTest::qWait(50);
    QWidget *email = shell->page()->findChild<QWidget *>(QStringLiteral("emailField"));
    QVERIFY(email);
    // The way a keyboard user gets there: Tab until the field has the focus.
    for (int i = 0; i < 60 && QApplication::focusWidget() != email; ++i)
        press(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), email);
    save(QStringLiteral("keyboard_settings_email"));
    QWidget *language_ = shell->page()->findChild<QWidget *>(QStringLiteral("languageSelector_en"));
    if (language_) {
        language_->setFocus(Qt::TabFocusReason);
        save(QStringLiteral("keyboard_settings_language"));
    }
}

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
