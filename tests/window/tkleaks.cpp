// Linked into every test program that builds a window: Tcl, Tk and the X libraries keep
// caches for the life of the process, which the leak checker would otherwise report.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtcl8.6.so\nleak:libtk8.6.so\nleak:libfontconfig.so\nleak:libX11.so\n";
}
