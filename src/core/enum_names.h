#pragma once

#include <QDebug>
#include <QString>
#include <QStringView>

#include <concepts>
#include <optional>
#include <type_traits>

// One name per value of an enum, as stored in the preferences and printed in logs and test
// failures. An enum takes part by declaring, next to itself, a function found by argument lookup:
//
//     constexpr auto enumNames(ThemeMode)
//     {
//         return std::array{EnumName{ThemeMode::system, "system"}, EnumName{ThemeMode::light, "light"}};
//     }
template<typename E>
struct EnumName {
    E value;
    const char *name;
};
// Spelled out: not every compiler deduces an aggregate's arguments from its members yet.
template<typename E>
EnumName(E, const char *) -> EnumName<E>;

template<typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e)
{
    {
        enumNames(e)[0]
        } -> std::convertible_to<EnumName<E>>;
};

namespace enum_names {

// The value's name; empty for a value the table lacks (an integer cast into the enum).
template<NamedEnum E>
constexpr QLatin1String name(E value)
{
    for (const EnumName<E> &entry : enumNames(value)) {
        if (entry.value == value)
            return QLatin1String(entry.name);
    }
    return {};
}

// The value whose name is exactly the text (case and blanks count); nullopt for any other text.
template<NamedEnum E>
std::optional<E> parse(QStringView text)
{
    for (const EnumName<E> &entry : enumNames(E{})) {
        if (text == QLatin1String(entry.name))
            return entry.value;
    }
    return std::nullopt;
}

} // namespace enum_names

// Logs and test failures show the name too; a value the table lacks shows as its number.
template<NamedEnum E>
QDebug operator<<(QDebug debug, E value)
{
    QDebugStateSaver saver(debug);
    const QLatin1String name = enum_names::name(value);
    if (name.isEmpty())
        return debug << qint64(value);
    return debug.noquote() << name;
}
