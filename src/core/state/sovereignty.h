#pragma once

#include "core/json_util.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

// The capability-check settings (persisted) and the sovereignty manifest of the current run (in
// memory only, for the status strip).
class SovereigntyStore : public QObject {
    Q_OBJECT
public:
    // A reading of the manifest: the value, or std::nullopt when the manifest holds a value of
    // another type there ("unreadable"); callers show that as unverified.
    using Flag = std::optional<bool>;
    using Names = std::optional<QStringList>;

    explicit SovereigntyStore(QObject *parent = nullptr);

    void init();

    bool enforceCap() const { return m_enforceCap; }
    bool allowUnsignedDev() const { return m_allowUnsignedDev; }
    QString pinnedKeyId() const { return m_pinnedKeyId; }
    // The SHA-256 fingerprint of the key first seen under the pinned id; empty until then.
    QString pinnedKeyFingerprint() const { return m_pinnedKeyFingerprint; }
    const std::optional<Json> &manifest() const { return m_manifest; }

    // Each does nothing for the current value; otherwise it updates, notifies, then writes.
    void setEnforceCap(bool value);
    void setAllowUnsignedDev(bool value);
    void setPinnedKeyId(const QString &value); // trimmed first; a new id forgets the fingerprint

    // Whether the pin lets the server's key (its id and PEM) be used: nothing pinned, or the
    // pinned id with the pinned key. The first key seen under a pin without a fingerprint is
    // taken and its fingerprint stored.
    bool acceptKey(const QString &keyId, const QString &pem);

    // Null is ignored (the previous manifest stays); any other value replaces it. A value that is
    // not an object makes every getter unreadable.
    void setManifest(const Json &manifest);
    void clearRun();

    // A missing manifest counts as an empty one.
    Flag egressed() const;           // "egressed", absent: false
    Names egressTools() const;       // "egress_tools": the text form of each element
    Names unobservableTools() const; // "unobservable_tools"
    Flag attestable() const;         // "egress_attestable", absent: true
    Flag modelLocal() const;         // "model_local", absent: true

Q_SIGNALS:
    void changed();

private:
    Flag flag(const char *key, bool absent) const;
    Names names(const char *key) const;

    bool m_enforceCap = true;
    bool m_allowUnsignedDev = false;
    QString m_pinnedKeyId;
    QString m_pinnedKeyFingerprint;
    std::optional<Json> m_manifest;
};
