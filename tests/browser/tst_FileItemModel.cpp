/*
 * Checks that FileItemModel, a Qt list model over a file browser, keeps its rows equal to the
 * browser's visible items. Each case builds a BrowserFixture sandbox, attaches the model to the
 * fixture's browser, and then changes the browser or the files on disk. Rows are read back through
 * rowNames. ModelSignals records every change notification, so a case can demand small insert,
 * remove and data-change ranges instead of resets. Where consistency matters at every step,
 * QAbstractItemModelTester watches the model the whole time and reports through QtTest.
 */
#include "BrowserFixture.h"

#include "browser/FileItemModel.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QTest>

using namespace std::chrono_literals;

namespace {
// Reads NameRole from column 0 of each top-level row in row order, so assertions see the rows the
// way a view would, not the browser's own list.
QStringList rowNames(const QAbstractItemModel &model)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row)
        names.append(model.index(row, 0).data(FileItemModel::NameRole).toString());
    return names;
}

// Every signal by which a model tells its views what changed, counted with
// the rows each covered.
struct ModelSignals {
    // The model is the context object of every connection, so all five connections end when the
    // model is destroyed; the lambdas write into this struct through the captured this.
    explicit ModelSignals(QAbstractItemModel *model)
    {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, model,
                         [this](const QModelIndex &, int first, int last) { inserted.append(last - first + 1); });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, model,
                         [this](const QModelIndex &, int first, int last) { removed.append(last - first + 1); });
        QObject::connect(model, &QAbstractItemModel::dataChanged, model, [this](const QModelIndex &top, const QModelIndex &bottom) {
            // Only the span of rows is counted; the columns and roles the signal names are
            // ignored.
            changed.append(bottom.row() - top.row() + 1);
        });
        QObject::connect(model, &QAbstractItemModel::modelReset, model, [this] { ++resets; });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, model, [this] { ++layouts; });
    }
    // One entry per rowsInserted signal, in the order emitted, so {1, 2} means two separate
    // ranges, not one range of three.
    QList<int> inserted;
    QList<int> removed;
    QList<int> changed;
    // Whole-model resets and layout changes carry no range, so they are only counted.
    int resets = 0;
    int layouts = 0;
};
} // namespace

class tst_FileItemModel : public QObject
{
    Q_OBJECT

private slots:
    void followsTheBrowserThroughItsLife();
    void rowsCarryTheItemsValues();
    void oneChangedFileChangesOneRow_data();
    void oneChangedFileChangesOneRow();
    void newSortOrderMovesRowsWithTheirIndexes();
    void insertsInSeveralPlacesAnswerConsistently();
};

// Files arriving between others make several inserted ranges in one change:
// while they are announced, and after, every row answers with its item.
void tst_FileItemModel::insertsInSeveralPlacesAnswerConsistently()
{
    BrowserFixture f;
    for (const char *name : {"b.txt", "d.txt", "f.txt", "h.txt"})
        f.sandbox.write(QStringLiteral("vault/") + QLatin1String(name));
    FileItemModel model(f.browser.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ModelSignals changes(&model);
    f.list();
    // The first listing gives plain name order; every later insert must fit into these four rows.
    QCOMPARE(rowNames(model), (QStringList{"b.txt", "d.txt", "f.txt", "h.txt"}));
    QStringList seen;
    // Connected only after the first listing, so seen holds just the second listing's names. It
    // reads the model inside the signal, when each newly announced row must already answer with
    // its own item.
    connect(&model, &QAbstractItemModel::rowsInserted, &model, [&](const QModelIndex &, int first, int last) {
        for (int row = first; row <= last; ++row)
            seen.append(model.index(row, 0).data(FileItemModel::NameRole).toString());
    });
    for (const char *name : {"a.txt", "c1.txt", "c2.txt", "e.txt", "i.txt"})
        f.sandbox.write(QStringLiteral("vault/") + QLatin1String(name));
    // Drops the first listing's insert signals so only this listing's ranges are compared.
    changes.inserted.clear();
    f.list();
    // Against b, d, f, h the five new names fall into four gaps: a before b, c1 and c2 together
    // before d, e before f, and i after h, giving ranges of 1, 2, 1 and 1.
    QCOMPARE(changes.inserted, (QList<int>{1, 2, 1, 1}));
    QCOMPARE(changes.resets, 0);
    QCOMPARE(seen, (QStringList{"a.txt", "c1.txt", "c2.txt", "e.txt", "i.txt"}));
    QCOMPARE(rowNames(model), (QStringList{"a.txt", "b.txt", "c1.txt", "c2.txt", "d.txt", "e.txt", "f.txt", "h.txt", "i.txt"}));
    // Row 8 is the last of nine; the model's direct item accessor must agree with what the roles
    // returned.
    QCOMPARE(model.item(8).name, QStringLiteral("i.txt"));
}

// The model checker watches every signal and answer of the model while the
// browser lists, changes, sorts, shows hidden items, searches, changes folder
// and closes; after each step the rows are the browser's visible items.
void tst_FileItemModel::followsTheBrowserThroughItsLife()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/b.txt"), "bb");
    f.sandbox.write(QStringLiteral("vault/a.txt"), "a");
    f.sandbox.write(QStringLiteral("vault/.hidden"));
    f.sandbox.write(QStringLiteral("vault/sub/inner report.txt"));
    FileItemModel model(f.browser.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // settle lets pending browser work finish before each comparison, so a step is judged only
    // after it has landed.
    auto check = [&] {
        f.settle();
        QCOMPARE(rowNames(model), f.visibleNames());
    };

    f.list();
    check();
    // The folder comes before the files, and .hidden is absent while hidden items are not shown.
    QCOMPARE(rowNames(model), (QStringList{"sub", "a.txt", "b.txt"}));
    f.sandbox.write(QStringLiteral("vault/c report.txt"));
    QVERIFY(QFile::remove(f.sandbox.path(QStringLiteral("vault/a.txt"))));
    f.list();
    check();
    // Sorting by size in reverse must reorder the rows without leaving the browser's order.
    f.browser->setSortOrder({{FileItemComparator::Key::sortSize, FileItemComparator::Order::reverse}});
    check();
    f.browser->setShowHidden(true);
    check();
    f.browser->setSearchText(QStringLiteral("report"));
    // Advancing the fixture clock by the search delay starts the delayed search without real
    // waiting; QTRY then waits for its results.
    f.clock.advance(FileBrowserManager::searchDelay);
    QTRY_VERIFY(f.browser->searchResults());
    check();
    // Only the two names that contain "report" remain: "c report.txt" at the top and "inner
    // report.txt" inside sub.
    QCOMPARE(model.rowCount(), 2);
    f.browser->setSearchText(QString());
    check();
    f.browser->navigate(f.url(QStringLiteral("sub")));
    check();
    QCOMPARE(rowNames(model), QStringList{"inner report.txt"});
    // After the browser closes, the model must answer with no rows at all.
    f.browser->closeNow();
    check();
    QCOMPARE(model.rowCount(), 0);
}

void tst_FileItemModel::rowsCarryTheItemsValues()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/notes.txt"), "12345");
    f.sandbox.folder(QStringLiteral("vault/folder"));
    f.list();
    FileItemModel model(f.browser.get());
    QCOMPARE(model.rowCount(), 2);
    // The folder sorts before the file, so row 0 is "folder" and row 1 is "notes.txt".
    const QModelIndex folder = model.index(0, 0);
    const QModelIndex file = model.index(1, 0);
    const FileItem item = *f.item(QStringLiteral("notes.txt"));
    // data() with no role uses the display role, which gives the name.
    QCOMPARE(file.data().toString(), QStringLiteral("notes.txt"));
    QCOMPARE(file.data(FileItemModel::UrlRole).toUrl(), item.url);
    // Five bytes were written, so SizeRole reads 5.
    QCOMPARE(file.data(FileItemModel::SizeRole).toLongLong(), 5);
    QCOMPARE(file.data(FileItemModel::KindRole).toString(), item.kindDescription());
    QCOMPARE(file.data(FileItemModel::ModifiedRole).toDateTime(), item.modified);
    QCOMPARE(file.data(FileItemModel::IsDirectoryRole).toBool(), false);
    QCOMPARE(file.data(FileItemModel::ItemRole).value<FileItem>(), item);
    QCOMPARE(folder.data(FileItemModel::IsPlainFolderRole).toBool(), true);
    // A folder's sort size reads -1, apart from any file size.
    QCOMPARE(folder.data(FileItemModel::SortSizeRole).toLongLong(), -1);
    // roleNames exposes KindRole under the name "kind" for views that look roles up by name.
    QVERIFY(model.roleNames().value(FileItemModel::KindRole) == "kind");
}

void tst_FileItemModel::oneChangedFileChangesOneRow_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QList<int>>("inserted");
    QTest::addColumn<QList<int>>("removed");
    QTest::addColumn<QList<int>>("changed");
    // Each list holds one entry per signal with its row count. A rename shows up as one removal
    // and one insertion, and a grown file as a data change on its single row.
    QTest::newRow("a file grows") << "grow" << QList<int>{} << QList<int>{} << QList<int>{1};
    QTest::newRow("a file is added") << "add" << QList<int>{1} << QList<int>{} << QList<int>{};
    QTest::newRow("a file is removed") << "remove" << QList<int>{} << QList<int>{1} << QList<int>{};
    QTest::newRow("a file is renamed") << "rename" << QList<int>{1} << QList<int>{1} << QList<int>{};
}

void tst_FileItemModel::oneChangedFileChangesOneRow()
{
    QFETCH(QString, change);
    QFETCH(QList<int>, inserted);
    QFETCH(QList<int>, removed);
    QFETCH(QList<int>, changed);

    BrowserFixture f;
    // With ten thousand rows, a reset or a change over the whole range would show up as wrong
    // counts instead of the single-row entries expected.
    constexpr int count = 10000;
    const QString folder = f.sandbox.folder(QStringLiteral("vault/Many"));
    for (int i = 0; i < count; ++i) {
        // Opening with WriteOnly creates each empty file; nothing is written to it.
        QFile file(folder + QStringLiteral("/file %1.txt").arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    f.browser->navigate(f.url(QStringLiteral("Many")));
    f.settle();
    FileItemModel model(f.browser.get());
    QCOMPARE(model.rowCount(), count);
    // Connected after the first listing, so only the signals caused by the one change are
    // recorded.
    ModelSignals seen(&model);

    // target is used by the remove and rename branches; the grow and add branches write through
    // the sandbox by relative path.
    const QString target = folder + QStringLiteral("/file 5000.txt");
    if (change == QLatin1String("grow")) {
        f.sandbox.write(QStringLiteral("vault/Many/file 5000.txt"), "now with content");
    } else if (change == QLatin1String("add")) {
        f.sandbox.write(QStringLiteral("vault/Many/file 5000 new.txt"));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(target));
    } else {
        QVERIFY(QFile::rename(target, folder + QStringLiteral("/renamed.txt")));
    }
    f.list();
    f.settle();
    QCOMPARE(seen.inserted, inserted);
    QCOMPARE(seen.removed, removed);
    QCOMPARE(seen.changed, changed);
    // Neither a reset nor a layout change may stand in for the small updates expected.
    QCOMPARE(seen.resets, 0);
    QCOMPARE(seen.layouts, 0);
    // After the small updates the rows must still match the browser exactly.
    QCOMPARE(rowNames(model), f.visibleNames());
}

void tst_FileItemModel::newSortOrderMovesRowsWithTheirIndexes()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/small.txt"), "1");
    f.sandbox.write(QStringLiteral("vault/large.txt"), "1234567");
    f.sandbox.write(QStringLiteral("vault/middle.txt"), "123");
    f.list();
    FileItemModel model(f.browser.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ModelSignals seen(&model);
    // Before the new sort, the rows are in name order: large, middle, small.
    QCOMPARE(rowNames(model), (QStringList{"large.txt", "middle.txt", "small.txt"}));
    // A persistent index must follow its row when the rows move, and it starts on "small.txt" at
    // row 2.
    const QPersistentModelIndex small = model.index(2, 0);

    f.browser->setSortOrder({{FileItemComparator::Key::sortSize, FileItemComparator::Order::forward}});
    QCOMPARE(rowNames(model), (QStringList{"small.txt", "middle.txt", "large.txt"}));
    // Forward size order puts the one-byte file first, so the persistent index now points at row
    // 0.
    QCOMPARE(small.row(), 0);
    QCOMPARE(small.data().toString(), QStringLiteral("small.txt"));
    // A re-sort must be one layoutChanged signal, with no reset, insert, remove or data change
    // beside it.
    QCOMPARE(seen.layouts, 1);
    QCOMPARE(seen.resets + seen.inserted.size() + seen.removed.size() + seen.changed.size(), 0);
}

QTEST_GUILESS_MAIN(tst_FileItemModel)
#include "tst_FileItemModel.moc"
