/*
 * fuzz_reply_reader.cpp: the reply reader fed through a socket pair.
 *
 * Input: byte 0 gives k (its low 4 bits), bytes 1..k the chunk sizes (1 to
 * 256 each, used in turn), the rest is what the backend sends. A writer
 * thread sends the bytes chunk by chunk and waits until the reader has taken
 * each one before it sends the next, so the reader's reads end where the
 * chunks end (length fields and payloads cut anywhere); then it closes its
 * end. The reader calls myth_ReadCommand until it fails.
 *
 * Each reply is compared with an independent reading of the same bytes: the
 * length field read like atoi, the payload as sent with its separators
 * marked, and every token index (myth_token) and the count
 * (myth_count_tokens) against the reference walk. The reader must fail
 * exactly where the reference says the bytes no longer hold a whole frame.
 * It does not look at what the replies mean.
 */
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "fuzz_support.h"
#include "myth_proto.h"
#include "zem_host.h"

namespace {

access_t *g_access;

/* Checks one reply buffer against the reference: tokens that exist, where
 * they start, the count, and the plain rule that token i exists exactly when
 * i is below the count whenever every zero byte is a separator's mark with
 * its four bytes behind it inside the payload. */
void check_tokens(char *buf, int n)
{
    fz::ref_tokens ref = fz::reference_tokens(buf, (size_t)n);
    int i_count = myth_count_tokens(buf, n);
    FZ_CHECK(i_count == ref.count, std::to_string(i_count) + " vs " + std::to_string(ref.count));
    FZ_CHECK(myth_token(buf, n, -1) == NULL, "negative index");
    FZ_CHECK(myth_token(buf, n, INT_MIN) == NULL, "INT_MIN index");
    FZ_CHECK(myth_token(buf, n, 0) == buf, "token 0");
    int i_last = (int)ref.starts.size() + 2;
    /* Every index up to a few past the last token; beyond 512 a sample, as
     * each call walks from byte 0. */
    for (int i = 0; i <= i_last; i++) {
        if (i > 512 && i < i_last - 4 && (i % 97) != 0)
            continue;
        char *tok = myth_token(buf, n, i);
        bool b_exists = (size_t)i < ref.starts.size();
        FZ_CHECK((tok != NULL) == b_exists, "token " + std::to_string(i));
        if (tok != NULL) {
            FZ_CHECK(tok == buf + ref.starts[(size_t)i], "token start " + std::to_string(i));
            FZ_CHECK(tok >= buf && tok <= buf + n, "token outside the buffer");
        }
    }
    FZ_CHECK(myth_token(buf, n, INT_MAX) == NULL || ref.starts.size() > (size_t)INT_MAX,
             "INT_MAX index");

    bool b_clean = true;
    for (int p = 0; p < n; p++) {
        if (buf[p] != '\0')
            continue;
        if (p + 5 > n) {
            b_clean = false;
            break;
        }
        for (int q = p + 1; q < p + 5; q++)
            if (buf[q] == '\0')
                b_clean = false;
    }
    if (b_clean)
        FZ_CHECK((int)ref.starts.size() == i_count, "exists iff below the count");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zh_network_timeout(2000, 2000);
    g_access = zh_access_new(NULL, "myth", "fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t k = data[0] & 0x0f;
    if (size < 1 + k)
        return 0;
    std::vector<size_t> chunks;
    for (size_t i = 0; i < k; i++)
        chunks.push_back((size_t)data[1 + i] + 1);
    if (chunks.empty())
        chunks.push_back(4096);
    const char *stream = reinterpret_cast<const char *>(data + 1 + k);
    size_t i_stream = size - 1 - k;

    int sv[2];
    FZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, strerror(errno));
    std::atomic<bool> b_stop{false};

    std::thread writer([&] {
        size_t i_done = 0, i_chunk = 0;
        while (i_done < i_stream && !b_stop.load()) {
            size_t n = chunks[i_chunk++ % chunks.size()];
            if (n > i_stream - i_done)
                n = i_stream - i_done;
            ssize_t w = send(sv[0], stream + i_done, n, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            i_done += (size_t)w;
            /* Until the reader has taken it all, or has stopped reading. */
            for (;;) {
                int i_queued = 0;
                if (ioctl(sv[1], FIONREAD, &i_queued) != 0 || i_queued == 0 || b_stop.load())
                    break;
                std::this_thread::yield();
            }
        }
        shutdown(sv[0], SHUT_WR);
    });

    size_t i_ref = 0;  /* where the reference reader stands in the stream */
    for (;;) {
        long n_ref = -1;
        bool b_whole = i_stream - i_ref >= 8 && fz::reference_length(stream + i_ref, &n_ref) &&
                       i_stream - i_ref - 8 >= (size_t)n_ref;

        char *buf = (char *)0x1;  /* must stay as it is on failure */
        int i_len = -7;
        int i_ret = myth_ReadCommand(ZEM_OBJECT(g_access), sv[1], &i_len, &buf);
        if (i_ret != 0) {
            FZ_CHECK(buf == (char *)0x1 && i_len == -7, "outputs written on failure");
            FZ_CHECK(!b_whole, "failed on a whole frame at " + std::to_string(i_ref));
            break;
        }
        FZ_CHECK(b_whole, "succeeded without a whole frame at " + std::to_string(i_ref));
        FZ_CHECK(i_len == n_ref, std::to_string(i_len) + " vs " + std::to_string(n_ref));
        std::string expect =
            fz::reference_mark(std::string(stream + i_ref + 8, (size_t)n_ref));
        FZ_CHECK(memcmp(buf, expect.data(), (size_t)i_len) == 0, "payload bytes");
        FZ_CHECK(buf[i_len] == '\0', "terminator");
        check_tokens(buf, i_len);
        free(buf);
        i_ref += 8 + (size_t)n_ref;
    }

    b_stop.store(true);
    writer.join();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
