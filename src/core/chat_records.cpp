#include "core/chat_records.h"

#include <cmath>

namespace {

std::optional<QString> textOrNone(const Json *v)
{
    if (v && v->is_string())
        return json::toQString(v->get_ref<const std::string &>());
    return std::nullopt;
}

QString textOrDefault(const Json *v, const QString &def)
{
    if (v && v->is_string())
        return json::toQString(v->get_ref<const std::string &>());
    return def;
}

bool exactlyTrue(const Json *v)
{
    return v && v->is_boolean() && v->get<bool>();
}

const Json *field(const Json &obj, const char *key)
{
    return json::member(obj, key);
}

} // namespace

// ---- ChatMessage ----

ChatMessage ChatMessage::withEcho(std::optional<QString> newServer, std::optional<QString> newTranscript,
                                  std::optional<QString> newUserTurnId) const
{
    ChatMessage copy = *this;
    copy.server = std::move(newServer);
    copy.transcript = std::move(newTranscript);
    copy.userTurnId = std::move(newUserTurnId);
    return copy;
}

qint64 ChatMessage::asInt(const Json *value)
{
    return value ? json::tolerantInt(*value) : 0;
}

std::optional<QString> ChatMessage::optStr(const Json *value)
{
    if (value && value->is_string() && !value->get_ref<const std::string &>().empty())
        return json::toQString(value->get_ref<const std::string &>());
    return std::nullopt;
}

Json ChatMessage::toJson() const
{
    Json o = Json::object();
    o["role"] = json::toStd(role);
    o["content"] = json::toStd(content);
    o["at"] = at;
    if (images && !images->isEmpty())
        o["images"] = json::of(*images);
    if (verdict)
        o["verdict"] = json::toStd(*verdict);
    if (modelUsed)
        o["model_used"] = json::toStd(*modelUsed);
    if (mentorConsulted)
        o["mentor_consulted"] = true;
    if (mentorModel)
        o["mentor_model"] = json::toStd(*mentorModel);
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
    m.role = textOrDefault(field(obj, "role"), QStringLiteral("user"));
    m.content = textOrDefault(field(obj, "content"), QString());
    m.at = asInt(field(obj, "at"));
    if (const Json *imgs = field(obj, "images"); imgs && imgs->is_array()) {
        QStringList list;
        for (const Json &item : *imgs) {
            if (item.is_string())
                list << json::toQString(item.get_ref<const std::string &>());
        }
        m.images = list;
    }
    m.verdict = textOrNone(field(obj, "verdict"));
    m.modelUsed = textOrNone(field(obj, "model_used"));
    m.mentorConsulted = exactlyTrue(field(obj, "mentor_consulted"));
    m.mentorModel = textOrNone(field(obj, "mentor_model"));
    if (const Json *c = field(obj, "confidence"); c && c->is_number())
        m.confidence = c->get<double>();
    m.clientTurnId = optStr(field(obj, "client_turn_id"));
    m.userTurnId = optStr(field(obj, "user_turn_id"));
    m.assistantTurnId = optStr(field(obj, "assistant_turn_id"));
    m.transcript = optStr(field(obj, "transcript"));
    m.server = optStr(field(obj, "server"));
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
    c.id = textOrDefault(field(obj, "id"), QString());
    c.title = textOrDefault(field(obj, "title"), Conversation::newChatTitle);
    c.workspace = textOrNone(field(obj, "workspace"));
    c.model = textOrNone(field(obj, "model"));
    c.pinned = exactlyTrue(field(obj, "pinned"));
    c.updatedAt = ChatMessage::asInt(field(obj, "updatedAt"));
    if (const Json *list = field(obj, "messages"); list && list->is_array()) {
        c.messages.reserve(qsizetype(list->size()));
        for (const Json &item : *list) {
            if (!item.is_object())
                continue;
            try {
                c.messages.append(ChatMessage::fromJson(item));
            } catch (...) {
                // A message that cannot be read is dropped without counting.
            }
        }
    }
    return c;
}

