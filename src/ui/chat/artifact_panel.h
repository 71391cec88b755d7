#pragma once

#include "chat/artifact_rules.h"
#include "chat/loop_view.h"
#include "ui/kit/markdown_view.h"

#include <QAbstractButton>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <map>
#include <optional>
#include <utility>

class ChatController;
class ChatStore;
class OutputCard;
class QLabel;
class QListView;
class QPlainTextEdit;
class QScrollArea;
class QStackedLayout;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class WrittenFilesModel;
class ChatRun;

// The closed artifact panel: a narrow strip with the panel's icon, the number of written files and
// the panel's name read from bottom to top. A tap, Space or Enter anywhere on it opens the panel.
class ArtifactStrip : public QAbstractButton {
    Q_OBJECT
public:
    explicit ArtifactStrip(QWidget *parent = nullptr);
    void setCount(int files);
    int count() const { return m_count; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    int m_count = 0;
};

// The artifact panel at the chat page's reading end. Closed, the strip; open, a column with the
// latest answer as a report ready to copy, the files the agent wrote in the chat, the current
// run's test runs and a note on the audit trail. It shows the active chat of the store and the
// controller's records; whether it is open is the controller's saved setting. The selected tab
// lasts as long as the panel.
class ArtifactPanel : public QWidget {
    Q_OBJECT
public:
    using Tab = artifact_rules::ArtifactTab;
    static constexpr int closedWidth = 40;
    static constexpr int openWidth = 320;

    ArtifactPanel(ChatController *controller, ChatStore *chats, QWidget *parent = nullptr);
    ~ArtifactPanel() override;

    bool isOpen() const;
    // Opens or closes the panel through the controller's setting.
    void toggle();
    Tab tab() const { return m_tab; }
    void setTab(Tab tab);
    // Shows the store's active chat and its run as they are now.
    void refresh();

    ArtifactStrip *strip() const { return m_strip; }
    QToolButton *collapseButton() const { return m_collapse; }
    QToolButton *tabButton(Tab tab) const;
    // The placeholder of a tab, shown while it has nothing to show (none for the audit tab).
    QWidget *placeholder(Tab tab) const;

    // The report.
    QLabel *wordsPill() const { return m_words; }
    QLabel *modelPill() const { return m_modelPill; }
    QToolButton *copyReportButton() const { return m_copy; }
    MarkdownView *reportView() const { return m_report; }

    // The written files, newest first.
    QListView *filesView() const { return m_files; }
    WrittenFilesModel *filesModel() const { return m_filesModel; }
    // What a tap on a file row's header does: opens its document, else shows or hides its preview.
    void activateFile(int row);
    bool isExpanded(int row) const;
    // The open preview's text of a row; none while it is closed.
    QPlainTextEdit *preview(int row) const;

    // The test runs, in card order.
    QList<OutputCard *> testCards() const;
    QLabel *auditNote() const { return m_auditText; }

Q_SIGNALS:
    // A short notice for the window's snack bar (what became of a tapped link).
    void snackRequested(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    QWidget *buildReport();
    QWidget *buildFiles();
    QWidget *buildTests();
    QWidget *buildAudit();
    void retranslate();
    void restyle();
    void restyleLater();
    void refreshOpen();
    void refreshReport();
    // Gives the report's view the latest answer while it is shown.
    void syncReportView();
    void refreshFiles();
    void refreshTests();
    void refreshTabs();
    void syncPreviews();
    void openLink(const QString &target, const QString &text);
    std::optional<QString> activeId() const;
    const ChatRun *activeRun() const;
    std::optional<QString> workspace() const;
    QString expandKey(int row) const;

    QPointer<ChatController> m_ctl;
    QPointer<ChatStore> m_chats;
    Tab m_tab = Tab::report;
    bool m_restylePending = false;
    bool m_relayoutPending = false;
    QString m_tabsShown; // the counts and the choice the tabs show

    QStackedLayout *m_stack = nullptr;
    ArtifactStrip *m_strip = nullptr;
    QWidget *m_column = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_collapse = nullptr;
    QList<QToolButton *> m_tabs;
    QWidget *m_tabList = nullptr;
    QStackedWidget *m_views = nullptr;
    QHash<int, QWidget *> m_placeholders;
    QHash<int, QWidget *> m_contents;

    QString m_answer;
    std::optional<QString> m_model;
    QLabel *m_words = nullptr;
    QLabel *m_modelPill = nullptr;
    QToolButton *m_copy = nullptr;
    MarkdownView *m_report = nullptr;
    MarkdownSlicer m_reportSlicer;
    QScrollArea *m_reportScroll = nullptr;

    QListView *m_files = nullptr;
    WrittenFilesModel *m_filesModel = nullptr;
    QString m_filesChat;
    // Open previews by chat and by what the row shows; a row moved by a newer write stays open.
    QSet<QString> m_expanded;

    QScrollArea *m_testsScroll = nullptr;
    QVBoxLayout *m_testsColumn = nullptr;
    std::map<std::pair<qsizetype, qsizetype>, OutputCard *> m_testCards;
    QList<OutputCard *> m_testOrder;
    const ChatRun *m_foldedRun = nullptr;
    std::optional<LoopEvent> m_lastFolded;
    qsizetype m_folded = 0;
    run_cards::CardFolder m_folder;

    QLabel *m_auditIcon = nullptr;
    QLabel *m_auditText = nullptr;
};
