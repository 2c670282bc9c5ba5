// The sim backend serving every layer call from small machine descriptions.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configd/configd.h"
#include "configd/kvm.h"
#include "machine.h"
#include "sysif/sysif.h"

namespace {

// Returns the path of a file holding the text. The reload test needs such a path because it
// rewrites the file in place between loads, and it unlinks the file itself.
std::string write_temp(const std::string &text) { return temp_file(text, "sysif-test"); }

// Loads a description given as text; the error message, empty on success.
std::string load(const std::string &text) { return load_machine_text(text); }

// The loaded machine is state of the whole process, not of the fixture object. A test loads a
// description with machine(), then makes sif_ calls and checks both the result and errno. Loading
// again inside a test replaces the machine in force, and several tests use that to see what
// survives the change.
class Sim : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so the next test does not start on a machine left over from
    // this one.
    void TearDown() override { configd_machine_native(); }
    // ASSERT_EQ returns from the function it stands in, which is this helper. A description that
    // does not load is reported with its message, but the calling test goes on with its next line.
    void machine(const std::string &text) { ASSERT_EQ(load(text), ""); }
};

// ---- sysinfo, processors, clock --------------------------------------------------

TEST_F(Sim, SysinfoAnswersWhatTheMachineSaysAndFailsForTheRest) {
    // An explicit null counts as not described: SI_RELEASE fails below just like the entries that
    // are left out.
    machine(R"({"sysinfo": {"hostname": "alpha.example.com", "platform": "QXRT,Mirova", "release": null}})");
    char buf[64];
    // The result counts the terminator: 17 characters and a null make 18. In the same way the 11
    // characters of the platform give 12.
    EXPECT_EQ(sif_sysinfo(SI_HOSTNAME, buf, sizeof buf), 18);
    EXPECT_STREQ(buf, "alpha.example.com");
    EXPECT_EQ(sif_sysinfo(SI_PLATFORM, buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "QXRT,Mirova");
    // A short buffer is filled and terminated; the full length still comes back.
    EXPECT_EQ(sif_sysinfo(SI_HOSTNAME, buf, 6), 18);
    // Six bytes hold five characters and the terminator, so the text is cut after "alpha" while
    // the call still reports 18.
    EXPECT_STREQ(buf, "alpha");
    // 9999 stands for a command the engine does not know; it fails in the same way as a known one
    // without an entry.
    for (int cmd : {SI_RELEASE, SI_MACHINE, SI_HW_SERIAL, SI_SYSNAME, 9999}) {
        // Cleared in each round, so that an EINVAL left by the command before cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(sif_sysinfo(cmd, buf, sizeof buf), -1) << cmd;
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(Sim, ProcessorInfo) {
    // The identifiers have gaps, and a state may be a word or a plain number. The 15-character
    // type has to come back whole, with room for its terminator.
    machine(R"({"processors": [
        {"id": 0, "state": "online", "type": "vornv9", "fpu": "vornv9", "clock_mhz": 400},
        {"id": 3, "state": "offline", "type": "a-very-long-typ"},
        {"id": 4, "state": 7}]})");
    processor_info_t pi;
    ASSERT_EQ(sif_processor_info(0, &pi), 0);
    EXPECT_EQ(pi.pi_state, P_ONLINE);
    EXPECT_STREQ(pi.pi_processor_type, "vornv9");
    EXPECT_STREQ(pi.pi_fputypes, "vornv9");
    EXPECT_EQ(pi.pi_clock, 400);
    ASSERT_EQ(sif_processor_info(3, &pi), 0);
    EXPECT_EQ(pi.pi_state, P_OFFLINE);
    EXPECT_STREQ(pi.pi_processor_type, "a-very-long-typ");
    ASSERT_EQ(sif_processor_info(4, &pi), 0);
    EXPECT_EQ(pi.pi_state, 7);
    // Processors are found by identifier and not by position: 1 is refused although the list has a
    // second entry, whose identifier is 3.
    EXPECT_EQ(sif_processor_info(1, &pi), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Sim, ClockSleepsAndAlarmsInSimulatedTime) {
    machine(R"({"clock": {"now": 1000}})");
    // Read back instead of taken as 1000, because tests run earlier in the same process may have
    // moved the clock further. The later checks are all relative to t0.
    time_t t0 = sif_time(nullptr);
    EXPECT_GE(t0, 1000);  // the clock never goes back across loads
    EXPECT_EQ(sif_sleep(3600), 0u);
    EXPECT_EQ(sif_time(nullptr), t0 + 3600);

    // Static, because the handler must convert to a plain function pointer and so cannot capture a
    // local variable. It is set to 0 separately since a static is initialised just once, even if
    // the test is repeated.
    static int fired;
    fired = 0;
    // The call gives back the handler that was there before; SIG_DFL shows that none was left
    // installed.
    EXPECT_EQ(sif_signal(SIGALRM, [](int sig) { fired = sig; }), SIG_DFL);
    EXPECT_EQ(sif_alarm(10), 0u);
    EXPECT_EQ(sif_alarm(20), 10u);  // replaces the pending one, tells what was left
    EXPECT_EQ(sif_sleep(50), 30u);  // the alarm ends the sleep after 20 s
    EXPECT_EQ(fired, SIGALRM);
    // 3600 s from the first sleep and 20 s up to the alarm. The 30 s that were not slept do not
    // count.
    EXPECT_EQ(sif_time(nullptr), t0 + 3620);
    // The alarm has gone off, so cancelling finds nothing pending and returns 0.
    EXPECT_EQ(sif_alarm(0), 0u);
    sif_signal(SIGALRM, SIG_DFL);
}

TEST_F(Sim, CtimeIsUtc) {
    machine(R"({"clock": {"now": 0}})");
    // The text takes exactly 26 bytes: 24 characters, the newline and the terminator.
    char buf[26];
    time_t t = 0;
    EXPECT_STREQ(sif_ctime_r(&t, buf), "Thu Jan  1 00:00:00 1970\n");
    t = 1000000000;
    EXPECT_STREQ(sif_ctime_r(&t, buf), "Sun Sep  9 01:46:40 2001\n");
}

// ---- firmware ----------------------------------------------------------------------

const char *prom_machine = R"({"firmware": {"root": {
    "props": {"name": "QXRT,Mirova", "compatible": ["a", "bc"], "#size-cells": 2,
              "reg": [0, "0x1c000000", -1], "idprom": {"bytes": "01 80 08:00"}, "hidden": true},
    "children": [
      {"props": {"name": "cpu", "device_type": "cpu"}},
      {"props": {"name": "sbus"}, "children": [{"props": {"name": "esp"}}]}
    ]}}})";

// One open firmware device and the single block its requests go through. The driver remembers a
// current node behind the descriptor: walk() moves it, names() and value() read from it, so a walk
// has to come first. In the block, oprom_size goes in as a capacity and comes back as a length,
// and oprom_array carries the argument in and the answer out.
struct Prom {
    int fd = -1;
    // Owned by this object and deleted in the destructor, so a Prom must not be copied.
    sif_oprom *op = new sif_oprom;
    // Closes the descriptor also when a failed ASSERT leaves the test early; -1 means that nothing
    // was opened.
    ~Prom() {
        if (fd >= 0) sif_close(fd);
        delete op;
    }
    // Makes one step in the tree: the node identifier goes in at the start of the array and the
    // new one is read from the same place. Returns -1 when the request fails and 0 when there is
    // no such node. Passing 0 with OPROMNEXT yields the root.
    int walk(unsigned long req, int id) {
        memset(op, 0, sizeof *op);
        op->oprom_size = OPROMMAXPARAM;
        // Copied bytewise, since the array holds chars and is not accessed as an int.
        memcpy(op->oprom_array, &id, sizeof id);
        if (sif_ioctl(fd, req, op) != 0) return -1;
        memcpy(&id, op->oprom_array, sizeof id);
        return id;
    }
    // Lists the current node's properties in the driver's order. The zeroed block is an empty
    // name, which asks for the first property; after that, the name just received stays in the
    // array and asks for the one following it. A length of 0 ends the list, and so does an error.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        memset(op, 0, sizeof *op);
        for (;;) {
            // Set again in each round because the answer replaced it with the length of a name.
            // After "reg" it would be 3, too small for the names that follow.
            op->oprom_size = OPROMMAXPARAM;
            if (sif_ioctl(fd, OPROMNXTPROP, op) != 0 || op->oprom_size == 0) return out;
            out.emplace_back(op->oprom_array, op->oprom_size);
        }
    }
    // Fetches a property of the current node as raw bytes, terminators included. A missing
    // property and one without a value both come back empty; "<error>" is kept for a request that
    // fails.
    std::string value(const char *name) {
        op->oprom_size = OPROMMAXPARAM;
        snprintf(op->oprom_array, OPROMMAXPARAM, "%s", name);
        if (sif_ioctl(fd, OPROMGETPROP, op) != 0) return "<error>";
        return std::string(op->oprom_array, op->oprom_size);
    }
};

TEST_F(Sim, FirmwareWalkFollowsTheDriversCurrentNode) {
    machine(prom_machine);
    Prom p;
    p.fd = sif_open("/dev/openprom", O_RDONLY);
    ASSERT_GE(p.fd, 0);
    // Asking for the node after 0 gives the root and makes it current, which the reads below
    // depend on.
    int root = p.walk(OPROMNEXT, 0);
    ASSERT_NE(root, 0);
    // The order is that of the description, not alphabetical.
    EXPECT_EQ(p.names(),
              (std::vector<std::string>{"name", "compatible", "#size-cells", "reg", "idprom", "hidden"}));
    // The lengths are spelled out because the values contain nulls, at which a plain literal would
    // end. A text carries its terminator: 11 characters and a null make 12 bytes.
    EXPECT_EQ(p.value("name"), std::string("QXRT,Mirova\0", 12));
    // The texts of a list follow one another, each with its own terminator: 2 bytes for "a" and 3
    // for "bc".
    EXPECT_EQ(p.value("compatible"), std::string("a\0bc\0", 5));
    EXPECT_EQ(p.value("#size-cells"), std::string("\0\0\0\2", 4));
    // Numbers are four bytes each, highest byte first, whatever the host's own order. A text such
    // as "0x1c000000" is read as a number, giving 1c 00 00 00, and -1 becomes four ff bytes.
    EXPECT_EQ(p.value("reg"), std::string("\0\0\0\0\x1c\0\0\0\xff\xff\xff\xff", 12));
    // Blanks and colons both separate bytes in the description.
    EXPECT_EQ(p.value("idprom"), std::string("\x01\x80\x08\x00", 4));
    // A property given as true has a name and no bytes: names() lists it, but its value is empty.
    EXPECT_EQ(p.value("hidden"), "");

    int cpu = p.walk(OPROMCHILD, root);
    ASSERT_NE(cpu, 0);
    EXPECT_EQ(p.value("name"), std::string("cpu\0", 4));  // the child is now current
    int sbus = p.walk(OPROMNEXT, cpu);
    EXPECT_EQ(p.value("name"), std::string("sbus\0", 5));
    // sbus is the last child, so there is no next node and the answer is 0, which is not an error.
    EXPECT_EQ(p.walk(OPROMNEXT, sbus), 0);
    EXPECT_EQ(p.value("name"), std::string("sbus\0", 5));  // 0 leaves the current node
    int esp = p.walk(OPROMCHILD, sbus);
    EXPECT_EQ(p.value("name"), std::string("esp\0", 4));
    EXPECT_EQ(p.walk(OPROMCHILD, esp), 0);
    // Starting over from 0 leads back to the same identifier for the root, however deep the walk
    // had gone.
    EXPECT_EQ(p.walk(OPROMNEXT, 0), root);
    EXPECT_EQ(p.value("no-such"), "");
    // Identifiers the driver never gave are refused.
    EXPECT_EQ(p.walk(OPROMNEXT, 12345), -1);
    EXPECT_EQ(errno, EINVAL);

    memset(p.op, 0, sizeof *p.op);
    p.op->oprom_size = OPROMMAXPARAM;
    ASSERT_EQ(sif_ioctl(p.fd, OPROMGETCONS, p.op), 0);
    // This machine does not describe any console flags, so the value seen here is the default.
    EXPECT_EQ(p.op->oprom_array[0], OPROMCONS_OPENPROM);
}

TEST_F(Sim, FirmwareRequestsCheckTheBlock) {
    machine(prom_machine);
    Prom p;
    p.fd = sif_open("/dev/openprom", O_RDONLY);
    ASSERT_GE(p.fd, 0);
    p.walk(OPROMNEXT, 0);
    // A capacity beyond the block, a name that does not end inside it, a
    // value larger than the capacity given.
    p.op->oprom_size = OPROMMAXPARAM + 1;
    // One byte over the largest capacity is refused, although the block was filled in properly by
    // the walk before.
    EXPECT_EQ(sif_ioctl(p.fd, OPROMNXTPROP, p.op), -1);
    memset(p.op->oprom_array, 'x', 8);
    // All eight bytes are letters, so the name has no terminator within the size given.
    p.op->oprom_size = 8;
    EXPECT_EQ(sif_ioctl(p.fd, OPROMGETPROP, p.op), -1);
    EXPECT_EQ(errno, EINVAL);
    // Enough for the name and its terminator, but the value needs 12 bytes. It is refused and not
    // cut short.
    p.op->oprom_size = 5;
    memcpy(p.op->oprom_array, "name", 5);
    EXPECT_EQ(sif_ioctl(p.fd, OPROMGETPROP, p.op), -1);
    EXPECT_EQ(errno, EINVAL);
    // The name is not written again: the refused request must have left it in the array. Twelve is
    // exactly the length of the value, so the limit itself is accepted.
    p.op->oprom_size = 12;
    EXPECT_EQ(sif_ioctl(p.fd, OPROMGETPROP, p.op), 0);
    EXPECT_EQ(p.op->oprom_size, 12u);
    EXPECT_EQ(sif_ioctl(p.fd, OPROMGETPROP, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    // Requests of other devices are unknown here.
    EXPECT_EQ(sif_ioctl(p.fd, DKIOCINFO, p.op), -1);
    EXPECT_EQ(errno, ENOTTY);
    // Closed here because p.fd is about to be assigned again, and the destructor closes just the
    // last descriptor.
    sif_close(p.fd);

    // A value that fills the whole block is served whole (one byte more is
    // refused when the machine is read).
    machine(R"({"firmware": {"root": {"props": {"v": ")" + std::string(32767, 'a') + "\"}}}}");
    p.fd = sif_open("/dev/openprom", O_RDONLY);
    ASSERT_GE(p.fd, 0);
    p.walk(OPROMNEXT, 0);
    // 32767 letters and the terminator make 32768 bytes.
    EXPECT_EQ(p.value("v"), std::string(32767, 'a') + '\0');
}

// A key given twice keeps its first place and takes its last value, in small
// objects and in objects large enough to be read through a key index.
TEST_F(Sim, AKeyGivenTwiceKeepsItsPlaceAndTakesTheLastValue) {
    // The second "a" comes after "b", so keeping the first place and taking the last value are
    // told apart: the order stays name, a, b while a becomes 3.
    std::string props = R"("name": "r", "a": 1, "b": 2, "a": 3)";
    std::string files;
    // Forty different keys and then a repeated one, to get beyond the size at which small objects
    // are handled.
    for (int i = 0; i < 40; i++)
        files += "\"/etc/f" + std::to_string(i) + "\": \"" + std::to_string(i) + "\", ";
    files += R"("/etc/f7": "last")";
    machine(R"({"sysinfo": {"hostname": "first", "hostname": "second"},
                "firmware": {"root": {"props": {)" +
            props + R"(}}},
                "files": {)" +
            files + "}}");
    char buf[16];
    sif_sysinfo(SI_HOSTNAME, buf, sizeof buf);
    EXPECT_STREQ(buf, "second");
    Prom p;
    p.fd = sif_open("/dev/openprom", O_RDONLY);
    ASSERT_GE(p.fd, 0);
    p.walk(OPROMNEXT, 0);
    EXPECT_EQ(p.names(), (std::vector<std::string>{"name", "a", "b"}));
    EXPECT_EQ(p.value("a"), std::string("\0\0\0\3", 4));
    // Opened with an ordinary stream through the real root directory, so what is checked is the
    // file on disk and not the layer's view of it.
    std::ifstream in(std::string(configd_machine_root()) + "/etc/f7");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "last");
    // A key that was given once keeps its own value next to the repeated one.
    std::ifstream other(std::string(configd_machine_root()) + "/etc/f39");
    std::string c39((std::istreambuf_iterator<char>(other)), std::istreambuf_iterator<char>());
    EXPECT_EQ(c39, "39");
}

TEST_F(Sim, FirmwareFaults) {
    // Errors can be set at two levels. Those under request_errors hold for a request whatever the
    // node, while those inside a node hold for requests made on that node. With busy_tries at 2,
    // the first two opens fail and the third succeeds.
    machine(R"({"firmware": {"busy_tries": 2, "console_flags": 0,
        "request_errors": {"OPROMGETPROP": "EIO"},
        "root": {"props": {"name": "r"}, "errors": {"OPROMCHILD": "ENXIO"},
                 "children": [{"props": {"name": "c"}}]}}})");
    EXPECT_EQ(sif_open("/dev/openprom", O_RDONLY), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sif_open("/dev/openprom", O_RDONLY), -1);
    EXPECT_EQ(errno, EAGAIN);
    Prom p;
    p.fd = sif_open("/dev/openprom", O_RDONLY);
    ASSERT_GE(p.fd, 0);
    int root = p.walk(OPROMNEXT, 0);
    EXPECT_EQ(p.walk(OPROMCHILD, root), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(p.value("name"), "<error>");
    EXPECT_EQ(errno, EIO);
    // The error set for OPROMGETPROP leaves OPROMNXTPROP alone, so names can still be listed while
    // values cannot be read.
    EXPECT_EQ(p.names(), std::vector<std::string>{"name"});
    memset(p.op, 0, sizeof *p.op);
    p.op->oprom_size = OPROMMAXPARAM;
    ASSERT_EQ(sif_ioctl(p.fd, OPROMGETCONS, p.op), 0);
    // An explicit 0 replaces the default that a machine without console_flags answers with.
    EXPECT_EQ(p.op->oprom_array[0], 0);
}

TEST_F(Sim, FirmwareOpenErrors) {
    // No firmware section means there is no such device, hence ENXIO. The second machine has one
    // whose open fails with the error it names.
    machine(R"({})");
    EXPECT_EQ(sif_open("/dev/openprom", O_RDONLY), -1);
    EXPECT_EQ(errno, ENXIO);
    machine(R"({"firmware": {"open_error": "EPERM"}})");
    EXPECT_EQ(sif_open("/dev/openprom", O_RDONLY), -1);
    EXPECT_EQ(errno, EPERM);
}

// ---- kernel snapshot ------------------------------------------------------------------

const char *kernel_machine = R"({"kernel": {"root": {"binding": "rootnex", "instance": 0, "children": [
    {"binding": "esp", "bus_addr": "e,8800000", "instance": 0, "children": [
        {"binding": "sd", "bus_addr": "3,0", "instance": 3,
         "props": {"target": 3, "ids": [-1, 2], "vendor": "SEAGATE", "list": ["a", "b"],
                   "removable": true, "blob": {"bytes": "dead"}, "odd": {"unknown": ""},
                   "strange": {"type": 9}, "none": {"ints": []}, "": 1}},
        {"binding": "st", "driver": false}]},
    {"binding": null}]}}})";

TEST_F(Sim, KernelSnapshot) {
    machine(kernel_machine);
    di_node_t root = sif_di_init("/", DINFOCPYALL);
    ASSERT_NE(root, DI_NODE_NIL);
    EXPECT_STREQ(sif_di_binding_name(root), "rootnex");
    // An attribute missing from the description comes back as a null pointer, not as an empty
    // text.
    EXPECT_EQ(sif_di_bus_addr(root), nullptr);
    di_node_t esp = sif_di_child_node(root);
    ASSERT_NE(esp, DI_NODE_NIL);
    EXPECT_STREQ(sif_di_bus_addr(esp), "e,8800000");
    // The second child of the root, described by a null binding alone. It is still a node, with no
    // name and with -1 for its instance.
    di_node_t anon = sif_di_sibling_node(esp);
    ASSERT_NE(anon, DI_NODE_NIL);
    EXPECT_EQ(sif_di_binding_name(anon), nullptr);
    EXPECT_EQ(sif_di_instance(anon), -1);
    // A node has driver operations unless its description says "driver": false, as st does below.
    // The missing binding name makes no difference.
    EXPECT_NE(sif_di_driver_ops(anon), nullptr);
    EXPECT_EQ(sif_di_sibling_node(anon), DI_NODE_NIL);
    di_node_t sd = sif_di_child_node(esp);
    EXPECT_EQ(sif_di_instance(sd), 3);
    di_node_t st = sif_di_sibling_node(sd);
    EXPECT_STREQ(sif_di_binding_name(st), "st");
    EXPECT_EQ(sif_di_driver_ops(st), nullptr);
    // Starting from DI_PROP_NIL asks for the first property, and a node without any answers with
    // the same value.
    EXPECT_EQ(sif_di_prop_next(st, DI_PROP_NIL), DI_PROP_NIL);

    // The properties in description order. The count is what the accessor for the type should
    // return, and -1 means that the integer accessor has to refuse the property. For
    // DI_PROP_TYPE_STRING it is the string accessor's count instead.
    struct Want {
        const char *name;
        int type, count;
    };
    // A count of 0 arises in two ways: from a boolean, which has no values, and from an empty list
    // of integers. The type 9 is handed on as it stands, and an empty name is a valid one.
    const Want want[] = {{"target", DI_PROP_TYPE_INT, 1},        {"ids", DI_PROP_TYPE_INT, 2},
                         {"vendor", DI_PROP_TYPE_STRING, 1},     {"list", DI_PROP_TYPE_STRING, 2},
                         {"removable", DI_PROP_TYPE_BOOLEAN, 0}, {"blob", DI_PROP_TYPE_BYTE, -1},
                         {"odd", DI_PROP_TYPE_UNKNOWN, -1},      {"strange", 9, -1},
                         {"none", DI_PROP_TYPE_INT, 0},          {"", DI_PROP_TYPE_INT, 1}};
    di_prop_t p = DI_PROP_NIL;
    for (const Want &w : want) {
        // Each property is reached from the one before, so a property that is missing or out of
        // place shows up here by its name.
        p = sif_di_prop_next(sd, p);
        ASSERT_NE(p, DI_PROP_NIL) << w.name;
        EXPECT_STREQ(sif_di_prop_name(p), w.name);
        EXPECT_EQ(sif_di_prop_type(p), w.type) << w.name;
        int *ints;
        char *strs;
        // The accessors are strict about types: asking for integers from a text fails, and asking
        // for texts from an integer property fails below.
        if (w.type == DI_PROP_TYPE_STRING) {
            EXPECT_EQ(sif_di_prop_strings(p, &strs), w.count);
            EXPECT_EQ(sif_di_prop_ints(p, &ints), -1);
        } else {
            EXPECT_EQ(sif_di_prop_ints(p, &ints), w.count) << w.name;
            // No expectation is stated for the string accessor on a boolean.
            if (w.type != DI_PROP_TYPE_BOOLEAN) {
                EXPECT_EQ(sif_di_prop_strings(p, &strs), -1);
            }
        }
        if (strcmp(w.name, "ids") == 0) {
            EXPECT_EQ(ints[0], -1);
            EXPECT_EQ(ints[1], 2);
        }
        if (strcmp(w.name, "list") == 0) {
            // The pointer leads to all texts of the property laid end to end, each with its
            // terminator: "a" and "b" take 4 bytes.
            EXPECT_EQ(std::string(strs, 4), std::string("a\0b\0", 4));
        }
    }
    // Nothing follows the last row, so the table covers every property of the node.
    EXPECT_EQ(sif_di_prop_next(sd, p), DI_PROP_NIL);
    sif_di_fini(root);
    sif_di_fini(root);  // a second release is ignored
}

TEST_F(Sim, SnapshotOutlivesTheMachine) {
    machine(kernel_machine);
    di_node_t root = sif_di_init("/", DINFOCPYALL);
    ASSERT_NE(root, DI_NODE_NIL);
    // The new machine has no kernel section. The old snapshot must not depend on it, while a new
    // one cannot be taken.
    machine(R"({})");
    EXPECT_STREQ(sif_di_binding_name(root), "rootnex");  // still readable
    EXPECT_EQ(sif_di_init("/", DINFOCPYALL), DI_NODE_NIL);
    EXPECT_EQ(errno, ENXIO);
    configd_machine_native();
    sif_di_fini(root);  // released through the native backend: no leak
}

TEST_F(Sim, DiInitFaults) {
    // An error can be given in the kernel section or, as in the next machine, in the general list
    // of call faults.
    machine(R"({"kernel": {"di_init_error": "ENOMEM"}})");
    EXPECT_EQ(sif_di_init("/", DINFOCPYALL), DI_NODE_NIL);
    EXPECT_EQ(errno, ENOMEM);
    machine(R"({"kernel": {}, "faults": {"di_init": "EAGAIN"}})");
    EXPECT_EQ(sif_di_init("/", DINFOCPYALL), DI_NODE_NIL);
    EXPECT_EQ(errno, EAGAIN);
    machine(R"({"kernel": {}})");
    // The snapshot is taken from "/"; starting at a node further down is refused.
    EXPECT_EQ(sif_di_init("/pci@1f,0", DINFOCPYALL), DI_NODE_NIL);
    EXPECT_EQ(errno, EINVAL);
    // The whole snapshot is the platform's 0xdf07; a request that leaves out
    // the subtree, the minor nodes or the properties is refused.
    EXPECT_EQ(DINFOSUBTREE | DINFOPROP | DINFOMINOR, 0xdf07u);
    // Each of the first three masks leaves out one of the three parts, so no part can be dropped
    // without the request being refused.
    for (unsigned flags :
         {DINFOSUBTREE | DINFOPROP, DINFOSUBTREE | DINFOMINOR, DINFOPROP | DINFOMINOR, 0x07u, 0u}) {
        errno = 0;
        EXPECT_EQ(sif_di_init("/", flags), DI_NODE_NIL) << std::hex << flags;
        EXPECT_EQ(errno, EINVAL);
    }
    di_node_t root = sif_di_init("/", DINFOCPYALL);
    ASSERT_NE(root, DI_NODE_NIL);
    // An empty kernel section still gives a root node, unlike a missing section, which makes the
    // call fail.
    EXPECT_EQ(sif_di_child_node(root), DI_NODE_NIL);
    sif_di_fini(root);
}

// ---- device nodes, links, paths --------------------------------------------------------

const char *disk_machine = R"({
  "devices": {
    "/devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw": {
        "dkinfo": {"controller": "esp", "type": 4, "flags": 1, "number": 2, "address": "0x8800000",
                   "space": 3, "priority": 4, "vector": 5, "drive": "sd", "unit": 3, "slave": 6,
                   "partition": 7, "maxtransfer": 65535}},
    "/devices/sbus@1f,0/esp@e,8800000/sd@6,0:c,raw": {"open_error": "EBUSY", "volname": "cdrom0",
        "dkinfo": {"controller": "esp", "type": 1, "drive": "sd", "unit": 6}},
    "/devices/sbus@1f,0/esp@e,8800000/sd@0,0:c,raw": {"dkinfo": {"error": "EIO"}},
    "/devices/pseudo/plain@0:x": {"char": false},
    "/devices/sbus@1f,0/esp@e,8800000/st@4,0:bn": {"mtget": {"type": "0x28", "status": 2, "error_reg": 3,
        "resid": 4, "fileno": 5, "blkno": -1, "flags": 1, "bf": 126}, "drivetype": "Exabyte EXB-8505"},
    "/devices/sbus@1f,0/esp@e,8800000/st@5,0:bn": {"mtget": {"error": "EIO"}, "drivetype": {"error": "ENXIO"}},
    "/devices/sbus@1f,0/esp@e,8800000/st@6,0:bn": {"open_error": "EIO"}
  },
  "links": {
    "/dev/rdsk/c0t3d0s2": "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw",
    "/dev/rdsk/c0t6d0s2": "/devices/sbus@1f,0/esp@e,8800000/sd@6,0:c,raw",
    "/dev/rdsk/c0t0d0s2": "../../devices/sbus@1f,0/esp@e,8800000/sd@0,0:c,raw",
    "/dev/rdsk/c9t9d9s2": {"target": "../../devices/gone@0:c,raw", "dangling": true},
    "/dev/rmt/0bn": "../../devices/sbus@1f,0/esp@e,8800000/st@4,0:bn",
    "/dev/rmt/1bn": "../../devices/sbus@1f,0/esp@e,8800000/st@5,0:bn",
    "/dev/rmt/2bn": "../../devices/sbus@1f,0/esp@e,8800000/st@6,0:bn"
  }})";

TEST_F(Sim, DeviceNodesAreCharacterDevicesBehindRealLinks) {
    machine(disk_machine);
    struct stat st;
    // sif_stat follows the link and sees a character device, while sif_lstat sees the link itself.
    ASSERT_EQ(sif_stat("/dev/rdsk/c0t3d0s2", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(sif_lstat("/dev/rdsk/c0t3d0s2", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // "char": false turns the node into a regular file.
    ASSERT_EQ(sif_stat("/devices/pseudo/plain@0:x", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The link exists, as the directory listing below shows, but its target does not.
    EXPECT_EQ(sif_stat("/dev/rdsk/c9t9d9s2", &st), -1);
    EXPECT_EQ(errno, ENOENT);

    char buf[256];
    // The text is not terminated by readlink, so the string below is built from the length
    // returned.
    ssize_t n = sif_readlink("/dev/rdsk/c0t6d0s2", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // An absolute target is written relative, so that it stays inside the root.
    EXPECT_EQ(std::string(buf, n), "../../devices/sbus@1f,0/esp@e,8800000/sd@6,0:c,raw");

    // The directory walk sees the entries, and the real root holds them.
    std::set<std::string> names;
    DIR *d = sif_opendir("/dev/rdsk");
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = sif_readdir(d)) names.insert(e->d_name);
    sif_closedir(d);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "c0t0d0s2", "c0t3d0s2", "c0t6d0s2", "c9t9d9s2"}));
    // A plain lstat on the full path finds the link, so it really exists on disk and is not made
    // up by the layer.
    std::string real = std::string(configd_machine_root()) + "/dev/rdsk/c0t3d0s2";
    EXPECT_EQ(lstat(real.c_str(), &st), 0);
}

TEST_F(Sim, PathsResolveInsideTheRootAndGetcwdAnswersInTheMachinesTerms) {
    machine(disk_machine);
    // The working directory belongs to the whole process, and sif_chdir really changes it. It is
    // saved here so that later tests find it as it was.
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(sif_chdir("/dev/rdsk"), 0);
    char cwd[PATH_MAX];
    // The part of the path that leads to the machine's root is taken off, so the answer is what a
    // program on the described machine would see.
    EXPECT_STREQ(sif_getcwd(cwd, sizeof cwd), "/dev/rdsk");
    // Relative paths are real: follow the link by hand as a resolver does.
    char target[256];
    ssize_t n = sif_readlink("c0t3d0s2", target, sizeof target);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    *strrchr(target, '/') = '\0';
    // With the last component cut off, the target is the directory of the device, still relative.
    // From /dev/rdsk the two ".." lead up to the machine's root and then down into /devices.
    ASSERT_EQ(sif_chdir(target), 0);
    EXPECT_STREQ(sif_getcwd(cwd, sizeof cwd), "/devices/sbus@1f,0/esp@e,8800000");
    // Five bytes are too few for the path; the call fails with ERANGE and does not return part of
    // it.
    EXPECT_EQ(sif_getcwd(cwd, 5), nullptr);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(sif_chdir("/dev/../../../../.."), 0);  // ".." stops at the root
    EXPECT_STREQ(sif_getcwd(cwd, sizeof cwd), "/");
    // Plain chdir, since the saved directory is one of the host's. Once outside the root,
    // sif_getcwd returns the host's path unchanged, as the last check shows.
    ASSERT_EQ(chdir(saved), 0);
    // Paths outside the mapped prefixes are the running system's; a path
    // already inside the root is not mapped a second time.
    struct stat st;
    EXPECT_EQ(sif_stat("/proc/self", &st), 0);
    EXPECT_EQ(sif_stat((std::string(configd_machine_root()) + "/dev/rdsk/c0t3d0s2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_STREQ(sif_getcwd(cwd, sizeof cwd), saved);
}

TEST_F(Sim, DeviceOpenErrorsAndControllerRecords) {
    machine(disk_machine);
    // The error belongs to the device node but is met through the link, so the link is followed
    // before the node's open error is applied.
    EXPECT_EQ(sif_open("/dev/rdsk/c0t6d0s2", O_RDONLY | O_NDELAY), -1);
    EXPECT_EQ(errno, EBUSY);
    int fd = sif_open("/dev/rdsk/c0t3d0s2", O_RDONLY | O_NDELAY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(sif_fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Handled as bytes and not as a structure, so that the layout and byte order do not depend on
    // the host.
    unsigned char rec[DKIOCINFO_SIZE];
    ASSERT_EQ(sif_ioctl(fd, DKIOCINFO, rec), 0);
    // The whole record of 68 bytes, with numbers highest byte first. The address 0x8800000 becomes
    // 08 80 00 00, and a maxtransfer of 65535 just fits its two bytes as ff ff. Unused name bytes
    // and the padding must be zero.
    const unsigned char want[DKIOCINFO_SIZE] = {
        'e',  's',  'p', 0, 0, 0, 0, 0, 0, 0, 0,    0,   0, 0, 0, 0,  // controller name
        0,    4,    0,   1, 0, 2, 0, 0,                               // type, flags, number, pad
        0x08, 0x80, 0,   0, 0, 0, 0, 3, 0, 0, 0,    4,   0, 0, 0, 5,  // address, space, priority, vector
        's',  'd',  0,   0, 0, 0, 0, 0, 0, 0, 0,    0,   0, 0, 0, 0,  // drive name
        0,    0,    0,   3, 0, 0, 0, 6, 0, 7, 0xff, 0xff};            // unit, slave, partition, maxtransfer
    EXPECT_EQ(memcmp(rec, want, sizeof want), 0);
    // The node describes a disk record but no tape status, so the tape request is unknown to it.
    EXPECT_EQ(sif_ioctl(fd, SIF_MTIOCGET, rec), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(sif_close(fd), 0);

    // This device opens normally; the error is set for the request alone and appears only when the
    // record is asked for.
    fd = sif_open("/dev/rdsk/c0t0d0s2", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sif_ioctl(fd, DKIOCINFO, rec), -1);
    EXPECT_EQ(errno, EIO);
    sif_close(fd);

    // The name is found even though opening this device fails with EBUSY. The text is allocated
    // and belongs to the caller, which has to free it.
    char *v = sif_volmgt_symname("/dev/rdsk/c0t6d0s2");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "cdrom0");
    free(v);
    // A device without a volume name and a path that does not exist both give a null pointer.
    EXPECT_EQ(sif_volmgt_symname("/dev/rdsk/c0t3d0s2"), nullptr);
    EXPECT_EQ(sif_volmgt_symname("/dev/rdsk/nothing"), nullptr);
}

// A device descriptor is the engine's own: a kernel call on it fails and
// touches no other file, and the directory opened next is not taken for it.
// A real descriptor the engine answers on (a socket) that is closed behind
// the layer's back is not taken for the file that gets its number next:
// neither through the layer's opens nor, where fstat tells, through anyone
// else's.
TEST_F(Sim, AReusedDescriptorNumberIsNotTheDeviceItWas) {
    machine(disk_machine);
    unsigned char rec[DKIOCINFO_SIZE];
    struct stat st;
    int fd = sif_open("/dev/rdsk/c0t3d0s2", O_RDONLY | O_NDELAY);
    ASSERT_GE(fd, 0);
    // The kernel does not know this number, so its close fails. The layer's descriptor is still
    // open afterwards, as the request on it further down proves.
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    DIR *d = sif_opendir("/dev/rdsk");
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dirfd(d), fd);
    // The directory has a descriptor of its own and must not answer with the disk's record.
    EXPECT_EQ(sif_ioctl(dirfd(d), DKIOCINFO, rec), -1);
    EXPECT_EQ(errno, ENOTTY);
    sif_closedir(d);
    EXPECT_EQ(sif_ioctl(fd, DKIOCINFO, rec), 0);
    EXPECT_EQ(sif_close(fd), 0);
    EXPECT_EQ(sif_ioctl(fd, DKIOCINFO, rec), -1);

    int s = sif_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    // Closed with the kernel's call, so the layer is not told that the number has become free.
    ASSERT_EQ(::close(s), 0);
    d = sif_opendir("/dev/rdsk");
    ASSERT_NE(d, nullptr);
    // POSIX hands out the lowest free number, so the directory gets the one the socket had. If
    // that did not happen, the check below would prove nothing, hence the ASSERT.
    ASSERT_EQ(dirfd(d), s);
    int n = 0;
    EXPECT_EQ(sif_ioctl(s, SIF_SIOCGIFNUM, &n), -1);
    EXPECT_EQ(errno, ENOTTY);
    sif_closedir(d);

    s = sif_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::close(s), 0);
    // This time the new file is opened without the layer as well, so it can notice the change only
    // by looking at what the descriptor now refers to.
    ASSERT_EQ(::open("/", O_RDONLY), s);
    ASSERT_EQ(sif_fstat(s, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));  // the directory itself
    EXPECT_EQ(sif_ioctl(s, SIF_SIOCGIFNUM, &n), -1);
    EXPECT_EQ(errno, ENOTTY);
    ::close(s);
}

// What a device descriptor of the engine's own answers without a kernel file
// behind it: the node reads as an empty file, takes what is written only
// when opened for writing, and locks only then.
TEST_F(Sim, ADeviceDescriptorAnswersAsAnEmptyNode) {
    machine(disk_machine);
    struct stat byname, st;
    ASSERT_EQ(sif_stat("/dev/rdsk/c0t3d0s2", &byname), 0);
    int ro = sif_open("/dev/rdsk/c0t3d0s2", O_RDONLY);
    int rw = sif_open("/dev/rdsk/c0t3d0s2", O_RDWR);
    ASSERT_GE(ro, 0);
    ASSERT_GE(rw, 0);
    EXPECT_NE(ro, rw);
    ASSERT_EQ(sif_fstat(ro, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The descriptor and the path must report the same inode and time, so that code comparing the
    // two sees one and the same file.
    EXPECT_EQ(st.st_ino, byname.st_ino);
    EXPECT_EQ(st.st_mtime, byname.st_mtime);
    char buf[8];
    EXPECT_EQ(sif_read(ro, buf, sizeof buf), 0);
    EXPECT_EQ(sif_write(ro, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(sif_write(rw, "xy", 2), 2);
    EXPECT_EQ(sif_read(rw, buf, sizeof buf), 0);  // nothing was kept
    // The node's size is 0, so 5 past the end is position 5. From there, going back 9 would lead
    // to -4, which is refused.
    EXPECT_EQ(sif_lseek(ro, 5, SEEK_END), 5);
    EXPECT_EQ(sif_lseek(ro, -9, SEEK_CUR), -1);
    // A lock needs a descriptor open for writing, so the read-only one gets EBADF and the
    // read-write one succeeds.
    EXPECT_EQ(sif_lockf(ro, F_LOCK, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(sif_lockf(rw, F_TLOCK, 0), 0);
    EXPECT_EQ(sif_fchdir(ro), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // The node is no directory, so O_DIRECTORY fails even though the link resolves to something
    // that exists.
    EXPECT_EQ(sif_open("/dev/rdsk/c0t3d0s2", O_RDONLY | O_DIRECTORY), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(sif_open("/dev/rdsk/c0t3d0s2", O_RDONLY | O_NOFOLLOW), -1);
    EXPECT_EQ(errno, ELOOP);  // the path is a link
    EXPECT_EQ(sif_close(ro), 0);
    EXPECT_EQ(sif_close(rw), 0);
    EXPECT_EQ(sif_fstat(ro, &st), -1);  // closed: the number is no file of anyone's
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Sim, TapeRequests) {
    machine(disk_machine);
    int fd = sif_open("/dev/rmt/0bn", O_RDONLY | O_NDELAY);
    ASSERT_GE(fd, 0);
    unsigned char mt[MTIOCGET_SIZE];
    ASSERT_EQ(sif_ioctl(fd, SIF_MTIOCGET, mt), 0);
    // 24 bytes with the highest byte first: two bytes each for type, status and error_reg, two of
    // padding, four each for resid, fileno and blkno, then two each for flags and bf. The -1 of
    // blkno fills four bytes with ff.
    const unsigned char want[MTIOCGET_SIZE] = {0, 0x28, 0, 2, 0,    3,    0,    0,    0, 0, 0, 4,
                                               0, 0,    0, 5, 0xff, 0xff, 0xff, 0xff, 0, 1, 0, 126};
    EXPECT_EQ(memcmp(mt, want, sizeof want), 0);
    char name[120];
    // Filled with a letter beforehand, so that the zero expected in the last byte must have been
    // written by the request.
    memset(name, 'x', sizeof name);
    // The request carries the size of the buffer and its address; the text is written through that
    // pointer.
    sif_mtdrivetype_request req = {120, name};
    ASSERT_EQ(sif_ioctl(fd, MTIOCGETDRIVETYPE, &req), 0);
    EXPECT_STREQ(name, "Exabyte EXB-8505");
    EXPECT_EQ(name[119], 0);
    char tiny[4];
    // A name too long for the buffer is cut and still terminated: four bytes hold "Exa" and a
    // null. This is not treated as an error.
    req = {4, tiny};
    ASSERT_EQ(sif_ioctl(fd, MTIOCGETDRIVETYPE, &req), 0);
    EXPECT_STREQ(tiny, "Exa");
    sif_close(fd);

    fd = sif_open("/dev/rmt/1bn", O_RDONLY | O_NDELAY);
    ASSERT_GE(fd, 0);
    // The device opens, and each of the two requests fails with the error set for it. The third
    // drive below fails at the open already.
    EXPECT_EQ(sif_ioctl(fd, SIF_MTIOCGET, mt), -1);
    EXPECT_EQ(errno, EIO);
    req = {120, name};
    EXPECT_EQ(sif_ioctl(fd, MTIOCGETDRIVETYPE, &req), -1);
    EXPECT_EQ(errno, ENXIO);
    sif_close(fd);
    EXPECT_EQ(sif_open("/dev/rmt/2bn", O_RDONLY | O_NDELAY), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(Sim, RequestsOnPlainFilesNeverReachARealDriver) {
    machine(R"({"files": {"/etc/x": "x"}})");
    int fd = sif_open("/etc/x", O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char rec[DKIOCINFO_SIZE];
    // The path is described as a file and not as a device, so a disk request on it gets ENOTTY
    // although the open succeeds.
    EXPECT_EQ(sif_ioctl(fd, DKIOCINFO, rec), -1);
    EXPECT_EQ(errno, ENOTTY);
    sif_close(fd);
}

// ---- files, mounts, locks --------------------------------------------------------------

// Many mounts: each mount point answers with its own figures, and a
// replacing machine answers with its own mounts, not the last one's.
TEST_F(Sim, StatvfsFindsEachMountOfAManyMountMachine) {
    // Loads a machine with mounts /m0, /m1 and so on, where mount i has blocks_base + i blocks.
    // All figures differ, so an answer taken from the wrong mount is noticed.
    auto machine_with = [&](int count, int blocks_base) {
        std::string m = R"({"mounts": [)";
        for (int i = 0; i < count; i++)
            m += std::string(i ? "," : "") + R"({"special": "/dev/dsk/c0t0d0s)" + std::to_string(i) +
                 R"(", "mount_point": "/m)" + std::to_string(i) + R"(", "blocks": )" +
                 std::to_string(blocks_base + i) + "}";
        machine(m + "]}");
    };
    machine_with(500, 1000);
    sif_statvfs_t v;
    // A sample of every seventh mount; /m7, for instance, has to report 1007 blocks.
    for (int i = 0; i < 500; i += 7) {
        ASSERT_EQ(sif_statvfs(("/m" + std::to_string(i)).c_str(), &v), 0) << i;
        EXPECT_EQ(v.f_blocks, 1000u + i);
    }
    // One past the last mount. /m50 is a mount whose name begins this path, so a lookup that
    // compared beginnings of text would wrongly find it.
    EXPECT_EQ(sif_statvfs("/m500", &v), -1);
    EXPECT_EQ(errno, ENOENT);
    // /m2 existed before with 1002 blocks and must now report 52. /m3 existed before too and must
    // now be gone.
    machine_with(3, 50);
    ASSERT_EQ(sif_statvfs("/m2", &v), 0);
    EXPECT_EQ(v.f_blocks, 52u);
    EXPECT_EQ(sif_statvfs("/m3", &v), -1);
}

TEST_F(Sim, FilesMountTableAndInstanceFile) {
    machine(R"({"clock": {"now": 2000000000},
        "files": {"/etc/motd": {"lines": ["hello", "world"], "mode": "0600"}, "/var/opt/x/y": ""},
        "path_to_inst": [["/sbus@1f,0/esp@e,8800000/sd@3,0", 3, "sd"]],
        "mounts": [{"special": "/dev/dsk/c0t3d0s0", "mount_point": "/", "fstype": "ufs", "time": 5,
                    "block_size": 512, "blocks": 100, "free": 40, "avail": 30},
                   {"special": "/dev/dsk/c0t3d0s6", "mount_point": "/usr"}]})");
    auto slurp = [](const char *p) {
        std::string s;
        FILE *f = sif_fopen(p, "r");
        if (f == nullptr) return std::string("<none>");
        // An int, because EOF has to stay distinct from all byte values.
        int c;
        while ((c = fgetc(f)) != EOF) s += static_cast<char>(c);
        fclose(f);
        return s;
    };
    // Each entry of "lines" is written with a newline, the last one included.
    EXPECT_EQ(slurp("/etc/motd"), "hello\nworld\n");
    struct stat st;
    ASSERT_EQ(sif_stat("/etc/motd", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The instance list is written out as a file with its heading line and quoted paths and driver
    // names.
    EXPECT_EQ(slurp("/etc/path_to_inst"),
              "#path_to_inst_bootstrap_1\n\"/sbus@1f,0/esp@e,8800000/sd@3,0\" 3 \"sd\"\n");
    EXPECT_GE(sif_time(nullptr), 2000000000);
    // A mount given without a type, options or time is listed as ufs, rw and the time on the
    // clock. The clock is simulated and does not move on by itself here, so asking for it again
    // gives the same number.
    EXPECT_EQ(slurp("/etc/mnttab"), "/dev/dsk/c0t3d0s0\t/\tufs\trw\t5\n/dev/dsk/c0t3d0s6\t/usr\tufs\trw\t" +
                                        std::to_string(sif_time(nullptr)) + "\n");
    sif_statvfs_t v;
    ASSERT_EQ(sif_statvfs("/", &v), 0);
    EXPECT_EQ(v.f_frsize, 512u);
    EXPECT_EQ(v.f_blocks, 100u);
    EXPECT_EQ(v.f_bfree, 40u);
    EXPECT_EQ(v.f_bavail, 30u);
    // A trailing slash does not matter. The block size was not given for this mount, and 1024 is
    // the default.
    ASSERT_EQ(sif_statvfs("/usr/", &v), 0);
    EXPECT_EQ(v.f_frsize, 1024u);
    // "/" is mounted, yet /opt is not answered with the figures of "/".
    EXPECT_EQ(sif_statvfs("/opt", &v), -1);
    EXPECT_EQ(errno, ENOENT);
    // The standard directories exist; what the library writes stays inside.
    ASSERT_EQ(sif_stat("/var/opt/VELMOagent/cfg", &st), 0);
    int fd = sif_open("/var/opt/VELMOagent/cfg/t.tree", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    sif_close(fd);
    std::string real = std::string(configd_machine_root()) + "/var/opt/VELMOagent/cfg/t.tree";
    EXPECT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(sif_rename("/var/opt/VELMOagent/cfg/t.tree", "/tmp/t"), 0);
    EXPECT_EQ(sif_unlink("/tmp/t"), 0);
    // The first unlink removed the renamed file, so the second finds nothing.
    EXPECT_EQ(sif_unlink("/tmp/t"), -1);
}

TEST_F(Sim, LockfPassesThroughOrFails) {
    machine(R"({})");
    int fd = sif_open("/etc/.mnttab.lock", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // With no fault set, locking a file that has just been opened for writing succeeds.
    EXPECT_EQ(sif_lockf(fd, F_LOCK, 0), 0);
    sif_close(fd);
    machine(R"({"faults": {"lockf": "ENOLCK"}})");
    // Creating and opening the file still works; the fault touches the lock call alone.
    fd = sif_open("/etc/.mnttab.lock", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sif_lockf(fd, F_LOCK, 0), -1);
    EXPECT_EQ(errno, ENOLCK);
    sif_close(fd);
}

TEST_F(Sim, WithoutStandardDirectoriesOnlyWhatIsDescribedExists) {
    machine(R"({"standard_dirs": false, "dirs": ["/dev/rmt"]})");
    struct stat st;
    // /dev/rdsk is one of the standard directories, as its absence here shows once they are
    // switched off. The directory named in "dirs" is still made.
    EXPECT_EQ(sif_stat("/dev/rdsk", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sif_stat("/dev/rmt", &st), 0);
}

// ---- kernel memory and symbols -----------------------------------------------------------

TEST_F(Sim, KernelMemoryAndSymbols) {
    // Addresses and symbol values may be hexadecimal text or plain numbers. The first segment is
    // six bytes long and the second a single byte.
    machine(R"({"kmem": [{"address": "0xf0010000", "bytes": "00 00 00 2a 01 02"},
                        {"address": 16, "bytes": "ff"}],
               "ksyms": {"hz": "0xf0010000", "maxusers": 16}})");
    int fd = sif_open("/dev/kmem", O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char b[8];
    ASSERT_EQ(sif_lseek(fd, 0xf0010000, SEEK_SET), static_cast<off_t>(0xf0010000));
    ASSERT_EQ(sif_read(fd, b, 4), 4);
    EXPECT_EQ(b[3], 0x2a);
    // The first read took four of the six bytes, so two are left and the request for eight returns
    // 2.
    EXPECT_EQ(sif_read(fd, b, 8), 2);  // short at the segment's end
    EXPECT_EQ(b[1], 0x02);
    // The position is now just behind the segment. An address that is not described is an error
    // here, not an end of file with 0 bytes.
    EXPECT_EQ(sif_read(fd, b, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    ASSERT_EQ(sif_lseek(fd, 16, SEEK_SET), 16);
    EXPECT_EQ(sif_read(fd, b, 1), 1);
    EXPECT_EQ(b[0], 0xff);
    // Kernel memory has no end to count from, so SEEK_END is refused.
    EXPECT_EQ(sif_lseek(fd, 0, SEEK_END), -1);
    sif_close(fd);

    // Zeroed, so that the fourth entry has no name and ends the list.
    struct nlist nl[4] = {};
    nl[0].n_name = "hz";
    nl[1].n_name = "nothing";
    nl[2].n_name = "maxusers";
    // The result is the number of names that were not found. Here that is one, and its value stays
    // 0.
    EXPECT_EQ(sif_nlist("/dev/ksyms", nl), 1);
    EXPECT_EQ(nl[0].n_value, 0xf0010000ul);
    EXPECT_EQ(nl[1].n_value, 0ul);
    EXPECT_EQ(nl[2].n_value, 16ul);
    EXPECT_EQ(sif_nlist("/etc/ksyms", nl), -1);
}

// ---- network ------------------------------------------------------------------------------

const char *net_machine = R"({
  "network": {
    "interfaces": [{"name": "lo0", "address": "127.0.0.1"}, {"name": "hme0", "address": "10.1.2.3"},
                   {"name": "hme0:1", "address": "10.1.2.4"}, {"name": "qfe1", "address_error": "EAFNOSUPPORT"},
                   {"name": "xyz0"}],
    "hosts": {"10.1.2.3": "alpha.example.com"}},
  "devices": {
    "/dev/hme": {"dlpi": {"ppas": {
        "0": {"address": "8:0:20:aa:bb:cc"},
        "1": {"address": "8:0:20:aa:bb:cd", "attach": {"error_ack": [8, 5]}},
        "2": {"attach": "none"},
        "3": {"attach": {"primitive": 99}},
        "4": {"attach": {"short": 2}},
        "5": {"attach": {"ack_primitive": 12}},
        "6": {"address": "8:0:20:aa:bb:ce", "phys_addr": {"length": 4}},
        "7": {"address": "8:0:20:aa:bb:cf", "phys_addr": {"offset": 4000, "short": 14}},
        "8": {"phys_addr": {"error_ack": [18, 0]}},
        "9": {"phys_addr": {"words": [50, 6]}},
        "10": {"phys_addr": "none"},
        "11": {}}}},
    "/dev/xyz0": {"dlpi": {"address": "0:1:2:3:4:5"}},
    "/dev/le": {"dlpi": {"putmsg_error": "ENXIO"}},
    "/dev/qe": {"dlpi": {"ppas": {"0": {}}, "getmsg_error": "EIO"}}
  }})";

TEST_F(Sim, InterfaceRequests) {
    machine(net_machine);
    int s = sif_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    int n = 0;
    ASSERT_EQ(sif_ioctl(s, SIF_SIOCGIFNUM, &n), 0);
    // Counts each entry described, the logical interface hme0:1 and the two without an address
    // included.
    EXPECT_EQ(n, 5);
    sif_ifreq recs[8];
    // Room for three records and 31 bytes more. The length goes in as a capacity and comes back as
    // the number of bytes filled in, so the rest must not be counted.
    sif_ifconf ic = {static_cast<int>(3 * sizeof(sif_ifreq) + 31), reinterpret_cast<char *>(recs)};
    ASSERT_EQ(sif_ioctl(s, SIF_SIOCGIFCONF, &ic), 0);
    EXPECT_EQ(ic.ic_len, static_cast<int>(3 * sizeof(sif_ifreq)));  // whole records only
    EXPECT_STREQ(recs[0].ir_name, "lo0");
    EXPECT_STREQ(recs[2].ir_name, "hme0:1");
    // Room for eight records while five exist: the returned length shrinks to what was written.
    ic = {static_cast<int>(sizeof recs), reinterpret_cast<char *>(recs)};
    ASSERT_EQ(sif_ioctl(s, SIF_SIOCGIFCONF, &ic), 0);
    EXPECT_EQ(ic.ic_len, static_cast<int>(5 * sizeof(sif_ifreq)));

    sif_ifreq r = {};
    strcpy(r.ir_name, "hme0");
    ASSERT_EQ(sif_ioctl(s, SIF_SIOCGIFADDR, &r), 0);
    EXPECT_EQ(r.ir_addr.sin_family, AF_INET);
    // The address is in network byte order, as inet_addr returns it.
    EXPECT_EQ(r.ir_addr.sin_addr, inet_addr("10.1.2.3"));
    // Three different failures: an interface with an error of its own, one without an address, and
    // a name that no interface has.
    struct {
        const char *name;
        int err;
    } const fails[] = {{"qfe1", EAFNOSUPPORT}, {"xyz0", EADDRNOTAVAIL}, {"nope0", ENXIO}};
    for (const auto &f : fails) {
        memset(&r, 0, sizeof r);
        strcpy(r.ir_name, f.name);
        EXPECT_EQ(sif_ioctl(s, SIF_SIOCGIFADDR, &r), -1) << f.name;
        EXPECT_EQ(errno, f.err) << f.name;
    }
    memset(r.ir_name, 'x', sizeof r.ir_name);  // no terminator
    EXPECT_EQ(sif_ioctl(s, SIF_SIOCGIFADDR, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    sif_close(s);

    in_addr_t a = inet_addr("10.1.2.3");
    struct hostent *he = sif_gethostbyaddr(&a, 4, AF_INET);
    ASSERT_NE(he, nullptr);
    EXPECT_STREQ(he->h_name, "alpha.example.com");
    // This address belongs to an interface but is not listed under "hosts", so the lookup finds no
    // name for it.
    a = inet_addr("10.1.2.4");
    EXPECT_EQ(sif_gethostbyaddr(&a, 4, AF_INET), nullptr);
    EXPECT_STREQ(sif_inet_ntoa(in_addr{inet_addr("10.1.2.4")}), "10.1.2.4");
    // Each byte is printed without a leading zero: 08 becomes "8" and 0c becomes "c".
    const unsigned char mac[6] = {8, 0, 0x20, 0xaa, 0xbb, 0x0c};
    EXPECT_STREQ(sif_ether_ntoa(mac), "8:0:20:aa:bb:c");
}

TEST_F(Sim, CallFaults) {
    // A request is picked out by its own name in the fault list, so two requests on the same
    // socket fail with different errors.
    machine(R"({"network": {"interfaces": [{"name": "lo0"}]},
               "faults": {"SIOCGIFNUM": "EINVAL", "SIOCGIFCONF": "EIO"}})");
    int s = sif_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    int n;
    EXPECT_EQ(sif_ioctl(s, SIF_SIOCGIFNUM, &n), -1);
    EXPECT_EQ(errno, EINVAL);
    sif_ifreq recs[2];
    sif_ifconf ic = {static_cast<int>(sizeof recs), reinterpret_cast<char *>(recs)};
    EXPECT_EQ(sif_ioctl(s, SIF_SIOCGIFCONF, &ic), -1);
    EXPECT_EQ(errno, EIO);
    sif_close(s);
    machine(R"({"faults": {"socket": "EMFILE"}})");
    EXPECT_EQ(sif_socket(AF_INET, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(errno, EMFILE);
}

// One DLPI exchange: attach (style 2) and the physical address request.
struct Dlpi {
    int fd;
    // The last control message as 32-bit words, highest byte first. It is empty after a failed
    // receive.
    std::vector<uint32_t> reply;
    int rc = 0, err = 0, len = 0;
    // The open is not checked here, since a constructor cannot end the test; the tests check fd
    // before they use the object.
    explicit Dlpi(const char *dev) { fd = sif_open(dev, O_RDWR); }
    ~Dlpi() {
        if (fd >= 0) sif_close(fd);
    }
    // Writes the words highest byte first, so 11 goes out as 00 00 00 0b, and sends them as one
    // control message. The buffer takes at most 16 words.
    bool send(std::vector<uint32_t> words) {
        unsigned char b[64];
        for (size_t i = 0; i < words.size(); i++)
            for (int k = 0; k < 4; k++) b[4 * i + k] = static_cast<unsigned char>(words[i] >> (24 - 8 * k));
        struct strbuf ctl = {0, static_cast<int>(4 * words.size()), reinterpret_cast<char *>(b)};
        return sif_putmsg(fd, &ctl, nullptr, 0) == 0;
    }
    // Kept in the object because tests compare the address bytes directly, and those do not fall
    // on whole words.
    unsigned char raw[32772];
    void receive() {
        // The lengths start as -2 and the flags below as 7, values the call is not expected to
        // leave, so the results checked afterwards must have come from it.
        struct strbuf ctl = {static_cast<int>(sizeof raw), -2, reinterpret_cast<char *>(raw)};
        struct strbuf data = {0, -2, nullptr};
        int flags = 7;
        errno = 0;
        rc = sif_getmsg(fd, &ctl, &data, &flags);
        // Saved at once, before later calls can change errno.
        err = errno;
        len = ctl.len;
        reply.clear();
        if (rc >= 0) {
            // -1 says that the message had no data part at all, as opposed to an empty one.
            EXPECT_EQ(data.len, -1);
            EXPECT_EQ(flags, 0);
            // Takes whole words only. An 18-byte answer yields four words and leaves two bytes to
            // be read from raw, and a 2-byte answer yields none.
            for (int i = 0; i + 4 <= len; i += 4)
                reply.push_back(static_cast<uint32_t>(raw[i]) << 24 | raw[i + 1] << 16 | raw[i + 2] << 8 |
                                raw[i + 3]);
        }
    }
};

TEST_F(Sim, DlpiAnswers) {
    machine(net_machine);
    struct Case {
        uint32_t ppa;
        std::vector<uint32_t> attach;  // expected words of the attach answer (empty: none)
        int attach_len;
        std::vector<uint32_t> phys;  // expected first words of the phys answer
        // -1 ends the case after the attach answer.
        int phys_len;
    };
    // Traced for PPA 0: {11, 0} is answered by {6, 11}, 8 bytes, accepting primitive 11. The
    // address request is answered by 0x32, length 6 and offset 12, so the address follows at byte
    // 12 and the answer has 12 + 6 = 18 bytes. Its first four bytes are the word 0x080020aa. PPAs
    // 2 and 10 are absent because they do not answer; the next test covers them.
    const Case cases[] = {
        {0, {6, 11}, 8, {0x32, 6, 12, 0x080020aa}, 18},
        {1, {5, 11, 8, 5}, 16, {5, 0x31, 3, 0}, 16},  // not attached: out of state
        {3, {99, 11}, 8, {}, -1},
        {4, {}, 2, {}, -1},
        {5, {6, 12}, 8, {}, -1},
        {6, {6, 11}, 8, {0x32, 4, 12}, 18},
        {7, {6, 11}, 8, {0x32, 6, 4000}, 14},
        {8, {6, 11}, 8, {5, 0x31, 18, 0}, 16},
        {9, {6, 11}, 8, {50, 6}, 8},
        {11, {6, 11}, 8, {5, 0x31, 0x12, 0}, 16},  // no address: not supported
        {42, {5, 11, 8, 0}, 16, {}, -1},           // unknown PPA
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("ppa " + std::to_string(c.ppa));
        // Opened anew for each case, so that an attach made for one PPA does not carry over to the
        // next.
        Dlpi d("/dev/hme");
        ASSERT_GE(d.fd, 0);
        ASSERT_TRUE(d.send({11, c.ppa}));
        d.receive();
        // A refusal is also a message that arrives properly, so the receive succeeds even where
        // the answer carries an error.
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.len, c.attach_len);
        if (!c.attach.empty()) {
            EXPECT_EQ(d.reply, c.attach);
        }
        if (c.phys_len < 0) continue;
        ASSERT_TRUE(d.send({0x31, 2}));
        d.receive();
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.len, c.phys_len);
        // Cuts the reply to the words listed, so the case need not spell out the rest. A reply
        // that is too short stays short and fails the comparison.
        d.reply.resize(std::min(d.reply.size(), c.phys.size()));
        EXPECT_EQ(d.reply, c.phys);
        if (c.ppa == 0) {
            // Checks all six bytes of the address, as the last two are not part of any whole word.
            EXPECT_EQ(memcmp(d.raw + 12, "\x08\x00\x20\xaa\xbb\xcc", 6), 0);
        }
    }
}

TEST_F(Sim, DlpiWaitEndsAtTheAlarmInSimulatedTime) {
    machine(net_machine);
    static int fired;
    fired = 0;
    // PPA 2 leaves the attach without an answer. PPA 10 accepts the attach and leaves the address
    // request without one, so the wait is tried at both points.
    for (uint32_t ppa : {2u, 10u}) {
        Dlpi d("/dev/hme");
        ASSERT_GE(d.fd, 0);
        ASSERT_TRUE(d.send({11, ppa}));
        if (ppa == 10) {
            d.receive();
            ASSERT_EQ(d.rc, 0);
            ASSERT_TRUE(d.send({0x31, 2}));
        }
        // Installed before the alarm is set, since the default action of SIGALRM would end the
        // process.
        sif_signal(SIGALRM, [](int) { fired++; });
        time_t before = sif_time(nullptr);
        sif_alarm(60);
        d.receive();
        sif_alarm(0);
        sif_signal(SIGALRM, SIG_DFL);
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.err, EINTR);
        // The wait lasts exactly until the alarm on the simulated clock, so no real minute passes.
        EXPECT_EQ(sif_time(nullptr), before + 60);
    }
    // Once for each of the two waits.
    EXPECT_EQ(fired, 2);
}

TEST_F(Sim, DlpiStyleOneAndStreamFaults) {
    machine(net_machine);
    {
        Dlpi d("/dev/xyz0");
        ASSERT_GE(d.fd, 0);
        // The address is described for the node itself and not under a PPA, so it can be asked for
        // without an attach.
        ASSERT_TRUE(d.send({0x31, 2}));
        d.receive();
        EXPECT_EQ(d.len, 18);
        // The fourth word already holds address bytes, which are compared from raw instead.
        d.reply.resize(3);
        EXPECT_EQ(d.reply, (std::vector<uint32_t>{0x32, 6, 12}));
        EXPECT_EQ(memcmp(d.raw + 12, "\0\1\2\3\4\5", 6), 0);
        ASSERT_TRUE(d.send({11, 0}));  // a style-1 node has nothing to attach
        d.receive();
        EXPECT_EQ(d.reply, (std::vector<uint32_t>{5, 11, 3, 0}));
        // A primitive the engine does not know is answered by an error naming it, and the stream
        // stays usable for the next request.
        ASSERT_TRUE(d.send({0x77}));
        d.receive();
        EXPECT_EQ(d.reply, (std::vector<uint32_t>{5, 0x77, 9, 0}));
        // An answer larger than the buffer is cut and says so.
        ASSERT_TRUE(d.send({0x31, 2}));
        struct strbuf ctl = {6, 0, reinterpret_cast<char *>(d.raw)};
        EXPECT_EQ(sif_getmsg(d.fd, &ctl, nullptr, nullptr), MORECTL);
        EXPECT_EQ(ctl.len, 6);
        // So is one received into no buffer at all.
        ASSERT_TRUE(d.send({0x31, 2}));
        ctl = {0, -2, nullptr};
        EXPECT_EQ(sif_getmsg(d.fd, &ctl, nullptr, nullptr), MORECTL);
        EXPECT_EQ(ctl.len, 0);
    }
    {
        Dlpi d("/dev/le");
        ASSERT_GE(d.fd, 0);
        // The error comes from the send itself, so there is nothing to receive. For the node below
        // the send works and the receive fails.
        EXPECT_FALSE(d.send({11, 0}));
        EXPECT_EQ(errno, ENXIO);
    }
    {
        Dlpi d("/dev/qe");
        ASSERT_GE(d.fd, 0);
        ASSERT_TRUE(d.send({11, 0}));
        d.receive();
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.err, EIO);
    }
    // Plain files and sockets are no streams.
    int s = sif_socket(AF_INET, SOCK_DGRAM, 0);
    // The four bytes are the number 11, the attach request that real streams accept above.
    struct strbuf ctl = {0, 4, const_cast<char *>("\0\0\0\x0b")};
    EXPECT_EQ(sif_putmsg(s, &ctl, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOSTR);
    sif_close(s);
}

// ---- replacing a machine -----------------------------------------------------------------

TEST_F(Sim, ReplacingAMachineMovesChangedTimesForward) {
    // Kept in a variable because it is loaded twice: as the starting point and again later, to
    // make an entry vanish.
    const std::string before = R"({"clock": {"now": 5000},
        "devices": {"/devices/a@0:c,raw": {}, "/devices/b@0:c,raw": {}},
        "links": {"/dev/rdsk/c0t0d0s2": "../../devices/a@0:c,raw", "/dev/rmt/0bn": "../../devices/b@0:c,raw"},
        "files": {"/etc/path_to_inst": "one\n"}})";
    machine(before);
    // Copied, because the name is compared and looked up after this root has been replaced.
    std::string root1 = configd_machine_root();
    struct stat rdsk1, rmt1, inst1;
    ASSERT_EQ(sif_stat("/dev/rdsk", &rdsk1), 0);
    ASSERT_EQ(sif_stat("/dev/rmt", &rmt1), 0);
    ASSERT_EQ(sif_stat("/etc/path_to_inst", &inst1), 0);
    // The host writes a file; it must survive the replacement.
    int fd = sif_open("/var/opt/VELMOagent/cfg/Halvixv7.tree", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Written by the program and not by the description, so the next load has no other source for
    // this text than the old root.
    ASSERT_EQ(sif_write(fd, "tree\n", 5), 5);
    sif_close(fd);

    // Same clock: only what changed may move, and it must move past the old time.
    machine(R"({"clock": {"now": 5000},
        "devices": {"/devices/a@0:c,raw": {}, "/devices/c@0:c,raw": {}, "/devices/b@0:c,raw": {}},
        "links": {"/dev/rdsk/c0t0d0s2": "../../devices/a@0:c,raw", "/dev/rdsk/c0t1d0s2": "../../devices/c@0:c,raw",
                  "/dev/rmt/0bn": "../../devices/b@0:c,raw"},
        "files": {"/etc/path_to_inst": "two\n"}})");
    EXPECT_NE(root1, configd_machine_root());
    struct stat st;
    EXPECT_EQ(stat(root1.c_str(), &st), -1);  // the old root is gone
    struct stat rdsk2, rmt2, inst2;
    ASSERT_EQ(sif_stat("/dev/rdsk", &rdsk2), 0);
    ASSERT_EQ(sif_stat("/dev/rmt", &rmt2), 0);
    ASSERT_EQ(sif_stat("/etc/path_to_inst", &inst2), 0);
    // /dev/rdsk gained a link, so its time must grow although the clock in the description is the
    // same. /dev/rmt holds the same link as before and keeps its time exactly, so code watching it
    // sees no change.
    EXPECT_GT(rdsk2.st_mtime, rdsk1.st_mtime);
    EXPECT_EQ(rmt2.st_mtime, rmt1.st_mtime);
    // Both texts are four bytes long, so the change has to be recognised by content and not by
    // size.
    EXPECT_GT(inst2.st_mtime, inst1.st_mtime);

    FILE *f = sif_fopen("/var/opt/VELMOagent/cfg/Halvixv7.tree", "r");
    ASSERT_NE(f, nullptr);
    char line[16] = "";
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, "tree\n");

    // An entry that vanishes moves its directory forward again.
    machine(before);
    struct stat rdsk3;
    ASSERT_EQ(sif_stat("/dev/rdsk", &rdsk3), 0);
    // This is the first description again, but the time must not fall back to its first value: it
    // has to pass that of the second machine.
    EXPECT_GT(rdsk3.st_mtime, rdsk2.st_mtime);

    // So does a directory that becomes a file, even with an earlier clock.
    machine(R"({"clock": {"now": 10}, "standard_dirs": false, "files": {"/dev/rdsk": ""}})");
    struct stat rdsk4;
    ASSERT_EQ(sif_stat("/dev/rdsk", &rdsk4), 0);
    EXPECT_TRUE(S_ISREG(rdsk4.st_mode));
    EXPECT_GT(rdsk4.st_mtime, rdsk3.st_mtime);
}

TEST_F(Sim, RootsOfProcessesThatDidNotExitAreSweptAway) {
    machine(R"({})");
    std::string base = configd_machine_root();
    // Cuts off the last component, leaving the directory in which the roots are made.
    base.resize(base.rfind('/'));
    // A child that exits at once supplies a process number that belonged to a real process and is
    // no longer running.
    pid_t pid = fork();
    // _exit leaves without running the exit handlers the child inherited from the test program.
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    // Waited for, because an exited child keeps its number in use until its parent collects it.
    waitpid(pid, nullptr, 0);
    std::string stale = base + "/configd-machine-" + std::to_string(pid) + "-zzzzzz";
    // The parent of this process is still running and is not the process that does the sweeping.
    std::string alive = base + "/configd-machine-" + std::to_string(getppid()) + "-zzzzzz";
    ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
    // Gives the stale root some content, so that removing it takes more than a single rmdir.
    ASSERT_EQ(mkdir((stale + "/etc").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(alive.c_str(), 0700), 0);
    // Loading a machine is what sets off the sweep.
    machine(R"({})");
    struct stat st;
    EXPECT_EQ(stat(stale.c_str(), &st), -1);
    EXPECT_EQ(stat(alive.c_str(), &st), 0);  // its maker still runs
    // The sweep left this directory in place, so the test has to remove it.
    rmdir(alive.c_str());
}

TEST_F(Sim, DescriptorsKeepTheirMachineUntilClosed) {
    machine(disk_machine);
    int fd = sif_open("/dev/rdsk/c0t3d0s2", O_RDONLY);
    ASSERT_GE(fd, 0);
    machine(R"({})");
    unsigned char rec[DKIOCINFO_SIZE];
    // The machine now in force has no devices at all, so the answer comes from the machine the
    // descriptor was opened on. Its first byte is the "e" of "esp".
    EXPECT_EQ(sif_ioctl(fd, DKIOCINFO, rec), 0);
    EXPECT_EQ(rec[0], 'e');
    sif_close(fd);
}

TEST_F(Sim, ReloadReadsTheFileAgain) {
    std::string path = write_temp(R"({"sysinfo": {"hostname": "one"}})");
    char err[256];
    ASSERT_EQ(configd_machine_load(path.c_str(), err, sizeof err), 0) << err;
    { std::ofstream(path) << R"({"sysinfo": {"hostname": "two"}})"; }
    // No path is passed: the reload goes back to the file of the last load.
    ASSERT_EQ(configd_machine_reload(err, sizeof err), 0) << err;
    char buf[16];
    sif_sysinfo(SI_HOSTNAME, buf, sizeof buf);
    EXPECT_STREQ(buf, "two");
    { std::ofstream(path) << R"({"sysinfo": {"hostname": 3}})"; }
    // The text is valid JSON but has a number where a text belongs. The message gives the file,
    // the position of the value (the 3 is the 26th character) and its path inside the description.
    EXPECT_EQ(configd_machine_reload(err, sizeof err), -1);
    EXPECT_EQ(std::string(err),
              path + ": line 1, column 26: /sysinfo/hostname: expected a text, found a number");
    sif_sysinfo(SI_HOSTNAME, buf, sizeof buf);
    EXPECT_STREQ(buf, "two");  // the machine in force stays
    unlink(path.c_str());
    configd_machine_native();
    // Going native also ends what a reload refers to, so this fails because no machine is loaded
    // and not because the file was removed.
    EXPECT_EQ(configd_machine_reload(err, sizeof err), -1);
    EXPECT_STREQ(err, "no simulated machine is loaded");
    // Without a machine there is no root directory, and the answer is a null pointer.
    EXPECT_EQ(configd_machine_root(), nullptr);
}

}  // namespace
