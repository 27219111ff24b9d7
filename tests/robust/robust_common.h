/*
 * robust_common.h: what the hostile-backend tests share: running zem (under
 * the wrapper that ZEM_TEST_WRAPPER names, such as valgrind, when it is set),
 * the synthetic recordings' byte function, and the checks that a run ended
 * cleanly (no signal, no sanitizer or memcheck report, within its deadline).
 *
 * It starts no backend itself; proc.h of the integration tests does that.
 */
#ifndef ZEM_ROBUST_COMMON_H
#define ZEM_ROBUST_COMMON_H

#include "proc.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace zrobust {

/* The words of ZEM_TEST_WRAPPER (split on blanks), put before a program's
 * own command line; empty when the variable is unset. A first word without
 * a slash is looked up in PATH, since the runner executes a path. */
inline std::vector<std::string> wrapper_words()
{
    std::vector<std::string> words;
    const char *psz = getenv("ZEM_TEST_WRAPPER");
    if (psz == nullptr)
        return words;
    std::istringstream in(psz);
    std::string w;
    while (in >> w)
        words.push_back(w);
    const char *psz_path = getenv("PATH");
    if (!words.empty() && words[0].find('/') == std::string::npos && psz_path != nullptr) {
        std::istringstream dirs(psz_path);
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && access((dir + "/" + words[0]).c_str(), X_OK) == 0) {
                words[0] = dir + "/" + words[0];
                break;
            }
    }
    return words;
}

/* Seconds a run may take: generous, and more so under a wrapper, which is
 * many times slower. */
inline int deadline_s(int i_plain)
{
    return wrapper_words().empty() ? i_plain : i_plain * 6;
}

/* The byte at offset o of every synthetic recording of mythsim: the XOR of
 * the eight bytes of o. */
inline uint8_t synthetic_byte(uint64_t o)
{
    uint64_t x = o;
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    return (uint8_t)x;
}

/* The first offset at which data (read from offset i_start) differs from the
 * synthetic bytes, or -1 when it is all theirs. */
inline int64_t synthetic_mismatch(const std::string &data, uint64_t i_start)
{
    for (size_t i = 0; i < data.size(); i++)
        if ((uint8_t)data[i] != synthetic_byte(i_start + i))
            return (int64_t)i;
    return -1;
}

/* Why a finished run is not a clean end, or "" when it is: it must have
 * exited by itself (no time-out, no signal) and reported no memory fault. */
/* A fault text for mythsim --fault: "%s" in fault replaced by the kind, or
 * the kind appended after a colon. */
inline std::string fault_with_kind(std::string fault, const char *psz_kind)
{
    size_t at = fault.find("%s");
    if (at != std::string::npos)
        fault.replace(at, 2, psz_kind);
    else
        fault += std::string(":") + psz_kind;
    return fault;
}

inline std::string unclean(const ztest::run_result &r)
{
    if (r.b_timed_out)
        return "it outlived its deadline";
    if (r.status < 0 || r.status >= 126)
        return "it ended with status " + std::to_string(r.status);
    /* memcheck's findings show in the status its --error-exitcode gives */
    for (const char *psz : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        if (r.err.find(psz) != std::string::npos)
            return std::string("its stderr reports ") + psz;
    return std::string();
}

inline std::string describe(const ztest::run_result &r)
{
    return "status " + std::to_string(r.status) + (r.b_timed_out ? " (timed out)" : "") +
           "\n--- stdout (" + std::to_string(r.out.size()) + " bytes) ---\n" +
           r.out.substr(0, 600) + "\n--- stderr ---\n" + r.err.substr(0, 6000);
}

} // namespace zrobust

#endif
