/*
 * proc.cpp: child processes with deadlines for the integration tests.
 *
 * Output is collected through pipes with poll(), so a child that writes a lot
 * never blocks on a full pipe; the simulator's output goes to files instead,
 * since it runs for the whole test and nobody drains it.
 */
#include "proc.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ztest {

namespace {

/* Child side after fork: only async-signal-safe calls until exec, apart from
 * setenv/unsetenv which are safe here because the test process has no other
 * thread that could hold the environment lock during fork. */
[[noreturn]] void exec_child(const std::vector<std::string> &argv, const env_list &env, int fd_out,
                             int fd_err)
{
    int fd_null = open("/dev/null", O_RDONLY);
    if (fd_null >= 0)
        dup2(fd_null, STDIN_FILENO);
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 1 and 2 survive the
    // exec while the originals close.
    dup2(fd_out, STDOUT_FILENO);
    dup2(fd_err, STDERR_FILENO);
    for (const auto &kv : env) {
        if (kv.second.empty())
            unsetenv(kv.first.c_str());
        else
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and the parent sees status 127.
    _exit(127);
}

// Reaps the child and folds its end into one number: exit 3 gives 3, death by SIGKILL (9) gives
// 137.
int wait_status(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // A non-zero result stops nftw's walk, so the first entry that cannot be removed leaves the
    // rest in place.
    return remove(path);
}

/* A pseudo-terminal as a pipe-like pair: [0] the master to read, [1] the
 * slave for the child. */
bool pty_pair(int fds[2])
{
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    const char *psz_slave = nullptr;
    // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
    if (grantpt(master) == 0 && unlockpt(master) == 0)
        psz_slave = ptsname(master);
    int slave = psz_slave != nullptr ? open(psz_slave, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        close(master);
        return false;
    }
    fds[0] = master;
    fds[1] = slave;
    return true;
}

} // namespace

run_result run(const std::vector<std::string> &argv, const env_list &env, int i_deadline_s,
               bool b_tty_stderr)
{
    // An empty watcher converts to false, so run_watched skips it.
    return run_watched(argv, env, watcher(), i_deadline_s, b_tty_stderr);
}

run_result run_watched(const std::vector<std::string> &argv, const env_list &env,
                       const watcher &watch, int i_deadline_s, bool b_tty_stderr)
{
    run_result r;
    int p_out[2], p_err[2];
    if (pipe2(p_out, O_CLOEXEC) != 0)
        return r;
    if (!(b_tty_stderr ? pty_pair(p_err) : pipe2(p_err, O_CLOEXEC) == 0)) {
        close(p_out[0]);
        close(p_out[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, env, p_out[1], p_err[1]);
    // The parent must drop its write ends, or the reads below would never see the end of output.
    close(p_out[1]);
    close(p_err[1]);
    if (pid < 0) {
        close(p_out[0]);
        close(p_err[0]);
        return r;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(i_deadline_s);
    struct pollfd fds[2] = {{p_out[0], POLLIN, 0}, {p_err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    // Counts the streams still open. The loop ends when both have closed, not when the child
    // exits, so a grandchild that keeps one open holds the run until the deadline.
    int i_open = 2;
    while (i_open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.b_timed_out = true;
            // The output collected so far is kept, and wait_status below reaps the killed child.
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, (int)std::min<long long>(left, 1000));
        if (n < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buf[65536];
            ssize_t got = read(fds[k].fd, buf, sizeof(buf));
            if (got > 0) {
                sinks[k]->append(buf, (size_t)got);
                // The watcher runs after a piece of either stream, while r.status is still -1.
                // Testing fds[0].fd keeps stdout from being closed and counted twice when the
                // watcher goes on returning false.
                if (watch && !watch(pid, r) && fds[0].fd >= 0) {
                    close(fds[0].fd);
                    fds[0].fd = -1;
                    i_open--;
                }
            } else if (got == 0 || errno != EINTR) {
                /* a pseudo-terminal's master reads EIO once the child is gone */
                close(fds[k].fd);
                // poll ignores negative descriptors, so the other stream can go on alone.
                fds[k].fd = -1;
                i_open--;
            }
        }
    }
    for (int k = 0; k < 2; k++)
        if (fds[k].fd >= 0)
            close(fds[k].fd);
    r.status = wait_status(pid);
    return r;
}

temp_dir::temp_dir()
{
    const char *psz_tmp = getenv("TMPDIR");
    std::string tmpl = std::string(psz_tmp != nullptr && *psz_tmp ? psz_tmp : "/tmp") +
                       "/zem-it-XXXXXX";
    // mkdtemp rewrites the X characters in place, so it needs a writable, terminated copy. If it
    // fails, path stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        path = buf.data();
}

temp_dir::~temp_dir()
{
    // FTW_DEPTH visits a folder's contents before the folder, which remove needs empty; FTW_PHYS
    // keeps the walk from following symbolic links out of the tree.
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string describe(const run_result &r)
{
    return "status " + std::to_string(r.status) + (r.b_timed_out ? " (timed out)" : "") +
           "\n--- stdout ---\n" + r.out.substr(0, 4000) + "\n--- stderr ---\n" +
           r.err.substr(0, 4000);
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

std::string synthetic_bytes(uint64_t i_from, uint64_t i_to)
{
    std::string s;
    s.reserve((size_t)(i_to - i_from));
    for (uint64_t o = i_from; o < i_to; o++) {
        unsigned char x = 0;
        // Offset 258 is 0x0102, so its byte is 1 XOR 2, which is 3.
        for (int k = 0; k < 8; k++)
            x ^= (unsigned char)(o >> (8 * k));
        s += (char)x;
    }
    return s;
}

std::string noise(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, because the low bits of such a generator repeat after short periods.
        // The same seed gives the same bytes.
        s[i] = (char)(x >> 24);
    }
    return s;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return (bool)out;
}

bool simulator::start(const std::string &binary_, const std::vector<std::string> &args_,
                      std::string *p_why)
{
    binary = binary_;
    args = args_;
    // Port 0 lets the system choose; launch stores the port it reads back, and kill_and_restart
    // reuses it.
    return launch(0, p_why);
}

bool simulator::kill_and_restart(bool b_again, std::string *p_why)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        wait_status(pid);
        // Forgetting the reaped pid keeps a later stop from signalling an unrelated process that
        // was given the same number.
        pid = -1;
    }
    return !b_again || launch(port, p_why);
}

bool simulator::launch(int i_port, std::string *p_why)
{
    std::string out_path = dir.path + "/sim.out";
    log = dir.path + "/sim.err";
    // Truncated before the fork, so after a restart the first line cannot be the previous
    // process's port.
    int fd_out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fd_err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_out < 0 || fd_err < 0) {
        *p_why = "cannot create the simulator's output files";
        if (fd_out >= 0)
            close(fd_out);
        if (fd_err >= 0)
            close(fd_err);
        return false;
    }
    std::vector<std::string> argv = {binary, "--listen", "127.0.0.1:" + std::to_string(i_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = fork();
    if (pid == 0)
        exec_child(argv, {}, fd_out, fd_err);
    close(fd_out);
    close(fd_err);
    if (pid < 0) {
        *p_why = "fork failed";
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = read_file(out_path);
        size_t nl = out.find('\n');
        // Waits for the whole line, since a partial write could show 408 of 40817. Text without a
        // leading number makes atoi return 0, which is rejected.
        if (nl != std::string::npos) {
            port = atoi(out.substr(0, nl).c_str());
            if (port > 0 && port < 65536)
                return true;
            *p_why = "mythsim's first line is not a port: " + out.substr(0, nl);
            stop();
            return false;
        }
        int st;
        // An early end is noticed here at once instead of after 20 seconds. waitpid has then
        // reaped the child, so pid is cleared before returning.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            *p_why = "mythsim ended at start: " + read_file(log);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *p_why = "mythsim printed no port within 20 s: " + read_file(log);
    stop();
    return false;
}

void simulator::stop()
{
    // Makes a second call harmless: the destructor calls stop again after an explicit stop or a
    // failed start.
    if (pid > 0) {
        kill(pid, SIGTERM);
        /* A simulator that ignores SIGTERM gets SIGKILL after 5 s. */
        for (int i = 0; i < 250; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        wait_status(pid);
        pid = -1;
    }
}

dead_port::dead_port()
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof(sa);
    // Binding to port 0 makes the system pick one, and getsockname tells which. If either fails,
    // port stays 0.
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
}

dead_port::~dead_port()
{
    if (fd >= 0)
        close(fd);
}

std::vector<std::string> listed_uris(const std::string &json)
{
    std::vector<std::string> out;
    const std::string key = "\"uri\":\"";
    for (size_t p = json.find(key); p != std::string::npos; p = json.find(key, p)) {
        p += key.size();
        size_t e = json.find('"', p);
        if (e == std::string::npos)
            break;
        out.push_back(json.substr(p, e - p));
        // Resumes at the closing quote, so each value is taken once. The key must appear without
        // spaces around its colon, and a value with no closing quote ends the search.
        p = e;
    }
    return out;
}

} // namespace ztest
