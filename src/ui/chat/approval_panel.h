#pragma once

#include "chat/approval_rows.h"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

class BusyRing;
class ChatController;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

// The box under a run that waits for the user's approval: one row per pending call with Reject
// and Approve, "Approve all", and Send once every call is decided. It shows the chat's run record
// and follows the controller's runChanged; Send goes to ChatController::submitApproval. Hidden
// while the chat has no pending approval.
class ApprovalPanel : public QFrame {
    Q_OBJECT
public:
    ApprovalPanel(ChatController *controller, QString chatId, QWidget *parent = nullptr);
    ~ApprovalPanel() override;

    QString chatId() const { return m_chatId; }
    const approval_rows::Decisions &decisions() const { return m_decisions; }
    // The chat's decisions are being posted.
    bool busy() const;
    // Rebuilds from the chat's run record: a new approval starts undecided.
    void refresh();

    // The rows, in the approval's order (for the thread's keyboard handling and for tests).
    int rowCount() const { return int(m_rows.size()); }
    QPushButton *titleButton(int row) const;
    QToolButton *choiceButton(int row, bool approve) const;
    QLabel *argumentLabel(int row) const;
    // The open row's full text; none while the row is closed.
    QPlainTextEdit *fullText(int row) const;
    QToolButton *approveAllButton() const { return m_approveAll; }
    QPushButton *sendButton() const { return m_send; }

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Row {
        approval_rows::CallRow call;
        QFrame *frame = nullptr;
        QPushButton *title = nullptr;
        QLabel *args = nullptr;
        QToolButton *reject = nullptr;
        QToolButton *approve = nullptr;
        QPlainTextEdit *full = nullptr;
    };

    void build();
    void rebuildRows();
    Row makeRow(const approval_rows::CallRow &call, int index);
    void choose(int row, bool approve);
    void toggle(int row);
    void submit();
    void updateState();
    void retranslate();
    void restyle();
    void fitTitle(const Row &row);
    void fitFull(const Row &row);
    void fitArguments(const Row &row);

    QPointer<ChatController> m_ctl;
    QString m_chatId;
    approval_rows::Decisions m_decisions;
    QSet<QString> m_expanded; // rows open, by what they show
    QList<Row> m_rows;

    QLabel *m_icon = nullptr;
    QLabel *m_heading = nullptr;
    QToolButton *m_approveAll = nullptr;
    QVBoxLayout *m_rowsBox = nullptr;
    QPushButton *m_send = nullptr;
    BusyRing *m_ring = nullptr;
    bool m_restylePending = false;
};
