#!/bin/sh
# Runs a test program with TMPDIR a memory file system that allows no device
# nodes to be opened (nodev), mounted on a new directory in a mount namespace
# of its own, so that the machine's mounts are not changed and nothing else is
# hidden (the build itself may lie below /tmp). Exits 77 (skipped) where that
# namespace or that mount cannot be made. CONFIGD_TEST_OWN_MOUNTS tells the
# tests that they may mount below TMPDIR themselves.
unshare -m --propagation private true 2>/dev/null || exit 77
dir=$(mktemp -d "${TMPDIR:-/tmp}/configd-nodev-XXXXXX") || exit 77
unshare -m --propagation private sh -c '
  dir=$1
  shift
  mount -t tmpfs -o nodev,size=1g configd-nodev "$dir" || exit 77
  TMPDIR=$dir CONFIGD_TEST_OWN_MOUNTS=1 exec "$@"' sh "$dir" "$@"
rc=$?
rmdir "$dir" 2>/dev/null
exit $rc
