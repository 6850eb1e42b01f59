// Program entry: everything happens in run_entry (app/entry.h).
#include "app/entry.h"
#include "shell/gui.h"

int main(int argc, char** argv) { return norvix::run_entry(argc, argv, norvix::run_gui); }
