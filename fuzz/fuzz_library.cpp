// fuzz_library - the whole library under one input: a machine description
// in, a sample and every row of every node type out.
//
// The bytes are loaded as the simulated machine (a refused description ends
// the input). The firmware copy is dropped and read again, as after a
// module's request, so that every input's firmware is sampled. A "system"
// request runs the sample through the platform modules of the fuzz tree's
// own module home; then every node type is read back as a host reads it,
// iterating over each type that a header record links to, starting from the
// system row. Checked, with a trap on any failure:
//   - every header record has eleven fields and no control character;
//   - every link of a header names a type and an instance that the library
//     returns rows for;
//   - the topology file, when the sample wrote it, has a line of fourteen
//     fields for every row, whose name and links are those of the row.
// A sample may end in the fatal exit (a description can make the firmware or
// the modules give up); that is a normal outcome and ends the input.
//
// The library's state lives from one input to the next, as in a host that
// keeps sampling a machine that changes: the name table compares each
// sample with the one before.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "configd/configd.h"
#include "configd/pdevinfo.h"
#include "internal.h"

extern "C" {
__attribute__((visibility("default"))) int ddlPrintf(const char *, const char *) { return 0; }
__attribute__((visibility("default"))) jmp_buf configd_error_env;
__attribute__((visibility("default"))) int g_index = 0;
}

namespace {

std::string input_path;

// Property names every row asks for; the null entry is asked too.
const char *const wanted[] = {"name", "instance", "device_type", "model",      "node_hierarchy",
                              "inet", "ether",    "total_disks", "image_name", nullptr};
constexpr int nwanted = sizeof(wanted) / sizeof(wanted[0]);

// One config_get_properties call under the host's jump buffer; nothing with
// a destructor lives in this frame. Returns 1 when it ended in the fatal exit.
int guarded(char **results, const char *type, int iterate, int *rc) {
    if (setjmp(configd_error_env) != 0) return 1;
    *rc = config_get_properties(results, type, iterate, nwanted, const_cast<char **>(wanted));
    return 0;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = s.find(':', start)) != std::string::npos; start = at + 1)
        out.push_back(s.substr(start, at - start));
    out.push_back(s.substr(start));
    return out;
}

std::string decode(const std::string &f) {
    std::string out;
    for (size_t i = 0; i < f.size(); i++) {
        if (f[i] == '%' && i + 2 < f.size()) {
            out += static_cast<char>(strtol(f.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += f[i];
        }
    }
    return out;
}

struct Row {
    std::vector<std::string> header;  // the eleven fields, as written
};

// One call; false after a fatal exit. The texts are copied and freed.
bool query(const char *type, int iterate, int *rc, std::vector<std::string> *texts) {
    char *results[3 + nwanted] = {};
    int fatal = guarded(results, type, iterate, rc);
    check(g_index >= 0 && g_index <= 3 + nwanted);
    for (int i = 0; i < g_index; i++) {
        check(results[i] != nullptr);
        if (!fatal) texts->push_back(results[i]);
        free(results[i]);
    }
    return !fatal;
}

Row row_of(const std::vector<std::string> &texts, int iterate) {
    check(texts.size() == size_t(2 + iterate + nwanted));
    const std::string &h = texts[0];
    for (unsigned char c : h) check(c >= 0x20 && c != 0x7f);
    Row r;
    r.header = split(h);
    check(r.header.size() == 11);
    return r;
}

std::string read_file(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        fclose(f);
    }
    return s;
}

void sample_and_read() {
    const char *root = configd_machine_root();
    check(root != nullptr);
    const std::string cfg = std::string(root) + "/var/opt/VELMOagent/cfg/";
    const std::string files[2] = {cfg + "Halvix-Mirova.tree", cfg + "Halvixv7.tree"};
    for (const std::string &f : files) unlink(f.c_str());

    int rc = -1;
    std::vector<std::string> texts;
    if (!query("system", 0, &rc, &texts)) return;
    if (rc == -1) return;  // the sample left nothing to serve
    check(rc == 0);

    std::map<std::pair<std::string, int>, Row> rows;
    rows[{"system", 1}] = row_of(texts, 0);
    std::map<std::string, int> counts = {{"system", 1}};
    std::vector<std::string> pending;
    std::set<std::string> seen = {"system"};
    auto follow = [&](const Row &r) {
        for (int k : {1, 2}) {
            std::string t = decode(r.header[k]);
            if (t != "null" && seen.insert(t).second) pending.push_back(t);
        }
    };
    follow(rows[{"system", 1}]);
    while (!pending.empty()) {
        std::string t = pending.back();
        pending.pop_back();
        int n = 0;
        for (;;) {
            texts.clear();
            if (!query(t.c_str(), 1, &rc, &texts)) return;
            if (rc == -1) break;
            check(rc == 1 && n < 10000000);
            Row r = row_of(texts, 1);
            check(texts[2] == std::to_string(n + 1));
            follow(r);
            rows[{t, ++n}] = r;
        }
        counts[t] = n;
    }

    // Every link leads to a row.
    for (const auto &[key, r] : rows) {
        for (int k : {1, 2}) {
            std::string t = decode(r.header[k]);
            int inst = atoi(r.header[k + 2].c_str());
            if (t == "null") {
                check(inst == 0);
                continue;
            }
            if (t == "system") continue;  // further system nodes are not read (asking runs a sample)
            check(inst >= 1 && inst <= counts[t]);
        }
    }

    // The topology file, when this sample wrote it.
    std::string tree = read_file(files[0]);
    if (tree.empty()) tree = read_file(files[1]);
    if (tree.empty()) return;
    check(tree.back() == '\n');
    size_t lines = 0, system_lines = 0;
    for (size_t start = 0; start < tree.size();) {
        size_t end = tree.find('\n', start);
        std::string line = tree.substr(start, end - start);
        start = end + 1;
        lines++;
        for (unsigned char c : line) check(c >= 0x20 && c != 0x7f);
        std::vector<std::string> f = split(line);
        check(f.size() == 14);
        std::string type = decode(f[0]);
        int inst = atoi(f[1].c_str());
        check(f[2] == "\"" + f[1] + "\"");
        if (type == "system") system_lines++;
        auto it = rows.find({type, inst});
        if (type == "system" && inst > 1) continue;
        check(it != rows.end());
        const std::vector<std::string> &h = it->second.header;
        check(h[0] == f[3]);
        for (int k = 1; k < 11; k++) check(h[k] == f[k + 3]);
    }
    size_t others = 0;
    for (const auto &[t, n] : counts)
        if (t != "system") others += size_t(n);
    if (getenv("CONFIGD_FUZZ_VERBOSE"))
        fprintf(stderr, "fuzz_library: %zu rows of %zu types, %zu topology lines\n", rows.size(),
                counts.size(), lines);
    // A second node of the type "system" hides its subtree from the rows (its
    // row cannot be asked for without running a sample); else all agree.
    if (system_lines == 1) check(lines == others + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("VELMOHOME", CONFIGD_FUZZ_MODULE_HOME, 1);
    char dir[] = "/tmp/configd-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    input_path = std::string(dir) + "/machine.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(input_path.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    char err[1024];
    if (configd_machine_load(input_path.c_str(), err, sizeof err) != 0) return 0;
    // Read the new machine's firmware, as after a module's request.
    if (!first_sample) {
        free_prom_data();
        reread_prom = 1;
    }
    sample_and_read();
    return 0;
}
