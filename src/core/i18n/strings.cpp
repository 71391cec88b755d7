/*
 * Serves the translated texts of the screens. The raw tables become one map per language on first
 * use. Lookups go to the current language, then English, then the key itself, and fill in the
 * placeholder values in the order given. The current language lives in one variable of this file
 * and is changed only by setLanguage, which normalizes it with languageOf and signals through the
 * one notifier.
 */
#include "core/i18n/strings.h"

#include <QHash>
#include <QRegularExpression>

namespace {

struct LanguageMap {
    QString code;
    QStringList order;
    QHash<QString, QString> texts;
};

// The table ends at the first entry with a null key. A key listed twice keeps its first place in
// order but takes its last text, because insert overwrites.
LanguageMap buildMap(const QString &code, const strings::detail::Entry *entries)
{
    LanguageMap map;
    map.code = code;
    for (const strings::detail::Entry *e = entries; e->key; ++e) {
        const QString key = QString::fromUtf8(e->key);
        if (!map.texts.contains(key))
            map.order.append(key);
        map.texts.insert(key, QString::fromUtf8(e->text));
    }
    return map;
}

// Built once, on the first call; the order of this list is what languages() returns.
const QList<LanguageMap> &table()
{
    static const QList<LanguageMap> maps{
        buildMap(QStringLiteral("en"), strings::detail::kEnglish),
        buildMap(QStringLiteral("ar"), strings::detail::kArabic),
    };
    return maps;
}

// Codes are compared exactly, so a locale name such as "ar_EG" finds no map; L10nX passes codes
// made by languageOf.
const LanguageMap *mapFor(const QString &language)
{
    for (const LanguageMap &m : table()) {
        if (m.code == language)
            return &m;
    }
    return nullptr;
}

QString g_language = QStringLiteral("en");

} // namespace

namespace strings {

QStringList languages()
{
    QStringList codes;
    for (const LanguageMap &m : table())
        codes.append(m.code);
    return codes;
}

QStringList keys(const QString &language)
{
    const LanguageMap *m = mapFor(language);
    return m ? m->order : QStringList();
}

std::optional<QString> lookup(const QString &language, const QString &key)
{
    const LanguageMap *m = mapFor(language);
    if (!m)
        return std::nullopt;
    const auto it = m->texts.constFind(key);
    if (it == m->texts.constEnd())
        return std::nullopt;
    return *it;
}

// Later entries also replace inside values that earlier ones put in: "{a}" with a = "{b}" and then
// b = "x" gives "x".
QString fill(QString text, const TrArgs &args)
{
    for (const auto &[name, value] : args)
        text.replace(QLatin1Char('{') + name + QLatin1Char('}'), value);
    return text;
}

QStringList placeholders(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
    QStringList names;
    for (auto it = re.globalMatch(text); it.hasNext();)
        names.append(it.next().captured(1));
    return names;
}

// Cuts at the first "_", "-", "." or "@": "ar_EG.UTF-8" gives "ar", and " EN-us " gives "en".
// Blank text gives empty.
QString languageOf(const QString &locale)
{
    QString code = locale.trimmed();
    const qsizetype cut = code.indexOf(QRegularExpression(QStringLiteral("[_\\-.@]")));
    if (cut >= 0)
        code.truncate(cut);
    return code.toLower();
}

bool isRightToLeft(const QString &language)
{
    return languageOf(language) == QLatin1String("ar");
}

namespace {
constexpr QChar kLri(0x2066);
constexpr QChar kRli(0x2067);
constexpr QChar kFsi(0x2068);
constexpr QChar kPdi(0x2069);
constexpr QChar kLrm(0x200E);
constexpr QChar kRlm(0x200F);
} // namespace

QString isolate(const QString &text)
{
    return text.isEmpty() ? text : kFsi + text + kPdi;
}

QString isolateLtr(const QString &text)
{
    return text.isEmpty() ? text : QString(kLri) + kLrm + text + kLrm + kPdi;
}

QString isolateRtl(const QString &text)
{
    return text.isEmpty() ? text : QString(kRli) + kRlm + text + kRlm + kPdi;
}

TrArgs isolated(TrArgs args)
{
    for (auto &entry : args)
        entry.second = isolate(entry.second);
    return args;
}

// Arabic picks by the last two digits only after 0, 1 and 2 themselves: 103 is few and 111 is
// many, while 100 and 102 are other.
QString pluralCategory(const QString &language, qint64 n)
{
    n = n < 0 ? -n : n;
    if (languageOf(language) == QLatin1String("ar")) {
        const qint64 tens = n % 100;
        if (n == 0)
            return QStringLiteral("zero");
        if (n == 1)
            return QStringLiteral("one");
        if (n == 2)
            return QStringLiteral("two");
        if (tens >= 3 && tens <= 10)
            return QStringLiteral("few");
        if (tens >= 11)
            return QStringLiteral("many");
        return QStringLiteral("other");
    }
    return n == 1 ? QStringLiteral("one") : QStringLiteral("other");
}

} // namespace strings

// The plural form is looked up only in the current language. When that map lacks it, the plain key
// goes through the usual fallback of current language, then English, then the key.
QString L10nX::plural(const QString &key, qint64 n, const TrArgs &args)
{
    const QString form = key + QLatin1Char('_') + strings::pluralCategory(g_language, n);
    return label(strings::lookup(g_language, form) ? form : key, args);
}

QString L10nX::tr(const QString &key, const TrArgs &args)
{
    return trIn(g_language, key, args);
}

QString L10nX::tr(const char *key, const TrArgs &args)
{
    return tr(QString::fromUtf8(key), args);
}

QString L10nX::label(const QString &key, const TrArgs &args)
{
    return tr(key, strings::isolated(args));
}

QString L10nX::trIn(const QString &language, const QString &key, const TrArgs &args)
{
    std::optional<QString> text = strings::lookup(language, key);
    if (!text)
        text = strings::lookup(QStringLiteral("en"), key);
    return strings::fill(text.value_or(key), args);
}

QString L10nX::language()
{
    return g_language;
}

// An empty code, or the current one, changes nothing and emits nothing.
void L10nX::setLanguage(const QString &languageOrLocale)
{
    const QString code = strings::languageOf(languageOrLocale);
    if (code.isEmpty() || code == g_language)
        return;
    g_language = code;
    Q_EMIT notifier()->languageChanged(code);
}

TrFn L10nX::fn()
{
    return [](const QString &key, const TrArgs &args) { return L10nX::tr(key, args); };
}

// Made on the first call and never deleted, so the pointer stays valid for the whole run.
LanguageNotifier *L10nX::notifier()
{
    static LanguageNotifier *instance = new LanguageNotifier;
    return instance;
}

// The meta-object of LanguageNotifier is built with this source, so that linking the lookup does
// not pull in the meta-objects of every other class of the library.
#include "moc_strings.cpp"
