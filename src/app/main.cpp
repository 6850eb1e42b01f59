// Program entry: everything happens in run_entry (app/entry.h). The window's
// front end comes from its module, loaded only when the window opens.
#include "app/entry.h"
#include "app/window_module.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: the libraries the window module brings keep their thread
// data in dynamically allocated TLS, which the leak checker's tracking of
// __tls_get_addr misreads with this C library (it crashes at exit). Leave that
// tracking off; the variable ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) { return norvix::run_entry(argc, argv, norvix::run_window_module); }
