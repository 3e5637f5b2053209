/*
 * Checks the browser's derived values against their definitions. Each change signal must fire
 * exactly when its value changes. The visible, selected and previewable lists must equal a plain
 * recomputation across random folders and random steps. Kind descriptions must compare by code
 * point. DerivedSpies records every signal together with the value read right after it.
 * plainVisible, randomFolder and randomOrder give the reference and the random input, and listed
 * turns a list of items into a finished listing, so a browser can be fed items that are never
 * written to disk.
 */
#include "BrowserFixture.h"

#include "browser/FileItemModel.h"

#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

namespace {

// Same order as the signals in DerivedSpies: the name at each index is the property whose change
// signal sits at that index.
const QStringList derivedSignals{"isSearching", "visibleItems", "selectedItems", "previewableURLs", "breadcrumbs",
                                 "isVaultEmpty"};

// Counts each derived value's change signal.
struct DerivedSpies {
    // The starting value of each property is recorded when the spy is made, so the first signal is
    // compared against the state before the test's input.
    explicit DerivedSpies(FileBrowserManager *browser)
    {
        const std::vector<void (FileBrowserManager::*)()> signalList{
            &FileBrowserManager::isSearchingChanged,     &FileBrowserManager::visibleItemsChanged,
            &FileBrowserManager::selectedItemsChanged,   &FileBrowserManager::previewableURLsChanged,
            &FileBrowserManager::breadcrumbsChanged,     &FileBrowserManager::isVaultEmptyChanged};
        for (size_t i = 0; i < signalList.size(); ++i) {
            const QString name = derivedSignals.at(qsizetype(i));
            // With the browser as context, the connection ends with the browser. Each signal reads
            // the property again, and when the value equals the last one seen, the name is
            // recorded as a signal without a change.
            QObject::connect(browser, signalList[i], browser, [this, name, browser] {
                counts[name] += 1;
                const QVariant now = valueOf(browser, name);
                if (now == last.value(name))
                    unchanged.append(name);
                last.insert(name, now);
            });
            last.insert(name, valueOf(browser, name));
        }
    }
    // Reads the value through the property system by name, so each name in derivedSignals must be
    // a property of the browser.
    static QVariant valueOf(FileBrowserManager *browser, const QString &name)
    {
        return browser->property(name.toLatin1().constData());
    }
    // Holds only the names that fired, so its keys are the list of signals the test compares.
    QMap<QString, int> counts;
    QMap<QString, QVariant> last;
    QStringList unchanged; // signals that came without a change of value
};

// The visible list worked out the plain way, by pairwise comparison.
QList<FileItem> plainVisible(const QList<FileItem> &items, const QList<FileItemComparator> &order, bool showHidden)
{
    // Hidden items are dropped unless shown. The sort goes by each comparator in turn, then by
    // name, then by URL path, so two distinct items never tie. The stable partition afterwards
    // moves plain folders ahead while keeping their sorted order.
    QList<FileItem> result;
    for (const FileItem &item : items)
        if (showHidden || !item.isHidden)
            result.append(item);
    std::stable_sort(result.begin(), result.end(), [&](const FileItem &a, const FileItem &b) {
        for (const FileItemComparator &comparator : order)
            if (const int byKey = comparator.compare(a, b))
                return byKey < 0;
        if (const int byName = FileItemComparator{}.compare(a, b))
            return byName < 0;
        return a.url.path() < b.url.path();
    });
    std::stable_partition(result.begin(), result.end(), [](const FileItem &item) { return item.isPlainFolder(); });
    return result;
}

// Ranks the given items inside a coroutine, the form that the listing function given to
// makeBrowser returns.
QCoro::Task<RankedItems> listed(QList<FileItem> items)
{
    co_return RankedItems::rank(std::move(items));
}

// A folder of random items: names that tie under natural order, differ in
// case, accents and numbers; folders, links, hidden items; sizes, dates and
// kinds that often tie.
QList<FileItem> randomFolder(QRandomGenerator &random, const QString &folder)
{
    static const QStringList pieces{"a", "A", "b", "report", "Report", "\u00e9", "e", "10", "2", "1", " ", "-",
                                    "z", "Zeta", "\U0001F600", "\uFF21"};
    static const QStringList extensions{"", ".txt", ".TXT", ".png", ".pdf", ".unknownext"};
    static const QStringList types{"text/plain", "image/png", "application/pdf"};
    const QMimeDatabase database;
    QList<FileItem> items;
    QSet<QString> names;
    // Up to 39 items, and 0 gives an empty folder; names already drawn are skipped, so a folder
    // may hold fewer.
    const int count = random.bounded(40);
    for (int i = 0; i < count; ++i) {
        // About one name in six starts with a dot, and such items are marked hidden below.
        QString name = random.bounded(6) == 0 ? QStringLiteral(".") : QString();
        for (int p = random.bounded(1, 4); p > 0; --p)
            name += pieces.at(random.bounded(pieces.size()));
        name += extensions.at(random.bounded(extensions.size()));
        if (names.contains(name))
            continue;
        names.insert(name);
        FileItem item;
        item.name = name;
        item.url = QUrl::fromLocalFile(folder + QLatin1Char('/') + name);
        item.isHidden = name.startsWith(QLatin1Char('.'));
        // Of ten values, 0 and 1 make a folder and 2 a link; folders get size 0, and about a
        // quarter of plain files get no content type.
        const int kind = random.bounded(10);
        item.isDirectory = kind < 2;
        item.isSymbolicLink = kind == 2;
        // Four sizes and four seconds of modification time, so sorting by size or date meets many
        // ties that the later keys must break.
        item.size = item.isDirectory ? 0 : QList<qint64>{0, 1, 5, 100}.at(random.bounded(4));
        item.modified = QDateTime::fromSecsSinceEpoch(1700000000 + random.bounded(4), Qt::UTC);
        if (item.isDirectory)
            item.contentType = database.mimeTypeForName(QStringLiteral("inode/directory"));
        else if (item.isSymbolicLink)
            item.contentType = database.mimeTypeForName(QStringLiteral("inode/symlink"));
        else if (random.bounded(4) > 0)
            item.contentType = database.mimeTypeForName(types.at(random.bounded(types.size())));
        items.append(item);
    }
    return items;
}

// One to three comparators, each with one of the first four keys and either direction.
QList<FileItemComparator> randomOrder(QRandomGenerator &random)
{
    QList<FileItemComparator> order;
    for (int i = random.bounded(1, 4); i > 0; --i)
        order.append({FileItemComparator::Key(random.bounded(4)), FileItemComparator::Order(random.bounded(2))});
    return order;
}

QStringList names(const QList<FileItem> &items)
{
    QStringList result;
    for (const FileItem &item : items)
        result.append(item.name);
    return result;
}

} // namespace

class tst_BrowserDerivedValues : public QObject
{
    Q_OBJECT

private slots:
    void signalsFireExactlyWhenValuesChange_data();
    void signalsFireExactlyWhenValuesChange();
    void equalAPlainRecomputation();
    void kindsCompareByCodePoint_data();
    void kindsCompareByCodePoint();
    void kindColumnSortsByCodePoint();
};

void tst_BrowserDerivedValues::signalsFireExactlyWhenValuesChange_data()
{
    // Each row names an input as text, which the test below parses, together with the signals that
    // input must make fire.
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("fired");

    const QStringList none;
    QTest::newRow("same selection") << "select a.txt" << none;
    QTest::newRow("another visible item selected") << "select a.txt, b.txt" << QStringList{"selectedItems"};
    // .hidden is not shown, so a.txt stays the only selected item in the visible list and
    // selectedItems keeps its value.
    QTest::newRow("a hidden item selected") << "select a.txt, .hidden" << none;
    // By size, b.txt with 1 byte comes ahead of a.txt with 3 bytes; the selected item stays the
    // same, so selectedItems does not fire.
    QTest::newRow("new sort order") << "sort by size" << QStringList{"visibleItems", "previewableURLs"};
    QTest::newRow("same sort order") << "sort by name" << none;
    QTest::newRow("hidden items shown") << "show hidden" << QStringList{"visibleItems", "previewableURLs"};
    QTest::newRow("hidden flag set to its value") << "keep hidden" << none;
    // mid(7) leaves a single space, which must count as no search at all.
    QTest::newRow("blank search text") << "search  " << none;
    QTest::newRow("search text") << "search x" << QStringList{"isSearching", "visibleItems", "selectedItems", "previewableURLs"};
    QTest::newRow("listing without a change") << "reload" << none;
    QTest::newRow("listing with a new file") << "add c.txt" << QStringList{"visibleItems", "previewableURLs"};
    // With hidden items not shown, the new file changes no derived value.
    QTest::newRow("listing with a new hidden file") << "add .other" << none;
    QTest::newRow("listing without the selected file") << "remove a.txt"
                                                       << QStringList{"visibleItems", "selectedItems", "previewableURLs"};
    // Only .hidden is left on disk, yet isVaultEmpty must change.
    QTest::newRow("listing with every shown item gone") << "remove all"
                                                        << QStringList{"visibleItems", "selectedItems", "previewableURLs", "isVaultEmpty"};
    QTest::newRow("into a subfolder") << "go sub"
                                      << QStringList{"visibleItems", "selectedItems", "previewableURLs", "breadcrumbs"};
}

// Each input of the derived values against the signals it makes fire: a
// value's signal fires once when the value changed, never otherwise.
void tst_BrowserDerivedValues::signalsFireExactlyWhenValuesChange()
{
    QFETCH(QString, input);
    QFETCH(QStringList, fired);

    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a.txt"), "aaa");
    f.sandbox.write(QStringLiteral("vault/b.txt"), "b");
    f.sandbox.write(QStringLiteral("vault/.hidden"));
    f.sandbox.write(QStringLiteral("vault/sub/inner.txt"));
    f.list();
    // Selected before the spies exist, so the signals of this setup are not counted.
    f.browser->setSelection({f.url(QStringLiteral("a.txt"))});
    QCOMPARE(names(f.browser->selectedItems()), QStringList{"a.txt"});
    DerivedSpies spies(f.browser.get());
    // Values compare as values, so that a signal without a change shows.
    QVERIFY(DerivedSpies::valueOf(f.browser.get(), QStringLiteral("selectedItems"))
            == QVariant::fromValue(f.browser->selectedItems()));

    // The prefix "select " is seven characters; the rest is a list of names separated by a comma
    // and a space.
    if (input.startsWith(QLatin1String("select "))) {
        QSet<QUrl> selection;
        for (const QString &name : input.mid(7).split(QStringLiteral(", ")))
            selection.insert(f.url(name));
        f.browser->setSelection(selection);
    } else if (input == QLatin1String("sort by size")) {
        f.browser->setSortOrder({{FileItemComparator::Key::sortSize, FileItemComparator::Order::forward}});
    } else if (input == QLatin1String("sort by name")) {
        f.browser->setSortOrder({FileItemComparator{}});
    } else if (input == QLatin1String("show hidden") || input == QLatin1String("keep hidden")) {
        f.browser->setShowHidden(input == QLatin1String("show hidden"));
    } else if (input.startsWith(QLatin1String("search "))) {
        f.browser->setSearchText(input.mid(7));
    } else if (input.startsWith(QLatin1String("add "))) {
        f.sandbox.write(QStringLiteral("vault/") + input.mid(4));
        f.list();
    } else if (input == QLatin1String("remove all")) {
        QVERIFY(QFile::remove(f.sandbox.path(QStringLiteral("vault/a.txt"))));
        QVERIFY(QFile::remove(f.sandbox.path(QStringLiteral("vault/b.txt"))));
        QVERIFY(QDir(f.sandbox.path(QStringLiteral("vault/sub"))).removeRecursively());
        f.list();
    } else if (input.startsWith(QLatin1String("remove "))) {
        QVERIFY(QFile::remove(f.sandbox.path(QStringLiteral("vault/") + input.mid(7))));
        f.list();
    } else if (input == QLatin1String("reload")) {
        f.list();
    } else if (input == QLatin1String("go sub")) {
        f.browser->navigate(f.url(QStringLiteral("sub")));
    }
    f.settle();
    // Watcher events of the change may still list the folder: let them end.
    QTest::qWait(int(FileBrowserManager::reloadInterval.count()) + 50);
    f.settle();

    // A value may change more than once (isVaultEmpty is false while a
    // listing runs), but every signal carries a change.
    QCOMPARE(spies.unchanged, QStringList());
    // QMap keys come sorted, so the expected list is sorted too before the two are compared.
    QStringList seen = spies.counts.keys();
    QStringList expected = fired;
    expected.sort();
    QCOMPARE(seen, expected);
}

// On random folders, through random changes of the listing, the sort order,
// the hidden flag and the selection, the browser's derived values equal the
// plain way of working them out, and an item model following the browser row
// by row holds the visible items.
void tst_BrowserDerivedValues::equalAPlainRecomputation()
{
    // One fixture and sandbox serve all 300 seeds; each seed makes its own browser and model and
    // closes the browser at the end.
    BrowserFixture f;
    const QString folder = f.sandbox.root().toLocalFile();
    for (quint32 seed = 1; seed <= 300; ++seed) {
        QRandomGenerator random(seed);
        // Shared with the listing function, so replacing *current changes what the next reload
        // lists without touching the disk.
        auto current = std::make_shared<QList<FileItem>>(randomFolder(random, folder));
        auto browser = f.makeBrowser(f.sandbox.root(), [current](FileService, QUrl, QList<FileItem>) { return listed(*current); });
        FileItemModel model(browser.get());
        QList<FileItemComparator> order{FileItemComparator{}};
        bool showHidden = false;
        QCoro::waitFor(browser->reload());
        for (int step = 0; step < 8; ++step) {
            // Each step takes one of four actions with equal chance: a new sort order, a toggled
            // hidden flag, a new selection or a new listing.
            switch (random.bounded(4)) {
            case 0:
                order = randomOrder(random);
                browser->setSortOrder(order);
                break;
            case 1:
                showHidden = !showHidden;
                browser->setShowHidden(showHidden);
                break;
            case 2: {
                QSet<QUrl> selection;
                for (const FileItem &item : std::as_const(*current))
                    if (random.bounded(3) == 0)
                        selection.insert(item.url);
                // A URL that no item has is always selected as well; the expected selected list is
                // built from the items only, so the check shows that this URL never appears.
                selection.insert(QUrl::fromLocalFile(folder + QStringLiteral("/not listed")));
                browser->setSelection(selection);
                break;
            }
            default: {
                // Some items stay, some change, some go, new ones come.
                QList<FileItem> next = randomFolder(random, folder);
                for (const FileItem &item : std::as_const(*current)) {
                    // Fate 0 keeps an old item as it was, 1 keeps it 7 bytes larger, and 2 and 3
                    // drop it; a kept item is added only when the new random folder has no item
                    // with its URL.
                    const int fate = random.bounded(4);
                    FileItem kept = item;
                    if (fate == 1)
                        kept.size += 7;
                    if (fate < 2 && std::none_of(next.cbegin(), next.cend(), [&](const FileItem &other) { return other.url == item.url; }))
                        next.append(kept);
                }
                *current = next;
                QCoro::waitFor(browser->reload());
                break;
            }
            }
            // The reference is built from the same items, order and hidden flag the browser was
            // last given.
            const QList<FileItem> expected = plainVisible(*current, order, showHidden);
            const QString context = QStringLiteral("seed %1 step %2").arg(seed).arg(step);
            // Names are compared before whole items, so a wrong order and a wrong field, such as a
            // changed size, fail as separate checks.
            QVERIFY2(names(browser->visibleItems()) == names(expected), qPrintable(context));
            QVERIFY2(browser->visibleItems() == expected, qPrintable(context));
            QList<FileItem> selected;
            QList<QUrl> previewable;
            // Selected items follow visible order and hold only URLs in the listing; previewable
            // URLs are those of every visible item that is not a plain folder.
            for (const FileItem &item : expected) {
                if (browser->selection().contains(item.url))
                    selected.append(item);
                if (!item.isPlainFolder())
                    previewable.append(item.url);
            }
            QVERIFY2(browser->selectedItems() == selected, qPrintable(context));
            QVERIFY2(browser->previewableURLs() == previewable, qPrintable(context));
            // The item model must hold the same items row by row after each step.
            QList<FileItem> rows;
            for (int row = 0; row < model.rowCount(); ++row)
                rows.append(model.item(row));
            QVERIFY2(rows == expected, qPrintable(context));
        }
        browser->closeNow();
    }
}

void tst_BrowserDerivedValues::kindsCompareByCodePoint_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // Z is U+005A and a is U+0061, so code point order puts the upper case first.
    QTest::newRow("upper case before lower case") << "Zip archive" << "alias";
    QTest::newRow("shorter first") << "Doc" << "Document";
    // U+1F600 is stored in UTF-16 as a surrogate pair starting at 0xD83D, below 0xFF21, so
    // comparing UTF-16 units would put it first; by code point it comes after.
    QTest::newRow("beyond U+FFFF after U+FF21") << "\uFF21" << "\U0001F600";
    // é is U+00E9, above z at U+007A.
    QTest::newRow("accent after z") << "z" << "\u00e9";
}

void tst_BrowserDerivedValues::kindsCompareByCodePoint()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    // Both directions and an equal pair are tested, so the comparison must be antisymmetric and
    // give zero on equal strings.
    QVERIFY(FileItemComparator::compareCodePoints(first, second) < 0);
    QVERIFY(FileItemComparator::compareCodePoints(second, first) > 0);
    QCOMPARE(FileItemComparator::compareCodePoints(first, first), 0);
}

// "PNG image" before "plain text document": natural order, which ignores
// case, would give the other order.
void tst_BrowserDerivedValues::kindColumnSortsByCodePoint()
{
    // The two first-letter checks make sure the system's MIME data gives the descriptions this
    // case depends on; P (0x50) sorts before p (0x70) by code point.
    const QMimeDatabase database;
    FileItem text;
    text.name = QStringLiteral("a");
    text.url = QUrl::fromLocalFile(QStringLiteral("/v/a"));
    text.contentType = database.mimeTypeForName(QStringLiteral("text/plain"));
    FileItem image = text;
    image.name = QStringLiteral("b");
    image.url = QUrl::fromLocalFile(QStringLiteral("/v/b"));
    image.contentType = database.mimeTypeForName(QStringLiteral("image/png"));
    QVERIFY(image.kindDescription().startsWith(QLatin1Char('P')));
    QVERIFY(text.kindDescription().startsWith(QLatin1Char('p')));
    const QList<FileItemComparator> byKind{{FileItemComparator::Key::kindDescription, FileItemComparator::Order::forward}};
    QVERIFY(byKind.first().compare(image, text) < 0);
    // After ranking, the visible list puts the image b before the text a, the reverse of their
    // name order.
    QCOMPARE(names(RankedItems::rank({text, image}).visible(byKind, false)), (QStringList{"b", "a"}));
}

QTEST_GUILESS_MAIN(tst_BrowserDerivedValues)
#include "tst_BrowserDerivedValues.moc"
