// vokra-app: the desktop application.
#include "app/lib/run.h"

int main(int argc, char** argv) { return lib::run(argc, argv); }
