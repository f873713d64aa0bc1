/* test_support.h -- small helpers shared by the unit tests. */
#ifndef CALLISK_TESTS_SUPPORT_H
#define CALLISK_TESTS_SUPPORT_H

#include <string>
#include <vector>

#include "net/udp.h"

/* True when the only network interface is loopback, so a broadcast cannot
 * leave the machine. Tests that may broadcast assert it. */
bool ckIsolatedNetns();

/* A fresh empty directory under /tmp, removed by the caller if it wants. */
std::string ckTempDir();

/* Text of the six log ring lines, oldest first, empty lines skipped. */
std::vector<std::string> ckLogLines();

#endif
