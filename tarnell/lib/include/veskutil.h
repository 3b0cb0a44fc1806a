/* Utilities of libveskutil: stick port nodes, sleeping, pid files and
 * null-tolerant string helpers. */
#ifndef VESKUTIL_H
#define VESKUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VESK_NODE_MODEM = 0,
    VESK_NODE_PCUI = 1,
    VESK_NODE_VOICE = 2,
    VESK_NODE_NAME_SIZE = 32,
};

/* Writes the tty node name (without "/dev/") of the stick's port of the
 * given kind into name (32 bytes). Returns 0 when there is none. */
int VESK_Get3GUsbStickNode(int kind, char *name);
void __msleep(unsigned int ms);
/* Writes the caller's pid into path. With flag 1 the file is the caller's
 * single-instance lock: it stays open and locked for the life of the
 * process, and the call fails while another process holds it. 0 or -1. */
int create_pid_file(const char *path, int flag);
/* The pid in a pid file; -1 when missing, unreadable or not positive. */
int get_pid(const char *path);
int safe_strcmp(const char *a, const char *b);
char *safe_strcpy(char *dst, const char *src);

#ifdef __cplusplus
}
#endif

#endif
