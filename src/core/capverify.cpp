#include "core/capverify.h"

#include "core/canonical.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace capverify {

void SeenNonces::add(const QString &nonce, qint64 exp)
{
    auto it = m_expiry.find(nonce);
    if (it == m_expiry.end())
        m_expiry.insert(nonce, exp);
    else if (exp > it.value())
        it.value() = exp;
}

void SeenNonces::dropExpired(qint64 nowSec)
{
    m_expiry.removeIf([nowSec](const auto &entry) { return entry.value() < nowSec; });
}

qint64 systemNowSec()
{
    // Whole seconds, rounded down.
    return QDateTime::currentMSecsSinceEpoch() / 1000;
}

namespace {

// OpenSSL keeps a per-thread error queue; whatever a check leaves there would surface in an
// unrelated later call, so it is emptied on the way in and on every way out.
struct OpenSslErrorScope {
    OpenSslErrorScope() { ERR_clear_error(); }
    ~OpenSslErrorScope() { ERR_clear_error(); }
};

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX *c) const { OSSL_DECODER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An RSA public key from PEM text holding a SubjectPublicKeyInfo ("PUBLIC KEY") or a PKCS #1
// RSAPublicKey ("RSA PUBLIC KEY"); the decoder finds the block and reads its Base64 body.
PkeyPtr readPublicKey(const QString &pem)
{
    const QByteArray bytes = pem.toUtf8();
    if (bytes.isEmpty())
        return {};
    EVP_PKEY *raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!dctx)
        return {};
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    size_t len = size_t(bytes.size());
    if (OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1 || !raw)
        return {};
    PkeyPtr key(raw);
    if (!EVP_PKEY_is_a(key.get(), "RSA"))
        return {};
    return key;
}

bool verifySig(const QString &pem, const Json &object, const QString &sig)
{
    const OpenSslErrorScope errors;
    try {
        const PkeyPtr key = readPublicKey(pem);
        if (!key)
            return false;
        const int bits = EVP_PKEY_get_bits(key.get());
        const int emLen = (bits + 6) / 8;
        if (emLen <= 33)
            return false;
        const int saltLen = emLen - 34;

        const QByteArray sigText = sig.toLatin1();
        const auto decoded = QByteArray::fromBase64Encoding(sigText, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty())
            return false;
        // A PSS signature is exactly as long as the modulus.
        if (decoded.decoded.size() != EVP_PKEY_get_size(key.get()))
            return false;

        const QByteArray message = canonical::canonicalBytes(object);

        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        if (!md)
            return false;
        EVP_PKEY_CTX *pctx = nullptr; // owned by md
        if (EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
            return false;
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0
            || EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) <= 0
            // An explicit length makes the check exact: a signature with any other salt fails.
            || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen) <= 0)
            return false;
        return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char *>(decoded.decoded.constData()),
                                size_t(decoded.decoded.size()),
                                reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()))
               == 1;
    } catch (...) {
        return false;
    }
}

// Typed equality: a token field equals an expected text only when it is a text with the same
// content, so an absent or numeric field never matches an empty expectation.
bool textEquals(const Json &token, const char *key, const QString &expected)
{
    return json::optText(token, key) == expected;
}

} // namespace

CapResult verifyCap(const std::optional<Json> &token, const std::optional<QString> &sig, const CapCall &call,
                    SeenNonces &seenNonces, const Clock &clock)
{
    if (!token || token->is_null() || !sig || sig->isEmpty())
        return CapResult::Malformed;
    try {
        const Json &cap = *token;
        if (!cap.is_object())
            return CapResult::Error;

        // The version is the number 1, written as 1 or 1.0; the fallback 0 is no version.
        if (json::intOr(cap, "v", 0) != 1 || !textEquals(cap, "typ", QStringLiteral("brindlet.cap")))
            return CapResult::BadVersion;

        if (call.keyId && !call.keyId->isEmpty() && !textEquals(cap, "key_id", *call.keyId))
            return CapResult::KeyIdMismatch;

        if (!verifySig(call.pubPem, cap, *sig))
            return CapResult::BadSignature;

        if (!textEquals(cap, "tool", call.tool))
            return CapResult::ToolMismatch;

        if (!textEquals(cap, "args_hash", canonical::argsHash(call.args)))
            return CapResult::ArgsMismatch;

        if (!textEquals(cap, "request_id", call.requestId) || !textEquals(cap, "call_id", call.callId))
            return CapResult::ScopeMismatch;

        const qint64 now = clock ? clock() : systemNowSec();
        const qint64 iat = json::tolerantInt(cap, "iat");
        // now < iat - 60, written so that it cannot overflow for any iat or now.
        if (iat > now && quint64(iat) - quint64(now) > 60)
            return CapResult::NotYetValid;

        const qint64 exp = json::tolerantInt(cap, "exp");
        if (exp < now)
            return CapResult::Expired;

        const std::optional<QString> nonce = json::optText(cap, "nonce");
        if (!nonce)
            return CapResult::Ok;
        const QString &nonceText = *nonce;
        seenNonces.dropExpired(now);
        if (seenNonces.contains(nonceText))
            return CapResult::ReplayedNonce;
        seenNonces.add(nonceText, exp);
        return CapResult::Ok;
    } catch (...) {
        return CapResult::Error;
    }
}

std::optional<QString> keyFingerprint(const QString &pem)
{
    const OpenSslErrorScope errors;
    const PkeyPtr key = readPublicKey(pem);
    if (!key)
        return std::nullopt;
    // The same key gives the same bytes whichever PEM form it came in.
    const int size = i2d_PUBKEY(key.get(), nullptr);
    if (size <= 0)
        return std::nullopt;
    QByteArray der(size, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    if (i2d_PUBKEY(key.get(), &out) != size)
        return std::nullopt;
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

PinVerdict checkPin(const KeyPin &pin, const QString &keyId, const QString &pem)
{
    if (pin.keyId.isEmpty())
        return {true, std::nullopt};
    if (keyId != pin.keyId)
        return {};
    const std::optional<QString> fingerprint = keyFingerprint(pem);
    if (!fingerprint)
        return {};
    if (pin.fingerprint.isEmpty())
        return {true, fingerprint};
    return {pin.fingerprint.compare(*fingerprint, Qt::CaseInsensitive) == 0, std::nullopt};
}

bool verifySignedObject(const QString &pem, const Json &object, const QString &sig)
{
    return verifySig(pem, object, sig);
}

} // namespace capverify
