/*
 * Checks that a new ScannerData starts with zero update time and zero changes, and that each stamp
 * sets timeupdate while only the first marks a first scan.
 */
#include <QTest>

#include "scanner/scannerrecords.h"

using kv::scanner::ScannerData;

class TestScannerRecords : public QObject
{
    Q_OBJECT

private slots:
    void onlyTheFirstStampOfANewPageIsAFirstScan()
    {
        ScannerData page;
        QCOMPARE(page.timeupdate, 0u);
        QCOMPARE(page.changes, 0);
        page.stamp(1000);
        QVERIFY(page.firstScan);
        QCOMPARE(page.timeupdate, 1000u);
        page.stamp(2000);
        QVERIFY(!page.firstScan);
        QCOMPARE(page.timeupdate, 2000u);
    }
};

QTEST_APPLESS_MAIN(TestScannerRecords)
#include "tst_scannerrecords.moc"
