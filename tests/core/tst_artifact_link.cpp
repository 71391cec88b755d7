/*
 * Checks, through data-driven QtTest tables, how links into /api/artifacts/ become local file
 * names, request paths, device-name verdicts and a deduplicated link list found in answer text.
 * Each _data slot fills named rows and its partner slot fetches the same columns by name and
 * compares one helper's result, so column names and types must agree between the two. The
 * file-name rows fix the order of candidates: a label with a usable extension, then the target's
 * last path segment, then a label without one, then the fixed name "document". A candidate that
 * cleans to nothing or is a device name is skipped for the next.
 */
#include "core/artifact_link.h"

#include <QTest>

using artifact_link::ArtifactLink;
using OptText = std::optional<QString>;

// Registers std::optional<QString> with Qt's meta-type system so addColumn<OptText> and QFETCH can
// store and read it; without it the test does not compile.
Q_DECLARE_METATYPE(OptText)

class TestArtifactLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fileName_data();
    void fileName();
    void longNameKeepsWholeCharacters();
    void requestPath_data();
    void requestPath();
    void reservedNames_data();
    void reservedNames();
    void scan_data();
    void scan();
};

void TestArtifactLink::fileName_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("expected");

    // Shared target whose last segment, "report.pdf", is what the name falls back to whenever a
    // label is refused.
    const QString doc = QStringLiteral("/api/artifacts/abc/report.pdf");
    QTest::newRow("label with extension") << doc << "Quarterly.docx"
                                          << "Quarterly.docx";
    // The label has no extension, so the segment wins, and its %20 is decoded to a blank.
    QTest::newRow("label without extension") << "/api/artifacts/abc/Q3%20plan.pdf"
                                             << "the plan"
                                             << "Q3 plan.pdf";
    // Scheme, host, port, query and fragment are ignored; only the path's last segment counts.
    QTest::newRow("absolute target with query") << "https://srv:8443/api/artifacts/abc/Q3%20plan.pdf?sig=1#top"
                                                << ""
                                                << "Q3 plan.pdf";
    // Everything up to the last slash is dropped and unsafe characters are removed: "a/b:c?.txt"
    // leaves "b:c?.txt", cleaned to "bc.txt".
    QTest::newRow("label path and unsafe characters") << doc << "a/b:c?.txt"
                                                      << "bc.txt";
    QTest::newRow("backslash path in label") << doc << R"(C:\work\notes.md)"
                                             << "notes.md";
    QTest::newRow("label trimmed with BOM") << doc << QStringLiteral("\uFEFF  data.csv \n") << "data.csv";
    // A nine-character extension does not count, so the label loses its priority and the segment
    // is used.
    QTest::newRow("extension of nine is none") << doc << "x.abcdefghi"
                                               << "report.pdf";
    QTest::newRow("extension must be ASCII") << doc << QStringLiteral("x.d\u00F6c") << "report.pdf";
    // A dot with nothing after it gives no extension, so the segment wins.
    QTest::newRow("trailing dot is no extension") << doc << "notes."
                                                  << "report.pdf";
    // "..." cleans to empty and there is no target, so only the fixed name is left.
    QTest::newRow("three dots clean to nothing") << ""
                                                 << "..."
                                                 << "document";
    QTest::newRow("dot dot cleans to nothing") << ""
                                               << ".."
                                               << "document";
    // Trailing dots and blanks are stripped: "Summary. . ." becomes "Summary".
    QTest::newRow("word with dots and blanks") << ""
                                               << "Summary. . ."
                                               << "Summary";
    QTest::newRow("label used when no segment") << ""
                                                << "Summary"
                                                << "Summary";
    // A trailing slash leaves an empty last segment, so the segment before it is taken.
    QTest::newRow("path ending in slash") << "/api/artifacts/abc/"
                                          << ""
                                          << "abc";
    QTest::newRow("nothing usable") << ""
                                    << ""
                                    << "document";
    // A URL with no path has no segment, and with no label the fixed name is used.
    QTest::newRow("host only") << "https://srv"
                               << ""
                               << "document";
    // Escapes are decoded before the segment is split, so "%2F" acts as a slash and only "b.pdf"
    // remains.
    QTest::newRow("encoded slash splits the segment") << "/api/artifacts/a%2Fb.pdf"
                                                      << ""
                                                      << "b.pdf";
    QTest::newRow("encoded backslash splits too") << "/api/artifacts/..%5Cx.pdf"
                                                  << ""
                                                  << "x.pdf";
    // Decoded NUL and newline are removed rather than replaced: "a\0b\n.pdf" gives "ab.pdf".
    QTest::newRow("encoded control character removed") << "/api/artifacts/a%00b%0A.pdf"
                                                       << ""
                                                       << "ab.pdf";
    QTest::newRow("encoded dots give nothing") << "/api/artifacts/%2e%2e"
                                               << ""
                                               << "document";
    QTest::newRow("label of separators") << ""
                                         << "/\\/"
                                         << "document";
    // An unparseable URI yields no segment, so even a label without an extension is used.
    QTest::newRow("not a URI uses the label") << "http://[bad/api/artifacts/x.pdf"
                                              << "Minutes"
                                              << "Minutes";
    QTest::newRow("not a URI and no label") << "http://[bad/api/artifacts/x.pdf"
                                            << ""
                                            << "document";

    const QString body(197, QLatin1Char('n'));
    // Worked numbers: 197 + 3 = 200 characters are cut from the front to 120, so the first 80 'n's
    // go and 117 'n's plus ".md" remain with the extension intact.
    QTest::newRow("long label keeps its end") << doc << body + ".md" << QString(117, QLatin1Char('n')) + ".md";

    // Windows device names are refused, so the next candidate names the file.
    QTest::newRow("reserved label falls to segment") << doc << "CON.txt"
                                                     << "report.pdf";
    // The check ignores case and looks only at the part before the first dot.
    QTest::newRow("reserved label any case") << doc << "Nul.Tar.Gz"
                                             << "report.pdf";
    QTest::newRow("reserved segment falls to label") << "/api/artifacts/abc/aux.pdf"
                                                     << "Minutes"
                                                     << "Minutes";
    QTest::newRow("reserved everywhere") << "/api/artifacts/lpt1"
                                         << "com9"
                                         << "document";
    // A blank before the dot still counts as the device name.
    QTest::newRow("device with blank before dot") << doc << "prn .log"
                                                  << "report.pdf";
    QTest::newRow("device name inside a word is fine") << doc << "console.txt"
                                                       << "console.txt";
}

void TestArtifactLink::fileName()
{
    QFETCH(QString, target);
    QFETCH(QString, label);
    QFETCH(QString, expected);
    // Each row's expected column is the whole name; nothing is compared piecewise.
    QCOMPARE(artifact_link::artifactFileName(target, label), expected);
}

void TestArtifactLink::longNameKeepsWholeCharacters()
{
    // 124 units whose last 120 would begin with the second half of the emoji.
    const QString label = QStringLiteral("bbb\U0001F600") + QString(116, QLatin1Char('a')) + QStringLiteral(".md");
    QCOMPARE(label.size(), 124);
    const QString name = artifact_link::artifactFileName(QString(), label);
    // The cut would start at the lone low surrogate, so that unit is dropped too and the result is
    // 119 units, not 120.
    QCOMPARE(name, QString(116, QLatin1Char('a')) + QStringLiteral(".md"));

    // 2 + 2 + 115 + 3 = 122 units, so the last 120 start exactly at the emoji's first half.
    const QString whole = QStringLiteral("bb\U0001F600") + QString(115, QLatin1Char('a')) + QStringLiteral(".md");
    QCOMPARE(artifact_link::artifactFileName(QString(), whole).size(), 120); // the pair fits whole
}

void TestArtifactLink::requestPath_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<OptText>("expected");
    // same builds an expected kept path; dropped is the empty optional, meaning the target is
    // refused.
    const auto same = [](const char *t) { return OptText(QString::fromUtf8(t)); };
    const OptText dropped;

    QTest::newRow("relative") << "/api/artifacts/abc/x.pdf" << same("/api/artifacts/abc/x.pdf");
    // An absolute target on any host is cut to begin at the prefix, keeping query and fragment.
    QTest::newRow("absolute on another host")
        << "https://other.example:9/api/artifacts/abc/x.pdf?sig=1#p" << same("/api/artifacts/abc/x.pdf?sig=1#p");
    // The cut starts at the first prefix; later repeats stay part of the path.
    QTest::newRow("first occurrence") << "https://h/api/artifacts/a/api/artifacts/b"
                                      << same("/api/artifacts/a/api/artifacts/b");
    // Without the prefix the whole target comes back unchanged.
    QTest::newRow("no artifact part: whole target") << "https://h/x/y.pdf" << same("https://h/x/y.pdf");
    // The returned path keeps escapes as written; decoding is only used for checking.
    QTest::newRow("escapes kept as written") << "/api/artifacts/Q3%20plan.pdf" << same("/api/artifacts/Q3%20plan.pdf");
    QTest::newRow("dots inside names") << "/api/artifacts/a/...pdf/..x/x.." << same("/api/artifacts/a/...pdf/..x/x..");
    // A climb that stays below the artifact folder is allowed.
    QTest::newRow("climb that stays inside") << "/api/artifacts/a/../b.pdf" << same("/api/artifacts/a/../b.pdf");
    // Dots before the prefix fall outside the cut part and are not checked.
    QTest::newRow("dots before the prefix") << "https://h/a/../api/artifacts/x.pdf" << same("/api/artifacts/x.pdf");
    // Query and fragment are not inspected for climbs.
    QTest::newRow("dots in the query") << "/api/artifacts/x.pdf?next=../../admin"
                                       << same("/api/artifacts/x.pdf?next=../../admin");
    QTest::newRow("dots in the fragment")
        << "/api/artifacts/x.pdf#../../admin" << same("/api/artifacts/x.pdf#../../admin");

    // Every row from here on must be refused: after decoding, the path climbs out of the artifact
    // folder or back onto it.
    QTest::newRow("plain climb") << "/api/artifacts/../admin" << dropped;
    QTest::newRow("climb from an absolute link") << "https://h/api/artifacts/../../etc/passwd" << dropped;
    QTest::newRow("encoded dots") << "/api/artifacts/%2e%2e/admin" << dropped;
    QTest::newRow("encoded dots mixed case") << "/api/artifacts/%2E%2e/admin" << dropped;
    QTest::newRow("half encoded") << "/api/artifacts/.%2E/admin" << dropped;
    QTest::newRow("encoded separator") << "/api/artifacts/..%2fadmin" << dropped;
    QTest::newRow("all encoded") << "/api/artifacts/%2e%2e%2F%2e%2e%2fetc" << dropped;
    QTest::newRow("backslash separator") << R"(/api/artifacts/..\admin)" << dropped;
    QTest::newRow("encoded backslash") << "/api/artifacts/..%5Cadmin" << dropped;
    // "%252e" decodes to "%2e" and then to ".", so decoding repeats until nothing changes.
    QTest::newRow("encoded twice") << "/api/artifacts/%252e%252e/admin" << dropped;
    QTest::newRow("climb past the start") << "/api/artifacts/a/../../b" << dropped;
    QTest::newRow("back to the folder itself") << "/api/artifacts/a/.." << dropped;
    // A ";x" parameter does not hide the ".." before it.
    QTest::newRow("path parameter") << "/api/artifacts/..;x/admin" << dropped;
    // The prefix sits in the query, the cut starts there, and the cut part climbs out, so it is
    // refused.
    QTest::newRow("only the first prefix counts") << "https://evil/?u=/api/artifacts/../../admin" << dropped;
    // Ten decoding passes are needed to reach the dot, more than the helper follows, so the path
    // is refused.
    QTest::newRow("nested too deep") << QStringLiteral("/api/artifacts/%") + QStringLiteral("25").repeated(9)
                                            + QStringLiteral("2e")
                                     << dropped;
    // Eight passes turn this into a plain blank, within reach and harmless, so it is kept exactly
    // as written.
    const QString nestedBlank = QStringLiteral("/api/artifacts/%") + QStringLiteral("25").repeated(7)
                                + QStringLiteral("20x.pdf");
    QTest::newRow("harmless nesting within reach") << nestedBlank << OptText(nestedBlank);
}

void TestArtifactLink::requestPath()
{
    QFETCH(QString, target);
    QFETCH(OptText, expected);
    QCOMPARE(artifact_link::artifactRequestPath(target), expected);
}

void TestArtifactLink::reservedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("reserved");
    // Reserved: the bare device names in any case, with or without extensions, COM/LPT with one
    // digit 0 to 9, and a trailing blank before the dot.
    for (const char *n : {"CON", "con", "Prn", "AUX", "nul", "NUL.txt", "nul.tar.gz", "COM1", "com9.log", "COM0",
                          "LPT1", "lpt9.doc", "LPT0", "CON .txt", "con "})
        QTest::newRow(n) << QString::fromUtf8(n) << true;
    // Superscript one, two and three count as COM/LPT digits.
    QTest::newRow("COM superscript one") << QStringLiteral("COM\u00B9") << true;
    QTest::newRow("lpt superscript three") << QStringLiteral("lpt\u00B3.txt") << true;
    // Not reserved: longer words, a leading blank, two digits, a missing digit, a name after a
    // dot, and superscript four.
    for (const char *n : {"", "CONSOLE", "con_x.txt", "acon", "COM", "COM10", "COMA", "LPT", "lpt11.txt", "nul-1",
                          " nul", "my.con", "COM\u2074"})
        QTest::newRow(n[0] ? n : "empty") << QString::fromUtf8(n) << false;
}

void TestArtifactLink::reservedNames()
{
    QFETCH(QString, name);
    QFETCH(bool, reserved);
    QCOMPARE(artifact_link::isReservedDeviceName(name), reserved);
}

void TestArtifactLink::scan_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("expected"); // "href|name"

    QTest::newRow("no links") << "plain answer" << QStringList{};
    QTest::newRow("one link") << "See [the deck](/api/artifacts/a1/deck.pptx)."
                              << QStringList{"/api/artifacts/a1/deck.pptx|deck.pptx"};
    // Links come back in the order they appear, not sorted.
    QTest::newRow("text order") << "[b.md](https://s/api/artifacts/2/x) then [a.md](/api/artifacts/1/y)"
                                << QStringList{"https://s/api/artifacts/2/x|b.md", "/api/artifacts/1/y|a.md"};
    // Duplicates are judged by the resulting file name, and the first link keeps it.
    QTest::newRow("same name once, the first")
        << "[r.pdf](/api/artifacts/1/a) [r.pdf](/api/artifacts/2/b)" << QStringList{"/api/artifacts/1/a|r.pdf"};
    // Both labels lack an extension, so both names come from the segment, r.pdf, and only the
    // first link stays.
    QTest::newRow("same name by segment")
        << "[one](/api/artifacts/1/r.pdf) [two](/api/artifacts/2/r.pdf)" << QStringList{"/api/artifacts/1/r.pdf|r.pdf"};
    QTest::newRow("empty label") << "[](/api/artifacts/9/r.pdf)" << QStringList{"/api/artifacts/9/r.pdf|r.pdf"};
    QTest::newRow("other links ignored") << "[site](https://example.com/a.pdf) [x](/api/other/y.pdf)" << QStringList{};
    // Reference-style and bare bracket forms are not matched; a parenthesised target must follow.
    QTest::newRow("no parentheses") << "[x.pdf] ![img] [y]: /api/artifacts/1/y.pdf" << QStringList{};
    // A blank inside the parentheses stops the match.
    QTest::newRow("blank inside target") << "[a](/api/artifacts/a b.pdf)" << QStringList{};
    QTest::newRow("image with target counts")
        << "![chart](/api/artifacts/5/c.png)" << QStringList{"/api/artifacts/5/c.png|c.png"};
    // A refused link does not claim its name, so the later link with the same name is kept.
    QTest::newRow("climbing link dropped, later twin kept")
        << "[r.pdf](/api/artifacts/%2e%2e/r.pdf) [r.pdf](/api/artifacts/3/r.pdf)"
        << QStringList{"/api/artifacts/3/r.pdf|r.pdf"};
    QTest::newRow("nested brackets in a label do not match") << "[a [b]](/api/artifacts/1/z.txt)" << QStringList{};
    // The device-name label is refused and the segment names the file.
    QTest::newRow("reserved label renamed")
        << "[CON.txt](/api/artifacts/1/out.txt)" << QStringList{"/api/artifacts/1/out.txt|out.txt"};
}

void TestArtifactLink::scan()
{
    QFETCH(QString, answer);
    QFETCH(QStringList, expected);
    QStringList got;
    // Each link is flattened to "href|name" to match the expected column.
    for (const ArtifactLink &l : artifact_link::scanArtifactLinks(answer))
        got << l.href + QLatin1Char('|') + l.name;
    QCOMPARE(got, expected);
}

QTEST_GUILESS_MAIN(TestArtifactLink)
#include "tst_artifact_link.moc"
