/* main.cpp -- the program's entry: the command line (--help, --version,
 * --headless, --background, -config PATH, --call TEXT, a callisk: link),
 * then either the hand-over to the Callisk already running on the same
 * settings, or Callisk itself. */
#include <stdio.h>

#include "call/callisk.h"
#include "call/cmdline.h"
#include "call/handover.h"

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
    int handed = CKHandOverBegin(&cmd, stderr);
    if (handed >= 0) return handed;
    if (cmd.background) CKStartInBackground();
    int rc = ck_main(cmd.runLine[0] ? cmd.runLine : nullptr);
    CKHandOverEnd();
    return rc;
}
