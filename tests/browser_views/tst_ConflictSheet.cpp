/*
 * Tests the sheet a ConflictPresenter shows over a window when an import meets a name already in
 * the vault. SheetFixture builds on BrowserFixture: it shows a window, attaches a presenter to the
 * fixture's browser, and importClashing writes an "old" copy in the vault and a "new" copy outside
 * for each name before importing the outside copies. Each test waits for a visible sheet, answers
 * it with a button, a key or a close, waits until the browser has no operations left, then checks
 * the vault files' contents and that no question or sheet remains.
 */
#include "BrowserFixture.h"
#include "support/OperationWait.h"

#include "browser_views/ConflictPresenter.h"
#include "browser_views/ConflictSheet.h"
#include "design/Appearance.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QPointer>
#include <QTest>
#include <QWidget>

using namespace Qt::StringLiterals;

class tst_ConflictSheet : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void aNewPromptStartsWithApplyToAllClear();
    void aWithdrawnQuestionClosesTheSheet();
    void aLongNameIsCutOnOneLine();
};

namespace {
// The destructor resets the presenter first, before the window and the base fixture's browser are
// destroyed.
struct SheetFixture : BrowserFixture {
    QWidget window;
    std::unique_ptr<ConflictPresenter> presenter;

    SheetFixture()
    {
        window.resize(600, 400);
        window.show();
        // A constructor cannot use QVERIFY, so an unexposed window stops the run.
        if (!QTest::qWaitForWindowExposed(&window))
            qFatal("no window");
        presenter = std::make_unique<ConflictPresenter>(browser.get(), &window);
    }
    ~SheetFixture() { presenter.reset(); }

    // Imports the outside files, which clash with names in the vault.
    void importClashing(const QStringList &names)
    {
        QList<QUrl> urls;
        for (const QString &name : names) {
            // Each name gets an "old" file in the vault and a "new" one outside; the listing is
            // read again before the outside copies are imported.
            sandbox.write(u"vault/"_s + name, "old");
            urls.append(QUrl::fromLocalFile(sandbox.write(u"outside/"_s + name, "new")));
        }
        list();
        browser->importItems(urls, std::nullopt, false);
    }
    ConflictSheet *waitForSheet()
    {
        // Returns null if no visible sheet appears within qWaitFor's default time, and each test
        // checks for that.
        if (!QTest::qWaitFor([&] { return presenter->sheet() && presenter->sheet()->isVisible(); }))
            return nullptr;
        return presenter->sheet();
    }
};
} // namespace

void tst_ConflictSheet::answers_data()
{
    QTest::addColumn<QString>("gesture");
    QTest::addColumn<bool>("tickApplyToAll");
    // What the two clashing files hold afterwards; "-" for no second copy.
    QTest::addColumn<QStringList>("contents");

    // Each row: the gesture, whether Apply to All is ticked first, and what a.txt and b.txt hold
    // afterwards plus whether a second copy of a.txt exists. With Replace and the box clear only
    // a.txt is answered; the test then skips b.txt on a second sheet, giving "new" and "old".
    QTest::newRow("replace, then asked again") << "replace" << false << QStringList{"new", "old", "-"};
    QTest::newRow("replace all") << "replace" << true << QStringList{"new", "new", "-"};
    QTest::newRow("skip all") << "skip" << true << QStringList{"old", "old", "-"};
    // Keep Both leaves both vault files old and adds a new copy of a.txt under another name
    // matching a*.txt.
    QTest::newRow("keep both all") << "keepBoth" << true << QStringList{"old", "old", "new"};
    // Return gives the same result as Keep Both.
    QTest::newRow("return keeps both") << "return" << true << QStringList{"old", "old", "new"};
    // Cancel, Escape and closing all leave every file old, even though the box is clear and b.txt
    // was never asked about.
    QTest::newRow("cancel, box clear, ends it all") << "cancel" << false << QStringList{"old", "old", "-"};
    QTest::newRow("escape is cancel for all") << "escape" << false << QStringList{"old", "old", "-"};
    QTest::newRow("closing is cancel for all") << "close" << false << QStringList{"old", "old", "-"};
}

void tst_ConflictSheet::answers()
{
    QFETCH(QString, gesture);
    QFETCH(bool, tickApplyToAll);
    QFETCH(QStringList, contents);

    SheetFixture f;
    f.importClashing({u"a.txt"_s, u"b.txt"_s});
    ConflictSheet *sheet = f.waitForSheet();
    QVERIFY(sheet);
    QCOMPARE(sheet->width(), ConflictSheet::sheetWidth);
    QCOMPARE(sheet->windowModality(), Qt::WindowModal);
    QVERIFY(!sheet->applyToAll()->isChecked());
    sheet->applyToAll()->setChecked(tickApplyToAll);
    // Not the bare address: the next sheet may be made where this one was.
    const QPointer<ConflictSheet> firstSheet = sheet;

    if (gesture == u"replace")
        sheet->button(ConflictResolution::replace)->click();
    else if (gesture == u"skip")
        sheet->button(ConflictResolution::skip)->click();
    else if (gesture == u"keepBoth")
        sheet->button(ConflictResolution::keepBoth)->click();
    else if (gesture == u"cancel")
        sheet->button(ConflictResolution::cancel)->click();
    else if (gesture == u"return")
        QTest::keyClick(sheet, Qt::Key_Return);
    else if (gesture == u"escape")
        QTest::keyClick(sheet, Qt::Key_Escape);
    else
        sheet->close();

    if (gesture == u"replace" && !tickApplyToAll) {
        // The second file asks again, on a new sheet; skip it.
        QTRY_VERIFY_OPERATION(f.presenter->sheet() && f.presenter->sheet() != firstSheet);
        ConflictSheet *second = f.waitForSheet();
        QVERIFY(second);
        second->button(ConflictResolution::skip)->click();
    }
    // Every row ends the same way: no operation left, no open question and none waiting in line.
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    QCOMPARE(f.browser->conflict().has_value(), false);
    QCOMPARE(f.browser->waitingConflictCount(), 0);
    QCOMPARE(QString::fromUtf8(f.sandbox.read(u"vault/a.txt"_s)), contents.at(0));
    QCOMPARE(QString::fromUtf8(f.sandbox.read(u"vault/b.txt"_s)), contents.at(1));
    // Only the number of a*.txt files is checked, not the copy's name.
    const QStringList copies = QDir(f.sandbox.path(u"vault"_s)).entryList({u"a*.txt"_s}, QDir::Files);
    if (contents.at(2) == u"-")
        QCOMPARE(copies, QStringList{u"a.txt"_s});
    else
        QCOMPARE(copies.size(), 2);
    // The sheet goes once nothing is left to ask.
    QTRY_VERIFY_OPERATION(!f.presenter->sheet());
}

// Questions of two transfers wait in line: the second gets a sheet of its
// own whose box is clear, whatever the first one's showed.
void tst_ConflictSheet::aNewPromptStartsWithApplyToAllClear()
{
    SheetFixture f;
    f.importClashing({u"a.txt"_s});
    // Not the bare address: the next sheet may be made where this one was.
    const QPointer<ConflictSheet> first = f.waitForSheet();
    QVERIFY(first);
    f.importClashing({u"b.txt"_s});
    // Waits until the second import's question is waiting behind the first, so the first sheet is
    // answered while the second is queued.
    QTRY_COMPARE_OPERATION(f.browser->waitingConflictCount(), 1);
    first->applyToAll()->setChecked(true);
    first->button(ConflictResolution::skip)->click();

    QTRY_VERIFY_OPERATION(f.presenter->sheet() && f.presenter->sheet() != first);
    ConflictSheet *second = f.waitForSheet();
    QVERIFY(second);
    // The tick on the first sheet did not carry over, and its skip reached only a.txt, so b.txt
    // can still be replaced.
    QVERIFY(!second->applyToAll()->isChecked());
    second->button(ConflictResolution::replace)->click();
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    QCOMPARE(f.sandbox.read(u"vault/a.txt"_s), QByteArray("old"));
    QCOMPARE(f.sandbox.read(u"vault/b.txt"_s), QByteArray("new"));
}

// The browser gives up its question (the vault locks): the sheet goes
// without answering anything.
void tst_ConflictSheet::aWithdrawnQuestionClosesTheSheet()
{
    SheetFixture f;
    f.importClashing({u"a.txt"_s});
    ConflictSheet *sheet = f.waitForSheet();
    QVERIFY(sheet);
    QPointer<ConflictSheet> watched = sheet;
    // closeNow withdraws the question; the QPointer lets the check pass whether the sheet is
    // hidden or deleted.
    f.browser->closeNow();
    QTRY_VERIFY_OPERATION(!watched || !watched->isVisible());
    QVERIFY(!f.browser->conflict());
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    // Withdrawing answered nothing, so a.txt keeps its old content.
    QCOMPARE(f.sandbox.read(u"vault/a.txt"_s), QByteArray("old"));
}

// The title keeps to one line: a long name is cut at its end, whole in the
// tooltip and the accessible name; the sheet stays 480 wide, on `surface`.
void tst_ConflictSheet::aLongNameIsCutOnOneLine()
{
    SheetFixture f;
    QString name;
    // A 200-character name made by repeating a phrase, then ".pdf" after it.
    while (name.size() < 200)
        name += u"Quarterly report "_s;
    name = name.left(200) + u".pdf"_s;
    f.importClashing({name});
    ConflictSheet *sheet = f.waitForSheet();
    QVERIFY(sheet);
    auto *title = sheet->findChild<StyledLabel *>(u"title"_s);
    QVERIFY(title);
    // The name sits between first-strong-isolate and pop-directional-isolate marks inside curly
    // quotes.
    const QString full = u"“\u2068"_s + name + u"\u2069” already exists"_s;
    // The cut falls inside the name, keeping the closing isolate, the quote and the rest of the
    // title.
    QVERIFY(title->text().endsWith(u"…\u2069” already exists"_s));
    QVERIFY(title->text().startsWith(u"“\u2068Quarterly report"_s));
    QCOMPARE(title->toolTip(), full);
    QCOMPARE(title->accessibleName(), full);
    // The label's size hint is no wider than the label, so the cut text fits on one line.
    QVERIFY(title->sizeHint().width() <= title->width());
    QCOMPARE(sheet->width(), ConflictSheet::sheetWidth);
    // A pixel 3 points in from the lower left corner shows the surface colour.
    QCOMPARE(sheet->grab().toImage().pixelColor(3, sheet->height() - 3), resolved(Palette::surface));
    sheet->cancel();
}

QTEST_MAIN(tst_ConflictSheet)
#include "tst_ConflictSheet.moc"
