/*
 * Builds the signed-in window: a title bar with the wordmark and status strip, the sidebar, a
 * divider and a stacked content area whose base page is the chat view, kept for the shell's whole
 * life. AppShell owns the chat controller, the dialog prompts and the updater; makeChatView wires
 * the chat page's requests to the controller's attachment, catalogue and workspace services, while
 * makePage builds each other page, with its own logic object, afresh on every visit. go swaps the
 * stack's page, discarding the old one, and connectNotices sends the new page's notices to the
 * snack bar, which is created last so it lies above the rest. After the chat view's first paint
 * the controller is asked to recover interrupted runs.
 */
#include "ui/shell/app_shell.h"

#include "chat/account_settings.h"
#include "chat/calendar.h"
#include "chat/chat_controller.h"
#include "chat/composer_attachments.h"
#include "chat/scheduled_tasks.h"
#include "chat/server_catalogue.h"
#include "chat/server_status.h"
#include "chat/users.h"
#include "chat/workspace_picker.h"
#include "core/api.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/state/sovereignty.h"
#include "services/updater.h"
#include "ui/chat/approval_panel.h"
#include "ui/chat/chat_dialogs.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/history_images.h"
#include "ui/chat/run_trace_child.h"
#include "ui/chat/status_strip.h"
#include "ui/chat/thread_view.h"
#include "ui/chat/update_banner.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/snack_bar.h"
#include "ui/kit/theme.h"
#include "ui/pages/calendar_event_editor.h"
#include "ui/pages/calendar_page.h"
#include "ui/pages/scheduled_tasks_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/users_page.h"
#include "ui/shell/brand.h"
#include "ui/shell/window_chrome.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QStackedLayout>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>
#include <utility>

namespace {

// What the model is doing on the server, for the live footer's quiet notice.
QCoro::Task<Json> modelActivity(ApiSession *session)
{
    // A client made for this one request; each call starts a fresh request on the session.
    ApiClient api(session);
    auto asked = api.modelActivity();
    co_return co_await std::move(asked);
}

// Each view's object name, set on its page; a value outside the switch gets an empty name.
QString pageName(AppView view)
{
    switch (view) {
    case AppView::Chat:
        return QStringLiteral("chatView");
    case AppView::Scheduled:
        return QStringLiteral("scheduledPage");
    case AppView::Calendar:
        return QStringLiteral("calendarPage");
    case AppView::Settings:
        return QStringLiteral("settingsPage");
    case AppView::Users:
        return QStringLiteral("usersPage");
    }
    return {};
}

} // namespace

QWidget *makeChatView(ChatController *controller, const std::function<Updater *()> &newUpdater, const AppStores &stores,
                      QWidget *parent)
{
    // The chat view stays for the shell's whole life; the other pages come from makePage.
    auto *page = new ChatPage(controller, stores.chats, {}, parent);
    page->setObjectName(pageName(AppView::Chat));
    page->setAccessibleName(L10nX::tr(QStringLiteral("chats")));
    QObject::connect(L10nX::notifier(), &LanguageNotifier::languageChanged, page,
                     [page] { page->setAccessibleName(L10nX::tr(QStringLiteral("chats"))); });
    // The handlers hold guarded pointers, so a request arriving after its service is gone does
    // nothing.
    const QPointer<ChatController> ctl(controller);
    // What the page asks of its services; each runs on without the page waiting for it.
    QObject::connect(page, &ChatPage::stopRequested, controller, [ctl](const QString &) {
        if (ctl)
            ctl->stop();
    });
    ComposerAttachments *attachments = controller->attachments();
    const QPointer<ComposerAttachments> att(attachments);
    ServerCatalogue *catalogue = controller->catalogue();
    const QPointer<ServerCatalogue> cat(catalogue);
    WorkspacePicker *workspace = controller->workspace();
    const QPointer<WorkspacePicker> ws(workspace);
    // Each connection uses the service as its context, so it is dropped when the service is
    // destroyed.
    QObject::connect(page, &ChatPage::pickDocumentsRequested, attachments, [att] { async::spawn(att->pickDocs()); });
    QObject::connect(page, &ChatPage::pickImagesRequested, attachments, [att] { async::spawn(att->pickImages()); });
    QObject::connect(page, &ChatPage::pasteImageRequested, attachments, [att] { async::spawn(att->pasteImage()); });
    QObject::connect(page, &ChatPage::pickWorkspaceRequested, workspace, [ws] { async::spawn(ws->pickWorkspace()); });
    QObject::connect(page, &ChatPage::refreshModelsRequested, catalogue, [cat] { async::spawn(cat->loadModels()); });
    QObject::connect(page, &ChatPage::removeDocumentRequested, attachments,
                     [att](const Json &document) { async::spawn(att->removeDocument(document)); });
    const QPointer<ChatPage> view(page);
    const auto showModels = [cat, view] {
        if (cat && view)
            view->setModels(cat->models());
    };
    const auto showResources = [cat, view] {
        if (cat && view)
            view->setResources(cat->resources());
    };
    const auto showUploading = [att, view] {
        if (att && view)
            view->setUploading(att->uploading());
    };
    QObject::connect(catalogue, &ServerCatalogue::modelsChanged, page, showModels);
    QObject::connect(catalogue, &ServerCatalogue::resourcesChanged, page, showResources);
    QObject::connect(attachments, &ComposerAttachments::attachmentsChanged, page, showUploading);
    // Called once now so the page shows the current models, resources and upload state before any
    // change signal.
    showModels();
    showResources();
    showUploading();

    // The thread's run trace shows the run's events, and its approval row the held approval.
    ApiSession *session = stores.auth->session();
    // The raw session pointer is captured; each run trace asks for model activity through it
    // whenever it needs to.
    page->threadView()->setTraceFactory([session](const ChatRun *run, bool showLogs, QWidget *parent) -> QWidget * {
        return new RunTraceChild(
            run, showLogs, [session] { return modelActivity(session); }, parent);
    });
    ChatStore *chats = stores.chats;
    page->threadView()->setApprovalFactory([ctl, chats](const ChatRun *, QWidget *parent) -> QWidget * {
        // The active chat is read when the approval row is built; with no active chat, or no
        // controller, no panel appears.
        const std::optional<QString> chatId = chats->activeId();
        if (!ctl || !chatId)
            return nullptr;
        return new ApprovalPanel(ctl, *chatId, parent);
    });

    // newUpdater runs here, once per chat view; in the shell it creates and stores the updater the
    // banner shows.
    auto *banner = new UpdateBanner(newUpdater(), page->bannerSlot());
    page->bannerSlot()->layout()->addWidget(banner);
    return page;
}

namespace {

// The update offer, asked once per sign-in (the shell lives as long as the sign-in).
std::unique_ptr<Updater> makeUpdater(ChatController *controller, const AppStores &stores, ChatPrompts *prompts)
{
    Updater::Services update;
    update.session = stores.auth->session();
    // Without prompts no confirm hook is set.
    if (prompts)
        // Closing for the installer ends the work that runs: a stray Enter must not agree to it.
        update.confirm = [prompts](QString title, QString body) {
            return prompts->confirmDestructive(title, body, QStringLiteral("continue_action"));
        };
    const QPointer<ChatController> ctl(controller);
    // False once the controller is gone, so an update is then never held back by running work.
    update.workInFlight = [ctl] { return ctl && ctl->anyRunWorking(); };
    SovereigntyStore *sovereignty = stores.sovereignty;
    // With no sovereignty store the pinned id is empty and any offered key counts as accepted.
    update.pinnedKeyId = [sovereignty] { return sovereignty ? sovereignty->pinnedKeyId() : QString(); };
    update.acceptPinnedKey = [sovereignty](const QString &keyId, const QString &pem) {
        return !sovereignty || sovereignty->acceptKey(keyId, pem);
    };
    return std::make_unique<Updater>(std::move(update));
}

} // namespace

QWidget *makePage(AppView view, const AppStores &stores, ChatPrompts *prompts, std::function<void()> onClose,
                  QWidget *parent)
{
    QWidget *page = nullptr;
    switch (view) {
    case AppView::Chat:
        // The chat view is built once by the shell, never here.
        return nullptr;
    case AppView::Scheduled: {
        // The page's logic goes with the page: a visit loads afresh, and a late answer of an
        // earlier visit reaches nothing.
        auto *logic = new ScheduledTasks(stores.auth->session());
        auto *tasks = new ScheduledTasksPage(logic, parent);
        // The logic becomes the page's child, so both are deleted together when go discards the
        // page.
        logic->setParent(tasks);
        // The close handler runs with the page as its context, so it is dropped with the page.
        QObject::connect(tasks, &ScheduledTasksPage::closeRequested, tasks, onClose);
        page = tasks;
        break;
    }
    case AppView::Calendar: {
        auto *logic = new Calendar(stores.auth->session());
        auto *calendar = new CalendarPage(logic, parent);
        logic->setParent(calendar);
        QObject::connect(calendar, &CalendarPage::closeRequested, calendar, onClose);
        page = calendar;
        break;
    }
    case AppView::Settings: {
        SettingsPage::Services services;
        services.auth = stores.auth;
        services.theme = stores.theme;
        services.locale = stores.locale;
        services.sovereignty = stores.sovereignty;
        services.mcp = stores.mcp;
        services.prompts = prompts;
        services.appBuild = QStringLiteral(BX_APP_BUILD);
        // A new account object and a new server status for each visit of the settings page.
        services.account = new AccountSettings(stores.auth);
        services.status = new ServerStatus(stores.auth->session());
        auto *settings = new SettingsPage(std::move(services), parent);
        QObject::connect(settings, &SettingsPage::closeRequested, settings, onClose);
        page = settings;
        break;
    }
    case AppView::Users: {
        // UsersPage takes the new Users object as its child and starts its load.
        auto *users = new UsersPage(new Users(stores.auth->session(), prompts), parent);
        QObject::connect(users, &UsersPage::closeRequested, users, onClose);
        page = users;
        break;
    }
    }
    // Reached only by the non-chat views, each of which has set page.
    page->setObjectName(pageName(view));
    return page;
}

AppShell::AppShell(AppStores stores, QWidget *parent, ChatTimings timings) : QWidget(parent), m_stores(stores)
{
    setObjectName(QStringLiteral("appShell"));
    // The session, the chat store and the sidebar all depend on these two stores.
    Q_ASSERT(m_stores.auth && m_stores.chats);
    m_prompts = std::make_unique<DialogChatPrompts>(this);
    const ChatServices services{m_stores.auth->session(), m_stores.chats, m_stores.auth,       m_stores.sovereignty,
                                m_prompts.get(),          m_stores.mcp,   m_stores.settledRuns};
    ChatHooks hooks;
    hooks.thumbnails = [](QStringList images) { return history_images::reduceAll(std::move(images)); };
    m_controller = std::make_unique<ChatController>(services, std::move(timings), std::move(hooks));
    // The controller is opened before any view that shows it is built.
    m_controller->open();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *brand = new BrandWordmark(22);
    brand->setObjectName(QStringLiteral("homeWordmark"));
    brand->setCursor(Qt::PointingHandCursor);
    m_wordmark = brand;
    connect(brand, &BrandWordmark::clicked, this, [this] { go(AppView::Chat); });
    // The title bar's status strip: sovereignty, web access, audit, the run's outcome, the mentor.
    m_status = new StatusStrip(new ServerStatus(m_stores.auth->session()), m_stores.sovereignty, this);
    outer->addWidget(new WindowTitleBar(brand, m_status, this));

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_sidebar = new Sidebar(m_stores.auth, m_stores.chats, this);
    row->addWidget(m_sidebar);
    auto *line = new QFrame(this);
    line->setObjectName(QStringLiteral("shellDivider"));
    line->setFixedWidth(1);
    m_divider = line;
    // Called as soon as the divider exists; changeEvent skips restyle until then.
    restyle();
    row->addWidget(line);
    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("shellContent"));
    m_stack = new QStackedLayout(content);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_chatView = makeChatView(
        m_controller.get(),
        [this] {
            // Each call replaces the stored updater, so the shell holds only the latest one.
            m_updater = makeUpdater(m_controller.get(), m_stores, m_prompts.get());
            return m_updater.get();
        },
        m_stores, content);
    m_stack->addWidget(m_chatView);
    row->addWidget(content, 1);
    outer->addLayout(row, 1);

    connect(m_sidebar, &Sidebar::navigate, this, &AppShell::go);
    // A chosen chat is there to be written to.
    connect(m_sidebar, &Sidebar::chatChosen, this, [this] {
        if (auto *page = qobject_cast<ChatPage *>(m_chatView))
            page->focusComposer();
    });
    // Marks the starting view in the sidebar.
    m_sidebar->setView(m_view);

    // Made last, so that it lies above everything else of the window.
    m_snack = new SnackBar(this);
    if (auto *chat = qobject_cast<ChatPage *>(m_chatView)) {
        m_snack->setAnchor(chat->composer());
        // The thread leaves room for the bar over the composer, so it hides nothing of the thread.
        connect(m_snack, &SnackBar::coverChanged, chat, &ChatPage::setNoticeRoom);
        connect(chat, &ChatPage::snackRequested, m_snack,
                [this](const QString &text) { m_snack->post(Notice::of(text)); });
    }
    // The controller and the chat store already post finished notices; the sidebar and the chat
    // page send plain text, wrapped here.
    connect(m_controller.get(), &ChatController::snackRequested, m_snack, &SnackBar::post);
    if (m_stores.chats)
        connect(m_stores.chats, &ChatStore::snackRequested, m_snack, &SnackBar::post);
    connect(m_sidebar, &Sidebar::snackRequested, m_snack,
            [this](const QString &text) { m_snack->post(Notice::of(text)); });
    // Interrupted runs are looked for once the chat view has drawn its first frame.
    m_chatView->installEventFilter(this);
}

bool AppShell::eventFilter(QObject *watched, QEvent *event)
{
    // Only the first paint counts: the flag and removing the filter keep recovery from starting
    // twice.
    if (watched == m_chatView && event->type() == QEvent::Paint && !m_painted) {
        m_painted = true;
        m_chatView->removeEventFilter(this);
        const QPointer<ChatController> ctl(m_controller.get());
        // A zero-delay timer lets the paint finish first; recovery runs only if the controller
        // still lives and is shown.
        QTimer::singleShot(0, this, [ctl] {
            if (ctl && ctl->isShown())
                async::spawn(ctl->recoverRuns());
        });
    }
    return QWidget::eventFilter(watched, event);
}

void AppShell::connectNotices(QWidget *page)
{
    const auto post = [this](const QString &text) { m_snack->post(Notice::of(text)); };
    // Scheduled-task notices come from the page's logic, user notices from the page itself; the
    // other pages post none through here.
    if (auto *tasks = qobject_cast<ScheduledTasksPage *>(page))
        connect(tasks->logic(), &ScheduledTasks::snackRequested, m_snack, post);
    else if (auto *users = qobject_cast<UsersPage *>(page))
        connect(users, &UsersPage::snackRequested, m_snack, post);
}

AppShell::~AppShell()
{
    // The chat view goes before the controller it shows; then the controller's runs end with the
    // shell and nothing it started acts afterwards.
    delete m_chatView;
    // Called after the chat view is gone, so no view reacts to the runs ending.
    m_controller->dispose();
}

void AppShell::changeEvent(QEvent *event)
{
    // The base handler runs first; the divider is then restyled only if it exists.
    QWidget::changeEvent(event);
    // Palette changes arrive while the children are still being made, too.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && m_divider)
        restyle();
}

void AppShell::restyle()
{
    // The divider's colour follows the theme's border colour.
    m_divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::cssColor(theme::bx().border)));
}

void AppShell::go(AppView view)
{
    // Choosing the current view again only resyncs the sidebar; a non-chat view whose page is
    // missing is built again.
    if (view == m_view && (view == AppView::Chat || m_page)) {
        m_sidebar->setView(view);
        return;
    }
    m_view = view;
    if (m_page) {
        // Keys typed into the page that goes would go nowhere: its control lets go of the focus
        // first, so the view that shows next can take it.
        if (QWidget *focus = QApplication::focusWidget(); focus && m_page->isAncestorOf(focus))
            focus->clearFocus();
        m_stack->removeWidget(m_page);
        m_page->hide();
        // Deferred deletion: go is often reached from the page's own closeRequested signal, and
        // deleting the sender during that emission would leave its emission running on a dead
        // object.
        m_page->deleteLater();
    }
    if (view != AppView::Chat) {
        const QPointer<AppShell> self(this);
        // The close handler holds a guarded pointer, so a close that comes after the shell is gone
        // does nothing.
        m_page = makePage(
            view, m_stores, m_prompts.get(),
            [self] {
                if (self)
                    self->go(AppView::Chat);
            },
            m_stack->parentWidget());
        connectNotices(m_page);
        m_stack->addWidget(m_page);
        m_stack->setCurrentWidget(m_page);
    } else {
        m_stack->setCurrentWidget(m_chatView);
    }
    // The sidebar marks whichever view is now shown.
    m_sidebar->setView(view);
}

#include "moc_app_shell.cpp"
