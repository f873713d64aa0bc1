/* raw_file.h -- headerless signed 16-bit sample files, read whole and
 * written whole, for the benchmark programs that take and give sound. */
#ifndef CALLISK_BENCH_RAW_FILE_H
#define CALLISK_BENCH_RAW_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

/* The samples of path; empty when it cannot be read. */
inline std::vector<int16_t> ckBenchReadRaw(const char *path) {
    std::vector<int16_t> v;
    FILE *f = fopen(path, "rb");
    if (!f) return v;
    int16_t buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof buf[0], 4096, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

/* Writes v to path; false when it could not. */
inline bool ckBenchWriteRaw(const char *path, const std::vector<int16_t> &v) {
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(v.data(), sizeof v[0], v.size(), f) == v.size();
    return fclose(f) == 0 && ok;
}

#endif
