#include "core/i18n/strings.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>

namespace {

QStringList sortedPlaceholders(const QString &text)
{
    QStringList names = strings::placeholders(text);
    names.sort();
    return names;
}

// Every key as it is written in the raw array, repeats included.
QStringList rawKeys(const strings::detail::Entry *entries)
{
    QStringList keys;
    for (const strings::detail::Entry *e = entries; e->key; ++e)
        keys.append(QString::fromUtf8(e->key));
    return keys;
}

const QString kWarning = QString::fromUtf8("⚠️");

} // namespace

class TestStrings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { L10nX::setLanguage(QStringLiteral("en")); }

    void tableHasBothLanguagesWithTheSameKeys();
    void everyKeyHasTheSamePlaceholdersAndATextInBothLanguages();
    void arabicKeepsWhatCallersRelyOn();
    void quotedEnglishTexts_data();
    void quotedEnglishTexts();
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
    void checkScriptAgreesWithTheCompiledTable();
};

void TestStrings::tableHasBothLanguagesWithTheSameKeys()
{
    QCOMPARE(strings::languages(), (QStringList{QStringLiteral("en"), QStringLiteral("ar")}));

    const QStringList en = rawKeys(strings::detail::kEnglish);
    const QStringList ar = rawKeys(strings::detail::kArabic);
    QCOMPARE(en.size(), 353);
    QCOMPARE(QSet<QString>(en.begin(), en.end()).size(), en.size()); // no key twice
    QCOMPARE(QSet<QString>(ar.begin(), ar.end()).size(), ar.size());

    QStringList enSorted = en, arSorted = ar;
    enSorted.sort();
    arSorted.sort();
    QCOMPARE(arSorted, enSorted);
    QCOMPARE(strings::keys(QStringLiteral("en")), en);
    QVERIFY(strings::keys(QStringLiteral("fr")).isEmpty());

    static const QRegularExpression keyShape(
        QStringLiteral("^[a-z][a-z0-9]*(?:_[a-z0-9]+)*(?:[A-Z][a-zA-Z0-9]*)?$"));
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
        QVERIFY2(sortedPlaceholders(en) == sortedPlaceholders(*ar),
                 qPrintable(key + QStringLiteral(": ") + en + QStringLiteral(" / ") + *ar));
    }
}

void TestStrings::arabicKeepsWhatCallersRelyOn()
{
    for (const QString &key : strings::keys(QStringLiteral("en"))) {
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

void TestStrings::quotedEnglishTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    const auto row = [](const char *key, const char *text) {
        QTest::newRow(key) << QString::fromUtf8(key) << QString::fromUtf8(text);
    };
    row("composer_hint", "Ask Brindlet…  (Enter to send, Shift+Enter for a new line)");
    row("session_expired", "You've been signed out — please sign in again.");
    row("run_ended_unexpectedly", "⚠️ The run ended unexpectedly.");
    row("local_tool_failed", "⚠️ Local tool execution failed:");
    row("slash_plan_prompt", "Draft a step-by-step plan for: ");
    row("slash_review_prompt", "Review this code for bugs, security issues, and quality: ");
    row("slash_fix_prompt", "Fix this error and explain the root cause: ");
    row("run_no_answer",
        "✓ Run finished with no answer{why}. Try rephrasing or open Logs (admin) to see what happened.");
    row("delete_chat_q", "Delete \"{title}\"?");
    row("reset_password_for", "Reset password —");
    row("edit", "edit");
    row("mentor_advised", "Mentor advised ({model}) — {case} · confidence {conf}");
    row("think_working_long_prompt",
        "Still working — the model is reading a long prompt ({n}k tokens). No steps appear until it starts writing.");
    row("cal_rem_day", "1 day before");
    row("sch_new_task", "Schedule a task");
    row("brindlet_server", "Brindlet server");
    row("brindlet_desktop", "Brindlet desktop");
    row("sudo_prompt", "Brindlet needs your password to run a command with root on this machine.");
    row("chat_queueFull", "One follow-up is already waiting — it will run when this task finishes.");
    row("users_count_one", "user");
    row("users_count_other", "users");
    row("step_one", "step");
    row("step_other", "steps");
    row("approval_failed", "⚠️ Approval failed:");
    row("backend_unreachable", "⚠️ The server was briefly unreachable — please send the message again to continue.");
    row("starter_plan_prompt", "I want to add a feature: <describe it>. Draft a step-by-step plan of the files and changes needed before touching anything.");
    row("starter_explain_prompt", "Open <path/to/file> and walk me through what it does, section by section.");
    row("slash_explain_prompt", "Open <path/to/file> and explain what it does, section by section.");
    row("file_too_large", "File too large (15 MB max)");
    row("image_too_large", "That image is over 8MB — not attached.");
    row("run_tool_q", "Run {tool} on your machine?");
    row("delete_user_q", "Delete {user}?");
    row("upload_failed", "Could not read {name}");
    row("doc_fetching", "Getting {name}…");
    row("doc_save_failed", "Could not save {name}: {err}");
    row("doc_no_opener", "Saved to {path}, but there is no application on this machine to open it.");
    row("stalled_notice", "No word from the backend for {mins} min. The run may have ended on the server.");
    row("think_no_activity", "No new activity for {n} min — the run may have stalled. Stop and try again if it stays quiet.");
    row("sov_egressWhy", "This run reached the network: {tools}.");
    row("pin_unavailable", "The model this chat uses is unavailable: {reason}");
    row("pin_gone", "{model} is no longer available to you, so the chats that used it now use the default model.");
    row("loop_worked_steps", "Worked · {n} steps");
    row("loop_recalled_memories", "recalled {n} memories");
    row("thought_for", "Thought for {dur}");
    row("confidence_pct", "{pct}% conf");
    row("mentor_used", "mentor · {model}");
    row("mentor_consulting", "Consulting mentor ({model}) — {case}…");
    row("cal_rem_minutes", "{n} min before");
    row("cal_rem_hours", "{n} h before");
    row("cal_with", "with {who}");
    row("sch_next_minutes", "Next run in {n} min");
    row("sch_next_hours", "Next run in {n} hours");
    row("sch_next_days", "Next run in {n} days");
    row("verdict_verified", "self-checked");
    row("verdict_revised", "revised");
    row("verdict_unverified", "unverified");
    row("use_default", "Use default");
}

void TestStrings::quotedEnglishTexts()
{
    QFETCH(QString, key);
    QFETCH(QString, english);
    QCOMPARE(L10nX::trIn(QStringLiteral("en"), key), english);
}

// Texts whose callers fill a placeholder: the placeholder is there, in both languages.
void TestStrings::textsCarryTheirPlaceholders_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    for (const char *key : {"doc_no_workspace", "doc_unavailable", "doc_unauthorized", "doc_server_unreachable"})
        QTest::newRow(key) << QString::fromLatin1(key) << QStringLiteral("name");
    QTest::newRow("sov_unverifiedWhy") << QStringLiteral("sov_unverifiedWhy") << QStringLiteral("tools");
}

void TestStrings::textsCarryTheirPlaceholders()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    for (const QString &lang : strings::languages())
        QVERIFY2(strings::placeholders(L10nX::trIn(lang, key)).contains(name), qPrintable(lang + QLatin1Char(' ') + key));
}

void TestStrings::languageNamesAreTheSameInBothLanguages()
{
    for (const QString &lang : strings::languages()) {
        QCOMPARE(L10nX::trIn(lang, QStringLiteral("english")), QStringLiteral("English"));
        QCOMPARE(L10nX::trIn(lang, QStringLiteral("arabic")), QString::fromUtf8("العربية"));
    }
}

void TestStrings::lookupFallsBackToEnglishThenToTheKey_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ar text") << "ar" << "cancel" << QString::fromUtf8("إلغاء");
    QTest::newRow("en text") << "en" << "cancel" << "Cancel";
    QTest::newRow("no map: English") << "fr" << "cancel" << "Cancel";
    QTest::newRow("empty language: English") << "" << "sch_due_now" << "Due now";
    QTest::newRow("unknown key in ar") << "ar" << "no_such_key" << "no_such_key";
    QTest::newRow("unknown key in en") << "en" << "no_such_key" << "no_such_key";
    // A repeat without its own key shows the formed key itself.
    QTest::newRow("formed key") << "ar" << "sch_repeat_yearly" << "sch_repeat_yearly";
    QTest::newRow("case matters") << "en" << "Cancel" << "Cancel";
    QTest::newRow("camel ending") << "en" << "chat_queueFull"
                                  << QString::fromUtf8("One follow-up is already waiting — it will run when this task finishes.");
}

void TestStrings::lookupFallsBackToEnglishThenToTheKey()
{
    QFETCH(QString, language);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QCOMPARE(L10nX::trIn(language, key), expected);
    L10nX::setLanguage(language.isEmpty() ? QStringLiteral("en") : language);
    QCOMPARE(L10nX::tr(key), expected);
}

void TestStrings::placeholders_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<TrArgs>("args");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one") << "with {who}" << TrArgs{{QStringLiteral("who"), QStringLiteral("Ana, Bo")}}
                         << "with Ana, Bo";
    QTest::newRow("none given") << "with {who}" << TrArgs{} << "with {who}";
    QTest::newRow("other name") << "with {who}" << TrArgs{{QStringLiteral("whom"), QStringLiteral("x")}}
                                << "with {who}";
    QTest::newRow("every occurrence") << "{n}/{n}" << TrArgs{{QStringLiteral("n"), QStringLiteral("3")}} << "3/3";
    QTest::newRow("two")
        << "Could not save {name}: {err}"
        << TrArgs{{QStringLiteral("err"), QStringLiteral("disk full")}, {QStringLiteral("name"), QStringLiteral("a.pdf")}}
        << "Could not save a.pdf: disk full";
    // Applied one after another: a value holding a later placeholder is filled too...
    QTest::newRow("value filled later")
        << "{a} {b}" << TrArgs{{QStringLiteral("a"), QStringLiteral("{b}")}, {QStringLiteral("b"), QStringLiteral("X")}}
        << "X X";
    // ...but not one of an entry already applied.
    QTest::newRow("value not refilled")
        << "{b}" << TrArgs{{QStringLiteral("a"), QStringLiteral("X")}, {QStringLiteral("b"), QStringLiteral("{a}")}}
        << "{a}";
    QTest::newRow("empty value removes") << "answer{why}." << TrArgs{{QStringLiteral("why"), QString()}} << "answer.";
    QTest::newRow("braces alone stay") << "{ n } {}" << TrArgs{{QStringLiteral("n"), QStringLiteral("1")}}
                                       << "{ n } {}";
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
    QCOMPARE(L10nX::tr(QStringLiteral("cal_with")), QString::fromUtf8("مع {who}"));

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
    QTest::newRow("en") << "en" << "en" << false;
    QTest::newRow("ar") << "ar" << "ar" << true;
    QTest::newRow("ar_EG") << "ar_EG" << "ar" << true;
    QTest::newRow("ar-SA") << "ar-SA" << "ar" << true;
    QTest::newRow("en_US.UTF-8") << "en_US.UTF-8" << "en" << false;
    QTest::newRow("upper") << "AR" << "ar" << true;
    QTest::newRow("blank") << "  " << "" << false;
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
    const QString wrap = QStringLiteral(
        "(?:(?:QStringLiteral|QLatin1String|QLatin1StringView|QString|QStringView)\\s*\\(\\s*|u8?)?");
    const QRegularExpression trCall(QStringLiteral("\\btr\\s*\\(\\s*") + wrap + QStringLiteral("\"([^\"\\\\]*)\""));
    const QRegularExpression trInCall(QStringLiteral("\\btrIn\\s*\\([^,()]*(?:\\([^()]*\\))?[^,()]*,\\s*") + wrap
                                      + QStringLiteral("\"([^\"\\\\]*)\""));
    const QRegularExpression keyShape(QStringLiteral("^[a-z][a-z0-9]*(?:_[a-z0-9]+)*(?:[A-Z][a-zA-Z0-9]*)?$"));

    const QStringList table = strings::keys(QStringLiteral("en"));
    const QSet<QString> known(table.begin(), table.end());
    QStringList missing;
    int seen = 0;
    QDirIterator it(QStringLiteral(BX_SOURCE_DIR "/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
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
    qInfo("%d translated literals found under src/", seen);
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
}

void TestStrings::checkScriptAgreesWithTheCompiledTable()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    const QString script = QStringLiteral(BX_SOURCE_DIR "/scripts/check_strings.py");

    QProcess list;
    list.start(python, {script, QStringLiteral("--list")});
    QVERIFY(list.waitForFinished(60000));
    QCOMPARE(list.exitCode(), 0);
    const QStringList listed = QString::fromUtf8(list.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(listed, strings::keys(QStringLiteral("en")));

    QProcess check;
    check.start(python, {script});
    QVERIFY(check.waitForFinished(60000));
    QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
}

QTEST_GUILESS_MAIN(TestStrings)
#include "tst_strings.moc"
