// Program entry: everything happens in run_entry (app/entry.h).
#include "app/entry.h"

int main(int argc, char** argv) { return norvix::run_entry(argc, argv); }
