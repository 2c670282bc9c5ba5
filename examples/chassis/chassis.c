/*
 * chassis.c - an example platform module, built against an installed
 * configd (see CMakeLists.txt beside it, or pkg-config --cflags --libs
 * configd-generic).
 *
 * It serves one platform, "Example,Chassis-1", and no other, so that
 * installing it beside the bundled modules changes no other machine's tree.
 * For everything a generic machine has it takes the generic module's work
 * (configd/generic.h, the library configd::generic): the firmware walk, the
 * instance table, processors, memory, disks and partitions. To the system
 * node it adds what it knows about the chassis: two fan trays given in the
 * text node format, and whether the machine has an instance file, asked
 * through the system interface calls for modules. Every toolkit call may end
 * the sample with a longjmp, so the module keeps no state on the stack
 * across one that matters.
 *
 * It also shows what "owned" in the record headers allows: every text a
 * record owns (a property's name and value, a node's names, a kernel node's
 * binding name and bus address) is a block of its own that a module may free
 * and replace with a copy of its own, and the library's releases free what
 * the module put there.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/generic.h"
#include "configd/misc.h"
#include "configd/pti.h"
#include "configd/system.h"
#include "configd/textif.h"

/* The generic module's messages begin with the name of the module that links it. */
const char generic_module_name[] = "chassis";

/* Slot 0: this module's platform alone. */
static int chassis_probe(const char *platform) { return strcmp(platform, "Example,Chassis-1") == 0; }

/* The converter's working copy lives here, so the next sample can release it. */
static char *fan_text;

/*
 * Puts a copy of text in place of an owned text. The copy is made before
 * the old text is freed, so text may point into it.
 */
static void replace_text(char **field, const char *text) {
    char *copy = cfstrdup(text);
    free(*field);
    *field = copy;
}

/*
 * The chassis reports its trays in its own words: "fru-label" is what the
 * rows call "model", and a tray whose status is "absent" is not there.
 * Returns the tray, or null when it was dropped (freed with its properties).
 */
static devtree_node *fan_tray(devtree_node *n) {
    devtree_prop *status = devtree_getprop(n, "status");
    if (status != NULL && strcmp(status->dp_value, "absent") == 0) {
        free_devtree(n);
        return NULL;
    }
    devtree_prop *label = devtree_getprop(n, "fru-label");
    if (label != NULL) replace_text(&label->dp_name, "model");
    return n;
}

/*
 * The kernel copy names the platform node by its binding with the maker's
 * prefix ("MAKER,Model"), and its buses' units with the bus number ("0,f800");
 * the module's rows use the model alone and the address within bus 0.
 */
static void kernel_names(devtree_node *root) {
    kdev_node *k = kdev_root_node;
    if (k == NULL) return;
    const char *comma = k->kd_binding != NULL ? strchr(k->kd_binding, ',') : NULL;
    if (comma != NULL) replace_text(&k->kd_binding, comma + 1);
    if (k->kd_binding != NULL) devtree_addprop(root, "kernel_platform", k->kd_binding);
    for (kdev_node *c = k->kd_child; c != NULL; c = c->kd_sibling)
        if (c->kd_busaddr != NULL && strncmp(c->kd_busaddr, "0,", 2) == 0)
            replace_text(&c->kd_busaddr, c->kd_busaddr + 2);
}

/*
 * Slot 9: the generic module's work first (the firmware's memory in the
 * system node's total), then the chassis parts below the system node.
 */
static int chassis_tree_prepare(devtree_node *root) {
    default_tree_prepare(root);
    struct stat st;
    /* Set at once, corrected when the file is there. */
    devtree_prop *known = devtree_addprop(root, "instance_file", "no");
    if (sif_stat(ptifile, &st) == 0) replace_text(&known->dp_value, "yes");
    kernel_names(root);
    free(fan_text);
    fan_text = NULL;
    fan_text = cfstrdup("0 fan-tray instance=\"0\" device_type=\"fan-tray\" fru-label=\"example fan\"\n"
                        "0 fan-tray instance=\"1\" device_type=\"fan-tray\" fru-label=\"example fan\"\n"
                        "0 fan-tray instance=\"2\" device_type=\"fan-tray\" status=\"absent\"\n");
    devtree_node *row = t_convertdata(&fan_text);
    while (row != NULL) {
        devtree_node *n = row;
        row = n->dt_next;
        n->dt_next = n->dt_prev = NULL;
        n = fan_tray(n);
        if (n != NULL) insert_devtree_node(root, n, NULL);
    }
    return 0;
}

/*
 * The library finds the vector by its symbol name, "machinevec". Every slot
 * but 14 and 18 must be set; 7, 13 and 16 are reserved. All but two are the
 * generic module's.
 */
__attribute__((visibility("default"))) machinevec chassis_vec __asm__("machinevec") = {
    .mv_probe = chassis_probe,
    .mv_prom_first = default_prom_first,
    .mv_prom_first_done = default_prom_first_done,
    .mv_copy_node = default_copy_node,
    .mv_io_prepare = default_io_prepare,
    .mv_tree_preprocessed = default_tree_preprocessed,
    .mv_root_info = default_root_info,
    .mv_sample_start = default_sample_start,
    .mv_tree_prepare = chassis_tree_prepare,
    .mv_io_done = default_io_done,
    .mv_prom_walk = default_prom_walk,
    .mv_prom_show = default_prom_show,
    .mv_prom_done = default_prom_done,
    .mv_controller_path = default_controller_path,
};
