/*
 * default.c - DEFAULT.so.2, the generic platform module.
 *
 * It accepts every platform and is the fallback when no other module does.
 * Its work is the generic module's library (modules/generic), whose slots
 * fill the whole vector; docs/modules.md describes what they do.
 */
#include <stddef.h>

#include "configd/configd.h"

#include "generic.h"

const char generic_module_name[] = "DEFAULT";

static int default_probe(const char *platform) { return 1; }

/*
 * The loader looks the vector up by the name "machinevec", which in C is
 * also the name of its type; the object gets that symbol name through its
 * assembler label. Slots 7, 13 and 16 are reserved; 14 and 18 are left null:
 * the module needs nothing after the kernel copy, and it re-reads the
 * firmware itself, in mv_sample_start, rather than one sample late.
 */
__attribute__((visibility("default"))) machinevec default_machinevec __asm__("machinevec") = {
    default_probe,             /* 0 */
    default_prom_first,        /* 1 */
    default_prom_first_done,   /* 2 */
    default_copy_node,         /* 3 */
    default_io_prepare,        /* 4 */
    default_tree_preprocessed, /* 5 */
    default_root_info,         /* 6 */
    NULL,                      /* 7, reserved */
    default_sample_start,      /* 8 */
    default_tree_prepare,      /* 9 */
    default_io_done,           /* 10 */
    default_prom_walk,         /* 11 */
    default_prom_show,         /* 12 */
    NULL,                      /* 13, reserved */
    NULL,                      /* 14, mv_kdev_done */
    default_prom_done,         /* 15 */
    NULL,                      /* 16, reserved */
    default_controller_path,   /* 17 */
    NULL,                      /* 18, mv_sample_done */
};
