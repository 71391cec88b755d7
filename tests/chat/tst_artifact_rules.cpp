// The artifact panel's rules: model names for the report's pill, the parts of a written path, the
// word count, and the written-files model keeping each entry's rows (and what a view holds for
// them) through newer writes.

#include "chat/artifact_rules.h"
#include "chat/written_files.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QTest>

namespace {

// Tool is always "write_file" and both optional fields start empty. A preview is set only when
// passed, which lets a later setFiles change one row's data.
WrittenFile written(const char *path, const char *preview = nullptr)
{
    WrittenFile f{QString::fromUtf8(path), QStringLiteral("write_file"), std::nullopt, std::nullopt};
    if (preview)
        f.preview = QString::fromUtf8(preview);
    return f;
}

ChatMessage message(const char *role, const char *content)
{
    ChatMessage m;
    m.role = QString::fromUtf8(role);
    m.content = QString::fromUtf8(content);
    return m;
}

// Paths are collected in row order, so comparisons also check that the model shows the newest
// entry first.
QStringList paths(const WrittenFilesModel &model)
{
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.file(r).path;
    return out;
}

} // namespace

class TestArtifactRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shortName_data();
    void shortName();
    void pathParts_data();
    void pathParts();
    void wordCount_data();
    void wordCount();
    void latestAnswerAndTests();
    void modelFollowsEntries();
};

// The rows show what shortName strips: a trailing ".gguf" in any case, and an upper-case Q
// followed by a digit after '-', '.' or '_' together with the rest of the name. A lower-case q, a
// Q with no digit, and a ".gguf" that is not at the end are all kept.
void TestArtifactRules::shortName_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("shown");
    QTest::newRow("quantised gguf") << "qwen2.5-coder-7b-instruct-Q4_K_M.gguf"
                                    << "qwen2.5-coder-7b-instruct";
    QTest::newRow("upper-case extension") << "mistral-7b.GGUF"
                                          << "mistral-7b";
    QTest::newRow("dot before the tag") << "llama3.Q8_0"
                                        << "llama3";
    QTest::newRow("underscore before the tag") << "phi3_Q5_K_S.gguf"
                                               << "phi3";
    QTest::newRow("lower-case q is no tag") << "model-q4"
                                            << "model-q4";
    QTest::newRow("Q without a digit") << "coder-Qwen"
                                       << "coder-Qwen";
    QTest::newRow("plain") << "llama3"
                           << "llama3";
    QTest::newRow("gguf inside the name stays") << "a.gguf.bin"
                                                << "a.gguf.bin";
}

void TestArtifactRules::shortName()
{
    QFETCH(QString, model);
    QFETCH(QString, shown);
    QCOMPARE(artifact_rules::shortName(model), shown);
    // Every row also checks that a missing model name gives an empty string.
    QCOMPARE(artifact_rules::shortName(std::nullopt), QString());
}

// Base and directory split at the last '/' or '\\'. A file at the root gives an empty directory
// rather than "/", and a trailing separator gives an empty base.
void TestArtifactRules::pathParts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("dir");
    QTest::newRow("windows") << "C:\\work\\app\\main.c"
                             << "main.c"
                             << "C:\\work\\app";
    QTest::newRow("bare name") << "main.c"
                               << "main.c"
                               << "";
    QTest::newRow("root file") << "/main.c"
                               << "main.c"
                               << "";
    QTest::newRow("relative") << "src/app/main.c"
                              << "main.c"
                              << "src/app";
    QTest::newRow("mixed separators") << "src\\app/x.h"
                                      << "x.h"
                                      << "src\\app";
    QTest::newRow("trailing separator") << "src/app/"
                                        << ""
                                        << "src/app";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
}

void TestArtifactRules::pathParts()
{
    QFETCH(QString, path);
    QFETCH(QString, base);
    QFETCH(QString, dir);
    QCOMPARE(artifact_rules::baseName(path), base);
    QCOMPARE(artifact_rules::dirName(path), dir);
}

// Words are separated by Unicode white space: no-break, line and paragraph separators, U+0085,
// ideographic and thin spaces. A zero-width space joins words, and byte order marks at the ends do
// not count. The last row checks a 1,000,000-unit input.
void TestArtifactRules::wordCount_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("words");
    QTest::newRow("one") << "Done." << 1;
    QTest::newRow("runs of white space") << "  a \n\n b\t\tc  " << 3;
    QTest::newRow("blank") << " \n\t" << 0;
    QTest::newRow("arabic") << QStringLiteral("تم إصلاح الاختبار") << 3;
    QTest::newRow("no-break space separates") << QStringLiteral("a\u00A0b") << 2;
    QTest::newRow("line and paragraph separators") << QStringLiteral("a\u2028b\u2029c") << 3;
    QTest::newRow("ideographic and thin spaces") << QStringLiteral("a\u3000b\u2009c") << 3;
    QTest::newRow("next line separates") << QStringLiteral("a\u0085b") << 2;
    QTest::newRow("zero-width space joins") << QStringLiteral("a\u200Bb") << 1;
    QTest::newRow("byte order marks trimmed") << QStringLiteral("\uFEFF a b \uFEFF") << 2;
    QTest::newRow("a long answer") << QString(QStringLiteral("word ")).repeated(200'000) << 200'000;
}

void TestArtifactRules::wordCount()
{
    QFETCH(QString, answer);
    QFETCH(int, words);
    QCOMPARE(artifact_rules::wordCount(answer), words);
}

void TestArtifactRules::latestAnswerAndTests()
{
    QList<ChatMessage> messages;
    // latestAnswer gives the last assistant message even when user messages follow it, and nullopt
    // when there is none.
    QCOMPARE(artifact_rules::latestAnswer(messages), std::nullopt);
    messages.append(message("user", "q"));
    QCOMPARE(artifact_rules::latestAnswer(messages), std::nullopt);
    messages.append(message("assistant", "first"));
    messages.append(message("assistant", "second"));
    messages.append(message("user", "again"));
    QCOMPARE(artifact_rules::latestAnswer(messages), QStringLiteral("second"));

    // testCards keeps only test cards, in their original order, as indexes 1 and 3 show.
    QList<RunCard> cards(4);
    cards[0].kind = CardKind::terminal;
    cards[1].kind = CardKind::test;
    cards[1].index = 1;
    cards[2].kind = CardKind::diff;
    cards[3].kind = CardKind::test;
    cards[3].index = 3;
    const QList<RunCard> tests = artifact_rules::testCards(cards);
    QCOMPARE(tests.size(), 2);
    QCOMPARE(tests.at(0).index, 1);
    QCOMPARE(tests.at(1).index, 3);

    // A preview counts only if it holds something other than white space and byte order marks.
    QVERIFY(!artifact_rules::hasPreview(std::nullopt));
    QVERIFY(!artifact_rules::hasPreview(QStringLiteral(" \n\uFEFF")));
    QVERIFY(artifact_rules::hasPreview(QStringLiteral(" x")));
    // toolLabel shows underscores as spaces.
    QCOMPARE(artifact_rules::toolLabel(QStringLiteral("create_document")), QStringLiteral("create document"));
}

void TestArtifactRules::modelFollowsEntries()
{
    WrittenFilesModel model;
    // The tester checks the model's consistency after every change, failing through QtTest.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // setFiles takes entries oldest first; the model shows them reversed.
    model.setFiles({written("a"), written("b"), written("c")});
    QCOMPARE(paths(model), (QStringList{"c", "b", "a"}));

    // What a view holds for a row follows the entry: "a" written again moves to the top.
    const QPersistentModelIndex a(model.index(2));
    const QPersistentModelIndex c(model.index(0));
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // "a" goes from last to first with a new preview. That takes one rowsMoved and one dataChanged
    // for the preview, with no reset.
    model.setFiles({written("b"), written("c"), written("a", "new text")});
    QCOMPARE(paths(model), (QStringList{"a", "c", "b"}));
    QCOMPARE(a.row(), 0);
    QCOMPARE(c.row(), 1);
    QCOMPARE(moved.size(), 1);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(reset.size(), 0);
    QCOMPARE(model.index(0).data(WrittenFilesModel::PreviewRole).toString(), QStringLiteral("new text"));

    // A new entry comes first; an entry dropped at the cap goes; the same list changes nothing.
    model.setFiles({written("c"), written("a", "new text"), written("d")});
    // New "d" is on top, "b" is gone from the list and removed, and "a" is now at row 1.
    QCOMPARE(paths(model), (QStringList{"d", "a", "c"}));
    QCOMPARE(a.row(), 1);
    // Spies are cleared so the identical list that follows is seen to emit nothing.
    changed.clear();
    moved.clear();
    model.setFiles({written("c"), written("a", "new text"), written("d")});
    QCOMPARE(changed.size(), 0);
    QCOMPARE(moved.size(), 0);
    // A path is shown as text in the tooltip, never as markup.
    model.setFiles({written("<b>x</b>.txt")});
    // The tooltip holds the path with its angle brackets escaped.
    QVERIFY(model.index(0).data(Qt::ToolTipRole).toString().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;.txt")));
    model.setFiles({});
    QCOMPARE(model.rowCount(), 0);
    // An empty list removes every row, so the persistent index to "a" is no longer valid.
    QVERIFY(!a.isValid());
}

QTEST_GUILESS_MAIN(TestArtifactRules)
#include "tst_artifact_rules.moc"
