/*
 * Loads the server's models and the user's resources for the chat page and, once models arrive,
 * reconciles the chat store with them. start() launches both loads, and each checks a QPointer and
 * isShown after awaiting, so an answer landing after dispose() or destruction is dropped.
 * loadModels stores the list, then forgets and unpins models missing from a non-empty offering,
 * reports the unpinned names in one notice, and asks offerClearIfUnavailable about the active
 * chat. Notices go through snack, which stays silent unless the page is shown. The
 * unavailable-model offer is remembered per chat and model in m_offeredPins, so it appears at most
 * once for each pair.
 */
#include "chat/server_catalogue.h"

#include "core/api.h"
#include "core/i18n/strings.h"
#include "core/model_availability.h"
#include "core/state/chats.h"

#include <QPointer>
#include <QStringList>

#include <utility>

namespace {

// A missing or null member gives none, and a present value of any type gives its text form.
std::optional<QString> textOf(const Json &map, const char *key)
{
    const Json *value = json::member(map, key);
    if (!value || value->is_null())
        return std::nullopt;
    return json::textForm(*value);
}

} // namespace

ServerCatalogue::ServerCatalogue(ApiSession *session, ChatStore *chats, QObject *parent)
    : QObject(parent), m_session(session), m_chats(chats)
{
}

void ServerCatalogue::open()
{
    // Opening after dispose does nothing, so a disposed catalogue is never shown again.
    if (!m_disposed)
        m_opened = true;
}

void ServerCatalogue::dispose()
{
    m_disposed = true;
}

void ServerCatalogue::start()
{
    async::spawn(loadModels());
    async::spawn(loadResources());
}

void ServerCatalogue::snack(Notice notice)
{
    if (isShown())
        Q_EMIT snackRequested(notice);
}

QCoro::Task<> ServerCatalogue::loadModels()
{
    const QPointer<ServerCatalogue> self(this);
    QList<Json> models;
    try {
        ApiClient client(m_session);
        auto listing = client.listModels();
        models = co_await std::move(listing);
    } catch (...) {
        // A failed listing is silent and leaves the earlier models in place.
        co_return;
    }
    if (!self || !isShown())
        co_return;
    m_models = models;
    Q_EMIT modelsChanged();
    QStringList offered;
    // Only entries with a non-empty "name" count as offered.
    for (const Json &model : std::as_const(m_models)) {
        const std::optional<QString> name = textOf(model, "name");
        if (name && !name->isEmpty())
            offered << *name;
    }
    // An empty list says nothing about which models are gone: clearing every chat's model on it
    // would lose every choice after one bad answer.
    if (m_chats && !offered.isEmpty()) {
        m_chats->forgetModelIfGone(offered);
        const QList<std::pair<QString, QString>> lost = m_chats->unpinGone(offered);
        QStringList names;
        // Repeats are dropped, so two chats pinned to the same gone model name it once in the
        // notice.
        for (const auto &entry : lost) {
            if (!names.contains(entry.second))
                names << entry.second;
        }
        if (!names.isEmpty())
            snack(Notice::of(L10nX::tr(QStringLiteral("pin_gone"),
                                       {{QStringLiteral("model"),
                                         strings::isolateLtr(names.join(QStringLiteral(", ")))}}),
                             8'000));
    }
    // This runs even when the offered list was empty, using whatever models are stored.
    if (m_chats)
        offerClearIfUnavailable(m_chats->activeId());
}

void ServerCatalogue::offerClearIfUnavailable(const std::optional<QString> &chatId)
{
    if (!isShown() || !chatId || !m_chats)
        return;
    const std::optional<Conversation> conversation = m_chats->byId(*chatId);
    if (!conversation)
        return;
    // The stored models are copied into one JSON array, the form pinUnavailableReason takes.
    Json entries = Json::array();
    for (const Json &model : std::as_const(m_models))
        entries.push_back(model);
    const std::optional<QString> reason = model_availability::pinUnavailableReason(conversation->model, entries);
    if (!reason)
        return;
    // The key joins the chat id and its model (empty when none) with '|', so moving the chat to
    // another unavailable model brings a new offer.
    const QString key = *chatId + QLatin1Char('|') + conversation->model.value_or(QString());
    if (m_offeredPins.contains(key))
        return;
    m_offeredPins.insert(key);
    const QPointer<ServerCatalogue> self(this);
    const QString id = *chatId;
    Notice offer;
    offer.text = L10nX::tr(QStringLiteral("pin_unavailable"), strings::isolated({{QStringLiteral("reason"), *reason}}));
    offer.durationMs = 10'000;
    offer.persistent = true;
    offer.actionLabel = L10nX::tr(QStringLiteral("use_default"));
    // The action holds a QPointer, so pressing it after the catalogue is destroyed does nothing.
    offer.action = [self, id] {
        if (self)
            self->useDefaultModel(id);
    };
    snack(std::move(offer));
}

void ServerCatalogue::useDefaultModel(const QString &chatId)
{
    // A model of none hands the choice back to the server's default.
    if (isShown() && m_chats)
        m_chats->setModel(chatId, std::nullopt);
}

QCoro::Task<> ServerCatalogue::loadResources()
{
    const QPointer<ServerCatalogue> self(this);
    ApiClient client(m_session);
    auto listing = client.myResources();
    // No exception is caught here, so a failing listing leaves the coroutine before anything is
    // stored.
    QList<Json> resources = co_await std::move(listing);
    if (!self || !isShown())
        co_return;
    m_resources = resources;
    Q_EMIT resourcesChanged();
}
