/*
 * myth_forms.cpp: the protocol versions this client speaks and what differs
 * between them.
 *
 * Two tables: the token each version from 62 on demands in its offer, and
 * one record of forms per band of versions (how the file-transfer
 * announcement, 64-bit values, SEEK, the break marks, QUERY_RECORDING and
 * REQUEST_SIZE look, and where each field of a recording's record sits).
 * This is the only place that compares version numbers; every other unit
 * asks a version's forms by meaning. It sends nothing and keeps no state.
 */
#include <climits>

#include "myth_forms.h"

/* 0.23.1: numbered apart, far above the newest version, with 0.23's forms. */
#define MYTH_PROTO_0_23_1 23056
/* The first version whose backends demand a token after the number. */
#define MYTH_PROTO_FIRST_TOKEN 62

/* ---- tokens ---- */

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

bool myth_proto_Known(int i_version)
{
    return (i_version >= MYTH_PROTO_FIRST && i_version <= MYTH_PROTO_NEWEST) ||
           i_version == MYTH_PROTO_0_23_1;
}

bool myth_proto_TooOld(int i_version)
{
    return i_version < MYTH_PROTO_FIRST;
}

const char *myth_proto_Token(int i_version)
{
    if (i_version < MYTH_PROTO_FIRST_TOKEN || i_version > MYTH_PROTO_NEWEST)
        return NULL;
    return k_tokens[i_version - MYTH_PROTO_FIRST_TOKEN];
}

/* ---- forms ---- */

/* Record layouts: the index of every field meaning in the order of enum
 * myth_field_e (title, subtitle, description, category, chanid, channum,
 * callsign, channame, pathname, filesize, filesize low, startts, endts,
 * hostname, recstartts, recendts, recordedid, programflags; -1: absent).
 * 57 dropped five fields (duplicate, shareable, repeat, chancommfree,
 * hasairdate) and joined the size halves; 67 added season and episode in
 * front of the category (and inetref later on); 76 syndicatedepisode; 78
 * totalepisodes; 79, 82 and 86 added fields only behind those read here
 * (catType; recordedid; inputname and bookmarkupdate), so they change the
 * count and, from 82, give the recorded id. 84 changed the meaning of a field, not its place. */
#define LAYOUT_56 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 26, 27, -1, 29}
#define LAYOUT_57 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 10, 11, 13, 23, 24, -1, 25}
#define LAYOUT_67 {0, 1, 2, 5, 6, 7, 8, 9, 10, 11, -1, 12, 13, 15, 25, 26, -1, 27}
#define LAYOUT_76 {0, 1, 2, 6, 7, 8, 9, 10, 11, 12, -1, 13, 14, 16, 26, 27, -1, 28}
#define LAYOUT_78 {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28, -1, 29}
#define LAYOUT_82 {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28, 49, 29}

#define LOW MYTH_MARK_LOW_ONLY
#define HALVES MYTH_MARK_HALVES
#define WHOLE MYTH_MARK_WHOLE
#define RECS MYTH_TUNERS_RECORDERS
#define INPUTS MYTH_TUNERS_INPUTS
#define HALVES_BM MYTH_SET_BOOKMARK_HALVES
#define PADDED MYTH_SET_BOOKMARK_PADDED
#define WHOLE_BM MYTH_SET_BOOKMARK_WHOLE

/* One row per band in which nothing read or written here changes. The
 * flags, in the order of myth_forms_t: announcement words (from 60), whole
 * 64-bit values (66), SEEK answered (66), "OK" before a record (57),
 * REQUEST_SIZE (80), host names in path names (57), the Services API (72,
 * the first release's version, 0.25), byte offsets from the Services (88,
 * 0.28), read-ahead of adaptive blocks (57). Behind the layout: how live TV
 * finds a free tuner (free inputs from 87) and the fields of a free input's
 * row (11 at 87 with the input id twice, 12 at 89 with the recording limit
 * and at 90 with the recording count, 10 from 91); last SET_BOOKMARK's
 * frame (two halves up to 65, then one decimal with an ignored fifth word
 * up to 76, one decimal alone from 77). */
static const myth_forms_t k_forms[] = {
    /* first last  words  whole  seek   ok     size   names  svc    bytes  ahead  marks   fields layout  tuners inputs bookmark */
    {56, 56,  false, false, false, false, false, false, false, false, false, LOW,    47, LAYOUT_56, RECS,   0, HALVES_BM},
    {57, 59,  false, false, false, true,  false, true,  false, false, true,  HALVES, 41, LAYOUT_57, RECS,   0, HALVES_BM},
    {60, 65,  true,  false, false, true,  false, true,  false, false, true,  HALVES, 41, LAYOUT_57, RECS,   0, HALVES_BM},
    {66, 66,  true,  true,  true,  true,  false, true,  false, false, true,  WHOLE,  41, LAYOUT_57, RECS,   0, PADDED},
    {67, 71,  true,  true,  true,  true,  false, true,  false, false, true,  WHOLE,  44, LAYOUT_67, RECS,   0, PADDED},
    {72, 75,  true,  true,  true,  true,  false, true,  true,  false, true,  WHOLE,  44, LAYOUT_67, RECS,   0, PADDED},
    {76, 76,  true,  true,  true,  true,  false, true,  true,  false, true,  WHOLE,  47, LAYOUT_76, RECS,   0, PADDED},
    {77, 77,  true,  true,  true,  true,  false, true,  true,  false, true,  WHOLE,  47, LAYOUT_76, RECS,   0, WHOLE_BM},
    {78, 78,  true,  true,  true,  true,  false, true,  true,  false, true,  WHOLE,  48, LAYOUT_78, RECS,   0, WHOLE_BM},
    {79, 79,  true,  true,  true,  true,  false, true,  true,  false, true,  WHOLE,  49, LAYOUT_78, RECS,   0, WHOLE_BM},
    {80, 81,  true,  true,  true,  true,  true,  true,  true,  false, true,  WHOLE,  49, LAYOUT_78, RECS,   0, WHOLE_BM},
    {82, 85,  true,  true,  true,  true,  true,  true,  true,  false, true,  WHOLE,  50, LAYOUT_82, RECS,   0, WHOLE_BM},
    {86, 86,  true,  true,  true,  true,  true,  true,  true,  false, true,  WHOLE,  52, LAYOUT_82, RECS,   0, WHOLE_BM},
    {87, 87,  true,  true,  true,  true,  true,  true,  true,  false, true,  WHOLE,  52, LAYOUT_82, INPUTS, 11, WHOLE_BM},
    {88, 88,  true,  true,  true,  true,  true,  true,  true,  true,  true,  WHOLE,  52, LAYOUT_82, INPUTS, 11, WHOLE_BM},
    {89, 90,  true,  true,  true,  true,  true,  true,  true,  true,  true,  WHOLE,  52, LAYOUT_82, INPUTS, 12, WHOLE_BM},
    {91, 91,  true,  true,  true,  true,  true,  true,  true,  true,  true,  WHOLE,  52, LAYOUT_82, INPUTS, 10, WHOLE_BM},
};

#undef LOW
#undef HALVES
#undef WHOLE
#undef RECS
#undef INPUTS
#undef HALVES_BM
#undef PADDED
#undef WHOLE_BM

const myth_forms_t *myth_forms_Of(int i_version)
{
    if (i_version == MYTH_PROTO_0_23_1)
        i_version = MYTH_PROTO_FIRST;
    for (const myth_forms_t &forms : k_forms)
        if (i_version >= forms.i_first && i_version <= forms.i_last)
            return &forms;
    return NULL;
}

const myth_forms_t *myth_forms_Spoken(int i_version)
{
    const myth_forms_t *p_forms = myth_forms_Of(i_version);
    return p_forms != NULL ? p_forms : &k_forms[0];
}

int myth_forms_Field(const myth_forms_t *p_forms, enum myth_field_e i_field)
{
    if (p_forms == NULL || (int)i_field < 0 || (int)i_field >= MYTH_FIELD_MAX)
        return -1;
    return p_forms->fields[i_field];
}

int myth_layout_Field(int i_version, enum myth_field_e i_field)
{
    return myth_forms_Field(myth_forms_Of(i_version), i_field);
}

int myth_layout_Count(int i_version)
{
    const myth_forms_t *p_forms = myth_forms_Of(i_version);
    return p_forms != NULL ? p_forms->i_fields : 0;
}

/* ---- a recording's fields ---- */

char *myth_row_Field(myth_list_t *p_list, int i_row, const myth_forms_t *p_forms,
                     enum myth_field_e i_field)
{
    return myth_list_Field(p_list, i_row, myth_forms_Field(p_forms, i_field));
}

uint64_t myth_row_FileSize(myth_list_t *p_list, int i_row, const myth_forms_t *p_forms)
{
    int i_size = myth_forms_Field(p_forms, MYTH_FIELD_FILESIZE);
    int i_low = myth_forms_Field(p_forms, MYTH_FIELD_FILESIZE_LOW);
    if (p_list == NULL || i_size < 0)
        return 0;
    const char *psz_size = myth_list_Field(p_list, i_row, i_size);
    /* An absent low half is the empty text, which reads as 0, so a row that
     * stops between the halves still keeps its high half. */
    const char *psz_low = i_low >= 0 ? myth_list_Field(p_list, i_row, i_low) : NULL;
    return myth_SizeFromText(psz_size, psz_low);
}

uint64_t myth_list_FileSize(myth_list_t *p_list, int i_row, int i_version)
{
    return myth_row_FileSize(p_list, i_row, myth_forms_Of(i_version));
}

/* The size texts of a record in those forms that starts at token i_first:
 * the whole size or the high half (null when the reply lacks it), and the
 * low half (null when the reply lacks it) where *pb_halves. False when
 * there is no such record: a null buffer, a negative or too late i_first,
 * forms without a size. */
static bool RecordSizeTexts(char *psz_params, int i_len, int i_first, const myth_forms_t *p_forms,
                            const char **ppsz_size, const char **ppsz_low, bool *pb_halves)
{
    int i_size = myth_forms_Field(p_forms, MYTH_FIELD_FILESIZE);
    int i_low = myth_forms_Field(p_forms, MYTH_FIELD_FILESIZE_LOW);
    /* No reply holds a record that starts this late; the test keeps the
     * index sums below from overflowing. */
    if (psz_params == NULL || i_first < 0 || i_size < 0 || i_first > INT_MAX - p_forms->i_fields)
        return false;
    *ppsz_size = myth_token(psz_params, i_len, i_first + i_size);
    *pb_halves = i_low >= 0;
    *ppsz_low = *pb_halves ? myth_token(psz_params, i_len, i_first + i_low) : NULL;
    return true;
}

bool myth_record_Size(char *psz_params, int i_len, int i_first, const myth_forms_t *p_forms,
                      uint64_t *pi_size)
{
    const char *psz_size, *psz_low;
    bool b_halves;
    if (!RecordSizeTexts(psz_params, i_len, i_first, p_forms, &psz_size, &psz_low, &b_halves) ||
        psz_size == NULL || (b_halves && psz_low == NULL))
        return false;
    *pi_size = myth_SizeFromText(psz_size, psz_low);
    return true;
}

uint64_t myth_record_FileSize(char *psz_params, int i_len, int i_first, int i_version)
{
    const char *psz_size, *psz_low;
    bool b_halves;
    if (!RecordSizeTexts(psz_params, i_len, i_first, myth_forms_Of(i_version), &psz_size,
                         &psz_low, &b_halves))
        return 0;
    /* A record that stops between the halves keeps its high half. */
    if (b_halves && psz_low == NULL)
        psz_low = "";
    return myth_SizeFromText(psz_size, psz_low);
}
