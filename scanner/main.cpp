/*
 * Hands the command line to ScannerApp, whose chosen role gives the exit code.
 */
#include "scanner/scannerapp.h"

int main(int argc, char *argv[])
{
    return kv::scanner::ScannerApp::run(argc, argv);
}
