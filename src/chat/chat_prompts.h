#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

// The questions the chat page puts to the user: confirmations, the administrator password and the
// pickers. The page's view answers them with dialogs it opens and awaits; tests answer them
// directly. Every answer may come after the page has gone, so callers check that it is still
// shown before they act on it.
class ChatPrompts {
public:
    virtual ~ChatPrompts() = default;

    // A yes-or-no question; false when dismissed.
    virtual QCoro::Task<bool> confirm(QString title, QString body) = 0;
    // A question whose action cannot be undone (deleting an account, ending work that runs): its
    // action is labelled with the translated `actionKey`, and Cancel is what a stray Enter answers.
    virtual QCoro::Task<bool> confirmDestructive(QString title, QString body, QString actionKey)
    {
        Q_UNUSED(actionKey);
        return confirm(std::move(title), std::move(body));
    }
    // Whether to run a risky tool: the detail is what will run. Deny or Run; false when dismissed.
    virtual QCoro::Task<bool> confirmTool(QString title, QString detail) { return confirm(title, detail); }
    // The administrator password, or none when the user gives none.
    virtual QCoro::Task<std::optional<QString>> askPassword(QString prompt) = 0;
    // A folder, or none when cancelled; `acceptLabel` names the button that takes it (empty: the
    // dialog's own word).
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString title, QString acceptLabel) = 0;
    // Files, or an empty list when cancelled. With patterns ("*.png"), only the files matching
    // one of them are offered, under one filter named `filterLabel`; without, every file.
    virtual QCoro::Task<QStringList> pickFiles(QString title, QString filterLabel, QStringList patterns) = 0;
};
