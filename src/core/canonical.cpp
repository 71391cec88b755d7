/*
 * Turns a JSON value into its canonical bytes. enc walks the value recursively: it writes null,
 * booleans and integers directly, accepts reals only when integral, and writes object members in
 * the code-point order of their keys. Strings go through encStr, which reads them into code
 * points, escapes everything outside 32..126 and writes characters above U+FFFF as surrogate
 * pairs. canonicalBytes starts enc at level 0, and argsHash hashes its result with SHA-256; an
 * EncodeError thrown anywhere in the recursion abandons the whole output.
 */
#include "core/canonical.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace canonical {

namespace {

// Reads UTF-8 into code points. Lenient in two ways, so that no input is refused: a surrogate
// written as its own three-byte form is taken by its value (and a high one followed by a low one
// makes one code point), and a byte that starts no valid sequence reads as U+FFFD.
std::vector<char32_t> codePoints(const std::string &s)
{
    // Reserving one slot per byte is enough, since each step consumes at least one byte and yields
    // at most one code point.
    std::vector<char32_t> out;
    out.reserve(s.size());
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    // The bound check in cont makes a sequence cut short by the end of the string read as U+FFFD,
    // like any other broken sequence.
    auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            // Lead bytes C0 and C1 are left out because they only form overlong encodings; for
            // example C3 A9 gives (3 << 6) | 0x29 = U+00E9.
            cp = char32_t(b & 0x1F) << 6 | (p[i + 1] & 0x3F);
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2) && !(b == 0xE0 && p[i + 1] < 0xA0)) {
            // An E0 lead with a second byte below A0 would be overlong and is refused; ED A0..BF
            // is accepted here, which is how a lone surrogate written in three bytes gets through.
            cp = char32_t(b & 0x0F) << 12 | char32_t(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)
                   && !(b == 0xF0 && p[i + 1] < 0x90) && !(b == 0xF4 && p[i + 1] > 0x8F)) {
            // F0 with a second byte below 90 is overlong, and F4 with a second byte above 8F would
            // pass U+10FFFF; both fall back to U+FFFD.
            cp = char32_t(b & 0x07) << 18 | char32_t(p[i + 1] & 0x3F) << 12 | char32_t(p[i + 2] & 0x3F) << 6
                 | (p[i + 3] & 0x3F);
            len = 4;
        }
        // A refused lead byte advances by one only, so each continuation byte after it becomes its
        // own U+FFFD.
        i += len;
        // Joins a low surrogate to a preceding high one: D83D then DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600.
        if (cp >= 0xDC00 && cp <= 0xDFFF && !out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF)
            out.back() = 0x10000 + ((out.back() - 0xD800) << 10) + (cp - 0xDC00);
        else
            out.push_back(cp);
    }
    return out;
}

void appendU(std::string &out, unsigned unit)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

void encStr(std::string &out, const std::string &s)
{
    out += '"';
    for (const char32_t cp : codePoints(s)) {
        switch (cp) {
        case 34:
            out += "\\\"";
            continue;
        case 92:
            out += "\\\\";
            continue;
        case 8:
            out += "\\b";
            continue;
        case 9:
            out += "\\t";
            continue;
        case 10:
            out += "\\n";
            continue;
        case 12:
            out += "\\f";
            continue;
        case 13:
            out += "\\r";
            continue;
        default:
            break;
        }
        if (cp >= 32 && cp <= 126) {
            out += char(cp);
        } else if (cp <= 0xFFFF) {
            appendU(out, unsigned(cp));
        } else {
            // For U+1F600, v = 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
            const unsigned v = unsigned(cp) - 0x10000;
            appendU(out, 0xD800 + (v >> 10));
            appendU(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

// Exact decimal digits of an integral double of any size (beyond 64 bits: mantissa times a power
// of two, worked out in base 10^9 limbs).
std::string integralDigits(double d)
{
    // Negative zero compares equal to zero, so it is written without a sign.
    if (d == 0)
        return "0"; // also -0.0
    // 9.2e18 lies below 2^63, so the cast to long long cannot overflow.
    if (std::fabs(d) < 9.2e18)
        return std::to_string(static_cast<long long>(d));
    int exp = 0;
    const double frac = std::frexp(std::fabs(d), &exp); // |d| = frac * 2^exp, frac in [0.5, 1)
    // A double has 53 significant bits, so frac * 2^53 is an exact integer and |d| = mant * 2^(exp
    // - 53).
    auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    int shift = exp - 53;             // >= 10 here, since |d| >= 2^63
    std::vector<std::uint32_t> limbs; // little-endian, base 10^9
    while (mant) {
        limbs.push_back(std::uint32_t(mant % 1000000000u));
        mant /= 1000000000u;
    }
    // Multiplies the base-10^9 number by two, shift times. For 2^64, frexp gives 0.5 and exp 65,
    // so mant is 2^52 and it is doubled 12 times.
    for (; shift > 0; --shift) {
        std::uint32_t carry = 0;
        for (auto &limb : limbs) {
            const std::uint64_t v = std::uint64_t(limb) * 2 + carry;
            limb = std::uint32_t(v % 1000000000u);
            carry = std::uint32_t(v / 1000000000u);
        }
        if (carry)
            limbs.push_back(carry);
    }
    std::string out = d < 0 ? "-" : "";
    // The top limb is written without leading zeros; every lower limb is padded to nine digits.
    out += std::to_string(limbs.back());
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
        const std::string part = std::to_string(*it);
        out += std::string(9 - part.size(), '0') + part;
    }
    return out;
}

// level: the lists and objects around the value.
void enc(std::string &out, const Json &v, int level)
{
    // Only containers count against the limit, so a scalar may sit at any level; with maxDepth
    // 512, 512 nested arrays pass and the 513th throws.
    if (v.is_structured() && level >= json::maxDepth)
        throw EncodeError("nesting deeper than " + std::to_string(json::maxDepth) + " levels");
    switch (v.type()) {
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        // 3.0 is written as "3" and 1e20 as its exact digits, while 0.5, NaN and infinities throw.
        if (!std::isfinite(d) || d != std::floor(d))
            throw EncodeError("float leaf not allowed");
        out += integralDigits(d);
        return;
    }
    case Json::value_t::string:
        encStr(out, v.get_ref<const std::string &>());
        return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json &item : v) {
            if (!first)
                out += ',';
            first = false;
            enc(out, item, level + 1);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        // Code point order, not byte or UTF-16 order: the orders differ once keys mix characters
        // above U+FFFF with U+E000..U+FFFF (and once lone surrogates appear).
        struct Entry {
            std::vector<char32_t> key;
            Json::const_iterator it;
        };
        std::vector<Entry> entries;
        entries.reserve(v.size());
        for (auto it = v.cbegin(); it != v.cend(); ++it)
            entries.push_back({codePoints(it.key()), it});
        // Vector comparison is lexicographic by code point, so a key that is a prefix of another
        // sorts before it.
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.key < b.key; });
        out += '{';
        bool first = true;
        for (const Entry &e : entries) {
            if (!first)
                out += ',';
            first = false;
            // The key is written from its original text; the code-point vector serves only for
            // ordering.
            encStr(out, e.it.key());
            out += ':';
            enc(out, e.it.value(), level + 1);
        }
        out += '}';
        return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    // Binary and discarded values fall out of the switch to this throw.
    throw EncodeError(std::string("unsupported type ") + v.type_name());
}

} // namespace

QByteArray canonicalBytes(const Json &value)
{
    std::string out;
    enc(out, value, 0);
    // The text is pure ASCII, so its bytes are copied unchanged.
    return QByteArray(out.data(), qsizetype(out.size()));
}

QString argsHash(const Json &args)
{
    // toHex yields lower-case digits, 64 of them for a SHA-256 digest.
    const QByteArray digest = QCryptographicHash::hash(canonicalBytes(args), QCryptographicHash::Sha256);
    return QStringLiteral("sha256:") + QString::fromLatin1(digest.toHex());
}

} // namespace canonical
