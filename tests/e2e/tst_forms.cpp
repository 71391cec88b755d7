// The assembled client's forms and pickers: attachments that stay with the chat they were attached
// in, Enter in the editor dialogs (it saves, and never presses a choice), the pickers' labels, the
// settings page's version line and its text fields, which show the whole height of their text.
// Judged by what is on screen and what the server received.

#include "e2e_fixture.h"
#include "looks.h"
#include "shown_widget.h"

#include "chat/chat_controller.h"
#include "core/i18n/strings.h"
#include "core/stream.h"
#include "services/mcp/mcp_store.h"
#include "ui/pages/calendar_event_editor.h"
#include "ui/pages/calendar_page.h"
#include "ui/pages/choice_chip.h"
#include "ui/pages/scheduled_task_editor.h"
#include "ui/pages/settings_page.h"
#include "waits.h"

#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>

namespace {

// The path each chat turn posts to. A test enqueues a fake stream on it before sending, so the
// turn has frames to read and the test can write them.
const QByteArray kStream = QByteArrayLiteral("/agent/loop/stream");
// The scheduled-task path. The task editor tests give it default answers for both GET and POST,
// then count the POSTs the fake server received.
const QByteArray kScheduled = QByteArrayLiteral("/api/scheduled");

// The names on the document chips the composer shows.
QStringList shownDocuments(ChatPage *page)
{
    QStringList names;
    auto *row = page->findChild<QWidget *>(QStringLiteral("pendingDocuments"));
    // A missing or hidden row counts as empty. A chat whose pending documents are gone then reads
    // as no names, even while the chip labels still exist as children.
    if (!row || !row->isVisible())
        return names;
    // One entry per label named documentName, in findChildren order. Callers check the count, and
    // that the first name contains the picked file's name.
    for (QLabel *label : row->findChildren<QLabel *>(QStringLiteral("documentName")))
        names << label->text();
    return names;
}

int shownImages(ChatPage *page)
{
    auto *row = page->findChild<QWidget *>(QStringLiteral("pendingImages"));
    // Counts thumbnails only while the row is shown. A missing or hidden row gives 0, the same
    // rule shownDocuments applies to its row.
    return row && row->isVisible() ? int(row->findChildren<QLabel *>(QStringLiteral("imageThumb")).size()) : 0;
}

// Picks `path` in the open file dialog of that name.
void pickIn(const QString &dialogName, const QString &path)
{
    // The file dialog is found by its object name. On failure, QVERIFY records the failure and
    // returns from this helper only.
    auto *dialog = shownWidget<QFileDialog>(dialogName);
    QVERIFY(dialog);
    dialog->selectFile(path);
    // Accepting right after selectFile ends the dialog with that one path chosen, as pressing its
    // accept button would.
    static_cast<QDialog *>(dialog)->accept();
}

} // namespace

// Each test function gets a fresh Client, made in init and dropped in cleanup. Prefs, fake server
// answers and windows from one test therefore do not reach the next.
class TestForms : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void attachmentsStayWithTheirChat();
    void enterInTheTaskEditor_data();
    void enterInTheTaskEditor();
    void enterInTheEventEditor();
    void enterInTheMcpDialogs();
    void pickersSayWhatTheyPick();
    void versionLine();
    void settingsFieldsShowTheirText_data();
    void settingsFieldsShowTheirText();

private:
    // Goes to the scheduled page and clicks its add button. Returns the editor, or null when the
    // page, the button or the dialog does not appear.
    ScheduledTaskEditor *openTaskEditor();
    std::unique_ptr<Client> c;
};

void TestForms::init()
{
    c = std::make_unique<Client>();
}

void TestForms::cleanup()
{
    c.reset();
}

void TestForms::attachmentsStayWithTheirChat()
{
    c->storeSession();
    // The image feature must be listed as enabled. Without it the attach-image button stays hidden
    // and the wait for it below fails.
    c->server.setDefault("GET", "/api/governance/my-features",
                         FakeAnswer::json(200, Json{{"enabled_features", Json::array({"multimodal.image_analysis"})}}));
    // Every upload answers with the same document text. That lets the check on A's turn find "the
    // notes" in the message it sent.
    c->server.setDefault("POST", "/api/uploads",
                         FakeAnswer::json(200,
                                          Json{{"name", "notes.txt"}, {"session_id", "s1"}, {"text", "the notes"}}));
    // The directory and both files in it are removed when the test ends.
    QTemporaryDir files;
    const QString doc = files.filePath(QStringLiteral("notes.txt"));
    const QString picture = files.filePath(QStringLiteral("shot.png"));
    {
        QFile f(doc);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("the notes");
    }
    // A small real PNG, so the file chosen in the image picker is a readable image.
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    QVERIFY(red.save(picture));
    c->start();
    ChatStore *chats = c->chats();
    // Both chats exist before either is used. A is then made active so the attachments below land
    // in A.
    const QString a = chats->newChat().id;
    const QString b = chats->newChat().id;
    chats->setActive(a);
    ChatPage *page = c->page();
    auto *attachImage = page->findChild<QToolButton *>(QStringLiteral("attachImage"));
    BX_TRY_VERIFY(attachImage->isVisible());

    // Attached in A: a document (uploaded under A's conversation) and an image.
    page->findChild<QToolButton *>(QStringLiteral("attachDocument"))->click();
    pickIn(QStringLiteral("pickFilesDialog"), doc);
    BX_TRY_COMPARE(shownDocuments(page).size(), 1);
    QVERIFY(shownDocuments(page).constFirst().contains(QStringLiteral("notes.txt")));
    // The upload's body carries A's id, so the document belongs to A before any turn is sent.
    QVERIFY(c->server.requests("POST", "/api/uploads").constFirst().body.contains(a.toUtf8()));
    attachImage->click();
    pickIn(QStringLiteral("pickFilesDialog"), picture);
    BX_TRY_COMPARE(shownImages(page), 1);

    // B shows none of them, and its turn goes without them.
    chats->setActive(b);
    BX_TRY_COMPARE(shownDocuments(page).size(), 0);
    QCOMPARE(shownImages(page), 0);
    // B's turn needs a stream of its own. Each turn takes one enqueued stream, in order.
    FakeStream *first = c->server.enqueueStream("POST", kStream);
    c->send(QStringLiteral("Only the question"));
    BX_TRY_VERIFY(first->isStarted());
    const Json sentB = c->server.requests("POST", kStream).constFirst().json();
    // Neither the image nor the document text may ride along in B's request.
    QVERIFY(!sentB.contains("images"));
    QVERIFY(!json::textOr(sentB, "message").contains(QStringLiteral("the notes")));
    // The stored user message is exactly what was typed, with no attachment text added to it.
    QVERIFY(chats->byId(b)->messages.constFirst().content == QStringLiteral("Only the question"));
    first->write(frame("final", {{"answer", "Answered."}}));
    first->finish();
    // Waits until B's run has no loop, so A's turn below starts with no run in flight.
    BX_TRY_VERIFY(!c->shell()->controller()->runFor(b)->loop());

    // Back in A they wait where they were attached, and go with A's turn.
    chats->setActive(a);
    BX_TRY_COMPARE(shownDocuments(page).size(), 1);
    QCOMPARE(shownImages(page), 1);
    FakeStream *second = c->server.enqueueStream("POST", kStream);
    c->send(QStringLiteral("Read the attachments"));
    BX_TRY_VERIFY(second->isStarted());
    // at(1) is the second POST to the stream path. The first was B's turn.
    const Json sentA = c->server.requests("POST", kStream).at(1).json();
    QVERIFY(json::textOr(sentA, "message").contains(QStringLiteral("the notes")));
    QVERIFY(sentA.contains("images") && sentA["images"].size() == 1);
    // Sending A's turn uses up its pending attachments, so the composer shows none afterwards.
    BX_TRY_COMPARE(shownDocuments(page).size(), 0);
    QCOMPARE(shownImages(page), 0);
    second->write(frame("final", {{"answer", "Read."}}));
    second->finish();
}

ScheduledTaskEditor *TestForms::openTaskEditor()
{
    c->shell()->go(AppView::Scheduled);
    QWidget *tasks = c->shell()->page();
    auto *add = tasks ? tasks->findChild<QPushButton *>(QStringLiteral("scheduledAddTask")) : nullptr;
    if (!add)
        return nullptr;
    // Clicking a hidden or disabled button does nothing, so both are awaited. A timeout gives
    // null, and the caller's QVERIFY fails.
    if (!waits::until([add] { return add->isVisible() && add->isEnabled(); }))
        return nullptr;
    add->click();
    return shownWidget<ScheduledTaskEditor>(QStringLiteral("scheduledTaskEditor"));
}

void TestForms::enterInTheTaskEditor_data()
{
    // Two rows: a prompt that makes the form valid, and one of spaces only, which must count as no
    // prompt.
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<bool>("saved");
    QTest::newRow("valid form") << "Summarise the week" << true;
    QTest::newRow("empty prompt") << "   " << false;
}

void TestForms::enterInTheTaskEditor()
{
    QFETCH(QString, prompt);
    QFETCH(bool, saved);
    c->storeSession();
    c->server.setDefault("GET", kScheduled, FakeAnswer::json(200, Json{{"tasks", Json::array()}}));
    c->server.setDefault("POST", kScheduled, FakeAnswer::json(200, Json{{"task", {{"id", "t1"}}}}));
    c->start();
    QPointer<ScheduledTaskEditor> editor = openTaskEditor();
    QVERIFY(editor);
    QTest::keyClicks(editor->promptField(), prompt);
    // Weekly is chosen before Enter. In the invalid row the test can then see that Enter neither
    // saved nor reset this choice.
    editor->chip(QStringLiteral("repeat"), QStringLiteral("weekly"))->click();
    QCOMPARE(editor->repeat(), QStringLiteral("weekly"));
    editor->nameField()->setFocus();
    QTest::keyClicks(editor->nameField(), QStringLiteral("Weekly digest"));
    // Return is pressed in the name field, not on a chip, so it is the form's submit and not a
    // choice press.
    QTest::keyClick(editor->nameField(), Qt::Key_Return);

    if (!saved) {
        // Nothing happens: no request, the dialog stays with the choices as they were. A save
        // would have begun at the key press.
        QVERIFY(editor && editor->isVisible());
        QVERIFY(!editor->isSaving());
        QCOMPARE(editor->repeat(), QStringLiteral("weekly"));
        QVERIFY(editor->chip(QStringLiteral("repeat"), QStringLiteral("weekly"))->isSelected());
        QVERIFY(!editor->chip(QStringLiteral("repeat"), QStringLiteral("once"))->isSelected());
        // The server's first request is the save made once there is a prompt.
        editor->promptField()->setFocus();
        QTest::keyClicks(editor->promptField(), QStringLiteral("Summarise the week"));
        editor->nameField()->setFocus();
        QTest::keyClick(editor->nameField(), Qt::Key_Return);
        // The QPointer turns null if the editor deletes itself on closing, so null and hidden both
        // count as closed.
        BX_TRY_VERIFY(!editor || !editor->isVisible());
        QCOMPARE(c->server.requests("POST", kScheduled).size(), 1);
        QCOMPARE(json::textOr(c->server.requests("POST", kScheduled).constFirst().json(), "prompt"),
                 QStringLiteral("Summarise the week"));
        return;
    }
    BX_TRY_COMPARE(c->server.requests("POST", kScheduled).size(), 1);
    const Json body = c->server.requests("POST", kScheduled).constFirst().json();
    QCOMPARE(json::textOr(body, "name"), QStringLiteral("Weekly digest"));
    QCOMPARE(json::textOr(body["schedule"], "repeat"), QStringLiteral("weekly"));
    // With no day picked, the weekly schedule goes out with days holding only "mon".
    QVERIFY(body["schedule"]["days"] == Json::array({"mon"}));
    BX_TRY_VERIFY(!editor || !editor->isVisible());
}

void TestForms::enterInTheEventEditor()
{
    c->storeSession();
    c->server.setDefault("GET", "/api/calendar/events", FakeAnswer::json(200, Json{{"events", Json::array()}}));
    c->server.setDefault("POST", "/api/calendar/events", FakeAnswer::json(200, Json{{"id", "e1"}}));
    c->start();
    c->shell()->go(AppView::Calendar);
    auto *calendar = qobject_cast<CalendarPage *>(c->shell()->page());
    QVERIFY(calendar);
    auto *add = calendar->findChild<QToolButton *>(QStringLiteral("calendarAddButton"));
    QVERIFY(add);
    BX_TRY_VERIFY(add->isVisible() && add->isEnabled());
    add->click();
    QPointer<CalendarEventEditor> editor = shownWidget<CalendarEventEditor>(QStringLiteral("calendarEventEditor"));
    QVERIFY(editor);
    // The chip for a 60 minute reminder starts unchecked. Enter on it must never toggle it.
    QPushButton *chip = editor->reminderChip(60);
    QVERIFY(chip && !chip->isChecked());

    // With the title empty, Enter on a focused reminder chip does nothing at all.
    chip->setFocus();
    // With the title empty, this press must not toggle the chip, start a save or send a request.
    QTest::keyClick(chip, Qt::Key_Return);
    QVERIFY(!chip->isChecked());
    QVERIFY(!editor->isSaving());
    QVERIFY(c->server.requests("POST", "/api/calendar/events").isEmpty());
    // With a title it saves, and the reminders are still the ones chosen.
    auto *title = editor->findChild<QLineEdit *>(QStringLiteral("calendarTitleField"));
    QTest::keyClicks(title, QStringLiteral("Review"));
    chip->setFocus();
    QTest::keyClick(chip, Qt::Key_Return);
    BX_TRY_COMPARE(c->server.requests("POST", "/api/calendar/events").size(), 1);
    const Json body = c->server.requests("POST", "/api/calendar/events").constFirst().json();
    // The first request the server saw is this save: the Enter before it sent nothing.
    QCOMPARE(json::textOr(body, "title"), QStringLiteral("Review"));
    // Only 30 goes out. The 60 chip stayed unchecked through both presses of Enter.
    QVERIFY(body["reminders"] == Json::array({30}));
    BX_TRY_VERIFY(!editor || !editor->isVisible());
    // Checked again after the dialog closed, so a late second save would show here.
    QCOMPARE(c->server.requests("POST", "/api/calendar/events").size(), 1);
}

void TestForms::enterInTheMcpDialogs()
{
    c->storeSession();
    c->start();
    McpStore *mcp = c->app->mcp.get();
    QVERIFY(mcp);
    // The store starts empty, so any server found later was added by this test.
    QVERIFY(mcp->servers().isEmpty());
    c->shell()->go(AppView::Settings);
    auto *add = shownWidget<QPushButton>(QStringLiteral("mcpAdd"));
    QVERIFY(add);
    add->setFocus(Qt::TabFocusReason);
    // Space on the focused button opens the presets dialog, as a keyboard user would.
    QTest::keyClick(add, Qt::Key_Space);
    QPointer<QDialog> presets = shownWidget<QDialog>(QStringLiteral("mcpAddDialog"));
    QVERIFY(presets);
    // As a window manager would, and the offscreen platform does not.
    presets->activateWindow();
    BX_TRY_VERIFY(presets->isActiveWindow());

    // The dialog opens with the keyboard on a preset; Enter there, or on any other preset, picks
    // nothing: no server, no folder picker, the dialog stays.
    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused && presets->isAncestorOf(focused));
    QTest::keyClick(focused, Qt::Key_Return);
    // What Enter queued runs here; the custom form that opens below comes after it, and is where
    // a late pick would show for certain.
    waits::settle();
    QVERIFY2(presets && presets->isVisible(), "Enter picked a preset");
    // Every push button in the dialog gets both Return and keypad Enter. The QPointer shows
    // whether a press deleted the row.
    for (auto *row : presets->findChildren<QPushButton *>()) {
        QPointer<QPushButton> alive(row);
        row->setFocus(Qt::TabFocusReason);
        QTest::keyClick(row, Qt::Key_Return);
        QTest::keyClick(row, Qt::Key_Enter, Qt::KeypadModifier);
        waits::settle();
        QVERIFY2(alive && presets && presets->isVisible(), "Enter picked a preset");
    }
    QVERIFY(presets && presets->isVisible());
    QVERIFY(mcp->servers().isEmpty());
    // No top-level folder picker may be visible, since a preset pick could have opened one.
    for (QWidget *top : QApplication::topLevelWidgets())
        QVERIFY2(!(top->isVisible() && top->objectName() == QLatin1String("pickFolderDialog")), "folder picker opened");

    // Space picks: the custom row opens the custom form, where Enter adds what was typed.
    auto *custom = presets->findChild<QPushButton *>(QStringLiteral("mcpPresetCustom"));
    custom->setFocus(Qt::TabFocusReason);
    // Space on the custom row is the one press here that picks.
    QTest::keyClick(custom, Qt::Key_Space);
    // Watched: the form deletes itself once it closes.
    const QPointer<QDialog> form = shownWidget<QDialog>(QStringLiteral("mcpCustomDialog"));
    QVERIFY(form);
    QVERIFY2(mcp->servers().isEmpty(), "Enter picked a preset");
    auto *name = form->findChild<QLineEdit *>(QStringLiteral("mcpCustomName"));
    auto *command = form->findChild<QLineEdit *>(QStringLiteral("mcpCustomCommand"));
    QTest::keyClicks(name, QStringLiteral("my-tools"));
    QTest::keyClicks(command, QStringLiteral("bx-no-such-server"));
    command->setFocus(Qt::TabFocusReason);
    // Return in the command field submits the form, and exactly one server with the typed name and
    // command must follow.
    QTest::keyClick(command, Qt::Key_Return);
    BX_TRY_COMPARE(mcp->servers().size(), 1);
    QCOMPARE(mcp->servers().constFirst().name, QStringLiteral("my-tools"));
    QCOMPARE(mcp->servers().constFirst().command, QStringLiteral("bx-no-such-server"));
    BX_TRY_VERIFY(!form || !form->isVisible());
    // Kept for the next start.
    prefs::flushBlocking();
    // The servers are kept as one string under bx_mcp_servers_v1. It must hold the typed name.
    QVERIFY(prefs::store()
                .getString(QStringLiteral("bx_mcp_servers_v1"))
                .value_or(QString())
                .contains(QStringLiteral("my-tools")));
}

void TestForms::pickersSayWhatTheyPick()
{
    c->storeSession();
    c->server.setDefault("GET", "/api/governance/my-features",
                         FakeAnswer::json(200, Json{{"enabled_features", Json::array({"multimodal.image_analysis"})}}));
    c->start();
    ChatPage *page = c->page();
    page->findChild<QWidget *>(QStringLiteral("workspaceChip"))->setFocus();
    QTest::mouseClick(page->findChild<QWidget *>(QStringLiteral("workspaceChip")), Qt::LeftButton);
    auto *menu = shownWidget<QMenu>(QStringLiteral("workspaceMenu"));
    QVERIFY(menu);
    // The menu's second action is the one that opens the folder picker checked below.
    menu->actions().at(1)->trigger();
    auto *folder = shownWidget<QFileDialog>(QStringLiteral("pickFolderDialog"));
    QVERIFY(folder);
    QCOMPARE(folder->labelText(QFileDialog::Accept), QStringLiteral("Use as workspace"));
    QCOMPARE(folder->fileMode(), QFileDialog::Directory);
    // Closed without a pick, so the image picker can open next.
    folder->reject();

    auto *attachImage = page->findChild<QToolButton *>(QStringLiteral("attachImage"));
    BX_TRY_VERIFY(attachImage->isVisible());
    attachImage->click();
    auto *images = shownWidget<QFileDialog>(QStringLiteral("pickFilesDialog"));
    QVERIFY(images);
    // Exactly one filter, listing the image extensions. Several existing files may be chosen at
    // once.
    QCOMPARE(images->nameFilters(), QStringList(QStringLiteral("images (*.png *.jpg *.jpeg *.webp *.gif *.bmp)")));
    QCOMPARE(images->fileMode(), QFileDialog::ExistingFiles);
    images->reject();
}

void TestForms::versionLine()
{
    c->storeSession();
    c->start();
    c->shell()->go(AppView::Settings);
    auto *settings = qobject_cast<SettingsPage *>(c->shell()->page());
    QVERIFY(settings);
    auto *line = settings->findChild<QLabel *>(QStringLiteral("appVersion"));
    QVERIFY(line);
    // The version and the build number this client was built with.
    static const QRegularExpression shape(QStringLiteral("\\Av0\\.1\\.0 \\(build [0-9]+\\)\\z"));
    QVERIFY2(shape.match(line->text()).hasMatch(), qPrintable(line->text()));
    // The same text must also start with v, then BX_APP_VERSION, then a space. The label must
    // therefore follow the build's version macro.
    QVERIFY(line->text().startsWith(QStringLiteral("v") + QStringLiteral(BX_APP_VERSION) + QLatin1Char(' ')));
}

void TestForms::settingsFieldsShowTheirText_data()
{
    // One row per look, each giving the dark flag and the language fetched below.
    addLookRows();
}

void TestForms::settingsFieldsShowTheirText()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    c->storeSession();
    // A stored email gives the email field text to measure.
    prefs::store().setString(QStringLiteral("bx_email"), QStringLiteral("alice@example.org"));
    c->start();
    LookScope look(dark, language);
    c->shell()->go(AppView::Settings);
    auto *settings = qobject_cast<SettingsPage *>(c->shell()->page());
    QVERIFY(settings);
    auto *password = settings->findChild<QLineEdit *>(QStringLiteral("currentPasswordField"));
    // These letters have descenders, so a field that clips the bottom of its line would show it in
    // the screenshot.
    QTest::keyClicks(password, QStringLiteral("gjpqy"));
    // A short wait lets the typed text and the layout settle before the fields are measured.
    QTest::qWait(50);
    for (const char *name : {"emailField", "currentPasswordField", "newPasswordField"}) {
        auto *field = settings->findChild<QLineEdit *>(QString::fromLatin1(name));
        QVERIFY(field && field->isVisible());
        // The room the text is drawn in: the field less the style's padding and frame, and its
        // own margins. A line of the field's font, descenders included, must fit into it.
        QStyleOptionFrame option;
        option.initFrom(field);
        option.rect = field->rect();
        option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field)
                                             : 0;
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        option.features = QStyleOptionFrame::None;
        const QRect text = field->style()
                               ->subElementRect(QStyle::SE_LineEditContents, &option, field)
                               .marginsRemoved(field->textMargins());
        const QFontMetrics metrics(field->font());
        QVERIFY2(text.height() >= metrics.height(),
                 qPrintable(QStringLiteral("%1: %2 px for a %3 px line (field %4 px)")
                                .arg(QString::fromLatin1(name))
                                .arg(text.height())
                                .arg(metrics.height())
                                .arg(field->height())));
        // The height must be the larger of the size hint and the minimum height, not squashed
        // below the hint by the layout.
        QCOMPARE(field->height(), qMax(field->sizeHint().height(), field->minimumHeight()));
    }
    auto *card = settings->findChild<QWidget *>(QStringLiteral("accountCard"));
    QVERIFY(card);
    // One screenshot of the account card for each look, named by the look's dark flag and
    // language.
    QVERIFY(card->grab().save(screenshotPath(LookScope::fileName(QStringLiteral("settings_account"), dark, language))));
}

// QTEST_MAIN makes the application and runs each test slot in turn, with init before it and
// cleanup after it.
QTEST_MAIN(TestForms)
#include "tst_forms.moc"
