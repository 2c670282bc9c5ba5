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
 * Slot 9: the generic module's work first (the firmware's memory in the
 * system node's total), then the chassis parts below the system node.
 */
static int chassis_tree_prepare(devtree_node *root) {
    default_tree_prepare(root);
    struct stat st;
    devtree_addprop(root, "instance_file", sif_stat(ptifile, &st) == 0 ? "yes" : "no");
    free(fan_text);
    fan_text = NULL;
    fan_text = cfstrdup("0 fan-tray instance=\"0\" device_type=\"fan-tray\" model=\"example fan\"\n"
                        "0 fan-tray instance=\"1\" device_type=\"fan-tray\" model=\"example fan\"\n");
    devtree_node *row = t_convertdata(&fan_text);
    while (row != NULL) {
        devtree_node *n = row;
        row = n->dt_next;
        n->dt_next = n->dt_prev = NULL;
        insert_devtree_node(root, n, NULL);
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
