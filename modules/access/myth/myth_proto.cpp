/*
 * myth_proto.cpp: the plug-in's MythTV backend protocol client.
 *
 * Frames in both directions (an 8-byte decimal length field, digits first and
 * padded with spaces, then the payload), the marking of "[]:[]" separators in
 * a received reply, tokens and token counts, the walk over a list reply, the
 * numbers read from the wire, the split of a backend URL, and one connection:
 * TCP connect, version negotiation and the playback or file-transfer
 * announcement.
 *
 * It keeps no state of its own: everything lives in the caller's myth_sys_t,
 * sockets and buffers. The framing never opens or closes a socket; only
 * myth_Connect does, and it closes whatever it opened when it fails. Apart
 * from the file size that a transfer announcement stores in the access
 * object, nothing here knows about streams or playlists. It does know the
 * protocol versions it can speak (with the tokens they demand) and where each
 * field of a recording's record sits in each version; what a field is used
 * for is the consumers' business.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "myth.h"

static_assert(offsetof(access_sys_t, myth) == 0, "myth_sys_t leads the access record");
static_assert(offsetof(services_discovery_sys_t, myth) == 0,
              "myth_sys_t leads the discovery record");

/* Bytes of the length field in front of every frame. */
#define MYTH_LEN_FIELD 8
/* The separator of reply tokens, and how far the walk jumps over a marked one. */
#define MYTH_SEP "[]:[]"
#define MYTH_SEP_LEN 5
/* A refusal naming a version below this ends the negotiation. */
#define MYTH_PROTO_MIN 56
/* Connection attempts of one myth_Connect: the first offer, then the version
 * the backend named when it refused. */
#define MYTH_CONNECT_ATTEMPTS 2
/* Socket address record handed to getpeername/getsockname. */
#define MYTH_SOCKADDR_LEN 128

static_assert(sizeof(struct sockaddr_storage) >= MYTH_SOCKADDR_LEN, "address record fits");

/* ---- numbers from the wire ---- */

/* Reads like atoi: strtol's saturated long, of which the int keeps the low 32
 * bits. The conversion is spelled out so no value is out of range for int.
 * A null text reads as 0. */
int myth_atoi(const char *psz)
{
    if (psz == NULL)
        return 0;
    long l = strtol(psz, NULL, 10);
    uint32_t u = (uint32_t)(unsigned long)l;
    if (u <= (uint32_t)INT_MAX)
        return (int)u;
    /* Bit 31 set: the value is u - 2^32, formed without leaving int's range. */
    return (int)(u - 0x80000000u) + INT_MIN;
}

/* Reads like atoll: strtoll, which saturates at the 64-bit limits. A null
 * text reads as 0. */
int64_t myth_atoll(const char *psz)
{
    if (psz == NULL)
        return 0;
    return (int64_t)strtoll(psz, NULL, 10);
}

/* ---- framing ---- */

/* Formats the payload, frames it and sends it on fd in one host write.
 * p_sys is not consulted. Returns 0 once the whole frame was handed to the
 * host, ZEM_EGENERIC when fd is not open, formatting fails (nothing sent,
 * nothing logged), the payload is too long for the length field (nothing
 * sent, an error logged), or the write fails ("failed to send command"). */
int myth_WriteCommand(zem_object_t *p_access, void *p_sys, int fd, const char *psz_fmt, ...)
{
    (void)p_sys;
    if (fd < 0 || psz_fmt == NULL)
        return ZEM_EGENERIC;

    char *psz_cmd = NULL;
    va_list args;
    va_start(args, psz_fmt);
    int i_fmt = vasprintf(&psz_cmd, psz_fmt, args);
    va_end(args);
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

/* Reads exactly i_len bytes into p_buf with as many host reads as it takes.
 * False when the connection ends or fails first. */
static bool ReadFull(zem_object_t *p_access, int fd, char *p_buf, size_t i_len)
{
    size_t i_got = 0;
    while (i_got < i_len) {
        ssize_t i_read = net_Read(p_access, fd, NULL, p_buf + i_got, i_len - i_got, false);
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

/* Reads one reply frame from fd. p_sys is not consulted; pi_len and
 * ppsz_answer may be null. On success the payload length goes to *pi_len and
 * the marked reply buffer (n + 1 bytes, terminated, from malloc) to
 * *ppsz_answer, which the caller frees; with a null ppsz_answer the frame is
 * still consumed and its buffer released here. Returns 0; ZEM_EGENERIC when
 * the connection ends or fails before the frame is complete, or the length
 * field reads negative (nothing is allocated for it); ZEM_ENOMEM when the
 * buffer cannot be allocated (the payload stays unread). On failure neither
 * output is written. Nothing is logged. */
int myth_ReadCommand(zem_object_t *p_access, void *p_sys, int fd, int *pi_len,
                     char **ppsz_answer)
{
    (void)p_sys;
    if (fd < 0)
        return ZEM_EGENERIC;

    char sz_len[MYTH_LEN_FIELD + 1];
    memset(sz_len, 0, sizeof(sz_len));
    if (!ReadFull(p_access, fd, sz_len, MYTH_LEN_FIELD))
        return ZEM_EGENERIC;

    /* Read the way atoi reads it, so a right-aligned field is accepted too.
     * Eight bytes hold at most 99,999,999; a sign can make it negative, and
     * such a length sizes nothing. */
    int i_len = myth_atoi(sz_len);
    if (i_len < 0 || i_len >= MYTH_MAX_PAYLOAD)
        return ZEM_EGENERIC;

    char *psz_buf = (char *)malloc((size_t)i_len + 1);
    if (psz_buf == NULL)
        return ZEM_ENOMEM;
    psz_buf[i_len] = '\0';
    if (i_len > 0 && !ReadFull(p_access, fd, psz_buf, (size_t)i_len)) {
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

/* The empty text handed out for a field the reply lacks: the terminator of
 * the buffer when there is one. */
static char *EmptyField(myth_list_t *p_list)
{
    if (p_list->psz_params != NULL)
        return p_list->psz_params + p_list->i_len;
    return const_cast<char *>("");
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

    const char *psz = p_list->psz_params;
    int64_t i_len = p_list->i_len;
    int64_t i_row_tok = 1 + (int64_t)i_row * p_list->i_fields;
    int64_t i_tok = i_row_tok + i_field;

    /* Enter the row first when it is not the one last entered. */
    if (p_list->i_row_pos < 0 || p_list->i_row_tok != i_row_tok) {
        int64_t i_from_tok = 0, i_from_pos = 0, i_pos;
        if (p_list->i_cur_tok <= i_row_tok) {
            i_from_tok = p_list->i_cur_tok;
            i_from_pos = p_list->i_cur_pos;
        } else if (p_list->i_row_pos >= 0 && p_list->i_row_tok <= i_row_tok) {
            i_from_tok = p_list->i_row_tok;
            i_from_pos = p_list->i_row_pos;
        }
        if (!WalkTo(psz, i_len, i_from_tok, i_from_pos, i_row_tok, &i_pos))
            return EmptyField(p_list);
        p_list->i_row_tok = (int)i_row_tok;
        p_list->i_row_pos = (int)i_pos;
        p_list->i_cur_tok = (int)i_row_tok;
        p_list->i_cur_pos = (int)i_pos;
    }

    int64_t i_from_tok = p_list->i_row_tok, i_from_pos = p_list->i_row_pos, i_pos;
    if (p_list->i_cur_tok >= p_list->i_row_tok && p_list->i_cur_tok <= i_tok) {
        i_from_tok = p_list->i_cur_tok;
        i_from_pos = p_list->i_cur_pos;
    }
    if (!WalkTo(psz, i_len, i_from_tok, i_from_pos, i_tok, &i_pos))
        return EmptyField(p_list);
    p_list->i_cur_tok = (int)i_tok;
    p_list->i_cur_pos = (int)i_pos;
    return p_list->psz_params + i_pos;
}

/* ---- protocol versions ---- */

/* The first version whose backends demand a token after the number. */
#define MYTH_PROTO_FIRST_TOKEN 62

/* Tokens of 62 to 91, indexed by version - 62. 86 and 87 are UTF-8 and
 * spelled in bytes: "(ノಠ益ಠ)ノ彡┻━┻", and at 87 the same followed by
 * "_No_entiendo!)". */
#define MYTH_TABLE_FLIP                                                          \
    "(\xe3\x83\x8e\xe0\xb2\xa0\xe7\x9b\x8a\xe0\xb2\xa0)\xe3\x83\x8e\xe5\xbd\xa1" \
    "\xe2\x94\xbb\xe2\x94\x81\xe2\x94\xbb"
static const char *const k_tokens[] = {
    "78B5631E",      "3875641D",  "8675309J",  "D2BB94C2",  "0C0FFEE0",  /* 62-66 */
    "0G0G0G0",       "90094EAD",  "63835135",  "53153836",  "05e82186",  /* 67-71 */
    "D78EFD6F",      "D7FE8D6F",  "SingingPotato", "SweetRock",           /* 72-75 */
    "FireWilde",     "WindMark",  "IceBurns",  "BasaltGiant", "TaDah!",   /* 76-80 */
    "MultiRecDos",   "IdIdO",     "BreakingGlass", "CanaryCoalmine",     /* 81-84 */
    "BluePool",      MYTH_TABLE_FLIP, MYTH_TABLE_FLIP "_No_entiendo!)",  /* 85-87 */
    "XmasGift",      "BuzzKill",  "BuzzCut",   "BuzzOff",                /* 88-91 */
};
static_assert(sizeof(k_tokens) / sizeof(k_tokens[0]) ==
                  MYTH_PROTO_NEWEST - MYTH_PROTO_FIRST_TOKEN + 1,
              "one token per version from 62 to the newest");

/* 23056 is numbered apart and lies far above the newest version, so the
 * range test alone would call it unknown. */
bool myth_proto_Known(int i_version)
{
    return (i_version >= MYTH_PROTO_MIN && i_version <= MYTH_PROTO_NEWEST) ||
           i_version == MYTH_PROTO_0_23_1;
}

const char *myth_proto_Token(int i_version)
{
    if (i_version < MYTH_PROTO_FIRST_TOKEN || i_version > MYTH_PROTO_NEWEST)
        return NULL;
    return k_tokens[i_version - MYTH_PROTO_FIRST_TOKEN];
}

/* ---- recording record layouts ---- */

/* One layout: the versions it serves and the index of every field meaning
 * (-1: absent). */
typedef struct myth_layout_t {
    int i_first, i_last; /* versions served, inclusive */
    int i_count;         /* fields in a record */
    signed char fields[MYTH_FIELD_MAX];
} myth_layout_t;

/* Columns in the order of enum myth_field_e: title, subtitle, description,
 * category, chanid, channum, callsign, channame, pathname, filesize,
 * filesize low, startts, endts, hostname, recstartts, recendts.
 * 57 dropped five fields (duplicate, shareable, repeat, chancommfree,
 * hasairdate) and joined the size halves; 67 added season and episode in
 * front of the category (and inetref later on); 76 syndicatedepisode; 78
 * totalepisodes; 79, 82 and 86 added fields only behind those read here
 * (catType; recordedid; inputname and bookmarkupdate), so they change the
 * count alone. 84 changed the meaning of a field, not its place, and
 * shares 82's row. */
static const myth_layout_t k_layouts[] = {
    {56, 56, 47, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 26, 27}},
    {57, 66, 41, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 10, 11, 13, 23, 24}},
    {67, 75, 44, {0, 1, 2, 5, 6, 7, 8, 9, 10, 11, -1, 12, 13, 15, 25, 26}},
    {76, 77, 47, {0, 1, 2, 6, 7, 8, 9, 10, 11, 12, -1, 13, 14, 16, 26, 27}},
    {78, 78, 48, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28}},
    {79, 81, 49, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28}},
    {82, 85, 50, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28}},
    {86, 91, 52, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28}},
};

/* The layout of a version, or null when the version is not known. 0.23.1's
 * 23056 kept 0.23's records. */
static const myth_layout_t *LayoutOf(int i_version)
{
    if (i_version == MYTH_PROTO_0_23_1)
        i_version = MYTH_PROTO_MIN;
    for (const myth_layout_t &layout : k_layouts)
        if (i_version >= layout.i_first && i_version <= layout.i_last)
            return &layout;
    return NULL;
}

int myth_layout_Field(int i_version, enum myth_field_e i_field)
{
    const myth_layout_t *p_layout = LayoutOf(i_version);
    if (p_layout == NULL || (int)i_field < 0 || (int)i_field >= MYTH_FIELD_MAX)
        return -1;
    return p_layout->fields[i_field];
}

int myth_layout_Count(int i_version)
{
    const myth_layout_t *p_layout = LayoutOf(i_version);
    return p_layout != NULL ? p_layout->i_count : 0;
}

/* The size from the texts of its field(s): psz_low is null from 57 on,
 * where the whole size is one decimal. Texts may be null (read as 0). */
static uint64_t SizeFromText(const char *psz_size, const char *psz_low)
{
    if (psz_low == NULL) {
        /* A size is never negative; such text is garbage and counts as none,
         * rather than as a size near 2^64. */
        int64_t i_size = myth_atoll(psz_size);
        return i_size > 0 ? (uint64_t)i_size : 0;
    }
    /* Two signed 32-bit halves, high first; each keeps its bit pattern, so a
     * negative low half stands for a low word >= 2^31. */
    uint32_t i_high = (uint32_t)myth_atoi(psz_size);
    uint32_t i_low = (uint32_t)myth_atoi(psz_low);
    return ((uint64_t)i_high << 32) | i_low;
}

uint64_t myth_list_FileSize(myth_list_t *p_list, int i_row, int i_version)
{
    int i_size = myth_layout_Field(i_version, MYTH_FIELD_FILESIZE);
    int i_low = myth_layout_Field(i_version, MYTH_FIELD_FILESIZE_LOW);
    if (p_list == NULL || i_size < 0)
        return 0;
    const char *psz_size = myth_list_Field(p_list, i_row, i_size);
    /* An absent low half is the empty text, which reads as 0, so a row that
     * stops between the halves still keeps its high half. */
    const char *psz_low = i_low >= 0 ? myth_list_Field(p_list, i_row, i_low) : NULL;
    return SizeFromText(psz_size, psz_low);
}

uint64_t myth_record_FileSize(char *psz_params, int i_len, int i_first, int i_version)
{
    int i_size = myth_layout_Field(i_version, MYTH_FIELD_FILESIZE);
    int i_low = myth_layout_Field(i_version, MYTH_FIELD_FILESIZE_LOW);
    /* No reply holds a record that starts this late; the test keeps the
     * index sums below from overflowing. */
    if (psz_params == NULL || i_first < 0 || i_size < 0 ||
        i_first > INT_MAX - myth_layout_Count(i_version))
        return 0;
    const char *psz_size = myth_token(psz_params, i_len, i_first + i_size);
    if (i_low < 0)
        return SizeFromText(psz_size, NULL);
    const char *psz_low = myth_token(psz_params, i_len, i_first + i_low);
    return SizeFromText(psz_size, psz_low != NULL ? psz_low : "");
}

/* ---- URL ---- */

/* Splits a backend URL into *url with the host's split (no option
 * character), then: a host is required, a port of 0 or less becomes 6543,
 * one leading slash of the path is dropped. A null path returns ZEM_EGENERIC
 * with the record untouched. Otherwise the record holds what the split made
 * and the caller cleans it with zem_UrlClean whatever the result. Returns 0;
 * ZEM_ENOMEM when the copy of the text could not be made; ZEM_EGENERIC when
 * there is no host, it is empty, or its copy could not be made (the split does
 * not tell that apart). Nothing is logged. */
int parseURL(zem_url_t *url, const char *path)
{
    if (path == NULL || url == NULL)
        return ZEM_EGENERIC;
    zem_UrlParse(url, path, '\0');
    if (url->psz_buffer == NULL)
        return ZEM_ENOMEM;
    if (url->psz_host == NULL || url->psz_host[0] == '\0')
        return ZEM_EGENERIC;
    if (url->i_port <= 0)
        url->i_port = MYTH_DEFAULT_PORT;
    if (url->psz_path != NULL && url->psz_path[0] == '/')
        url->psz_path++;
    return 0;
}

/* ---- connection ---- */

/* A fresh socket on descriptor 0 would read as myth_Connect's failure result;
 * such a socket moves to a descriptor of 3 or more. Returns the socket to use,
 * or -1 (with the socket closed) when it cannot move. */
static int KeepOffZero(int fd)
{
    if (fd != 0)
        return fd;
    int fd_moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    closesocket(fd);
    return fd_moved >= 3 ? fd_moved : -1;
}

/* Numeric text of one end of fd into psz (i_size bytes, always terminated).
 * 0, or -1 when the system or the host call fails. */
static int AddressText(int fd, bool b_peer, char *psz, int i_size)
{
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t i_addrlen = MYTH_SOCKADDR_LEN;
    int i_ret = b_peer ? getpeername(fd, (struct sockaddr *)&addr, &i_addrlen)
                       : getsockname(fd, (struct sockaddr *)&addr, &i_addrlen);
    if (i_ret != 0 || i_addrlen > MYTH_SOCKADDR_LEN)
        return -1;
    i_ret = zem_getnameinfo((struct sockaddr *)&addr, (int)i_addrlen, psz, i_size, NULL,
                            ZEM_NI_NUMERICHOST);
    psz[i_size - 1] = '\0';
    return i_ret == 0 ? 0 : -1;
}

/* Sends the version offer of p_sys->myth_proto_version: the number alone,
 * or followed by the version's token from 62 on. An unknown version (only
 * one a backend itself accepted can be here) goes without a token. */
static int SendVersionOffer(zem_object_t *p_access, myth_sys_t *p_sys, int fd)
{
    const char *psz_token = myth_proto_Token(p_sys->myth_proto_version);
    if (psz_token == NULL)
        return myth_WriteCommand(p_access, p_sys, fd, "MYTH_PROTO_VERSION %d",
                                 p_sys->myth_proto_version);
    return myth_WriteCommand(p_access, p_sys, fd, "MYTH_PROTO_VERSION %d %s",
                             p_sys->myth_proto_version, psz_token);
}

/* What one version negotiation ended with. */
enum myth_nego_e {
    MYTH_NEGO_ACCEPTED,  /* the socket is ready for the announcement */
    MYTH_NEGO_RETRY,     /* refused; the server's version (known) is to be offered next */
    MYTH_NEGO_FAILED,    /* the call ends with failure */
};

/* Offers the version on fd and reads the verdict. A refusal that names a
 * version below 56, or one this client does not know, fails; a known one is
 * stored for the next attempt. On anything but MYTH_NEGO_ACCEPTED the socket
 * has been closed. */
static enum myth_nego_e Negotiate(zem_object_t *p_access, myth_sys_t *p_sys, int fd)
{
    if (SendVersionOffer(p_access, p_sys, fd) != 0) {
        msg_Err(p_access, "failed to introduce ourselves");
        closesocket(fd);
        return MYTH_NEGO_FAILED;
    }
    char *psz_params = NULL;
    int i_len = 0;
    if (myth_ReadCommand(p_access, p_sys, fd, &i_len, &psz_params) != 0) {
        closesocket(fd);
        return MYTH_NEGO_FAILED;
    }

    /* "ACCEPT" is compared on its six bytes, so longer words agree too. */
    const char *psz_version = myth_token(psz_params, i_len, 1);
    if (strncmp(psz_params, "ACCEPT", 6) == 0) {
        p_sys->myth_proto_version = myth_atoi(psz_version);
        msg_Info(p_access, "MythBackend is Protocol Version %d", p_sys->myth_proto_version);
        free(psz_params);
        return MYTH_NEGO_ACCEPTED;
    }

    msg_Err(p_access, "MythBackend Protocol mismatch, server is %s, we are expecting %d",
            psz_version != NULL ? psz_version : "", p_sys->myth_proto_version);
    int i_server = myth_atoi(psz_version);
    closesocket(fd);
    free(psz_params);
    if (i_server < MYTH_PROTO_MIN)
        return MYTH_NEGO_FAILED;
    if (!myth_proto_Known(i_server)) {
        /* Its token cannot be known, so another attempt would only be
         * refused again; the offered version stays for the next call. */
        msg_Err(p_access,
                "MythBackend speaks protocol version %d, which is newer than this plug-in "
                "knows (it speaks up to %d)",
                i_server, MYTH_PROTO_NEWEST);
        return MYTH_NEGO_FAILED;
    }
    msg_Info(p_access, "Changing version to %d", i_server);
    p_sys->myth_proto_version = i_server;
    return MYTH_NEGO_RETRY;
}

/* Announces a playback client on fd. The socket on success; 0 with the socket
 * closed otherwise. */
static int AnnouncePlayback(zem_object_t *p_access, myth_sys_t *p_sys, int fd)
{
    /* Judged by the reply, not by the write's result. */
    myth_WriteCommand(p_access, p_sys, fd, "ANN Playback ZEM_%s 0", p_sys->sz_local_ip);
    char *psz_params = NULL;
    if (myth_ReadCommand(p_access, p_sys, fd, NULL, &psz_params) != 0) {
        closesocket(fd);
        return 0;
    }
    bool b_ok = strncmp(psz_params, "OK", 2) == 0;
    free(psz_params);
    if (!b_ok) {
        msg_Err(p_access, "Some error occured while announcing");
        closesocket(fd);
        return 0;
    }
    return fd;
}

/* The first version whose file-transfer announcement carries the words
 * write mode, read-ahead and timeout in its element 0, and the first whose
 * reply gives the size as one 64-bit decimal instead of two halves. */
#define MYTH_PROTO_ANN_WORDS 60
#define MYTH_PROTO_ONE_FIELD_SIZE 66

/* Announces a file transfer of url's path on fd; on success the file size
 * goes to the access object's info.i_size (when p_access is an access
 * object) and the transfer id to p_sys->file_transfer_id. The socket on
 * success; 0 with the socket closed otherwise. A URL without a path
 * announces the empty file name. The form follows the negotiated
 * p_sys->myth_proto_version; a version this client does not know (only one
 * that a backend itself accepted) takes the first version's form. */
static int AnnounceFileTransfer(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url,
                                int fd)
{
    int i_version = p_sys->myth_proto_version;
    if (!myth_proto_Known(i_version) || i_version == MYTH_PROTO_0_23_1)
        i_version = MYTH_PROTO_FIRST;
    /* From 60 the fourth word is a timeout in milliseconds. Read-ahead off:
     * with it on, a backend from 0.25 on answers a block request with only
     * what its buffer already holds, cutting grants short. */
    const char *psz_words = i_version >= MYTH_PROTO_ANN_WORDS ? " 0 0 2000" : "";
    myth_WriteCommand(p_access, p_sys, fd,
                      "ANN FileTransfer ZEM_%s%s" MYTH_SEP "myth://%s:%d/%s" MYTH_SEP "Default",
                      p_sys->sz_local_ip, psz_words, url->psz_host, url->i_port,
                      url->psz_path != NULL ? url->psz_path : "");
    char *psz_params = NULL;
    int i_len = 0;
    if (myth_ReadCommand(p_access, p_sys, fd, &i_len, &psz_params) != 0) {
        closesocket(fd);
        return 0;
    }
    if (strncmp(psz_params, "OK", 2) != 0) {
        msg_Err(p_access, "Some error occured while trying to stream");
        closesocket(fd);
        free(psz_params);
        return 0;
    }

    /* At most nine characters; strncpy fills the rest with zero bytes. The
     * id goes back into every file-transfer command, so it must be what a
     * backend sends (its socket number): decimal digits. Anything else could
     * add words or separators of its own to those commands. */
    const char *psz_id = myth_token(psz_params, i_len, 1);
    char sz_id[sizeof(p_sys->file_transfer_id)];
    strncpy(sz_id, psz_id != NULL ? psz_id : "", sizeof(sz_id) - 1);
    sz_id[sizeof(sz_id) - 1] = '\0';
    if (strspn(sz_id, "0123456789") != strlen(sz_id)) {
        msg_Err(p_access, "the backend's file transfer id is not a number");
        closesocket(fd);
        free(psz_params);
        return 0;
    }

    uint64_t i_size;
    if (i_version >= MYTH_PROTO_ONE_FIELD_SIZE) {
        /* One decimal; a negative text is no size at all. */
        int64_t i_whole = myth_atoll(myth_token(psz_params, i_len, 2));
        i_size = i_whole > 0 ? (uint64_t)i_whole : 0;
    } else {
        /* Two signed 32-bit halves, high first; each keeps its bit pattern,
         * so a negative low half stands for a low word >= 2^31. */
        uint32_t i_high = (uint32_t)myth_atoi(myth_token(psz_params, i_len, 2));
        uint32_t i_low = (uint32_t)myth_atoi(myth_token(psz_params, i_len, 3));
        i_size = ((uint64_t)i_high << 32) | i_low;
    }
    if (p_access->i_object_kind == ZEM_OBJECT_ACCESS)
        ((access_t *)p_access)->info.i_size = i_size;
    msg_Info(p_access, "Stream starting %lld B", (long long)i_size);

    memcpy(p_sys->file_transfer_id, sz_id, sizeof(sz_id));
    free(psz_params);
    return fd;
}

/* Connects to url's host and port, agrees on a protocol version (starting at
 * p_sys->myth_proto_version, and a second time at the version a refusing
 * backend names when it is 56 or more and known to this client, each offer
 * with its token from 62 on) and announces a playback client or,
 * with b_fd_data, a file transfer of url's path. p_access is the caller's
 * host object (an access object when b_fd_data). p_sys is updated: version,
 * both addresses, and the transfer id. Returns the socket, which the caller
 * owns and which is never 0; 0 on every failure, with no socket left open. */
int myth_Connect(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url, bool b_fd_data)
{
    if (p_access == NULL || p_sys == NULL || url == NULL || url->psz_host == NULL)
        return 0;

    for (int i_attempt = 0; i_attempt < MYTH_CONNECT_ATTEMPTS; i_attempt++) {
        msg_Dbg(p_access, "Connecting to %s:%d...", url->psz_host, url->i_port);
        int fd = net_ConnectTCP(p_access, url->psz_host, url->i_port);
        if (fd >= 0)
            fd = KeepOffZero(fd);
        if (fd < 0) {
            msg_Err(p_access, "Connection failed");
            return 0;
        }
        msg_Dbg(p_access, "Connected");

        if (AddressText(fd, true, p_sys->sz_remote_ip, sizeof(p_sys->sz_remote_ip)) != 0 ||
            AddressText(fd, false, p_sys->sz_local_ip, sizeof(p_sys->sz_local_ip)) != 0) {
            closesocket(fd);
            return 0;
        }

        switch (Negotiate(p_access, p_sys, fd)) {
        case MYTH_NEGO_ACCEPTED:
            return b_fd_data ? AnnounceFileTransfer(p_access, p_sys, url, fd)
                             : AnnouncePlayback(p_access, p_sys, fd);
        case MYTH_NEGO_RETRY:
            continue;
        case MYTH_NEGO_FAILED:
            return 0;
        }
    }
    return 0;
}
