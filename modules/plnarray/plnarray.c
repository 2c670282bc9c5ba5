/*
 * plnarray.c - plnarray.so.2, the storage module of the fibre-channel
 * storage arrays ("pln" array controllers behind a "soc" adapter).
 *
 * The library makes each array controller a node of its own (QXRT,pln(N)
 * below its optical module, of "device_type" "Orbex Storage Array"). This
 * module claims the disks inside the arrays, so that ordinary disk
 * attachment leaves them alone, and attaches them itself below their
 * controller, each marked with the array it belongs to, counted on the
 * controller and in the system's disk total.
 *
 * A disk belongs to an array when its physical path lies below the array
 * controller's path in the instance table. The controllers are read from
 * the instance table at the start of every disk discovery (sv_search).
 *
 * Written in C. Every toolkit call may end the sample with a longjmp, so
 * the controller list is file-scope and the next search releases it.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/disks.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "configd/pti.h"

/* The driver of the array controllers, as the instance file names it. */
static const char array_driver[] = "pln";
/* The controller's type, as disk attachment sets it; also the module's identity. */
static const char array_type[] = "Orbex Storage Array";

/* ======================================================================== */
/* The array controllers of this sample                                     */
/* ======================================================================== */

typedef struct array_ctlr {
    int instance; /* the controller's pln instance */
    char *prefix; /* owned: its physical path followed by "/" */
} array_ctlr;

static array_ctlr *arrays;
static int array_count;

static void release_arrays(void) {
    for (int i = 0; i < array_count; i++) free(arrays[i].prefix);
    free(arrays);
    arrays = NULL;
    array_count = 0;
}

/*
 * Slot 4, at the start of every disk discovery: the array controllers are
 * the instance table's "pln" entries, which the platform module brought up
 * to date at the start of the sample.
 */
static int plnarray_search(void) {
    release_arrays();
    int n = 0;
    for (int i = 0; pinfolist != NULL && i < pti_entries && pinfolist[i] != NULL; i++)
        if (pinfolist[i]->device != NULL && strcmp(pinfolist[i]->device, array_driver) == 0) n++;
    if (n == 0) return 0;
    arrays = (array_ctlr *)cfcalloc((size_t)n, sizeof(array_ctlr));
    for (int i = 0; i < pti_entries && pinfolist[i] != NULL && array_count < n; i++) {
        pti_entry *e = pinfolist[i];
        if (e->device == NULL || strcmp(e->device, array_driver) != 0 || e->physical_name == NULL) continue;
        size_t len = strlen(e->physical_name);
        char *prefix = (char *)cfmalloc(len + 2);
        memcpy(prefix, e->physical_name, len);
        prefix[len] = '/';
        prefix[len + 1] = '\0';
        arrays[array_count].instance = e->instance;
        arrays[array_count].prefix = prefix;
        array_count++;
    }
    return 0;
}

/* The controller node's name as disk attachment recognises an array controller. */
static int is_array_name(const char *name) {
    return name != NULL && (strstr(name, "QXRT,pln") != NULL || strcmp(name, array_driver) == 0);
}

/* The array of a controller node, or null when the node is none of this sample's arrays. */
static const array_ctlr *array_of(devtree_node *ctlr) {
    if (ctlr == NULL || !is_array_name(ctlr->dt_name)) return NULL;
    devtree_prop *inst = devtree_getprop(ctlr, "instance");
    if (inst == NULL || inst->dp_value == NULL) return NULL;
    char *end;
    long v = strtol(inst->dp_value, &end, 10);
    if (end == inst->dp_value || *end != '\0') return NULL;
    for (int i = 0; i < array_count; i++)
        if (arrays[i].instance == v) return &arrays[i];
    return NULL;
}

static int in_array(const array_ctlr *a, const disk_info *d) {
    return a != NULL && d != NULL && d->physical != NULL &&
           strncmp(d->physical, a->prefix, strlen(a->prefix)) == 0;
}

/* ======================================================================== */
/* Claiming and attaching                                                   */
/* ======================================================================== */

/* Slot 3: a disk below an array controller, inside that array, is this module's. */
static int plnarray_owns_disk(devtree_node *ctlr, struct disk_info *disk, const char *name, int unit) {
    (void)name;
    (void)unit;
    return in_array(array_of(ctlr), disk);
}

/* Raises a decimal count property by n; a missing one is created only when create is set. */
static void raise_count(devtree_node *node, const char *prop, int n, int create) {
    devtree_prop *p = devtree_getprop(node, prop);
    if (p == NULL && !create) return;
    long v = (p != NULL && p->dp_value != NULL) ? strtol(p->dp_value, NULL, 10) : 0;
    devtree_addprop(node, prop, itoa((int)(v + n)));
}

/*
 * Attaches the array's disks below its controller: each kernel child of the
 * controller's kernel node that is an attached "ssd" instance with a disk
 * record seen in this sample and inside the array becomes a node "ssd" with
 * "instance", "target", "name", "device_type" "disk" and "array" (the
 * controller's driver instance, pln0), with its mounted partitions.
 */
static int attach_array(devtree_node *root, devtree_node *ctlr, const array_ctlr *a) {
    kdev_node *k = kdev_search(kdev_root_node, ctlr->dt_name, a->instance);
    if (k == NULL) k = kdev_search(kdev_root_node, array_driver, a->instance);
    if (k == NULL || disk_byni == NULL) return 0;
    char array_name[32];
    snprintf(array_name, sizeof(array_name), "%s%d", array_driver, a->instance);
    int attached = 0;
    for (kdev_node *kc = k->kd_child; kc != NULL; kc = kc->kd_sibling) {
        if (kc->kd_instance == -1 || kc->kd_drvops == NULL || kc->kd_binding == NULL ||
            strcmp(kc->kd_binding, "ssd") != 0)
            continue;
        disk_info *d = (disk_info *)h_lookup(disk_byni, makekey_ni(kc->kd_binding, kc->kd_instance));
        if (d == NULL || !(d->flags & DISK_SEEN) || !in_array(a, d)) continue;
        devtree_node *n = insert_devtree_node(ctlr, NULL, kc->kd_binding);
        for (kdev_prop *p = kc->kd_props; p != NULL; p = p->next)
            if (p->name != NULL && p->value != NULL && strcmp(p->name, "target") == 0)
                devtree_addprop(n, "target", p->value);
        devtree_addprop(n, "instance", itoa(kc->kd_instance));
        if (d->name != NULL) devtree_addprop(n, "name", d->name);
        devtree_addprop(n, "device_type", "disk");
        devtree_addprop(n, "array", array_name);
        add_partitions(n, d);
        d->flags |= DISK_ATTACHED;
        attached++;
    }
    if (attached > 0) {
        /* Disk attachment left "0" here, since it attached none of the claimed disks. */
        devtree_addprop(ctlr, "disk_count", itoa(attached));
        raise_count(root, "total_disks", attached, 0);
    }
    return attached;
}

static void attach_below(devtree_node *root, devtree_node *n) {
    for (; n != NULL; n = n->dt_next) {
        const array_ctlr *a = array_of(n);
        if (a != NULL) {
            attach_array(root, n, a);
            continue; /* nothing of interest lies below an array's disks */
        }
        attach_below(root, n->dt_child);
    }
}

/* Slot 5, after disk attachment. */
static int plnarray_attach(devtree_node *root) {
    if (root == NULL || array_count == 0) return 0;
    attach_below(root, root->dt_child);
    return 0;
}

/* ======================================================================== */
/* The vector                                                               */
/* ======================================================================== */

/* find_storage_by_prop("device_type", "Orbex Storage Array") finds this module. */
__attribute__((visibility("default"))) storagevec plnarray_storagevec __asm__("storagevec") = {
    "device_type",      /* 0 */
    array_type,         /* 1 */
    NULL,               /* 2, never read */
    plnarray_owns_disk, /* 3 */
    plnarray_search,    /* 4 */
    plnarray_attach,    /* 5 */
};
