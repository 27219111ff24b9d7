/*
 * core_memo.cpp: the host's memory of modules' facts by key (zem_memo.h),
 * and its file for the host program: one "key value" line per entry,
 * oldest first, read whole at start and written whole (through a file of
 * its own renamed over the old one) when it changed.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core_internal.h"
#include "zem_memo.h"

namespace {

struct Memo {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> entries; /* oldest first */
    bool b_changed = false;
};

Memo &memo()
{
    static Memo m;
    return m;
}

/* A text the memory keeps: 1 to ZEM_MEMO_TEXT - 1 bytes of printable ASCII
 * without spaces. */
bool Keepable(const char *psz)
{
    if (psz == nullptr || psz[0] == '\0')
        return false;
    size_t n = 0;
    for (const char *p = psz; *p != '\0'; p++, n++) {
        if (n + 1 >= ZEM_MEMO_TEXT || *p <= ' ' || *p > '~')
            return false;
    }
    return true;
}

/* Sets or forgets an entry; under the lock. */
void Put(Memo &m, const std::string &key, const char *psz_value)
{
    for (size_t i = 0; i < m.entries.size(); i++) {
        if (m.entries[i].first != key)
            continue;
        if (psz_value != nullptr && m.entries[i].second == psz_value)
            return;
        m.entries.erase(m.entries.begin() + (long)i);
        break;
    }
    if (psz_value != nullptr) {
        if (m.entries.size() >= ZEM_MEMO_MOST)
            m.entries.erase(m.entries.begin());
        m.entries.emplace_back(key, psz_value);
    }
    m.b_changed = true;
}

} // namespace

int zem_memo_Get(const char *psz_key, char *psz_value, size_t i_size)
{
    if (!Keepable(psz_key) || psz_value == nullptr || i_size == 0)
        return -1;
    Memo &m = memo();
    std::lock_guard<std::mutex> lock(m.mu);
    for (const auto &e : m.entries) {
        if (e.first == psz_key) {
            if (e.second.size() + 1 > i_size)
                return -1;
            memcpy(psz_value, e.second.c_str(), e.second.size() + 1);
            return 0;
        }
    }
    return -1;
}

void zem_memo_Set(const char *psz_key, const char *psz_value)
{
    if (!Keepable(psz_key) || (psz_value != nullptr && !Keepable(psz_value)))
        return;
    Memo &m = memo();
    std::lock_guard<std::mutex> lock(m.mu);
    Put(m, psz_key, psz_value);
}

void zh_memo_clear(void)
{
    Memo &m = memo();
    std::lock_guard<std::mutex> lock(m.mu);
    m.entries.clear();
    m.b_changed = false;
}

int zh_memo_load(const char *psz_path)
{
    FILE *f = fopen(psz_path, "re");
    if (f == nullptr)
        return -1;
    Memo &m = memo();
    std::lock_guard<std::mutex> lock(m.mu);
    char line[2 * ZEM_MEMO_TEXT + 2];
    /* Lines that are not "key value" with keepable texts are skipped; a
     * line too long for the buffer is skipped whole. */
    while (fgets(line, sizeof(line), f) != nullptr) {
        size_t n = strlen(line);
        if (n == 0 || line[n - 1] != '\n') {
            int c;
            while (n > 0 && line[n - 1] != '\n' && (c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        line[n - 1] = '\0';
        char *psz_space = strchr(line, ' ');
        if (psz_space == nullptr)
            continue;
        *psz_space = '\0';
        if (Keepable(line) && Keepable(psz_space + 1))
            Put(m, line, psz_space + 1);
    }
    fclose(f);
    m.b_changed = false;
    return 0;
}

int zh_memo_save(const char *psz_path)
{
    Memo &m = memo();
    std::lock_guard<std::mutex> lock(m.mu);
    if (!m.b_changed)
        return 0;
    std::string tmp = std::string(psz_path) + ".new";
    int fd = zc_fd_above_stdio(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd < 0)
        return -1;
    std::string text;
    for (const auto &e : m.entries)
        text += e.first + " " + e.second + "\n";
    bool b_ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    b_ok = close(fd) == 0 && b_ok;
    if (!b_ok || rename(tmp.c_str(), psz_path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    m.b_changed = false;
    return 0;
}
