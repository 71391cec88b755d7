#pragma once

#include "chat/chat_thread.h"
#include "core/chat_records.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

class ChatRun;

// The rows of the chat page's thread as a list model: the messages, the run's trace, the stopped
// marker and the approval. A rebuild compares the new rows with the shown ones and reports only
// the rows that changed, so that a streamed token, which changes no message, costs the same on a
// chat of ten messages as on one of two thousand.
class ThreadModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1, // chat_thread::RowKind as an int
        KeyRole,                     // a message row's content key (quint64)
    };

    // What the trace row shows.
    struct Trace {
        bool live = false;
        qsizetype steps = 0;
        bool operator==(const Trace &) const = default;
    };
    // What the stopped marker shows.
    struct Stopped {
        std::optional<QString> prompt;
        bool canRunAgain = false;
        bool operator==(const Stopped &) const = default;
    };

    explicit ThreadModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // The conversation and its run record (none when the chat has none).
    void setThread(const QString &chatId, const QList<ChatMessage> &messages, const ChatRun *run);

    QString chatId() const { return m_chatId; }
    chat_thread::Row row(int row) const { return m_rows.at(row); }
    // The message of a message row; null for other rows.
    const ChatMessage *message(int row) const;
    // A key of the message's shown content: equal keys draw the same bubble.
    quint64 key(int row) const;
    const QList<ChatMessage> &messages() const { return m_messages; }
    Trace trace() const { return m_trace; }
    Stopped stopped() const { return m_stopped; }

    // The trace's open state, kept per chat so that new rows and chat switches do not move it.
    bool traceOpen() const;
    void toggleTrace();

    // A content key of a message: role, content, images and assurance data.
    static quint64 messageKey(const ChatMessage &message);
    // messageKey, with the key of the last large message kept: an answer held back while it is
    // laid out is keyed with each rebuild and again when it joins, and hashing megabytes each
    // time would stall those frames.
    quint64 keyOf(const ChatMessage &message) const;

Q_SIGNALS:
    void traceOpenChanged(bool open);

private:
    struct Shown {
        chat_thread::Row row;
        quint64 key = 0;
        bool operator==(const Shown &) const = default;
    };

    struct Keyed {
        ChatMessage message; // shares the text, so the text it points at stays the same
        quint64 key = 0;
    };

    QString m_chatId;
    mutable std::optional<Keyed> m_keyed;
    QList<ChatMessage> m_messages;
    QList<quint64> m_keys; // per message
    QList<chat_thread::Row> m_rows;
    QList<Shown> m_shown;
    Trace m_trace;
    Stopped m_stopped;
    QHash<QString, chat_thread::TraceOpen> m_traceOpen;
};
