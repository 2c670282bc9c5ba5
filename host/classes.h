// classes.h - what a node of the merged tree is, as a person asks for it:
// processor, memory, disk, cdrom, partition, tape, network, storage, pci and
// the rest (class_names() lists them all). --class picks nodes by it, --short
// lists it, and the metrics carry it as a label beside the row type.
//
// The class comes from what the node says it is (its "device_type"), then
// from what the library made of it (a processor row, an interface row, a
// tape row), then from what it holds (a controller of disks or tapes is
// storage), then from the kind of bus it sits on (a function on a PCI bus is
// pci); never from the letters of its name: a firmware node named
// "disk-label" that the library files among the disks is not a disk.
#pragma once

#include <string>
#include <vector>

#include "rows.h"

namespace host {

// Fills every node's `cls` (the root's first, each parent before its
// children, so that the bus a node sits on is known).
void classify(Snapshot &snap);

// Every class a node can have, in the order --help and refusals list them.
const std::vector<std::string> &class_names();

// One line about what a node is, for --short and the tree's per-class
// properties: a disk's size, vendor and model, a PCI function's device name
// and address, a processor's model and clock, an interface's address.
std::string describe(const Node &n);

// The properties the tree and the picture show for a node of this class,
// after those of its row type (views.h view_props); the Linux platform
// module writes most of them.
const std::vector<std::string> &class_props(const std::string &cls);

// The Linux device name of a node: the Linux module's "linux-name" ("sda",
// "0000:00:02.0"), else an interface's or disk's own "name", else "".
std::string device_of(const Node &n);

}  // namespace host
