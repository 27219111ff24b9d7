/*
 * myth_forms.h: the protocol versions this client speaks and the forms of
 * each (myth_forms.cpp): what a consumer asks instead of comparing version
 * numbers, and the fields of a recording's record by meaning.
 */
#ifndef MYTH_FORMS_H
#define MYTH_FORMS_H

#include "myth_proto.h"

/* ---- protocol versions and their forms (myth_forms.cpp) ----
 * The versions this client can speak: 56 (0.23), 23056 (0.23.1, numbered
 * apart, with 56's forms), and every version from 57 to 91 (91 is what every
 * backend from 29 on speaks). */
#define MYTH_PROTO_FIRST 56   /* the oldest version spoken, offered first */
#define MYTH_PROTO_NEWEST 91
/* True for 56 to 91 and 23056. */
bool myth_proto_Known(int i_version);
/* True for a version older than every version spoken (below 56): a backend
 * that names one is not asked again. */
bool myth_proto_TooOld(int i_version);
/* The token a backend of that version demands after the number in its
 * offer ("MYTH_PROTO_VERSION 91 BuzzOff"), a static text (UTF-8 at 86 and
 * 87); null for a version that has none (56, 23056, 57 to 61) and for a
 * version this client does not know. */
const char *myth_proto_Token(int i_version);

/* How a version writes the mark (a frame number) of a commercial-break
 * entry, the field after the entry's type. */
enum myth_mark_form_e {
    MYTH_MARK_LOW_ONLY, /* two halves, of which only the low one is read (atoi) */
    MYTH_MARK_HALVES,   /* two halves, high first, joined */
    MYTH_MARK_WHOLE,    /* one decimal */
};

/* A recording travels as a run of fields (a row of the recording list, the
 * record after the first token of the reply to QUERY_RECORDING). Which
 * field sits where changed with the protocol; a version's forms give a
 * field's index by meaning. */
enum myth_field_e {
    MYTH_FIELD_TITLE,
    MYTH_FIELD_SUBTITLE,
    MYTH_FIELD_DESCRIPTION,
    MYTH_FIELD_CATEGORY,
    MYTH_FIELD_CHANID,
    MYTH_FIELD_CHANNUM,      /* the channel number as the user dials it */
    MYTH_FIELD_CALLSIGN,
    MYTH_FIELD_CHANNAME,
    MYTH_FIELD_PATHNAME,
    MYTH_FIELD_FILESIZE,     /* two-half sizes: the high half; else the whole size */
    MYTH_FIELD_FILESIZE_LOW, /* the low half of a two-half size; absent otherwise */
    MYTH_FIELD_STARTTS,      /* the show's scheduled start, Unix seconds */
    MYTH_FIELD_ENDTS,
    MYTH_FIELD_HOSTNAME,     /* the MythTV host name of the recording's backend */
    MYTH_FIELD_RECSTARTTS,   /* the recording's own start, Unix seconds */
    MYTH_FIELD_RECENDTS,
    MYTH_FIELD_RECORDEDID,   /* the backend's id of the recording, from 82 */
    MYTH_FIELD_PROGRAMFLAGS, /* the recording's flag bits, decimal (myth_forms_Flags) */
    MYTH_FIELD_RECGROUP,     /* the recording group, "Default" when none was set */
    MYTH_FIELD_MAX           /* number of meanings; not a field */
};

/* Where a version's backends put the "in use" bits of a recording's flags
 * (being recorded, played, in use otherwise): they moved from 0x00100000
 * up to 0x01000000 without a protocol change, while 85 was current. */
enum myth_inuse_form_e {
    MYTH_INUSE_LOW,    /* 0x00100000, 0x00200000, 0x00400000 */
    MYTH_INUSE_EITHER, /* a backend of the version may write either */
    MYTH_INUSE_HIGH,   /* 0x01000000, 0x02000000, 0x04000000 */
};

/* What a recording's flags say, as this client names it: the same bits
 * whatever the version (myth_forms_Flags reads the wire's bits). */
enum myth_flag_e {
    MYTH_FLAG_WATCHED = 1 << 0,
    MYTH_FLAG_BOOKMARK = 1 << 1,
    MYTH_FLAG_CUTLIST = 1 << 2,
    MYTH_FLAG_COMMFLAGGED = 1 << 3,
    MYTH_FLAG_FLAGGING = 1 << 4,     /* commercial flagging in progress */
    MYTH_FLAG_RECORDING = 1 << 5,    /* being recorded */
    MYTH_FLAG_PRESERVED = 1 << 6,
    MYTH_FLAG_AUTOEXPIRE = 1 << 7,
    MYTH_FLAG_REPEAT = 1 << 8,
    MYTH_FLAG_TRANSCODED = 1 << 9,
    MYTH_FLAG_DELETE_PENDING = 1 << 10,
};
/* The words of the flags a listing shows, in this order; the pending delete
 * has none (such a recording is not listed). */
#define MYTH_FLAG_WORDS 10
/* The word of bit i (0 .. MYTH_FLAG_WORDS - 1) of enum myth_flag_e:
 * "watched", "bookmark", "cutlist", "commflagged", "flagging", "recording",
 * "preserved", "autoexpire", "repeat", "transcoded"; static. Null out of range. */
const char *myth_flag_Word(int i_bit);
/* Room for every word of myth_flag_Word joined by ", ", with its end. */
#define MYTH_FLAGS_TEXT_SIZE 112
/* The words of the flags of i_flags that have one, in the order of
 * myth_flag_Word, joined by ", " into psz (MYTH_FLAGS_TEXT_SIZE bytes,
 * always terminated): "" when none. */
void myth_flags_Text(unsigned i_flags, char psz[MYTH_FLAGS_TEXT_SIZE]);



/* Bits of a record's program flags on the wire that tell whether the backend keeps a
 * cut list, a bookmark or a last play position for the recording (the last
 * only on newer backends; an older one never sets that bit). */
#define MYTH_PROGFLAG_CUTLIST 0x2
#define MYTH_PROGFLAG_BOOKMARK 0x10
#define MYTH_PROGFLAG_LASTPLAYPOS 0x40000
/* ... and whether it was watched. */
#define MYTH_PROGFLAG_WATCHED 0x200

/* How SET_BOOKMARK carries the frame after the channel and start. */
enum myth_set_bookmark_e {
    MYTH_SET_BOOKMARK_HALVES, /* two halves, high first (5 words) */
    MYTH_SET_BOOKMARK_PADDED, /* one decimal and a word the backend ignores (5 words) */
    MYTH_SET_BOOKMARK_WHOLE,  /* one decimal (4 words) */
};

/* How a version lets a client find a free tuner for live TV. */
enum myth_tuners_e {
    /* GET_FREE_RECORDER_LIST names the free recorders; QUERY_RECORDER takes
     * a recorder number. */
    MYTH_TUNERS_RECORDERS,
    /* GET_FREE_INPUT_INFO describes the free inputs, one row each;
     * QUERY_RECORDER and GET_RECORDER_FROM_NUM take an input id. */
    MYTH_TUNERS_INPUTS,
};

/* The forms of one band of versions: what a consumer asks instead of
 * comparing version numbers. Static, never freed. */
typedef struct myth_forms_t {
    int i_first, i_last;        /* versions served, inclusive */
    /* The file-transfer announcement carries write mode, read-ahead and
     * timeout words after the client name. */
    bool b_ann_words;
    /* A 64-bit value (the announced file size, the SEEK position) travels
     * as one decimal rather than as two halves. */
    bool b_whole_64;
    /* SEEK is answered with the new position, -1 when the backend could
     * not move; otherwise its reply carries nothing to examine. */
    bool b_seek_answered;
    /* A QUERY_RECORDING reply starts with "OK" before the record ("ERROR"
     * carries none); otherwise its first token is not examined. */
    bool b_record_ok;
    /* REQUEST_SIZE exists, and a block request at the current end of a
     * recording still being written is granted 0 at once rather than after
     * the backend's own wait. */
    bool b_request_size;
    /* Path names may name the backend by its MythTV host name rather than
     * by its address. */
    bool b_path_host_names;
    /* The backend serves its Services API (HTTP) with the channel list. */
    bool b_services;
    /* The Services give byte offsets: the cut list in bytes
     * (Dvr/GetRecordedCommBreak) and, from some releases of the band on,
     * the whole seek table (Dvr/GetRecordedSeek). */
    bool b_services_bytes;
    /* A stream asks for the next block while the bytes of those granted
     * still come, in blocks whose size adapts to the link
     * (myth_transfer.cpp); otherwise it asks for blocks of 65536 bytes one
     * at a time, refilling at 32768. */
    bool b_read_ahead;
    enum myth_mark_form_e i_marks; /* the break entries' mark */
    int i_fields;                  /* fields of a recording's record */
    signed char fields[MYTH_FIELD_MAX]; /* index of each meaning, -1: absent */
    enum myth_tuners_e i_tuners;   /* how live TV finds a free tuner */
    /* Fields of each free input's row in the reply to GET_FREE_INPUT_INFO
     * (MYTH_TUNERS_INPUTS); 0 otherwise. */
    int i_input_fields;
    /* SET_BOOKMARK's frame; QUERY_BOOKMARK answers in halves unless the
     * break marks are whole. */
    enum myth_set_bookmark_e i_set_bookmark;
    enum myth_inuse_form_e i_inuse; /* where the flags' in-use bits sit */
} myth_forms_t;

/* The forms of a known version; null for one this client does not know. */
const myth_forms_t *myth_forms_Of(int i_version);
/* The forms to speak on a connection that settled i_version: its own, or,
 * for a version this client does not know (only a backend that accepted
 * something it was not offered can settle one), the first version's. Never
 * null. */
const myth_forms_t *myth_forms_Spoken(int i_version);
/* The 0-based index of a field meaning in a record of those forms; -1 when
 * the forms lack it or the meaning is out of range. */
int myth_forms_Field(const myth_forms_t *p_forms, enum myth_field_e i_field);
/* The flags (enum myth_flag_e) of a record in those forms from the text of
 * its programflags field: a decimal (as atoll reads it, so text without
 * digits, a negative or an out-of-range value gives what its low 32 bits
 * say; every bit a backend sets is defined). 0 for null forms or text. */
unsigned myth_forms_Flags(const myth_forms_t *p_forms, const char *psz_flags);
/* The same by version: 0 for a version this client does not know. */
unsigned myth_layout_Flags(int i_version, const char *psz_flags);
/* The same by version: -1 also for a version this client does not know. */
int myth_layout_Field(int i_version, enum myth_field_e i_field);
/* The number of fields in a record of that version; 0 when it is not known. */
int myth_layout_Count(int i_version);
/* Field i_field of row i_row of a recording list in those forms' layout;
 * never null, the empty text when the layout or the row lacks it. */
char *myth_row_Field(myth_list_t *p_list, int i_row, const myth_forms_t *p_forms,
                     enum myth_field_e i_field);
/* The file size of row i_row of a recording list in those forms: two halves
 * joined, or one decimal (read as atoll reads it; a negative value reads as
 * 0). A list that lacks the row or field and text without digits give 0. */
uint64_t myth_row_FileSize(myth_list_t *p_list, int i_row, const myth_forms_t *p_forms);
/* The same by version: p_list may be null (0); an unknown version gives 0. */
uint64_t myth_list_FileSize(myth_list_t *p_list, int i_row, int i_version);
/* The file size of a record in those forms that starts at token i_first of a
 * marked reply buffer, e.g. 1 in the reply to QUERY_RECORDING. False, with
 * nothing written, when the buffer is null, i_first is negative or the
 * record lacks its size field (either half). */
bool myth_record_Size(char *psz_params, int i_len, int i_first, const myth_forms_t *p_forms,
                      uint64_t *pi_size);
/* The size by version, 0 where myth_record_Size finds none; an absent low
 * half reads as 0. */
uint64_t myth_record_FileSize(char *psz_params, int i_len, int i_first, int i_version);

#endif
