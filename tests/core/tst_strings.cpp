/*
 * Tests a two-language string table and the lookup layer over it. Each language is a raw array of
 * key/text entries ended by an entry with a null key, and strings:: functions read keys, texts,
 * placeholders and plural categories from it. L10nX holds the current language, signals changes
 * through its notifier and answers tr, trIn, plural and fn. init() resets the language to English
 * before every test, since several tests switch it. The last test scans the product sources for
 * literal keys passed to tr or trIn and checks that each one is in the table.
 */
#include "core/i18n/strings.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

namespace {

QStringList sortedPlaceholders(const QString &text)
{
    // Sorting makes two texts compare equal whatever order their placeholders appear in.
    QStringList names = strings::placeholders(text);
    names.sort();
    return names;
}

// Every key as it is written in the raw array, repeats included.
QStringList rawKeys(const strings::detail::Entry *entries)
{
    QStringList keys;
    // Walks up to the entry whose key is null, which ends each array. Reading the array directly
    // rather than through strings::keys lets duplicates show.
    for (const strings::detail::Entry *e = entries; e->key; ++e)
        keys.append(QString::fromUtf8(e->key));
    return keys;
}

// The sign that posted failure texts begin with in every language.
const QString kWarning = QString::fromUtf8("⚠️");

} // namespace

class TestStrings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest runs init() before each test function, so a language set by one test does not carry
    // into the next.
    void init() { L10nX::setLanguage(QStringLiteral("en")); }

    void tableHasBothLanguagesWithTheSameKeys();
    void everyKeyHasTheSamePlaceholdersAndATextInBothLanguages();
    void pluralFormsComeInDistinctPairs();
    void pluralCategories_data();
    void pluralCategories();
    void pluralPicksTheFormOfTheCount_data();
    void pluralPicksTheFormOfTheCount();
    void arabicKeepsWhatCallersRelyOn();
    void postedTextsKeepTheirFraming_data();
    void postedTextsKeepTheirFraming();
    void languageNamesAreTheSameInBothLanguages();
    void textsCarryTheirPlaceholders_data();
    void textsCarryTheirPlaceholders();

    void lookupFallsBackToEnglishThenToTheKey_data();
    void lookupFallsBackToEnglishThenToTheKey();
    void placeholders_data();
    void placeholders();
    void languageChangesNotifyOnceAndSwitchTheLookup();
    void localeNamesGiveTheirLanguage_data();
    void localeNamesGiveTheirLanguage();
    void functionValueReadsTheLanguageWhenCalled();

    void everyKeyTheCodeUsesIsInTheTable();
};

void TestStrings::tableHasBothLanguagesWithTheSameKeys()
{
    // The languages must be exactly English and then Arabic, in that order.
    QCOMPARE(strings::languages(), (QStringList{QStringLiteral("en"), QStringLiteral("ar")}));

    const QStringList en = rawKeys(strings::detail::kEnglish);
    const QStringList ar = rawKeys(strings::detail::kArabic);
    QVERIFY(!en.isEmpty());
    // A set smaller than its list means some key repeats.
    QCOMPARE(QSet<QString>(en.begin(), en.end()).size(), en.size()); // no key twice
    QCOMPARE(QSet<QString>(ar.begin(), ar.end()).size(), ar.size());

    QStringList enSorted = en, arSorted = ar;
    enSorted.sort();
    arSorted.sort();
    // Both lists are sorted because the arrays may list keys in different orders; only the key
    // sets must match.
    QCOMPARE(arSorted, enSorted);
    // keys("en") keeps the array's own order, and a language without a map gives no keys.
    QCOMPARE(strings::keys(QStringLiteral("en")), en);
    QVERIFY(strings::keys(QStringLiteral("fr")).isEmpty());

    // A key is lowercase words joined by single underscores, optionally ending in one camel-case
    // part. "chat_queueFull" and "sch_next_hours" match; "Cancel" and "a__b" do not.
    static const QRegularExpression keyShape(QStringLiteral("^[a-z][a-z0-9]*(?:_[a-z0-9]+)*(?:[A-Z][a-zA-Z0-9]*)?$"));
    for (const QString &key : en)
        QVERIFY2(keyShape.match(key).hasMatch(), qPrintable(key));
}

void TestStrings::everyKeyHasTheSamePlaceholdersAndATextInBothLanguages()
{
    for (const QString &key : strings::keys(QStringLiteral("en"))) {
        const QString en = strings::lookup(QStringLiteral("en"), key).value_or(QString());
        const std::optional<QString> ar = strings::lookup(QStringLiteral("ar"), key);
        QVERIFY2(ar.has_value(), qPrintable(key));
        QVERIFY2(!en.trimmed().isEmpty(), qPrintable(key));
        QVERIFY2(!ar->trimmed().isEmpty(), qPrintable(key));
        // Both texts must name the same placeholders, so a caller's values fill either language;
        // texts of only whitespace were already rejected above.
        QVERIFY2(sortedPlaceholders(en) == sortedPlaceholders(*ar),
                 qPrintable(key + QStringLiteral(": ") + en + QStringLiteral(" / ") + *ar));
        // An English line left in the Arabic map; only the language names read alike in both.
        if (key != QLatin1String("english") && key != QLatin1String("arabic"))
            QVERIFY2(*ar != en, qPrintable(key));
    }
}

// A count picks "_one" or "_other" by the number: both forms exist and differ in every language.
void TestStrings::pluralFormsComeInDistinctPairs()
{
    // Counting pairs makes the test fail if no "_one" key exists and the loop checks nothing.
    int pairs = 0;
    for (const QString &key : strings::keys(QStringLiteral("en"))) {
        if (!key.endsWith(QLatin1String("_one")))
            continue;
        ++pairs;
        // chopped(4) drops "_one", so "a_one" is paired with "a_other".
        const QString other = key.chopped(4) + QStringLiteral("_other");
        for (const QString &lang : strings::languages()) {
            const std::optional<QString> one = strings::lookup(lang, key);
            const std::optional<QString> many = strings::lookup(lang, other);
            QVERIFY2(many.has_value(), qPrintable(lang + QLatin1Char(' ') + other));
            QVERIFY2(*one != *many, qPrintable(lang + QLatin1Char(' ') + key));
        }
    }
    QVERIFY(pairs > 0);
}

void TestStrings::pluralCategories_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("n");
    QTest::addColumn<QString>("category");
    // Each row is named by its language and count, such as "ar 103".
    const auto row = [](const char *lang, qint64 n, const char *category) {
        QTest::addRow("%s %lld", lang, static_cast<long long>(n))
            << QString::fromLatin1(lang) << n << QString::fromLatin1(category);
    };
    row("en", 0, "other");
    row("en", 1, "one");
    row("en", 2, "other");
    row("en", 21, "other");
    // Arabic uses six categories. In these rows 103 is "few" like 3, 111 is "many" like 11, and
    // 100 and 102 are "other".
    row("ar", 0, "zero");
    row("ar", 1, "one");
    row("ar", 2, "two");
    row("ar", 3, "few");
    row("ar", 10, "few");
    row("ar", 11, "many");
    row("ar", 99, "many");
    row("ar", 100, "other");
    row("ar", 102, "other");
    row("ar", 103, "few");
    row("ar", 111, "many");
}

void TestStrings::pluralCategories()
{
    QFETCH(QString, language);
    QFETCH(qint64, n);
    QFETCH(QString, category);
    QCOMPARE(strings::pluralCategory(language, n), category);
}

void TestStrings::pluralPicksTheFormOfTheCount_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("n");
    QTest::addColumn<QString>("text");
    QTest::newRow("en 1") << "en" << qint64(1) << "Next run in 1 hour";
    QTest::newRow("en 2") << "en" << qint64(2) << "Next run in 2 hours";
    QTest::newRow("en 23") << "en" << qint64(23) << "Next run in 23 hours";
    QTest::newRow("ar 1") << "ar" << qint64(1) << "التشغيل التالي بعد ساعة واحدة";
    QTest::newRow("ar 2") << "ar" << qint64(2) << "التشغيل التالي بعد ساعتين";
    QTest::newRow("ar 5") << "ar" << qint64(5) << "التشغيل التالي بعد 5 ساعات";
    QTest::newRow("ar 23") << "ar" << qint64(23) << "التشغيل التالي بعد 23 ساعة";
}

void TestStrings::pluralPicksTheFormOfTheCount()
{
    QFETCH(QString, language);
    QFETCH(qint64, n);
    QFETCH(QString, text);
    L10nX::setLanguage(language);
    QString got = L10nX::plural(QStringLiteral("sch_next_hours"), n, {{QStringLiteral("n"), QString::number(n)}});
    // U+2068 and U+2069 are the Unicode first-strong isolate and pop directional isolate marks.
    // Removing them lets the comparison hold whether or not filled values are wrapped in them. The
    // Arabic forms for 1 and 2 hold no digit at all.
    QCOMPARE(got.remove(QChar(0x2068)).remove(QChar(0x2069)), text);
}

void TestStrings::arabicKeepsWhatCallersRelyOn()
{
    for (const QString &key : strings::keys(QStringLiteral("en"))) {
        // Both lookups are dereferenced directly, relying on the first test's check that the two
        // languages share one key set.
        const QString en = *strings::lookup(QStringLiteral("en"), key);
        const QString ar = *strings::lookup(QStringLiteral("ar"), key);
        // A failure text that already carries the warning sign gets no second one when posted.
        if (en.startsWith(kWarning))
            QVERIFY2(ar.startsWith(kWarning), qPrintable(key));
        // Prompts the user completes end with a blank in every language.
        if (en.endsWith(QLatin1Char(' ')))
            QVERIFY2(ar.endsWith(QLatin1Char(' ')), qPrintable(key));
        // Texts are written as they are shown: no stray blanks at the start.
        QVERIFY2(!ar.startsWith(QLatin1Char(' ')), qPrintable(key));
    }
}

// Texts whose callers rely on how they begin or end, in every language: a failure posted into the
// thread carries the warning sign already (the poster adds none), and a prompt the user completes
// ends with a blank.
void TestStrings::postedTextsKeepTheirFraming_data()
{
    // When "warning" is true, the text must start with the warning sign; when false, it must end
    // with exactly one blank.
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("warning");
    for (const char *key : {"run_ended_unexpectedly", "local_tool_failed", "approval_failed", "backend_unreachable"})
        QTest::newRow(key) << QString::fromLatin1(key) << true;
    for (const char *key : {"slash_plan_prompt", "slash_review_prompt", "slash_fix_prompt"})
        QTest::newRow(key) << QString::fromLatin1(key) << false;
}

void TestStrings::postedTextsKeepTheirFraming()
{
    QFETCH(QString, key);
    QFETCH(bool, warning);
    for (const QString &lang : strings::languages()) {
        const QString text = strings::lookup(lang, key).value_or(QString());
        if (warning)
            QVERIFY2(text.startsWith(kWarning), qPrintable(lang + QLatin1Char(' ') + text));
        else
            QVERIFY2(text.endsWith(QLatin1Char(' ')) && !text.endsWith(QStringLiteral("  ")),
                     qPrintable(lang + QLatin1Char(' ') + text));
    }
}

// Texts whose callers fill placeholders: exactly those names, in every language, so that none is
// left unfilled on the screen and no value is dropped.
void TestStrings::textsCarryTheirPlaceholders_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("names");
    const auto row = [](const char *key, QStringList names) {
        // The expected names are sorted because sortedPlaceholders returns its names sorted.
        names.sort();
        QTest::newRow(key) << QString::fromLatin1(key) << names;
    };
    for (const char *key : {"doc_no_workspace", "doc_unavailable", "doc_unauthorized", "doc_server_unreachable",
                            "upload_failed", "doc_fetching"})
        row(key, {QStringLiteral("name")});
    row("doc_save_failed", {QStringLiteral("name"), QStringLiteral("err")});
    row("doc_no_opener", {QStringLiteral("path")});
    row("link_no_opener", {QStringLiteral("address")});
    for (const char *key : {"sent_cut_note", "sent_cut_notice"})
        row(key, {QStringLiteral("head"), QStringLiteral("tail"), QStringLiteral("left")});
    row("sov_unverifiedWhy", {QStringLiteral("tools")});
    row("sov_egressWhy", {QStringLiteral("tools")});
    row("run_no_answer", {QStringLiteral("why")});
    row("delete_chat_q", {QStringLiteral("title")});
    row("delete_user_q", {QStringLiteral("user")});
    row("run_tool_q", {QStringLiteral("tool")});
    row("mentor_advised", {QStringLiteral("model"), QStringLiteral("case"), QStringLiteral("conf")});
    row("mentor_consulting", {QStringLiteral("model"), QStringLiteral("case")});
    row("mentor_used", {QStringLiteral("model")});
    row("pin_unavailable", {QStringLiteral("reason")});
    row("pin_gone", {QStringLiteral("model")});
    row("stalled_notice", {QStringLiteral("mins")});
    row("thought_for", {QStringLiteral("dur")});
    row("confidence_pct", {QStringLiteral("pct")});
    row("cal_with", {QStringLiteral("who")});
    // These counted texts are all filled through {n}.
    for (const char *key :
         {"think_working_long_prompt", "think_no_activity", "loop_worked_steps", "loop_recalled_memories",
          "cal_rem_minutes", "cal_rem_hours", "sch_next_minutes", "sch_next_hours", "sch_next_days"})
        row(key, {QStringLiteral("n")});
}

void TestStrings::textsCarryTheirPlaceholders()
{
    QFETCH(QString, key);
    QFETCH(QStringList, names);
    for (const QString &lang : strings::languages()) {
        // lookup is used instead of trIn, so a key absent from a language shows as no value rather
        // than as a fallback text.
        const std::optional<QString> text = strings::lookup(lang, key);
        QVERIFY2(text.has_value(), qPrintable(lang + QLatin1Char(' ') + key));
        QCOMPARE(sortedPlaceholders(*text), names);
    }
}

void TestStrings::languageNamesAreTheSameInBothLanguages()
{
    for (const QString &lang : strings::languages()) {
        // In either language, each language name comes back in its own script.
        QCOMPARE(L10nX::trIn(lang, QStringLiteral("english")), QStringLiteral("English"));
        QCOMPARE(L10nX::trIn(lang, QStringLiteral("arabic")), QString::fromUtf8("العربية"));
    }
}

void TestStrings::lookupFallsBackToEnglishThenToTheKey_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ar text") << "ar"
                             << "cancel" << QString::fromUtf8("إلغاء");
    QTest::newRow("en text") << "en"
                             << "cancel"
                             << "Cancel";
    // A language with no map falls back to English.
    QTest::newRow("no map: English") << "fr"
                                     << "cancel"
                                     << "Cancel";
    // An empty language also gives English.
    QTest::newRow("empty language: English") << ""
                                             << "sch_due_now"
                                             << "Due now";
    // An unknown key comes back as the key itself, in any language.
    QTest::newRow("unknown key in ar") << "ar"
                                       << "no_such_key"
                                       << "no_such_key";
    QTest::newRow("unknown key in en") << "en"
                                       << "no_such_key"
                                       << "no_such_key";
    // A repeat without its own key shows the formed key itself.
    QTest::newRow("formed key") << "ar"
                                << "sch_repeat_yearly"
                                << "sch_repeat_yearly";
    // Keys are case-sensitive: "Cancel" is not "cancel", so it comes back as itself.
    QTest::newRow("case matters") << "en"
                                  << "Cancel"
                                  << "Cancel";
    QTest::newRow("camel ending") << "en"
                                  << "chat_queueFull"
                                  << QString::fromUtf8(
                                         "One follow-up is already waiting — it will run when this task finishes.");
}

void TestStrings::lookupFallsBackToEnglishThenToTheKey()
{
    QFETCH(QString, language);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QCOMPARE(L10nX::trIn(language, key), expected);
    // setLanguage ignores an empty language, so English is set instead and tr is checked under the
    // same language trIn used.
    L10nX::setLanguage(language.isEmpty() ? QStringLiteral("en") : language);
    QCOMPARE(L10nX::tr(key), expected);
}

void TestStrings::placeholders_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<TrArgs>("args");
    QTest::addColumn<QString>("expected");
    // Placeholders are filled by name; names given no value stay as written, braces included.
    QTest::newRow("one") << "with {who}" << TrArgs{{QStringLiteral("who"), QStringLiteral("Ana, Bo")}}
                         << "with Ana, Bo";
    QTest::newRow("none given") << "with {who}" << TrArgs{} << "with {who}";
    QTest::newRow("other name") << "with {who}" << TrArgs{{QStringLiteral("whom"), QStringLiteral("x")}}
                                << "with {who}";
    QTest::newRow("every occurrence") << "{n}/{n}" << TrArgs{{QStringLiteral("n"), QStringLiteral("3")}} << "3/3";
    QTest::newRow("two") << "Could not save {name}: {err}"
                         << TrArgs{{QStringLiteral("err"), QStringLiteral("disk full")},
                                   {QStringLiteral("name"), QStringLiteral("a.pdf")}}
                         << "Could not save a.pdf: disk full";
    // Applied one after another: a value holding a later placeholder is filled too...
    QTest::newRow("value filled later") << "{a} {b}"
                                        << TrArgs{{QStringLiteral("a"), QStringLiteral("{b}")},
                                                  {QStringLiteral("b"), QStringLiteral("X")}}
                                        << "X X";
    // ...but not one of an entry already applied.
    QTest::newRow("value not refilled") << "{b}"
                                        << TrArgs{{QStringLiteral("a"), QStringLiteral("X")},
                                                  {QStringLiteral("b"), QStringLiteral("{a}")}}
                                        << "{a}";
    QTest::newRow("empty value removes") << "answer{why}." << TrArgs{{QStringLiteral("why"), QString()}} << "answer.";
    // Only a name directly inside braces is a placeholder; blanks inside the braces or empty
    // braces are left alone.
    QTest::newRow("braces alone stay") << "{ n } {}" << TrArgs{{QStringLiteral("n"), QStringLiteral("1")}}
                                       << "{ n } {}";
    // Values are inserted literally, so "$1" and "\1" are not read as back-references.
    QTest::newRow("dollar and backslash kept")
        << "{n}" << TrArgs{{QStringLiteral("n"), QStringLiteral("$1 \\1 &")}} << "$1 \\1 &";
}

void TestStrings::placeholders()
{
    QFETCH(QString, text);
    QFETCH(TrArgs, args);
    QFETCH(QString, expected);
    QCOMPARE(strings::fill(text, args), expected);
}

void TestStrings::languageChangesNotifyOnceAndSwitchTheLookup()
{
    // The spy counts languageChanged signals over the whole test.
    QSignalSpy spy(L10nX::notifier(), &LanguageNotifier::languageChanged);
    QCOMPARE(L10nX::language(), QStringLiteral("en"));
    QCOMPARE(L10nX::tr(QStringLiteral("cal_with"), {{QStringLiteral("who"), QStringLiteral("Ana")}}),
             QStringLiteral("with Ana"));

    L10nX::setLanguage(QStringLiteral("en")); // the current value: nothing happens
    QCOMPARE(spy.count(), 0);

    L10nX::setLanguage(QStringLiteral("ar"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("ar"));
    QCOMPARE(L10nX::tr(QStringLiteral("cal_with"), {{QStringLiteral("who"), QStringLiteral("Ana")}}),
             QString::fromUtf8("مع Ana"));
    // tr without arguments leaves the placeholder in the text.
    QCOMPARE(L10nX::tr(QStringLiteral("cal_with")), QString::fromUtf8("مع {who}"));

    // "ar_SA" reduces to "ar", the current language, so no signal follows.
    L10nX::setLanguage(QStringLiteral("ar_SA")); // same language
    QCOMPARE(spy.count(), 1);
    L10nX::setLanguage(QString()); // no language at all: ignored
    QCOMPARE(spy.count(), 1);
    QCOMPARE(L10nX::language(), QStringLiteral("ar"));

    L10nX::setLanguage(QStringLiteral("en"));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(L10nX::tr(QStringLiteral("cancel")), QStringLiteral("Cancel"));
}

void TestStrings::localeNamesGiveTheirLanguage_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("rtl");
    // In these rows the language is the lowercased part before any "_", "-" or ".". A blank name
    // gives an empty language that is not right-to-left.
    QTest::newRow("en") << "en"
                        << "en" << false;
    QTest::newRow("ar") << "ar"
                        << "ar" << true;
    QTest::newRow("ar_EG") << "ar_EG"
                           << "ar" << true;
    QTest::newRow("ar-SA") << "ar-SA"
                           << "ar" << true;
    QTest::newRow("en_US.UTF-8") << "en_US.UTF-8"
                                 << "en" << false;
    QTest::newRow("upper") << "AR"
                           << "ar" << true;
    QTest::newRow("blank") << "  "
                           << "" << false;
}

void TestStrings::localeNamesGiveTheirLanguage()
{
    QFETCH(QString, locale);
    QFETCH(QString, language);
    QFETCH(bool, rtl);
    QCOMPARE(strings::languageOf(locale), language);
    QCOMPARE(strings::isRightToLeft(locale), rtl);
}

void TestStrings::functionValueReadsTheLanguageWhenCalled()
{
    // t is taken while the language is English but called after the switch, and it answers in
    // Arabic. So it reads the current language at each call, not at creation.
    const TrFn t = L10nX::fn();
    QCOMPARE(t(QStringLiteral("send"), {}), QStringLiteral("Send"));
    L10nX::setLanguage(QStringLiteral("ar"));
    QCOMPARE(t(QStringLiteral("send"), {}), QString::fromUtf8("إرسال"));
    QCOMPARE(t(QStringLiteral("run_tool_q"), {{QStringLiteral("tool"), QStringLiteral("run_shell")}}),
             QString::fromUtf8("تشغيل run_shell على جهازك؟"));
}

// Every key-shaped literal handed to tr(...) or trIn(language, ...) anywhere in the product code
// must be in the table, so that a screen never shows a bare key by mistake. Keys formed at run
// time ("sch_repeat_" + value) cannot be seen here.
void TestStrings::everyKeyTheCodeUsesIsInTheTable()
{
    // wrap lets the literal sit inside QStringLiteral(...), QLatin1String(...) and similar
    // wrappers, or carry a u or u8 prefix.
    const QString wrap = QStringLiteral(
        "(?:(?:QStringLiteral|QLatin1String|QLatin1StringView|QString|QStringView)\\s*\\(\\s*|u8?)?");
    // The \b before tr also matches qualified calls such as L10nX::tr(, but not trIn(. The capture
    // is the literal, which cannot contain a quote or a backslash.
    const QRegularExpression trCall(QStringLiteral("\\btr\\s*\\(\\s*") + wrap + QStringLiteral("\"([^\"\\\\]*)\""));
    // trIn's first argument may hold one pair of parentheses, as in trIn(lang(), "key"), but no
    // comma; the captured key is the second argument.
    const QRegularExpression trInCall(QStringLiteral("\\btrIn\\s*\\([^,()]*(?:\\([^()]*\\))?[^,()]*,\\s*") + wrap
                                      + QStringLiteral("\"([^\"\\\\]*)\""));
    // Literals not shaped like keys, such as sentences given to other tr functions, are skipped
    // rather than reported.
    const QRegularExpression keyShape(QStringLiteral("^[a-z][a-z0-9]*(?:_[a-z0-9]+)*(?:[A-Z][a-zA-Z0-9]*)?$"));

    const QStringList table = strings::keys(QStringLiteral("en"));
    const QSet<QString> known(table.begin(), table.end());
    QStringList missing;
    int seen = 0;
    QDirIterator it(QStringLiteral(BX_SOURCE_DIR "/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The table's own source holds every key and is skipped.
        if (path.endsWith(QLatin1String("/strings_table.cpp")))
            continue;
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        for (const QRegularExpression *re : {&trCall, &trInCall}) {
            for (auto m = re->globalMatch(text); m.hasNext();) {
                const QString key = m.next().captured(1);
                if (!keyShape.match(key).hasMatch())
                    continue;
                ++seen;
                if (!known.contains(key))
                    missing.append(key + QStringLiteral(" in ") + path);
            }
        }
    }
    // The count of key-shaped literals, repeats included, is only logged; a scan that finds
    // nothing does not fail.
    qInfo("%d translated literals found under src/", seen);
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestStrings)
#include "tst_strings.moc"
