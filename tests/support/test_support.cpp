/* test_support.cpp -- helpers shared by the unit tests. */
#include "support/test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include "sys/cklog.h"

// Lets tests probe their surroundings: whether an interface other than loopback exists, a scratch
// directory, and the log ring as text.
bool ckIsolatedNetns() {
    DIR *d = opendir("/sys/class/net");
    if (!d) return false;
    bool onlyLo = true;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (strcmp(e->d_name, "lo") != 0) onlyLo = false;
    }
    closedir(d);
    return onlyLo;
}

std::string ckTempDir() {
    char tmpl[] = "/tmp/callisk-test-XXXXXX";
    char *p = mkdtemp(tmpl);
    return p ? std::string(p) : std::string("/tmp");
}

std::vector<std::string> ckLogLines() {
    std::vector<std::string> out;
    char ring[CkLog::kLines][CkLog::kLineLen];
    int16_t next;
    cklog.copyRing(ring, &next);
    // Starts at next, the slot after the newest line, and wraps by the modulo, so the walk runs
    // from oldest to newest.
    for (int i = 0; i < CkLog::kLines; i++) {
        const char *line = ring[(next + i) % CkLog::kLines];
        if (line[0]) out.push_back(line);
    }
    return out;
}
