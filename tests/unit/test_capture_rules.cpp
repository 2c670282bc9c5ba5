// The parts of configd-capture on their own: the consistent replacements of
// the sanitiser, the limits of the format, and the tar archive of a gather
// (unpacked by the system's tar).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../../tools/capture_fit.cpp"
#include "../../tools/capture_gather.cpp"
#include "../../tools/capture_sanitize.cpp"

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One description goes through the sanitiser whole, and the checks look for two things at once:
// the identities are gone, and places that held the same value still agree afterwards. Numbered
// replacements depend on which values the input holds, so another address or user name added to it
// can shift the expected numbers.
TEST(CaptureSanitize, ReplacementsAreOneForOneAndKeepTheMachineValid) {
    // The two arguments key the hashes. Addresses, host names and user names get numbered
    // replacements instead, so the checks below can spell those out, while a hashed name is only
    // compared for its size and for being different.
    capture::Sanitizer s(1, 2);
    ojson d = ojson::parse(R"({
      "sysinfo": {"hostname": "alpha.corp.example.org", "hw_serial": "2170612345", "release": "6.1.0.1"},
      "firmware": {"root": {"props": {"name": "root", "serial-number": "ABC123"}, "children": [
        {"props": {"name": "chosen", "bootargs": "root=/dev/vda console=ttyS0", "rng-seed": {"bytes": "01 02 03 04 05"},
                   "kaslr-seed": [1, 2], "stdout-path": "/serial"}},
        {"props": {"name": "ethernet", "local-mac-address": {"bytes": "00 11 22 33 44 55"}, "port-wwn": {"bytes": "20 00 00 20 37 11 22 33"}}}]}},
      "kernel": {"root": {"children": [{"binding": "sd", "props": {"inquiry-serial-no": "S1", "node-wwn": "5000c500",
                                                               "inquiry-vendor-id": "ATA"}}]}},
      "devices": {"/dev/eth": {"dlpi": {"ppas": {"0": {"address": "0:11:22:33:44:55"}, "1": {"address": "0:11:22:33:44:56"}}}}},
      "mounts": [{"special": "10.1.2.3:/export", "mount_point": "/home/alice/data", "options": "rw,addr=10.1.2.3"},
                 {"special": "/dev/dsk/c0d0s0", "mount_point": "/home/bob"}],
      "network": {"interfaces": [{"name": "lo", "address": "127.0.0.1"}, {"name": "eth0", "address": "10.1.2.3"},
                                 {"name": "eth1", "address": "192.0.2.1"}],
                  "hosts": {"10.1.2.3": "alpha.corp.example.org", "192.0.2.1": "alpha-backup"}}
    })");
    // The description is changed in place. The references below are taken after this call because
    // it erases keys, and a reference taken earlier could be left dangling.
    s.description(d);
    EXPECT_EQ(d["sysinfo"]["hostname"], "host.example.com");
    EXPECT_FALSE(d["sysinfo"].contains("hw_serial"));
    EXPECT_EQ(d["sysinfo"]["release"], "6.1.0.1") << "a version is no address";
    const ojson &root = d["firmware"]["root"];
    // The firmware property stays and only its text is masked, one x for each of the six
    // characters, whereas hw_serial above is removed with its key.
    EXPECT_EQ(root["props"]["serial-number"], "xxxxxx");
    const ojson &chosen = root["children"][0]["props"];
    // The whole command line is masked, the blank included: 13 characters for the root argument, 1
    // blank and 13 for the console argument make 27.
    EXPECT_EQ(chosen["bootargs"], std::string(27, 'x'));
    EXPECT_EQ(chosen["rng-seed"], ojson::parse(R"({"bytes": "00 00 00 00 00"})"));
    // The seed came as two numbers, so the zeros come as two numbers as well; rng-seed above came
    // as five bytes and keeps that form.
    EXPECT_EQ(chosen["kaslr-seed"], ojson({0, 0})) << "eight zero bytes";
    EXPECT_EQ(chosen["stdout-path"], "/serial");
    const ojson &eth = root["children"][1]["props"];
    // The firmware's address and the interface's are one address, and stay one.
    EXPECT_EQ(eth["local-mac-address"], ojson::parse(R"({"bytes": "06 00 00 00 00 01"})"));
    // The input writes this address as 0:11:22:33:44:55, without the leading zero that the
    // firmware's bytes show as 00. Both spellings must count as one address, or the interface
    // would no longer match its firmware node. The second port differs in the last byte and gets
    // the next number.
    EXPECT_EQ(d["devices"]["/dev/eth"]["dlpi"]["ppas"]["0"]["address"], "06:00:00:00:00:01");
    EXPECT_EQ(d["devices"]["/dev/eth"]["dlpi"]["ppas"]["1"]["address"], "06:00:00:00:00:02");
    // The eight bytes come back as an array of numbers, so the check compares with the same bytes
    // read as two 32-bit numbers: 20 00 00 20 is 0x20000020 and 37 11 22 33 is 0x37112233.
    EXPECT_TRUE(eth["port-wwn"].is_array());
    EXPECT_NE(eth["port-wwn"], ojson({0x20000020u, 0x37112233u}));
    const ojson &sd = d["kernel"]["root"]["children"][0]["props"];
    EXPECT_FALSE(sd.contains("inquiry-serial-no"));
    EXPECT_EQ(sd["node-wwn"].get<std::string>().size(), 8u);
    EXPECT_NE(sd["node-wwn"], "5000c500");
    EXPECT_EQ(sd["inquiry-vendor-id"], "ATA");
    // Addresses one for one, never onto one of the machine's own; the host
    // table follows the interfaces; loopback stays.
    const ojson &net = d["network"];
    EXPECT_EQ(net["interfaces"][0]["address"], "127.0.0.1");
    std::string a = net["interfaces"][1]["address"], b = net["interfaces"][2]["address"];
    EXPECT_EQ(a, "192.0.2.2");
    EXPECT_EQ(b, "192.0.2.3");
    EXPECT_EQ(net["hosts"][a], "host.example.com");
    EXPECT_EQ(net["hosts"][b], "host2");
    // The file server's address is eth0's address, and it must stay so inside longer texts: before
    // the colon of the special and after addr= in the options.
    EXPECT_EQ(d["mounts"][0]["special"], a + ":/export");
    EXPECT_EQ(d["mounts"][0]["options"], "rw,addr=" + a);
    EXPECT_EQ(d["mounts"][0]["mount_point"], "/home/user1/data");
    EXPECT_EQ(d["mounts"][1]["mount_point"], "/home/user2");

    // Hashes are keyed: another capture gives other hashes.
    capture::Sanitizer t(3, 4);
    EXPECT_NE(t.hash_text("5000c500"), s.hash_text("5000c500"));
    // The line end is not part of what is hashed. A value read from a file with its newline
    // therefore gets the same hash as the bare value in a description.
    EXPECT_EQ(s.hash_text("5000c500\n"), s.hash_text("5000c500") + "\n");
}

TEST(CaptureSanitize, GatheredFilesByTheirPaths) {
    capture::Sanitizer s(1, 2);
    // No description is sanitised in this test, so the host name has to be taught directly. The
    // first case relies on it.
    s.learn_hostname("alpha.corp.example.org");
    using namespace std::string_literals;
    struct Case {
        const char *path;
        std::string in, out;
    };
    // Texts that contain a zero byte carry the s suffix, because a plain literal would end at the
    // first zero when it becomes a std::string. An empty expected text means that nothing of the
    // file's content is kept. The model case holds alpha, the first label of the taught host name,
    // and still comes through whole.
    const Case cases[] = {
        {"/proc/sys/kernel/hostname", "alpha\n", "host.example.com\n"},
        {"/sys/class/dmi/id/product_serial", "XYZ123\n", ""},
        {"/sys/class/dmi/id/product_uuid", "4c4c4544-0000\n", ""},
        {"/sys/class/dmi/id/chassis_asset_tag", "TAG1\n", ""},
        {"/sys/firmware/dmi/tables/DMI", "\x01\x02serial\0"s, ""},
        {"/sys/class/net/eth0/address", "00:11:22:33:44:55\n", "06:00:00:00:00:01\n"},
        {"/sys/class/dmi/id/bios_version", "1.2.3.4\n", "1.2.3.4\n"},
        {"/proc/self/mountinfo", "22 1 254:0 / /home/carol rw - ext4 10.0.0.9:/x rw\n",
         "22 1 254:0 / /home/user1 rw - ext4 192.0.2.1:/x rw\n"},
        {"/proc/cpuinfo", "processor\t: 0\nSerial\t\t: 00000000abcdef\n",
         "processor\t: 0\nSerial\t\t: xxxxxxxxxxxxxx\n"},
        {"/sys/firmware/devicetree/base/serial-number", "ABC\0"s, "xxx\0"s},
        {"/sys/firmware/devicetree/base/chosen/rng-seed", "\x11\x22", "\0\0"s},
        {"/sys/firmware/devicetree/base/model", "Board alpha\0"s, "Board alpha\0"s},
        {"/sys/block/sda/device/wwid", "naa.5000c500\n", s.hash_text("naa.5000c500\n")},
        // The unit serial number page is binary (its first byte is 0).
        {"/sys/block/sda/device/vpd_pg80", "\0\x80\0\x04ZC12"s, ""},
        {"/sys/class/infiniband/mlx4_0/node_guid", "0002:c903:000c:b790\n",
         s.hash_groups("0002:c903:000c:b790\n")},
        {"/sys/class/infiniband/mlx4_0/ports/1/gids/0", "fe80:0000:0000:0000:0002:c903:000c:b791\n",
         s.hash_groups("fe80:0000:0000:0000:0002:c903:000c:b791\n")},
        {"/sys/class/net/ib0/address", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0c:b7:91\n",
         s.hash_groups("80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0c:b7:91\n")},
    };
    for (const Case &c : cases) EXPECT_EQ(s.file(c.path, c.in), c.out) << c.path;
    // The hashed cases above take their expected text from the sanitiser itself, so they would
    // also pass if hashing returned its input. This check rules that out.
    EXPECT_NE(s.hash_text("naa.5000c500\n"), "naa.5000c500\n");
}

// The Linux facts: serial numbers and the UUID removed, world-wide names and
// GUIDs hashed (the colons of a GUID kept), a 20-byte hardware address
// hashed and an Ethernet one replaced as the interface's is, model texts
// kept; each replacement as the same value gets in the files of a gather.
TEST(CaptureSanitize, LinuxFacts) {
    capture::Sanitizer s(1, 2);
    ojson d = ojson::parse(R"({"linux": {
      "disks": [{"linux-name": "sda", "model": "ST4000NM0035", "serial": "ZC1234AB", "wwn": "naa.5000c500a1b2c3d4",
                 "partitions": [{"linux-name": "sda1"}]}],
      "dmi": {"product-serial": "SRV-1", "product-uuid": "4c4c4544-0044", "board-serial": "B1",
              "chassis-asset-tag": "T1", "board-name": "0JRJM9"},
      "memory-devices": [{"locator": "DIMM A1", "serial": "0x35E3A1B2", "asset-tag": "A"}],
      "infiniband": [{"name": "mlx4_0", "node-guid": "0002:c903:000c:b790",
                      "ports": [{"number": 1, "gid": "fe80:0000:0000:0000:0002:c903:000c:b791"}]}],
      "usb-devices": [{"name": "1-1", "serial": "USB123"}],
      "networks": [{"name": "ib0", "address": "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0c:b7:91"},
                   {"name": "eth0", "address": "52:54:00:ab:cd:ef"}]}})");
    s.description(d);
    const ojson &l = d["linux"];
    // The object is compared as a whole, which shows that serial is gone, that only wwn has
    // changed, and that the partitions are still there.
    EXPECT_EQ(l["disks"][0], ojson::parse(R"({"linux-name": "sda", "model": "ST4000NM0035", "wwn": ")" +
                                          s.hash_text("naa.5000c500a1b2c3d4") +
                                          R"(", "partitions": [{"linux-name": "sda1"}]})"));
    EXPECT_EQ(l["dmi"], ojson::parse(R"({"board-name": "0JRJM9"})"));
    EXPECT_EQ(l["memory-devices"][0], ojson::parse(R"({"locator": "DIMM A1"})"));
    EXPECT_EQ(l["infiniband"][0]["node-guid"], s.hash_groups("0002:c903:000c:b790"));
    EXPECT_NE(l["infiniband"][0]["node-guid"], "0002:c903:000c:b790");
    // In fe80:0000:... the first colon stands at index 4. Finding one there after hashing shows
    // that the groups keep their width.
    EXPECT_EQ(l["infiniband"][0]["ports"][0]["gid"].get<std::string>().substr(4, 1), ":");
    EXPECT_FALSE(l["usb-devices"][0].contains("serial"));
    EXPECT_EQ(l["networks"][0]["address"],
              s.hash_groups("80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0c:b7:91"));
    EXPECT_EQ(l["networks"][1]["address"], s.ether_text("52:54:00:ab:cd:ef"));
}

// Identities that no rule word names: an interface named after its hardware
// address (its driver, device and instance follow the new name), a file
// server's host name and user names outside /home in mounts, device-tree
// identities, and the boot time. None is left, in the description or in
// the gathered files and their paths.
TEST(CaptureSanitize, IdentitiesWithoutARuleWordAreReplacedToo) {
    capture::Sanitizer s(1, 2);
    ojson d = ojson::parse(R"({
      "clock": {"now": 1700000000},
      "firmware": {"root": {"props": {"name": "root", "system-id": "IBM,02ABCDE12", "ibm,partition-name": "lpar-prod-7",
                                      "model": "IBM,8233-E8B"}}},
      "kernel": {"root": {"children": [{"binding": "enx525400a1b2c", "instance": 3}]}},
      "devices": {"/dev/enx525400a1b2c": {"dlpi": {"ppas": {"3": {}}}}},
      "path_to_inst": [["/pci@0,0/network@3", 3, "enx525400a1b2c"]],
      "mounts": [{"special": "fileserver.corp-secret.example:/export/home/dave", "mount_point": "/mnt/dave",
                  "options": "rw", "time": 1700000000},
                 {"special": "tmpfs", "mount_point": "/srv/users/frank", "time": 1700000060}],
      "network": {"interfaces": [{"name": "enx525400a1b2c3", "address": "10.1.2.3"}, {"name": "wlx001122334455"}]}
    })");
    s.description(d);
    std::string text = d.dump();
    // The first text is the driver part of the interface name, without the final 3, so it is found
    // in the driver, the device path and the instance table as well as in the full name. Both
    // mount times are listed too, as the dump would show them as digits.
    for (const char *secret : {"525400a1b2c", "001122334455", "fileserver", "corp-secret", "dave", "frank",
                               "02ABCDE12", "lpar-prod-7", "1700000000", "1700000060"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_EQ(d["firmware"]["root"]["props"]["model"], "IBM,8233-E8B");
    // The interface keeps its shape: driver = name less its digits, instance 3.
    std::string name = d["network"]["interfaces"][0]["name"];
    // The old name, enx525400a1b2c3, has 15 characters, and the new one must have as many.
    ASSERT_EQ(name.size(), 15u);
    EXPECT_EQ(name.substr(0, 3), "enx");
    EXPECT_EQ(name.back(), '3');
    // The first 14 characters leave out the final 3, which is the instance number. The old name
    // splits in the same way, into driver enx525400a1b2c and instance 3, so the three places
    // checked below must all hold this shortened new name.
    std::string driver = name.substr(0, 14);
    EXPECT_TRUE(d["devices"].contains("/dev/" + driver)) << d["devices"].dump();
    EXPECT_EQ(d["kernel"]["root"]["children"][0]["binding"], driver);
    EXPECT_EQ(d["path_to_inst"][0][2], driver);
    EXPECT_NE(d["network"]["interfaces"][1]["name"], name);
    EXPECT_EQ(d["mounts"][0]["special"], "host.example.com:/export/home/user1");
    // Nothing in this path says that dave is a user. The name is known from /export/home/dave in
    // the special of the same mount, and both places get user1.
    EXPECT_EQ(d["mounts"][0]["mount_point"], "/mnt/user1");
    EXPECT_EQ(d["mounts"][1]["mount_point"], "/srv/users/user2");
    EXPECT_EQ(d["mounts"][0]["time"], capture::Sanitizer::boot_time);
    // Times are moved, not flattened: the second mount came 60 seconds after the first and still
    // does.
    EXPECT_EQ(d["mounts"][1]["time"], capture::Sanitizer::boot_time + 60);
    EXPECT_EQ(d["clock"]["now"], capture::Sanitizer::boot_time);

    // The gather's files and paths follow the description's replacements.
    const std::string dir = "/sys/devices/pci0000:00/0000:00:03.0/net/";
    // The path has to change together with the content, since the interface name is a directory of
    // the path here and a value in uevent below.
    EXPECT_EQ(s.path(dir + "enx525400a1b2c3/address"), dir + name + "/address");
    EXPECT_EQ(s.file(dir + "enx525400a1b2c3/uevent", "INTERFACE=enx525400a1b2c3\nIFINDEX=2\n"),
              "INTERFACE=" + name + "\nIFINDEX=2\n");
    // Of the three lines only btime is kept, with the replaced time; the counters of the running
    // system are dropped.
    EXPECT_EQ(s.file("/proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"), "btime 1000000000\n");
    std::string mi =
        s.file("/proc/self/mountinfo",
               "40 1 0:50 / /mnt/dave rw - nfs4 fileserver.corp-secret.example:/export/home/dave rw\n"
               "41 1 0:51 / /srv/users/frank rw - tmpfs tmpfs rw\n");
    for (const char *secret : {"fileserver", "corp-secret", "dave", "frank"})
        EXPECT_EQ(mi.find(secret), std::string::npos) << secret << " in " << mi;
    // The explicit length 14 takes in the zero that ends a device-tree string. The 13 characters
    // before it are masked and the zero stays.
    EXPECT_EQ(s.file("/proc/device-tree/system-id", std::string("IBM,02ABCDE12\0", 14)),
              std::string("xxxxxxxxxxxxx\0", 14));
}

TEST(CaptureFit, LimitsOfTheFormatAreMetNotRefused) {
    // Each part of this input breaks a limit or sits just inside one. The property name of 256
    // characters goes while one of 35 stays, and the blob's 65538 hex digits are 32769 bytes, one
    // more than 32768. The tab is a JSON escape, which the parser turns into a real tab character.
    ojson d = ojson::parse(R"({
      "firmware": {"root": {"props": {"name": "root", ")" +
                           std::string(256, 'p') + R"(": true,
                                      "arm,cpu-registers-not-fw-configured": 1},
                            "children": [{"props": {"name": "big", "blob": {"bytes": ")" +
                           std::string(2 * 32769, '0') + R"("}}}]}},
      "mounts": [{"special": "a", "mount_point": "/dev/pts"}, {"special": "b", "mount_point": "/my\tdisk"},
                 {"special": "c", "mount_point": "/dev/pts"}, {"special": "d", "mount_point": "/our disk"}],
      "network": {"interfaces": [{"name": "averyveryverylongname0"}, {"name": "eth0"}, {"name": "eth0"}]}
    })");
    std::vector<std::string> notes;
    capture::fit_format(d, notes);
    EXPECT_FALSE(d["firmware"]["root"]["props"].contains(std::string(256, 'p')));
    EXPECT_TRUE(d["firmware"]["root"]["props"].contains("arm,cpu-registers-not-fw-configured"));
    EXPECT_FALSE(d["firmware"]["root"]["children"][0]["props"].contains("blob"));
    // Four mounts become three. The first /dev/pts is dropped because the later one covers it, and
    // the others keep their order, so b comes first, then c, then d.
    ASSERT_EQ(d["mounts"].size(), 3u);
    EXPECT_EQ(d["mounts"][0]["mount_point"], "/my\\011disk");
    EXPECT_EQ(d["mounts"][1]["special"], "c") << "the mount on top is kept";
    EXPECT_EQ(d["mounts"][2]["mount_point"], "/our disk") << "a blank is plain text in the table";
    // The interface with the 22-character name is dropped, and of the two called eth0 one is left.
    EXPECT_EQ(d["network"]["interfaces"].size(), 1u);
    // One note for each change adds up to six: the long property name, the large blob, the covered
    // mount, the escaped tab, the long interface name and the repeated one.
    EXPECT_EQ(notes.size(), 6u) << testing::PrintToString(notes);
    std::string text = d.dump();
    std::string err;
    // The real parser has the last word: what was fitted must load as a machine, and err says why
    // if it does not.
    EXPECT_TRUE(sysif::parse_machine(text.data(), text.size(), "fitted", &err)) << err;
}

// The archive unpacks with the system's tar into the files, links and
// directories it was given, long names included.
TEST(CaptureGather, ArchiveUnpacksIntoTheSameTree) {
    if (system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
    char t[] = "/tmp/gather-test-XXXXXX";
    std::string root = mkdtemp(t);
    std::string deep = "/sys/devices/pci0000:00";
    // Twelve components of 28 characters bring the path to 359. That is more than the 100
    // characters of a tar header's name field, and more than the field with its 155-character
    // prefix can hold, so a long-name extension is needed. The modulo keeps each component at the
    // same length.
    for (int i = 0; i < 12; i++) deep += "/0000:00:0" + std::to_string(i % 10) + ".0-long-component";
    fs::create_directories(root + deep);
    fs::create_directories(root + "/sys/class/net");
    std::ofstream(root + deep + "/address") << "00:11:22:33:44:55\n";
    std::ofstream(root + deep + "/vendor") << "0x1af4\n";
    // The target is relative to /sys/class/net, so two steps up lead to /sys. At 360 characters it
    // does not fit the header's link field either.
    std::string rel = "../../devices/pci0000:00";
    for (int i = 0; i < 12; i++) rel += "/0000:00:0" + std::to_string(i % 10) + ".0-long-component";
    fs::create_symlink(rel, root + "/sys/class/net/eth0");

    std::string tar = root + ".tar";
    capture::Sanitizer s(1, 2);
    capture::GatherCount count;
    std::string err, archive;
    sysif::Reader r(root);
    // Both files are asked for through the link eth0, not by their real paths. /sys/gone does not
    // exist, and the gather has to succeed without it.
    ASSERT_TRUE(capture::gather(
        r, {"/sys/class/net/eth0/address", "/sys/class/net/eth0/vendor", "/sys/class/net", "/sys/gone"}, &s,
        &archive, 1700000000, &count, &err))
        << err;
    // The temporary stream is closed at the end of the statement, so the archive is completely on
    // disk before tar reads it.
    std::ofstream(tar, std::ios::binary) << archive;
    EXPECT_EQ(count.files, 2u);
    EXPECT_EQ(count.links, 1u);

    std::string out = root + ".out";
    fs::create_directories(out);
    ASSERT_EQ(system(("tar -xf " + tar + " -C " + out).c_str()), 0);
    EXPECT_EQ(fs::read_symlink(out + "/sys/class/net/eth0"), rel);
    std::ifstream a(out + "/sys/class/net/eth0/address");
    std::stringstream ss;
    ss << a.rdbuf();
    // Reading through the unpacked link shows that the link resolves inside the new tree and that
    // the content went through the sanitiser.
    EXPECT_EQ(ss.str(), "06:00:00:00:00:01\n");
    EXPECT_TRUE(fs::exists(out + deep + "/vendor"));
    fs::remove_all(root);
    fs::remove_all(out);
    fs::remove(tar);
}

// Links out of the root, as they stand or put there while the gather walks:
// the archive holds no file from outside the root, and the files inside it.
TEST(CaptureGather, HoldsNoFileFromOutsideTheRoot) {
    char t[] = "/tmp/gather-out-XXXXXX";
    std::string outside = mkdtemp(t);
    fs::create_directories(outside + "/dev");
    std::ofstream(outside + "/dev/address") << "SECRET OUTSIDE\n";
    char u[] = "/tmp/gather-root-XXXXXX";
    std::string root = mkdtemp(u);
    fs::create_directories(root + "/sys/devices/nic");
    fs::create_directories(root + "/sys/class/net");
    std::ofstream(root + "/sys/devices/nic/address") << "inside\n";
    fs::create_symlink(outside + "/dev", root + "/sys/class/net/abs");
    // Eleven steps up are more than the directory's depth below the file system's root. Surplus
    // steps stay at /, so the link reaches the outside directory wherever the temporary root lies.
    std::string up = "../../..";
    for (size_t i = 0; i < 8; i++) up += "/..";
    fs::create_symlink(up + outside + "/dev", root + "/sys/class/net/up");
    fs::create_symlink(outside + "/dev/address", root + "/sys/class/net/file");

    // The undisturbed pass comes first and shows that the inside file is normally archived;
    // without it, an archive that never held the file would satisfy the second pass too.
    for (bool swap : {false, true}) {
        sysif::Reader r(root);
        bool swapped = false;
        if (swap)
            r.after_open = [&](const std::string &path) {
                // The walk has looked at the directory: now it leads out.
                if (path != "/sys/devices/nic" || swapped) return;
                // The flag is set before the renames so that the swap happens once. A second run
                // would try to rename the new link onto the directory already moved aside.
                swapped = true;
                fs::rename(root + "/sys/devices/nic", root + "/sys/devices/nic.old");
                fs::create_symlink(outside + "/dev", root + "/sys/devices/nic");
            };
        capture::GatherCount count;
        std::string err, archive;
        // No sanitiser is passed, so contents reach the archive unchanged and the searches below
        // can look for the original words.
        ASSERT_TRUE(capture::gather(r,
                                    {"/sys/class/net/abs/address", "/sys/class/net/up/address",
                                     "/sys/class/net/file", "/sys/devices/nic/address"},
                                    nullptr, &archive, 1700000000, &count, &err))
            << err;
        EXPECT_EQ(archive.find("SECRET"), std::string::npos) << "swap " << swap;
        // This proves that the hook really ran in the second pass. If the reader never opened that
        // directory, the pass would test nothing.
        EXPECT_EQ(swapped, swap);
        // After the swap the inside file is missing as well: the path no longer leads to it, and
        // the gather leaves it out without failing.
        EXPECT_EQ(archive.find("inside") != std::string::npos, !swap) << "swap " << swap;
        if (swap) {
            // Removing a link does not touch its target, so the outside directory survives and the
            // moved directory can take its old name back.
            fs::remove(root + "/sys/devices/nic");
            fs::rename(root + "/sys/devices/nic.old", root + "/sys/devices/nic");
        }
    }
    fs::remove_all(root);
    fs::remove_all(outside);
}

}  // namespace
