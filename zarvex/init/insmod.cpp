// insmod: loads a kernel module file with its parameters.
#include "applets.h"
#include "libzv.h"
#include "platform.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// Reads a whole module image into memory, joins the remaining arguments into one option string and
// hands both to the init_module system call. A refusal ends the program with a message whose
// reason comes from load_failure_reason.
static const char *load_failure_reason(int err)
{
    switch (err) {
    case ENOENT:
        return "unknown symbol in module";
    case ESRCH:
        return "module has wrong symbol version";
    case ENOEXEC:
        return "invalid module format";
    case EINVAL:
        return "invalid parameters";
    }
    // Errors without a wording of their own for modules keep the system's general text.
    return strerror(err);
}

int insmod_main(int argc, char **argv)
{
    if (argc < 2)
        zv_show_usage();
    const char *path = argv[1];
    char *options = module_option_text(argv + 2);
    size_t size = INT_MAX;
    char *image = xmalloc_open_read_close(path, &size);
    if (syscall(SYS_init_module, image, (unsigned long)size, options) != 0)
        zv_error_msg_and_die("cannot insert '%s': %s", path, load_failure_reason(errno));
    return 0;
}
