/*
 * Holds the persisted capability-check settings and the sovereignty manifest of the current run,
 * which lives in memory only. init reads all four settings and emits changed once. The setters and
 * acceptKey route updates through Setting::change, which updates the member and writes the
 * setting, so each change raises changed. The manifest getters share two readers, flag and names.
 * Each of them separates three cases: a value, an absent key (which gives the default), and a
 * wrongly typed entry (which gives nullopt).
 */
#include "core/state/sovereignty.h"

#include "core/capverify.h"
#include "core/setting.h"
#include "core/text_util.h"

namespace {

const Setting<bool> kEnforceCap{QStringLiteral("bx_enforce_cap"), true};
const Setting<bool> kAllowUnsignedDev{QStringLiteral("bx_allow_unsigned_dev"), false};
const Setting<QString> kPinnedKeyId{QStringLiteral("bx_pinned_key_id"), QString()};
// Beside the pinned id: the key it stands for, so that another key under the same id is refused.
const Setting<QString> kPinnedKeyFingerprint{QStringLiteral("bx_pinned_key_fp"), QString()};

} // namespace

SovereigntyStore::SovereigntyStore(QObject *parent) : QObject(parent)
{
}

void SovereigntyStore::init()
{
    m_enforceCap = kEnforceCap.read();
    m_allowUnsignedDev = kAllowUnsignedDev.read();
    m_pinnedKeyId = kPinnedKeyId.read();
    m_pinnedKeyFingerprint = kPinnedKeyFingerprint.read();
    Q_EMIT changed();
}

void SovereigntyStore::setEnforceCap(bool value)
{
    kEnforceCap.change(this, &SovereigntyStore::m_enforceCap, value, &SovereigntyStore::changed);
}

void SovereigntyStore::setAllowUnsignedDev(bool value)
{
    kAllowUnsignedDev.change(this, &SovereigntyStore::m_allowUnsignedDev, value, &SovereigntyStore::changed);
}

void SovereigntyStore::setPinnedKeyId(const QString &value)
{
    const QString keyId = text::trimmed(value);
    // The trimmed text is compared, so " k1 " against a pinned "k1" keeps the fingerprint. The
    // fingerprint is cleared before the id changes, so a listener told of the new id never sees
    // the old key's fingerprint beside it.
    if (keyId != m_pinnedKeyId)
        kPinnedKeyFingerprint.change(this, &SovereigntyStore::m_pinnedKeyFingerprint, QString(),
                                     &SovereigntyStore::changed);
    kPinnedKeyId.change(this, &SovereigntyStore::m_pinnedKeyId, keyId, &SovereigntyStore::changed);
}

bool SovereigntyStore::acceptKey(const QString &keyId, const QString &pem)
{
    const capverify::PinVerdict verdict = capverify::checkPin(capverify::KeyPin{m_pinnedKeyId, m_pinnedKeyFingerprint},
                                                              keyId, pem);
    // Only a learned fingerprint is written here; a refused key leaves the stored pin as it was.
    if (verdict.learned)
        kPinnedKeyFingerprint.change(this, &SovereigntyStore::m_pinnedKeyFingerprint, *verdict.learned,
                                     &SovereigntyStore::changed);
    return verdict.accepted;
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
    // Clearing when no manifest is held emits nothing.
    if (!m_manifest)
        return;
    m_manifest.reset();
    Q_EMIT changed();
}

SovereigntyStore::Flag SovereigntyStore::flag(const char *key, bool absent) const
{
    // With no manifest every flag takes its absent default; for example, egressed() gives false
    // and modelLocal() gives true.
    if (!m_manifest)
        return absent;
    // A manifest such as an array or a string makes every flag unreadable rather than defaulted.
    if (!m_manifest->is_object())
        return std::nullopt;
    const auto it = m_manifest->find(key);
    // An explicit null counts as absent: {"model_local": null} reads as true, while
    // {"model_local": "yes"} reads as nullopt.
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
    // A missing or null key yields an empty list rather than nullopt, so it is told apart from a
    // wrongly typed entry.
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
