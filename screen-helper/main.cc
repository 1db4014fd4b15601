/*
 * Hands the arguments to entry::run and returns its exit status.
 */
#include "screen-helper/entry/entry.h"

int main(int argc, char** argv) { return entry::run(argc, argv); }
