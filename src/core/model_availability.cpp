/*
 * Reads entries of the server's model list to tell why a model cannot run now. localBlock
 * classifies one entry, and pinUnavailableReason finds the pinned model by name and gives its
 * reason.
 */
#include "core/model_availability.h"
#include "core/text_util.h"

namespace model_availability {

namespace {

bool isExactly(const Json &entry, const char *key, bool value)
{
    // The default is the opposite of value, so an absent or non-boolean member never matches:
    // isExactly(entry, "available", false) holds only for a literal false.
    return json::boolOr(entry, key, !value) == value;
}

bool isText(const Json &entry, const char *key, const char *text)
{
    const Json *m = json::member(entry, key);
    return m && m->is_string() && m->get_ref<const std::string &>() == text;
}

// The member's text form; absent or null gives the empty text.
QString textFormOf(const Json &entry, const char *key)
{
    const Json *m = json::member(entry, key);
    return (m && !m->is_null()) ? json::textForm(*m) : QString();
}

} // namespace

std::optional<LocalBlock> localBlock(const Json &entry)
{
    if (isText(entry, "status", "missing"))
        return LocalBlock::missing;
    if (isExactly(entry, "available", false))
        return isExactly(entry, "fits", true) ? LocalBlock::busy : LocalBlock::wontFit;
    return std::nullopt;
}

std::optional<QString> pinUnavailableReason(const std::optional<QString> &pinned, const Json &entries)
{
    if (!pinned || pinned->isEmpty() || !entries.is_array())
        return std::nullopt;
    for (const Json &entry : entries) {
        // Names are compared by text form, so a numeric name 7 matches a pinned "7".
        if (textFormOf(entry, "name") != *pinned)
            continue;
        // Only the first entry of that name decides.
        if (!isExactly(entry, "available", false))
            return std::nullopt;
        if (isText(entry, "source", "local") && localBlock(entry) == LocalBlock::busy)
            return std::nullopt; // it will run once the server is free again
        const QString reason = text::trimmed(textFormOf(entry, "reason"));
        // A reason that is absent or only blanks gives "unavailable".
        return reason.isEmpty() ? QStringLiteral("unavailable") : reason;
    }
    return std::nullopt;
}

} // namespace model_availability
