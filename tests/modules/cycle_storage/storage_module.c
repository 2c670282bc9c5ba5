/*
 * A storage module for the tests: it claims the property vendor=acme, and
 * each operation reports its call to the test program; sv_owns_disk answers
 * what the test asks.
 */
#include "../cycle_platform/cyc_host.h"

#include <stdio.h>

#include "configd/configd.h"

static int owns_disk(devtree_node *ctlr, struct disk_info *disk, const char *name, int unit) {
    (void)ctlr;
    (void)disk;
    char text[300];
    snprintf(text, sizeof text, "%s %d", name != NULL ? name : "(null)", unit);
    cyc_note("owns_disk", text);
    return cyc_ask("owns_disk", 0);
}

static int search(void) {
    cyc_note("search", NULL);
    return 0;
}

static int attach(devtree_node *root) {
    cyc_note("attach", root == NULL ? "null" : "root");
    return 0;
}

/* Looked up by the name "storagevec", which the type already uses in C. */
storagevec cyc_storagevec __asm__("storagevec") = {
    .sv_prop_name = "vendor",
    .sv_prop_value = "acme",
    .sv_owns_disk = owns_disk,
    .sv_search = search,
    .sv_attach = attach,
};
