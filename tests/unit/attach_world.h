// attach_world.h - the records that I/O attachment reads, made by hand: a
// kernel device copy, the instance table, disk, tape and interface records
// and a storage module, each in the global the library reads it from, plus a
// merged tree to attach to. TearDown releases all of it through the owners'
// own releases.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "asm_support.h"
#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/disks.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "configd/networks.h"
#include "configd/pti.h"
#include "configd/tapes.h"
#include "internal.h"
#include "testhost.h"
#include "treecheck.h"

namespace attw {

using KProps = std::vector<std::pair<const char *, const char *>>;

// Stands for an attached driver: kd_drvops is only tested for null.
inline int driver_ops;

// The builders fill the library's globals directly, so the records last for one test and are
// released in TearDown. Strings and records are allocated one by one on the heap because the
// library's release functions take them over.
class World : public ::testing::Test {
protected:
    // The tree under test. TearDown skips the tree release when this is null, so a test whose tree
    // is already gone must clear it.
    devtree_node *root = nullptr;

    void SetUp() override {
        th_clear_log();
        // The list is emptied so that a test sees just the storage modules it adds itself.
        // TearDown puts the old head back.
        saved_storage_ = storagevec_list;
        storagevec_list = nullptr;
        kdev_root_node = kdev(nullptr, "rootnex", 0);
        // The system node as attach_root_info leaves it.
        root = asmt::dnode(nullptr, "system", {{"total_disks", "0"}, {"total_tape_devices", "0"}});
    }

    void TearDown() override {
        configd_fail_alloc(0, 0);
        if (root != nullptr) {
            // devtree_recover takes no argument, so the tree is handed to it through rootp_cur.
            rootp_cur = root;
            devtree_recover();  // the tree and whatever an abandoned insertion left pending
        }
        // Cleared even when root was null, so that the next test does not start with a pointer to
        // a released tree.
        rootp_cur = nullptr;
        free_kdevinfo_data(kdev_root_node);
        kdev_root_node = nullptr;
        free_pti_data();
        disks_reset();
        free_tape_data();
        free_network_data();
        storagevec_list = saved_storage_;
    }

    // ---- kernel copy ----------------------------------------------------------

    // A kernel node appended as parent's last child (null parent: a root).
    static kdev_node *kdev(kdev_node *parent, const char *binding, int instance, bool attached = true,
                           const KProps &props = {}) {
        // calloc leaves the links null, which the walks to the end of a list below depend on.
        kdev_node *k = static_cast<kdev_node *>(calloc(1, sizeof(kdev_node)));
        k->kd_binding = binding ? strdup(binding) : nullptr;
        k->kd_instance = instance;
        k->kd_drvops = attached ? &driver_ops : nullptr;
        // tail points at the link to fill next, so the properties keep the order given and the
        // first one needs no special case.
        kdev_prop **tail = &k->kd_props;
        for (const auto &[n, v] : props) {
            kdev_prop *p = static_cast<kdev_prop *>(calloc(1, sizeof(kdev_prop)));
            p->name = strdup(n);
            p->value = strdup(v);
            *tail = p;
            tail = &p->next;
        }
        // A node without a parent is linked nowhere. TearDown releases the kernel copy from
        // kdev_root_node, so a node has to hang below that one to be released with it.
        if (parent != nullptr) {
            k->kd_parent = parent;
            kdev_node **slot = &parent->kd_child;
            while (*slot != nullptr) slot = &(*slot)->kd_sibling;
            *slot = k;
        }
        return k;
    }
    // A target-driver child with its "target" property.
    static kdev_node *ktarget(kdev_node *parent, const char *binding, int instance, const char *target) {
        // The target is given as text, such as "3", and the node counts as attached.
        return kdev(parent, binding, instance, true, {{"target", target}});
    }

    // ---- instance table -------------------------------------------------------

    static pti_entry *pti(const char *path, int instance, const char *driver, const char *binding = nullptr) {
        // The table is made for the first entry. This relies on free_pti_data leaving the pointer
        // null, or the next test would enter records into a released table; the disk, tape and
        // interface builders rely on their releases in the same way.
        if (pti_by_ni == nullptr) pti_by_ni = h_create(31);
        pti_entry *e = static_cast<pti_entry *>(calloc(1, sizeof(pti_entry)));
        e->physical_name = strdup(path);
        e->device = strdup(driver);
        e->binding_name = binding ? strdup(binding) : nullptr;
        e->instance = instance;
        // The key is made from driver and instance, not from the path, so ("sd", 3) should be used
        // for one path per test. No release callback is given, as free_pti_data is left to release
        // the entries.
        h_enter(pti_by_ni, makekey_ni(driver, instance), e, nullptr);
        return e;
    }

    // ---- disk records -----------------------------------------------------------

    static disk_info *disk(const char *driver, int unit, const char *name, int flags = DISK_SEEN | DISK_DISK,
                           const char *volname = nullptr) {
        if (disk_byni == nullptr) disk_byni = h_create(31);
        disk_info *d = static_cast<disk_info *>(calloc(1, sizeof(disk_info)));
        d->unit = unit;
        d->flags = flags;
        d->name = strdup(name);
        d->volname = volname ? strdup(volname) : nullptr;
        d->driver = strdup(driver);
        // The name is given without a slice: "c0t1d0" becomes "/dev/rdsk/c0t1d0s2".
        d->path = strdup((std::string("/dev/rdsk/") + name + "s2").c_str());
        d->physical = strdup("");
        // The callback lets the table release the record, so a test must not free the pointer it
        // gets back.
        h_enter(disk_byni, makekey_ni(driver, unit), d,
                [](void *p) { free_disk_infot(static_cast<disk_info *>(p)); });
        // Taken from the table rather than incremented, so it agrees with the table even if a
        // driver and unit are entered twice.
        diskcnt = h_entries(disk_byni);
        return d;
    }
    static disk_info *cdrom(const char *driver, int unit, const char *name, const char *volname) {
        // These flags replace the default ones, so DISK_DISK is not passed for a CD-ROM.
        return disk(driver, unit, name, DISK_SEEN | DISK_CDROM, volname);
    }

    // Appends a mounted partition to a disk record, as a module fills them.
    static void mount(disk_info *d, const char *part, const char *name, const char *total, const char *used,
                      const char *avail, const char *pct) {
        mnt_info *m = static_cast<mnt_info *>(calloc(1, sizeof(mnt_info)));
        // Only the partition name may be null. The other texts go straight to strdup, and the
        // amounts are stored as given, without checking that they add up.
        m->part_name = part ? strdup(part) : nullptr;
        m->name = strdup(name);
        m->total_bytes = strdup(total);
        m->used_bytes = strdup(used);
        m->avail_bytes = strdup(avail);
        m->percent_used = strdup(pct);
        mnt_info **tail = &d->mounts;
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = m;
    }

    // ---- tape records -----------------------------------------------------------

    static tape_info *tape(const char *physical, const char *name, const char *model, int flags = TAPE_SEEN) {
        if (tape_list == nullptr) tape_list = h_create(31);
        tape_info *t = static_cast<tape_info *>(calloc(1, sizeof(tape_info)));
        t->physical = strdup(physical);
        t->name = strdup(name);
        t->model = model ? strdup(model) : nullptr;
        // TAPE_LISTED is added to whatever the caller passes, so flags of 0 give a tape that is
        // listed but not marked as seen.
        t->flags = flags | TAPE_LISTED;
        h_enter(tape_list, physical, t, [](void *p) { free_tape_info(static_cast<tape_info *>(p)); });
        // Counts calls, not table entries, so each tape in a test needs its own physical path for
        // the two to agree.
        tapecnt++;
        return t;
    }

    // ---- interface records --------------------------------------------------------

    static network_info *net(const char *name, const char *inet, const char *symbol, const char *ether,
                             int flags = NET_SEEN) {
        if (network_list == nullptr) network_list = h_create(31);
        network_info *r = static_cast<network_info *>(calloc(1, sizeof(network_info)));
        r->name = strdup(name);
        r->inet = strdup(inet);
        r->symbol = strdup(symbol);
        r->ether = ether ? strdup(ether) : nullptr;
        // As for tapes, the listed flag is always added, and passing 0 leaves out just NET_SEEN.
        r->flags = flags | NET_LISTED;
        h_enter(network_list, name, r, nullptr);  // free_network_data releases the records
        // Goes up on each call, so interface names must be distinct within a test.
        networkcnt++;
        return r;
    }

    // ---- the tree ---------------------------------------------------------------

    using DProps = std::vector<std::pair<const char *, const char *>>;
    static devtree_node *node(devtree_node *parent, const char *name, const DProps &props = {}) {
        // dnode also sets the level and raises the parent's dt_childcnt, so a tree built this way
        // has matching counts before attachment starts.
        return asmt::dnode(parent, name, props);
    }
    static const char *prop(const devtree_node *n, const char *name) { return asmt::prop(n, name); }
    static devtree_node *child(devtree_node *n, const char *name) { return asmt::child(n, name); }
    // Counts the links instead of reading dt_childcnt, so a test can compare the two. Unlike prop
    // and child, it needs a node that is not null.
    static int nchildren(const devtree_node *n) {
        int c = 0;
        for (const devtree_node *k = n->dt_child; k != nullptr; k = k->dt_next) c++;
        return c;
    }
    // The children's names in list order.
    static std::vector<std::string> names(const devtree_node *n) {
        std::vector<std::string> out;
        // Each child must have a name, since a std::string cannot be made from a null pointer.
        for (const devtree_node *k = n->dt_child; k != nullptr; k = k->dt_next) out.push_back(k->dt_name);
        return out;
    }

private:
    storagevec_entry *saved_storage_ = nullptr;
};

}  // namespace attw
