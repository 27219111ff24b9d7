/*
 * test_entry_calls.cpp: the exact sequence of registration calls.
 *
 * This program defines zem_plugin_set itself, so the entry function's calls
 * come here instead of the host core's registry: each call is decoded with
 * the argument types the host interface gives for its property and recorded
 * with the module or item it was made on. The recording is compared with the
 * expected list, call by call; then each call in turn is refused, and the
 * entry must stop right there exactly when the call is one whose result it
 * examines. The real registry is tested in test_entry.cpp.
 */
#include "myth_access.h"
#include "myth_entry.h"
#include "myth_sd.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Stands in for the host's registration call, so that the entry function's whole conversation with
// the host can be checked. Each call to zem_plugin_set names its target from the handle it was
// given, decodes its variable arguments by property and appends a Call to the shared g_rec. The
// tests clear g_rec with reset, run the entry with the fake plugin handle and compare the
// recording with expected_calls. A non-zero fail_at makes one call return ZEM_EGENERIC and hand
// out no handle, which shows how the entry reacts to a refusal. Since g_rec is global, reset has
// to come before each run of the entry.
struct Call {
    std::string target;  /* "plugin", "sub1", "sub2", "item1".."item8" or "null" */
    int property;
    std::string args;    /* decoded arguments, "|"-separated */
};

/* The state of the fake registry: fake handles are addresses inside these
 * arrays, never dereferenced by the entry function. */
char g_modules[4];
// The size 10 is repeated in item_name's loop and in the guard under ZEM_CONFIG_CREATE, so the
// three must change together. The expected list creates nine items.
char g_items[10];
// State of one run of the entry. The counters give the next free slot in g_modules and g_items,
// and item_types remembers the type each item was created with, because ZEM_CONFIG_VALUE needs it
// to pick the argument type.
struct Recorder {
    std::vector<Call> calls;
    long fail_at = 0;          /* 1-based call to refuse, 0 none */
    int n_subs = 0, n_items = 0;
    std::map<const void *, int> item_types;
} g_rec;

// Slot 0 of g_modules is the plugin itself; submodules take slots 1 to 3 in the order they are
// created.
module_t *plugin_module() { return reinterpret_cast<module_t *>(&g_modules[0]); }

std::string module_name(const module_t *p)
{
    const char *c = reinterpret_cast<const char *>(p);
    if (c == &g_modules[0])
        return "plugin";
    if (c == &g_modules[1])
        return "sub1";
    if (c == &g_modules[2])
        return "sub2";
    if (c == &g_modules[3])
        return "sub3";
    // A null handle gets its own name because the refusal test looks for it: it is what the entry
    // passes on after a creation that gave it nothing.
    return p == nullptr ? "null" : "unknown module";
}

std::string item_name(const module_config_t *p)
{
    const char *c = reinterpret_cast<const char *>(p);
    for (int i = 0; i < 10; i++)
        if (c == &g_items[i])
            return "item" + std::to_string(i + 1);
    return p == nullptr ? "null" : "unknown item";
}

// The quotes keep a null pointer apart from real text: null gives (null) bare, an empty string
// gives two quotes, and myth gives the word inside quotes.
std::string text(const char *psz) { return psz == nullptr ? "(null)" : "\"" + std::string(psz) + "\""; }

// A callback is recorded by comparing its address with the known functions, so a wrong one shows
// up by name, or as "unknown open", in the failure message. It is never called.
std::string open_name(int (*pf)(zem_object_t *))
{
    if (pf == nullptr)
        return "(null)";
    if (pf == InOpen)
        return "InOpen";
    if (pf == SDOpen)
        return "SDOpen";
    if (pf == zem_sd_probe_Open)
        return "zem_sd_probe_Open";
    if (pf == ChannelsOpen)
        return "ChannelsOpen";
    return "unknown open";
}

std::string close_name(void (*pf)(zem_object_t *))
{
    if (pf == nullptr)
        return "(null)";
    if (pf == InClose)
        return "InClose";
    if (pf == SDClose)
        return "SDClose";
    if (pf == ChannelsClose)
        return "ChannelsClose";
    return "unknown close";
}

// Prepares g_rec for one run. The item types must go as well: the next run hands out the same
// addresses again, and a stale entry would give an item the type it had before.
void reset(long fail_at)
{
    g_rec.calls.clear();
    g_rec.fail_at = fail_at;
    g_rec.n_subs = 0;
    g_rec.n_items = 0;
    g_rec.item_types.clear();
}

}  // namespace

/* The registration operation of this program: decodes and records. */
extern "C" int zem_plugin_set(module_t *p_module, module_config_t *p_config, int i_property, ...)
{
    Call call;
    call.property = i_property;
    // Properties below 4096 belong to a module and the others to an item, so only the matching
    // handle names the target.
    call.target = i_property < 4096 ? module_name(p_module) : item_name(p_config);
    // The handle that does not apply must be null. If it is not, the suffix makes the target, for
    // example "plugin with an item", differ from the expected "plugin", and the comparison fails.
    if (i_property < 4096 && p_config != nullptr)
        call.target += " with an item";
    if (i_property >= 4096 && p_module != nullptr)
        call.target += " with a module";
    // The call is not yet in the list, so its 1-based number is the size plus one. With fail_at 0
    // this never matches and nothing is refused.
    bool b_refuse = (long)g_rec.calls.size() + 1 == g_rec.fail_at;

    va_list ap;
    va_start(ap, i_property);
    switch (i_property) {
    case ZEM_SUBMODULE_CREATE: {
        module_t **pp = va_arg(ap, module_t **);
        // The pre-increment skips slot 0, the plugin, so the first submodule is g_modules[1]. A
        // refused creation leaves the caller's pointer as it was and uses up no slot.
        if (!b_refuse && pp != nullptr && g_rec.n_subs < 3)
            *pp = reinterpret_cast<module_t *>(&g_modules[++g_rec.n_subs]);
        call.args = pp != nullptr ? "out" : "(null)";
        break;
    }
    case ZEM_CONFIG_CREATE: {
        // The type and the out pointer are read in separate statements because va_arg must take
        // them in the order they were passed, and the operands of one expression have no fixed
        // order.
        int i_type = va_arg(ap, int);
        module_config_t **pp = va_arg(ap, module_config_t **);
        if (!b_refuse && pp != nullptr && g_rec.n_items < 10) {
            char *p = &g_items[g_rec.n_items++];
            *pp = reinterpret_cast<module_config_t *>(p);
            // Recorded by address, so that a later ZEM_CONFIG_VALUE on this handle finds its type.
            g_rec.item_types[p] = i_type;
        }
        call.args = std::to_string(i_type) + (pp != nullptr ? "|out" : "|(null)");
        break;
    }
    case ZEM_MODULE_SHORTCUT:
    case ZEM_MODULE_CAPABILITY:
    case ZEM_MODULE_NAME:
    case ZEM_MODULE_SHORTNAME:
    case ZEM_MODULE_DESCRIPTION:
        call.args = text(va_arg(ap, const char *));
        break;
    case ZEM_MODULE_SCORE:
        call.args = std::to_string(va_arg(ap, int));
        break;
    case ZEM_MODULE_CB_OPEN:
        call.args = open_name(va_arg(ap, int (*)(zem_object_t *)));
        break;
    case ZEM_MODULE_CB_CLOSE:
        call.args = close_name(va_arg(ap, void (*)(zem_object_t *)));
        break;
    case ZEM_CONFIG_NAME: {
        const char *psz = va_arg(ap, const char *);
        // Only the presence of the callback is recorded, not which function it is.
        void *pf = va_arg(ap, void *);
        call.args = text(psz) + (pf == nullptr ? "|(null)" : "|callback");
        break;
    }
    case ZEM_CONFIG_VALUE: {
        // The value is a string pointer or an int64_t depending on the item's type, and reading
        // the wrong one is undefined. After a refused creation the handle is null and has no type,
        // so the argument is left unread and "unknown item" is recorded.
        auto it = g_rec.item_types.find(p_config);
        if (it == g_rec.item_types.end())
            call.args = "unknown item";
        else if (it->second == CONFIG_ITEM_STRING)
            call.args = text(va_arg(ap, const char *));
        else
            call.args = std::to_string(va_arg(ap, int64_t));
        break;
    }
    case ZEM_CONFIG_DESC: {
        const char *psz_short = va_arg(ap, const char *);
        const char *psz_long = va_arg(ap, const char *);
        call.args = text(psz_short) + "|" + text(psz_long);
        break;
    }
    // These properties are recorded without reading any argument, so args stays empty, as the
    // expected list has it.
    case ZEM_CONFIG_ADVANCED:
    case ZEM_CONFIG_PERSISTENT:
    case ZEM_CONFIG_PRIVATE:
        break;
    default:
        // The argument types of any other property are not known here, so none is read; the text
        // matches no expected call.
        call.args = "unexpected property";
        break;
    }
    va_end(ap);
    // A refused call is recorded too, so a run that stops at call n leaves exactly n entries.
    g_rec.calls.push_back(call);
    return b_refuse ? ZEM_EGENERIC : 0;
}

namespace {

// One expected call. The first three strings and numbers are compared with a Call; examined says
// whether the entry must give up when this call is refused.
struct Want {
    bool examined;
    const char *target;
    int property;
    std::string args;
};

const std::string kCachingLong =
    "\"Caching value for MythTV streams. This value should be set in milliseconds.\"";
const std::string kUrlLong =
    "\"Enter the URL of myth backend starting with eg. myth://localhost/\"";

/* Every call of the entry function, in order. */
const std::vector<Want> &expected_calls()
{
    // Item numbers follow the order of creation, so inserting an item renumbers all those after
    // it. The type in a ZEM_CONFIG_CREATE row also decides how that item's value row reads: the
    // items of type 16 expect (null), which only the string branch can produce.
    static const std::vector<Want> calls = {
        {true, "plugin", ZEM_MODULE_NAME, "\"access_myth\""},
        {true, "plugin", ZEM_MODULE_SHORTNAME, "\"MythTV\""},
        {true, "plugin", ZEM_MODULE_DESCRIPTION, "\"MythTV ZEM Plugin\""},
        {true, "plugin", ZEM_MODULE_CAPABILITY, "\"access\""},
        {true, "plugin", ZEM_MODULE_SCORE, "0"},
        {false, "plugin", ZEM_CONFIG_CREATE, "6|out"},
        {false, "item1", ZEM_CONFIG_VALUE, "4"},
        {false, "plugin", ZEM_CONFIG_CREATE, "7|out"},
        {false, "item2", ZEM_CONFIG_VALUE, "402"},
        {false, "plugin", ZEM_CONFIG_CREATE, "64|out"},
        {false, "item3", ZEM_CONFIG_DESC, "\"Caching value in ms\"|" + kCachingLong},
        {false, "item3", ZEM_CONFIG_ADVANCED, ""},
        {false, "item3", ZEM_CONFIG_NAME, "\"myth-caching\"|(null)"},
        {false, "item3", ZEM_CONFIG_VALUE, "600"},
        {true, "plugin", ZEM_MODULE_SHORTCUT, "\"myth\""},
        {true, "plugin", ZEM_MODULE_SHORTCUT, "\"mythlivetv\""},
        {true, "plugin", ZEM_MODULE_CB_OPEN, "InOpen"},
        {true, "plugin", ZEM_MODULE_CB_CLOSE, "InClose"},
        {true, "plugin", ZEM_SUBMODULE_CREATE, "out"},
        {true, "sub1", ZEM_MODULE_SHORTNAME, "\"MythTV Library\""},
        {true, "sub1", ZEM_MODULE_DESCRIPTION, "\"MythTV Library\""},
        {false, "plugin", ZEM_CONFIG_CREATE, "6|out"},
        {false, "item4", ZEM_CONFIG_VALUE, "7"},
        {false, "plugin", ZEM_CONFIG_CREATE, "7|out"},
        {false, "item5", ZEM_CONFIG_VALUE, "702"},
        {false, "plugin", ZEM_CONFIG_CREATE, "16|out"},
        {false, "item6", ZEM_CONFIG_DESC, "\"MythTV Backend Server URL\"|" + kUrlLong},
        {false, "item6", ZEM_CONFIG_NAME, "\"mythbackend-url\"|(null)"},
        {false, "item6", ZEM_CONFIG_VALUE, "(null)"},
        {false, "item6", ZEM_CONFIG_PERSISTENT, ""},
        {false, "plugin", ZEM_CONFIG_CREATE, "64|out"},
        {false, "item7", ZEM_CONFIG_DESC, "\"Save the play position\"|\"When a recording's stream stops before its end, store where it stopped as the recording's bookmark (1), or leave the bookmark alone (0).\""},
        {false, "item7", ZEM_CONFIG_NAME, "\"myth-save-position\"|(null)"},
        {false, "item7", ZEM_CONFIG_VALUE, "0"},
        {false, "item7", ZEM_CONFIG_PERSISTENT, ""},
        {false, "plugin", ZEM_CONFIG_CREATE, "16|out"},
        {false, "item8", ZEM_CONFIG_DESC,
         "\"MythTV Services API user\"|\"The user the backend's Services API logs in, where the "
         "backend requires a login.\""},
        {false, "item8", ZEM_CONFIG_NAME, "\"myth-services-user\"|(null)"},
        {false, "item8", ZEM_CONFIG_VALUE, "(null)"},
        {false, "plugin", ZEM_CONFIG_CREATE, "16|out"},
        {false, "item9", ZEM_CONFIG_DESC,
         "\"MythTV Services API password\"|\"The password of that user.\""},
        {false, "item9", ZEM_CONFIG_NAME, "\"myth-services-password\"|(null)"},
        {false, "item9", ZEM_CONFIG_VALUE, "(null)"},
        {false, "item9", ZEM_CONFIG_PRIVATE, ""},
        {true, "sub1", ZEM_MODULE_CAPABILITY, "\"services_discovery\""},
        {true, "sub1", ZEM_MODULE_SCORE, "0"},
        {true, "sub1", ZEM_MODULE_CB_OPEN, "SDOpen"},
        {true, "sub1", ZEM_MODULE_CB_CLOSE, "SDClose"},
        {true, "plugin", ZEM_SUBMODULE_CREATE, "out"},
        {true, "sub2", ZEM_MODULE_CAPABILITY, "\"services probe\""},
        {true, "sub2", ZEM_MODULE_SCORE, "100"},
        {true, "sub2", ZEM_MODULE_CB_OPEN, "zem_sd_probe_Open"},
        {true, "sub2", ZEM_MODULE_CB_CLOSE, "(null)"},
        {true, "plugin", ZEM_SUBMODULE_CREATE, "out"},
        {true, "sub3", ZEM_MODULE_SHORTNAME, "\"MythTV Channels\""},
        {true, "sub3", ZEM_MODULE_DESCRIPTION, "\"MythTV Channels\""},
        {true, "sub3", ZEM_MODULE_CAPABILITY, "\"services_discovery\""},
        {true, "sub3", ZEM_MODULE_SCORE, "0"},
        {true, "sub3", ZEM_MODULE_CB_OPEN, "ChannelsOpen"},
        {true, "sub3", ZEM_MODULE_CB_CLOSE, "ChannelsClose"},
    };
    return calls;
}

std::string describe(size_t i, const Want &w)
{
    // The index is 0-based and the printed number 1-based, so it equals the fail_at that refuses
    // the same call.
    return "call " + std::to_string(i + 1) + " (" + w.target + ", property " +
           std::to_string(w.property) + ", " + w.args + ")";
}

}  // namespace

TEST(EntryCalls, EveryCallInOrderWithItsArguments)
{
    reset(0);
    EXPECT_EQ(zem_entry__1_1_0g(plugin_module()), 0);
    const std::vector<Want> &want = expected_calls();
    // Stops the test on a different count, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(g_rec.calls.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const Call &got = g_rec.calls[i];
        EXPECT_EQ(got.target, want[i].target) << describe(i, want[i]);
        EXPECT_EQ(got.property, want[i].property) << describe(i, want[i]);
        EXPECT_EQ(got.args, want[i].args) << describe(i, want[i]);
    }
}

/* A refused call ends the entry at once when it is examined; any other
 * refusal changes nothing but the item it concerns. */
TEST(EntryCalls, RefusalsEndTheEntryOnlyWhereExamined)
{
    const std::vector<Want> &want = expected_calls();
    for (size_t n = 1; n <= want.size(); n++) {
        const Want &w = want[n - 1];
        const std::string label = "refused " + describe(n - 1, w);
        // One fresh run for each refused call: n is the 1-based number given to fail_at, and
        // want[n - 1] is its row.
        reset((long)n);
        int i_ret = zem_entry__1_1_0g(plugin_module());
        if (w.examined) {
            EXPECT_EQ(i_ret, ZEM_EGENERIC) << label;
            // The refused call is itself in the recording, so a size of n means that nothing
            // followed it. Refusing call 15, the first shortcut, must leave 15 entries.
            EXPECT_EQ(g_rec.calls.size(), n) << label << ": calls made after it";
            continue;
        }
        EXPECT_EQ(i_ret, 0) << label;
        ASSERT_EQ(g_rec.calls.size(), want.size()) << label;
        /* The properties of an item whose creation was refused go to no item,
         * never to the item before it. */
        if (w.property == ZEM_CONFIG_CREATE) {
            // Index n is the call right after the refused one, and the loop ends at the next
            // module property. Refusing call 10, which creates item3, checks calls 11 to 14 and
            // stops at the shortcut in call 15. Later items are not compared by name, since they
            // take the unused slot and so shift down by one.
            for (size_t k = n; k < want.size() && want[k].property >= 4096; k++)
                EXPECT_EQ(g_rec.calls[k].target, "null") << label << ", then call " << k + 1;
        }
    }
}

TEST(EntryCalls, TextsAreStaticAndOneLine)
{
    const char *psz_copyright = zem_entry_copyright__1_1_0g();
    const char *psz_license = zem_entry_license__1_1_0g();
    // These must end the test on null, because strchr and strstr below need real strings.
    ASSERT_NE(psz_copyright, nullptr);
    ASSERT_NE(psz_license, nullptr);
    EXPECT_STREQ(psz_copyright, "Copyright (C) 2026 The ZEM MythTV plug-in developers");
    EXPECT_EQ(strchr(psz_copyright, '\n'), nullptr);
    EXPECT_NE(strstr(psz_license, "GNU Lesser General Public License"), nullptr);
    EXPECT_NE(strstr(psz_license, "version 2.1"), nullptr);
    EXPECT_NE(strstr(psz_license, "any later version"), nullptr);
    /* The same static texts on every call, with or without the entry. */
    EXPECT_EQ(zem_entry_copyright__1_1_0g(), psz_copyright);
    // EXPECT_EQ on two char pointers compares addresses, not text, so a copy built anew elsewhere
    // would fail even with the same words.
    EXPECT_EQ(zem_entry_license__1_1_0g(), psz_license);
}
