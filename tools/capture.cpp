// capture.cpp - configd-capture: a machine description of this machine (or
// of a copy of its /sys and /proc), for replay with configd-host --machine.
//
// It runs the same probe as the native backend, stores what the backend
// reads live (tape state, hardware addresses, the mount table with its
// sizes, the interface list, the host table of the machine's own
// addresses, the clock), fits the result into the limits of the format,
// checks it by loading it, and writes it. Sanitised unless --raw.
//
// It is an ordinary program, not part of the library: no fatal exit of
// the library passes through it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_fit.h"
#include "capture_gather.h"
#include "capture_sanitize.h"
#include "common/files.h"
#include "sysif/description/write.h"
#include "sysif/engine/machine_model.h"

#include "sysif/linux/probe.h"

namespace {

using ojson = nlohmann::ordered_json;

// Turns a machine into a JSON description: parse_args settles the options, then main either reads
// a description or probes, freezes the live values and fits the result, and both ways end in a
// loaded Machine. That is written back to JSON, sanitised unless --raw, given the notes and
// output; the optional archive comes last. One Sanitizer serves the description, the notes and the
// archive. Diagnostics go to standard error, which leaves standard output to the description.
constexpr int exit_ok = 0, exit_failed = 1, exit_usage = 2;

void say(const std::string &msg) { fprintf(stderr, "configd-capture: %s\n", msg.c_str()); }

const char usage[] =
    "Usage: configd-capture [-o FILE] [--raw] [--root DIR] [--gather FILE.tar]\n"
    "       configd-capture --machine FILE [-o FILE] [--raw]\n"
    "Describes this machine (or the copy of a machine's /sys and /proc below DIR) as a machine\n"
    "description, for replay with configd-host --machine FILE.\n"
    "  -o FILE            write the description to FILE (default: standard output)\n"
    "  --raw              keep host names, addresses, serial numbers, identifiers, user\n"
    "                     names and the boot time (said on standard error)\n"
    "                     (default: each replaced consistently by a neutral one)\n"
    "  --root DIR         read the machine below DIR instead of /\n"
    "  --gather FILE.tar  also write the files the probe read, sanitised the same way, as a tar\n"
    "                     archive that replays through --root once unpacked\n"
    "  --machine FILE     read a description instead of probing, and write it again (sanitised\n"
    "                     unless --raw)\n"
    "  --version          print the program's version\n"
    "Exit status: 0 success, 1 the machine could not be described or written, 2 bad usage.\n";

// An empty out, gather or machine means the option was not given; an empty out sends the
// description to standard output.
struct Options {
    std::string out, root = "/", gather, machine;
    bool raw = false;
};

int parse_args(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string &into) {
            if (i + 1 >= argc) {
                say(a + " needs a value");
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            fputs(usage, stdout);
            return exit_ok;
        }
        if (a == "--version") {
            fputs("configd-capture " CONFIGD_VERSION "\n", stdout);
            return exit_ok;
        }
        if (a == "--raw") {
            o.raw = true;
        } else if (a == "-o" || a == "--output") {
            if (!value(o.out)) return exit_usage;
        } else if (a == "--root") {
            if (!value(o.root)) return exit_usage;
        } else if (a == "--gather") {
            if (!value(o.gather)) return exit_usage;
        } else if (a == "--machine") {
            if (!value(o.machine)) return exit_usage;
        } else {
            say("unknown option " + a);
            fputs(usage, stderr);
            return exit_usage;
        }
    }
    if (!o.machine.empty() && (o.root != "/" || !o.gather.empty())) {
        say("--machine reads a description: --root and --gather need the probe");
        return exit_usage;
    }
    struct stat st;
    if (o.root.empty() || ::stat(o.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        say("--root needs a directory: " + o.root);
        return exit_usage;
    }
    // A directory that holds no machine would describe one without
    // processors or devices, which replays to nothing useful: it is said.
    std::string why;
    if (!sysif::root_holds_machine(o.root, &why)) {
        say("--root " + why);
        return exit_failed;
    }
    return -1;
}

// Writes an output file whole or not at all: a raw capture holds the
// machine's secrets, so only its owner may read it. "" is standard output.
bool put(const std::string &path, const std::string &text, bool secret, std::string *err) {
    if (!path.empty()) return configd_common::write_output_file(path, text, err, secret ? 0600 : 0644);
    bool ok = fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (fflush(stdout) != 0 || !ok) {
        *err = std::string("standard output: ") + strerror(errno);
        return false;
    }
    return true;
}

// What a description holds, for the summary on standard error: its
// processors, disks (the raw device links of the whole disks), interfaces
// and mounts, and the nodes of its firmware tree.
std::string contents(const ojson &d) {
    auto count = [&](const char *key) { return d.contains(key) && d[key].is_array() ? d[key].size() : 0; };
    size_t disks = 0, interfaces = 0, nodes = 0;
    if (d.contains("links") && d["links"].is_object())
        for (auto it = d["links"].begin(); it != d["links"].end(); ++it)
            if (it.key().rfind("/dev/rdsk/", 0) == 0 && it.key().size() > 2 &&
                it.key().compare(it.key().size() - 2, 2, "s2") == 0)
                ++disks;
    if (d.contains("network") && d["network"].contains("interfaces") && d["network"]["interfaces"].is_array())
        interfaces = d["network"]["interfaces"].size();
    // The firmware tree, counted without recursion.
    std::vector<const ojson *> todo;
    if (d.contains("firmware") && d["firmware"].contains("root")) todo.push_back(&d["firmware"]["root"]);
    while (!todo.empty()) {
        const ojson *n = todo.back();
        todo.pop_back();
        ++nodes;
        if (n->contains("children") && (*n)["children"].is_array())
            for (const ojson &c : (*n)["children"]) todo.push_back(&c);
    }
    auto n = [](size_t k, const char *what) { return std::to_string(k) + " " + what + (k == 1 ? "" : "s"); };
    return n(count("processors"), "processor") + ", " + n(disks, "disk") + ", " + n(interfaces, "interface") +
           ", " + n(count("mounts"), "mount") + ", " + n(nodes, "firmware node");
}

// Loads a description as a replay will; the message when it does not load.
std::unique_ptr<sysif::Machine> check(const ojson &desc, const std::string &name, std::string *err) {
    std::string text = sysif::description_text(desc);
    return sysif::parse_machine(text.data(), text.size(), name, err);
}

// The machine below the root, probed, what is read live stored, and loaded
// as a replay loads it; the probe's notes to *notes and the files it read to
// reader->read_list. Null after saying why.
std::unique_ptr<sysif::Machine> probe_machine(const Options &o, sysif::Reader &reader,
                                              std::vector<std::string> &notes) {
    std::string err;
    sysif::InstanceMemory memory;
    sysif::ProbeResult probed;
    if (!sysif::probe_linux(reader, memory, &probed, &err)) {
        say("cannot describe the machine below " + o.root + ": " + err);
        return nullptr;
    }
    for (const std::string &n : probed.notes) notes.push_back(n);
    if (!sysif::freeze_live(reader, probed, &err)) {
        say("cannot store what is read live: " + err);
        return nullptr;
    }
    ojson desc = std::move(probed.description);
    capture::fit_format(desc, notes);
    std::unique_ptr<sysif::Machine> m = check(desc, "capture", &err);
    if (!m) say("the description of this machine does not load: " + err);
    return m;
}

// The description to write, from the loaded machine so that it holds exactly
// what a replay serves: sanitised unless --raw, the notes as its
// "description" after "format". False after saying why.
bool describe(const Options &o, const sysif::Machine &m, const std::vector<std::string> &notes,
              capture::Sanitizer &sanitizer, ojson &out) {
    std::string err;
    if (!sysif::write_machine(m, &out, &err)) {
        say(err);
        return false;
    }
    if (!o.raw) sanitizer.description(out);
    if (!notes.empty()) {
        std::string d = "Fitted into the format:";
        for (const std::string &n : notes) d += "\n- " + (o.raw ? n : sanitizer.text(n));
        ojson with = ojson::object();
        with["format"] = out["format"];
        with["description"] = d;
        for (auto it = out.begin(); it != out.end(); ++it)
            if (it.key() != "format") with[it.key()] = it.value();
        out = std::move(with);
    }
    if (!o.raw && !check(out, "sanitised capture", &err)) {
        say("the sanitised description does not load: " + err);
        return false;
    }
    return true;
}

// The end of the summary: what the sanitiser replaced and removed.
std::string what_was_sanitised(const Options &o, const capture::Sanitizer &sanitizer) {
    if (o.raw) return "raw, nothing sanitised";
    std::string replaced = sanitizer.replaced();
    return "sanitised: " + (replaced.empty() ? std::string() : replaced + " replaced, ") +
           "serial numbers and UUIDs removed, identifiers hashed, the boot time moved";
}

// --gather: the files the probe read, sanitised as the description, as a
// tar archive. False after saying why.
bool write_gather(const Options &o, sysif::Reader *reader, capture::Sanitizer &sanitizer) {
    capture::GatherCount count;
    std::string archive, err;
    // A copy: the gather reads through the same reader, which lists what it reads.
    std::vector<std::string> read_list = reader != nullptr ? reader->read_list : std::vector<std::string>();
    bool done = reader != nullptr &&
                capture::gather(*reader, read_list, o.raw ? nullptr : &sanitizer, &archive,
                                static_cast<long long>(time(nullptr)), &count, &err) &&
                put(o.gather, archive, o.raw, &err);
    for (const std::string &n : count.notes) say("gather: " + (o.raw ? n : sanitizer.text(n, false)));
    if (!done) {
        say(o.gather + ": " + err);
        return false;
    }
    say("wrote " + o.gather + ": " + std::to_string(count.files) + " files, " + std::to_string(count.links) +
        " links, " + std::to_string(count.dirs) + " directories" +
        (o.raw ? "" : ", sanitised as the description"));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int rc = parse_args(argc, argv, o);
    if (rc >= 0) return rc;
    if (o.raw)
        say("--raw: the capture keeps this machine's identities as they are: host names, IP and hardware "
            "addresses (also inside interface names), serial numbers, UUIDs and asset tags, world-wide "
            "names, "
            "device-tree identities, mount sources and user names, and the boot time");
    try {
        std::vector<std::string> notes;
        std::unique_ptr<sysif::Machine> m;
        std::string err;
        capture::Sanitizer sanitizer;
        // The probe's reader, kept for the gather to copy the same files.
        std::unique_ptr<sysif::Reader> reader;
        if (!o.machine.empty()) {
            m = sysif::read_machine(o.machine.c_str(), &err);
            if (!m) say(err);
        } else {
            // The root that the check of the options opened is read by its descriptor.
            reader = std::make_unique<sysif::Reader>(o.root, sysif::take_checked_root(o.root));
            m = probe_machine(o, *reader, notes);
        }
        ojson out;
        if (!m || !describe(o, *m, notes, sanitizer, out)) return exit_failed;
        for (const std::string &n : notes) say(o.raw ? n : sanitizer.text(n));

        std::string text = sysif::description_text(out);
        if (text.empty()) {
            say("out of memory");
            return exit_failed;
        }
        if (!put(o.out, text, o.raw, &err)) {
            say(err);
            return exit_failed;
        }
        say("wrote " + (o.out.empty() ? std::string("standard output") : o.out) + ": " + contents(out) +
            "; " + what_was_sanitised(o, sanitizer));
        if (!o.gather.empty() && !write_gather(o, reader.get(), sanitizer)) return exit_failed;
        return exit_ok;
    } catch (const std::exception &e) {
        say(e.what());
    } catch (...) {
        say("unexpected failure");
    }
    return exit_failed;
}
