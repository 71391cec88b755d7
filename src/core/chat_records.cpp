/*
 * Converts chat messages and conversations to and from the JSON objects they are stored as. toJson
 * always writes the core fields and adds each optional one only when it carries something:
 * booleans only when true, confidence only when finite, images only when the list is non-empty.
 * fromJson reads each field through the json helpers with a default where one is given, so a
 * missing field leaves its default. A conversation nests its messages as an array and skips
 * entries that cannot be read; withEcho returns a copy with three fields replaced.
 */
#include "core/chat_records.h"

#include <cmath>

// ---- ChatMessage ----

ChatMessage ChatMessage::withEcho(std::optional<QString> newServer, std::optional<QString> newTranscript,
                                  std::optional<QString> newUserTurnId) const
{
    // All three fields are replaced even when the new value is none, so passing none clears the
    // field in the copy.
    ChatMessage copy = *this;
    copy.server = std::move(newServer);
    copy.transcript = std::move(newTranscript);
    copy.userTurnId = std::move(newUserTurnId);
    return copy;
}

Json ChatMessage::toJson() const
{
    Json o = Json::object();
    o["role"] = json::toStd(role);
    o["content"] = json::toStd(content);
    o["at"] = at;
    // An empty list is left out, so after a round trip it comes back as no images at all rather
    // than as an empty list.
    if (images && !images->isEmpty())
        o["images"] = json::of(*images);
    if (verdict)
        o["verdict"] = json::toStd(*verdict);
    if (modelUsed)
        o["model_used"] = json::toStd(*modelUsed);
    // False is left out, the same as an absent field.
    if (mentorConsulted)
        o["mentor_consulted"] = true;
    if (mentorModel)
        o["mentor_model"] = json::toStd(*mentorModel);
    // JSON has no text for NaN or infinities, so such a confidence is dropped.
    if (confidence && std::isfinite(*confidence))
        o["confidence"] = *confidence;
    if (clientTurnId)
        o["client_turn_id"] = json::toStd(*clientTurnId);
    if (userTurnId)
        o["user_turn_id"] = json::toStd(*userTurnId);
    if (assistantTurnId)
        o["assistant_turn_id"] = json::toStd(*assistantTurnId);
    if (transcript)
        o["transcript"] = json::toStd(*transcript);
    if (server)
        o["server"] = json::toStd(*server);
    return o;
}

ChatMessage ChatMessage::fromJson(const Json &obj)
{
    ChatMessage m;
    // A message without a role reads as a user message.
    m.role = json::textOr(obj, "role", QStringLiteral("user"));
    m.content = json::textOr(obj, "content");
    m.at = json::tolerantInt(obj, "at");
    // Items that are not strings are skipped; an array holding none still sets an empty list,
    // unlike an absent field.
    if (const Json *imgs = json::member(obj, "images"); imgs && imgs->is_array()) {
        QStringList list;
        for (const Json &item : *imgs) {
            if (item.is_string())
                list << json::toQString(item.get_ref<const std::string &>());
        }
        m.images = list;
    }
    m.verdict = json::optText(obj, "verdict");
    m.modelUsed = json::optText(obj, "model_used");
    m.mentorConsulted = json::boolOr(obj, "mentor_consulted");
    m.mentorModel = json::optText(obj, "mentor_model");
    m.confidence = json::number(obj, "confidence");
    m.clientTurnId = json::nonEmptyText(obj, "client_turn_id");
    m.userTurnId = json::nonEmptyText(obj, "user_turn_id");
    m.assistantTurnId = json::nonEmptyText(obj, "assistant_turn_id");
    m.transcript = json::nonEmptyText(obj, "transcript");
    m.server = json::nonEmptyText(obj, "server");
    return m;
}

// ---- Conversation ----

Json Conversation::toJson() const
{
    Json o = Json::object();
    o["id"] = json::toStd(id);
    o["title"] = json::toStd(title);
    if (workspace)
        o["workspace"] = json::toStd(*workspace);
    if (model)
        o["model"] = json::toStd(*model);
    if (pinned)
        o["pinned"] = true;
    // updatedAt is always written, even when zero.
    o["updatedAt"] = updatedAt;
    Json list = Json::array();
    for (const ChatMessage &m : messages)
        list.push_back(m.toJson());
    o["messages"] = std::move(list);
    return o;
}

Conversation Conversation::fromJson(const Json &obj)
{
    Conversation c;
    c.id = json::textOr(obj, "id");
    // A conversation stored without a title gets newChatTitle.
    c.title = json::textOr(obj, "title", Conversation::newChatTitle);
    c.workspace = json::optText(obj, "workspace");
    c.model = json::optText(obj, "model");
    c.pinned = json::boolOr(obj, "pinned");
    c.updatedAt = json::tolerantInt(obj, "updatedAt");
    if (const Json *list = json::member(obj, "messages"); list && list->is_array()) {
        // Reserves for every entry, though entries that are not objects are skipped below.
        c.messages.reserve(qsizetype(list->size()));
        for (const Json &item : *list) {
            if (!item.is_object())
                continue;
            // An exception while reading one message drops only that message; the rest of the
            // conversation still loads.
            try {
                c.messages.append(ChatMessage::fromJson(item));
            } catch (...) {
                // A message that cannot be read is dropped without counting.
            }
        }
    }
    return c;
}
