// The applet list: name, entry function and install directory code, in strcmp
// order of the names. Everything the dispatch needs is generated from it.
#pragma once

#include <array>

// Install directory codes: 0 root, 1 /bin, 2 /sbin, 3 /usr/bin, 4 /usr/sbin.
#define ZV_APPLET_LIST(X)              \
    X("[", test_main, 3)               \
    X("[[", test_main, 3)              \
    X("arp", arp_main, 2)              \
    X("ash", ash_main, 1)              \
    X("cat", cat_main, 1)              \
    X("chmod", chmod_main, 1)          \
    X("chown", chown_main, 1)          \
    X("cp", cp_main, 1)                \
    X("date", date_main, 1)            \
    X("df", df_main, 1)                \
    X("echo", echo_main, 1)            \
    X("fdisk", fdisk_main, 2)          \
    X("ftpget", ftpget_main, 3)        \
    X("ftpput", ftpget_main, 3)        \
    X("halt", halt_main, 2)            \
    X("ifconfig", ifconfig_main, 2)    \
    X("init", init_main, 2)            \
    X("insmod", insmod_main, 2)        \
    X("kill", kill_main, 1)            \
    X("killall", kill_main, 3)         \
    X("linuxrc", init_main, 0)         \
    X("ln", ln_main, 1)                \
    X("ls", ls_main, 1)                \
    X("mkdir", mkdir_main, 1)          \
    X("mknod", mknod_main, 1)          \
    X("mount", mount_main, 1)          \
    X("mv", mv_main, 1)                \
    X("netstat", netstat_main, 1)      \
    X("ping", ping_main, 1)            \
    X("ping6", ping6_main, 1)          \
    X("poweroff", halt_main, 2)        \
    X("ps", ps_main, 1)                \
    X("reboot", halt_main, 2)          \
    X("rm", rm_main, 1)                \
    X("route", route_main, 2)          \
    X("sh", ash_main, 1)               \
    X("sleep", sleep_main, 1)          \
    X("smuxctl", smuxctl_main, 2)      \
    X("test", test_main, 3)            \
    X("top", top_main, 3)              \
    X("traceroute", traceroute_main, 3) \
    X("traceroute6", traceroute6_main, 1) \
    X("umount", umount_main, 1)        \
    X("vconfig", vconfig_main, 2)      \
    X("wget", wget_main, 3)            \
    X("zcip", zcip_main, 2)

#define ZV_COUNT_APPLET(name, entry, dir) +1
enum { ZV_NUM_APPLETS = 0 ZV_APPLET_LIST(ZV_COUNT_APPLET) };
#undef ZV_COUNT_APPLET

// Entry functions, each defined in its applet's own file.
int arp_main(int argc, char **argv);
int ash_main(int argc, char **argv);
int cat_main(int argc, char **argv);
int chmod_main(int argc, char **argv);
int chown_main(int argc, char **argv);
int cp_main(int argc, char **argv);
int date_main(int argc, char **argv);
int df_main(int argc, char **argv);
int echo_main(int argc, char **argv);
int fdisk_main(int argc, char **argv);
int ftpget_main(int argc, char **argv);
int halt_main(int argc, char **argv);
int ifconfig_main(int argc, char **argv);
int init_main(int argc, char **argv);
int insmod_main(int argc, char **argv);
int kill_main(int argc, char **argv);
int ln_main(int argc, char **argv);
int ls_main(int argc, char **argv);
int mkdir_main(int argc, char **argv);
int mknod_main(int argc, char **argv);
int mount_main(int argc, char **argv);
int mv_main(int argc, char **argv);
int netstat_main(int argc, char **argv);
int ping_main(int argc, char **argv);
int ping6_main(int argc, char **argv);
int ps_main(int argc, char **argv);
int rm_main(int argc, char **argv);
int route_main(int argc, char **argv);
int sleep_main(int argc, char **argv);
int smuxctl_main(int argc, char **argv);
int test_main(int argc, char **argv);
int top_main(int argc, char **argv);
int traceroute_main(int argc, char **argv);
int traceroute6_main(int argc, char **argv);
int umount_main(int argc, char **argv);
int vconfig_main(int argc, char **argv);
int wget_main(int argc, char **argv);
int zcip_main(int argc, char **argv);

// Table columns (see applet_table.cpp).
extern const char applet_name_pool[];
extern const std::array<unsigned short, ZV_NUM_APPLETS> applet_name_index;
extern int (*const applet_entry_table[ZV_NUM_APPLETS])(int, char **);
extern const std::array<unsigned char, (ZV_NUM_APPLETS + 1) / 2> applet_dir_codes;
extern const char *const install_dirs[5];
static inline const char *applet_name_at(int index) { return applet_name_pool + applet_name_index[index]; }
static inline unsigned applet_dir_code_at(int index)
{
    return (applet_dir_codes[index / 2] >> ((index & 1) * 4)) & 0xF;
}
