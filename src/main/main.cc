/*
 * Passes the command line to RunMain, whose result becomes the exit status.
 */
#include "main/entry.h"

int main(int argc, char** argv) { return ruvo::entry::RunMain(argc, argv); }
