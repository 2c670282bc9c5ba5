#!/usr/bin/env python3
"""What configd, lshw and lstopo each find on one machine, per class of facts.

  compare_classes.py --host PATH [--root DIR] [--lshw FILE] [--lstopo FILE] [--label TEXT]

Runs `configd-host --native --json` (with CONFIGD_SYSROOT=DIR for a root
prefix) for the tree, then `configd-host --native --query TYPE NAMES --all
--json` for every node type of the tree, since the tree view asks the library
for a fixed list of properties and the Linux module writes more. FILE is the
output of `lshw -json` or `lstopo --of xml` for the same machine (absent: the
tool's column reads "-"). Prints a Markdown table, one row per class, the
counts of each tool in the same keys, and whether configd finds at least what
each peer finds in every key. Part of bench/compare_native.sh; no test.
"""
import argparse
import json
import os
import re
import subprocess
import sys

NAMES = [
    "name", "linux-name", "size-bytes", "vendor", "model", "serial", "pci-address", "vendor-name",
    "device-name", "slot", "memory-bytes", "distances", "cpus", "level", "mounted", "mounted-on",
    "manufacturer", "part-number", "node-guid", "infiniband-device", "drm-card", "hardware-address",
    "total_network_devices", "product-vendor", "product-name", "product-version", "product-serial",
    "product-uuid", "product-family", "product-sku", "version", "date", "release", "asset-tag",
    "chassis-type", "state", "device_type",
]
DMI_SYSTEM = ["product-vendor", "product-name", "product-version", "product-serial", "product-uuid",
              "product-family", "product-sku"]
DMI_NODE = ["vendor", "model", "version", "serial", "asset-tag", "date", "release", "chassis-type"]

# The classes, each with the keys that every tool's count gives.
CLASSES = [
    ("disk capacity, vendor, model, serial", ["disks", "size", "vendor", "model", "serial"]),
    ("PCI vendor and device names", ["functions", "vendor name", "device name"]),
    ("PCI bus addresses, physical slots", ["addresses", "slots"]),
    ("NUMA nodes, memory per node, distances", ["nodes", "memory", "distances"]),
    ("caches", ["caches"]),
    ("packages, clusters, cores", ["packages", "clusters", "cores"]),
    ("CPU model", ["packages with model"]),
    ("Linux device names", ["block", "network", "other"]),
    ("partitions (unmounted), pmem, DAX", ["partitions", "unmounted", "pmem", "dax"]),
    ("DIMMs (maker, part); board, BIOS, chassis", ["dimms", "with maker", "with part", "DMI fields"]),
    ("InfiniBand, GPUs, USB", ["IB devices", "GUIDs", "IB ports", "20-byte addresses", "GPUs", "USB"]),
    ("count of interfaces", ["interfaces"]),
]


def zero():
    return {cls: {k: 0 for k in keys} for cls, keys in CLASSES}


# The classes that the counters below reach by a short name, in this order.
HANDLES = [CLASSES[i][0] for i in (0, 1, 2, 3, 5, 7, 8, 9, 10)]


def tally():
    """A zeroed count and its classes' counters, in the order of HANDLES."""
    c = zero()
    return c, [c[cls] for cls in HANDLES]


def walk_json(n, f):
    if isinstance(n, dict):
        f(n)
        for v in n.values():
            walk_json(v, f)
    elif isinstance(n, list):
        for v in n:
            walk_json(v, f)


# ---------------------------------------------------------------- configd
def run_configd(host, root, args):
    env = dict(os.environ)
    if root:
        env["CONFIGD_SYSROOT"] = root
    p = subprocess.run([host, "--native"] + args, env=env, capture_output=True, text=True, errors="replace")
    try:
        return json.loads(p.stdout)
    except ValueError:
        return None


def configd_nodes(host, root, queries=True):
    """The tree's nodes, each {name, type, class, parent, props}, props completed by queries."""
    t = run_configd(host, root, ["--json"])
    if t is None:
        return None
    nodes = []
    # Names repeat below different parents (package(1)'s core(0)): the k-th
    # row of a type and name is the k-th such node of the tree, in order.
    by_name = {}

    def w(n, parent):
        node = dict(name=n["name"], type=n["type"], cls=n.get("class"), parent=parent,
                    props=dict(n.get("properties", {})))
        nodes.append(node)
        by_name.setdefault((n["type"], n["name"]), []).append(node)
        for c in n.get("children", []):
            w(c, n["name"])

    w(t["tree"], None)
    for typ in sorted({n["type"] for n in nodes}) if queries else []:
        q = run_configd(host, root, ["--query", typ] + NAMES + ["--all", "--json"])
        seen = {}
        for row in (q or {}).get("rows", []):
            s = row.get("strings", [])
            # The system node's row has no instance field.
            first = 3 if len(s) >= 3 + len(NAMES) else 2
            if len(s) < first + len(NAMES):
                continue
            k = seen[s[1]] = seen.get(s[1], -1) + 1
            same = by_name.get((typ, s[1]), [])
            if k >= len(same):
                continue
            for name, v in zip(NAMES, s[first:]):
                if v != "--" and v != "":
                    same[k]["props"].setdefault(name, v)
    return nodes


def count_configd(nodes):
    if nodes is None:
        return None
    c, (d, pn, pa, nu, pk, ln, pt, dm, ib) = tally()
    for n in nodes:
        p, base, cls = n["props"], re.sub(r"\(.*", "", n["name"]), n["cls"]
        if cls in ("disk", "cdrom"):
            d["disks"] += 1
            d["size"] += "size-bytes" in p
            d["vendor"] += "vendor" in p
            d["model"] += "model" in p
            d["serial"] += "serial" in p
            ln["block"] += "linux-name" in p
        if "pci-address" in p:
            pn["functions"] += 1
            pn["vendor name"] += "vendor-name" in p
            pn["device name"] += "device-name" in p
            pa["addresses"] += 1
            pa["slots"] += "slot" in p
        if base == "numa-node":
            nu["nodes"] += 1
            nu["memory"] += "memory-bytes" in p
            nu["distances"] += "distances" in p
        if base == "cache" or n["type"].endswith("-cache"):
            if base == "cache":
                c["caches"]["caches"] += 1
        if base == "package":
            pk["packages"] += 1
            c["CPU model"]["packages with model"] += "model" in p
        elif base == "cluster":
            pk["clusters"] += 1
        elif base == "core" and n["type"] == "core":
            pk["cores"] += 1
        if cls == "partition" or p.get("device_type") == "partition":
            pt["partitions"] += 1
            pt["unmounted"] += p.get("mounted") == "no"
            ln["block"] += "linux-name" in p
        if base in ("pmem-device", "pmem-region"):
            pt["pmem"] += base == "pmem-device"
            ln["block"] += base == "pmem-device" and "linux-name" in p
        if base == "dax-device":
            pt["dax"] += 1
            ln["other"] += "linux-name" in p
        if cls == "network":
            ln["network"] += "name" in p
            ib["20-byte addresses"] += len(p.get("hardware-address", "").split(":")) == 20
        if base in ("dimm", "memory-device") and p.get("size-bytes", "0") != "0":
            dm["dimms"] += 1
            dm["with maker"] += "manufacturer" in p
            dm["with part"] += "part-number" in p
        if base in ("bios", "baseboard", "chassis"):
            dm["DMI fields"] += sum(k in p for k in DMI_NODE)
        if n["type"] == "system":
            dm["DMI fields"] += sum(k in p for k in DMI_SYSTEM)
            c["count of interfaces"]["interfaces"] = int(p.get("total_network_devices", "0") or 0)
        if "infiniband-device" in p:
            ib["IB devices"] += 1
            ib["GUIDs"] += "node-guid" in p
            ln["other"] += 1
        if base == "infiniband-port":
            ib["IB ports"] += 1
        if "drm-card" in p:
            ib["GPUs"] += 1
            ln["other"] += 1
        if base == "usb-device":
            ib["USB"] += 1
    return c


# ---------------------------------------------------------------- lshw
def count_lshw(text):
    try:
        t = json.loads(text)
    except ValueError:
        return None
    c, (d, pn, pa, _, pk, ln, pt, dm, ib) = tally()

    def names(n):
        v = n.get("logicalname", [])
        return [v] if isinstance(v, str) else v

    def f(n):
        if "class" not in n:
            return
        cls, ident, bus = n["class"], str(n.get("id", "")), str(n.get("businfo", ""))
        conf = n.get("configuration", {})
        if cls == "disk":
            d["disks"] += 1
            d["size"] += "size" in n
            d["vendor"] += "vendor" in n
            d["model"] += "product" in n
            d["serial"] += "serial" in n
        if bus.startswith("pci@"):
            pn["functions"] += 1
            pn["vendor name"] += "vendor" in n
            # Where pci.ids has no device name lshw repeats the vendor's.
            pn["device name"] += "product" in n and n.get("product") != n.get("vendor")
            pa["addresses"] += 1
            pa["slots"] += "slot" in n
        if cls == "memory" and ident.startswith("cache"):
            c["caches"]["caches"] += 1
        if cls == "processor" and not n.get("disabled"):
            pk["packages"] += 1
            pk["cores"] += int(conf.get("cores", 0) or 0)
            c["CPU model"]["packages with model"] += "product" in n
        for ln_name in names(n):
            if ln_name.startswith("/dev/"):
                if cls == "volume":
                    ln["block"] += 1
                elif cls == "disk":
                    ln["block"] += 1
            elif cls == "network":
                ln["network"] += 1
        if cls == "volume":
            pt["partitions"] += 1
            pt["unmounted"] += "mount.fstype" not in conf and "mount.options" not in conf
        if cls == "memory" and ident.startswith("bank") and "size" in n:
            dm["dimms"] += 1
            dm["with maker"] += "vendor" in n
            dm["with part"] += "product" in n
        if cls == "system" or ident == "core" or ident == "firmware":
            dm["DMI fields"] += sum(k in n for k in ("vendor", "product", "version", "serial", "date"))
            dm["DMI fields"] += sum(k in conf for k in ("uuid", "family", "sku", "chassis"))
        if cls == "network" and names(n):
            c["count of interfaces"]["interfaces"] += 1
            ib["20-byte addresses"] += len(str(n.get("serial", "")).split(":")) == 20
        if cls == "display":
            ib["GPUs"] += 1
        if bus.startswith("usb@") and cls != "bus":
            ib["USB"] += 1

    walk_json(t, f)
    return c


# ---------------------------------------------------------------- lstopo
def count_lstopo(text):
    if "<topology" not in text:
        return None
    c, (d, pn, pa, nu, pk, ln, pt, dm, ib) = tally()
    # Each object with the infos that follow it up to the next object.
    parts = re.split(r"(<object [^>]*>)", text)
    objs = []
    for i in range(1, len(parts), 2):
        a = dict(re.findall(r'(\w+)="([^"]*)"', parts[i]))
        # An info with an empty value (DMIProductVersion="") says nothing.
        info = {k: v for k, v in re.findall(r'<info name="([^"]*)" value="([^"]*)"', parts[i + 1]) if v}
        objs.append((a, info))
    # Version 3 of the format writes the OS device type as a mask (1
    # storage, 2 memory, 4 GPU, 8 coprocessor, 16 network, 32 OpenFabrics).
    v3 = re.search(r'<topology version="3', text) is not None

    def osdev_kind(a):
        ot = a.get("osdev_type", "")
        if not v3:
            return ot
        m = int(ot) if ot.isdigit() else 0
        return "3" if m & 32 else "2" if m & 16 else "1" if m & 4 else "0" if m & 3 else "4"

    for a, info in objs:
        t, sub, name = a.get("type", ""), a.get("subtype", ""), a.get("name", "")
        if t == "OSDev":
            ot = osdev_kind(a)
            if ot == "0":
                if sub == "NVDIMM" or name.startswith("pmem"):
                    pt["pmem"] += 1
                elif name.startswith("dax"):
                    pt["dax"] += 1
                else:
                    d["disks"] += 1
                    d["size"] += "Size" in info
                    d["vendor"] += "Vendor" in info
                    d["model"] += "Model" in info
                    d["serial"] += "SerialNumber" in info
                ln["other" if name.startswith("dax") else "block"] += 1
            elif ot == "2":
                ln["network"] += 1
                c["count of interfaces"]["interfaces"] += 1
                ib["20-byte addresses"] += len(info.get("Address", "").split(":")) == 20
            elif ot == "3":
                ib["IB devices"] += 1
                ib["GUIDs"] += "NodeGUID" in info
                ib["IB ports"] += len({k for k in info if re.match(r"Port\d+State$", k)})
                ln["other"] += 1
            elif ot == "1":
                ib["GPUs"] += 1
                ln["other"] += 1
            else:
                ln["other"] += 1
        elif t == "PCIDev" or (t == "Bridge" and "pci_busid" in a):
            pn["functions"] += 1
            pn["vendor name"] += "PCIVendor" in info
            pn["device name"] += "PCIDevice" in info
            pa["addresses"] += 1
            pa["slots"] += "PCISlot" in info
        elif t == "NUMANode":
            nu["nodes"] += 1
            nu["memory"] += "local_memory" in a
        elif t.endswith("Cache"):
            c["caches"]["caches"] += 1
        elif t == "Package":
            pk["packages"] += 1
            c["CPU model"]["packages with model"] += "CPUModel" in info
        elif t == "Core":
            pk["cores"] += 1
        elif t == "Group" and sub == "Cluster" or t == "Cluster":
            pk["clusters"] += 1
        elif t == "Misc" and sub == "MemoryModule":
            dm["dimms"] += 1
            dm["with maker"] += "Vendor" in info
            dm["with part"] += "PartNumber" in info
        if t == "Machine":
            dm["DMI fields"] += sum(k.startswith("DMI") for k in info)
    for m in re.finditer(r'<distances2 type="NUMANode" nbobjs="(\d+)"', text):
        nu["distances"] = max(nu["distances"], int(m.group(1)))
    return c


def console_as_lstopo(text):
    """A saved lstopo console listing (-v), counted as far as it says."""
    xml = []
    for line in text.splitlines():
        m = re.match(r"\s*(\w+)(?: L#\d+)?(?: P#\d+)? ?(.*)", line)
        if not m:
            continue
        t, rest = m.group(1), m.group(2)
        infos = "".join('<info name="%s" value="%s"/>' % kv for kv in re.findall(r'(\w+)="?([^" )]*)', rest))
        if t in ("L1d", "L1i", "L2", "L3", "L4", "L1", "L2d", "L3d"):
            t = "L1Cache" if t in ("L1d", "L1") else t.replace("d", "") + "Cache"
        attrs = 'type="%s"' % t
        if t == "NUMANode" and "local=" in rest:
            attrs += ' local_memory="1"'
        xml.append("<object %s>%s" % (attrs, infos))
    return "<topology>" + "\n".join(xml) + "</topology>"


def cell(counts, cls):
    if counts is None:
        return "-"
    return ", ".join("%d %s" % (v, k) for k, v in counts[cls].items())


def combine(path):
    """One table: a row per class, a column per root; in each cell configd's
    counts, then lshw's and lstopo's where they ran, in the class's keys."""
    roots = [json.loads(l) for l in open(path) if l.strip()]
    print("| class (counts in this order) | " + " | ".join(r["label"] for r in roots) + " |")
    print("|---|" + "---|" * len(roots))
    for cls, keys in CLASSES:
        cells = []
        for r in roots:
            parts = []
            for tool, short in (("configd", "configd"), ("lshw", "lshw"), ("lstopo", "lstopo")):
                c = r.get(tool)
                if c is None:
                    continue
                nums = "/".join(str(c[cls][k]) for k in keys)
                less = tool != "configd" and r.get("configd") and any(
                    r["configd"][cls][k] < c[cls][k] for k in keys)
                parts.append("%s %s%s" % (short, nums, " (**more**)" if less else ""))
            cells.append("<br>".join(parts) if parts else "-")
        print("| %s (%s) | %s |" % (cls, " / ".join(keys), " | ".join(cells)))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--root")
    ap.add_argument("--label", default="this machine")
    ap.add_argument("--lshw")
    ap.add_argument("--lstopo")
    ap.add_argument("--lstopo-console")
    ap.add_argument("--lshw-note", default="")
    ap.add_argument("--lstopo-note", default="")
    ap.add_argument("--tree-only", action="store_true",
                    help="count configd from the --json tree alone (the properties that view asks for)")
    ap.add_argument("--save", help="append this root's counts to FILE (JSON lines) for --combine")
    ap.add_argument("--combine", help="print one table of every root saved in FILE, and nothing else")
    a = ap.parse_args()
    if a.combine:
        return combine(a.combine)
    cf = count_configd(configd_nodes(a.host, a.root, not a.tree_only))
    lw = count_lshw(open(a.lshw, errors="replace").read()) if a.lshw else None
    lt = count_lstopo(open(a.lstopo, errors="replace").read()) if a.lstopo else None
    if lt is None and a.lstopo_console:
        lt = count_lstopo(console_as_lstopo(open(a.lstopo_console, errors="replace").read()))
    print("| class | configd | lshw%s | lstopo%s | configd finds at least |" % (a.lshw_note, a.lstopo_note))
    print("|---|---|---|---|---|")
    short = []
    for cls, keys in CLASSES:
        verdict = []
        for peer, counts in (("lshw", lw), ("lstopo", lt)):
            if counts is None or cf is None:
                continue
            less = [k for k in keys if cf[cls][k] < counts[cls][k]]
            if less:
                verdict.append("**no** (%s: %s)" % (peer, ", ".join(
                    "%s %d < %d" % (k, cf[cls][k], counts[cls][k]) for k in less)))
                short.append("%s, %s: %s" % (cls, peer, ", ".join(
                    "%s %d < %d" % (k, cf[cls][k], counts[cls][k]) for k in less)))
        print("| %s | %s | %s | %s | %s |" % (cls, cell(cf, cls), cell(lw, cls), cell(lt, cls),
                                             "; ".join(verdict) or "yes"))
    if a.save:
        with open(a.save, "a") as f:
            f.write(json.dumps(dict(label=a.label, configd=cf, lshw=lw, lstopo=lt)) + "\n")
    print()
    if cf is None:
        print("configd: no tree (configd-host --native --json failed)")
    elif short:
        print("configd finds less than a peer: " + "; ".join(short))
    else:
        print("configd finds at least what each peer finds in every class.")


if __name__ == "__main__":
    sys.exit(main())
