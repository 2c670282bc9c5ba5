#!/bin/sh
# Runs a test program with /tmp a memory file system that allows no device
# nodes to be opened (nodev), in a mount namespace of its own, so that the
# machine's mounts are not changed. Exits 77 (skipped) where that namespace
# or that mount cannot be made. CONFIGD_TEST_OWN_MOUNTS tells the tests that
# they may mount below /tmp themselves.
unshare -m --propagation private true 2>/dev/null || exit 77
exec unshare -m --propagation private sh -c '
  mount -t tmpfs -o nodev,size=1g configd-nodev /tmp || exit 77
  TMPDIR=/tmp CONFIGD_TEST_OWN_MOUNTS=1 exec "$@"' sh "$@"
