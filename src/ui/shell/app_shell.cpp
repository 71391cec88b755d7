#include "ui/shell/app_shell.h"

#include "chat/chat_controller.h"
#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/theme.h"
#include "ui/shell/brand.h"
#include "ui/shell/window_chrome.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The frame a view shows until its own page is built.
PageScaffold *placeholder(const QString &titleKey, QWidget *parent)
{
    auto *page = new PageScaffold(L10nX::tr(titleKey), {}, parent);
    page->setAccessibleName(page->title());
    // The kit's close button has neither text nor tooltip; a screen reader still names it.
    page->closeButton()->setAccessibleName(page->title() + QStringLiteral(" ×"));
    return page;
}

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

QWidget *makeChatView(ChatController *controller, const AppStores &stores, QWidget *parent)
{
    Q_UNUSED(controller);
    Q_UNUSED(stores);
    QWidget *view = placeholder(QStringLiteral("chats"), parent);
    view->setObjectName(pageName(AppView::Chat));
    return view;
}

QWidget *makePage(AppView view, const AppStores &stores, std::function<void()> onClose, QWidget *parent)
{
    Q_UNUSED(stores);
    PageScaffold *page = nullptr;
    switch (view) {
    case AppView::Chat:
        return nullptr;
    case AppView::Scheduled:
        page = placeholder(QStringLiteral("scheduled"), parent);
        break;
    case AppView::Calendar:
        page = placeholder(QStringLiteral("calendar"), parent);
        break;
    case AppView::Settings:
        page = placeholder(QStringLiteral("settings"), parent);
        break;
    case AppView::Users:
        page = placeholder(QStringLiteral("users"), parent);
        break;
    }
    page->setObjectName(pageName(view));
    QObject::connect(page, &PageScaffold::closeRequested, page, [onClose = std::move(onClose)] { onClose(); });
    return page;
}

AppShell::AppShell(AppStores stores, QWidget *parent) : QWidget(parent), m_stores(stores)
{
    setObjectName(QStringLiteral("appShell"));
    Q_ASSERT(m_stores.auth && m_stores.chats);
    const ChatServices services{m_stores.auth->session(), m_stores.chats, m_stores.auth, m_stores.sovereignty, nullptr};
    m_controller = std::make_unique<ChatController>(services);
    m_controller->open();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *brand = new BrandWordmark(22);
    brand->setObjectName(QStringLiteral("homeWordmark"));
    brand->setCursor(Qt::PointingHandCursor);
    m_wordmark = brand;
    connect(brand, &BrandWordmark::clicked, this, [this] { go(AppView::Chat); });
    outer->addWidget(new WindowTitleBar(brand, nullptr, this));

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_sidebar = new Sidebar(m_stores.auth, m_stores.chats, this);
    row->addWidget(m_sidebar);
    auto *line = new QFrame(this);
    line->setObjectName(QStringLiteral("shellDivider"));
    line->setFixedWidth(1);
    m_divider = line;
    restyle();
    row->addWidget(line);
    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("shellContent"));
    m_stack = new QStackedLayout(content);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_chatView = makeChatView(m_controller.get(), m_stores, content);
    m_stack->addWidget(m_chatView);
    row->addWidget(content, 1);
    outer->addLayout(row, 1);

    connect(m_sidebar, &Sidebar::navigate, this, &AppShell::go);
    m_sidebar->setView(m_view);
}

AppShell::~AppShell()
{
    // The chat view goes before the controller it shows; then the controller's runs end with the
    // shell and nothing it started acts afterwards.
    delete m_chatView;
    m_controller->dispose();
}

void AppShell::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Palette changes arrive while the children are still being made, too.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && m_divider)
        restyle();
}

void AppShell::restyle()
{
    m_divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::cssColor(theme::bx().border)));
}

void AppShell::go(AppView view)
{
    if (view == m_view && (view == AppView::Chat || m_page)) {
        m_sidebar->setView(view);
        return;
    }
    m_view = view;
    if (m_page) {
        m_stack->removeWidget(m_page);
        m_page->hide();
        m_page->deleteLater();
    }
    if (view != AppView::Chat) {
        const QPointer<AppShell> self(this);
        m_page = makePage(
            view, m_stores,
            [self] {
                if (self)
                    self->go(AppView::Chat);
            },
            m_stack->parentWidget());
        m_stack->addWidget(m_page);
        m_stack->setCurrentWidget(m_page);
    } else {
        m_stack->setCurrentWidget(m_chatView);
    }
    m_sidebar->setView(view);
}

#include "moc_app_shell.cpp"
