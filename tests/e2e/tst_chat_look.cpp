// How the chat page looks and answers in the assembled client: Send and Stop in the input bar,
// the toolbar chips in a narrow column, the mode and resources menus' two-line rows, and the
// pictures of the page in both themes, both languages and three window sizes.

#include "e2e_fixture.h"
#include "looks.h"

#include "chat/chat_controller.h"
#include "chat/composer_attachments.h"
#include "chat/feature_flags.h"
#include "core/i18n/strings.h"
#include "core/stream.h"
#include "waits.h"

#include <QBuffer>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QWidgetAction>

namespace {

const QByteArray kStreamPath = QByteArrayLiteral("/agent/loop/stream");

QString trk(const char *key)
{
    return L10nX::tr(QString::fromLatin1(key));
}

QString strip(QString text)
{
    for (const QChar c : {QChar(0x2066), QChar(0x2069), QChar(0x200E), QChar(0x200F)})
        text.remove(c);
    return text;
}

QString pngDataUrl()
{
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(QColor(0x38, 0xBD, 0xF8));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QRect inWindow(QWidget *w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// The open popup menu of that object name, once it shows.
QMenu *shownMenu(const char *name)
{
    QMenu *menu = nullptr;
    (void)waits::until([&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<QMenu *>(w); m && m->isVisible() && m->objectName() == QLatin1String(name))
                menu = m;
        return menu != nullptr;
    });
    return menu; // null when it never showed
}

} // namespace

class TestChatLook : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void stopStandsBetweenFieldAndSendWhileBusy_data();
    void stopStandsBetweenFieldAndSendWhileBusy();
    void chipsAreNeverCutShort_data();
    void chipsAreNeverCutShort();
    void modeMenuRows();
    void resourceRowsHaveTheirSecondLineBelow();
    void composerIsRingedWhileFocused_data();
    void composerIsRingedWhileFocused();
    void pictures_data();
    void pictures();

private:
    // Signs in, opens a chat and sizes the window.
    // The server lists two resources: "sales" (with a description) and the folder "docs".
    ChatPage *open(QSize window, bool panelOpen = false);
    std::unique_ptr<Client> c;
};

void TestChatLook::init()
{
    c = std::make_unique<Client>();
}

void TestChatLook::cleanup()
{
    QWidget *popup = QApplication::activePopupWidget();
    while (popup) {
        popup->close();
        popup = QApplication::activePopupWidget();
    }
    c.reset();
}

ChatPage *TestChatLook::open(QSize window, bool panelOpen)
{
    prefs::store().setBool(QStringLiteral("artifacts_panel_open"), panelOpen);
    const Json resources = Json::array({Json{{"name", "sales"}, {"description", "Sales DB"}, {"type", "mcp"}},
                                        Json{{"name", "docs"}, {"type", "folder"}}});
    c->server.setDefault("GET", "/api/resources/mine", FakeAnswer::json(200, Json{{"resources", resources}}));
    c->storeSession();
    c->start();
    c->app->window->resize(window);
    ChatPage *page = c->page();
    // The page is ready once the resources it loads show as their chip; a page without it is none.
    if (!page || !waits::until([page] {
            const auto *chip = page->findChild<QToolButton *>(QStringLiteral("resourcesChip"));
            return chip && chip->isVisible();
        }))
        return nullptr;
    return page;
}

void TestChatLook::stopStandsBetweenFieldAndSendWhileBusy_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << QStringLiteral("en");
    QTest::newRow("ar") << QStringLiteral("ar");
}

void TestChatLook::stopStandsBetweenFieldAndSendWhileBusy()
{
    QFETCH(QString, language);
    ChatPage *page = open(QSize(1240, 840));
    QVERIFY(page);
    LookScope look(false, language);
    QTest::qWait(20);
    auto *send = page->findChild<QToolButton *>(QStringLiteral("sendButton"));
    auto *stop = page->findChild<QToolButton *>(QStringLiteral("stopButton"));
    QVERIFY(send && stop);
    QVERIFY(send->isVisible());
    QVERIFY(!stop->isVisible());
    QCOMPARE(send->toolTip(), trk("send"));
    QCOMPARE(send->accessibleName(), trk("send"));

    FakeStream *stream = c->server.enqueueStream("POST", kStreamPath);
    c->send(QStringLiteral("Ping"));
    BX_TRY_VERIFY(stream->isStarted());
    BX_TRY_VERIFY(stop->isVisible());
    QTest::qWait(20);

    // As large as Send, between the field and Send in the reading direction, and named.
    QCOMPARE(stop->size(), send->size());
    QVERIFY(stop->width() >= 28);
    QCOMPARE(stop->toolTip(), trk("stop"));
    QCOMPARE(stop->accessibleName(), trk("stop"));
    QVERIFY(stop->focusPolicy() & Qt::TabFocus);
    const QRect field = inWindow(page->field());
    const QRect s = inWindow(stop);
    const QRect g = inWindow(send);
    if (language == QLatin1String("ar")) {
        QVERIFY(g.right() < s.left());
        QVERIFY(s.right() < field.left());
    } else {
        QVERIFY(field.right() < s.left());
        QVERIFY(s.right() < g.left());
    }
    // The square is drawn large enough to read: a filled block of several pixels across.
    const QImage face = stop->grab().toImage();
    const QColor ink = theme::current().text;
    int inked = 0;
    for (int y = 0; y < face.height(); ++y)
        for (int x = 0; x < face.width(); ++x) {
            const QColor px = face.pixelColor(x, y);
            inked += qAbs(px.red() - ink.red()) < 30 && qAbs(px.green() - ink.green()) < 30
                     && qAbs(px.blue() - ink.blue()) < 30;
        }
    QVERIFY2(inked >= 64 * int(face.devicePixelRatio() * face.devicePixelRatio()), qPrintable(QString::number(inked)));

    stream->write(frame("final", {{"answer", "PONG"}}));
    stream->finish();
    BX_TRY_VERIFY(!stop->isVisible());
}

void TestChatLook::chipsAreNeverCutShort_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QSize>("window");
    QTest::newRow("en 900") << QStringLiteral("en") << QSize(900, 600);
    QTest::newRow("ar 900") << QStringLiteral("ar") << QSize(900, 600);
    QTest::newRow("en 1240") << QStringLiteral("en") << QSize(1240, 840);
    QTest::newRow("ar 1240") << QStringLiteral("ar") << QSize(1240, 840);
}

void TestChatLook::chipsAreNeverCutShort()
{
    QFETCH(QString, language);
    QFETCH(QSize, window);
    ChatPage *page = open(window, true);
    QVERIFY(page);
    LookScope look(false, language);
    // Every chip with a long label: a workspace, a model, resources and the supervisor.
    const QString id = c->chats()->newChat().id;
    c->chats()->setWorkspace(id, QStringLiteral("/home/alice/projects/inventory-service"));
    c->chats()->setModel(id, QStringLiteral("qwen2.5-coder-7b"));
    c->shell()->controller()->setSupervisor(true);
    page->refresh();
    QTest::qWait(50);

    QWidget *bar = page->findChild<QWidget *>(QStringLiteral("composerToolbar"));
    QVERIFY(bar);
    QList<QToolButton *> chips;
    for (const char *name : {"modeChip", "supervisorChip", "workspaceChip", "modelChip", "resourcesChip", "logsChip"}) {
        auto *chip = bar->findChild<QToolButton *>(QString::fromLatin1(name));
        QVERIFY2(chip && chip->isVisible(), name);
        chips << chip;
        // The whole label fits: the chip has at least the width its text and icon ask for, and
        // lies inside the toolbar, which lies inside the page.
        QVERIFY2(chip->width() >= chip->sizeHint().width(), name);
        QVERIFY2(bar->rect().contains(chip->geometry()), name);
    }
    QVERIFY(page->rect().contains(QRect(bar->mapTo(page, QPoint(0, 0)), bar->size())));
    for (int i = 0; i < chips.size(); ++i)
        for (int j = i + 1; j < chips.size(); ++j)
            QVERIFY2(!chips[i]->geometry().intersects(chips[j]->geometry()),
                     qPrintable(chips[i]->objectName() + QStringLiteral(" / ") + chips[j]->objectName()));
    // The labels are whole (the model's and the folder's names are cut by their own rule only).
    QCOMPARE(chips[1]->text(), trk("supervisor"));
    QCOMPARE(chips[4]->text(), trk("resources_label") + QStringLiteral(" (2)"));
    QCOMPARE(chips[5]->text(), trk("logs"));
    QCOMPARE(strip(chips[2]->text()), QStringLiteral("inventory-service \u25BE"));
    QCOMPARE(strip(chips[3]->text()), QStringLiteral("2.5 coder 7b \u25BE"));
    // The composer still has its field and Send below the toolbar.
    QVERIFY(page->field()->isVisible());
    QVERIFY(inWindow(page->field()).top() > inWindow(bar).bottom());
}

void TestChatLook::modeMenuRows()
{
    ChatPage *page = open(QSize(1240, 840));
    QVERIFY(page);
    auto *chip = page->findChild<QToolButton *>(QStringLiteral("modeChip"));
    QTest::mouseClick(chip, Qt::LeftButton);
    QMenu *menu = shownMenu("modeMenu");
    QVERIFY(menu);
    const QList<QAction *> actions = menu->actions();
    QCOMPARE(actions.size(), 3);
    const QStringList modes{QStringLiteral("ask"), QStringLiteral("auto"), QStringLiteral("plan")};
    for (int i = 0; i < 3; ++i) {
        auto *row = qobject_cast<QWidgetAction *>(actions[i]);
        QVERIFY(row && row->defaultWidget());
        QWidget *face = row->defaultWidget();
        QCOMPARE(face->width(), 288);
        const auto *title = face->findChild<QLabel *>(QStringLiteral("menuRowTitle"));
        const auto *detail = face->findChild<QLabel *>(QStringLiteral("menuRowDetail"));
        QCOMPARE(title->text(), L10nX::tr(QStringLiteral("mode_") + modes[i]));
        QCOMPARE(detail->text(), L10nX::tr(QStringLiteral("mode_") + modes[i] + QStringLiteral("Desc")));
        QVERIFY(detail->y() > title->y());
        // Only the current mode (ask, at first) ends with a check mark.
        QCOMPARE(face->findChild<QLabel *>(QStringLiteral("menuRowCheck")) != nullptr, i == 0);
        QCOMPARE(actions[i]->isChecked(), i == 0);
    }
    // A click on a row chooses its mode.
    QWidget *auto_ = qobject_cast<QWidgetAction *>(actions[1])->defaultWidget();
    QTest::mouseMove(auto_);
    QTest::mouseClick(auto_, Qt::LeftButton);
    BX_TRY_COMPARE(c->shell()->controller()->mode(), ChatMode::automatic);
    BX_TRY_VERIFY(chip->text().startsWith(trk("mode_auto")));

    // So do the keys: down to the third row, Enter.
    QTest::mouseClick(chip, Qt::LeftButton);
    menu = shownMenu("modeMenu");
    QVERIFY(menu);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    BX_TRY_COMPARE(c->shell()->controller()->mode(), ChatMode::plan);
}

void TestChatLook::resourceRowsHaveTheirSecondLineBelow()
{
    ChatPage *page = open(QSize(1240, 840));
    QVERIFY(page);
    auto *chip = page->findChild<QToolButton *>(QStringLiteral("resourcesChip"));
    QTest::mouseClick(chip, Qt::LeftButton);
    QMenu *menu = shownMenu("resourcesMenu");
    QVERIFY(menu);
    auto *sales = qobject_cast<QWidgetAction *>(menu->actions().at(1));
    QVERIFY(sales && sales->defaultWidget());
    const auto *title = sales->defaultWidget()->findChild<QLabel *>(QStringLiteral("menuRowTitle"));
    const auto *detail = sales->defaultWidget()->findChild<QLabel *>(QStringLiteral("menuRowDetail"));
    QCOMPARE(title->text(), QStringLiteral("sales"));
    QCOMPARE(detail->text(), QStringLiteral("Sales DB"));
    QVERIFY(detail->geometry().top() >= title->geometry().bottom());
    // A screen reader hears both lines; the entry is not a check box.
    QCOMPARE(sales->text(), QStringLiteral("sales\nSales DB"));
    QVERIFY(!sales->isCheckable());
    // The second resource has no second line: its type names it only by its icon.
    auto *docs = qobject_cast<QWidgetAction *>(menu->actions().at(2));
    QCOMPARE(docs->defaultWidget()->findChild<QLabel *>(QStringLiteral("menuRowDetail"))->text(),
             QStringLiteral("folder"));
    QTest::mouseClick(docs->defaultWidget(), Qt::LeftButton);
    BX_TRY_COMPARE(page->field()->toPlainText(), QStringLiteral("In docs, "));
}

void TestChatLook::composerIsRingedWhileFocused_data()
{
    addLookRows();
}

void TestChatLook::composerIsRingedWhileFocused()
{
    // The composer's frame is the input bar: while the field has the keyboard, the bar wears the
    // ring every other field wears, two pixels of the accent, and nothing inside it moves.
    QFETCH(bool, dark);
    QFETCH(QString, language);
    ChatPage *page = open(QSize(1240, 840), false);
    QVERIFY(page);
    LookScope look(dark, language);
    auto *bar = page->findChild<QWidget *>(QStringLiteral("inputBar"));
    QVERIFY(bar);
    const QColor ring = theme::current().scheme.primary;
    const auto edge = [bar] {
        // The second pixel row down from the top edge, in the middle: the ring's inner line.
        const QImage image = bar->grab().toImage();
        return image.pixelColor(image.width() / 2, int(image.devicePixelRatio()));
    };
    const auto near = [](const QColor &a, const QColor &b) {
        return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) < 24;
    };
    QWidget *other = page->findChild<QToolButton *>(QStringLiteral("modeChip"));
    other->setFocus(Qt::TabFocusReason);
    QTest::qWait(30);
    const QRect fieldAtRest = inWindow(page->field());
    QVERIFY2(!near(edge(), ring), qPrintable(edge().name()));

    page->field()->setFocus(Qt::TabFocusReason);
    BX_TRY_VERIFY2(near(edge(), ring), qPrintable(edge().name() + QStringLiteral(" for ") + ring.name()));
    QCOMPARE(inWindow(page->field()), fieldAtRest);
    QTest::keyClicks(page->field(), QStringLiteral("Check the build"));
    QTest::qWait(60);
    QVERIFY(c->app->window->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("chat_look_composer_focused"), dark, language))));

    // Tab moves on: the ring goes with the focus.
    QTest::keyClick(page->field(), Qt::Key_Tab);
    BX_TRY_VERIFY(!page->field()->hasFocus());
    BX_TRY_VERIFY2(!near(edge(), ring), qPrintable(edge().name()));
    QCOMPARE(inWindow(page->field()), fieldAtRest);
}

void TestChatLook::pictures_data()
{
    addLookRows();
}

void TestChatLook::pictures()
{
    // Pictures of the page at three sizes with the panel open, idle with an image and a document
    // attached and the palette open, busy after sending the document, and the mode menu: what no
    // check names (a clipped chip, a control off its place) shows there.
    QFETCH(bool, dark);
    QFETCH(QString, language);
    ChatPage *page = open(QSize(1240, 840), true);
    QVERIFY(page);
    LookScope look(dark, language);
    ChatController *ctl = c->shell()->controller();
    const QString id = c->chats()->newChat().id;
    c->chats()->setWorkspace(id, QStringLiteral("/home/alice/projects/inventory-service"));
    ctl->features()->setImageAnalysis(true);
    ctl->attachments()->setImages({pngDataUrl()});
    ctl->attachments()->setDocuments({Json{{"name", "quarterly-report.pdf"}, {"session_id", "s1"}}});
    page->field()->setFocus();
    QTest::keyClicks(page->field(), QStringLiteral("/"));
    QTest::qWait(80);
    const auto save = [&](const QString &stem) {
        QTest::qWait(60);
        QVERIFY(c->app->window->grab().save(screenshotPath(LookScope::fileName(stem, dark, language))));
    };
    save(QStringLiteral("chat_look_idle_1240"));

    QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("modeChip")), Qt::LeftButton);
    QMenu *menu = shownMenu("modeMenu");
    QVERIFY(menu);
    QTest::qWait(60);
    QVERIFY(
        menu->grab().save(screenshotPath(LookScope::fileName(QStringLiteral("chat_look_mode_menu"), dark, language))));
    menu->close();
    QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("resourcesChip")), Qt::LeftButton);
    menu = shownMenu("resourcesMenu");
    QVERIFY(menu);
    QTest::qWait(60);
    QVERIFY(menu->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("chat_look_resources_menu"), dark, language))));
    menu->close();

    FakeStream *stream = c->server.enqueueStream("POST", kStreamPath);
    page->field()->replaceText(QStringLiteral("Summarise the report 📎 and the chart"));
    page->send();
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("say", {{"text", "Reading the report"}}));
    for (const QSize size : {QSize(1240, 840), QSize(900, 600), QSize(1920, 1200)}) {
        c->app->window->resize(size);
        save(QStringLiteral("chat_look_busy_%1").arg(size.width()));
    }
    stream->write(frame("final", {{"answer", "Done 🎉 — three findings ✅."}}));
    stream->finish();
    BX_TRY_VERIFY(!ctl->runFor(id) || !ctl->runFor(id)->loop());
    c->app->window->resize(QSize(1240, 840));
    save(QStringLiteral("chat_look_answer_1240"));
}

QTEST_MAIN(TestChatLook)
#include "tst_chat_look.moc"
