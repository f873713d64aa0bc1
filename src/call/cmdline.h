/* cmdline.h -- the program's command line: --help, --version, --headless,
 * --background and "-config PATH", read by main before Callisk starts. */
#ifndef CALLISK_CALL_CMDLINE_H
#define CALLISK_CALL_CMDLINE_H

#include <stdio.h>

/* Callisk's version, set by the build from the project's version. */
const char *CKVersion(void);

enum {
    CK_CMD_RUN = 0,     /* start Callisk */
    CK_CMD_HELP = 1,    /* print the usage and end with status 0 */
    CK_CMD_VERSION = 2, /* print the version and end with status 0 */
    CK_CMD_ERROR = 3,   /* the line is wrong: message printed, status 2 */
};

struct CkCmdLine {
    int action;        /* CK_CMD_* */
    int headless;      /* 1: SDL's dummy video and sound drivers */
    int background;    /* 1: start hidden (in the tray when there is one, else minimised) */
    char config[256];  /* settings file, empty for the default one */
    char runLine[300]; /* what ck_main is handed: "-config PATH" or "" */
};

/* Reads argv into *out. Messages for CK_CMD_ERROR go to err, prefixed with
 * the program's name. Returns out->action. */
int CKParseCmdLine(int argc, char **argv, CkCmdLine *out, FILE *err);

/* The --help text. */
void CKPrintUsage(FILE *to);

/* --headless: SDL's dummy video and sound drivers, whatever the environment
 * asked for. Before SDL starts. */
void CKSelectHeadlessDrivers(void);

#endif
