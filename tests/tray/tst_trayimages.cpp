#include <QImageReader>
#include <QtTest>

// The dialogs load their images from the compiled-in resources; a program or
// test linking kv_tray_core must find every one of them.
class TestTrayImages : public QObject
{
    Q_OBJECT

private slots:
    void imagesAreCompiledIn_data()
    {
        QTest::addColumn<QString>("path");
        for (const char *name : { "favicon.png", "background.png", "settings.png", "bgloader.png", "loader.gif" })
            QTest::newRow(name) << QStringLiteral(":/images/") + QLatin1String(name);
    }

    void imagesAreCompiledIn()
    {
        QFETCH(QString, path);
        QImageReader reader(path);
        QVERIFY2(reader.canRead(), qPrintable(path + QStringLiteral(": ") + reader.errorString()));
        QVERIFY(!reader.read().isNull());
    }
};

QTEST_MAIN(TestTrayImages)
#include "tst_trayimages.moc"
