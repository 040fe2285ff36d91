/*
 * Runs the mailbox tool on the arguments after the program name and returns its exit code.
 */
#include <QCoreApplication>
#include <QTextStream>

#include "tools/mailboxtool.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return kv::tools::runMailboxTool(app.arguments().mid(1), out, err);
}
