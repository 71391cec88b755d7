#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include <QCoroTask>

#include "core/json_util.h"

class LoopStream;
class ThinkingStatus;
class ChatRun;

// What the thread's run trace shows of a run: the full event view while the page shows logs, the
// compact status otherwise. The run record lives as long as the page; the thread calls refresh()
// on every update of it, and only the new events are folded.
class RunTraceChild : public QWidget {
    Q_OBJECT
public:
    RunTraceChild(const ChatRun *run, bool showLogs, std::function<QCoro::Task<Json>()> probeActivity,
                  QWidget *parent = nullptr);

    LoopStream *stream() const { return m_stream; }
    ThinkingStatus *status() const { return m_status; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

public Q_SLOTS:
    void refresh();

private:
    const ChatRun *m_run = nullptr;
    LoopStream *m_stream = nullptr;
    ThinkingStatus *m_status = nullptr;
};
