// Every text the application shows must be true on Linux: none may name
// the hardware, apps or services of another platform. The sources under src/
// are read at test time and their string literals checked: every literal
// handed to a translation call (tr, localized, translate and the no-op
// markers), and every other literal that reads like prose (it holds a space
// or typographic punctuation). A literal that is one machine token (a key, a
// tool argument, a symbol name such as "Apple_APFS_Volume") is not user text,
// and neither are comments, identifiers or included file names. Desktop
// entries' Name and Comment values are user text too. A key symbol is user
// text wherever it stands.

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {

struct Text {
    int line = 0;
    QString text;
    bool translated = false;
};

bool isIdentifierCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// One C++ source's string literals, adjacent ones joined as the compiler
// joins them, each with the line it starts on and whether it is an argument
// of a translation call.
class LiteralScanner
{
public:
    explicit LiteralScanner(const QString &source)
        : s(source)
    {
    }

    QList<Text> scan()
    {
        while (i < s.size()) {
            const QChar c = s.at(i);
            if (c == QLatin1Char('\n')) {
                ++line;
                ++i;
                atLineStart = true;
                continue;
            }
            if (c.isSpace()) {
                ++i;
                continue;
            }
            if (atLineStart && c == QLatin1Char('#')) {
                skipDirective();
                continue;
            }
            atLineStart = false;
            if (startsWith("//")) {
                skipTo(QStringLiteral("\n"), false);
                continue;
            }
            if (startsWith("/*")) {
                i += 2;
                skipTo(QStringLiteral("*/"), true);
                continue;
            }
            if (c == QLatin1Char('\'')) {
                readQuoted(QLatin1Char('\''));
                continue;
            }
            if (literalStart()) {
                readLiteralGroup();
                continue;
            }
            if (isIdentifierCharacter(c)) {
                const qsizetype start = i;
                while (i < s.size() && isIdentifierCharacter(s.at(i)))
                    ++i;
                lastIdentifier = s.mid(start, i - start);
                continue;
            }
            if (c == QLatin1Char('(')) {
                calls.append(lastIdentifier);
                arguments.append(0);
            } else if (c == QLatin1Char(')')) {
                if (!calls.isEmpty()) {
                    calls.removeLast();
                    arguments.removeLast();
                }
            } else if (c == QLatin1Char(',') && !arguments.isEmpty()) {
                ++arguments.last();
            }
            lastIdentifier.clear();
            ++i;
        }
        return texts;
    }

private:
    bool startsWith(const char *text) const { return QStringView(s).mid(i).startsWith(QLatin1String(text)); }

    void skipTo(const QString &end, bool consume)
    {
        while (i < s.size() && !QStringView(s).mid(i).startsWith(end)) {
            if (s.at(i) == QLatin1Char('\n'))
                ++line;
            ++i;
        }
        if (consume)
            i += end.size();
    }

    // A preprocessor line, with its continuations: include names are not text.
    void skipDirective()
    {
        while (i < s.size() && s.at(i) != QLatin1Char('\n')) {
            if (s.at(i) == QLatin1Char('\\') && i + 1 < s.size() && s.at(i + 1) == QLatin1Char('\n')) {
                ++line;
                ++i;
            }
            ++i;
        }
    }

    // Whether a string literal (with any encoding prefix, raw or not) starts here.
    bool literalStart()
    {
        static const QRegularExpression prefix(QStringLiteral("(?:u8|u|U|L)?R?\""));
        if (i > 0 && isIdentifierCharacter(s.at(i - 1)))
            return false;
        return prefix.match(s, i, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption).hasMatch();
    }

    QString readQuoted(QChar quote)
    {
        QString text;
        ++i;
        while (i < s.size() && s.at(i) != quote) {
            QChar c = s.at(i);
            if (c == QLatin1Char('\\') && i + 1 < s.size()) {
                const QChar next = s.at(++i);
                if (next == QLatin1Char('u') || next == QLatin1Char('U')) {
                    const int digits = next == QLatin1Char('u') ? 4 : 8;
                    const uint code = s.mid(i + 1, digits).toUInt(nullptr, 16);
                    text += QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
                    i += digits + 1;
                    continue;
                }
                c = next == QLatin1Char('n') ? QLatin1Char('\n') : next == QLatin1Char('t') ? QLatin1Char('\t') : next;
            }
            if (c == QLatin1Char('\n'))
                ++line;
            text += c;
            ++i;
        }
        ++i;
        return text;
    }

    QString readRaw()
    {
        const qsizetype open = s.indexOf(QLatin1Char('('), i);
        const QString end = QLatin1Char(')') + s.mid(i + 1, open - i - 1) + QLatin1Char('"');
        const qsizetype close = s.indexOf(end, open);
        const QString text = s.mid(open + 1, close - open - 1);
        line += int(text.count(QLatin1Char('\n')));
        i = close + end.size();
        return text;
    }

    QString readOneLiteral()
    {
        while (s.at(i) != QLatin1Char('"') && s.at(i) != QLatin1Char('R'))
            ++i;
        if (s.at(i) == QLatin1Char('R')) {
            ++i;
            return readRaw();
        }
        return readQuoted(QLatin1Char('"'));
    }

    void readLiteralGroup()
    {
        Text text;
        text.line = line;
        static const QStringList translating = {
            QStringLiteral("tr"), QStringLiteral("localized"), QStringLiteral("QT_TR_NOOP"), QStringLiteral("qtTrId"),
        };
        // translate(context, text) and QT_TRANSLATE_NOOP(context, text): the second.
        static const QStringList translatingSecond = {QStringLiteral("translate"), QStringLiteral("QT_TRANSLATE_NOOP")};
        if (!calls.isEmpty())
            text.translated = (translating.contains(calls.last()) && arguments.last() == 0) ||
                              (translatingSecond.contains(calls.last()) && arguments.last() == 1);
        for (;;) {
            text.text += readOneLiteral();
            // Only spaces and comments may lie between joined literals.
            qsizetype j = i;
            int lines = 0;
            for (;;) {
                while (j < s.size() && s.at(j).isSpace()) {
                    lines += s.at(j) == QLatin1Char('\n');
                    ++j;
                }
                if (QStringView(s).mid(j).startsWith(QLatin1String("//"))) {
                    while (j < s.size() && s.at(j) != QLatin1Char('\n'))
                        ++j;
                    continue;
                }
                break;
            }
            const qsizetype saved = i;
            i = j;
            if (j < s.size() && literalStart()) {
                line += lines;
                continue;
            }
            i = saved;
            break;
        }
        texts.append(text);
    }

    const QString s;
    qsizetype i = 0;
    int line = 1;
    bool atLineStart = true;
    QString lastIdentifier;
    QStringList calls;
    QList<int> arguments;
    QList<Text> texts;
};

// User text of a desktop entry: its names and comments.
QList<Text> desktopEntryTexts(const QString &source)
{
    static const QRegularExpression entry(QStringLiteral("^(?:Name|GenericName|Comment|Keywords)(?:\\[[^\\]]*\\])?\\s*=(.*)$"));
    QList<Text> texts;
    const QStringList lines = source.split(QLatin1Char('\n'));
    for (qsizetype n = 0; n < lines.size(); ++n)
        if (const QRegularExpressionMatch match = entry.match(lines.at(n)); match.hasMatch())
            texts.append({int(n + 1), match.captured(1), true});
    return texts;
}

// Translated, or prose: a space, typographic punctuation or a key symbol.
bool isUserText(const Text &text)
{
    static const QRegularExpression prose(QStringLiteral(u"[\\s’‘“”…⌘⌥⇧]"));
    return text.translated || text.text.contains(prose);
}

// The words that are untrue on Linux, as whole words: another platform's
// names, and a Docs folder that nothing installs here.
const QRegularExpression &forbidden()
{
    static const QRegularExpression words(QStringLiteral(
        u"\\bMacs?\\b|\\bmacOS\\b|\\bFinder\\b|\\bAPFS\\b|\\bQuick ?Look\\b|\\bApple\\b|\\biCloud\\b|\\bTouch ?ID\\b|[⌘⌥⇧]"
        u"|\\bDocs folder\\b"));
    return words;
}

// "line: text" for every user text of one file that names one of them.
QStringList offending(const QString &fileName, const QString &source)
{
    const QList<Text> texts = fileName.endsWith(QLatin1String(".desktop.in")) ? desktopEntryTexts(source)
                                                                              : LiteralScanner(source).scan();
    QStringList found;
    for (const Text &text : texts)
        if (isUserText(text) && text.text.contains(forbidden()))
            found << QStringLiteral("%1: %2").arg(text.line).arg(text.text);
    return found;
}

QString sourceFolder()
{
    return QStringLiteral(VAULT_TEST_SOURCE_DIR "/../../src");
}
} // namespace

class tst_UserTexts : public QObject
{
    Q_OBJECT

private slots:
    // The check itself: planted texts are found at their lines; machine
    // words, comments, identifiers and include names are not.
    void plantedTextsAreFound_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("found");
        QTest::addRow("translated") << "f(localized(\"Show in Finder\"));" << QStringList{"1: Show in Finder"};
        QTest::addRow("tr") << "a;\nauto x = tr(\"Quick Look\");" << QStringList{"2: Quick Look"};
        QTest::addRow("one translated word") << "localized(\"APFS\")" << QStringList{"1: APFS"};
        QTest::addRow("translate's text") << "QCoreApplication::translate(\"Vault\", \"Touch ID\")"
                                          << QStringList{"1: Touch ID"};
        QTest::addRow("possessive") << "localized(\"It’s in this Mac’s keychain.\")"
                                    << QStringList{"1: It’s in this Mac’s keychain."};
        QTest::addRow("plural") << "QStringLiteral(\"Other Macs still need it\")" << QStringList{"1: Other Macs still need it"};
        QTest::addRow("prose literal") << "button->setText(QStringLiteral(\"Reveal in Finder\"));"
                                       << QStringList{"1: Reveal in Finder"};
        QTest::addRow("shortcut symbol") << "QString(\"⌘N\")" << QStringList{"1: ⌘N"};
        QTest::addRow("escaped symbol") << "QString::fromUtf8(\"\\u2325N\")" << QStringList{"1: ⌥N"};
        QTest::addRow("joined across lines") << "x;\nlocalized(\"Not even Apple or \"\n          \"the makers\")"
                                             << QStringList{"2: Not even Apple or the makers"};
        QTest::addRow("joined word") << "localized(\"Quick \" // split\n \"Look\")" << QStringList{"1: Quick Look"};
        QTest::addRow("raw literal") << "R\"x(Open it in Finder)x\"" << QStringList{"1: Open it in Finder"};
        QTest::addRow("after a quote character") << "c == '\"' ? localized(\"ok\") : localized(\"iCloud Drive\")"
                                                 << QStringList{"1: iCloud Drive"};
        QTest::addRow("line after a multi-line literal") << "R\"(a\nb)\";\nlocalized(\"Finder\");" << QStringList{"3: Finder"};
        QTest::addRow("machine words") << "QStringLiteral(\"Apple_APFS_Volume\"), QStringLiteral(\"APFS\")" << QStringList{};
        QTest::addRow("comments") << "// Shown in Finder\n/* Touch ID */ int a;" << QStringList{};
        QTest::addRow("identifiers") << "record.touchIDEnabled = isMac; QStringLiteral(\"touchIDEnabled\")" << QStringList{};
        QTest::addRow("include names") << "#include \"Touch ID.h\"\n#include <Finder Thing>" << QStringList{};
        QTest::addRow("parts of words") << "localized(\"Machine, macro and Appleton\")" << QStringList{};
        QTest::addRow("a folder that is not there") << "localized(\"See the README and Docs folder for help.\")"
                                                    << QStringList{"1: See the README and Docs folder for help."};
        QTest::addRow("other docs") << "localized(\"Docs and folders\")" << QStringList{};
    }
    void plantedTextsAreFound()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, found);
        QCOMPARE(offending(QStringLiteral("planted.cpp"), source), found);
    }

    void plantedDesktopEntryTextsAreFound()
    {
        const QString entry = QStringLiteral("[Desktop Entry]\nName=Vault\nComment=Like Finder\nExec=/usr/bin/Finder\n");
        QCOMPARE(offending(QStringLiteral("x.desktop.in"), entry), QStringList{QStringLiteral("3: Like Finder")});
    }

    void noUserTextNamesAnotherPlatform()
    {
        QStringList found;
        int files = 0;
        int translated = 0;
        bool sawKnownText = false;
        QDirIterator it(sourceFolder(), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.desktop.in")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            const QString source = QString::fromUtf8(file.readAll());
            ++files;
            const QString relative = QDir(sourceFolder()).relativeFilePath(path);
            for (const QString &hit : offending(path, source))
                found << relative + QLatin1Char(':') + hit;
            if (!path.endsWith(QLatin1String(".desktop.in")))
                for (const Text &text : LiteralScanner(source).scan()) {
                    translated += text.translated;
                    sawKnownText |= text.translated && text.text == QStringLiteral("Open Ostrim Vault at login");
                }
        }
        // The whole tree was read.
        QVERIFY2(files > 100, qPrintable(QString::number(files)));
        QVERIFY2(translated > 300, qPrintable(QString::number(translated)));
        QVERIFY(sawKnownText);
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(tst_UserTexts)
#include "tst_UserTexts.moc"
