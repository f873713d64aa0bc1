/* ck_launch.cpp -- test launcher: runs Callisk with "-config PATH" handed to
 * ck_main and echoes every accepted log line to stdout as "LOG <line>", so a
 * test can follow what the window shows.
 *   callisk-launch CONFIG_PATH */
#include <stdio.h>
#include <string>

#include "call/callisk.h"
#include "ui/cklog.h"

static void echoLine(const char *line) {
    fprintf(stdout, "LOG %s\n", line);
    fflush(stdout);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CONFIG_PATH\n", argv[0]);
        return 2;
    }
    gLogListener = echoLine;
    std::string cmd = std::string("-config ") + argv[1];
    int rc = ck_main(cmd.c_str());
    fprintf(stdout, "EXIT %d\n", rc);
    fflush(stdout);
    return rc;
}
