// Reading machine descriptions: refusals with their messages, refusal as a
// whole, and the valid forms that are easy to get wrong.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "configd/configd.h"
#include "machine.h"
#include "sysif/engine/machine_model.h"
#include "sysif/sysif.h"

#include "tools/gen_machine.h"

namespace {

// Feeds JSON machine descriptions to the loader and compares the return code, the exact message
// and the state of the layer afterwards. Most tests pass text through load(), which yields the
// return code, the temporary path and the message; the expected text is then built from that path,
// because it differs from call to call. The loaded machine is shared by the whole process, so the
// Load fixture puts the native system back after each test. The last test works on the parsed
// model instead, because the warnings are read from there.
struct Loaded {
    int rc;
    std::string path;
    std::string err;
};

// Writes the text to a temporary file, loads it and removes the file before returning, so path
// serves only for comparing messages. The message is kept only on failure; after a success err is
// empty, whatever the buffer holds.
Loaded load(const std::string &text) {
    std::string name = temp_file(text, "sysif-load");
    // The preset text shows up in a comparison if the loader refuses a description without writing
    // a message.
    char err[512] = "unset";
    int rc = configd_machine_load(name.c_str(), err, sizeof err);
    unlink(name.c_str());
    return {rc, name, rc == 0 ? std::string() : std::string(err)};
}

class Load : public ::testing::Test {
protected:
    // Runs after failed assertions too, so that a described machine never stays in force for the
    // next test.
    void TearDown() override { configd_machine_native(); }
};

struct Bad {
    const char *json;
    const char *message;  // after "FILE: line L, column C: "
};

// The message without its "line L, column C: " (checked on their own below).
std::string without_position(const std::string &err, const std::string &path) {
    std::string head = path + ": line ";
    if (err.compare(0, head.size(), head) != 0) return "no position: " + err;
    // The search starts behind the head so that nothing in the path can match. The first ": "
    // after the column ends the position; later ones belong to the place and the message and must
    // stay.
    size_t c = err.find(", column ", head.size());
    size_t end = c == std::string::npos ? c : err.find(": ", c);
    if (end == std::string::npos) return "no position: " + err;
    return path + ": " + err.substr(end + 2);
}

// Firmware values one byte longer than a request block, in each form.
std::string firmware_value(const std::string &value) {
    // The value is pasted in as raw JSON, so a text must bring its own quotes. The four closing
    // braces match props, root, firmware and the outer object.
    return R"({"firmware": {"root": {"props": {"v": )" + value + "}}}}";
}
// Joins n copies with commas and puts none before the first: repeated("0", 3) gives "0,0,0", and n
// = 0 gives an empty string.
std::string repeated(const std::string &item, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += (i ? "," : "") + item;
    return out;
}
// The terminating NUL counts towards the value: 32768 letters and one NUL make 32769 bytes, one
// above the limit of 32768.
const std::string long_text = firmware_value("\"" + std::string(32768, 'a') + "\"");
// Each text of a list carries its own NUL: 16383 + 1 + 16384 + 1 = 32769 bytes. Without the
// terminators the sum would be 32767 and within the limit.
const std::string long_texts =
    firmware_value("[\"" + std::string(16383, 'a') + "\", \"" + std::string(16384, 'b') + "\"]");
// Integers take four bytes each, so 8192 of them fill 32768 bytes exactly and 8193, at 32772
// bytes, is the smallest count that is refused.
const std::string long_ints = firmware_value("[" + repeated("0", 8193) + "]");
// Two hex digits make one byte, so 2 * 32769 digits give 32769 bytes. No terminator is added in
// this form.
const std::string long_typed = firmware_value(R"({"bytes": ")" + std::string(2 * 32769, '0') + "\"}");
// Property names of real device trees pass 31 characters; 255 is the limit.
const std::string long_name = R"({"firmware": {"root": {"props": {")" + std::string(256, 'n') + R"(": 1}}}})";
// The place repeats the whole name, which makes this part of the message 319 characters long. The
// 512-byte buffer in load() leaves 192 for the path and the position; a much longer name would be
// cut and the comparison would fail.
const std::string long_name_error =
    "/firmware/root/props/" + std::string(256, 'n') + ": property name longer than 255 characters";

// Some rows point into the strings above through c_str(). Those strings must stay defined before
// this table, since objects in one source file are initialized in order of definition, and they
// must not change afterwards.
const Bad bad[] = {
    {"", "/: invalid JSON: the file holds no value"},
    {"{\n  \"sysinfo\": {\"hostname\": \"a\",}\n}", "/sysinfo: invalid JSON: unexpected '}'; a comma, colon, "
                                                    "bracket or brace is missing or misplaced, or this "
                                                    "starts no value"},
    {"[]", "/: expected an object, found a list"},
    {R"({"sysinfo": {"hostname": "a"}, "colour": 1})", "/colour: unknown key \"colour\""},
    {R"({"format": 2})", "/format: integer 2 out of range 1..1"},
    {R"({"sysinfo": {"hostnam": "a"}})", "/sysinfo/hostnam: unknown key \"hostnam\""},
    {R"({"clock": {"now": 1.5}})", "/clock/now: expected an integer, found a fractional number"},
    {R"({"processors": [{"id": 0}, {"id": 0}]})", "/processors/1: processor id 0 is listed twice"},
    {R"({"processors": [{"state": "sleepy", "id": 1}]})",
     "/processors/0/state: unknown processor state \"sleepy\" (a state is online, offline, poweroff or a "
     "number)"},
    {R"({"processors": [{"id": 1, "type": "0123456789abcdef"}]})",
     "/processors/0/type: text longer than 15 characters"},
    {R"({"firmware": {"root": {"props": {"reg": [1, "x"]}}}})",
     "/firmware/root/props/reg/1: \"x\" is not an integer"},
    {R"({"firmware": {"root": {"props": {"reg": [4294967296]}}}})",
     "/firmware/root/props/reg/0: integer 4294967296 out of range -2147483648..4294967295"},
    {R"({"firmware": {"root": {"children": [{"props": {"v": {"bytes": "0a1"}}}]}}})",
     "/firmware/root/children/0/props/v/bytes: bad hex bytes: odd number of digits"},
    {R"({"firmware": {"root": {"props": {"v": {"bytes": "0x1f"}}}}})",
     "/firmware/root/props/v/bytes: bad hex bytes: unexpected \"x\" at character 2"},
    {R"({"firmware": {"root": {"props": {"v": []}}}})",
     "/firmware/root/props/v: an empty list is ambiguous: write true, {\"texts\": []} or {\"ints\": []}"},
    {R"({"firmware": {"root": {"props": {"v": false}}}})",
     "/firmware/root/props/v: false is not a value: leave the property out"},
    {R"({"firmware": {"root": {"props": {"v": {"int": 1, "text": "a"}}}}})",
     "/firmware/root/props/v: a typed value has exactly one of \"text\", \"texts\", \"int\", \"ints\", "
     "\"bytes\", \"empty\""},
    {R"({"firmware": {"root": {"props": {"": 1}}}})",
     "/firmware/root/props/: a firmware property needs a name"},
    {long_text.c_str(), "/firmware/root/props/v: value longer than 32768 bytes"},
    {long_texts.c_str(), "/firmware/root/props/v: value longer than 32768 bytes"},
    {long_ints.c_str(), "/firmware/root/props/v: value longer than 32768 bytes"},
    {long_typed.c_str(), "/firmware/root/props/v: value longer than 32768 bytes"},
    {long_name.c_str(), long_name_error.c_str()},
    {R"({"firmware": {"busy_tries": 1, "open_error": "EWHAT"}})",
     "/firmware/open_error: unknown errno name \"EWHAT\""},
    {R"({"firmware": {"request_errors": {"OPROMFOO": "EIO"}}})",
     "/firmware/request_errors/OPROMFOO: unknown OpenPROM request \"OPROMFOO\""},
    {R"({"kernel": {"root": {"instance": -2}}})",
     "/kernel/root/instance: integer -2 out of range -1..2147483647"},
    {R"({"kernel": {"root": {"children": [{"props": {"t": {"type": 2}}}]}}})",
     "/kernel/root/children/0/props/t/type: type codes 0 to 4 are written in their own forms"},
    {R"({"kernel": {"root": {"binding": 5}}})", "/kernel/root/binding: expected a text, found a number"},
    {R"({"devices": {"/usr/lib/x": {}}})",
     "/devices/\"/usr/lib/x\": \"/usr/lib/x\" is not below /dev, /devices"},
    {R"({"devices": {"/devices/../etc/passwd": {}}})",
     "/devices/\"/devices/../etc/passwd\": \"/devices/../etc/passwd\" has an empty, \".\" or \"..\" "
     "component"},
    {R"({"devices": {"/devices/a": {"dkinfo": {"controller": "0123456789abcdef"}}}})",
     "/devices/\"/devices/a\"/dkinfo/controller: text longer than 15 characters"},
    {R"({"devices": {"/devices/a": {"dkinfo": {"error": "EIO", "unit": 1}}}})",
     "/devices/\"/devices/a\"/dkinfo/unit: unknown key \"unit\""},
    {R"({"devices": {"/devices/a": {"mtget": {"type": 70000}}}})",
     "/devices/\"/devices/a\"/mtget/type: integer 70000 out of range -32768..65535"},
    {R"({"devices": {"/dev/hme": {"dlpi": {"ppas": {"x": {}}}}}})",
     "/devices/\"/dev/hme\"/dlpi/ppas/x: a PPA is a decimal number, not \"x\""},
    {R"({"devices": {"/dev/hme": {"dlpi": {"address": "8:0:20:1:2:3"}}}})",
     "/devices/\"/dev/hme\"/dlpi/address: \"address\" on a style-2 node belongs to one of its \"ppas\""},
    {R"({"devices": {"/dev/le0": {"dlpi": {"address": "8:0:20:1:2"}}}})",
     "/devices/\"/dev/le0\"/dlpi/address: \"8:0:20:1:2\" is not an Ethernet address (six hex bytes separated "
     "by ':')"},
    {R"({"devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"attach": {"words": [1], "short": 2}}}}}}})",
     "/devices/\"/dev/hme\"/dlpi/ppas/0/attach/words: \"words\" stands alone in a reply"},
    {R"({"devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"attach": {"length": 4}}}}}}})",
     "/devices/\"/dev/hme\"/dlpi/ppas/0/attach: \"length\" and \"offset\" belong to a phys_addr reply"},
    {R"({"devices": {"/devices/a": {}}, "links": {"/dev/rdsk/c0t0d0s2": "../../devices/b"}})",
     "/links/\"/dev/rdsk/c0t0d0s2\": link target \"../../devices/b\" does not exist (/devices/b)"},
    {R"({"links": {"/dev/rdsk/x": "../../../../etc/passwd"}})",
     "/links/\"/dev/rdsk/x\": link target \"../../../../etc/passwd\" climbs above the system root"},
    {R"({"links": {"/dev/rdsk/x": {"dangling": true}}})",
     "/links/\"/dev/rdsk/x\": a link needs a \"target\""},
    // Each link stays inside on its own terms; followed together they would
    // lead to the root's parent.
    {R"({"dirs": ["/devices/a/b/c"], "links": {"/devices/a/b/c/s": "../../../..",
                                               "/dev/rdsk/q": {"target": "../../devices/a/b/c/s/..", "dangling": true}}})",
     "/links/\"/dev/rdsk/q\": link target \"../../devices/a/b/c/s/..\" climbs above the system root"},
    {R"({"links": {"/dev/a": "b", "/dev/b": "a"}})",
     "/links/\"/dev/a\": link target \"b\" leads into a loop of links"},
    {R"({"devices": {"/devices/a": {}}, "files": {"/devices/a": "x"}})",
     "/files/\"/devices/a\": \"/devices/a\" is described twice"},
    {R"({"files": {"/etc/a": "x", "/etc/a/b": "y"}})",
     "/files/\"/etc/a/b\": \"/etc/a/b\" lies below \"/etc/a\", which is not a directory"},
    {R"({"files": {"/etc/path_to_inst": "x"}, "path_to_inst": []})",
     "/path_to_inst: \"/etc/path_to_inst\" is described twice"},
    {R"({"files": {"/etc/x": {"mode": "0999"}}})",
     "/files/\"/etc/x\"/mode: a mode is an octal text such as \"0644\""},
    {R"({"files": {"/etc/x": {"mode": "4755"}}})",
     "/files/\"/etc/x\"/mode: mode 04755 sets the set-user-id, set-group-id or sticky bit; a file's mode is "
     "at most 0777"},
    {R"({"files": {"/etc/x": {"mode": 1023}}})", "/files/\"/etc/x\"/mode: mode 01777 sets the set-user-id, "
                                                 "set-group-id or sticky bit; a file's mode is at most 0777"},
    {R"({"files": {"/etc/x": {"mode": "0666"}}})",
     "/files/\"/etc/x\"/mode: mode 0666 lets everyone write the file; a file's mode leaves out the others' "
     "write bit (0002)"},
    {R"({"files": {"/etc/x": {"mode": "0602"}}})",
     "/files/\"/etc/x\"/mode: mode 0602 lets everyone write the file; a file's mode leaves out the others' "
     "write bit (0002)"},
    {R"({"path_to_inst": [["/a\"b", 0, "sd"]]})",
     "/path_to_inst/0/0: a physical path holds no '\"' or newline"},
    {R"({"mounts": [{"special": "/dev/dsk/c0t0d0s0", "mount_point": "/usr/"}]})",
     "/mounts/0: a mount point is a plain absolute path, not \"/usr/\""},
    {R"({"mounts": [{"special": "a\tb", "mount_point": "/"}]})",
     "/mounts/0/special: a mount table field is a non-empty text without tabs or newlines"},
    {R"({"mounts": [{"special": "a", "mount_point": "/data\ndisk"}]})",
     "/mounts/0/mount_point: a mount table field is a non-empty text without tabs or newlines"},
    {R"({"network": {"interfaces": [{"name": "hme0"}, {"name": "hme0"}]}})",
     "/network/interfaces/1: interface \"hme0\" is listed twice"},
    {R"({"network": {"interfaces": [{"name": "0123456789abcdef"}]}})",
     "/network/interfaces/0/name: text longer than 15 characters"},
    {R"({"network": {"hosts": {"10.1.2": "x"}}})",
     "/network/hosts/10.1.2: \"10.1.2\" is not a dotted IPv4 address"},
    {R"({"kmem": [{"address": 0, "bytes": "00 01"}, {"address": 1, "bytes": "02"}]})",
     "/kmem: segments overlap"},
    {R"({"faults": {"disk": "EIO"}})", "/faults/disk: unknown key \"disk\""},
    {R"({"sysinfo": {"hostname": "a\u0000b"}})", "/sysinfo/hostname: text holds a NUL character"},
    {R"({"devices": {"/dev/rdsk": {}}})", "/devices/\"/dev/rdsk\": \"/dev/rdsk\" is described twice"},
    {R"({"standard_dirs": false, "devices": {"/dev/rdsk": {}}, "links": {"/dev/rdsk/x": "../a"}})",
     "/links/\"/dev/rdsk/x\": \"/dev/rdsk/x\" lies below \"/dev/rdsk\", which is not a directory"},
};

// The expectations do not stop the loop, so one run reports every row that differs, each with its
// JSON. The loads follow one another without a reset, so a refusal must also leave the loader able
// to take the next description.
TEST_F(Load, BadDescriptionsAreRefusedWithTheirPlace) {
    for (const Bad &b : bad) {
        Loaded l = load(b.json);
        EXPECT_EQ(l.rc, -1) << b.json;
        EXPECT_EQ(without_position(l.err, l.path), l.path + ": " + b.message) << b.json;
    }
}

// Every refusal names the file, the line and column, and the place; bytes
// from the file that cannot stand in a message are escaped, so that the
// message is printable ASCII whatever the file holds.
TEST_F(Load, RefusalsGiveLineColumnAndPlaceAndEscapeBytes) {
    // Here message starts with the position, unlike in the table above. Lines and columns count
    // from 1: in the first row the number 1e400 starts at the 19th character. Bad bytes are
    // reported where they stand, an unclosed text at its opening quote, and an unknown key at its
    // value: "colour" starts at column 40, but the message names column 50. An escape counts as
    // the six characters written.
    const Bad placed[] = {
        {"{\"clock\": {\"now\": 1e400}}", "line 1, column 19: /clock/now: number 1e400 is out of range"},
        {"{\"kmem\": [{\"address\": -1e999, \"bytes\": \"00\"}]}",
         "line 1, column 23: /kmem/0/address: number -1e999 is out of range"},
        {"{\n  \"sysinfo\": {\n    \"hostname\": \"a\xff\xfe\"}}",
         "line 3, column 19: /sysinfo/hostname: invalid JSON: ill-formed UTF-8 (\\xff)"},
        {"{\"sysinfo\": {\"host\xc3(\": 1}}",
         "line 1, column 19: /sysinfo/host?(: invalid JSON: ill-formed UTF-8 (\\xc3)"},
        {"{\"sysinfo\": {\"hostname\": \"tab\there\"}}",
         "line 1, column 30: /sysinfo/hostname: invalid JSON: a control character (\\x09) in a text; write "
         "it as an "
         "escape such as \\n or \\u0009"},
        {"{\"sysinfo\": {\"hostname\": \"open",
         "line 1, column 26: /sysinfo/hostname: invalid JSON: a text without its closing quote"},
        {"{\n\"processors\": [\n  {\"id\": 1},\n  {\"id\" 2}]}",
         "line 4, column 9: /processors/1: invalid JSON: unexpected '2'; a comma, colon, bracket or brace is "
         "missing or "
         "misplaced, or this starts no value"},
        {"{\"format\": 1} {}",
         "line 1, column 15: /: invalid JSON: unexpected '{'; more after the end of the value"},
        {"{\"format\": 01}", "line 1, column 12: /format: invalid JSON: not a number: \"01\""},
        {"{\n  \"processors\": [\n    {\"id\": 0, \"state\": \"caf\xc3\xa9\"}]}",
         "line 3, column 24: /processors/0/state: unknown processor state \"caf\\xc3\\xa9\" (a state is "
         "online, "
         "offline, poweroff or a number)"},
        {"{\"devices\": {\"/devices/a\\u0001b\": {}}, \"colour\": 1}",
         "line 1, column 50: /colour: unknown key \"colour\""},
        {"{\"devices\": {\"/usr/\\u0001\": {}}}",
         "line 1, column 29: /devices/\"/usr/\\x01\": \"/usr/\\x01\" is not below /dev, /devices"},
    };
    // The whole message is compared, position included, so without_position() is not used here.
    for (const Bad &b : placed) {
        Loaded l = load(b.json);
        EXPECT_EQ(l.rc, -1) << b.json;
        EXPECT_EQ(l.err, l.path + ": " + b.message) << b.json;
        // The loop variable is unsigned so that bytes from 0x80 up compare as large numbers; as a
        // signed char they would be negative and print as such. One raw byte is enough to end the
        // test.
        for (unsigned char c : l.err)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(c) << " in " << l.err;
    }
    // A byte order mark is a blank; numbers beyond 64 bits and below the
    // smallest double are read as floating-point numbers.
    EXPECT_EQ(load("\xEF\xBB\xBF{\"format\": 1}").rc, 0);
    // This is 2 to the power 64, one more than the largest unsigned 64-bit integer. It is read as
    // a double and then refused for its kind, although its value is whole.
    Loaded big = load("{\"format\": 18446744073709551616}");
    EXPECT_EQ(big.err,
              big.path + ": line 1, column 12: /format: expected an integer, found a fractional number");
    // Too small for a double, yet not reported as out of range the way 1e400 is. The number is
    // accepted as floating point, and only the integer field refuses it.
    Loaded tiny = load("{\"format\": 1e-400}");
    EXPECT_EQ(tiny.err,
              tiny.path + ": line 1, column 12: /format: expected an integer, found a fractional number");
}

// Loads a good machine, then one whose last part fails, and asks for the root path, the host name
// and the files. Each of these would show a different kind of partial replacement.
TEST_F(Load, ARefusedDescriptionLeavesThePreviousMachine) {
    ASSERT_EQ(load(R"({"sysinfo": {"hostname": "good"}, "files": {"/etc/a": "x"}})").rc, 0);
    // Kept as a string so that the later check compares the text of the path and does not depend
    // on the returned pointer staying the same.
    std::string root = configd_machine_root();
    // Everything up to the bad link is fine; none of it may take effect.
    Loaded l = load(R"({"sysinfo": {"hostname": "bad"}, "files": {"/etc/b": "y"},
                       "links": {"/dev/x": "../nothing"}})");
    // The checks below mean something only if the second load was refused, hence the fatal
    // assertion.
    ASSERT_EQ(l.rc, -1);
    EXPECT_EQ(root, configd_machine_root());
    char buf[16];
    sif_sysinfo(SI_HOSTNAME, buf, sizeof buf);
    EXPECT_STREQ(buf, "good");
    // /etc/a exists only in the first description and /etc/b only in the second, so the two
    // results together tell which root is in force.
    struct stat st;
    EXPECT_EQ(sif_stat("/etc/a", &st), 0);
    EXPECT_EQ(sif_stat("/etc/b", &st), -1);
}

TEST_F(Load, MissingFileAndShortMessageBuffer) {
    // The path takes 19 characters and ": ca" four more; with the terminating NUL that fills the
    // 24 bytes exactly.
    char err[24];
    EXPECT_EQ(configd_machine_load("/nonexistent/m.json", err, sizeof err), -1);
    EXPECT_STREQ(err, "/nonexistent/m.json: ca");  // cut, always terminated
    // With no buffer and size 0 there is nowhere to put a message, so the return code alone must
    // report the failure.
    EXPECT_EQ(configd_machine_load(nullptr, nullptr, 0), -1);
    // The expected text needs 25 bytes with its NUL, so nothing is cut here. It has no line or
    // column, because a directory is refused before there is any text to parse.
    char err2[32];
    EXPECT_EQ(configd_machine_load("/tmp", err2, sizeof err2), -1);
    EXPECT_STREQ(err2, "/tmp: not a regular file");
}

// Checks the limit of 512 levels from both sides: a run of 100000 brackets is refused at the first
// one too many, and a chain of 403 levels loads.
TEST_F(Load, DeepNestingIsRefusedWithItsPlace) {
    // All brackets stand on one line, so the column equals the depth, and the 513th bracket is the
    // first beyond the limit.
    std::string deep(100000, '[');
    Loaded l = load(deep);
    // The place, 513 levels deep, is shown by its two ends.
    EXPECT_EQ(l.err.rfind(l.path + ": line 1, column 513: /0/0/0/", 0), 0u) << l.err;
    // Written in full, the place would have about 500 steps of "/0", more than 1000 characters,
    // and the reason at the end would be lost in the 512-byte buffer. A size below 400 shows that
    // the message was shortened on purpose and not cut.
    EXPECT_NE(l.err.find("/0/.../0/"), std::string::npos) << l.err;
    EXPECT_LT(l.err.size(), 400u) << l.err;
    EXPECT_TRUE(l.err.ends_with("/0/0: nesting deeper than 512 levels")) << l.err;
    // A deep but allowed firmware chain still loads.
    std::string chain = "{\"firmware\": {\"root\": ";
    // Each round opens an object and a list, thus two levels. With the two outer objects and the
    // innermost one the depth is 2 + 2 * 200 + 1 = 403. The second loop must run as often as this
    // one to close them.
    for (int i = 0; i < 200; i++) chain += "{\"children\": [";
    chain += "{}";
    for (int i = 0; i < 200; i++) chain += "]}";
    chain += "}}";
    EXPECT_EQ(load(chain).rc, 0);
}

TEST_F(Load, EmptyMachineHasTheStandardDirectoriesAndNothingElse) {
    ASSERT_EQ(load("{}").rc, 0);
    struct stat st;
    // These directories come without being described. A description can turn them off with
    // "standard_dirs": false, as one row of the refusal table does.
    for (const char *d :
         {"/dev", "/dev/rdsk", "/dev/rmt", "/devices", "/etc", "/tmp", "/var/opt/VELMOagent/cfg"})
        EXPECT_EQ(sif_stat(d, &st), 0) << d;
    char buf[8];
    // A host name that the description leaves out is reported as a failure and not as an empty
    // text; the kernel device tree is likewise absent.
    EXPECT_EQ(sif_sysinfo(SI_HOSTNAME, buf, sizeof buf), -1);
    EXPECT_EQ(sif_di_init("/", DINFOCPYALL), DI_NODE_NIL);
    // A datagram socket can be opened even though the description has no network section.
    EXPECT_EQ(sif_socket(AF_INET, SOCK_DGRAM, 0) >= 0, true);
}

// Loads every .json file of the machines directory, each replacing the one before, in whatever
// order the directory lists them.
TEST_F(Load, BundledMachinesLoad) {
    std::string dir = std::string(CONFIGD_SOURCE_DIR) + "/machines";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) GTEST_SKIP() << "no bundled machines";
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Requiring six characters leaves at least one before ".json". It also keeps size() - 5
        // from wrapping round for short names such as "." and "..", since the size is unsigned.
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        char err[512];
        EXPECT_EQ(configd_machine_load((dir + "/" + name).c_str(), err, sizeof err), 0) << err;
        n++;
    }
    closedir(d);
    // A directory without any description counts as skipped, so that an empty loop does not pass
    // for a successful check.
    if (n == 0) GTEST_SKIP() << "no bundled machines";
}

// The absolute target is looked up inside the described machine. /dev/rdsk/c leads over "../b" to
// /dev/b and from there to the node, while /dev/rdsk/d names the directory /devices.
TEST_F(Load, AbsoluteLinkTargetsAndLinkChains) {
    ASSERT_EQ(load(R"({"devices": {"/devices/a@0:c": {}},
                       "links": {"/dev/b": "/devices/a@0:c", "/dev/rdsk/c": "../b",
                                 "/dev/rdsk/d": "../../devices"}})")
                  .rc,
              0);
    struct stat st;
    ASSERT_EQ(sif_stat("/dev/rdsk/c", &st), 0);
    // sif_stat follows both links of the chain, so the type seen is that of the device node, a
    // character device, and not that of a link.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Here the link stands in the middle of the path and has to be resolved before the last
    // component can be found below it.
    ASSERT_EQ(sif_stat("/dev/rdsk/d/a@0:c", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// An integer property written as a text is taken as the text, and the
// loader says so once per property name, with the place where it first
// stands; the number forms and explicit texts pass without a word.
TEST(LoadWarnings, IntegerPropertiesWrittenAsTextsAreNamedOnce) {
    // The expected lines and columns count the blanks in this literal, so indenting it differently
    // breaks the checks below. Two warnings are due: the root's clock-frequency, with the child's
    // left unmentioned, and the kernel's reg, a list made up of texts only. The mixed list [0,
    // "0x1c000000"], the explicit text form of cpuid and the model "400" bring none.
    std::string text = R"({
      "firmware": {"root": {"props": {"name": "m", "clock-frequency": "0x4f790d5", "#size-cells": 2},
                            "children": [{"props": {"name": "c", "clock-frequency": "0x17d78400",
                                                    "reg": [0, "0x1c000000"], "cpuid": {"text": "0"},
                                                    "model": "400"}}]}},
      "kernel": {"root": {"children": [{"props": {"reg": ["0x1f", "0"], "portid": 3}}]}}
    })";
    std::string err;
    auto m = sysif::parse_machine(text.data(), text.size(), "w.json", &err);
    ASSERT_TRUE(m) << err;
    // Fatal, because the checks below index the first two warnings.
    ASSERT_EQ(m->warnings.size(), 2u) << testing::PrintToString(m->warnings);
    // rfind with position 0 matches only at the start, so this compares the beginning of the
    // warning and leaves the rest of its wording open.
    EXPECT_EQ(
        m->warnings[0].rfind("w.json: line 2, column 71: /firmware/root/props/clock-frequency: warning: "
                             "\"clock-frequency\" is an integer property but is written as a text",
                             0),
        0u)
        << m->warnings[0];
    EXPECT_EQ(
        m->warnings[1].rfind("w.json: line 6, column 58: /kernel/root/children/0/props/reg: warning: ", 0),
        0u)
        << m->warnings[1];

    // The bundled machines write their integers as numbers.
    for (const char *name : {"server.json", "workstation.json"}) {
        std::string path = std::string(CONFIGD_SOURCE_DIR) + "/machines/" + name;
        auto b = sysif::read_machine(path.c_str(), &err);
        ASSERT_TRUE(b) << err;
        EXPECT_TRUE(b->warnings.empty()) << testing::PrintToString(b->warnings);
    }
    // So does the generator, whose register values are mostly above 0xffff.
    genmachine::Params p;
    // An empty string means success; p then holds the parameters for a machine of about the
    // requested size.
    ASSERT_EQ(genmachine::pick_for_nodes(2000, genmachine::Count::Sample, p), "");
    // The text is kept in a named string because parse_machine gets a pointer into it and a
    // length.
    std::string g = genmachine::generate(p).dump();
    auto gm = sysif::parse_machine(g.data(), g.size(), "gen.json", &err);
    ASSERT_TRUE(gm) << err;
    EXPECT_TRUE(gm->warnings.empty()) << testing::PrintToString(gm->warnings);
}

}  // namespace
