/* bench_names.h -- realistic user names for the directory and locator
 * benchmarks: "marta", "Kofi88", "jbrown2024": 4 to 13 characters, mostly
 * lower-case letters, a capital now and then, trailing digits in about four
 * names out of ten. Unique ignoring case; the same seed gives the same names. */
#ifndef CALLISK_BENCH_NAMES_H
#define CALLISK_BENCH_NAMES_H

#include <ctype.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>

inline std::string Lower(std::string s) {
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

class NameSource {
  public:
    explicit NameSource(uint32_t seed) : rng(seed) {}
    std::string next() {
        for (;;) {
            int len = std::uniform_int_distribution<int>(4, 13)(rng);
            int digits = std::uniform_int_distribution<int>(0, 9)(rng) < 4
                             ? std::uniform_int_distribution<int>(1, std::min(4, len - 3))(rng)
                             : 0;
            std::string s;
            for (int i = 0; i < len - digits; i++) {
                char c = (char)('a' + std::uniform_int_distribution<int>(0, 25)(rng));
                if ((i == 0 && rng() % 3 == 0) || rng() % 17 == 0) c = (char)toupper(c);
                s += c;
            }
            for (int i = 0; i < digits; i++)
                s += (char)('0' + std::uniform_int_distribution<int>(0, 9)(rng));
            if (seen.insert(Lower(s)).second) return s;
        }
    }

  private:
    std::mt19937 rng;
    std::unordered_set<std::string> seen;
};

#endif
