// mailbox_holder <segment> <size> [message]
// Creates the segment through the mailbox helper, writes the message into it
// when one is given, prints "ready" and holds the segment until its standard
// input closes. Prints "refused" and exits 3 when the segment cannot be created.
#include <cstdio>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "common/mailbox.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3)
        return 2;
    kv::Mailbox mailbox(arguments.at(1));
    if (!mailbox.create(arguments.at(2).toInt())) {
        std::printf("refused %d\n", static_cast<int>(mailbox.error()));
        return 3;
    }
    if (arguments.size() > 3 && !mailbox.writeMessage(arguments.at(3).toLocal8Bit()))
        return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) { }
    return 0;
}
