// treewatch.h - the merged tree of each sample, as the platform module sees
// it last.
//
// The library forgets rootp_cur at the end of a sample, while the name table
// keeps the tree's nodes until the next one. To look at the tree, a copy of
// the selected module's vector takes its place in machv; the copy's
// mv_io_done calls the module's own (which may still rebuild parts of the
// tree) and then notes the root. Everything else the module does is
// unchanged. No GoogleTest here: benchmarks use it too, and a host that
// loaded the library with dlopen passes the address it found for "machv".
#pragma once

#include <dlfcn.h>

#include <string>

#include "configd/configd.h"

namespace treewatch {

// The module's own vector, and the copy that stands in for it.
inline machinevec *&module_vec() {
    static machinevec *v = nullptr;
    return v;
}
inline machinevec &stand_in() {
    static machinevec v;
    return v;
}

// The root that the last completed mv_io_done was given; null until then.
// Valid until the next sample starts.
inline devtree_node *&tree() {
    static devtree_node *t = nullptr;
    return t;
}

inline int note_tree(devtree_node *root) {
    int r = module_vec()->mv_io_done ? module_vec()->mv_io_done(root) : 0;
    tree() = root;
    return r;
}

// Puts the stand-in in place of the module selected in *machv. Returns true
// when it is in place, false while no module is selected.
inline bool install(machinevec **machv) {
    if (machv == nullptr || *machv == nullptr) return false;
    if (*machv == &stand_in()) return true;
    module_vec() = *machv;
    stand_in() = **machv;
    stand_in().mv_io_done = note_tree;
    *machv = &stand_in();
    return true;
}

// Where the library selects the platform module itself, the module object
// at `so_path` is loaded first and its own vector patched in place, so that
// the library, loading the same object, calls note_tree. Returns true when
// the patch is in place (also when it already was), false with *err.
inline bool patch_module_object(const std::string &so_path, std::string *err) {
    static machinevec original;
    void *h = dlopen(so_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr) {
        *err = dlerror();
        return false;
    }
    machinevec *v = static_cast<machinevec *>(dlsym(h, "machinevec"));
    if (v == nullptr) {
        *err = so_path + ": no machinevec";
        return false;
    }
    if (v->mv_io_done != note_tree) {
        original = *v;
        module_vec() = &original;
        v->mv_io_done = note_tree;
    }
    return true;
}

}  // namespace treewatch
