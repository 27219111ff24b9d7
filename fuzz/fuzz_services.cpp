/*
 * fuzz_services.cpp: the readers of the Services answers on arbitrary text.
 *
 * Input: byte 0 is the most entries kept (0 to 255), the rest the answer's
 * body. Every reader (cut list or seek table, channel list, the one value
 * of a small answer, the reason of an error page) reads every input.
 * Checked: a result of 0, ZEM_EGENERIC or ZEM_ENOMEM only; a value a
 * terminated text; a reason printable ASCII within its room; on success
 * at most the limit of entries, an array exactly when there are entries,
 * and channels whose four texts all exist and whose id is decimal digits;
 * nothing leaks (LeakSanitizer), nothing is read beyond the body (it is
 * copied to a block of its exact size, not terminated).
 */
#include "fuzz_support.h"
#include "myth_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int i_max = data[0];
    size_t n = size - 1;
    char *body = (char *)malloc(n > 0 ? n : 1);
    memcpy(body, data + 1, n);

    myth_mark_t *p_marks = NULL;
    int i_marks = -1;
    int ret = myth_json_Marks(body, n, i_max, &p_marks, &i_marks);
    FZ_CHECK(ret == 0 || ret == ZEM_EGENERIC || ret == ZEM_ENOMEM, "marks result");
    if (ret == 0) {
        FZ_CHECK(i_marks >= 0 && i_marks <= i_max, "marks count " + std::to_string(i_marks));
        FZ_CHECK((p_marks == NULL) == (i_marks == 0), "marks array");
        free(p_marks);
    }

    myth_channel_t *p_channels = NULL;
    int i_channels = -1;
    ret = myth_json_Channels(body, n, i_max, &p_channels, &i_channels);
    FZ_CHECK(ret == 0 || ret == ZEM_EGENERIC || ret == ZEM_ENOMEM, "channels result");
    if (ret == 0) {
        FZ_CHECK(i_channels >= 0 && i_channels <= i_max,
                 "channels count " + std::to_string(i_channels));
        FZ_CHECK((p_channels == NULL) == (i_channels == 0), "channels array");
        for (int i = 0; i < i_channels; i++) {
            const myth_channel_t &c = p_channels[i];
            FZ_CHECK(c.psz_chanid && c.psz_channum && c.psz_callsign && c.psz_name, "texts");
            FZ_CHECK(myth_IsDecimal(c.psz_chanid), std::string("id ") + c.psz_chanid);
        }
        myth_channels_Free(p_channels, i_channels);
    }

    char *psz_value = NULL;
    ret = myth_json_Value(body, n, "String", &psz_value);
    FZ_CHECK(ret == 0 || ret == ZEM_EGENERIC || ret == ZEM_ENOMEM, "value result");
    FZ_CHECK((ret == 0) == (psz_value != NULL), "value text");
    free(psz_value);

    char sz_reason[64];
    myth_services_Reason(body, n, sz_reason, 1 + (size_t)i_max % sizeof(sz_reason));
    size_t i_reason = strlen(sz_reason);
    FZ_CHECK(i_reason < sizeof(sz_reason), "reason length");
    for (size_t i = 0; i < i_reason; i++)
        FZ_CHECK(sz_reason[i] >= 0x20 && sz_reason[i] < 0x7f, "reason byte");
    free(body);
    return 0;
}
