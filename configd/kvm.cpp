// kvm.cpp - a small reader of kernel memory and kernel symbols for platform
// modules. Nothing inside the library calls it, and none of its failures
// ends the sample.
//
// Kernel addresses are 32-bit words, as the reader's users pass them; an
// address is an offset from the start of the kernel memory device, taken
// unsigned, so addresses at and above 0x80000000 stay where they are.

#include "configd/kvm.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "configd/misc.h"
#include "sysif/sysif.h"

namespace {

const char virtmem[] = "/dev/kmem";
const char namelist[] = "/dev/ksyms";
const int rdflag = O_RDONLY;
// The open kernel memory device, or -1.
int virtfd = -1;

}  // namespace

int config_kvm_open(void) {
    // Opening again replaces the descriptor; the one it replaces would
    // otherwise be lost and stay open for the life of the process.
    config_kvm_close();
    virtfd = sif_open(virtmem, rdflag);
    if (virtfd < 0) _error("kvmopen: can't open %s", virtmem);
    return virtfd;
}

int config_kvm_read(uint32_t addr, void *buf, int len) {
    if (addr == 0) {
        _error2("kvm_read: addr = 0!\n");
        return -1;
    }
    // A negative length would become an enormous read into the caller's
    // buffer.
    if (len < 0 || buf == nullptr) {
        _error2("kvm_read: read(%d bytes) refused\n", len);
        return -1;
    }
    // The messages carry the system error text only when these calls set it.
    errno = 0;
    if (sif_lseek(virtfd, static_cast<off_t>(addr), SEEK_SET) == static_cast<off_t>(-1)) {
        _error("kvm_read: vmem lseek failed on %x\n", static_cast<unsigned>(addr));
        return -1;
    }
    ssize_t n = sif_read(virtfd, buf, static_cast<size_t>(len));
    if (n != len) _error("kvm_read: read(%d bytes) => %d bytes", len, static_cast<int>(n));
    return static_cast<int>(n);
}

int config_kvm_nlist(struct nlist *nl) { return sif_nlist(namelist, nl); }

void config_kvm_close(void) {
    if (virtfd < 0) return;
    sif_close(virtfd);
    virtfd = -1;
}
