/*
 * test_services_login.cpp: zem against mythsim 36 whose Services API
 * requires a login (APIAuthReqd ALL), and 34 and 36 that require none: the
 * breaks come from the Services with the settings' user and password, and
 * without a user or with a wrong password from the estimate after one
 * warning that names the login; zem channels fails naming it; zem info and
 * zem list say nothing on stderr when the login works. The password is in
 * no output, no log file, no transcript and no listing of the settings. As
 * separate processes, on loopback only.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using ztest::contains;
using ztest::describe;
using ztest::run_result;

const char *const SAMPLE = "1001_20261222200000.mpg";
const char *const kPassword = "Pw-4e7f2a9c-never-shown";

std::string point_json(const char *psz_name, long long i_offset, const char *psz_source,
                       long long i_time = -1)
{
    return std::string("{\"name\":\"") + psz_name + "\",\"byte_offset\":" +
           std::to_string(i_offset) + ",\"time_offset\":" + std::to_string(i_time) +
           ",\"level\":0,\"source\":\"" + psz_source + "\"}";
}
/* The sample's break from the Services (the seek table's bytes) and as an
 * estimate from its frame rate (frame 75 at 25 fps). */
const std::string kServer = point_json("Commercial", 164500, "server");
const std::string kEstimate = point_json("Commercial", 162714, "estimated", 3000000);

size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1))
        n++;
    return n;
}

class LoginTest : public ::testing::Test {
protected:
    ztest::temp_dir home, root;
    ztest::simulator sim;
    std::string transcript;

    /* The sample with every transport packet's sync byte cleared: its
     * timestamps cannot be read, so the Services (or the estimate) place
     * its breaks. */
    void SetUp() override
    {
        std::string bytes = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE);
        for (size_t i = 0; i < bytes.size(); i += 188)
            if (bytes[i] == 0x47)
                bytes[i] = 0;
        ASSERT_TRUE(ztest::write_file(root.path + "/" + SAMPLE, bytes));
        ASSERT_TRUE(ztest::write_file(
            root.path + "/" + SAMPLE + ".meta",
            ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE + ".meta")));
    }

    void start(std::vector<std::string> args)
    {
        transcript = home.path + "/transcript.txt";
        args.insert(args.end(), {"--root", root.path, "--api-user", "viewer",
                                 "--api-password", kPassword, "--transcript", transcript});
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, args, &why)) << why;
    }
    ztest::env_list env() const
    {
        return {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}, {"TERM", "dumb"}};
    }
    run_result zem(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {ZEM_BIN, "--network-timeout", "10000"});
        return ztest::run(args, env(), 60);
    }
    std::string backend() const { return "myth://127.0.0.1:" + std::to_string(sim.port) + "/"; }
    void store(const std::string &name, const std::string &value)
    {
        run_result r = zem({"config", "set", name, value});
        ASSERT_EQ(r.status, 0) << describe(r);
    }
    /* Nothing any run showed or wrote holds the password. */
    void expect_secret(const run_result &r, const std::string &label) const
    {
        EXPECT_FALSE(contains(r.out, kPassword)) << label;
        EXPECT_FALSE(contains(r.err, kPassword)) << label;
        EXPECT_FALSE(contains(ztest::read_file(home.path + "/zem.log"), kPassword)) << label;
        EXPECT_FALSE(contains(ztest::read_file(transcript), kPassword)) << label;
    }
};

/* Per case: the simulator's release and APIAuthReqd, the user and password
 * stored, and where the break comes from with how many warnings name the
 * login. */
TEST_F(LoginTest, BreaksThroughTheServicesWithAndWithoutTheLogin)
{
    struct row {
        const char *name;
        std::vector<std::string> sim;
        const char *user, *password; /* nullptr: not stored */
        const std::string *point;
        const char *warning; /* the one warning's words, or nullptr for none */
    };
    const row rows[] = {
        {"34, no login asked", {"--release", "34"}, nullptr, nullptr, &kServer, nullptr},
        {"36 NONE, no login asked", {"--release", "36"}, nullptr, nullptr, &kServer, nullptr},
        {"36 REMOTE, loopback is local", {"--release", "36", "--api-auth", "REMOTE"}, nullptr,
         nullptr, &kServer, nullptr},
        {"36 ALL with the login stored", {"--release", "36", "--api-auth", "ALL"}, "viewer",
         kPassword, &kServer, nullptr},
        {"36 ALL without a user", {"--release", "36", "--api-auth", "ALL"}, nullptr, nullptr,
         &kEstimate, "requires a login and no user is set (myth-services-user"},
        {"36 ALL with a wrong password", {"--release", "36", "--api-auth", "ALL"}, "viewer",
         "not-the-password", &kEstimate,
         "as \"viewer\" was refused: wrong user or password"},
        {"36 ALL with a wrong user", {"--release", "36", "--api-auth", "ALL"}, "admin",
         kPassword, &kEstimate, "as \"admin\" was refused: wrong user or password"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        sim.stop();
        ztest::write_file(home.path + "/config/zem/zemrc", "");
        start(w.sim);
        if (w.user != nullptr)
            store("myth-services-user", w.user);
        if (w.password != nullptr)
            store("myth-services-password", w.password);
        run_result r = zem({"-v", "--log-file", home.path + "/zem.log", "info", "--json",
                            backend() + SAMPLE});
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.out, *w.point)) << describe(r);
        if (w.warning == nullptr) {
            EXPECT_EQ(count(r.err, "warning"), 0u) << describe(r);
            EXPECT_FALSE(contains(r.err, "login")) << describe(r);
        } else {
            EXPECT_EQ(count(r.err, "warning"), 1u) << describe(r);
            EXPECT_TRUE(contains(r.err, w.warning)) << describe(r);
        }
        expect_secret(r, w.name);
    }
}

/* With the login stored, info and list say nothing on stderr, channels
 * lists; the settings file is its owner's alone and the listing of the
 * settings shows that a password is stored, not which. */
TEST_F(LoginTest, WithTheLoginStoredEveryCommandIsQuiet)
{
    start({"--release", "36", "--api-auth", "ALL"});
    store("myth-services-user", "viewer");
    store("myth-services-password", kPassword);
    struct stat st;
    ASSERT_EQ(stat((home.path + "/config/zem/zemrc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<std::vector<std::string>> runs = {
        {"info", backend() + SAMPLE},
        {"--mythbackend-url", backend(), "list"},
        {"--mythbackend-url", backend(), "channels"},
        {"config", "list"},
        {"config", "get", "myth-services-user"},
    };
    for (const auto &args : runs) {
        run_result r = zem(args);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << args[0] << "\n" << describe(r);
        EXPECT_FALSE(r.out.empty()) << args[0];
        expect_secret(r, args[0]);
    }
    run_result r = zem({"config", "list"});
    EXPECT_TRUE(contains(r.out, "myth-services-password=***  (stored in")) << describe(r);
    r = zem({"config", "get", "myth-services-password"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "private")) << describe(r);
    expect_secret(r, "config get");
    r = zem({"-vv", "--log-file", home.path + "/zem.log", "--mythbackend-url", backend(),
             "channels"});
    EXPECT_EQ(r.status, 0) << describe(r);
    expect_secret(r, "channels -vv");
}

/* With myth-save-position on and a wrong password, the markup the
 * Services would write cannot be: a play stopped early stores its bookmark
 * by the protocol instead, without a warning of its own; a play to the end
 * cannot mark the recording watched, which one warning says beside the
 * login's, and the play still ends well, every byte given. */
TEST_F(LoginTest, MarkupWithoutTheLoginIsOneWarningAndThePlayEndsWell)
{
    start({"--release", "36", "--api-auth", "ALL"});
    store("myth-services-user", "viewer");
    store("myth-services-password", "not-the-password");
    store("myth-save-position", "1");
    const std::string whole = ztest::read_file(root.path + "/" + SAMPLE);
    const std::string out = home.path + "/play.mpg";

    run_result r = zem({"-v", "--log-file", home.path + "/zem.log", "play", backend() + SAMPLE,
                        "--max-bytes", "100000", "-o", out});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(count(r.err, "warning"), 1u) << describe(r);
    EXPECT_TRUE(contains(r.err, "was refused: wrong user or password")) << describe(r);
    std::string t = ztest::read_file(transcript);
    EXPECT_EQ(count(t, " SET_BOOKMARK 1001 "), 1u) << t;
    EXPECT_EQ(count(t, " 401 POST /Dvr/SetSavedBookmark "), 1u) << t;
    expect_secret(r, "stopped early");

    r = zem({"-v", "--log-file", home.path + "/zem.log", "play", backend() + SAMPLE, "-o", out});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == whole) << "the play is cut short";
    EXPECT_EQ(count(r.err, "warning"), 2u) << describe(r);
    EXPECT_EQ(count(r.err, "did not store the watched status"), 1u) << describe(r);
    t = ztest::read_file(transcript);
    EXPECT_EQ(count(t, " 401 POST /Dvr/UpdateRecordedWatchedStatus "), 1u) << t;
    EXPECT_EQ(count(t, " 200 POST /Dvr/"), 0u) << "a write without the login\n" << t;
    EXPECT_EQ(count(t, " SET_BOOKMARK 1001 "), 2u) << "the bookmark cleared by the protocol\n" << t;
    expect_secret(r, "to the end");
}

/* zem channels without the login fails, and says the login is why. */
TEST_F(LoginTest, ChannelsFailNamingTheLogin)
{
    start({"--release", "36", "--api-auth", "ALL"});
    const struct {
        const char *name;
        const char *user, *password;
        const char *why;
    } rows[] = {
        {"no user", nullptr, nullptr, "requires a login for the channel list"},
        {"a wrong password", "viewer", "wrong", "requires a login for the channel list"},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        ztest::write_file(home.path + "/config/zem/zemrc", "");
        if (w.user != nullptr) {
            store("myth-services-user", w.user);
            store("myth-services-password", w.password);
        }
        run_result r = zem({"--log-file", home.path + "/zem.log", "--mythbackend-url", backend(),
                            "channels"});
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_TRUE(r.out.empty()) << describe(r);
        EXPECT_TRUE(contains(r.err, w.why)) << describe(r);
        EXPECT_TRUE(contains(r.err, "myth-services-user")) << describe(r);
        expect_secret(r, w.name);
    }
}

} // namespace
