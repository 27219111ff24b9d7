/*
 * test_url.cpp: backend URLs: scheme, login, host (bracketed or not), port
 * with its default, path with one leading slash dropped, the authority split
 * that says where a login ends, and the failures
 * (no text, no host, empty host, lack of memory) with what the record holds
 * after them.
 */
#include "proto_helpers.h"

using namespace proto_test;

namespace {

// One row of the parse table: a text and the complete record expected after parsing it. Failing
// rows list their fields too, because a refused URL keeps what was split off before the failure:
// "host:70000/file.mpg" fails but still leaves the host "host", port -1 and the path "/file.mpg".
struct UrlCase {
    const char *name;
    const char *text;
    int result;
    // User name and password are expected decoded, split at the first colon before decoding:
    // "us%41r:pa%3Ass:x" gives "usAr" and "pa:ss:x". The host is expected with its escapes intact,
    // so "ho%41st" stays as it is.
    const char *protocol, *username, *password, *host;
    // 6543 where the text gives no port or an empty one, -1 after a refused port, and 0 where the
    // parse failed before it came to a port.
    int port;
    // Null when no slash follows the host, "" when nothing follows that slash. Rows that succeed
    // lose one leading slash; failing rows that have a path keep it, as in "/file.mpg".
    const char *path;
};

/* A null field in a row means the record's field must be absent. */
const UrlCase kUrlCases[] = {
    {"host and file", "host/file.mpg", 0, nullptr, nullptr, nullptr, "host", 6543, "file.mpg"},
    {"host, port and file", "host:6544/file.mpg", 0, nullptr, nullptr, nullptr, "host", 6544, "file.mpg"},
    {"scheme and empty path", "myth://host/", 0, "myth", nullptr, nullptr, "host", 6543, ""},
    {"leading slashes skipped", "//host/file.mpg", 0, nullptr, nullptr, nullptr, "host", 6543, "file.mpg"},
    {"host alone", "host", 0, nullptr, nullptr, nullptr, "host", 6543, nullptr},
    {"two slashes keep one", "host//file.mpg", 0, nullptr, nullptr, nullptr, "host", 6543, "/file.mpg"},
    {"bracketed host with port", "[::1]:6544/file.mpg", 0, nullptr, nullptr, nullptr, "[::1]", 6544, "file.mpg"},
    {"bracketed host", "[::1]/file.mpg", 0, nullptr, nullptr, nullptr, "[::1]", 6543, "file.mpg"},
    {"colon slash in the path", "host/dir:/file.mpg", 0, nullptr, nullptr, nullptr, "host", 6543, "dir:/file.mpg"},
    {"port 0 is no port", "host:0/file.mpg", ZEM_EGENERIC, nullptr, nullptr, nullptr, "host", -1, "/file.mpg"},
    {"empty port takes the default", "myth://host:/file.mpg", 0, "myth", nullptr, nullptr, "host", 6543, "file.mpg"},
    {"highest port", "host:65535/f", 0, nullptr, nullptr, nullptr, "host", 65535, "f"},
    {"leading zeros", "host:006544/f", 0, nullptr, nullptr, nullptr, "host", 6544, "f"},
    {"port above 65535 is refused", "host:70000/file.mpg", ZEM_EGENERIC, nullptr, nullptr, nullptr, "host", -1, "/file.mpg"},
    {"port that wraps at 2^32 is refused", "host:4295001371/f", ZEM_EGENERIC, nullptr, nullptr, nullptr, "host", -1, "/f"},
    {"one slash and a name: the name is the host", "/file.mpg", 0, nullptr, nullptr, nullptr, "file.mpg", 6543, nullptr},
    {"empty host before the port", ":6544/file.mpg", ZEM_EGENERIC, nullptr, nullptr, nullptr, "", 6544, "/file.mpg"},
    {"single slash behind the scheme", "myth:/host/file.mpg", ZEM_EGENERIC, "myth", nullptr, nullptr, nullptr, 0, "/host/file.mpg"},
    /* edge cases */
    {"only slashes", "///", ZEM_EGENERIC, nullptr, nullptr, nullptr, "", 0, nullptr},
    {"empty text", "", ZEM_EGENERIC, nullptr, nullptr, nullptr, "", 0, nullptr},
    {"no host behind the scheme", "myth:///file.mpg", ZEM_EGENERIC, "myth", nullptr, nullptr, nullptr, 0, "/file.mpg"},
    {"no host behind the login", "myth://user@/file.mpg", ZEM_EGENERIC, "myth", "user", nullptr, nullptr, 0, "/file.mpg"},
    {"whole backend URL", "myth://127.0.0.1:6545/", 0, "myth", nullptr, nullptr, "127.0.0.1", 6545, ""},
    {"scheme with plus, dash and dot", "a+b-c.d://host/f", 0, "a+b-c.d", nullptr, nullptr, "host", 6543, "f"},
    {"empty scheme", "://host/f", 0, "", nullptr, nullptr, "host", 6543, "f"},
    {"blank before the colon slash is no scheme", "a b:/host/f", 0, nullptr, nullptr, nullptr, "a b", 6543, "host/f"},
    {"slash before the colon slash is no scheme", "x/y:/host", 0, nullptr, nullptr, nullptr, "x", 6543, "y:/host"},
    {"user and password", "myth://us%41r:pa%3Ass:x@host:6544/f", 0, "myth", "usAr", "pa:ss:x", "host", 6544, "f"},
    {"escaped colon stays in the user name", "us%3Aer@host/f", 0, nullptr, "us:er", nullptr, "host", 6543, "f"},
    {"user without password", "user@host/f", 0, nullptr, "user", nullptr, "host", 6543, "f"},
    {"at sign after the slash belongs to the path", "host/a@b", 0, nullptr, nullptr, nullptr, "host", 6543, "a@b"},
    {"escapes in host and path stay", "ho%41st/%41.mpg", 0, nullptr, nullptr, nullptr, "ho%41st", 6543, "%41.mpg"},
    {"bracketed host without its bracket", "[::1:6544/f", 0, nullptr, nullptr, nullptr, "[::1:6544", 6543, "f"},
    {"port colon behind the bracket", "[fe80::1%25eth0]:6550/f", 0, nullptr, nullptr, nullptr, "[fe80::1%25eth0]", 6550, "f"},
    {"port without digits is refused", "host:abc/f", ZEM_EGENERIC, nullptr, nullptr, nullptr, "host", -1, "/f"},
    {"negative port is refused", "host:-5/f", ZEM_EGENERIC, nullptr, nullptr, nullptr, "host", -1, "/f"},
    {"port digits then letters are refused", "host:12ab/f", ZEM_EGENERIC, nullptr, nullptr, nullptr, "host", -1, "/f"},
    {"path with colons and slashes", "host/a:b/c@d:e", 0, nullptr, nullptr, nullptr, "host", 6543, "a:b/c@d:e"},
    {"the last at sign ends the login", "myth://u:p@ss@host:6544/f", 0, "myth", "u", "p@ss", "host", 6544, "f"},
    {"at signs in user, password and path", "a@b:c@d@host/e@f", 0, nullptr, "a@b", "c@d", "host", 6543, "e@f"},
    {"empty login", "@host/f", 0, nullptr, "", nullptr, "host", 6543, "f"},
    {"login before a bracketed host", "u:p@w@[::1]:6544/f", 0, nullptr, "u", "p@w", "[::1]", 6544, "f"},
};

// Compares one text field and keeps absent apart from empty: a wanted null is checked as a
// pointer, so an empty string in its place fails. The failures are not fatal, so one run reports
// every wrong field of a row.
void expect_field(const char *got, const char *want, const char *row, const char *field)
{
    if (want == nullptr)
        EXPECT_EQ(got, nullptr) << "row: " << row << ", field " << field;
    else if (got == nullptr)
        ADD_FAILURE() << "row: " << row << ", field " << field << " absent, wanted '" << want << "'";
    else
        EXPECT_STREQ(got, want) << "row: " << row << ", field " << field;
}

// Adds nothing to HostTest; it only gives the tests below their suite name.
class Url : public HostTest {};

// Checks the whole record after each row, whether the parse succeeded or not, so a change in what
// a failed parse leaves behind shows up here as well.
TEST_F(Url, Table)
{
    for (const UrlCase &c : kUrlCases) {
        // A private copy is parsed, so a write through the const pointer would show as a
        // difference from c.text instead of hitting a string literal.
        std::string text = c.text;
        // Declared inside the loop so that each row starts with its own record and cannot pass on
        // fields left by the row before.
        UrlGuard g;
        EXPECT_EQ(parseURL(&g.url, text.c_str()), c.result) << "row: " << c.name;
        EXPECT_EQ(text, c.text) << "row: " << c.name << ": the text was changed";
        expect_field(g.url.psz_protocol, c.protocol, c.name, "scheme");
        expect_field(g.url.psz_username, c.username, c.name, "user name");
        expect_field(g.url.psz_password, c.password, c.name, "password");
        expect_field(g.url.psz_host, c.host, c.name, "host");
        EXPECT_EQ(g.url.i_port, c.port) << "row: " << c.name;
        expect_field(g.url.psz_path, c.path, c.name, "path");
        EXPECT_EQ(g.url.psz_option, nullptr) << "row: " << c.name;
        // The buffer must exist even for rows that fail, the empty text included. This one is
        // fatal and ends the table, since the pointer ranges below mean nothing without a buffer.
        ASSERT_NE(g.url.psz_buffer, nullptr) << "row: " << c.name;
        /* the host is the record's own copy, the other texts live in the buffer */
        std::size_t buffer_len = strlen(c.text) + 1;
        if (g.url.psz_host != nullptr) {
            EXPECT_FALSE(g.url.psz_host >= g.url.psz_buffer &&
                         g.url.psz_host < g.url.psz_buffer + buffer_len)
                << "row: " << c.name;
        }
        if (g.url.psz_path != nullptr) {
            EXPECT_TRUE(g.url.psz_path >= g.url.psz_buffer &&
                        g.url.psz_path < g.url.psz_buffer + buffer_len)
                << "row: " << c.name;
        }
    }
    // Refused URLs are reported by the result alone. Checked after the loop, this covers the
    // failing rows together with the good ones.
    EXPECT_TRUE(plugin_messages().empty());
}

/* The authority split alone: where the login ends and where the host-port
 * part starts and ends, read back as texts. */
TEST_F(Url, AuthoritySplit)
{
    const struct {
        const char *name, *text;
        const char *login; /* null: no login */
        // Port and brackets included, without the slash that follows; "" when nothing stands
        // between the login and the slash.
        const char *host_port;
    } rows[] = {
        {"no login", "host:6543/f", nullptr, "host:6543"},
        {"no login, no path", "host", nullptr, "host"},
        {"user and password", "u:pw@host/f", "u:pw", "host"},
        {"several at signs: the last ends the login", "u:p@s@s@host:1/f", "u:p@s@s", "host:1"},
        {"at sign in the user name", "a@corp:pw@host/", "a@corp:pw", "host"},
        {"at sign in the path only", "host/a@b", nullptr, "host"},
        {"at signs on both sides of the slash", "u@h/p@q/r@s", "u", "h"},
        {"empty login", "@host/f", "", "host"},
        {"empty login and password", ":@host", ":", "host"},
        {"nothing behind the login", "u:pw@/f", "u:pw", ""},
        {"login only", "u@", "u", ""},
        {"bracketed host", "[fe80::1%25eth0]:6550/f", nullptr, "[fe80::1%25eth0]:6550"},
        {"login before a bracketed host", "u:p@w@[::1]:6544/f", "u:p@w", "[::1]:6544"},
        {"empty authority", "/f@g", nullptr, ""},
        {"empty text", "", nullptr, ""},
    };
    for (const auto &r : rows) {
        const std::string text = r.text;
        // The result holds offsets into the text. For "u:p@w@[::1]:6544/f" the login ends at 5,
        // the host starts at 6 and the authority ends at 16.
        zem_url_authority_t auth = zem_UrlAuthority(text.c_str());
        // The flag is needed because the offset cannot tell an empty login from none: "@host/f"
        // and "host" both give i_login 0.
        EXPECT_EQ(auth.b_login, r.login != nullptr) << r.name;
        if (r.login != nullptr) {
            EXPECT_EQ(text.substr(0, auth.i_login), r.login) << r.name;
            EXPECT_EQ(text[auth.i_login], '@') << r.name;
            EXPECT_EQ(auth.i_host, auth.i_login + 1) << r.name;
        } else {
            EXPECT_EQ(auth.i_login, 0u) << r.name;
            EXPECT_EQ(auth.i_host, 0u) << r.name;
        }
        // Fatal because the next line subtracts: a start behind the end would turn into a huge
        // length, and substr would return the rest of the text. Equal offsets are valid, as in
        // "u:pw@/f", where both are 5.
        ASSERT_LE(auth.i_host, auth.i_end) << r.name;
        EXPECT_EQ(text.substr(auth.i_host, auth.i_end - auth.i_host), r.host_port) << r.name;
        // The end is either the end of the text or a slash; together with the expected host_port
        // this pins it to the first slash, index 3 in "u@h/p@q/r@s".
        EXPECT_TRUE(auth.i_end == text.size() || text[auth.i_end] == '/') << r.name;
    }
}

// A null text must be turned down before any field is written, so a caller's record keeps its
// former contents, unlike the failures in the table.
TEST_F(Url, AbsentTextLeavesTheRecordUntouched)
{
    char marker[] = "marker";
    // A bare record and no UrlGuard, because its fields point at a local array that must never be
    // freed.
    zem_url_t url;
    // The fields are compared by address later, so even a copy with the same text would count as a
    // change.
    url.psz_protocol = url.psz_username = url.psz_password = marker;
    url.psz_host = url.psz_path = url.psz_option = url.psz_buffer = marker;
    url.i_port = 1234;
    EXPECT_EQ(parseURL(&url, nullptr), ZEM_EGENERIC);
    EXPECT_EQ(url.psz_protocol, marker);
    EXPECT_EQ(url.psz_username, marker);
    EXPECT_EQ(url.psz_password, marker);
    EXPECT_EQ(url.psz_host, marker);
    EXPECT_EQ(url.psz_path, marker);
    EXPECT_EQ(url.psz_option, marker);
    EXPECT_EQ(url.psz_buffer, marker);
    EXPECT_EQ(url.i_port, 1234);
}

/* Every allocation of the split fails in turn: the parse fails without using
 * the failed copy, the record can be cleaned, nothing leaks; once no
 * allocation is hit the parse succeeds. */
struct AllocCase {
    const char *name;
    // Each text must have the host "host" and the path "file.mpg", which the success branch
    // compares against.
    const char *text;
};

// Moves the failing allocation one further each round until a parse finishes before reaching it. A
// parse with three allocations would fail for n from 1 to 3 and succeed at 4.
TEST_F(Url, LackOfMemoryFailsTheParse)
{
    const AllocCase cases[] = {
        {"host and path", "host:6544/file.mpg"},
        {"login and scheme", "myth://user:pw@host/file.mpg"},
    };
    for (const AllocCase &c : cases) {
        bool b_succeeded = false;
        // The limit stops the search: a parse making ten or more allocations never gets a round
        // without a failure and is reported after the loop.
        for (long n = 1; n <= 10 && !b_succeeded; n++) {
            UrlGuard g;
            zh_fault_alloc_at(n);
            int rc = parseURL(&g.url, c.text);
            // A count that reached n means the armed failure struck during this parse. It is read
            // before the fault is disarmed, while it still describes that parse.
            bool b_hit = zh_alloc_calls() >= n;
            // Disarmed before the checks and the guard's cleanup, so neither runs with a failure
            // pending.
            zh_fault_alloc_at(0);
            if (b_hit) {
                EXPECT_NE(rc, 0) << "row: " << c.name << ", allocation " << n;
                // The first allocation is the buffer itself, so its failure must give ZEM_ENOMEM
                // and leave no buffer. For later ones any nonzero result is accepted.
                if (n == 1) {
                    EXPECT_EQ(rc, ZEM_ENOMEM) << "row: " << c.name;
                    EXPECT_EQ(g.url.psz_buffer, nullptr) << "row: " << c.name;
                }
                // Whichever allocation failed, no host may be left in the record.
                EXPECT_EQ(g.url.psz_host, nullptr) << "row: " << c.name << ", allocation " << n;
            } else {
                EXPECT_EQ(rc, 0) << "row: " << c.name << ", allocation " << n;
                EXPECT_STREQ(g.url.psz_host, "host") << "row: " << c.name;
                EXPECT_STREQ(g.url.psz_path, "file.mpg") << "row: " << c.name;
                b_succeeded = true;
            }
        }
        // Without this, a parse that failed in every round would pass unnoticed.
        EXPECT_TRUE(b_succeeded) << "row: " << c.name;
    }
}

}  // namespace
