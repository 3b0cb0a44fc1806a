// Compiled into the programs of a sanitizer build only. The options hold for
// every process, also those that start without our environment (started by
// init with its own, or in a root where the runtime cannot read
// /proc/self/environ). The programs leave their memory to the end of the
// process on purpose, so leaks at exit are not reported; soak tests watch
// long-running processes for growth instead. ASAN_OPTIONS and UBSAN_OPTIONS
// in the environment come on top of these.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1";
}
