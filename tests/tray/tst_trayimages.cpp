/*
 * Checks that every image the windows and dialogs use can be read from the compiled-in ":/images/"
 * resources, with one data row for each file name. Each row opens the resource path with
 * QImageReader and requires both that it can be read and that decoding gives a non-null image.
 */
#include <QImageReader>
#include <QTest>

// The windows and dialogs load their images from the compiled-in resources; a program or
// test linking kv_tray_core must find every one of them.
class TestTrayImages : public QObject
{
    Q_OBJECT

private slots:
    void imagesAreCompiledIn_data()
    {
        QTest::addColumn<QString>("path");
        // The names are separated by single spaces; each new image the windows load needs its name
        // added here.
        const QString names =
            QStringLiteral("favicon.png background.png settings.png bgloader.png loader.gif sync.png noSync.png "
                           "expandall.png collapseall.png mark.png delete.png select.png broom.png refresh.png "
                           "new_messages.png old_messages.png inet.png download.png icon_new.png filter_plus.png "
                           "filter_minus.png about.png lock.png unlock.png property.png book.png alarm.png markup.png "
                           "user.png pause.png start.png changeUser.png popup.png cookies.png nocookies.png min.png "
                           "max.png messagebg.png error.png arrowup.png arrowdown.png block.png plus.png restore.png");
        for (const QString &name : names.split(QLatin1Char(' ')))
            QTest::newRow(qPrintable(name)) << QStringLiteral(":/images/") + name;
    }

    void imagesAreCompiledIn()
    {
        QFETCH(QString, path);
        QImageReader reader(path);
        // canRead fails when the resource is absent or its format has no reader; the message names
        // the path and the reader's error.
        QVERIFY2(reader.canRead(), qPrintable(path + QStringLiteral(": ") + reader.errorString()));
        QVERIFY(!reader.read().isNull());
    }
};

QTEST_MAIN(TestTrayImages)
#include "tst_trayimages.moc"
