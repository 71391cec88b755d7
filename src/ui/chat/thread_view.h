#pragma once

#include "chat/artifact_fetch.h"
#include "chat/follow_scroll.h"
#include "chat/thread_model.h"
#include "ui/chat/thread_row_paint.h"
#include "ui/chat/thread_row_widgets.h"
#include "ui/kit/markdown_view.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QCache>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTextBrowser>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QPropertyAnimation;
class QToolButton;
class ChatRun;

// The thread of the active conversation: a virtualised list over a ThreadModel. Message rows are
// painted from layouts cached by message, width, theme and language, and their heights are
// cached; rows not seen yet count with an estimate. The trace, the stopped marker and the
// approval are widgets placed over their rows, and one row at a time (under the mouse or the
// focus) gets live widgets for selecting text, tapping links, copying and opening images. Updates
// are coalesced to one layout per frame.
//
// The keyboard walks the messages: the current message is the selection model's current index,
// moved by Up and Down (Home and End: the first and last), marked with the focus ring and told to
// screen readers as the focused item. Enter puts the caret into its text, Escape comes back.
class ThreadView : public QAbstractScrollArea {
    Q_OBJECT
public:
    using TraceFactory = std::function<QWidget *(const ChatRun *run, bool showLogs, QWidget *parent)>;
    using ApprovalFactory = std::function<QWidget *(const ChatRun *run, QWidget *parent)>;
    using Download = std::function<QCoro::Task<api::BytesStatus>(QString link)>;

    static constexpr int maxWidth = 820;
    static constexpr int userTextWidth = thread_row_paint::userTextWidth;
    static constexpr int thumbSize = thread_row_paint::thumbSize;

    explicit ThreadView(QWidget *parent = nullptr);
    ~ThreadView() override;

    void setTraceFactory(TraceFactory factory) { m_traceFactory = std::move(factory); }
    void setApprovalFactory(ApprovalFactory factory) { m_approvalFactory = std::move(factory); }
    void setDownload(Download download) { m_download = std::move(download); }

    // The conversation, its run record (none when it has none), the show-logs flag and the
    // workspace links are saved into.
    void setThread(const QString &chatId, const QList<ChatMessage> &messages, const ChatRun *run, bool showLogs,
                   const std::optional<QString> &workspace);

    ThreadModel *model() const { return m_model; }
    FollowScroll *follow() const { return m_follow; }
    QItemSelectionModel *selectionModel() const { return m_selection; }
    // The message row the keyboard is on; -1 for none.
    int currentRow() const;
    // Makes a message row current and brings it into view; -1 clears it.
    void setCurrentRow(int row);
    // Where the focus ring is drawn around a message row, in viewport coordinates.
    QRect markRect(int row);
    // Scrolls to the end after the next frame while following; `force` turns following on.
    void scrollToEnd(bool force = false);
    // Runs the pending layout now (the next frame would).
    void layoutNow();
    // Lets go of what was kept to show chats again quickly (their rows' layouts) for the chats
    // that are gone.
    void forgetGoneChats(const std::function<bool(const QString &chatId)> &exists);
    // A long message is still being built, a slice per turn of the event loop.
    bool filling() const { return m_slicer.pending() || !m_fills.isEmpty(); }

    // Geometry of a row in viewport coordinates, after layoutNow.
    QRect rowRect(int row) const;
    int rowAt(int y) const;
    // The widget over a trace, stopped or approval row; none for a message row.
    QWidget *rowWidget(int row) const;
    QToolButton *jumpButton() const { return m_jump; }
    // Where the parts of a message row are drawn, in viewport coordinates (empty when absent).
    QRect textRect(int row);
    QList<QRect> imageRects(int row);
    QRect copyRect(int row);
    // The assurance chips drawn under an answer: text, and whether it is green.
    QList<QPair<QString, bool>> chips(int row) const;
    // The note under a user's bubble when the turn's cap left part of it out; empty otherwise.
    QString note(int row) const;

    // The text a message row shows, without Markdown marks (an answer as rendered); empty for
    // other rows.
    QString plainText(int row);
    // What a screen reader reads for a message row: its author, then its plain text.
    QString spokenText(int row);
    // The accessible item of a message row, made when first asked for; none for other rows.
    QAccessibleInterface *accessibleItem(int row);
    // The live row's widgets: its text and its image and copy buttons.
    QList<QWidget *> liveWidgets() const;

    // Hands a tapped link to the link rules (artifact fetch, web address).
    void tapLink(const QString &target, const QString &text);
    void openImage(int row, int image);
    void copyAnswer(int row);

Q_SIGNALS:
    void runAgainRequested();
    void snackRequested(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A long answer joining the thread is built and laid out before it is shown, a slice per
    // event-loop turn, while the rows as they were (the live run with it) stay on screen.
    struct HeldThread {
        QString chatId;
        QList<ChatMessage> messages;
        const ChatRun *run = nullptr;
        bool showLogs = true;
        std::optional<QString> workspace;
    };

    struct RowInfo {
        int height = -1; // exact, once laid out at the current width, theme and language
        int chars = 0;   // for the estimate
        int lines = 1;
        int images = 0;
        bool user = false;
    };

    // Whether the thread waits for its new last answer to be built; starts that building.
    bool holdForAnswer(const QString &chatId, const QList<ChatMessage> &messages);
    void releaseHeld();
    void dropHeld();
    void applyThread(const QString &chatId, const QList<ChatMessage> &messages, const ChatRun *run, bool showLogs,
                     const std::optional<QString> &workspace);
    // The pending layout, leaving a held thread waiting.
    void layOut();
    void onReset();
    void onInserted(int first, int last);
    void onRemoved(int first, int last);
    void onChanged(const QModelIndex &from, const QModelIndex &to);
    void scheduleLayout();
    // Rows from this one on have moved or changed: their tops are counted again and painted.
    void invalidateFrom(int row);
    RowInfo infoFor(int row) const;
    int heightOf(int row) const;
    void updateTops(int from);
    int columnWidth() const;
    int columnX() const;
    quint64 lookKey() const;
    std::shared_ptr<thread_row_paint::RowLayout> layoutFor(int row);
    // Lays out the rows in view exactly, keeping the first row in view in its place.
    void measureVisible();
    void syncWidgets();
    QWidget *makeRowWidget(int row);
    void placeWidgets();
    void attachLive(int row);
    void detachLive();
    bool liveHeld() const;
    QRect mirrored(const QRect &r) const;
    QRect toViewport(int row, const QRect &inColumn) const;
    QPixmap thumbnail(int row, int image);
    QPixmap copyPixmap();
    void placeJump();
    void animateToEnd();
    // The message row after `row` in the direction of `step`, or -1 past the end.
    int nextMessage(int row, int step) const;
    void onCurrentChanged();
    // Scrolls the least that shows the whole row (its top when it is taller than the view).
    void revealRow(int row);
    // Scrolls the least that shows the rectangle (viewport coordinates); its top when too tall.
    void ensureVisible(const QRect &r);
    // Puts the focus into the current message: its text with the caret, else its first button.
    void enterCurrent();
    // Whether the focus is on the view or inside the current message's live widgets.
    bool focusOnCurrent() const;
    // Tells screen readers which message has the focus.
    void notifyFocus();
    // Puts the widgets over the rows into the Tab chain in reading order, after the view.
    void orderFocus();
    // Forgets the accessible items from this row on: their rows moved or went.
    void dropAccessItems(int from);
    // Tells screen readers that the run's answer is complete, as a live region would.
    void announceAnswerEnd();

    ThreadModel *m_model = nullptr;
    QItemSelectionModel *m_selection = nullptr;
    FollowScroll *m_follow = nullptr;
    const ChatRun *m_run = nullptr;
    bool m_showLogs = true;
    std::optional<QString> m_workspace;
    TraceFactory m_traceFactory;
    ApprovalFactory m_approvalFactory;
    Download m_download;

    QList<RowInfo> m_rows;
    QList<int> m_tops; // top of each row, and the total height at the end
    int m_topsValid = 0;
    int m_repaintFrom = 0;
    bool m_widgetsDirty = true;
    bool m_openAtEnd = false;
    int m_laidWidth = -1;
    quint64 m_laidLook = 0;
    QCache<quint64, std::shared_ptr<thread_row_paint::RowLayout>> m_layouts;
    QHash<QString, QList<quint64>> m_layoutKeysByChat; // what m_layouts was given, by chat
    QCache<quint64, QPixmap> m_thumbs;
    QPixmap m_copyPixmap;
    quint64 m_copyLook = 0;

    // Widgets over the trace, stopped and approval rows, by kind.
    QPointer<RunTrace> m_trace;
    const ChatRun *m_traceRun = nullptr;
    bool m_traceLogs = true;
    QPointer<StoppedMarker> m_stopped;
    QPointer<QWidget> m_approval;
    const ChatRun *m_approvalRun = nullptr;

    // The live row.
    int m_liveRow = -1;
    quint64 m_liveKey = 0;
    std::shared_ptr<thread_row_paint::RowLayout> m_liveLayout;
    QPointer<QTextBrowser> m_liveText; // a LiveText or, for an answer, a MarkdownView
    QList<QPointer<QWidget>> m_liveControls;

    QToolButton *m_jump = nullptr;
    QPropertyAnimation *m_scrollAnim = nullptr;
    QTimer m_frame;
    bool m_layoutPending = false;

    std::optional<HeldThread> m_held;
    std::unique_ptr<MarkdownDocument> m_staged;
    quint64 m_stagedKey = 0;
    int m_stagedWidth = -1;
    quint64 m_stagedLook = 0;
    MarkdownSlicer m_slicer;
    bool m_scrollAfterHeld = false;

    // Long user texts being laid out a slice at a time, in the order their rows were first laid
    // out; each at the width and look it was begun at, set aside while those differ and taken up
    // again when a row asks for its layout.
    struct Fill {
        quint64 message = 0;
        int width = 0;
        quint64 look = 0;
        std::weak_ptr<thread_row_paint::RowLayout> layout;
    };
    void fillLater(quint64 message, int width, const std::shared_ptr<thread_row_paint::RowLayout> &layout);
    TimeSlicer::Outcome fillSlice(qsizetype units);
    QList<Fill> m_fills;
    TimeSlicer m_filler;

    QHash<int, QAccessible::Id> m_accessItems;
    bool m_runLive = false;
    quint64 m_announced = 0; // the key of the answer last announced
};
