#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Values for the "{name}" placeholders of a text, applied in the order given.
using TrArgs = QList<QPair<QString, QString>>;

// A text lookup that can be handed around as a value.
using TrFn = std::function<QString(const QString &key, const TrArgs &args)>;

namespace strings {

// The languages of the table, English first: "en", "ar".
QStringList languages();

// The keys of one language's map in table order; empty for a language without a map.
QStringList keys(const QString &language);

// The text of the key in that language's map only, without any fallback.
std::optional<QString> lookup(const QString &language, const QString &key);

// Replaces every "{name}" of each entry, one entry after the other, in the text built so far.
// Placeholders without an entry stay as they are.
QString fill(QString text, const TrArgs &args);

// The placeholder names of a text in order of appearance, repeats included.
QStringList placeholders(const QString &text);

// The language code of a locale name: "ar_EG" and "ar-EG" give "ar"; lower-cased.
QString languageOf(const QString &locale);

// Whether screens in that language are laid out right to left.
bool isRightToLeft(const QString &language);

// Directional isolates for a piece of text (a name, a number, a duration, a time, an agent's
// text) set inside a label of either direction, so that it neither takes the label's direction
// nor moves the label's own words and punctuation around it. The empty text stays empty.
// `isolate`: first strong isolate, the piece's direction from its first letter.
QString isolate(const QString &text);
// `isolateLtr`: a piece that is left to right whatever it holds (paths, commands, ids, model
// names); marks inside the isolate also hold a leading "/" or a trailing "." where renderers that
// skip isolates would move them.
QString isolateLtr(const QString &text);
// `isolateRtl`: a piece known to be right to left.
QString isolateRtl(const QString &text);
// The placeholder values each isolated with `isolate`.
TrArgs isolated(TrArgs args);

// The plural category of a count in a language, as the texts of a count are keyed ("zero",
// "one", "two", "few", "many", "other"): English has one and other; Arabic all six.
QString pluralCategory(const QString &language, qint64 n);

namespace detail {
struct Entry {
    const char *key;
    const char *text;
};
// The raw table, defined in strings_table.cpp; both arrays end with a {nullptr, nullptr} entry.
extern const Entry kEnglish[];
extern const Entry kArabic[];
} // namespace detail

} // namespace strings

// Tells listeners that the current language changed, so that screens re-translate.
class LanguageNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void languageChanged(const QString &language);
};

// The translation lookup every screen uses. Plain static functions (not a QObject, whose own
// static tr would win over this one for string literals).
class L10nX {
public:
    // The text of the key in the current language; then in English; then the key itself.
    static QString tr(const QString &key, const TrArgs &args = {});
    // The same for a key written as a literal, as most screens write theirs: tr("save").
    static QString tr(const char *key, const TrArgs &args = {});
    // The text of the key with every placeholder value isolated (strings::isolate): for labels
    // that set names, numbers or times into a translated sentence.
    static QString label(const QString &key, const TrArgs &args);
    // The text of a count: the key's form for the count's plural category in the current language
    // (key + "_" + category) where the table has one, else the key's own text; placeholders
    // isolated as with label.
    static QString plural(const QString &key, qint64 n, const TrArgs &args);
    // The same lookup in a given language.
    static QString trIn(const QString &language, const QString &key, const TrArgs &args = {});

    // The current language code ("en" at start). The locale store sets it.
    static QString language();
    // Sets the language (a code or a locale name such as "ar_EG"); notifies only on a change.
    static void setLanguage(const QString &languageOrLocale);

    // The lookup as a function value; it reads the current language when called.
    static TrFn fn();

    // Emits languageChanged after every change of the current language.
    static LanguageNotifier *notifier();
};
