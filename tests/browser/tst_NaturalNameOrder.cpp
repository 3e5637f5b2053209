/*
 * Checks that NaturalNameOrder ranks names the way a person reads them: digit runs by value, case
 * ignored, a plain letter before its accented form, and a shorter name before one it begins. It
 * also checks that sort() breaks ties between names the collation holds equal by the item's URL
 * path, so the result does not depend on the input order. A descending sort must be the exact
 * reverse of an ascending one, and a 12000-item sort must agree with compare() for every
 * neighbouring pair.
 */
#include "BrowserTestSupport.h"
#include "browser/NaturalNameOrder.h"

class TestNaturalNameOrder : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pairs_data();
    void pairs();
    void sortItems();
    void sortManyItems();
};

void TestNaturalNameOrder::pairs_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("numbers by value") << "file2" << "file10";
    QTest::newRow("numbers inside names") << "Report 9 final" << "Report 10 draft";
    QTest::newRow("case ignored") << "apple" << "Banana";
    QTest::newRow("case ignored, other way") << "Apple" << "banana";
    QTest::newRow("accent after plain letter") << "resume" << "résumé";
    QTest::newRow("shorter first") << "Notes" << "Notes 2";
}

void TestNaturalNameOrder::pairs()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    const NaturalNameOrder order;
    // Both argument orders are checked so compare() is antisymmetric; operator() must act as the
    // matching less-than.
    QVERIFY(order.compare(first, second) < 0);
    QVERIFY(order.compare(second, first) > 0);
    QVERIFY(order(first, second));
    QCOMPARE(order.compare(first, first), 0);
}

void TestNaturalNameOrder::sortItems()
{
    // Names the collation holds equal still sort the same way whatever the
    // listing order: by their text, then by their folder.
    auto item = [](const QString &path) {
        FileItem result;
        result.url = QUrl::fromLocalFile(path);
        result.name = QFileInfo(path).fileName();
        return result;
    };
    // "File 10" in /v/b sorts ahead of "file 10" in /v/a: the text tie-break puts the capital
    // first, before the folder is consulted.
    const QList<FileItem> expected{item(QStringLiteral("/v/a/file 1.txt")), item(QStringLiteral("/v/a/file 2.txt")),
                                   item(QStringLiteral("/v/b/File 10.txt")), item(QStringLiteral("/v/a/file 10.txt")),
                                   item(QStringLiteral("/v/b/file 10.txt")), item(QStringLiteral("/v/c/file 10.txt"))};
    const NaturalNameOrder order;
    QList<FileItem> items{expected[4], expected[3], expected[1], expected[5], expected[0], expected[2]};
    order.sort(items);
    QCOMPARE(items, expected);
    QList<FileItem> reversed{expected[2], expected[5], expected[0], expected[1], expected[4], expected[3]};
    // Reversing the descending result must give the ascending list, so folder ties are reversed
    // too.
    order.sort(reversed, Qt::DescendingOrder);
    std::reverse(reversed.begin(), reversed.end());
    QCOMPARE(reversed, expected);
}

void TestNaturalNameOrder::sortManyItems()
{
    // A long list has its keys made on several threads; the order must be
    // the one of the pairwise comparison.
    QList<FileItem> items;
    for (int i = 0; i < 12000; ++i) {
        FileItem item;
        // 7919 shares no factor with 12000, so i*7919 % 12000 visits each number 0..11999 once and
        // all names differ.
        item.name = QStringLiteral("%1 Photo %2.JPG").arg(i % 3 ? QStringLiteral("b") : QStringLiteral("A")).arg(i * 7919 % 12000);
        item.url = QUrl::fromLocalFile(QStringLiteral("/v/%1/").arg(i % 7) + item.name);
        items.append(item);
    }
    const NaturalNameOrder order;
    order.sort(items);
    QCOMPARE(items.size(), 12000);
    for (qsizetype i = 1; i < items.size(); ++i) {
        const int byName = order.compare(items[i - 1].name, items[i].name);
        QVERIFY2(byName < 0 || (byName == 0 && items[i - 1].url.path() < items[i].url.path()),
                 qPrintable(items[i - 1].name + QStringLiteral(" / ") + items[i].name));
    }
    // i = 0 gives prefix "A" and number 0, the smallest name.
    QCOMPARE(items.first().name, QStringLiteral("A Photo 0.JPG"));
}

QTEST_GUILESS_MAIN(TestNaturalNameOrder)
#include "tst_NaturalNameOrder.moc"
