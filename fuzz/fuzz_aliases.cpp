/* fuzz_aliases.cpp -- ParseAliases on arbitrary alias lists, then look-ups of
 * every name just read, checked against a plain list of the entries the
 * directory must hold.
 *
 * The input holds up to four lists, one per line, entered one after the
 * other into a directory that starts with three learnt entries (one of them
 * at the address of the example alias). After each input: every entry is
 * found by name (call and learnt address) and by address (its name as
 * given), a refused name is not found, and each bucket chain holds exactly
 * the entries (CKLocatorCheck); after 121 s a prune leaves only the configured aliases. */
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "call/callisk.h"
#include "directory/locator.h"
#include "sys/clock.h"

enum { kClockSec = 1000000, kLists = 4, kListMax = 1024 };

struct Entry {
    std::string name;
    UDPSockaddr addr;
    bool permanent;
};

static std::string folded(const std::string &s) {
    std::string f = s;
    for (char &c : f)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return f;
}

static uint64_t addrKey(UDPSockaddr a) {
    return (uint64_t)a.ip << 16 | a.port;
}

/* The entries the directory must hold, by folded name and by address. */
struct Model {
    std::map<std::string, Entry> byName;
    std::map<uint64_t, std::string> byAddr; /* address -> folded name */

    bool has(const std::string &name) const { return byName.count(folded(name)) != 0; }
    void put(const Entry &e) {
        byName[folded(e.name)] = e;
        byAddr[addrKey(e.addr)] = folded(e.name);
    }
    /* What one permanent add does: an existing name stays as it is, an
     * address held by a configured alias refuses the name, and a learnt
     * entry at the address gives way to it. */
    void add(const std::string &name, UDPSockaddr addr) {
        if (has(name)) return;
        auto at = byAddr.find(addrKey(addr));
        if (at != byAddr.end()) {
            if (byName[at->second].permanent) return;
            byName.erase(at->second);
            byAddr.erase(at);
        }
        put(Entry{name, addr, true});
    }
    void prune() {
        for (auto it = byName.begin(); it != byName.end();) {
            if (it->second.permanent) {
                ++it;
                continue;
            }
            byAddr.erase(addrKey(it->second.addr));
            it = byName.erase(it);
        }
    }
};

/* The elements of one list as Callisk reads them: its first 254 characters,
 * split at commas; in each, '/' counts as a blank and the first two words
 * are the name and the address text. */
static void modelParse(Model &dir, std::vector<std::string> &names, const std::string &list) {
    std::string work = list.substr(0, 254);
    size_t start = 0;
    while (start <= work.size()) {
        size_t end = work.find(',', start);
        if (end == std::string::npos) end = work.size();
        std::string el = work.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> words;
        size_t i = 0;
        while (words.size() < 2) {
            while (i < el.size() && (el[i] == '/' || isspace((unsigned char)el[i])))
                i++;
            if (i == el.size()) break;
            size_t j = i;
            while (j < el.size() && el[j] != '/' && !isspace((unsigned char)el[j]))
                j++;
            words.push_back(el.substr(i, j - i));
            i = j;
        }
        if (words.size() < 2) continue;
        names.push_back(words[0]);
        dir.add(words[0], UDPSockaddrCreate(words[1].c_str()));
    }
}

static void check(const Model &dir, const std::vector<std::string> &names) {
    char text[256];
    for (const auto &kv : dir.byName) {
        const Entry &e = kv.second;
        UDPSockaddr call = {0, 0}, real = {0, 0};
        snprintf(text, sizeof text, "%s", e.name.c_str());
        if (CKLocatorFind(&gLocatorCtx, 0, &call, text, false, &real) != 0) __builtin_trap();
        if (call != e.addr || real != e.addr) __builtin_trap();
        UDPSockaddr at = e.addr;
        text[0] = 0;
        if (CKLocatorFind(&gLocatorCtx, 1, &at, text, false, nullptr) != 0) __builtin_trap();
        if (e.name != text) __builtin_trap();
    }
    for (const std::string &n : names) {
        snprintf(text, sizeof text, "%s", n.c_str());
        bool found = CKLocatorFind(&gLocatorCtx, 0, nullptr, text, false, nullptr) == 0;
        if (found != dir.has(n)) __builtin_trap();
    }
    /* Every entry on exactly one chain of each index, on its own chain. */
    if (CKLocatorCheck(&gLocatorCtx) != (long)dir.byName.size()) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kLists * kListMax) return 0;
    ckClockSet(kClockSec);
    CKLocatorDestroy(&gLocatorCtx);
    gLocatorCtx.log_aliases = 0;

    Model dir;
    const Entry learnt[] = {{"example_alias", UDPSockaddrCreate("127.0.0.1:51981"), false},
                            {"Alice", UDPSockaddrCreate("127.0.0.5:4000"), false},
                            {"bob", UDPSockaddrCreate("10.1.2.3:51981"), false}};
    for (const Entry &e : learnt) {
        CKLocatorAdd(&gLocatorCtx, e.name.c_str(), e.addr, 0);
        dir.put(e);
    }

    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> names;
    size_t pos = 0;
    for (int i = 0; i < kLists && pos <= text.size(); i++) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string list = text.substr(pos, end - pos);
        list = list.substr(0, strnlen(list.c_str(), list.size())); /* a C string */
        pos = end + 1;
        ParseAliases(list.c_str());
        modelParse(dir, names, list);
    }
    check(dir, names);

    ckClockAdvance(121);
    CKLocatorPrune(&gLocatorCtx);
    dir.prune();
    check(dir, names);
    return 0;
}
