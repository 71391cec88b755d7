#pragma once

#include "core/enum_names.h"
#include "core/prefs.h"

#include <QPointer>
#include <QString>

#include <concepts>
#include <optional>
#include <utility>

// What a preference can hold: a boolean (stored as one), a text (stored as it is) or an enum with
// names (stored by its name, see enum_names.h).
template<typename T>
concept SettingValue = std::same_as<T, bool> || std::same_as<T, QString> || NamedEnum<T>;

// One persisted preference: its key, the value it has while nothing readable is stored, and how it
// is read from and written to the preferences store.
template<SettingValue T>
class Setting {
public:
    Setting(QString key, T fallback) : m_key(std::move(key)), m_default(std::move(fallback)) {}

    const QString &key() const { return m_key; }
    const T &defaultValue() const { return m_default; }

    // The stored value; nullopt when the key is absent or holds no value of T (a boolean stored as
    // "yes", an enum name in another spelling).
    std::optional<T> find() const
    {
        const Prefs &p = prefs::store();
        if constexpr (std::same_as<T, bool>) {
            return p.getBool(m_key);
        } else if constexpr (std::same_as<T, QString>) {
            return p.getString(m_key);
        } else {
            const std::optional<QString> stored = p.getString(m_key);
            if (!stored)
                return std::nullopt;
            return enum_names::parse<T>(*stored);
        }
    }

    // The stored value, or the default when there is none.
    T read() const { return find().value_or(m_default); }

    void write(const T &value) const
    {
        Prefs &p = prefs::store();
        if constexpr (std::same_as<T, bool>)
            p.setBool(m_key, value);
        else if constexpr (std::same_as<T, QString>)
            p.setString(m_key, value);
        else
            p.setString(m_key, QString(enum_names::name(value)));
    }

    void remove() const { prefs::store().remove(m_key); }

    // The setter of a store that keeps this preference in `field`: does nothing when the field
    // already holds the value; otherwise sets it, emits `notify`, then writes. A listener may set a
    // newer value while it is notified, so what the field holds afterwards is written; when the
    // listener deleted the store, the value given is.
    template<typename Owner>
    void change(Owner *owner, T Owner::*field, T value, void (Owner::*notify)()) const
    {
        if (owner->*field == value)
            return;
        owner->*field = value;
        QPointer<Owner> self(owner);
        Q_EMIT(owner->*notify)();
        Owner *const alive = self.data();
        write(alive ? alive->*field : value);
    }

private:
    QString m_key;
    T m_default;
};
