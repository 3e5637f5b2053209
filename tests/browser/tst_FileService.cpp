/*
 * Tests FileService, which lists, searches, creates, renames, deletes and transfers items under a
 * vault root, using a temporary Sandbox tree. Each asynchronous call runs to completion through
 * finish, and its outcome is read through succeeded, value, message and vaultCode. Many cases add
 * links and sibling folders such as vault-x, whose paths look inside the root but resolve outside
 * it; these must be refused with outsideVault. box.snapshot, taken before and after, shows that a
 * refused call changed nothing on disk. Naming rules are checked through validatedName and
 * FileUtilities::uniqueName, and error translation through mapError.
 */
#include "BrowserTestSupport.h"
#include "support/OperationWait.h"
#include "browser/FileService.h"
#include "model/FileUtilities.h"
#include "browser/NaturalNameOrder.h"
#include "model/SystemError.h"

#include <QException>

#include <system_error>

namespace {
// Sorts the names so comparisons ignore the order the service returned them in.
QStringList namesOf(const QList<FileItem> &items)
{
    QStringList names;
    for (const FileItem &item : items)
        names.append(item.name);
    names.sort();
    return names;
}

// User-facing messages, compared character for character with what the service reports, curly
// quotes included.
const QString refusedName = QStringLiteral("That name can’t be used. Names can’t be empty or contain “/” or “:”.");
const QString tooLongName = QStringLiteral("That name is too long. Names can’t be longer than 255 bytes.");
// %1 is filled with the reserved prefix in validatedName_data.
const QString reservedName =
    QStringLiteral("That name can’t be used. Names beginning with “%1” are kept for Ostrim Vault’s own temporary items.");
const QString takenName = QStringLiteral("An item with that name already exists.");
} // namespace

class TestFileService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listing();
    void listingRefusesWhatLeavesTheVault();
    void largeFolder();
    void manyLargeListingsAtOnce();
    void search();
    void searchLimitAndCancel();
    void leftoverCleanup();
    void mapError_data();
    void mapError();
    void validatedName_data();
    void validatedName();
    void uniqueName_data();
    void uniqueName();
    void createFolder();
    void createFolderInsideAnOutwardLink();
    void rename();
    void caseOnlyRenameNeverReplaces();
    void deleteItems();
    void guardOnEveryOperation_data();
    void guardOnEveryOperation();
};

void TestFileService::listing()
{
    Sandbox box;
    box.write(QStringLiteral("vault/a.txt"));
    box.write(QStringLiteral("vault/.hidden"));
    box.write(QStringLiteral("vault/.DS_Store"));
    box.write(QStringLiteral("vault/.ds_store"));
    box.folder(QStringLiteral("vault/.Trashes/inner"));
    box.folder(QStringLiteral("vault/.fseventsd"));
    box.write(QStringLiteral("vault/.vault-partial-0A7B-b.txt"));
    box.folder(QStringLiteral("vault/.vault-partial-1C2D-folder"));
    box.write(QStringLiteral("vault/sub/deep.txt"));
    box.link(QStringLiteral("vault/sub"), QStringLiteral("vault/shortcut"));

    // box.root() is the vault folder: listed items come back with URLs under "vault/".
    const FileService service(box.root());
    const auto listed = finish(service.contents(box.root()));
    QVERIFY(listed.succeeded());
    // .DS_Store in its exact case, .Trashes, .fseventsd and both partial names are left out.
    // .ds_store in lower case, .hidden, the link and the folder are listed.
    QCOMPARE(namesOf(*listed.value),
             (QStringList{QStringLiteral(".ds_store"), QStringLiteral(".hidden"), QStringLiteral("a.txt"),
                          QStringLiteral("shortcut"), QStringLiteral("sub")}));
    const FileUtilities::MainThreadFileAccess reading; // the items are read again here
    for (const FileItem &item : *listed.value) {
        QCOMPARE(item.url, box.url(QStringLiteral("vault/") + item.name));
        // Each listed item must equal the item built straight from its URL, with no field left out
        // or changed.
        QCOMPARE(item, *FileItem::fromUrl(item.url));
    }

    // One level only; a link inside the vault to a folder inside it lists.
    const auto throughLink = finish(service.contents(box.url(QStringLiteral("vault/shortcut"))));
    QVERIFY(throughLink.succeeded());
    // Listing through the link shows the linked folder's own entry, not the deeper contents.
    QCOMPARE(namesOf(*throughLink.value), QStringList{QStringLiteral("deep.txt")});

    // A folder that cannot be read gives the system's own error.
    const auto missing = finish(service.contents(box.url(QStringLiteral("vault/missing"))));
    QVERIFY(!missing.succeeded());
    // A missing folder has no vault code; its message is the system's text for ENOENT.
    QCOMPARE(missing.vaultCode(), std::nullopt);
    QCOMPARE(missing.message(), QStringLiteral("No such file or directory"));
}

void TestFileService::listingRefusesWhatLeavesTheVault()
{
    Sandbox box;
    box.write(QStringLiteral("outside/secret.txt"));
    box.write(QStringLiteral("vault-x/other.txt"));
    box.link(QStringLiteral("outside"), QStringLiteral("vault/door"));
    const FileService service(box.root());

    // The link itself lies inside, but listing through it would show the
    // outside: refused like the outside itself.
    for (const QString &folder : {QStringLiteral("vault/door"), QStringLiteral("vault-x"), QStringLiteral("outside")}) {
        const auto listed = finish(service.contents(box.url(folder)));
        QCOMPARE(listed.vaultCode(), std::optional(VaultError::Code::outsideVault));
        // Search from the same folders is refused in the same way, before any walk.
        const auto found = finish(service.search(QStringLiteral("e"), box.url(folder), true, 10));
        QCOMPARE(found.vaultCode(), std::optional(VaultError::Code::outsideVault));
    }
}

void TestFileService::largeFolder()
{
    // Large folders are examined in slices on several threads; the result
    // is still every entry once, in the order the system lists them.
    Sandbox box;
    const QString folder = box.folder(QStringLiteral("vault/Many"));
    for (int i = 0; i < 5000; ++i) {
        QFile file(folder + QStringLiteral("/entry %1.txt").arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Forty partial files and a .DS_Store are added, and all of them must be left out of the
    // listing.
    for (int i = 0; i < 40; ++i)
        box.write(QStringLiteral("vault/Many/.vault-partial-%1-x").arg(i));
    box.write(QStringLiteral("vault/Many/.DS_Store"));
    // Unsorted entryList with Hidden and System gives every entry the system has; the filter below
    // removes what the service skips.
    QStringList expected = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                  QDir::Unsorted);
    expected.removeIf([](const QString &name) {
        return name.startsWith(FileService::partialPrefix) || name == QLatin1String(".DS_Store");
    });
    // Listed in natural name order.
    std::sort(expected.begin(), expected.end(), NaturalNameOrder());
    const FileService service(box.root());
    const auto listed = finish(service.contents(box.url(QStringLiteral("vault/Many"))));
    QVERIFY(listed.succeeded());
    QStringList names;
    for (const FileItem &item : *listed.value) {
        names.append(item.name);
        QCOMPARE(item.url.toLocalFile(), folder + QLatin1Char('/') + item.name);
    }
    // Exactly 5000 entries, each once, even though the work was split over threads.
    QCOMPARE(names.size(), 5000);
    QCOMPARE(names, expected);
}

// As many large listings at once as the pool has workers, twice over: each
// spreads its entries over the same pool and must not wait on work queued
// behind the others.
void TestFileService::manyLargeListingsAtOnce()
{
    Sandbox box;
    const QString folder = box.folder(QStringLiteral("vault/Many"));
    for (int i = 0; i < 5000; ++i) {
        QFile file(folder + QStringLiteral("/entry %1.txt").arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const FileService service(box.root());
    // Twice as many listings as the global pool has threads, so some must queue behind others.
    const int count = 2 * QThreadPool::globalInstance()->maxThreadCount();
    auto finished = std::make_shared<int>(0);
    // The service, URL and counter are taken by value, so each coroutine keeps what it needs after
    // the loop moves on.
    auto listOnce = [](FileService service, QUrl url, std::shared_ptr<int> finished) -> QCoro::Task<> {
        auto listing = service.contents(url);
        // Only a listing that returns all 5000 entries counts as finished.
        if ((co_await std::move(listing)).size() == 5000)
            ++*finished;
    };
    // Each call starts a task that is not awaited; all of them run at once on the shared pool.
    for (int i = 0; i < count; ++i)
        listOnce(service, box.url(QStringLiteral("vault/Many")), finished);
    // Waits until every listing has counted itself.
    QTRY_COMPARE_OPERATION(*finished, count);
}

void TestFileService::search()
{
    Sandbox box;
    box.write(QStringLiteral("vault/Annual REPORT.pdf"));
    box.write(QStringLiteral("vault/reports/summary.txt"));
    box.write(QStringLiteral("vault/deep/deeper/report-final.txt"));
    box.write(QStringLiteral("vault/.hidden report.txt"));
    box.write(QStringLiteral("vault/.private/report inside hidden.txt"));
    box.write(QStringLiteral("vault/.fseventsd/report.log"));
    box.write(QStringLiteral("vault/.Spotlight-V100/report"));
    box.write(QStringLiteral("vault/.vault-partial-AB12-report.doc/report.txt"));
    box.write(QStringLiteral("vault/unrelated.txt"));
    box.link(QStringLiteral("outside"), QStringLiteral("vault/door"));
    box.write(QStringLiteral("outside/report outside.txt"));
    const FileService service(box.root());

    // Matching ignores case. Without hidden items, the names under .private and the hidden file
    // drop out. The "reports" folder matches by its own name, while summary.txt inside it does not
    // match.
    const auto visible = finish(service.search(QStringLiteral("Report"), box.root(), false, 2000));
    QVERIFY(visible.succeeded());
    QCOMPARE(namesOf(*visible.value), (QStringList{QStringLiteral("Annual REPORT.pdf"), QStringLiteral("report-final.txt"),
                                                   QStringLiteral("reports")}));

    // With hidden items, the hidden file and the file inside .private appear. .fseventsd,
    // .Spotlight-V100, the partial folder and the link to the outside stay out.
    const auto withHidden = finish(service.search(QStringLiteral("report"), box.root(), true, 2000));
    QVERIFY(withHidden.succeeded());
    QCOMPARE(namesOf(*withHidden.value),
             (QStringList{QStringLiteral(".hidden report.txt"), QStringLiteral("Annual REPORT.pdf"),
                          QStringLiteral("report inside hidden.txt"), QStringLiteral("report-final.txt"),
                          QStringLiteral("reports")}));

    // From a subfolder only that subtree is searched.
    const auto below = finish(service.search(QStringLiteral("REPORT"), box.url(QStringLiteral("vault/deep")), false, 2000));
    QVERIFY(below.succeeded());
    QCOMPARE(namesOf(*below.value), QStringList{QStringLiteral("report-final.txt")});
}

void TestFileService::searchLimitAndCancel()
{
    Sandbox box;
    for (int i = 0; i < 30; ++i)
        box.write(QStringLiteral("vault/folder %1/match %1.txt").arg(i));
    const FileService service(box.root());

    // The limit stops the search at 7 of the 30 matches.
    const auto limited = finish(service.search(QStringLiteral("match"), box.root(), false, 7));
    QVERIFY(limited.succeeded());
    QCOMPARE(limited.value->size(), 7);
    const auto all = finish(service.search(QStringLiteral("match"), box.root(), false, 2000));
    QCOMPARE(all.value->size(), 30);

    std::stop_source stop;
    // The stop is requested before the call, so the search ends with the cancelled code instead of
    // results.
    stop.request_stop();
    const auto cancelled = finish(service.search(QStringLiteral("match"), box.root(), false, 2000, stop.get_token()));
    QCOMPARE(cancelled.vaultCode(), std::optional(VaultError::Code::cancelled));
}

void TestFileService::leftoverCleanup()
{
    Sandbox box;
    box.write(QStringLiteral("vault/.vault-partial-A-folder/.vault-partial-B-inner.txt"));
    box.write(QStringLiteral("vault/.vault-partial-A-folder/plain.txt"));
    box.write(QStringLiteral("vault/deep/er/.vault-partial-C-file.bin"));
    box.write(QStringLiteral("vault/deep/er/keep.txt"));
    box.write(QStringLiteral("vault/.hidden/.vault-partial-D"));
    box.write(QStringLiteral("vault/not.vault-partial-E"));
    box.write(QStringLiteral("outside/.vault-partial-F-export.txt"));
    box.link(QStringLiteral("outside"), QStringLiteral("vault/door"));
    const FileService service(box.root());

    // Cleanup removes every item whose name begins with the partial prefix, at any depth and
    // inside hidden folders. A partial folder goes together with everything in it.
    QVERIFY(finish(service.removePartialFiles(box.root())).succeeded());
    QVERIFY(!box.exists(QStringLiteral("vault/.vault-partial-A-folder")));
    QVERIFY(!box.exists(QStringLiteral("vault/deep/er/.vault-partial-C-file.bin")));
    QVERIFY(!box.exists(QStringLiteral("vault/.hidden/.vault-partial-D")));
    QVERIFY(box.exists(QStringLiteral("vault/deep/er/keep.txt")));
    // A name that merely contains the prefix, here not at its start, is kept.
    QVERIFY(box.exists(QStringLiteral("vault/not.vault-partial-E")));
    // The walk never follows the link out, and a folder outside is not cleaned.
    QVERIFY(box.exists(QStringLiteral("outside/.vault-partial-F-export.txt")));
    // Cleaning from the outside folder itself still succeeds and removes nothing.
    QVERIFY(finish(service.removePartialFiles(box.url(QStringLiteral("outside")))).succeeded());
    QVERIFY(box.exists(QStringLiteral("outside/.vault-partial-F-export.txt")));
    // Never fails, even for a folder that is not there.
    QVERIFY(finish(service.removePartialFiles(box.url(QStringLiteral("vault/missing")))).succeeded());
}

void TestFileService::mapError_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("outOfSpace");
    QTest::addColumn<bool>("unchanged");
    // kind selects the case built in mapError. outOfSpace means the mapped error reads as
    // insufficientSpace. unchanged means the very same exception pointer comes back.
    QTest::newRow("insufficientSpace stays") << 0 << true << true;
    QTest::newRow("another VaultError stays") << 1 << false << true;
    QTest::newRow("ENOSPC from the system") << 2 << true << false;
    QTest::newRow("another system error stays") << 3 << false << true;
    QTest::newRow("ENOSPC under another error") << 4 << true << false;
    QTest::newRow("ENOSPC inside an unhandled exception") << 5 << true << false;
    QTest::newRow("std::system_error ENOSPC") << 6 << true << false;
    QTest::newRow("code 640 of another kind stays") << 7 << false << true;
    QTest::newRow("a plain exception stays") << 8 << false << true;
}

void TestFileService::mapError()
{
    QFETCH(int, kind);
    QFETCH(bool, outOfSpace);
    QFETCH(bool, unchanged);
    std::exception_ptr error;
    switch (kind) {
    case 0: error = std::make_exception_ptr(VaultError(VaultError::Code::insufficientSpace)); break;
    case 1: error = std::make_exception_ptr(VaultError::commandFailed(QStringLiteral("boom"))); break;
    case 2: error = std::make_exception_ptr(SystemError(ENOSPC)); break;
    case 3: error = std::make_exception_ptr(SystemError(EIO)); break;
    // Builds a runtime_error that carries SystemError(ENOSPC) as its nested exception, so the
    // mapping must look below the outer error.
    case 4:
        try {
            try {
                throw SystemError(ENOSPC);
            } catch (...) {
                std::throw_with_nested(std::runtime_error("write failed"));
            }
        } catch (...) {
            error = std::current_exception();
        }
        break;
    // The ENOSPC error is wrapped in QUnhandledException, so the mapping must unwrap it.
    case 5: error = std::make_exception_ptr(QUnhandledException(std::make_exception_ptr(SystemError(ENOSPC)))); break;
    // ENOSPC in the generic category is also read as out of space.
    case 6: error = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())); break;
    // A code from the system category is expected back unchanged and not read as out of space.
    case 7: error = std::make_exception_ptr(std::system_error(640, std::system_category())); break;
    case 8: error = std::make_exception_ptr(std::runtime_error("plain")); break;
    }
    const std::exception_ptr mapped = FileService::mapError(error);
    // Pointer equality: unchanged rows must get the same exception object back, not a copy.
    QCOMPARE(mapped == error, unchanged);
    Outcome<void> outcome;
    outcome.error = mapped;
    // Outcome reads its vault code from the stored error, so this checks what callers will see.
    QCOMPARE(outcome.vaultCode() == VaultError::Code::insufficientSpace, outOfSpace);
}

void TestFileService::validatedName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result"); // empty: refused
    QTest::addColumn<QString>("refusal"); // the refusal's text, with its reason
    const QString e255 = QString(127, QChar(0x00E9)) + QLatin1Char('a'); // 127 × 2 + 1 bytes
    QTest::newRow("empty") << "" << "" << refusedName;
    QTest::newRow("spaces only") << "   \t" << "" << refusedName;
    QTest::newRow("line breaks only") << "\n\r\n" << "" << refusedName;
    QTest::newRow("a full stop") << "." << "" << refusedName;
    // After trimming, " .. " becomes "..", which is refused like ".".
    QTest::newRow("two full stops") << " .. " << "" << refusedName;
    QTest::newRow("a slash") << "a/b" << "" << refusedName;
    QTest::newRow("a colon") << "a:b" << "" << refusedName;
    QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << "" << refusedName;
    // 255 bytes is the most allowed and comes back unchanged; one more byte gives the length
    // refusal instead.
    QTest::newRow("255 UTF-8 bytes") << e255 << e255 << "";
    QTest::newRow("256 UTF-8 bytes") << e255 + QLatin1Char('b') << "" << tooLongName;
    // Outer spaces and line breaks are trimmed before checking, while inner spaces are kept.
    QTest::newRow("trimmed") << "  Notes \n" << "Notes" << "";
    QTest::newRow("a hidden name") << ".notes" << ".notes" << "";
    QTest::newRow("inner spaces and symbols") << "My  file (1) – ✓.txt" << "My  file (1) – ✓.txt" << "";
    // The clean-up removes or renames what begins like the service's own items.
    QTest::newRow("a partial file's prefix") << ".vault-partial-Notes" << "" << reservedName.arg(".vault-partial-");
    QTest::newRow("a set-aside item's prefix") << ".vault-replaced-0F8FAD5B-D9CB-469F-A165-70867728950E-x.txt" << ""
                                               << reservedName.arg(".vault-replaced-");
    // The reserved-prefix check runs after trimming, so leading spaces do not hide the prefix.
    QTest::newRow("a reserved prefix after trimming") << "  .vault-partial-x " << "" << reservedName.arg(".vault-partial-");
    // ".vault-" alone is not reserved; only the full partial and replaced prefixes are.
    QTest::newRow("another hidden vault- name") << ".vault-notes" << ".vault-notes" << "";
}

void TestFileService::validatedName()
{
    QFETCH(QString, typed);
    QFETCH(QString, result);
    QFETCH(QString, refusal);
    // A passing name returns its trimmed form. A refusal throws VaultError with commandFailed and
    // the expected description.
    try {
        QCOMPARE(FileService::validatedName(typed), result);
        // A row whose expected result is empty cannot pass by returning an empty string.
        QVERIFY(!result.isEmpty());
    } catch (const VaultError &error) {
        QVERIFY(result.isEmpty());
        QCOMPARE(error.code(), VaultError::Code::commandFailed);
        QCOMPARE(error.errorDescription(), refusal);
    }
}

void TestFileService::uniqueName_data()
{
    QTest::addColumn<QStringList>("taken"); // files, "name/" for folders, "name@" for dangling links
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix"); // empty: none
    QTest::addColumn<QString>("result");

    // Numbering starts at 2 and goes before the extension.
    QTest::newRow("a file") << QStringList{"Report.pdf"} << "Report.pdf" << "" << "Report 2.pdf";
    QTest::newRow("the next number") << QStringList{"Report.pdf", "Report 2.pdf"} << "Report.pdf" << "" << "Report 3.pdf";
    // Even a free name gets a number: the result is never the name as given.
    QTest::newRow("never the name itself") << QStringList{} << "Free.txt" << "" << "Free 2.txt";
    QTest::newRow("a folder") << QStringList{"Photos/"} << "Photos" << "" << "Photos 2";
    QTest::newRow("with a suffix") << QStringList{"Report.pdf"} << "Report.pdf" << "copy" << "Report copy.pdf";
    QTest::newRow("with a suffix, taken") << QStringList{"Report copy.pdf"} << "Report.pdf" << "copy" << "Report copy 2.pdf";
    // Only the last extension is kept apart: "archive.tar" is the base.
    QTest::newRow("only the last extension") << QStringList{} << "archive.tar.gz" << "copy" << "archive.tar copy.gz";
    // A dangling link still takes its name, so "Notes 2.txt" is skipped for "Notes 3.txt".
    QTest::newRow("a dangling link takes its name") << QStringList{"Notes 2.txt@"} << "Notes.txt" << "" << "Notes 3.txt";
    // A name that begins with a full stop has no extension, so the number goes at the end.
    QTest::newRow("a hidden name has no extension") << QStringList{} << ".bashrc" << "" << ".bashrc 2";
    // A trailing full stop gives no extension either.
    QTest::newRow("a trailing full stop") << QStringList{} << "draft." << "" << "draft. 2";
    QTest::newRow("untitled folder") << QStringList{"untitled folder/", "untitled folder 2/"} << "untitled folder" << ""
                                     << "untitled folder 3";
    // No free name exceeds the 255 bytes a file system takes: the base gives
    // way, between two characters as the user sees them.
    const QString a251 = QString(251, QLatin1Char('a'));
    // 251 + 4 = 255 bytes. Adding " copy" (5 bytes) shortens the base to 246, since 246 + 5 + 4 =
    // 255.
    QTest::newRow("255 bytes with a suffix") << QStringList{} << a251 + ".txt" << "copy" << QString(246, QLatin1Char('a')) + " copy.txt";
    // Adding " 2" (2 bytes) shortens the base to 249, since 249 + 2 + 4 = 255.
    QTest::newRow("255 bytes with a number") << QStringList{a251 + ".txt"} << a251 + ".txt" << ""
                                             << QString(249, QLatin1Char('a')) + " 2.txt";
    // When the shortened name is taken, the count goes on to 3 with the same shortened base.
    QTest::newRow("255 bytes, the cut name taken") << QStringList{QString(249, QLatin1Char('a')) + " 2.txt"} << a251 + ".txt" << ""
                                                   << QString(249, QLatin1Char('a')) + " 3.txt";
    // Each é is 2 bytes: 125 × 2 + 1 + 4 = 255. Adding " 2" drops the "a" and one é, since 124 × 2
    // + 2 + 4 = 254, while 125 é would make 256.
    QTest::newRow("two-byte letters are not split") << QStringList{} << QString(125, QChar(0x00E9)) + "a.txt" << ""
                                                     << QString(124, QChar(0x00E9)) + " 2.txt";
    QString accents;
    // Each e with its combining accent is 1 + 2 = 3 bytes, so 84 of them plus ".md" is 252 + 3 =
    // 255.
    for (int i = 0; i < 84; ++i)
        accents += QStringLiteral("e\u0301");
    // With " copy", 82 pairs fit (246 + 5 + 3 = 254) and 83 do not (257). Each pair is two QChars,
    // hence left(2 × 82).
    QTest::newRow("an accent stays with its letter") << QStringList{} << accents + ".md" << "copy"
                                                     << accents.left(2 * 82) + " copy.md";
    QString faces;
    for (int i = 0; i < 63; ++i)
        faces += QStringLiteral("\U0001F600");
    // Each emoji is 4 UTF-8 bytes and two UTF-16 units: 63 × 4 + 3 = 255. With " 2", 62 fit (248 +
    // 2 + 3 = 253).
    QTest::newRow("four-byte emoji are not split") << QStringList{} << faces + ".md" << "" << faces.left(2 * 62) + " 2.md";
    // "a." plus 253 x is 255 bytes. Keeping the 254-byte extension after "a 2" would need 257, so
    // the whole name becomes the base: its first 253 characters plus " 2" is 255.
    const QString longExtension = "a." + QString(253, QLatin1Char('x'));
    QTest::newRow("an extension too long to keep") << QStringList{} << longExtension << "" << longExtension.left(253) + " 2";
}

void TestFileService::uniqueName()
{
    QFETCH(QStringList, taken);
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    QFETCH(QString, result);
    Sandbox box;
    for (const QString &entry : taken) {
        // A trailing "/" makes a folder and a trailing "@" makes a link to a missing target; any
        // other entry is an empty file.
        if (entry.endsWith(QLatin1Char('/')))
            box.folder(QStringLiteral("vault/") + entry);
        else if (entry.endsWith(QLatin1Char('@')))
            box.link(QStringLiteral("vault/nowhere"), QStringLiteral("vault/") + entry.chopped(1));
        else
            box.write(QStringLiteral("vault/") + entry);
    }
    const FileUtilities::MainThreadFileAccess naming; // the helper itself, called here
    // An empty suffix column means no suffix at all, passed as nullopt.
    QCOMPARE(FileUtilities::uniqueName(name, box.root().toLocalFile(), suffix.isEmpty() ? std::nullopt : std::optional(suffix)), result);
    // candidateName with nullopt and an empty string gives "a" back as it is.
    QCOMPARE(FileUtilities::candidateName(QStringLiteral("a"), std::nullopt, QString()), QStringLiteral("a"));
}

void TestFileService::createFolder()
{
    Sandbox box;
    box.folder(QStringLiteral("vault/Existing"));
    const FileService service(box.root());

    // The typed name is trimmed, so the folder is "New".
    const auto created = finish(service.createFolder(QStringLiteral("  New  "), box.url(QStringLiteral("vault/Existing"))));
    QVERIFY(created.succeeded());
    QCOMPARE(*created.value, box.url(QStringLiteral("vault/Existing/New")));
    QVERIFY(QFileInfo(box.path(QStringLiteral("vault/Existing/New"))).isDir());

    // Reusing an existing name fails with the taken-name message, not a system error.
    const auto taken = finish(service.createFolder(QStringLiteral("Existing"), box.root()));
    QCOMPARE(taken.message(), takenName);
    const auto invalid = finish(service.createFolder(QStringLiteral("a:b"), box.root()));
    QCOMPARE(invalid.message(), refusedName);
    // A folder in the vault-x sibling is refused, and vault-x is not created.
    const auto outside = finish(service.createFolder(QStringLiteral("x"), box.url(QStringLiteral("vault-x"))));
    QCOMPARE(outside.vaultCode(), std::optional(VaultError::Code::outsideVault));
    QVERIFY(!box.exists(QStringLiteral("vault-x")));
}

void TestFileService::createFolderInsideAnOutwardLink()
{
    // The parent "vault/door" lies inside, yet a folder made in it would land
    // in "outside".
    Sandbox box;
    box.link(QStringLiteral("outside"), QStringLiteral("vault/door"));
    const FileService service(box.root());
    // The whole tree is recorded so the check below proves nothing was made anywhere.
    const auto before = box.snapshot();
    const auto created = finish(service.createFolder(QStringLiteral("Escape"), box.url(QStringLiteral("vault/door"))));
    QCOMPARE(created.vaultCode(), std::optional(VaultError::Code::outsideVault));
    QVERIFY(!box.exists(QStringLiteral("outside/Escape")));
    QCOMPARE(box.snapshot(), before);
}

void TestFileService::rename()
{
    Sandbox box;
    box.write(QStringLiteral("vault/notes.txt"), "notes");
    box.write(QStringLiteral("vault/other.txt"), "other");
    box.write(QStringLiteral("vault/target.txt"), "target");
    box.link(QStringLiteral("vault/target.txt"), QStringLiteral("vault/pointer"));
    box.link(QStringLiteral("vault/nowhere"), QStringLiteral("vault/dangling"));
    const FileService service(box.root());

    // Its own name: nothing changes.
    auto same = finish(service.rename(box.url(QStringLiteral("vault/notes.txt")), QStringLiteral(" notes.txt ")));
    QCOMPARE(*same.value, box.url(QStringLiteral("vault/notes.txt")));

    // Only the case: no conflict with itself.
    auto recased = finish(service.rename(box.url(QStringLiteral("vault/notes.txt")), QStringLiteral("Notes.txt")));
    QVERIFY(recased.succeeded());
    QCOMPARE(*recased.value, box.url(QStringLiteral("vault/Notes.txt")));
    QCOMPARE(box.read(QStringLiteral("vault/Notes.txt")), QByteArray("notes"));

    auto taken = finish(service.rename(box.url(QStringLiteral("vault/other.txt")), QStringLiteral("Notes.txt")));
    QCOMPARE(taken.message(), takenName);
    // A dangling link still takes its name, although nothing exists at its target.
    auto ontoDangling = finish(service.rename(box.url(QStringLiteral("vault/other.txt")), QStringLiteral("dangling")));
    QCOMPARE(ontoDangling.message(), takenName);
    auto invalid = finish(service.rename(box.url(QStringLiteral("vault/other.txt")), QStringLiteral("a/b")));
    QCOMPARE(invalid.message(), refusedName);
    // The root itself cannot be renamed and is reported as outsideVault.
    auto root = finish(service.rename(box.root(), QStringLiteral("renamed")));
    QCOMPARE(root.vaultCode(), std::optional(VaultError::Code::outsideVault));

    // A link is renamed itself; what it points to stays.
    auto link = finish(service.rename(box.url(QStringLiteral("vault/pointer")), QStringLiteral("pointer 2")));
    QVERIFY(link.succeeded());
    // The renamed entry is still a link; the target and the other files keep their contents.
    QVERIFY(QFileInfo(box.path(QStringLiteral("vault/pointer 2"))).isSymLink());
    QCOMPARE(box.read(QStringLiteral("vault/target.txt")), QByteArray("target"));
    QCOMPARE(box.read(QStringLiteral("vault/other.txt")), QByteArray("other"));
}

void TestFileService::caseOnlyRenameNeverReplaces()
{
    // On a volume that keeps case apart, "Notes.txt" is another file: a
    // rename that skipped the conflict test for a case-only change would
    // overwrite it.
    Sandbox box;
    box.write(QStringLiteral("vault/notes.txt"), "lower");
    box.write(QStringLiteral("vault/Notes.txt"), "upper");
    const FileService service(box.root());
    // Both names exist here, so the case-only rename is refused and both files keep their
    // contents.
    const auto renamed = finish(service.rename(box.url(QStringLiteral("vault/notes.txt")), QStringLiteral("Notes.txt")));
    QCOMPARE(renamed.message(), takenName);
    QCOMPARE(box.read(QStringLiteral("vault/notes.txt")), QByteArray("lower"));
    QCOMPARE(box.read(QStringLiteral("vault/Notes.txt")), QByteArray("upper"));

    // Taken between the test and the move: the move itself never replaces.
    FileService::Environment racing = FileService::systemEnvironment();
    // The wrapped move creates Late.txt just before the real move runs, so the name is free when
    // checked but taken when moved.
    racing.moveWithoutReplacing = [&box, real = racing.moveWithoutReplacing](const QString &from, const QString &to) {
        box.write(QStringLiteral("vault/Late.txt"), "late");
        real(from, to);
    };
    const FileService raced(box.root(), racing);
    const auto late = finish(raced.rename(box.url(QStringLiteral("vault/notes.txt")), QStringLiteral("Late.txt")));
    // The move refuses to replace: the caller gets the taken-name message, Late.txt keeps its
    // content and notes.txt stays where it was.
    QCOMPARE(late.message(), takenName);
    QCOMPARE(box.read(QStringLiteral("vault/Late.txt")), QByteArray("late"));
    QCOMPARE(box.read(QStringLiteral("vault/notes.txt")), QByteArray("lower"));
}

void TestFileService::deleteItems()
{
    Sandbox box;
    box.write(QStringLiteral("vault/a.txt"));
    box.write(QStringLiteral("vault/folder/inner/deep.txt"));
    box.write(QStringLiteral("outside/kept.txt"));
    box.link(QStringLiteral("outside"), QStringLiteral("vault/door"));
    const FileService service(box.root());

    // The third item is the root: nothing at all is removed.
    const auto before = box.snapshot();
    // Every item is checked before any is removed, so the root in third place stops the first two
    // as well.
    const QList<QUrl> withRoot{box.url(QStringLiteral("vault/a.txt")), box.url(QStringLiteral("vault/folder")), box.root()};
    QCOMPARE(finish(service.deleteItems(withRoot)).vaultCode(), std::optional(VaultError::Code::outsideVault));
    QCOMPARE(box.snapshot(), before);

    const QList<QUrl> items{box.url(QStringLiteral("vault/a.txt")), box.url(QStringLiteral("vault/folder")),
                            box.url(QStringLiteral("vault/door"))};
    QVERIFY(finish(service.deleteItems(items)).succeeded());
    // The vault is empty afterwards, the link included.
    QCOMPARE(box.names(QStringLiteral("vault")), QStringList());
    // The link went, not what it pointed to.
    QVERIFY(box.exists(QStringLiteral("outside/kept.txt")));

    // The first failure ends the deletion; earlier items stay removed.
    box.write(QStringLiteral("vault/first.txt"));
    box.write(QStringLiteral("vault/last.txt"));
    // The missing item in the middle fails after first.txt is already gone, and last.txt is never
    // reached.
    const QList<QUrl> failing{box.url(QStringLiteral("vault/first.txt")), box.url(QStringLiteral("vault/missing")),
                              box.url(QStringLiteral("vault/last.txt"))};
    const auto failed = finish(service.deleteItems(failing));
    // The failure carries the system's own message.
    QCOMPARE(failed.message(), QStringLiteral("No such file or directory"));
    QVERIFY(!box.exists(QStringLiteral("vault/first.txt")));
    QVERIFY(box.exists(QStringLiteral("vault/last.txt")));
}

void TestFileService::guardOnEveryOperation_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("path");
    const QStringList operations{"contents", "search", "createFolder", "rename", "delete", "duplicate",
                                 "copy source", "move source", "copy destination", "move destination",
                                 "import destination", "export source"};
    // There are three ways out: a sibling whose name begins with the vault's, a path through the
    // outward link, and a ".." path that climbs out of sub.
    const QStringList outside{"vault-x/item", "vault/door/item", "vault/sub/../../outside/item"};
    for (const QString &operation : operations)
        for (const QString &path : outside)
            QTest::addRow("%s: %s", qPrintable(operation), qPrintable(path)) << operation << path;
    // Where an item strictly inside is needed, the root itself is outside; an
    // export may not go into the vault, the root included.
    for (const char *operation : {"rename", "delete", "duplicate", "copy source", "move source", "export source",
                                     "export destination"})
        QTest::addRow("%s: the root", operation) << QString::fromLatin1(operation) << "vault";
    // An export may not target a folder inside the vault, even one that is not the root.
    QTest::addRow("export destination: a vault folder") << "export destination" << "vault/sub";
}

void TestFileService::guardOnEveryOperation()
{
    QFETCH(QString, operation);
    QFETCH(QString, path);
    Sandbox box;
    box.write(QStringLiteral("vault/sub/file.txt"));
    box.write(QStringLiteral("vault-x/item/inner.txt"));
    box.write(QStringLiteral("outside/item/inner.txt"));
    box.link(QStringLiteral("outside"), QStringLiteral("vault/door"));
    const QUrl target = box.url(path);
    const QUrl inside = box.url(QStringLiteral("vault/sub/file.txt"));
    const QUrl insideFolder = box.url(QStringLiteral("vault/sub"));
    const QUrl outsideFolder = box.url(QStringLiteral("outside"));
    const FileService service(box.root());
    const auto progress = OperationProgress::create();
    int questions = 0;
    // Answers replace and remember, so any question that got through would let a transfer
    // overwrite. The count must stay 0, which proves each refusal comes before any conflict is
    // asked about.
    const FileService::ConflictPresenter ask = [&questions](QString) -> QCoro::Task<ConflictDecision> {
        ++questions;
        co_return ConflictDecision{ConflictResolution::replace, true};
    };
    using Direction = FileService::Direction;
    // Taken before the call so the snapshot check below proves nothing on disk changed.
    const auto before = box.snapshot();

    std::optional<VaultError::Code> code;
    if (operation == QLatin1String("contents"))
        code = finish(service.contents(target)).vaultCode();
    else if (operation == QLatin1String("search"))
        code = finish(service.search(QStringLiteral("i"), target, true, 10)).vaultCode();
    else if (operation == QLatin1String("createFolder"))
        code = finish(service.createFolder(QStringLiteral("new"), target)).vaultCode();
    else if (operation == QLatin1String("rename"))
        code = finish(service.rename(target, QStringLiteral("renamed"))).vaultCode();
    else if (operation == QLatin1String("delete"))
        code = finish(service.deleteItems({target})).vaultCode();
    else if (operation == QLatin1String("duplicate"))
        code = finish(service.duplicate({target}, progress)).vaultCode();
    else if (operation == QLatin1String("copy source"))
        code = finish(service.transfer({target}, insideFolder, TransferMode::copy, Direction::internalTransfer, progress, ask)).vaultCode();
    else if (operation == QLatin1String("move source"))
        code = finish(service.transfer({target}, insideFolder, TransferMode::move, Direction::internalTransfer, progress, ask)).vaultCode();
    else if (operation == QLatin1String("copy destination"))
        code = finish(service.transfer({inside}, target, TransferMode::copy, Direction::internalTransfer, progress, ask)).vaultCode();
    else if (operation == QLatin1String("move destination"))
        code = finish(service.transfer({inside}, target, TransferMode::move, Direction::internalTransfer, progress, ask)).vaultCode();
    else if (operation == QLatin1String("import destination"))
        code = finish(service.transfer({box.url(QStringLiteral("outside/item"))}, target, TransferMode::copy, Direction::importing, progress, ask)).vaultCode();
    else if (operation == QLatin1String("export source"))
        code = finish(service.transfer({target}, outsideFolder, TransferMode::copy, Direction::exporting, progress, ask)).vaultCode();
    else if (operation == QLatin1String("export destination"))
        code = finish(service.transfer({inside}, target, TransferMode::copy, Direction::exporting, progress, ask)).vaultCode();
    else
        QFAIL("unknown operation");

    // Every operation and path must be refused with outsideVault, whichever side of a transfer the
    // path is on.
    QCOMPARE(code, std::optional(VaultError::Code::outsideVault));
    QCOMPARE(box.snapshot(), before);
    QCOMPARE(questions, 0);
}

QTEST_GUILESS_MAIN(TestFileService)
#include "tst_FileService.moc"
