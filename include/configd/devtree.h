/*
 * devtree.h - the merged device tree: nodes and properties, ordering, path
 * names and change detection, listing, the kernel device copy and assembly.
 *
 * Ownership: a node owns its texts, property list and sysmeter list; all
 * texts are private copies. Between samples the previous tree's nodes are
 * owned by the name table of change detection, never by a tree.
 */
#ifndef CONFIGD_DEVTREE_H
#define CONFIGD_DEVTREE_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

/* ---- nodes and properties ---------------------------------------------- */

/*
 * Unless said otherwise a node argument must not be null. Every text stored
 * is a private copy owned by its record; exhausted memory in any copy ends
 * the sample (the fatal exit), and nothing half-made is left unowned.
 */

/*
 * Links node as parent's first child (level: parent's + 1; parent's
 * dt_childcnt is left alone) and returns it. With a null node, a zero-filled
 * node named by a copy of name is created first. A null parent, or a null
 * node with a null name, fails the assertion "parent" or "name" and ends the
 * sample. The tree owns the node.
 */
CONFIGD_API devtree_node *insert_devtree_node(devtree_node *parent, devtree_node *node, const char *name);
/*
 * Sets name=value on node and returns the property (owned by the node). An
 * existing property of that name gets a copy of the value in place (its
 * position, flags and carried word stay); otherwise a new property goes to
 * the head of the list and dt_propcnt grows. A null name or value: null,
 * nothing changed.
 */
CONFIGD_API devtree_prop *devtree_addprop(devtree_node *node, const char *name, const char *value);
/* As devtree_addprop, but a new property goes to the tail of the list. */
CONFIGD_API devtree_prop *devtree_addprop_append(devtree_node *node, const char *name, const char *value);
/* The first property named name (exact match), or null; a null node or name gives null. */
CONFIGD_API devtree_prop *devtree_getprop(devtree_node *node, const char *name);
/* The first child named name, or null; a null name finds nothing. */
CONFIGD_API devtree_node *devtree_getchild(devtree_node *node, const char *name);
/*
 * Unlinks and frees prop when it is in node's list (found by identity) and
 * lowers dt_propcnt; a null argument or a property of another node changes
 * nothing.
 */
CONFIGD_API void devtree_delprop(devtree_node *node, devtree_prop *prop);
/* The same for the first property named name; null node or name, or no such property: nothing. */
CONFIGD_API void devtree_delpropn(devtree_node *node, const char *name);
/*
 * devtree_addprop(to, name, value) for every property of from, in from's
 * order, so new ones end up reversed at the head. Either node null: nothing.
 */
CONFIGD_API void copy_props(devtree_node *from, devtree_node *to);
/* Sets "status" to a copy of status (not null) unless it already holds that text. */
CONFIGD_API void change_status(devtree_node *node, const char *status);
/* Pushes a datum with copies of name and value and the number at the head of dt_sysmeter. */
CONFIGD_API void add_sysmeter_datum(devtree_node *node, const char *name, const char *value, int number);
/*
 * Unlinks node from its siblings (and from its parent's dt_child) and frees
 * it with its subtree; no count changes. Null: nothing.
 */
CONFIGD_API void remove_devtree(devtree_node *node);
/*
 * Frees node alone; its children take its place among its siblings, get its
 * parent and keep their levels. Null: nothing.
 */
CONFIGD_API void remove_devtree_node(devtree_node *node);
/* Frees node, its subtree and its later siblings with theirs. Null: nothing. */
CONFIGD_API void free_devtree(devtree_node *node);
/*
 * Frees one node's texts, properties and sysmeter data and the node; links
 * are not touched. A null node fails the assertion "dnp" and ends the sample.
 */
CONFIGD_API void free_devtree_node(devtree_node *node);
/* Frees a property list from prop on (names, values, records). Null: nothing. */
CONFIGD_API void free_kdevprops(devtree_prop *prop);
/* ORs bits into node, its subtree and its later siblings with theirs. Null: nothing. */
CONFIGD_API void mark_devtree(devtree_node *node, unsigned bits);
/* ORs bits into node and every ancestor. Null: nothing. */
CONFIGD_API void mark_devtree_up(devtree_node *node, unsigned bits);
/* Releases the kernel copy and forgets rootp_cur (nodes stay with the name table). */
CONFIGD_API void free_devtree_data(void);

/* ---- ordering, path names, change detection ---------------------------- */

/*
 * Names order naturally (strnumcmp); nodes or properties of equal names keep
 * their order. Sorting allocates a temporary array: exhausted memory ends the
 * sample and leaves the list as it was.
 */

/* Sorts the sibling chain starting at node, then every node's children. Null: nothing. */
CONFIGD_API void sort_tree(devtree_node *node);
/*
 * Sorts the chain starting at head, relinks it under its parent and returns
 * its new first node; a null head or a single node comes back as it is. A
 * longer chain needs a parent with dt_childcnt above 1, else the assertion
 * "head->dt_parent->dt_childcnt > 1" ends the sample.
 */
CONFIGD_API devtree_node *sort_devtree_ll(devtree_node *head);
/*
 * Sorts node's properties by name. Fewer than two: unchanged; otherwise
 * dt_propcnt must be above 1 (assertion "dnp->dt_propcnt > 1", fatal).
 */
CONFIGD_API void sort_props(devtree_node *node);
/*
 * A new text, the caller's: the parent's path name, "." and the node's name,
 * or the name alone for a node without a parent. A parent whose path name is
 * not set yet contributes the one it would get. Never cut, whatever its
 * length (a cut could make two path names equal).
 */
CONFIGD_API char *make_nodepathname(devtree_node *node);
/*
 * Creates the name table with total_node_cnt + total_node_cnt / 2 buckets
 * (assertion "total_node_cnt > 0", fatal); an existing table is kept.
 */
CONFIGD_API void create_nametable(void);
/*
 * Compares the previous sample's node with its successor property by
 * property: 0, or bit 4 (the name lists differ) and/or bit 8 (a value that
 * matters differs; the successor's property gets DP_VALUE_CHANGED). While
 * ailmode is 0, "timestamp" properties, "sample#" and every value of a node
 * named "led..." do not matter. A null node fails "dnp0 && dnp1" (fatal).
 */
CONFIGD_API int compare_prop_lists(devtree_node *prev, devtree_node *node);
/*
 * Compares the new tree at root with the previous one held by the name
 * table: clears the previous nodes' flags, zeroes newnodes, propname_changed
 * and propval_changed, and runs update_nametable on root.
 */
CONFIGD_API void scan_newdevtree(devtree_node *root);
/*
 * For node, its subtree and its later siblings, in pre-order: marks it
 * DT_PRESENT, compares it with the previous node of its path name (or marks
 * it DT_NEW), and hands it to the name table, which frees the predecessor.
 * A later node of this tree with an earlier one's path name is renamed
 * PATH#2, #3, ... so that the earlier, still linked, stays in the table.
 */
CONFIGD_API void update_nametable(devtree_node *node);
/*
 * Frees the previous tree's nodes that nothing replaced and sets node_removed
 * for them; then the table must hold total_node_cnt nodes (assertion
 * "h_entries(node_byname) == total_node_cnt", fatal).
 */
CONFIGD_API void scan_remove(void);

/* ---- listing ------------------------------------------------------------ */

/*
 * Lists node, its subtree (one level deeper) and its later siblings on the
 * standard output; with Cflg set only nodes marked DT_CHANGED_BELOW, though
 * their children are still visited. Null: nothing.
 */
CONFIGD_API void print_devtree(devtree_node *node, int level);
/*
 * Lists one node: its name indented by level blanks (with fflg: led by the
 * level number), then name="value" for each property, breaking the line
 * before a property that would pass column 74; level 1 starts with an empty
 * line. Values are printed as they are.
 */
CONFIGD_API void print_node(devtree_node *node, int level);

/* ---- kernel device copy -------------------------------------------------- */

/*
 * Copies the kernel's device tree into kdev_root_node (a copy still there is
 * released first); every text in it is the copy's own. "di_init fails" and
 * exhausted memory end the sample, leaving a partial copy that the next
 * sample's recovery releases. The copy lives until free_devtree_data.
 */
CONFIGD_API void do_kdevinfo(void);
/*
 * The first node in pre-order from `from` (its siblings included) bound as
 * `binding` with `instance`; a node with a negative instance hides its
 * subtree, and so does another instance of the same driver. Null for a null
 * node or binding, or when nothing matches. A pointer into the copy.
 */
CONFIGD_API kdev_node *kdev_search(kdev_node *from, const char *binding, int instance);
/* Frees a copy with its texts and properties (null is ignored); the caller clears kdev_root_node. */
CONFIGD_API void free_kdevinfo_data(kdev_node *root);
/* Prints node, its subtree and its later siblings on standard output, 4 blanks per depth. */
CONFIGD_API void walk_devs(kdev_node *node, int depth);

/* ---- assembly ------------------------------------------------------------ */

/*
 * Builds the sample's merged tree in rootp_cur and returns 0. Ends the
 * sample when rootp_cur is not null on entry, when there are no boards, on
 * a "cpu-unit" without "processor-id" and on exhausted memory; the partial
 * tree stays in rootp_cur for the next sample's recovery.
 */
CONFIGD_API int combine_data(void);
/*
 * Calls the platform module's mv_root_info, then adds to root (not null) the
 * system's identity from sysinfo (serial number, architecture, OS and its
 * version, each left out when the system has none), the platform, machine
 * type and host name the library keeps, the time of the sample (raw and as
 * text) and the sample number. Exhausted memory ends the sample; what was
 * added stays on root.
 */
CONFIGD_API void attach_root_info(devtree_node *root);
/*
 * Fills `node` (created and parented by the caller) from the firmware node,
 * then creates its children and later siblings; prev is its previous sibling.
 */
CONFIGD_API void walk_and_copy(devtree_node *node, prom_node *pnode, devtree_node *prev);
/*
 * Names an unnamed node after the firmware "name" ("unnamed" without a usable
 * one) and copies the selected firmware properties, whole and bounded by the
 * blocks' counts.
 */
CONFIGD_API void copy_properties(devtree_node *node, prom_node *pnode);
/*
 * Walks node, its subtree and its later siblings: every "cpu-unit" with a
 * decimal "processor-id" the system answers for gets "status" ("online" or
 * "offline"), "cpu-type" and, when the system knows it, "clock-frequency"
 * ("N MHz"); a processor the system does not know keeps what it had. A null
 * node does nothing; exhausted memory ends the sample.
 */
CONFIGD_API void preprocess_tree(devtree_node *node);
/*
 * Walks node, its subtree and its later siblings: each node gets its final
 * name and path name (a node is named before its children, so theirs build
 * on it), "fru", its child count and its share of the root's totals; each
 * node's properties are sorted after its subtree and later siblings are
 * done. A null node does nothing; exhausted memory ends the sample.
 */
CONFIGD_API void postprocess_tree(devtree_node *node);

/* ---- I/O device attachment ------------------------------------------------ */

/*
 * The records these read: the kernel copy (kdev_root_node), the instance
 * table (pti_by_ni), the disk records (disk_byni, diskcnt), the tape records
 * (tape_list, tapecnt) and the interface records (network_list,
 * networkcnt). Missing pieces (no "instance", no kernel node, no record, a
 * record not seen in this sample) skip the device quietly; only a missing
 * instance-table entry of a tape or an interface is logged ("attach_tapes:
 * ni lookup failed for %s, %d", "attach_networks: ..."). A property said to
 * hold a number counts as absent when its text does not begin with a
 * decimal number. Exhausted memory ends the sample; every node is linked
 * into the tree as it is made, so the store's recovery frees what an
 * abandoned attachment added. The tree owns every node made here.
 */

/*
 * Walks node, its subtree and its later siblings once: "soc" adapters
 * ("soc", "QXRT,soc") and "socal" adapters ("socal", "QXRT,socal") get
 * "device_type" "Serial Optical Channel Processor Host Adapter"; below a soc
 * adapter with "instance" the firmware children are replaced by the kernel's
 * optical modules (QXRT,socmod(n) -> array controller -> "ssd" placeholder),
 * below a socal adapter the "sf" ports with "instance" and "reg" get
 * "slot-num". "QXRT,ba" nodes become "network" nodes. Then each node of
 * "device_type" "block" or "disk" goes to attach_disks, "byte" to
 * attach_tapes, "network" to attach_networks; the children of those three are
 * not walked, nor are the devices that attachment inserts. A null node does
 * nothing.
 */
CONFIGD_API void attach_iodevices(devtree_node *root);

/*
 * Inserts the node of one optical module below `node`: QXRT,socmod(2 x
 * instance) with "slot-num" "0" when the module controller kd sits on port a
 * (the letter after "pln@" in its instance-table path; the entry is looked
 * up by kd's binding name and instance, for "QXRT,pln" also by "pln"), else
 * QXRT,socmod(2 x instance + 1) with "slot-num" "1". Returns the new node
 * (the tree's), or null, changing nothing, when node or kd or kd's binding
 * name is null, there is no instance-table entry or its path holds no
 * "pln@". Ends the sample only on exhausted memory.
 */
CONFIGD_API devtree_node *create_socmod_node(devtree_node *node, kdev_node *kd, int instance);

/*
 * Replaces the disk placeholder ph (its controller is ph's parent) by one
 * node per disk and CD-ROM that the kernel has attached below the
 * controller's kernel node and disk discovery saw in this sample: named by
 * the matched driver (a CD-ROM by its volume name), with "target",
 * "instance", "name", "device_type" "disk" or "CD-ROM" and its partitions.
 * A disk that a storage module owns, or whose node (same name and instance)
 * the controller already has, is not attached. Disks (not CD-ROMs) raise
 * the controller's "disk_count" and the system's "total_disks" (when that
 * exists); a controller that got nothing and has no count gets "0". The
 * placeholder is removed, except when it carries "instance" (a device
 * already), when the controller has no instance, when there are no disk
 * records at all (these two set "disk_count" "0") or when the kernel node is
 * not found. An array controller (name containing "QXRT,pln", or "pln") gets
 * "device_type" "Orbex Storage Array". A placeholder without a parent is
 * left alone. Returns ph's next sibling as it was before the call (null for a null ph).
 */
CONFIGD_API devtree_node *attach_disks(devtree_node *ph);

/*
 * Hangs the disk's mounted partitions (d->mounts, in list order) below the
 * disk node, each named by its part_name with "device_type" "partition" and
 * its sizes and "name", and sets the disk's "mounted_partitions" to their
 * number ("0" for none). An entry without a part_name is left out. Null
 * arguments do nothing.
 */
CONFIGD_API void add_partitions(devtree_node *disk, struct disk_info *d);

/*
 * Replaces the tape placeholder ph by one node per tape drive that the
 * kernel has attached below the controller and tape discovery recorded in
 * this sample (found through the instance table by physical name), not yet
 * attached: "instance", "device_type" "tape drive", "target" ("0" without
 * one), "status", "name" and "model"; marks the record TAPE_ATTACHED. The
 * tapes raise the controller's "tape_count" and the system's
 * "total_tape_devices" (when that exists); a controller that got nothing
 * and has no count gets "0". The placeholder is always removed (when it has
 * a parent). Returns ph's next sibling as it was before the call (null for a null ph).
 */
CONFIGD_API devtree_node *attach_tapes(devtree_node *ph);

/*
 * Gives the network node its interface's "name", "symbol", "inet" and
 * "ether" (when known), found through the instance table by the node's
 * preset path name (else its name) and "instance", and raises the parent's
 * "network_count" and the system's "total_network_devices" (when that
 * exists) by one; marks the record NET_ATTACHED. Nothing happens without
 * interface records or when the parent has no instance; a node without
 * instance, or whose interface is not present, gives the parent
 * "network_count" "0" unless it has one; an interface attached already in
 * this sample is not attached again. The node stays. Returns its next
 * sibling (null for a null node).
 */
CONFIGD_API devtree_node *attach_networks(devtree_node *node);

CONFIGD_END_DECLS

#endif
