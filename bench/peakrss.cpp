/*
 * peakrss.cpp: the peak resident memory of one command, for machines without
 * GNU time.
 *
 *   bench_peakrss OUT_FILE COMMAND [ARGS...]
 *
 * Runs COMMAND (searched in PATH), waits for it and writes its peak resident
 * set size in KiB (wait4's ru_maxrss) as one line to OUT_FILE. The exit
 * status is the command's, 128 + the signal when a signal ended it, 127 when
 * it could not be started. It does not sample, so a short command is
 * measured as exactly as a long one; it measures only that process and what
 * it waited for.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_peakrss OUT_FILE COMMAND [ARGS...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("bench_peakrss: fork");
        return 127;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror("bench_peakrss: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            perror("bench_peakrss: wait4");
            return 127;
        }
    }
    FILE *f = fopen(argv[1], "w");
    if (f == nullptr) {
        perror("bench_peakrss: the output file");
        return 127;
    }
    fprintf(f, "%ld\n", ru.ru_maxrss);
    fclose(f);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
