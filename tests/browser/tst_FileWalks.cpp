#include "BrowserTestSupport.h"
#include "browser/FileService.h"
#include "browser/FolderWalk.h"

#include <atomic>

namespace {

using Direction = FileService::Direction;

enum class Walk { deletion, duplicate, import, cleanUp };

// Everything below one folder of the sandbox.
QMap<QString, QString> below(const Sandbox &box, const QString &folder)
{
    QMap<QString, QString> entries;
    const QMap<QString, QString> all = box.snapshot();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it.key().startsWith(folder + QLatin1Char('/')))
            entries.insert(it.key(), it.value());
    return entries;
}

} // namespace

Q_DECLARE_METATYPE(Walk)

// The walks that delete, copy and clean up must stay inside the tree they
// started in even when a folder is swapped for a link to another folder
// after it was examined and before it is entered.
class TestFileWalks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { FolderWalk::setDescentHook({}); }
    void swappedFolderLeadsNowhere_data();
    void swappedFolderLeadsNowhere();
    void cleanUpPutsBackWhereItStands();
};

void TestFileWalks::swappedFolderLeadsNowhere_data()
{
    QTest::addColumn<Walk>("walk");
    QTest::addColumn<QString>("prepared"); // a file inside the vault, below the folder that is swapped
    QTest::addColumn<QString>("swapped");  // the end of the path of the folder swapped at its descent

    QTest::newRow("delete") << Walk::deletion << "vault/Trash/Inner/a.txt" << "/Trash/Inner";
    QTest::newRow("duplicate, a source folder") << Walk::duplicate << "vault/Album/Inner/a.txt" << "/Album/Inner";
    QTest::newRow("import, a folder of the copy") << Walk::import << "outside/Import/Inner/a.txt" << "-Import/Inner";
    QTest::newRow("clean-up, a searched folder") << Walk::cleanUp << "vault/Folder/Inner/a.txt" << "/Folder/Inner";
    QTest::newRow("clean-up, inside a partial folder")
        << Walk::cleanUp << "vault/.vault-partial-X-Old/Inner/a.txt" << "/.vault-partial-X-Old/Inner";
}

void TestFileWalks::swappedFolderLeadsNowhere()
{
    QFETCH(Walk, walk);
    QFETCH(QString, prepared);
    QFETCH(QString, swapped);
    Sandbox box;
    box.write(prepared, "inside");
    // What lies outside: a file, and one whose name a clean-up would remove.
    box.write(QStringLiteral("outside/Private/keep.txt"), "private");
    box.write(QStringLiteral("outside/Private/.vault-partial-Y-bait"), "private");
    const QMap<QString, QString> outsideBefore = below(box, QStringLiteral("outside"));

    std::atomic<int> swaps = 0;
    const QString target = box.path(QStringLiteral("outside/Private"));
    FolderWalk::setDescentHook([&](const QString &path) {
        if (!path.endsWith(swapped) || swaps++ > 0)
            return;
        // The folder goes elsewhere in the vault; a link to the outside takes
        // its name.
        QVERIFY(QFile::rename(path, box.path(QStringLiteral("vault/moved away"))));
        QVERIFY(QFile::link(target, path));
    });

    const FileService service(box.root());
    switch (walk) {
    case Walk::deletion:
        finish(service.deleteItems({box.url(QStringLiteral("vault/Trash"))}));
        break;
    case Walk::duplicate:
        finish(service.duplicate({box.url(QStringLiteral("vault/Album"))}, OperationProgress::create()));
        break;
    case Walk::import:
        finish(service.transfer({box.url(QStringLiteral("outside/Import"))}, box.root(), TransferMode::copy,
                                Direction::importing, OperationProgress::create(), {}));
        break;
    case Walk::cleanUp:
        finish(service.removePartialFiles(box.root()));
        break;
    }
    FolderWalk::setDescentHook({});

    QCOMPARE(swaps.load(), 1);
    QCOMPARE(below(box, QStringLiteral("outside")), outsideBefore);
    // Nothing of the outside folder was read into the vault either.
    const QStringList vaultEntries = below(box, QStringLiteral("vault")).keys();
    QVERIFY2(vaultEntries.filter(QStringLiteral("keep.txt")).isEmpty(), qPrintable(vaultEntries.join(QLatin1Char('\n'))));
}

// The clean-up puts a set-aside item back in the folder it is walking, even
// when that folder was swapped for a link to the outside after it was
// entered: the folder below it is the moment of the swap, and some of the
// set-aside items come after it, whatever the order of the listing.
void TestFileWalks::cleanUpPutsBackWhereItStands()
{
    Sandbox box;
    const QString marker = QStringLiteral(".vault-replaced-0b6c3d3e-4a5f-4e1b-9a57-2d1c5e0f7a11-");
    QStringList names;
    for (int i = 0; i < 16; ++i) {
        const QString name = marker + QStringLiteral("item %1").arg(i);
        names.append(name);
        box.write(QStringLiteral("vault/Folder/Inner/") + name, "inside");
        // What a put-back through the link would rename.
        box.write(QStringLiteral("outside/Private/") + name, "private");
        if (i == 7)
            box.write(QStringLiteral("vault/Folder/Inner/Deeper/a.txt"), "inside");
    }
    const QMap<QString, QString> outsideBefore = below(box, QStringLiteral("outside"));

    std::atomic<int> swaps = 0;
    FolderWalk::setDescentHook([&](const QString &path) {
        if (!path.endsWith(QStringLiteral("/Folder/Inner/Deeper")) || swaps++ > 0)
            return;
        const QString inner = box.path(QStringLiteral("vault/Folder/Inner"));
        QVERIFY(QFile::rename(inner, box.path(QStringLiteral("vault/moved away"))));
        QVERIFY(QFile::link(box.path(QStringLiteral("outside/Private")), inner));
    });
    finish(FileService(box.root()).removePartialFiles(box.root()));
    FolderWalk::setDescentHook({});

    QCOMPARE(swaps.load(), 1);
    QCOMPARE(below(box, QStringLiteral("outside")), outsideBefore);
    // Every item is back under its name in the folder the walk stood in.
    for (const QString &name : std::as_const(names)) {
        const QString original = name.mid(marker.size());
        QVERIFY2(box.exists(QStringLiteral("vault/moved away/") + original), qPrintable(original));
        QVERIFY2(!box.exists(QStringLiteral("vault/moved away/") + name), qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(TestFileWalks)
#include "tst_FileWalks.moc"
