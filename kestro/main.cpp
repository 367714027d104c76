/*
 * Passes the command line to kestro::run, whose result becomes the exit status.
 */
#include "kestro/kestro.h"

int main(int argc, char** argv) { return kestro::run(argc, argv); }
