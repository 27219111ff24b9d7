/*
 * test_core_objects.cpp: objects and their references, variables inheriting
 * settings and parents, messages and their sinks, playlist items, input
 * control, discovery items and probes, percent-decoding, the URL split and
 * the title copies of the host headers, the clock, threads, and the
 * allocation fault counter with the test allocator.
 */
#include "core_test.h"
#include "zem_url.h"

#include <stdio.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

// Exercises the host core through its public calls and the zh_ helpers that set up state and read
// back what was recorded. Most tests are tables of rows run through one loop, with the row's name
// attached to a failure. Settings, verbosity, log file, message capture, clock and fault counter
// are set by calls that take no object, so they belong to the process; a test sets them before the
// action it checks. The thread bodies started through zem_clone are joined before final totals,
// returned values or shared results are checked. Objects and items are reference counted, so a
// creator's release may come before the last use through another holder.
class ObjectTest : public CoreTest {};

TEST_F(ObjectTest, FindWalksUpAndTakesAReference)
{
    input_thread_t *p_input = zh_input_new("myth://h/f");
    ASSERT_NE(p_input, nullptr);
    access_t *p_access = zh_access_new(p_input, "myth", "h/f");
    ASSERT_NE(p_access, nullptr);
    EXPECT_EQ(p_access->obj.i_object_kind, ZEM_OBJECT_ACCESS);
    EXPECT_EQ(p_access->obj.p_parent, (zem_object_t *)p_input);
    EXPECT_STREQ(p_access->psz_access, "myth");
    EXPECT_STREQ(p_access->psz_path, "h/f");

    // A null expect means the search must fail. The last two rows differ from the second only in
    // kind or direction: the same input that is found going up from the access is not found with
    // FIND_CHILD.
    struct row {
        const char *name;
        int kind;
        int mode;
        void *expect;
    } rows[] = {
        {"the object itself", ZEM_OBJECT_ACCESS, FIND_PARENT, p_access},
        {"its parent", ZEM_OBJECT_INPUT, FIND_PARENT, p_input},
        {"a kind not above it", ZEM_OBJECT_SERVICES_DISCOVERY, FIND_PARENT, nullptr},
        {"children are not searched", ZEM_OBJECT_INPUT, FIND_CHILD, nullptr},
    };
    for (const row &r : rows) {
        void *p_found = zem_object_find(p_access, r.kind, r.mode);
        EXPECT_EQ(p_found, r.expect) << r.name;
        // A successful find has added a reference, so it is dropped here. Skipping this would keep
        // the access and the input alive past the releases below.
        if (p_found != nullptr)
            zem_object_release((zem_object_t *)p_found);
    }

    /* the creator lets go of the input first: the access keeps it alive */
    zem_object_release(p_input);
    // p_input now serves only as an address to compare with. The lookup returns a fresh reference,
    // and the item is read through that one.
    input_thread_t *p_again = (input_thread_t *)zem_object_find(p_access, ZEM_OBJECT_INPUT, FIND_PARENT);
    ASSERT_EQ(p_again, p_input);
    EXPECT_EQ(zh_item_view_of(input_GetItem(p_again)).uri, "myth://h/f");
    zem_object_release(p_again);
    zem_object_release(p_access);  /* frees both; the leak checker sees the rest */

    // Both a missing parent and a missing path are accepted. The path stays null instead of
    // becoming an empty string, and a search upwards from an object without a parent ends in null.
    access_t *p_orphan = zh_access_new(nullptr, "myth", nullptr);
    ASSERT_NE(p_orphan, nullptr);
    EXPECT_EQ(p_orphan->psz_path, nullptr);
    EXPECT_EQ(zem_object_find(p_orphan, ZEM_OBJECT_INPUT, FIND_PARENT), nullptr);
    zem_object_release(p_orphan);
}

// An inheriting variable takes its first value from a setting of its own type, then from the
// parent's variable of that type, then falls back to 0 or an empty string. A source of the wrong
// type is passed over, not converted: with the setting "text" and a parent integer 9, an integer
// variable reads 9.
TEST_F(ObjectTest, VariablesInheritSettingsThenParents)
{
    const int INT_INH = ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT;
    const int STR_INH = ZEM_VAR_STRING | ZEM_VAR_DOINHERIT;
    struct row {
        const char *name;
        const char *setting_str;   /* set as a string setting when not null */
        // A separate flag, so that a setting of 0 can be told from no setting at all.
        bool has_int_setting;
        int64_t setting_int;
        int parent_type;           /* 0: the parent has no such variable */
        int64_t parent_int;
        const char *parent_str;
        int create_type;
        bool expect_found;         /* var_GetChecked with the base type succeeds */
        // Compared only when the base type is integer; the string rows carry a 0 here that is not
        // checked.
        int64_t expect_int;
        const char *expect_str;
    } rows[] = {
        {"integer setting", nullptr, true, 600, 0, 0, nullptr, INT_INH, true, 600, nullptr},
        {"string setting", "myth://b/", false, 0, 0, 0, nullptr, STR_INH, true, 0, "myth://b/"},
        {"setting wins over the parent", nullptr, true, 5, ZEM_VAR_INTEGER, 9, nullptr, INT_INH,
         true, 5, nullptr},
        {"no setting: the parent's value", nullptr, false, 0, ZEM_VAR_INTEGER, 9, nullptr, INT_INH,
         true, 9, nullptr},
        {"setting of another type: the parent's", "text", false, 0, ZEM_VAR_INTEGER, 9, nullptr,
         INT_INH, true, 9, nullptr},
        {"parent of another type: default", nullptr, false, 0, ZEM_VAR_STRING, 0, "p", INT_INH,
         true, 0, nullptr},
        {"parent string", nullptr, false, 0, ZEM_VAR_STRING, 0, "from parent", STR_INH, true, 0,
         "from parent"},
        {"without the inherit flag the setting is ignored", nullptr, true, 600, 0, 0, nullptr,
         ZEM_VAR_INTEGER, true, 0, nullptr},
        {"nothing anywhere: empty string", nullptr, false, 0, 0, 0, nullptr, STR_INH, true, 0, ""},
    };
    for (const row &r : rows) {
        // Rows share the setting name "v", so the previous row's value must go first. Without this
        // the fourth row would find the 5 set by the third and not reach the parent's 9.
        zh_settings_clear();
        if (r.setting_str != nullptr)
            zh_setting_set_string("v", r.setting_str);
        if (r.has_int_setting)
            zh_setting_set_int("v", r.setting_int);
        input_thread_t *p_input = zh_input_new("x://y");
        if (r.parent_type == ZEM_VAR_INTEGER) {
            zem_value_t val;
            val.i_int = r.parent_int;
            // The parent's variable has to exist before var_Create runs on the child, because
            // creation is when the inherited value is looked up.
            ASSERT_EQ(var_SetChecked(p_input, "v", ZEM_VAR_INTEGER, val), 0) << r.name;
        } else if (r.parent_type == ZEM_VAR_STRING) {
            zem_value_t val;
            val.psz_string = const_cast<char *>(r.parent_str);
            ASSERT_EQ(var_SetChecked(p_input, "v", ZEM_VAR_STRING, val), 0) << r.name;
        }
        access_t *p_access = zh_access_new(p_input, "x", "y");
        EXPECT_EQ(var_Create(p_access, "v", r.create_type), 0) << r.name;
        // Strips the inherit flag, leaving the plain type that var_GetChecked is asked for and
        // that the comparisons below expect.
        int base = r.create_type & ZEM_VAR_TYPE;
        zem_value_t val;
        // Starts as null so that a string read which reports success without storing a pointer is
        // caught by the assertion below.
        val.psz_string = nullptr;
        int rc = var_GetChecked(p_access, "v", base, &val);
        EXPECT_EQ(rc == 0, r.expect_found) << r.name;
        if (rc == 0 && base == ZEM_VAR_INTEGER) {
            EXPECT_EQ(val.i_int, r.expect_int) << r.name;
        }
        if (rc == 0 && base == ZEM_VAR_STRING) {
            ASSERT_NE(val.psz_string, nullptr) << r.name;
            EXPECT_STREQ(val.psz_string, r.expect_str) << r.name;
            // The string handed back belongs to the caller, who must free it.
            free(val.psz_string);
        }
        /* the other type never reads */
        int other = base == ZEM_VAR_INTEGER ? ZEM_VAR_STRING : ZEM_VAR_INTEGER;
        zem_value_t dummy;
        dummy.psz_string = nullptr;
        EXPECT_NE(var_GetChecked(p_access, "v", other, &dummy), 0) << r.name;
        zem_object_release(p_access);
        zem_object_release(p_input);
    }
}

// Writing into a returned string must not reach the variable: after the first copy is turned into
// "Xirst", a second read still gives "first". Inheritance happens once, at creation, so later
// changes to the setting have no effect on the variable.
TEST_F(ObjectTest, VariableReadsAreCopiesAndCreationKeepsValues)
{
    services_discovery_t *p_sd = zh_sd_new("sd");
    zh_setting_set_string("url", "first");
    ASSERT_EQ(var_Create(p_sd, "url", ZEM_VAR_STRING | ZEM_VAR_DOINHERIT), 0);
    char *psz = var_GetNonEmptyString(p_sd, "url");
    ASSERT_NE(psz, nullptr);
    psz[0] = 'X';
    free(psz);
    psz = var_GetNonEmptyString(p_sd, "url");
    EXPECT_STREQ(psz, "first");
    free(psz);
    /* a later setting does not reach an existing variable, nor a repeated create */
    zh_setting_set_string("url", "second");
    ASSERT_EQ(var_Create(p_sd, "url", ZEM_VAR_STRING | ZEM_VAR_DOINHERIT), 0);
    psz = var_GetNonEmptyString(p_sd, "url");
    EXPECT_STREQ(psz, "first");
    free(psz);
    // A name that was not created reads as null or 0, which the caller cannot tell from an empty
    // string or a stored 0. var_GetChecked is the call that reports the difference through its
    // result.
    EXPECT_EQ(var_GetNonEmptyString(p_sd, "missing"), nullptr);
    EXPECT_EQ(var_GetInteger(p_sd, "missing"), 0);
    // The variable exists here and holds an empty string, yet the non-empty getter returns null,
    // so callers need only one test for "nothing usable".
    zh_setting_set_string("empty", "");
    var_Create(p_sd, "empty", ZEM_VAR_STRING | ZEM_VAR_DOINHERIT);
    EXPECT_EQ(var_GetNonEmptyString(p_sd, "empty"), nullptr);
    zh_setting_unset("url");
    zem_value_t val;
    EXPECT_NE(var_GetChecked(p_sd, nullptr, ZEM_VAR_STRING, &val), 0);
    EXPECT_NE(var_Create(p_sd, "bad type", 0x0077), 0);
    zem_object_release(p_sd);
}

/* Redirects stderr into a file for the life of the object. */
struct stderr_capture {
    // Duplicate of the original descriptor 2, kept so that finish() can put it back.
    int saved;
    std::string path;
    explicit stderr_capture(const std::string &p) : path(p)
    {
        // Pushes out text buffered earlier while descriptor 2 still leads to the old destination;
        // otherwise it would end up in the capture file.
        fflush(stderr);
        saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        // Descriptor 2 now refers to the file by itself, so the first descriptor is no longer
        // needed.
        close(fd);
    }
    // Ends the redirection and returns what was written. It must be called once for each capture,
    // since nothing else in the type restores stderr; output after it goes to the original
    // destination again.
    std::string finish()
    {
        // Flushed before the descriptor is switched back, so that the last buffered text still
        // lands in the file.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        unlink(path.c_str());
        return ss.str();
    }
};

// The process id keeps test processes running side by side apart. Within one process the same tag
// gives the same path, so files in use at the same time need different tags, as "log" and "quiet"
// do below.
std::string temp_path(const char *tag)
{
    return std::string("/tmp/zemcore_test_") + tag + "_" + std::to_string(getpid());
}

// Sends one message at each of four levels, with no object attached. The order is information,
// error, warning, debug; the expected texts and the index used on captured messages rely on it.
void emit_all_levels()
{
    msg_Generic((zem_object_t *)nullptr, ZEM_MSG_INFO, "mod", "i %d", 1);
    msg_Generic((zem_object_t *)nullptr, ZEM_MSG_ERR, "mod", "e %s", "two");
    msg_Generic((zem_object_t *)nullptr, ZEM_MSG_WARN, "mod", "w");
    msg_Generic((zem_object_t *)nullptr, ZEM_MSG_DBG, "mod", "d");
}

TEST_F(ObjectTest, MessagesGoToTheSinksTheVerbosityAllows)
{
    struct row {
        const char *name;
        int verbosity;
        const char *expect;
    } rows[] = {
        {"default: errors and warnings", 0, "mod error: e two\nmod warning: w\n"},
        {"-v adds information", 1, "mod info: i 1\nmod error: e two\nmod warning: w\n"},
        {"-vv adds debug", 2, "mod info: i 1\nmod error: e two\nmod warning: w\nmod debug: d\n"},
    };
    // Verbosity is set before the redirection starts and the four messages are sent inside it. At
    // 0 only the error and warning lines come out, at 1 the information line joins them in front,
    // at 2 the debug line follows at the end.
    for (const row &r : rows) {
        zh_set_verbosity(r.verbosity);
        stderr_capture cap(temp_path("stderr"));
        emit_all_levels();
        EXPECT_EQ(cap.finish(), r.expect) << r.name;
    }

    /* the log file has every level whatever the verbosity; capture keeps them */
    zh_set_verbosity(0);
    std::string log = temp_path("log");
    ASSERT_EQ(zh_set_log_file(log.c_str()), 0);
    // Turned on only after the loop, so the capture holds the four messages of the next
    // emit_all_levels() and not those of the table rows.
    zh_messages_capture(true);
    // Keeps the error and warning lines that verbosity 0 lets through out of the test run's own
    // output; the returned text is not needed.
    stderr_capture quiet(temp_path("quiet"));
    emit_all_levels();
    quiet.finish();
    // The log is detached before it is read back and unlinked, so no later message goes to it.
    zh_set_log_file(nullptr);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(log.c_str());
    EXPECT_EQ(ss.str(), "mod info: i 1\nmod error: e two\nmod warning: w\nmod debug: d\n");
    std::vector<zh_message> msgs = zh_messages();
    ASSERT_EQ(msgs.size(), 4u);
    // Index 1 is the error message, the second one sent. The captured text is the formatted "e
    // two" without the "mod error: " prefix that the printed line has; module and level are
    // separate fields.
    EXPECT_EQ(msgs[1].module, "mod");
    EXPECT_EQ(msgs[1].level, ZEM_MSG_ERR);
    EXPECT_EQ(msgs[1].text, "e two");
    zh_messages_clear();
    EXPECT_TRUE(zh_messages().empty());
    // The directory does not exist, so the file cannot be created and the call reports -1.
    EXPECT_EQ(zh_set_log_file("/nonexistent-dir/x/log"), -1);
}

/* A module's text may carry what a backend sent: on stderr and in the log
 * file every control character is made visible; the capture keeps the text
 * as it was logged. */
TEST_F(CoreTest, PrintedMessagesShowNoControlCharacter)
{
    zem_object_t *obj = ZEM_OBJECT(zh_input_new("x://"));
    ASSERT_NE(obj, nullptr);
    // Holds an escape, a bell, the two-byte UTF-8 form of the control character U+009B, the
    // three-byte line separator U+2028 and a newline. The literal is split before "2J" because a
    // hexadecimal escape takes as many digits as follow, and the 2 would otherwise become part of
    // it.
    const std::string hostile = "title\x1b]0;owned\x07 \xc2\x9b""2J line\xe2\x80\xa8two\nthree";
    zh_set_verbosity(0);
    std::string log = temp_path("log");
    ASSERT_EQ(zh_set_log_file(log.c_str()), 0);
    zh_messages_capture(true);
    stderr_capture cap(temp_path("stderr"));
    msg_Generic(obj, ZEM_MSG_ERR, "mod", "server is %s", hostile.c_str());
    std::string err = cap.finish();
    zh_set_log_file(nullptr);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(log.c_str());
    // One question mark stands for one character, not one byte: the two bytes of U+009B and the
    // three of U+2028 each give a single mark. The newline inside the text is replaced too, so the
    // only real one is the line's own ending and a message cannot pass for two lines.
    const std::string shown = "mod error: server is title?]0;owned? ?2J line?two?three\n";
    EXPECT_EQ(err, shown);
    EXPECT_EQ(ss.str(), shown);
    std::vector<zh_message> msgs = zh_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text, "server is " + hostile);
    zem_object_release(obj);
}

/* Held lines are what stderr would have shown, kept for a failure to tell;
 * past the limit they are counted. */
TEST_F(ObjectTest, HeldMessagesWaitInsteadOfReachingStderr)
{
    // Held lines pass the same verbosity filter as stderr and keep the module and level prefix,
    // but have no newline at the end.
    struct row {
        const char *name;
        int verbosity;
        std::vector<std::string> held;
    } rows[] = {
        {"default", 0, {"mod error: e two", "mod warning: w"}},
        {"-vv", 2, {"mod info: i 1", "mod error: e two", "mod warning: w", "mod debug: d"}},
    };
    for (const row &r : rows) {
        zh_set_verbosity(r.verbosity);
        zh_messages_hold(true);
        stderr_capture cap(temp_path("stderr"));
        emit_all_levels();
        EXPECT_EQ(cap.finish(), "") << r.name;
        // Hands over the held lines and empties the store, so the next row starts from nothing and
        // a second take finds no lines.
        zh_held_lines held = zh_messages_take_held();
        EXPECT_EQ(held.lines, r.held) << r.name;
        EXPECT_EQ(held.i_dropped, 0) << r.name;
        EXPECT_TRUE(zh_messages_take_held().lines.empty()) << r.name << ": taking empties";
    }
    zh_set_verbosity(0);
    // Holding is still on from the loop. The first ZH_HELD_MAX errors are kept and the last five
    // only counted, so "e 0" is still at the front: the oldest lines survive, not the newest.
    for (int i = 0; i < ZH_HELD_MAX + 5; i++)
        msg_Generic((zem_object_t *)nullptr, ZEM_MSG_ERR, "mod", "e %d", i);
    zh_held_lines held = zh_messages_take_held();
    ASSERT_EQ(held.lines.size(), (size_t)ZH_HELD_MAX);
    EXPECT_EQ(held.lines.front(), "mod error: e 0");
    EXPECT_EQ(held.i_dropped, 5);

    // With holding off, messages go straight to stderr again and nothing is added to the store.
    zh_messages_hold(false);
    stderr_capture cap(temp_path("stderr"));
    msg_Generic((zem_object_t *)nullptr, ZEM_MSG_ERR, "mod", "now");
    EXPECT_EQ(cap.finish(), "mod error: now\n");
    EXPECT_TRUE(zh_messages_take_held().lines.empty());
}

// The thread number travels inside the pointer value itself, so no storage has to outlive the
// call. Each thread repeats its own letter 3000 times, for example 'c' for number 2, so a piece of
// another thread's line shows up as a wrong letter.
void *log_body(void *p)
{
    int id = (int)(intptr_t)p;
    std::string long_text(3000, (char)('a' + id));
    for (int i = 0; i < 200; i++)
        msg_Generic((zem_object_t *)nullptr, ZEM_MSG_DBG, "t", "%d %s", id, long_text.c_str());
    return nullptr;
}

TEST_F(ObjectTest, LinesFromManyThreadsNeverInterleave)
{
    std::string log = temp_path("threads");
    ASSERT_EQ(zh_set_log_file(log.c_str()), 0);
    zem_thread_t th[4];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(zem_clone(&th[i], log_body, (void *)(intptr_t)i, 0), 0);
    // All writers must be finished before the log is detached and counted.
    for (int i = 0; i < 4; i++)
        zem_join(th[i], nullptr);
    zh_set_log_file(nullptr);
    std::ifstream in(log);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        // Guards the index below. The prefix "t debug: " is nine characters long, so the thread
        // number is at index 9, followed by a space and the letters.
        ASSERT_GE(line.size(), 12u);
        int id = line[9] - '0';
        // The number read from the line rebuilds the whole expected line, so a missing, extra or
        // foreign character anywhere in it fails. Lines of different threads may come in any
        // order.
        ASSERT_EQ(line, "t debug: " + std::to_string(id) + " " + std::string(3000, (char)('a' + id)))
            << "line " << lines;
    }
    unlink(log.c_str());
    // Four threads with 200 messages each; a smaller count means lost lines.
    EXPECT_EQ(lines, 800);
}

TEST_F(ObjectTest, ItemsCopyTextsAndKeepMetaInOrder)
{
    // Writable arrays, so the test can change them after the call and show that the item kept its
    // own copies.
    char uri[] = "myth://host/1.mpg";
    char name[] = "Title: Sub";
    input_item_t *p_item = input_item_NewWithType((zem_object_t *)nullptr, uri, name, 0, nullptr,
                                                  0, -1, ITEM_TYPE_FILE);
    ASSERT_NE(p_item, nullptr);
    uri[0] = 'X';
    name[0] = 'X';
    char desc[] = "about";
    input_item_SetDescription(p_item, desc);
    desc[0] = 'X';
    input_item_SetGenre(p_item, "news");
    input_item_SetAlbum(p_item, "Title");
    input_item_SetGenre(p_item, "drama");  /* replaces, keeps its place */
    // Larger than a signed 32-bit integer can hold (2147483647), so the duration must be kept in
    // 64 bits.
    input_item_SetDuration(p_item, 3600000000LL);
    // A meta type out of range is dropped without an entry, which is why the expected list has
    // only three.
    input_item_SetMeta(p_item, (zem_meta_type_t)99, "ignored");
    zh_item_view view = zh_item_view_of(p_item);
    EXPECT_EQ(view.uri, "myth://host/1.mpg");
    EXPECT_EQ(view.name, "Title: Sub");
    EXPECT_EQ(view.type, ITEM_TYPE_FILE);
    EXPECT_EQ(view.duration, 3600000000LL);
    // Order of first setting, not of last change: the genre stays second although "drama" was set
    // after the album.
    std::vector<std::pair<int, std::string>> expect = {
        {zem_meta_Description, "about"}, {zem_meta_Genre, "drama"}, {zem_meta_Album, "Title"}};
    EXPECT_EQ(view.meta, expect);
    // Starts as true so that the expected false must have been written by the call. The flag tells
    // an unset entry from one holding an empty text, as both return "".
    bool b_set = true;
    EXPECT_EQ(zh_item_meta(p_item, zem_meta_ArtworkURL, &b_set), "");
    EXPECT_FALSE(b_set);
    EXPECT_EQ(zh_item_meta(p_item, zem_meta_Genre, &b_set), "drama");
    EXPECT_TRUE(b_set);

    /* the discovery holds its own reference */
    services_discovery_t *p_sd = zh_sd_new("sd");
    services_discovery_AddItem(p_sd, p_item, nullptr);
    // Drops the creator's reference; the item read back below is alive only through the discovery.
    zem_release(p_item);
    std::vector<zh_item_view> items = zh_sd_items(p_sd);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "Title: Sub");
    zem_object_release(p_sd);

    // With a null name the item takes its URI as its name.
    input_item_t *p_unnamed = input_item_NewWithType((zem_object_t *)nullptr, "a://b", nullptr, 0,
                                                     nullptr, 0, -1, ITEM_TYPE_NET);
    EXPECT_EQ(zh_item_view_of(p_unnamed).name, "a://b");
    zem_release(p_unnamed);
}

/* An item's information entries: formatted, in the order added, one per
 * category and name (a later one replaces it in place); a null text is
 * refused. The folder a discovery adds an item in goes with the item, and
 * an item added without one has none. */
TEST_F(ObjectTest, ItemInformationAndFolder)
{
    input_item_t *p_item = input_item_NewWithType((zem_object_t *)nullptr, "a://1", "one", 0,
                                                  nullptr, 0, -1, ITEM_TYPE_FILE);
    ASSERT_NE(p_item, nullptr);
    char group[] = "Kids";
    EXPECT_EQ(input_item_AddInfo(p_item, "Rec", "Group", "%s", group), 0);
    group[0] = 'X';
    EXPECT_EQ(input_item_AddInfo(p_item, "Rec", "Flags", "%s, %s", "watched", "repeat"), 0);
    EXPECT_EQ(input_item_AddInfo(p_item, "Other", "Group", "%d", 7), 0);
    // Replaces "Kids" at index 0. The entry with the same name under "Other" is untouched, because
    // category and name together form the key.
    EXPECT_EQ(input_item_AddInfo(p_item, "Rec", "Group", "%s", "Default"), 0);
    // An empty value is valid and gets an entry, unlike a null category, name or format. The four
    // refused calls that follow add nothing, so the size stays at four.
    EXPECT_EQ(input_item_AddInfo(p_item, "Rec", "Empty", "%s", ""), 0);
    EXPECT_EQ(input_item_AddInfo(p_item, nullptr, "n", "%s", "v"), ZEM_EGENERIC);
    EXPECT_EQ(input_item_AddInfo(p_item, "c", nullptr, "%s", "v"), ZEM_EGENERIC);
    EXPECT_EQ(input_item_AddInfo(p_item, "c", "n", nullptr), ZEM_EGENERIC);
    EXPECT_EQ(input_item_AddInfo(nullptr, "c", "n", "%s", "v"), ZEM_EGENERIC);
    zh_item_view view = zh_item_view_of(p_item);
    const std::vector<std::vector<std::string>> want = {
        {"Rec", "Group", "Default"}, {"Rec", "Flags", "watched, repeat"},
        {"Other", "Group", "7"},     {"Rec", "Empty", ""}};
    ASSERT_EQ(view.infos.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(view.infos[i].category, want[i][0]) << i;
        EXPECT_EQ(view.infos[i].name, want[i][1]) << i;
        EXPECT_EQ(view.infos[i].value, want[i][2]) << i;
    }
    EXPECT_FALSE(view.b_category);

    input_item_t *p_top = input_item_NewWithType((zem_object_t *)nullptr, "a://2", "two", 0,
                                                 nullptr, 0, -1, ITEM_TYPE_FILE);
    services_discovery_t *p_sd = zh_sd_new("sd");
    char folder[] = "Evening News";
    services_discovery_AddItem(p_sd, p_item, folder);
    folder[0] = 'X';
    services_discovery_AddItem(p_sd, p_top, nullptr);
    zem_release(p_item);
    zem_release(p_top);
    std::vector<zh_item_view> items = zh_sd_items(p_sd);
    ASSERT_EQ(items.size(), 2u);
    // b_category says whether a folder was given. The category text alone is "" for an item
    // without one, so it cannot answer that.
    EXPECT_TRUE(items[0].b_category);
    EXPECT_EQ(items[0].category, "Evening News");
    EXPECT_EQ(items[0].infos.size(), want.size());
    EXPECT_FALSE(items[1].b_category);
    EXPECT_EQ(items[1].category, "");
    zem_object_release(p_sd);
}

// Argument of one worker. The discovery pointer is borrowed, not referenced, and the struct lives
// in the test's own array, so the test must join the workers before either goes away.
struct sd_writer {
    services_discovery_t *p_sd;
    int id;
};

// Adds 200 items to the shared discovery, named by worker and step, such as "w2/17". The input is
// the worker's own, so variables and input control run in parallel on separate objects while the
// discovery and the message capture are shared.
void *add_items_body(void *p)
{
    sd_writer *w = static_cast<sd_writer *>(p);
    input_thread_t *p_input = zh_input_new("x://own");
    for (int i = 0; i < 200; i++) {
        std::string uri = "w" + std::to_string(w->id) + "/" + std::to_string(i);
        input_item_t *p_item = input_item_NewWithType(w->p_sd, uri.c_str(), nullptr, 0, nullptr, 0,
                                                      -1, ITEM_TYPE_FILE);
        input_item_SetGenre(p_item, "g");
        services_discovery_AddItem(w->p_sd, p_item, nullptr);
        // The discovery has taken its own reference in the add, so the worker can let go at once,
        // even while other threads read the list.
        zem_release(p_item);
        zem_value_t val;
        val.i_int = i;
        var_SetChecked(p_input, "n", ZEM_VAR_INTEGER, val);
        input_Control(p_input, INPUT_ADD_INFO, "c", "n", "%d", i);
        msg_Generic(w->p_sd, ZEM_MSG_DBG, "w", "%d", i);
    }
    zem_object_release(p_input);
    return nullptr;
}

TEST_F(ObjectTest, ManyThreadsShareOneDiscovery)
{
    // Must be on before the first worker starts, or early messages would be missing from the count
    // at the end.
    zh_messages_capture(true);
    services_discovery_t *p_sd = zh_sd_new("shared");
    sd_writer writers[4];
    zem_thread_t th[4];
    for (int i = 0; i < 4; i++) {
        writers[i] = sd_writer{p_sd, i};
        ASSERT_EQ(zem_clone(&th[i], add_items_body, &writers[i], 0), 0);
    }
    /* the host thread reads while the workers add */
    size_t seen = 0;
    for (int i = 0; i < 50; i++) {
        size_t now = zh_sd_items(p_sd).size();
        // Items are only added during the run, so a later snapshot can never be smaller. No
        // minimum is asked for, since the workers may not have added anything yet.
        EXPECT_GE(now, seen);
        seen = now;
    }
    for (int i = 0; i < 4; i++)
        zem_join(th[i], nullptr);
    std::vector<zh_item_view> items = zh_sd_items(p_sd);
    ASSERT_EQ(items.size(), 800u);
    /* each worker's items stay in its own order */
    int next[4] = {0, 0, 0, 0};
    // The digit after 'w' names the worker, and next[] holds the step expected from it. Items of
    // different workers may mix freely, but "w1/5" must come after "w1/4" and before "w1/6".
    for (const zh_item_view &item : items) {
        int id = item.uri[1] - '0';
        ASSERT_EQ(item.uri, "w" + std::to_string(id) + "/" + std::to_string(next[id]));
        next[id]++;
    }
    EXPECT_EQ(zh_messages().size(), 800u);
    zem_object_release(p_sd);
}

// The input keeps a record of each accepted call in order, so a second "Title" is a fourth entry.
// This differs from input_item_AddInfo, where the same category and name replace the earlier
// value.
TEST_F(ObjectTest, InputControlRecordsWhatModulesTell)
{
    input_thread_t *p_input = zh_input_new("myth://h/r.mpg");
    EXPECT_EQ(input_Control(p_input, INPUT_ADD_INFO, "MythTV", "Title", "%s", "News"), 0);
    EXPECT_EQ(input_Control(p_input, INPUT_ADD_INFO, "MythTV", "Channel", "%d (%s)", 1021, "BBC"), 0);
    // The cast makes the argument match %lld in a variadic call, where no conversion takes place;
    // the value does not fit in 32 bits.
    EXPECT_EQ(input_Control(p_input, INPUT_ADD_INFO, "MythTV", "Size", "%lld bytes",
                            (long long)5000000000LL),
              0);
    EXPECT_EQ(input_Control(p_input, INPUT_ADD_INFO, "MythTV", "Title", "%s", "again"), 0);
    EXPECT_NE(input_Control(p_input, INPUT_ADD_INFO, "MythTV", (const char *)nullptr, "%s", "x"), 0);
    std::vector<zh_info_entry> infos = zh_input_infos(p_input);
    ASSERT_EQ(infos.size(), 4u);
    struct {
        const char *name, *value;
    } expect[] = {{"Title", "News"}, {"Channel", "1021 (BBC)"}, {"Size", "5000000000 bytes"},
                  {"Title", "again"}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(infos[i].category, "MythTV") << i;
        EXPECT_EQ(infos[i].name, expect[i].name) << i;
        EXPECT_EQ(infos[i].value, expect[i].value) << i;
    }

    char name[] = "News: Evening";
    EXPECT_EQ(input_Control(p_input, INPUT_SET_NAME, name), 0);
    name[0] = 'X';
    EXPECT_EQ(zh_item_view_of(input_GetItem(p_input)).name, "News: Evening");
    EXPECT_EQ(zh_input_item(p_input), input_GetItem(p_input));

    EXPECT_EQ(input_Control(p_input, INPUT_SET_POSITION, 0.25), 0);
    EXPECT_EQ(input_Control(p_input, INPUT_SET_POSITION, 0.5), 0);
    // Taking returns the positions in the order they were set and empties the record. The current
    // position is kept apart from it, so INPUT_GET_POSITION still answers 0.5 afterwards.
    EXPECT_EQ(zh_input_take_positions(p_input), (std::vector<double>{0.25, 0.5}));
    EXPECT_TRUE(zh_input_take_positions(p_input).empty());
    // Outside the values set above, so a query that succeeds without writing would be noticed.
    double f_pos = -1;
    EXPECT_EQ(input_Control(p_input, INPUT_GET_POSITION, &f_pos), 0);
    EXPECT_EQ(f_pos, 0.5);
    EXPECT_NE(input_Control(p_input, 12345), 0);
    EXPECT_NE(input_Control(nullptr, INPUT_SET_NAME, "x"), 0);
    zem_object_release(p_input);
}

TEST_F(ObjectTest, ProbeRecordsAnnouncements)
{
    zem_object_t *p_probe = zh_probe_new();
    EXPECT_EQ(zem_sd_probe_Add(p_probe, "lib{longname=\"L\"}", "L", SD_CAT_LAN), 0);
    // A null name is refused and leaves no entry, hence the single one below.
    EXPECT_NE(zem_sd_probe_Add(p_probe, nullptr, "L", SD_CAT_LAN), 0);
    std::vector<zh_probe_entry> entries = zh_probe_entries(p_probe);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "lib{longname=\"L\"}");
    EXPECT_EQ(entries[0].longname, "L");
    EXPECT_EQ(entries[0].category, SD_CAT_LAN);
    /* only probe objects take announcements */
    services_discovery_t *p_sd = zh_sd_new("x");
    EXPECT_NE(zem_sd_probe_Add(p_sd, "a", "b", 1), 0);
    zem_object_release(p_sd);
    zem_object_release(p_probe);
}

// Decoding is a single pass: "%2541" becomes "%41" and is not decoded again to "A". A percent sign
// without two valid hexadecimal digits after it is copied as it stands.
TEST_F(ObjectTest, PercentDecodingInPlace)
{
    struct row {
        const char *name, *in, *out;
    } rows[] = {
        {"plain", "abc", "abc"},
        {"space", "a%20b", "a b"},
        {"upper and lower hex", "%4a%4B", "JK"},
        {"invalid digits stay", "%zz%4", "%zz%4"},
        {"lone percent at the end", "100%", "100%"},
        {"percent escape of a percent", "%2541", "%41"},
        {"plus is not a space", "a+b", "a+b"},
        {"empty", "", ""},
    };
    for (const row &r : rows) {
        // The decoder writes into its argument and returns the same pointer, so the literal is
        // copied first. The text may become shorter while the string object keeps its old size, so
        // the comparison below stops at the terminator.
        std::string buf = r.in;
        EXPECT_EQ(decode_URI(&buf[0]), &buf[0]) << r.name;
        EXPECT_STREQ(buf.c_str(), r.out) << r.name;
    }
    EXPECT_EQ(decode_URI(nullptr), nullptr);
    const char *psz = "Caching value in ms";
    // The very same pointer comes back: the text is neither translated nor copied.
    EXPECT_EQ(zem_gettext(psz), psz);
}

TEST_F(ObjectTest, UrlSplitLeavesTheRecordAsDescribed)
{
    struct row {
        const char *name, *url;
        const char *protocol, *user, *password, *host;
        int port;
        const char *path;
    } rows[] = {
        {"host and path", "myth://backend/1001_2010.mpg", "myth", nullptr, nullptr, "backend", 0,
         "/1001_2010.mpg"},
        {"port", "myth://10.0.0.5:6544/a/b", "myth", nullptr, nullptr, "10.0.0.5", 6544, "/a/b"},
        {"login decoded", "myth://us%20er:p%3Ass@h/x", "myth", "us er", "p:ss", "h", 0, "/x"},
        {"the last at sign ends the login", "myth://u@x:p@ss@h:2/a@b", "myth", "u@x", "p@ss", "h", 2,
         "/a@b"},
        {"bracketed IPv6 keeps its brackets", "myth://[::1]:6543/r.mpg", "myth", nullptr, nullptr,
         "[::1]", 6543, "/r.mpg"},
        {"no scheme, leading slashes skipped", "//h:1/p", nullptr, nullptr, nullptr, "h", 1, "/p"},
        {"no path", "myth://h", "myth", nullptr, nullptr, "h", 0, nullptr},
        {"empty host", "myth:///p", "myth", nullptr, nullptr, nullptr, 0, "/p"},
    };
    for (const row &r : rows) {
        zem_url_t url;
        zem_UrlParse(&url, r.url, 0);
        auto same = [](const char *a, const char *b) {
            return (a == nullptr && b == nullptr) ||
                   (a != nullptr && b != nullptr && strcmp(a, b) == 0);
        };
        EXPECT_TRUE(same(url.psz_protocol, r.protocol)) << r.name;
        EXPECT_TRUE(same(url.psz_username, r.user)) << r.name;
        EXPECT_TRUE(same(url.psz_password, r.password)) << r.name;
        EXPECT_TRUE(same(url.psz_host, r.host)) << r.name << ": " << (url.psz_host ? url.psz_host : "(null)");
        EXPECT_EQ(url.i_port, r.port) << r.name;
        EXPECT_TRUE(same(url.psz_path, r.path)) << r.name;
        // Comes after the comparisons because cleaning ends the use of the record's strings; it
        // also resets the buffer pointer to null.
        zem_UrlClean(&url);
        EXPECT_EQ(url.psz_buffer, nullptr) << r.name;
    }
}

TEST_F(ObjectTest, TitleCopiesAreDeep)
{
    input_title_t *p_title = zem_input_title_New();
    p_title->psz_name = strdup("Cuts");
    p_title->i_length = 90;
    p_title->i_size = 1000;
    // The count must agree with the length of the array allocated next, as it tells how many
    // seekpoints there are to copy and delete.
    p_title->i_seekpoint = 2;
    p_title->seekpoint = (seekpoint_t **)calloc(2, sizeof(seekpoint_t *));
    for (int i = 0; i < 2; i++) {
        p_title->seekpoint[i] = zem_seekpoint_New();
        p_title->seekpoint[i]->i_byte_offset = 100 * (i + 1);
        p_title->seekpoint[i]->i_time_offset = 7 * (i + 1);
        p_title->seekpoint[i]->i_level = 1;
    }
    // Only the first seekpoint gets a name, so the copy must also carry over a null name without
    // trouble.
    p_title->seekpoint[0]->psz_name = strdup("Break 1");
    input_title_t *p_copy = zem_input_title_Duplicate(p_title);
    ASSERT_NE(p_copy, nullptr);
    EXPECT_NE(p_copy->psz_name, p_title->psz_name);
    EXPECT_NE(p_copy->seekpoint, p_title->seekpoint);
    // The original is changed and then deleted before the copy is read. Anything shared would show
    // as an 'X' or -5, or be memory already given back.
    p_title->psz_name[0] = 'X';
    p_title->seekpoint[0]->psz_name[0] = 'X';
    p_title->seekpoint[1]->i_byte_offset = -5;
    zem_input_title_Delete(p_title);
    EXPECT_STREQ(p_copy->psz_name, "Cuts");
    EXPECT_EQ(p_copy->i_length, 90);
    EXPECT_EQ(p_copy->i_size, 1000);
    ASSERT_EQ(p_copy->i_seekpoint, 2);
    EXPECT_STREQ(p_copy->seekpoint[0]->psz_name, "Break 1");
    EXPECT_EQ(p_copy->seekpoint[1]->psz_name, nullptr);
    // The second seekpoint was filled with i = 1, giving 100 * 2 = 200 and 7 * 2 = 14.
    EXPECT_EQ(p_copy->seekpoint[1]->i_byte_offset, 200);
    EXPECT_EQ(p_copy->seekpoint[1]->i_time_offset, 14);
    EXPECT_EQ(p_copy->seekpoint[1]->i_level, 0) << "the level is not copied";
    zem_input_title_Delete(p_copy);
}

TEST_F(ObjectTest, TestClockAndWaits)
{
    // From here time moves only when the test says so, which allows exact comparisons: 1000 + 500
    // gives 1500. mwait takes a point in time, not a length, so its argument becomes the new time.
    zh_clock_set(1000);
    EXPECT_EQ(mdate(), 1000);
    zh_clock_advance(500);
    EXPECT_EQ(mdate(), 1500);
    mwait(4000000);  /* an hour-long wait on the test clock returns at once */
    EXPECT_EQ(mdate(), 4000000);
    mwait(10);  /* a past deadline never moves the clock back */
    EXPECT_EQ(mdate(), 4000000);
    zh_clock_real();
    mtime_t a = mdate();
    // On the real clock the wait may run over but must not end early, so only the lower bound is
    // checked.
    mwait(a + 2000);
    EXPECT_GE(mdate(), a + 2000);
    mwait(0);
}

// b_go lets the test decide when the thread may finish, and is atomic because both sides use it
// while running. value is a plain int: the thread writes it and the test reads it only after the
// join.
struct thread_case {
    std::atomic<bool> b_go{false};
    int value = 0;
};

void *returns_its_data(void *p)
{
    thread_case *c = static_cast<thread_case *>(p);
    while (!c->b_go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c->value = 42;
    return p;
}

// The deadline is 3600 * 1000000 microseconds ahead, far beyond the test's own limit, so the body
// returns in time only if the cancel wakes it. The result 1 shows that the thread saw itself as
// cancelled.
void *waits_an_hour(void *)
{
    mwait(mdate() + 3600 * INT64_C(1000000));
    return zem_testcancel() ? (void *)1 : nullptr;
}

TEST_F(ObjectTest, ThreadsReportWhenTheirBodyReturned)
{
    thread_case c;
    zem_thread_t th;
    ASSERT_EQ(zem_clone(&th, returns_its_data, &c, 0), 0);
    // The body is still polling b_go, so the short wait must run out and report false.
    EXPECT_FALSE(zh_thread_wait_done(th, 1000));
    c.b_go = true;
    EXPECT_TRUE(zh_thread_wait_done(th, 10 * INT64_C(1000000)));
    void *p_result = nullptr;
    // Waiting for the body to return does not replace the join, which collects the result and ends
    // the use of the handle.
    zem_join(th, &p_result);
    EXPECT_EQ(p_result, &c);
    EXPECT_EQ(c.value, 42);
    // Cancellation belongs to a thread, and the test's own thread has not been cancelled.
    EXPECT_FALSE(zem_testcancel());

    ASSERT_EQ(zem_clone(&th, waits_an_hour, nullptr, 0), 0);
    zem_cancel(th);
    EXPECT_TRUE(zh_thread_wait_done(th, 10 * INT64_C(1000000)));
    zem_join(th, &p_result);
    EXPECT_EQ(p_result, (void *)1);
    EXPECT_NE(zem_clone(nullptr, waits_an_hour, nullptr, 0), 0);
}

TEST_F(ObjectTest, NthAllocationFails)
{
    struct row {
        const char *name;
        // One call must make exactly one counted allocation and free all it obtained, as it is run
        // again and again, with and without a fault.
        std::function<bool()> succeeds; /* true when it gave memory; frees it */
    } rows[] = {
        {"malloc", [] { void *p = zh_test_malloc(8); free(p); return p != nullptr; }},
        {"calloc", [] { void *p = zh_test_calloc(2, 8); free(p); return p != nullptr; }},
        {"realloc", [] {
             // Plain malloc is used for the first block so that it is not counted. A failed
             // realloc leaves the old block valid, so whichever pointer is live gets freed.
             void *p = malloc(4);
             void *q = zh_test_realloc(p, 64);
             free(q != nullptr ? q : p);
             return q != nullptr;
         }},
        {"strdup", [] { char *p = zh_test_strdup("abc"); free(p); return p != nullptr; }},
        {"strndup", [] { char *p = zh_test_strndup("abcdef", 3); bool ok = p && strcmp(p, "abc") == 0; free(p); return ok; }},
        {"asprintf", [] {
             char *p = nullptr;
             // The result is the length without the terminator: "7-x" has 3 characters.
             int n = zh_test_asprintf(&p, "%d-%s", 7, "x");
             bool ok = n == 3 && p != nullptr && strcmp(p, "7-x") == 0;
             free(p);
             return ok;
         }},
        {"item creation", [] {
             input_item_t *p = input_item_NewWithType((zem_object_t *)nullptr, "u", "n", 0, nullptr,
                                                      0, -1, ITEM_TYPE_FILE);
             zem_release(p);
             return p != nullptr;
         }},
        {"thread start", [] {
             thread_case c;
             // Opened before the start so that the thread ends at once. The case lives on this
             // function's stack, so the join must come before the return; when the start fails
             // there is no thread to join.
             c.b_go = true;
             zem_thread_t th;
             if (zem_clone(&th, returns_its_data, &c, 0) != 0)
                 return false;
             zem_join(th, nullptr);
             return true;
         }},
    };
    for (const row &r : rows) {
        for (int nth = 1; nth <= 3; nth++) {
            // Sets the fault and restarts the count. With nth = 2 the three calls give success,
            // failure, success: one allocation fails, not all from there on.
            zh_fault_alloc_at(nth);
            for (int call = 1; call <= 3; call++)
                EXPECT_EQ(r.succeeds(), call != nth)
                    << r.name << ": call " << call << " with the fault at " << nth;
            // The failed call is counted as well. A total of 3 also shows that creating an item or
            // starting a thread counts as one allocation.
            EXPECT_EQ(zh_alloc_calls(), 3) << r.name;
        }
        // 0 turns the fault off, so the same action succeeds again and no fault is left set for
        // the next row.
        zh_fault_alloc_at(0);
        EXPECT_TRUE(r.succeeds()) << r.name << " with no fault set";
    }
}

} // namespace
