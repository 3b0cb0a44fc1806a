// vconfig: creates, removes and tunes 802.1Q VLAN interfaces through the
// kernel's VLAN ioctl, including the gateway kernel's nfmark_to_priority.
#include "netconfig.h"

#include "applets.h"
#include "libzv.h"

#include <fcntl.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>

namespace {

// The gateway kernel's extra command: packets' netfilter mark to priority.
enum { NFMARK_TO_PRIORITY_CMD = 10 };

// argc must equal the real argument count exactly. The handlers rely on that when they read
// argv[3] and argv[4] without another check.
struct vlan_command {
    const char *name;
    uint8_t argc; // the applet name included
    uint8_t code;
};

// For example, "vconfig add eth0 5" has argc 4, so "add" is listed with 4.
const vlan_command commands[] = {
    {"add", 4, ADD_VLAN_CMD},
    {"rem", 3, DEL_VLAN_CMD},
    {"set_ingress_map", 5, SET_VLAN_INGRESS_PRIORITY_CMD},
    {"set_egress_map", 5, SET_VLAN_EGRESS_PRIORITY_CMD},
    {"set_name_type", 3, SET_VLAN_NAME_TYPE_CMD},
    {"set_flag", 5, SET_VLAN_FLAG_CMD},
    {"nfmark_to_priority", 4, NFMARK_TO_PRIORITY_CMD},
};

// The index of a name is the value sent to the kernel, so the order must not change:
// "DEV_PLUS_VID" is sent as 1.
const char *const name_types[] = {
    "VLAN_PLUS_VID", "DEV_PLUS_VID", "VLAN_PLUS_VID_NO_PAD", "DEV_PLUS_VID_NO_PAD",
};

}  // namespace

void vconfig_build_request(int argc, char **argv, struct vlan_ioctl_args *req)
{
    // Clears unused fields and padding too, since the kernel is handed the whole structure.
    memset(req, 0, sizeof(*req));
    if (argc < 3)
        zv_show_usage();
    const vlan_command *cmd = nullptr;
    for (const vlan_command &c : commands)
        if (strcasecmp(c.name, argv[1]) == 0)
            cmd = &c;
    if (!cmd || argc != cmd->argc)
        zv_show_usage();
    req->cmd = cmd->code;

    // This command names no device: argv[2] is the naming scheme, so device1 stays empty and the
    // function returns before the copy below.
    if (cmd->code == SET_VLAN_NAME_TYPE_CMD) {
        unsigned i = 0;
        while (i < sizeof(name_types) / sizeof(name_types[0]) && strcasecmp(name_types[i], argv[2]) != 0)
            i++;
        if (i == sizeof(name_types) / sizeof(name_types[0]))
            zv_show_usage();
        req->u.name_type = i;
        return;
    }

    // IFNAMSIZ counts the terminating NUL, so 15 characters pass and 16 are refused. This bound is
    // what keeps the strcpy inside device1.
    if (strlen(argv[2]) >= IFNAMSIZ)
        zv_error_msg_and_die("if_name >= %d chars", IFNAMSIZ);
    strcpy(req->device1, argv[2]);
    // "rem" has no case because the device name is all it needs.
    switch (cmd->code) {
    case ADD_VLAN_CMD:
        req->u.VID = (int)xatoul_range(argv[3], 0, 4095);
        break;
    case SET_VLAN_INGRESS_PRIORITY_CMD:
    case SET_VLAN_EGRESS_PRIORITY_CMD:
        req->u.skb_priority = (unsigned)xatoul(argv[3]);
        req->vlan_qos = (short)xatoul_range(argv[4], 0, 7);
        break;
    case SET_VLAN_FLAG_CMD:
        req->u.flag = (unsigned)xatoul_range(argv[3], 0, 1);
        req->vlan_qos = (short)xatoul_range(argv[4], 0, 7);
        break;
    case NFMARK_TO_PRIORITY_CMD:
        req->u.flag = (unsigned)xatoul_range(argv[3], 0, 29);
        break;
    }
}

int vconfig_main(int argc, char **argv)
{
    // Repeated from the request builder so that a bare "vconfig" prints the usage text even where
    // the /proc file cannot be opened.
    if (argc < 3)
        zv_show_usage();
    // Without VLAN support in the kernel there is nothing to talk to.
    xopen("/proc/net/vlan/config", O_RDONLY);
    struct vlan_ioctl_args req;
    vconfig_build_request(argc, argv, &req);
    int fd = xsocket(AF_INET, SOCK_STREAM, 0);
    ioctl_or_perror_and_die(fd, SIOCSIFVLAN, &req, "ioctl error for %s", argv[1]);
    return 0;
}
