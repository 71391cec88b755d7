#pragma once

#include "core/json_util.h"

#include <QHash>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>

// Capability tokens: the server's signed grant to run one tool call with given arguments, for one
// request and one call, within a time window, at most once per nonce. Every problem is a result
// value; nothing here throws.
namespace capverify {

// The outcome of a token check. Only the twelve constants below exist.
class CapResult {
public:
    bool ok() const { return m_ok; }
    QString reason() const { return QString::fromLatin1(m_reason.data(), qsizetype(m_reason.size())); }
    bool operator==(const CapResult &other) const { return m_ok == other.m_ok && m_reason == other.m_reason; }

    static const CapResult Ok;
    static const CapResult Malformed;
    static const CapResult BadVersion;
    static const CapResult KeyIdMismatch;
    static const CapResult BadSignature;
    static const CapResult ToolMismatch;
    static const CapResult ArgsMismatch;
    static const CapResult ScopeMismatch;
    static const CapResult NotYetValid;
    static const CapResult Expired;
    static const CapResult ReplayedNonce;
    static const CapResult Error;

private:
    constexpr CapResult(bool ok, std::string_view reason) : m_ok(ok), m_reason(reason) {}
    bool m_ok;
    std::string_view m_reason;
};

inline constexpr CapResult CapResult::Ok{true, "ok"};
inline constexpr CapResult CapResult::Malformed{false, "malformed"};
inline constexpr CapResult CapResult::BadVersion{false, "bad_version"};
inline constexpr CapResult CapResult::KeyIdMismatch{false, "key_id_mismatch"};
inline constexpr CapResult CapResult::BadSignature{false, "bad_signature"};
inline constexpr CapResult CapResult::ToolMismatch{false, "tool_mismatch"};
inline constexpr CapResult CapResult::ArgsMismatch{false, "args_mismatch"};
inline constexpr CapResult CapResult::ScopeMismatch{false, "scope_mismatch"};
inline constexpr CapResult CapResult::NotYetValid{false, "not_yet_valid"};
inline constexpr CapResult CapResult::Expired{false, "expired"};
inline constexpr CapResult CapResult::ReplayedNonce{false, "replayed_nonce"};
inline constexpr CapResult CapResult::Error{false, "error"};

// The nonces of accepted tokens, each kept with its token's expiry (seconds since the epoch).
// Only nonces whose tokens have expired are ever dropped: an expired token fails its check before
// the nonce is looked at, so forgetting its nonce cannot let it through, while a nonce of a token
// that is still valid stays until that token expires. There is deliberately no way to forget a
// nonce early (emptying the whole set when it grows large would reopen replays of valid tokens).
class SeenNonces {
public:
    bool contains(const QString &nonce) const { return m_expiry.contains(nonce); }
    // Records a nonce; a nonce already held keeps the later of the two expiries.
    void add(const QString &nonce, qint64 exp);
    // Forgets every nonce whose token expired before `nowSec`.
    void dropExpired(qint64 nowSec);
    qsizetype size() const { return m_expiry.size(); }

private:
    QHash<QString, qint64> m_expiry;
};

// The call a token must match.
struct CapCall {
    Json args;                    // the call's argument map
    QString callId;               // the call's id (the caller passes the tool name when there is none)
    std::optional<QString> keyId; // expected key id; none or empty: not compared
    QString pubPem;               // the server's public key, PEM (SubjectPublicKeyInfo or PKCS #1)
    QString requestId;            // the client-tool request's id
    QString tool;                 // the call's tool name
};

// Seconds since the epoch; tests pass their own.
using Clock = std::function<qint64()>;
qint64 systemNowSec();

// Checks a token (a null or absent value counts as none) and its Base64 signature against a call.
// The first failing step decides; an accepted nonce is recorded in `seenNonces`. Never throws.
CapResult verifyCap(const std::optional<Json> &token, const std::optional<QString> &sig, const CapCall &call,
                    SeenNonces &seenNonces, const Clock &clock = {});

// The SHA-256 of the DER SubjectPublicKeyInfo of the RSA key in `pem` (either PEM form), as 64
// lower-case hex digits; none when `pem` holds no RSA public key.
std::optional<QString> keyFingerprint(const QString &pem);

// A key pin: the key id the user pinned and the fingerprint of the key first seen under it
// (empty until then).
struct KeyPin {
    QString keyId;
    QString fingerprint;
};

// What a pin says of a key the server presents. Nothing pinned accepts every key; a pin accepts
// only its key id, and under it only the key of its fingerprint. A pin without a fingerprint
// takes the key it is first shown (`learned`), to be stored beside the pin.
struct PinVerdict {
    bool accepted = false;
    std::optional<QString> learned;
};
PinVerdict checkPin(const KeyPin &pin, const QString &keyId, const QString &pem);

// True when `sig` (Base64) is a valid RSASSA-PSS signature by the key in `pem` over the canonical
// bytes of `object`; false on any failure.
bool verifySignedObject(const QString &pem, const Json &object, const QString &sig);

} // namespace capverify
