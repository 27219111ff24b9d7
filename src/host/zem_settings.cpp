/*
 * zem_settings.cpp: reading and rewriting the zem settings file.
 *
 * Rewrites go to a temporary file beside the real one and are renamed over
 * it, so an interrupted `zem config set` never leaves half a file. Values
 * are stored as given; this unit never interprets them.
 */
#include "zem_settings.h"

#include "zem_host.h"

#include "zem_text.h"
#include "zem_url.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace zem {

/* $XDG_<KIND>_HOME/zem/<file> (an absolute one), else $HOME/<dot>/zem/<file>;
 * "" when neither is set. */
static std::string user_path(const char *psz_xdg_var, const char *psz_dot, const char *psz_file)
{
    const char *psz_xdg = getenv(psz_xdg_var);
    // A relative or empty XDG value is passed over: with XDG_CONFIG_HOME=conf and HOME=/root, the
    // settings path becomes /root/.config/zem/zemrc.
    if (psz_xdg != nullptr && psz_xdg[0] == '/')
        return std::string(psz_xdg) + "/zem/" + psz_file;
    const char *psz_home = getenv("HOME");
    if (psz_home != nullptr && psz_home[0] != '\0')
        return std::string(psz_home) + "/" + psz_dot + "/zem/" + psz_file;
    return std::string();
}

std::string settings_path(void)
{
    return user_path("XDG_CONFIG_HOME", ".config", "zemrc");
}

std::string memo_path(void)
{
    return user_path("XDG_CACHE_HOME", ".cache", "memo");
}

// Declared early because memo_save needs it before its definition further down.
static bool make_parents(const std::string &path, std::string *p_error);

void memo_load(void)
{
    std::string path = memo_path();
    if (!path.empty())
        zh_memo_load(path.c_str());
}

void memo_save(void)
{
    std::string path = memo_path();
    std::string why;
    /* A cache that cannot be written costs the next run a little time. */
    if (!path.empty() && make_parents(path, &why))
        zh_memo_save(path.c_str());
}

// Strips spaces and tabs at both ends, and a carriage return at the end too, since getline leaves
// one on each line of a CRLF file. For a line holding just that character, b is npos and the
// length wraps to 0, giving an empty string.
static std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

/* The name of a settings line, or "" for a blank, comment or malformed one. */
static std::string line_name(const std::string &line, std::string *p_value)
{
    std::string t = trim(line);
    if (t.empty() || t[0] == '#')
        return std::string();
    // The first '=' splits the line, so a value may hold more of them: "a = b=c" gives name "a"
    // and value "b=c". A '#' after the name is part of the value, not a comment.
    size_t i_eq = t.find('=');
    if (i_eq == std::string::npos)
        return std::string();
    std::string name = trim(t.substr(0, i_eq));
    if (p_value != nullptr)
        *p_value = trim(t.substr(i_eq + 1));
    return name;
}

static bool read_lines(const std::string &path, std::vector<std::string> *p_lines,
                       std::string *p_error)
{
    struct stat st;
    // A file that does not exist counts as an empty one, so a first run can read and store
    // settings. Other stat failures fall through to the open below, which reports them.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *p_error = path + ": " + (errno != 0 ? strerror(errno) : "cannot be read");
        return false;
    }
    std::string line;
    while (std::getline(in, line))
        p_lines->push_back(line);
    // Reaching the end of the file sets eof and fail but not bad, so this catches real read errors
    // only. Without it, rewrite could replace the file with a truncated copy.
    if (in.bad()) {
        *p_error = path + ": read error";
        return false;
    }
    return true;
}

// Appends the pairs in file order and keeps duplicates, so the caller decides which one counts.
// p_malformed may be null; otherwise it receives line numbers counted from 1.
bool settings_read(const std::string &path, std::vector<std::pair<std::string, std::string>> *p_out,
                   std::string *p_error, std::vector<int> *p_malformed)
{
    std::vector<std::string> lines;
    // read_lines builds its message from errno, and a failed stream open need not set it, so a
    // stale value must be cleared first.
    errno = 0;
    if (!read_lines(path, &lines, p_error))
        return false;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string value;
        std::string name = line_name(lines[i], &value);
        // line_name returns "" for blank, comment and malformed lines alike; the trimmed text
        // tells the malformed ones apart.
        std::string t = trim(lines[i]);
        if (!name.empty())
            p_out->emplace_back(name, value);
        else if (p_malformed != nullptr && !t.empty() && t[0] != '#')
            p_malformed->push_back((int)i + 1);
    }
    return true;
}

/* mkdir -p for the folders above a file. */
static bool make_parents(const std::string &path, std::string *p_error)
{
    // Starting at 1 skips the root slash. For /a/b/f this makes /a, then /a/b; the last component
    // has no slash after it and is left alone.
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/')
            continue;
        std::string dir = path.substr(0, i);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *p_error = dir + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

/* Rewrites the file with the lines of name replaced by name=*p_value at the
 * place of the first (appended when there is none), or removed when p_value
 * is null. *pb_found says whether the file held a line of name. */
static bool rewrite(const std::string &path, const std::string &name, const std::string *p_value,
                    bool *pb_found, std::string *p_error)
{
    std::vector<std::string> lines;
    errno = 0;
    if (!read_lines(path, &lines, p_error))
        return false;

    std::vector<std::string> out;
    bool b_found = false;
    for (const std::string &line : lines) {
        // Comments, blank and malformed lines have the name "", so they are kept unchanged as long
        // as the name asked for is not empty.
        if (line_name(line, nullptr) != name) {
            out.push_back(line);
        } else {
            // Later duplicates are dropped: storing a=9 over a=1, b=2, a=3 leaves a=9, b=2.
            if (!b_found && p_value != nullptr)
                out.push_back(name + "=" + *p_value);
            b_found = true;
        }
    }
    *pb_found = b_found;
    // Removing a name that is not there succeeds without touching the disk, so no folder or file
    // is created for it. Past this point, a name not found implies a non-null p_value.
    if (p_value == nullptr && !b_found)
        return true;
    if (!b_found)
        out.push_back(name + "=" + *p_value);

    if (!make_parents(path, p_error))
        return false;
    // The temporary file sits in the same folder because rename cannot cross file systems; the
    // process id keeps concurrent runs from sharing one.
    std::string tmp = path + ".tmp." + std::to_string((long)getpid());
    /* Only its owner reads the file: it may hold a password. */
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    // When fdopen fails the descriptor still belongs to this function.
    if (f == nullptr && fd >= 0)
        close(fd);
    if (f == nullptr) {
        *p_error = tmp + ": " + strerror(errno);
        return false;
    }
    bool b_ok = true;
    for (const std::string &line : out)
        if (fputs(line.c_str(), f) == EOF || fputc('\n', f) == EOF)
            b_ok = false;
    // Buffered data may reach the disk only here, so a full disk can first show up in fclose. It
    // must be checked before the rename replaces the good file.
    if (fclose(f) != 0)
        b_ok = false;
    if (!b_ok) {
        *p_error = tmp + ": write error";
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *p_error = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool settings_store(const std::string &path, const std::string &name, const std::string &value,
                    std::string *p_error)
{
    bool b_found;
    return rewrite(path, name, &value, &b_found, p_error);
}

bool settings_remove(const std::string &path, const std::string &name, bool *pb_removed,
                     std::string *p_error)
{
    // *pb_removed is meaningful only when this returns true: a failed read leaves it unset, and a
    // failed write comes after it was set.
    return rewrite(path, name, nullptr, pb_removed, p_error);
}

/* myth://HOST[:PORT][/...] with a host and, when given, a port of 1-65535. */
static bool backend_url_ok(const std::string &url)
{
    std::string scheme, rest;
    if (!split_scheme(url, &scheme, &rest) || scheme != "myth")
        return false;
    zem_url_authority_t auth = zem_UrlAuthority(rest.c_str());
    std::string authority = rest.substr(auth.i_host, auth.i_end - auth.i_host);
    std::string host = authority, port;
    // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
    // ']': "[::1]:6543" gives host "[::1]" and port "6543".
    if (!authority.empty() && authority[0] == '[') {
        size_t i_close = authority.find(']');
        if (i_close == std::string::npos)
            return false;
        host = authority.substr(0, i_close + 1);
        std::string after = authority.substr(i_close + 1);
        if (!after.empty() && after[0] != ':')
            return false;
        port = after.empty() ? "" : after.substr(1);
        if (after == ":")
            return false;
    } else if (authority.find(':') != std::string::npos) {
        host = authority.substr(0, authority.rfind(':'));
        port = authority.substr(authority.rfind(':') + 1);
        if (port.empty())
            return false;
    }
    int64_t i_port;
    // An empty port here means none was given, since a bare trailing colon was already refused.
    // The parsed number is dropped; only its range matters.
    return !host.empty() && host != "[]" && (port.empty() || parse_int64(port, 1, 65535, &i_port));
}

// The name selects the rules, while label appears only in messages. *p_int is meant for integer
// settings; string settings never touch it.
bool setting_value_ok(const std::string &label, const std::string &name, bool b_integer,
                      const std::string &value, int64_t *p_int, std::string *p_why)
{
    if (b_integer) {
        bool b_caching = name == "myth-caching";
        int64_t i_min = b_caching ? 0 : INT64_MIN, i_max = b_caching ? INT32_MAX : INT64_MAX;
        if (parse_int64(value, i_min, i_max, p_int))
            return true;
        *p_why = label + " needs a whole number, not '" + value + "'";
        if (b_caching)
            *p_why += " (milliseconds from 0 to " + std::to_string(i_max) + ")";
        return false;
    }
    // An empty URL is accepted, and string settings other than this one pass unchecked.
    if (name == "mythbackend-url" && !value.empty() && !backend_url_ok(value)) {
        *p_why = label + " needs a URL like myth://HOST[:PORT]/, not '" + redact_url(value) + "'";
        return false;
    }
    return true;
}

} // namespace zem
