#pragma once

#include "core/async.h"
#include "core/json_util.h"
#include "core/notice.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class ApiSession;
class ChatStore;

// What the server offers the user, as the chat page's chips show it: the models, with the
// clean-up of chats whose model is gone and the offer to drop an unavailable one, and the user's
// resources.
class ServerCatalogue : public QObject {
    Q_OBJECT
public:
    // The session and the store outlive the catalogue.
    ServerCatalogue(ApiSession *session, ChatStore *chats, QObject *parent = nullptr);

    // The page is shown from open() until dispose(); nothing started here acts afterwards.
    void open();
    // The model and resource loads.
    void start();
    void dispose();
    bool isShown() const { return m_opened && !m_disposed; }

    QList<Json> models() const { return m_models; }
    QList<Json> resources() const { return m_resources; }
    QCoro::Task<> loadModels();
    QCoro::Task<> loadResources();
    // Offers, once per chat and model for the catalogue's life, to drop a chat's model that the
    // server lists as unavailable: a notice whose action is useDefaultModel.
    void offerClearIfUnavailable(const std::optional<QString> &chatId);
    // The offer's action: the chat uses the server's default model.
    void useDefaultModel(const QString &chatId);

Q_SIGNALS:
    void modelsChanged();
    void resourcesChanged();
    // A notice for the window's snack bar.
    void snackRequested(const Notice &notice);

private:
    void snack(Notice notice);

    ApiSession *m_session = nullptr;
    ChatStore *m_chats = nullptr;
    bool m_opened = false;
    bool m_disposed = false;

    QList<Json> m_models;
    QList<Json> m_resources;
    QSet<QString> m_offeredPins;
};
