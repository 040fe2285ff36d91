/*
 * Starts the server by handing the command line to ServerApp::run.
 */
#include "server/web/serverapp.h"

int main(int argc, char *argv[])
{
    return kv::server::ServerApp::run(argc, argv);
}
