/* cmdline.cpp -- the program's command line. Callisk keeps its settings in a
 * file, so the line has little to say: help, version, running without a
 * screen or sound card, and another settings file. */
#include "call/cmdline.h"

#include <stdlib.h>
#include <string.h>

#ifndef CALLISK_VERSION
#error "CALLISK_VERSION comes from the build (the project's version)"
#endif

const char *CKVersion(void) {
    return CALLISK_VERSION;
}

void CKPrintUsage(FILE *to) {
    fprintf(to, "Usage: callisk [--headless] [--background] [-config PATH]\n"
                "       callisk --help | --version\n"
                "\n"
                "Live voice calls and conferences over UDP/IPv4. Every copy also serves\n"
                "as a locator (a directory of names) for others.\n"
                "\n"
                "Options:\n"
                "  --headless      run without a window or a sound card (SDL's dummy\n"
                "                  drivers), as a locator on a server; the log goes to\n"
                "                  stderr with a time stamp on each line\n"
                "  --background    start hidden: in the tray when there is one, else minimised\n"
                "  -config PATH    read and save the settings in PATH instead of\n"
                "                  ~/.callisk_config (also --config PATH, --config=PATH)\n"
                "  -h, --help      show this text and exit\n"
                "  -V, --version   show the version and exit\n"
                "\n"
                "SIGTERM or SIGINT ends Callisk as closing its window does: the settings\n"
                "are saved and the locator is told that this name is leaving.\n");
}

namespace {

// Callers return its result directly, which ends parsing at the first error. fmt must hold exactly
// one %s, filled by what. A null err drops the message, but the action is still set.
int fail(CkCmdLine *out, FILE *err, const char *fmt, const char *what) {
    if (err) {
        fputs("callisk: ", err);
        fprintf(err, fmt, what);
        fputs("\nTry 'callisk --help' for more information.\n", err);
    }
    out->action = CK_CMD_ERROR;
    return out->action;
}

} // namespace

int CKParseCmdLine(int argc, char **argv, CkCmdLine *out, FILE *err) {
    memset(out, 0, sizeof *out);
    out->action = CK_CMD_RUN;
    bool help = false, version = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *path = nullptr;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            help = true;
        } else if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
            version = true;
        } else if (strcmp(a, "--headless") == 0) {
            out->headless = 1;
        } else if (strcmp(a, "--background") == 0) {
            out->background = 1;
        } else if (strcmp(a, "-config") == 0 || strcmp(a, "--config") == 0) {
            if (i + 1 >= argc) return fail(out, err, "option '%s' needs a file path", a);
            path = argv[++i];
        } else if (strncmp(a, "--config=", 9) == 0) {
            path = a + 9;
        } else if (a[0] == '-') {
            return fail(out, err, "unknown option '%s'", a);
        } else {
            return fail(out, err, "unexpected argument '%s'", a);
        }
        if (path) {
            /* ck_main takes the path up to the first blank, 255 characters. */
            if (!*path) return fail(out, err, "option '%s' needs a file path", a);
            if (strchr(path, ' ') || strlen(path) > 255)
                return fail(out, err, "settings file path '%s' has a blank or is too long", path);
            snprintf(out->config, sizeof out->config, "%s", path);
            snprintf(out->runLine, sizeof out->runLine, "-config %s", path);
        }
    }
    if (help)
        out->action = CK_CMD_HELP;
    else if (version)
        out->action = CK_CMD_VERSION;
    return out->action;
}

// setenv changes the environment of the whole process, so call this before other threads that may
// read it are running.
void CKSelectHeadlessDrivers(void) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}
