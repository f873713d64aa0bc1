/* main.cpp -- the program's entry: the command line (--help, --version,
 * --headless, -config PATH), then Callisk. */
#include <stdio.h>

#include "call/callisk.h"
#include "call/cmdline.h"

int main(int argc, char **argv) {
    CkCmdLine cmd;
    switch (CKParseCmdLine(argc, argv, &cmd, stderr)) {
    case CK_CMD_HELP:
        CKPrintUsage(stdout);
        return 0;
    case CK_CMD_VERSION:
        printf("callisk %s\n", CKVersion());
        return 0;
    case CK_CMD_ERROR:
        return 2;
    }
    if (cmd.headless) CKSelectHeadlessDrivers();
    if (cmd.background) CKStartInBackground();
    return ck_main(cmd.runLine[0] ? cmd.runLine : nullptr);
}
