/*
 * fuzz_tokens.cpp: the token walk, the token count and the list walk on
 * arbitrary buffers.
 *
 * Input: byte 0 holds flags (bit 0: mark the separators first, as the reply
 * reader does; otherwise the bytes stay as they are, zero bytes anywhere),
 * bytes 1..8 seed the order in which list fields are visited, the rest is
 * the payload. The buffer handed to the walk is the payload plus a
 * terminator, allocated to its exact size so that a read past it is caught.
 *
 * Checked: myth_token and myth_count_tokens against the reference walk;
 * myth_list_Init's rows and fields against the list rule (token 0 read like
 * atoi, F = (count - 1) / R, no rows for R <= 0 or F = 0); and
 * myth_list_Field, visited in forward, backward and random orders with
 * indices also outside the list, against the token at 1 + r*F + k (the
 * empty text at the terminator when that token does not exist or the index
 * lies outside). It never looks at what the fields mean.
 */
#include <climits>

#include "fuzz_support.h"
#include "myth_proto.h"

namespace {

uint64_t next_random(uint64_t *p_state)
{
    /* xorshift64*: any fixed sequence will do, as long as the input chooses it. */
    uint64_t x = *p_state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *p_state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

/* The list field the rules give for (r, k), from the reference starts. */
char *expected_field(char *buf, int n, const fz::ref_tokens &ref, int rows, int fields, int r,
                     int k)
{
    if (r < 0 || r >= rows || k < 0 || k >= fields)
        return buf + n;
    int64_t i_tok = 1 + (int64_t)r * fields + k;
    if ((size_t)i_tok >= ref.starts.size())
        return buf + n;
    return buf + ref.starts[(size_t)i_tok];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    bool b_mark = data[0] & 1;
    uint64_t seed = 0;
    memcpy(&seed, data + 1, 8);
    if (seed == 0)
        seed = 0x9E3779B97F4A7C15ULL;
    std::string payload(reinterpret_cast<const char *>(data + 9), size - 9);
    if (b_mark)
        payload = fz::reference_mark(payload);
    int n = (int)payload.size();
    char *buf = (char *)malloc((size_t)n + 1);
    memcpy(buf, payload.data(), (size_t)n);
    buf[n] = '\0';

    fz::ref_tokens ref = fz::reference_tokens(buf, (size_t)n);
    FZ_CHECK(myth_count_tokens(buf, n) == ref.count, "count");
    FZ_CHECK(myth_count_tokens(NULL, n) == 0, "count of null");
    FZ_CHECK(myth_token(NULL, n, 0) == NULL, "token of null");
    for (size_t i = 0; i < ref.starts.size() + 2 && i < 300; i++) {
        char *tok = myth_token(buf, n, (int)i);
        if (i < ref.starts.size())
            FZ_CHECK(tok == buf + ref.starts[i], "token " + std::to_string(i));
        else
            FZ_CHECK(tok == NULL, "token beyond " + std::to_string(i));
    }

    /* The list rule. */
    long l_rows = strtol(buf, NULL, 10);
    /* atoi keeps the low 32 bits of strtol's saturated long. */
    int i_rows = (int32_t)(uint32_t)(unsigned long)l_rows;
    FZ_CHECK(myth_atoi(buf) == i_rows, "myth_atoi of token 0");
    int i_fields = i_rows > 0 ? (ref.count - 1) / i_rows : 0;
    if (i_fields <= 0)
        i_rows = i_fields = 0;

    myth_list_t list;
    myth_list_Init(&list, buf, n);
    FZ_CHECK(list.i_rows == i_rows && list.i_fields == i_fields,
             std::to_string(list.i_rows) + "x" + std::to_string(list.i_fields) + " vs " +
                 std::to_string(i_rows) + "x" + std::to_string(i_fields));

    auto visit = [&](int r, int k) {
        char *got = myth_list_Field(&list, r, k);
        char *want = expected_field(buf, n, ref, i_rows, i_fields, r, k);
        FZ_CHECK(got == want, "field " + std::to_string(r) + "," + std::to_string(k));
    };

    /* Forward through every row (a bounded number of fields each), the way
     * the consumers read, with each row's fields in a shuffled order. */
    uint64_t state = seed;
    int i_max_rows = i_rows < 200 ? i_rows : 200;
    int i_max_fields = i_fields < 40 ? i_fields : 40;
    for (int r = 0; r < i_max_rows; r++)
        for (int j = 0; j < i_max_fields; j++)
            visit(r, (int)(next_random(&state) % (uint64_t)(i_fields + 1)));
    /* Backward, then random jumps, out-of-range indices included. */
    for (int r = i_max_rows - 1; r >= 0; r--)
        visit(r, i_fields - 1 - r % (i_fields > 0 ? i_fields : 1));
    for (int j = 0; j < 200; j++) {
        int r = (int)(next_random(&state) % (uint64_t)(i_rows + 2)) - 1;
        int k = (int)(next_random(&state) % (uint64_t)(i_fields + 2)) - 1;
        visit(r, k);
    }
    visit(INT_MAX, 0);
    visit(0, INT_MAX);
    visit(INT_MIN, INT_MIN);

    /* A list over a null buffer or a negative length has no rows. */
    myth_list_Init(&list, NULL, n);
    FZ_CHECK(list.i_rows == 0 && *myth_list_Field(&list, 0, 0) == '\0', "null list");
    myth_list_Init(&list, buf, -1);
    FZ_CHECK(list.i_rows == 0, "negative length");

    free(buf);
    return 0;
}
