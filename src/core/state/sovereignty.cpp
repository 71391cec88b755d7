#include "core/state/sovereignty.h"
#include "core/text_util.h"

#include "core/prefs.h"

#include <QPointer>

namespace {

const QString kEnforceCap = QStringLiteral("bx_enforce_cap");
const QString kAllowUnsignedDev = QStringLiteral("bx_allow_unsigned_dev");
const QString kPinnedKeyId = QStringLiteral("bx_pinned_key_id");

} // namespace

SovereigntyStore::SovereigntyStore(QObject *parent) : QObject(parent) {}

QCoro::Task<> SovereigntyStore::init()
{
    Prefs &p = prefs::store();
    m_enforceCap = p.getBool(kEnforceCap).value_or(true);
    m_allowUnsignedDev = p.getBool(kAllowUnsignedDev).value_or(false);
    m_pinnedKeyId = p.getString(kPinnedKeyId).value_or(QString());
    Q_EMIT changed();
    co_return;
}

QCoro::Task<> SovereigntyStore::setEnforceCap(bool value)
{
    if (value == m_enforceCap)
        co_return;
    m_enforceCap = value;
    QPointer<SovereigntyStore> self(this);
    Q_EMIT changed();
    // A listener may have set a newer value meanwhile; the preferences get the one in memory.
    prefs::store().setBool(kEnforceCap, self ? m_enforceCap : value);
}

QCoro::Task<> SovereigntyStore::setAllowUnsignedDev(bool value)
{
    if (value == m_allowUnsignedDev)
        co_return;
    m_allowUnsignedDev = value;
    QPointer<SovereigntyStore> self(this);
    Q_EMIT changed();
    // A listener may have set a newer value meanwhile; the preferences get the one in memory.
    prefs::store().setBool(kAllowUnsignedDev, self ? m_allowUnsignedDev : value);
}

QCoro::Task<> SovereigntyStore::setPinnedKeyId(QString value)
{
    value = text::trimmed(value);
    if (value == m_pinnedKeyId)
        co_return;
    m_pinnedKeyId = value;
    QPointer<SovereigntyStore> self(this);
    Q_EMIT changed();
    // A listener may have set a newer value meanwhile; the preferences get the one in memory.
    prefs::store().setString(kPinnedKeyId, self ? m_pinnedKeyId : value);
}

void SovereigntyStore::setManifest(const Json &manifest)
{
    if (manifest.is_null())
        return;
    m_manifest = manifest;
    Q_EMIT changed();
}

void SovereigntyStore::clearRun()
{
    if (!m_manifest)
        return;
    m_manifest.reset();
    Q_EMIT changed();
}

SovereigntyStore::Flag SovereigntyStore::flag(const char *key, bool absent) const
{
    if (!m_manifest)
        return absent;
    if (!m_manifest->is_object())
        return std::nullopt;
    const auto it = m_manifest->find(key);
    if (it == m_manifest->end() || it->is_null())
        return absent;
    if (!it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

SovereigntyStore::Names SovereigntyStore::names(const char *key) const
{
    if (!m_manifest)
        return QStringList();
    if (!m_manifest->is_object())
        return std::nullopt;
    const auto it = m_manifest->find(key);
    if (it == m_manifest->end() || it->is_null())
        return QStringList();
    if (!it->is_array())
        return std::nullopt;
    QStringList out;
    out.reserve(int(it->size()));
    for (const Json &element : *it)
        out.append(json::textForm(element));
    return out;
}

SovereigntyStore::Flag SovereigntyStore::egressed() const
{
    return flag("egressed", false);
}

SovereigntyStore::Names SovereigntyStore::egressTools() const
{
    return names("egress_tools");
}

SovereigntyStore::Names SovereigntyStore::unobservableTools() const
{
    return names("unobservable_tools");
}

SovereigntyStore::Flag SovereigntyStore::attestable() const
{
    return flag("egress_attestable", true);
}

SovereigntyStore::Flag SovereigntyStore::modelLocal() const
{
    return flag("model_local", true);
}

#include "moc_sovereignty.cpp"
