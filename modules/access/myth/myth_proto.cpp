/*
 * myth_proto.cpp: the packet layer of the plug-in's MythTV protocol client.
 *
 * Frames in both directions (an 8-byte decimal length field, digits first and
 * padded with spaces, then the payload), the marking of "[]:[]" separators in
 * a received reply, tokens and token counts, the walk over a list reply, the
 * numbers read from the wire and the 64-bit values sent as two halves, the
 * growth of counted arrays, and the split of a backend URL.
 *
 * It keeps no state of its own and never opens or closes a socket; it knows
 * nothing of versions, commands, streams or playlists (myth_forms.cpp and
 * myth_cmd.cpp build on it).
 */
#include <sys/socket.h>
#include <poll.h>

#include <climits>

#include "myth_proto.h"

/* Bytes of the length field in front of every frame. */
#define MYTH_LEN_FIELD 8
/* How far the walk jumps over a marked separator. */
#define MYTH_SEP_LEN 5
static_assert(sizeof(MYTH_SEP) - 1 == MYTH_SEP_LEN, "the separator's length");

/* ---- numbers from the wire ---- */

int myth_SignedHalf(uint32_t u)
{
    if (u <= (uint32_t)INT_MAX)
        return (int)u;
    /* Bit 31 set: the value is u - 2^32, formed without leaving int's range. */
    return (int)(u - 0x80000000u) + INT_MIN;
}

/* Reads like atoi: strtol's saturated long, of which the int keeps the low 32
 * bits. */
int myth_atoi(const char *psz)
{
    if (psz == NULL)
        return 0;
    long l = strtol(psz, NULL, 10);
    return myth_SignedHalf((uint32_t)(unsigned long)l);
}

/* Reads like atoll: strtoll, which saturates at the 64-bit limits. */
int64_t myth_atoll(const char *psz)
{
    if (psz == NULL)
        return 0;
    return (int64_t)strtoll(psz, NULL, 10);
}

bool myth_IsDecimal(const char *psz)
{
    if (psz == NULL || *psz == '\0')
        return false;
    for (; *psz != '\0'; psz++)
        if (*psz < '0' || *psz > '9')
            return false;
    return true;
}

bool myth_IsHostName(const char *psz)
{
    if (psz == NULL)
        return false;
    size_t i_len = 0, i_label = 0;
    for (const char *p = psz; *p != '\0'; p++, i_len++) {
        char c = *p;
        bool b_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
        /* A label neither begins nor ends with '-' ("-1" is no name). */
        if (c == '.') {
            if (i_label == 0 || p[-1] == '-')
                return false;
            i_label = 0;
        } else if (b_word && i_label < 63 && !(c == '-' && i_label == 0)) {
            i_label++;
        } else {
            return false;
        }
    }
    /* A final dot ends the name; it leaves no empty label behind. */
    return i_len > 0 && i_len <= 253 && psz[i_len - 1] != '-' &&
           (i_label > 0 || psz[i_len - 1] == '.');
}

bool myth_IsHostWord(const char *psz)
{
    /* "-1" is a backend's "no value", and no name starts with a dash. */
    if (psz == NULL || *psz == '\0' || *psz == '-' || *psz == '.')
        return false;
    size_t i_len = strspn(psz, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.");
    return psz[i_len] == '\0' && i_len <= 255;
}

/* ---- 64-bit values as two halves ---- */

uint64_t myth_JoinHalves(const char *psz_high, const char *psz_low)
{
    uint32_t i_high = (uint32_t)myth_atoi(psz_high);
    uint32_t i_low = (uint32_t)myth_atoi(psz_low);
    return ((uint64_t)i_high << 32) | i_low;
}

void myth_SplitHalves(uint64_t u, int *pi_high, int *pi_low)
{
    *pi_high = myth_SignedHalf((uint32_t)(u >> 32));
    *pi_low = myth_SignedHalf((uint32_t)(u & 0xffffffffu));
}

uint64_t myth_SizeFromText(const char *psz_size, const char *psz_low)
{
    if (psz_low != NULL)
        return myth_JoinHalves(psz_size, psz_low);
    /* Negative text is garbage and counts as no size, rather than as a
     * size near 2^64. */
    int64_t i_size = myth_atoll(psz_size);
    return i_size > 0 ? (uint64_t)i_size : 0;
}

/* ---- counted arrays ---- */

bool myth_GrowArray(void **pp_array, int i_count, size_t i_size)
{
    if (i_count < 0 || i_count == INT_MAX || i_size == 0)
        return false;
    /* The capacity is the smallest power of two at or above the count (0 for
     * an empty array), so there is room unless the count is 0 or a power of
     * two. */
    unsigned u_count = (unsigned)i_count;
    if (u_count != 0 && (u_count & (u_count - 1)) != 0)
        return true;
    size_t i_capacity = u_count == 0 ? 1 : (size_t)u_count * 2;
    size_t i_bytes;
    if (__builtin_mul_overflow(i_capacity, i_size, &i_bytes))
        return false;
    void *p = realloc(*pp_array, i_bytes);
    if (p == NULL)
        return false;
    *pp_array = p;
    return true;
}

/* ---- framing ---- */

/* Formats the payload, frames it and sends it on fd in one host write.
 * Returns 0 once the whole frame was handed to the host, ZEM_EGENERIC when
 * fd is not open, formatting fails (nothing sent, nothing logged), the
 * payload is too long for the length field (nothing sent, an error logged),
 * or the write fails ("failed to send command"). */
int myth_vWriteCommand(zem_object_t *p_access, int fd, const char *psz_fmt, va_list args)
{
    if (fd < 0 || psz_fmt == NULL)
        return ZEM_EGENERIC;

    char *psz_cmd = NULL;
    int i_fmt = vasprintf(&psz_cmd, psz_fmt, args);
    if (i_fmt < 0 || psz_cmd == NULL)
        return ZEM_EGENERIC;

    /* The payload is sent with "%s", so its length is the text's, even if a
     * conversion produced a zero byte. */
    size_t i_len = strlen(psz_cmd);
    int i_ret = ZEM_EGENERIC;
    if (i_len >= (size_t)MYTH_MAX_PAYLOAD) {
        /* Eight digits cannot announce it; a truncated field would desynchronise
         * the connection, so nothing goes out. */
        msg_Err(p_access, "command of %zu bytes is too long to send", i_len);
    } else {
        /* Digits first, then spaces up to the eighth byte, then a terminator. */
        char sz_len[MYTH_LEN_FIELD + 1];
        int i_digits = snprintf(sz_len, sizeof(sz_len), "%d", (int)i_len);
        if (i_digits > 0 && i_digits <= MYTH_LEN_FIELD) {
            memset(sz_len + i_digits, ' ', MYTH_LEN_FIELD - (size_t)i_digits);
            sz_len[MYTH_LEN_FIELD] = '\0';
            if (net_Printf(p_access, fd, NULL, "%s%s", sz_len, psz_cmd) < 0)
                msg_Err(p_access, "failed to send command");
            else
                i_ret = 0;
        }
    }
    free(psz_cmd);
    return i_ret;
}

/* The same with the payload's arguments in the call. */
int myth_WriteCommand(zem_object_t *p_access, int fd, const char *psz_fmt, ...)
{
    va_list args;
    va_start(args, psz_fmt);
    int i_ret = myth_vWriteCommand(p_access, fd, psz_fmt, args);
    va_end(args);
    return i_ret;
}

/* Reads exactly i_len bytes into p_buf with as many host reads as it takes,
 * none waiting past i_deadline (net_Deadline). False when the connection
 * ends, fails or runs out of time first. */
static bool ReadFull(zem_object_t *p_access, int fd, char *p_buf, size_t i_len,
                     int64_t i_deadline)
{
    size_t i_got = 0;
    while (i_got < i_len) {
        ssize_t i_read = net_ReadBefore(p_access, fd, p_buf + i_got, i_len - i_got, i_deadline);
        if (i_read <= 0 || (size_t)i_read > i_len - i_got)
            return false;
        i_got += (size_t)i_read;
    }
    return true;
}

/* Marks every separator lying wholly inside the payload by zeroing its "[".
 * Only byte p changes at a match and later matches start beyond p, so the
 * scan on the marked bytes finds what a scan of the bytes as received finds,
 * overlapping separators included. A separator cut off by the end of the
 * payload is not marked. */
static void MarkSeparators(char *psz_buf, size_t i_len)
{
    if (i_len < MYTH_SEP_LEN)
        return;
    size_t i_last = i_len - MYTH_SEP_LEN;
    char *p = psz_buf;
    while ((p = (char *)memchr(p, '[', i_last + 1 - (size_t)(p - psz_buf))) != NULL) {
        if (memcmp(p + 1, &MYTH_SEP[1], MYTH_SEP_LEN - 1) == 0)
            *p = '\0';
        if ((size_t)(p - psz_buf) >= i_last)
            break;
        p++;
    }
}


bool myth_BytesWaiting(int fd)
{
    /* A look without waiting that takes nothing off the connection; an
     * end of the stream or an error is no byte. */
    char c;
    return fd != MYTH_NO_SOCKET && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

/* Reads one reply frame from fd. p_sys is not consulted; pi_len and
 * ppsz_answer may be null. On success the payload length goes to *pi_len and
 * the marked reply buffer (n + 1 bytes, terminated, from malloc) to
 * *ppsz_answer, which the caller frees; with a null ppsz_answer the frame is
 * still consumed and its buffer released here. Returns 0; ZEM_EGENERIC when
 * the connection ends or fails before the frame is complete, the frame does
 * not arrive whole within the host's read time limit, or the length
 * field reads negative (nothing is allocated for it); ZEM_ENOMEM when the
 * buffer cannot be allocated (the payload stays unread). On failure neither
 * output is written. Nothing is logged. */
/* Bytes of an oversized frame dropped per read. */
#define MYTH_DROP_CHUNK 16384

/* Reads one frame of at most i_max payload bytes (see myth_ReadCommand and
 * myth_ReadFrameAtMost). */
static int ReadFrame(zem_object_t *p_access, int fd, int i_max, int *pi_len, char **ppsz_answer)
{
    if (fd < 0)
        return ZEM_EGENERIC;

    /* The whole frame must arrive within one time limit: a peer that
     * trickles its bytes cannot hold the caller longer. */
    int64_t i_deadline = net_Deadline(p_access);
    char sz_len[MYTH_LEN_FIELD + 1];
    memset(sz_len, 0, sizeof(sz_len));
    if (!ReadFull(p_access, fd, sz_len, MYTH_LEN_FIELD, i_deadline))
        return ZEM_EGENERIC;

    /* Read the way atoi reads it, so a right-aligned field is accepted too.
     * Eight bytes hold at most 99,999,999; a sign can make it negative, and
     * such a length sizes nothing. */
    int i_len = myth_atoi(sz_len);
    if (i_len < 0 || i_len >= MYTH_MAX_PAYLOAD)
        return ZEM_EGENERIC;

    if (i_len > i_max) {
        char drop[MYTH_DROP_CHUNK];
        for (int i_left = i_len; i_left > 0;) {
            size_t i_part = i_left < (int)sizeof(drop) ? (size_t)i_left : sizeof(drop);
            if (!ReadFull(p_access, fd, drop, i_part, i_deadline))
                return ZEM_EGENERIC;
            i_left -= (int)i_part;
        }
        if (pi_len != NULL)
            *pi_len = i_len;
        if (ppsz_answer != NULL)
            *ppsz_answer = NULL;
        return 0;
    }

    char *psz_buf = (char *)malloc((size_t)i_len + 1);
    if (psz_buf == NULL)
        return ZEM_ENOMEM;
    psz_buf[i_len] = '\0';
    if (i_len > 0 && !ReadFull(p_access, fd, psz_buf, (size_t)i_len, i_deadline)) {
        free(psz_buf);
        return ZEM_EGENERIC;
    }
    MarkSeparators(psz_buf, (size_t)i_len);

    if (pi_len != NULL)
        *pi_len = i_len;
    if (ppsz_answer != NULL)
        *ppsz_answer = psz_buf;
    else
        free(psz_buf);
    return 0;
}

int myth_ReadCommand(zem_object_t *p_access, int fd, int *pi_len, char **ppsz_answer)
{
    return ReadFrame(p_access, fd, MYTH_MAX_PAYLOAD, pi_len, ppsz_answer);
}

int myth_ReadFrameAtMost(zem_object_t *p_access, int fd, int i_max, int *pi_len,
                         char **ppsz_answer)
{
    return ReadFrame(p_access, fd, i_max, pi_len, ppsz_answer);
}

bool myth_Pending(int fd)
{
    if (fd < 0)
        return false;
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    return poll(&pfd, 1, 0) > 0;
}

/* ---- tokens ---- */

/* Walks from token i_tok, which starts at byte i_pos, to token i_target.
 * Every zero byte below the payload's end is a separator: the walk jumps over
 * it and the four bytes "]:[]" behind it. On success the position of the
 * target goes to *pi_pos; false when the payload ends before the target is
 * reached or the last jump lands beyond the terminator. */
static bool WalkTo(const char *psz_params, int64_t i_len, int64_t i_tok, int64_t i_pos,
                   int64_t i_target, int64_t *pi_pos)
{
    while (i_pos < i_len && i_tok < i_target) {
        const char *p_zero =
            (const char *)memchr(psz_params + i_pos, '\0', (size_t)(i_len - i_pos));
        if (p_zero == NULL)
            return false;
        i_pos = (p_zero - psz_params) + MYTH_SEP_LEN;
        i_tok++;
    }
    if (i_tok != i_target || i_pos > i_len)
        return false;
    *pi_pos = i_pos;
    return true;
}

/* Token i_index of a marked reply buffer of payload length i_len: a pointer
 * into the buffer (token 0 is the buffer itself), or null when the token does
 * not exist, the index is negative or the buffer is null. */
char *myth_token(char *psz_params, int i_len, int i_index)
{
    if (psz_params == NULL || i_len < 0 || i_index < 0)
        return NULL;
    int64_t i_pos;
    if (!WalkTo(psz_params, i_len, 0, 0, i_index, &i_pos))
        return NULL;
    return psz_params + i_pos;
}

/* Token count of a marked reply buffer: 1 plus the zero bytes of the payload
 * (the terminator is not one of them). 0 for a null buffer. */
int myth_count_tokens(char *psz_params, int i_len)
{
    if (psz_params == NULL || i_len < 0)
        return 0;
    int i_count = 1;
    const char *p = psz_params;
    const char *p_end = psz_params + i_len;
    while (p < p_end && (p = (const char *)memchr(p, '\0', (size_t)(p_end - p))) != NULL) {
        i_count++;
        p++;
    }
    return i_count;
}

/* ---- list replies ---- */

/* Sets up the walk over a list reply. The buffer is borrowed, not owned; a
 * null buffer, a row count of 0 or less, or fields per row of 0 give a list
 * without rows. The field count is worked out only for a positive row count. */
void myth_list_Init(myth_list_t *p_list, char *psz_params, int i_len)
{
    /* A negative length is no buffer at all: its byte i_len is no terminator. */
    if (i_len < 0)
        psz_params = NULL;
    p_list->psz_params = psz_params;
    p_list->i_len = psz_params != NULL ? i_len : 0;
    p_list->i_rows = 0;
    p_list->i_fields = 0;
    p_list->i_row_tok = -1;
    p_list->i_row_pos = -1;
    p_list->i_cur_tok = 0;
    p_list->i_cur_pos = 0;
    if (psz_params == NULL)
        return;

    int i_rows = myth_atoi(psz_params);
    if (i_rows <= 0)
        return;
    /* Token count - 1 is the number of separators; the remainder of the
     * division is dropped and those last tokens are never read. */
    int i_fields = (myth_count_tokens(psz_params, i_len) - 1) / i_rows;
    if (i_fields <= 0)
        return;
    p_list->i_rows = i_rows;
    p_list->i_fields = i_fields;
}

void myth_list_InitRecord(myth_list_t *p_list, char *psz_params, int i_len)
{
    myth_list_Init(p_list, NULL, 0);
    if (i_len < 0 || psz_params == NULL)
        return;
    p_list->psz_params = psz_params;
    p_list->i_len = i_len;
    /* Token 0 takes the place of a list's row count. */
    int i_fields = myth_count_tokens(psz_params, i_len) - 1;
    if (i_fields <= 0)
        return;
    p_list->i_rows = 1;
    p_list->i_fields = i_fields;
}

/* The empty text handed out for a field the reply lacks: the terminator of
 * the buffer when there is one. */
static char *EmptyField(myth_list_t *p_list)
{
    if (p_list->psz_params != NULL)
        return p_list->psz_params + p_list->i_len;
    return const_cast<char *>("");
}

/* Walks from token i_from_tok at byte i_from_pos to token i_tok and puts
 * the cursor there. False when the reply ends first; the cursor stays. */
static bool MoveCursor(myth_list_t *p_list, int64_t i_from_tok, int64_t i_from_pos,
                       int64_t i_tok)
{
    int64_t i_pos;
    if (!WalkTo(p_list->psz_params, p_list->i_len, i_from_tok, i_from_pos, i_tok, &i_pos))
        return false;
    p_list->i_cur_tok = (int)i_tok;
    p_list->i_cur_pos = (int)i_pos;
    return true;
}

/* Field k of row r (token 1 + r*F + k), never null: a row or field outside
 * the list, or a token the reply lacks, is the empty text (a field number of
 * F or more never reaches into the next row). The walk starts at the cursor
 * when the token lies ahead of it, else at the start of the row last entered,
 * else at the start of the reply; entering a row records where it starts.
 * Reading the rows in order is then one forward pass over the reply: a field
 * behind the cursor is walked to again only from the start of its own row. */
char *myth_list_Field(myth_list_t *p_list, int i_row, int i_field)
{
    if (i_row < 0 || i_row >= p_list->i_rows || i_field < 0 || i_field >= p_list->i_fields)
        return EmptyField(p_list);

    int64_t i_row_tok = 1 + (int64_t)i_row * p_list->i_fields;
    int64_t i_tok = i_row_tok + i_field;

    /* Enter the row first when it is not the one last entered. */
    if (p_list->i_row_pos < 0 || p_list->i_row_tok != i_row_tok) {
        int64_t i_from_tok = 0, i_from_pos = 0;
        if (p_list->i_cur_tok <= i_row_tok) {
            i_from_tok = p_list->i_cur_tok;
            i_from_pos = p_list->i_cur_pos;
        } else if (p_list->i_row_pos >= 0 && p_list->i_row_tok <= i_row_tok) {
            i_from_tok = p_list->i_row_tok;
            i_from_pos = p_list->i_row_pos;
        }
        if (!MoveCursor(p_list, i_from_tok, i_from_pos, i_row_tok))
            return EmptyField(p_list);
        p_list->i_row_tok = p_list->i_cur_tok;
        p_list->i_row_pos = p_list->i_cur_pos;
    }

    /* Within the row: from the cursor when it lies between the row's start
     * and the field, else from the row's start. */
    bool b_from_cursor = p_list->i_cur_tok >= p_list->i_row_tok && p_list->i_cur_tok <= i_tok;
    if (!MoveCursor(p_list, b_from_cursor ? p_list->i_cur_tok : p_list->i_row_tok,
                    b_from_cursor ? p_list->i_cur_pos : p_list->i_row_pos, i_tok))
        return EmptyField(p_list);
    return p_list->psz_params + p_list->i_cur_pos;
}

/* ---- URL ---- */

/* Splits a backend URL into *url with the host's split (no option
 * character), then: a host is required, a port text that is no port (not
 * 1-65535 in digits alone) is refused, no port becomes 6543,
 * one leading slash of the path is dropped. A null path returns ZEM_EGENERIC
 * with the record untouched. Otherwise the record holds what the split made
 * and the caller cleans it with zem_UrlClean whatever the result. Returns 0;
 * ZEM_ENOMEM when the copy of the text could not be made; ZEM_EGENERIC when
 * there is no host, it is empty, its copy could not be made (the split does
 * not tell that apart), or the port text is no port. Nothing is logged. */
int parseURL(zem_url_t *url, const char *path)
{
    if (path == NULL || url == NULL)
        return ZEM_EGENERIC;
    zem_UrlParse(url, path, '\0');
    if (url->psz_buffer == NULL)
        return ZEM_ENOMEM;
    if (url->psz_host == NULL || url->psz_host[0] == '\0' || url->i_port < 0)
        return ZEM_EGENERIC;
    if (url->i_port == 0)
        url->i_port = MYTH_DEFAULT_PORT;
    if (url->psz_path != NULL && url->psz_path[0] == '/')
        url->psz_path++;
    return 0;
}

