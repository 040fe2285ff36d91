#include <QApplication>
#include <QStringList>

#include "common/processservices.h"
#include "scanner/pageloadchild.h"

int main(int argc, char *argv[])
{
    kv::setServiceBuild(kv::ServiceBuild::Scanner);
    // The mode word is compared exactly; anything unknown ends at once.
    if (argc < 2 || qstrcmp(argv[1], "scn") != 0)
        return 0;

    QApplication app(argc, argv); // web pages need a GUI application object, never shown
    return kv::scanner::runPageLoader(app.arguments().mid(2));
}
