/*
 * Hands argv to entry::RunProcess and returns its exit code.
 */
#include "entry/entry.h"

int main(int argc, char** argv)
{
    return entry::RunProcess(argc, argv);
}
