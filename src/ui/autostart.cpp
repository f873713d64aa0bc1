/* autostart.cpp -- the autostart entry: where it lives, whether it is on,
 * writing and removing it. */
#include "ui/autostart.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kEntry[] = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=Callisk\n"
                      "Comment=Live voice calls and conferences over UDP/IPv4\n"
                      "Exec=callisk --background\n"
                      "TryExec=callisk\n"
                      "Icon=callisk\n"
                      "Terminal=false\n"
                      "X-GNOME-Autostart-enabled=true\n";

std::string homeDir() {
    const char *env = getenv("HOME");
    if (env && *env == '/') return env;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir &&
        *pw.pw_dir == '/')
        return pw.pw_dir;
    return "";
}

/* The autostart folder: $XDG_CONFIG_HOME/autostart, or ~/.config/autostart
 * (a relative XDG_CONFIG_HOME is ignored, as the base directory rules say). */
std::string folder() {
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/autostart";
    std::string home = homeDir();
    return home.empty() ? "" : home + "/.config/autostart";
}

/* mkdir -p for the user alone; 0 or -1. */
int makeFolders(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

/* The value of key in the entry's text (the first line "key=value"). */
bool valueIs(const std::string &text, const char *key, const char *value) {
    size_t at = 0;
    std::string want = std::string(key) + "=";
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.compare(0, want.size(), want) == 0) return line.substr(want.size()) == value;
        at = end + 1;
    }
    return false;
}

} // namespace

std::string CkAutostartPath(void) {
    std::string dir = folder();
    return dir.empty() ? "" : dir + "/callisk.desktop";
}

int CkAutostartEnabled(void) {
    std::string path = CkAutostartPath();
    if (path.empty()) return 0;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return 0;
    std::string text;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536)
        text.append(buf, n);
    fclose(f);
    if (valueIs(text, "Hidden", "true") || valueIs(text, "X-GNOME-Autostart-enabled", "false"))
        return 0;
    return 1;
}

int CkAutostartSet(int on) {
    std::string dir = folder();
    if (dir.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string path = dir + "/callisk.desktop";
    if (!on) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    if (makeFolders(dir) != 0) return -1;
    std::string temp = path + ".new." + std::to_string(getpid());
    unlink(temp.c_str()); /* left by a run that ended halfway */
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t len = strlen(kEntry);
    bool ok = write(fd, kEntry, len) == (ssize_t)len;
    ok = fsync(fd) == 0 && ok;
    int saved = errno;
    close(fd);
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return 0;
    if (ok) saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return -1;
}

const char *CkAutostartEntry(void) {
    return kEntry;
}
