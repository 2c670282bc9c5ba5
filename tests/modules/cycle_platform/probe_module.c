/*
 * A platform module for the tests: every slot reports its call to the test
 * program, the probe and mv_sample_done answer what the test asks, and the
 * PROM walk copies the firmware tree with the toolkit: the root alone into
 * root_node, the root's children into board 0 (a subtree of its own).
 */
#include "cyc_host.h"

#include <stdlib.h>

#include "configd/configd.h"
#include "configd/misc.h"
#include "configd/pdevinfo.h"

static int probe(const char *model) {
    cyc_note("probe", model);
    int answer = cyc_ask("probe", 1);
    if (answer == CYC_END_SAMPLE) do_exit(_error2("%s: probe gave up\n", cyc_self()));
    return answer;
}

static int prom_first(int arg) {
    (void)arg;
    cyc_note("prom_first", NULL);
    return 0;
}

static int prom_first_done(void) {
    cyc_note("prom_first_done", NULL);
    return 0;
}

static int copy_node(devtree_node *node, prom_node *pnode) {
    (void)node;
    (void)pnode;
    cyc_note("copy_node", NULL);
    return 0;
}

static int io_prepare(devtree_node *root, int arg) {
    (void)root;
    (void)arg;
    cyc_note("io_prepare", NULL);
    return 0;
}

static int tree_preprocessed(devtree_node *root) {
    (void)root;
    cyc_note("tree_preprocessed", NULL);
    return 0;
}

static int root_info(devtree_node *root) {
    (void)root;
    cyc_note("root_info", NULL);
    return 0;
}

static int sample_start(int arg) {
    (void)arg;
    cyc_note("sample_start", NULL);
    return 0;
}

static int tree_prepare(devtree_node *root) {
    (void)root;
    cyc_note("tree_prepare", NULL);
    return 0;
}

static int io_done(devtree_node *root) {
    (void)root;
    cyc_note("io_done", NULL);
    return 0;
}

/*
 * Copies the node the driver stands on, then its children and later
 * siblings. Each node is linked into the copy before it is filled, so that a
 * fatal exit half-way leaves it where the library's recovery releases it.
 */
static void walk_into(prom_node **slot, int id) {
    prom_node *node = calloc(1, sizeof *node);
    if (node == NULL) do_exit(_error2("%s: out of memory\n", cyc_self()));
    *slot = node;
    dump_node(node);
    int c = child(id);
    if (c != 0) walk_into(&node->child, c);
    int s = next(id);
    if (s != 0) walk_into(&node->sibling, s);
}

/* The root until the walk returns it; a walk that ended fatally leaves it to the next one. */
static prom_node *pending_root;

static prom_node *prom_walk(int a, int rootid, int b) {
    (void)a;
    (void)b;
    cyc_note("prom_walk", NULL);
    free_prom_node(pending_root);
    pending_root = calloc(1, sizeof *pending_root);
    if (pending_root == NULL) do_exit(_error2("%s: out of memory\n", cyc_self()));
    dump_node(pending_root);
    board_node *board = insert_board_opt(0, 0, NULL);
    int c = child(rootid);
    if (c != 0) walk_into(&board->prom, c);
    prom_node *root = pending_root;
    pending_root = NULL;
    return root;
}

static int prom_show(prom_node *node, int board) {
    (void)node;
    (void)board;
    cyc_note("prom_show", NULL);
    return 0;
}

static int kdev_done(int arg) {
    (void)arg;
    cyc_note("kdev_done", NULL);
    return 0;
}

static int prom_done(void) {
    cyc_note("prom_done", NULL);
    return 0;
}

static char *controller_path(const char *path) {
    (void)path;
    cyc_note("controller_path", NULL);
    return NULL;
}

static int sample_done(devtree_node *root) {
    cyc_note("sample_done", root == NULL ? "null" : "root");
    return cyc_ask("sample_done", 0);
}

/* The loader looks the vector up by the name "machinevec", which the type already uses in C. */
machinevec cyc_vector __asm__("machinevec") = {
    .mv_probe = probe,
    .mv_prom_first = prom_first,
    .mv_prom_first_done = prom_first_done,
    .mv_copy_node = copy_node,
    .mv_io_prepare = io_prepare,
    .mv_tree_preprocessed = tree_preprocessed,
    .mv_root_info = root_info,
    .mv_sample_start = sample_start,
    .mv_tree_prepare = tree_prepare,
    .mv_io_done = io_done,
    .mv_prom_walk = prom_walk,
    .mv_prom_show = prom_show,
    .mv_kdev_done = kdev_done,
    .mv_prom_done = prom_done,
    .mv_controller_path = controller_path,
    .mv_sample_done = sample_done,
};
