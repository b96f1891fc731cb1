// A shared object that is no worker plugin; with PLUGIN_UNRESOLVED, one that needs a symbol that
// nothing defines, so that it cannot be loaded with RTLD_NOW.
#ifdef PLUGIN_UNRESOLVED
extern "C" int qrixtest_defined_nowhere();
#endif

extern "C" __attribute__((visibility("default"))) int qrixtest_not_a_worker()
{
#ifdef PLUGIN_UNRESOLVED
    return qrixtest_defined_nowhere();
#else
    return 0;
#endif
}
