#pragma once

#include "chat/chat_services.h"
#include "ui/shell/brindlet_app.h"
#include "ui/shell/sidebar.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class ChatController;
class ChatPrompts;
class DialogChatPrompts;
class QStackedLayout;
class SnackBar;
class StatusStrip;
class Updater;

// The chat view the shell keeps alive for its whole life, over the shell's controller, with the
// updater's offer in its banner slot. The updater is made once the page is built, so that its
// check goes out after what the page asks of the server.
QWidget *makeChatView(ChatController *controller, const std::function<Updater *()> &newUpdater, const AppStores &stores,
                      QWidget *parent);
// A page of the other views, built afresh on each visit; onClose goes back to the chat view.
QWidget *makePage(AppView view, const AppStores &stores, ChatPrompts *prompts, std::function<void()> onClose,
                  QWidget *parent);

// The signed-in main window's content: the title bar, the sidebar and the content area, where the
// chat view stays (hidden while another page is shown, its runs going on) and at most one other
// page lies on top of it.
class AppShell : public QWidget {
    Q_OBJECT
public:
    // `timings`: the chat page's waits and clocks, which tests shorten and move.
    explicit AppShell(AppStores stores, QWidget *parent = nullptr, ChatTimings timings = {});
    ~AppShell() override;

    AppView view() const { return m_view; }
    // The only way the view changes.
    void go(AppView view);

    Sidebar *sidebar() const { return m_sidebar; }
    ChatController *controller() const { return m_controller.get(); }
    // The update offer of this sign-in, which the chat view's banner shows.
    Updater *updater() const { return m_updater.get(); }
    QWidget *chatView() const { return m_chatView; }
    // The page of the current view other than the chat, or null in the chat view.
    QWidget *page() const { return m_page; }
    QWidget *wordmark() const { return m_wordmark; }
    StatusStrip *statusStrip() const { return m_status; }
    // The window's one snack bar: every notice of the chat view, the sidebar and the pages.
    SnackBar *snackBar() const { return m_snack; }

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void restyle();
    // What a page built afresh has to tell goes to the snack bar.
    void connectNotices(QWidget *page);

    AppStores m_stores;
    std::unique_ptr<DialogChatPrompts> m_prompts;
    std::unique_ptr<ChatController> m_controller;
    std::unique_ptr<Updater> m_updater;
    AppView m_view = AppView::Chat;
    Sidebar *m_sidebar = nullptr;
    QWidget *m_wordmark = nullptr;
    StatusStrip *m_status = nullptr;
    QWidget *m_divider = nullptr;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_chatView = nullptr;
    QPointer<QWidget> m_page;
    SnackBar *m_snack = nullptr;
    bool m_painted = false;
};
