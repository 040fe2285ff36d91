/*
 * Hands the command line to runSelection, whose result becomes the process's exit code.
 */
#include "markup/selectionmain.h"

int main(int argc, char *argv[])
{
    return kv::selection::runSelection(argc, argv);
}
