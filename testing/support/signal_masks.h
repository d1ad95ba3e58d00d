#pragma once

// For tests of how programs are started: a shell script that prints the signals its programs
// start with blocked and ignored, as "SigBlk <mask>" and "SigIgn <mask>", each a decimal mask of
// the standard signals ("0" when none). The C library's own real-time signals are left out: how
// it starts a program is its own affair.

namespace scanlume::testsupport {

inline constexpr const char* kSignalMasks =
    "for f in SigBlk SigIgn; do\n"
    "  v=$(sed -n \"s/^$f:\\t//p\" /proc/self/status)\n"
    "  echo \"$f $(( 0x$v & 0x7fffffff ))\"\n"
    "done\n";

}  // namespace scanlume::testsupport
