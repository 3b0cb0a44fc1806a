#include "tls_library.h"

#include "libzv.h"
#include "transfer.h"

#include <dlfcn.h>

// The soname of the library the headers belong to, so that each build (host
// or board) names its own. The crypto library comes with it as a dependency,
// and lookups through its handle find the crypto functions as well.
#define ZV_TLS_SONAME "libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION)

namespace {

tls_functions functions;
bool loaded;

[[noreturn]] void load_failed()
{
    xfunc_error_retval = TRANSFER_EXIT_OTHER;
    zv_error_msg_and_die("can't load TLS library: %s", dlerror());
}

template <typename F> void resolve(void *handle, const char *name, F *slot)
{
    void *p = dlsym(handle, name);
    if (!p)
        load_failed();
    *slot = reinterpret_cast<F>(p);
}

} // namespace

const tls_functions &tls_library()
{
    if (loaded)
        return functions;
    void *handle = dlopen(ZV_TLS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        load_failed();
#define ZV_TLS_RESOLVE(name) resolve(handle, #name, &functions.name);
    ZV_TLS_FUNCTIONS(ZV_TLS_RESOLVE)
#undef ZV_TLS_RESOLVE
    loaded = true;
    return functions;
}
