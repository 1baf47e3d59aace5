// The update rules as tables, then the check and the download against two
// loopback HTTPS servers (Python's ssl) with a certificate authority made by
// openssl for this run. Nothing here talks to any address but 127.0.0.1.

#include "orvelle_desktop/updates.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "desktop_testing.hpp"
#include "loopback_https.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace updates = orvelle::updates;
using namespace std::chrono_literals;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::make_authority;
using orvelle_desktop_testing::read_file;
using orvelle_desktop_testing::Server;

const updates::Sites sites{"https://orvelle.test", "https://mirror.orvelle.test", "", ""};

// ---- versions ---------------------------------------------------------------------------

TEST(UpdateRules, ParseReadsNumbersUntilTheFirstThatIsNot) {
    // Each row shows the expected reading: leading 'v's are skipped ("vv1.2"); pieces split at
    // '.', '-' and '+'; reading stops at the first piece that is not a plain decimal number. That
    // piece may be empty ("1..2", "1.+2", "-1"), hold a space, be a word ("beta") or exceed 2^64 -
    // 1, which gives {} for "18446744073709551616".
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
        {"v1.10.2", {1, 10, 2}},
        {"vv1.2", {1, 2}},
        {"2.0.0-beta.1", {2, 0, 0}},
        {"1.2+3", {1, 2, 3}},
        {"1.+2", {1}},  // "+" splits too: an empty piece
        {"letters", {}},
        {"", {}},
        {"01.0", {1, 0}},
        {"1..2", {1}},
        {"-1", {}},
        {"18446744073709551615.1", {18446744073709551615ull, 1}},
        {"18446744073709551616", {}},
        {"1. 2", {1}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(updates::parse(text), want) << text;
}

TEST(UpdateRules, NewerComparesNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Each row shows the number-by-number comparison, with missing trailing pieces treated as
    // zero. "1.2" and "1.2.0" are equal, as are "01.0" and "1". "letters" reads as {}, so it is
    // never newer, while "0.4.0" is newer than "". "1..2" reads as {1} and loses to 1.0.1.
    // "2.0.0-beta.1" reads as {2,0,0}, which beats {1,99}.
    const Case cases[] = {
        {"1.10", "1.9", true},    {"1.9", "1.10", false},    {"0.10.0", "0.9.9", true},
        {"1.2", "1.2.0", false},  {"1.2.0", "1.2", false},   {"0.5", "0.4.0", true},
        {"v0.5", "0.4.0", true},  {"0.4.0", "0.4.0", false}, {"letters", "0.4.0", false},
        {"", "0.4.0", false},     {"0.4.0", "", true},       {"01.0", "1", false},
        {"1..2", "1.0.1", false}, {"-1", "0.0.1", false},    {"2.0.0-beta.1", "1.99", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updates::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// ---- manifests and links ------------------------------------------------------------------

TEST(UpdateRules, ManifestReadsObjectsAndArrays) {
    // The object form: the unknown key "extra" is skipped even with nested values, the "linux" key
    // fills linux_link, and "size" must be a non-negative integer.
    auto m = updates::Manifest::read(
        R"({"version":"0.5","notes":["a"],"mac":"m","windows":"w","page":"p","linux":"l",)"
        R"("extra":{"any":[1]},"size":12})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.5");
    EXPECT_EQ(m->linux_link, "l");
    EXPECT_EQ(m->size, 12u);
    // The array form is positional: version, notes, mac, windows, page, then an optional sixth
    // linux link, which stays empty when only five elements are given.
    auto five = updates::Manifest::read(R"(["0.5",["a","b"],"m","w","p"])");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->page, "p");
    EXPECT_EQ(five->linux_link, "");
    auto six = updates::Manifest::read(R"(["0.5",[],"m","w","p","l"])");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->linux_link, "l");
    // Each string is refused for its own reason: a repeated key, a version that is not a string,
    // notes that are not an array, a fractional or negative size, a sha256 that is not hex,
    // truncated JSON, and a bare number.
    for (const char* bad :
         {R"({"version":"1","version":"2"})", R"({"version":5})", R"({"notes":"one"})",
          R"({"size":1.5})", R"({"size":-1})", R"({"sha256":"zz"})", "[", "42"})
        EXPECT_FALSE(updates::Manifest::read(bad)) << bad;
}

TEST(UpdateRules, LinksOffTheSitesAreReplaced) {
    // A link counts only when it starts with one of the two prefixes followed by "/". The bare
    // prefix, a longer host name, another scheme, a change of letter case, and a prefix found
    // later in the path are all refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://orvelle.test/x.AppImage", true},
        {"https://mirror.orvelle.test/page", true},
        {"https://orvelle.test", false},
        {"https://orvelle.test.evil/x", false},
        {"https://orvelle.testx/x", false},
        {"http://orvelle.test/x", false},
        {"ftp://orvelle.test/x", false},
        {"HTTPS://orvelle.test/x", false},
        {"https://Orvelle.test/x", false},
        {"https://evil.example/https://orvelle.test/", false},
        {"", false},
    };
    for (const auto& [link, on] : cases)
        EXPECT_EQ(updates::on_site(link, sites), on) << link;
    // A default-constructed Sites accepts no link, even a well-formed https one.
    EXPECT_FALSE(updates::on_site("https://x/", updates::Sites{}));

    updates::Manifest m;
    m.version = "0.5";
    // Nine notes go in; info_from keeps only the first six.
    m.notes = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    m.page = "https://orvelle.test/release";
    m.linux_link = "https://evil.example/x";
    m.mac = "https://orvelle.test/x.dmg";
    // The linux link is off the sites, so it is dropped and the download falls back to the page.
    auto info = updates::info_from(m, sites);
    EXPECT_EQ(info.notes, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(info.page_url, m.page);
    EXPECT_EQ(info.download_url, m.page);  // the page, never the mac link
    EXPECT_TRUE(info.is_newer);
    // Once the page is also off-site, both URLs become the primary site's "/download".
    m.page = "https://orvelle.test.evil/";
    info = updates::info_from(m, sites);
    EXPECT_EQ(info.page_url, "https://orvelle.test/download");
    EXPECT_EQ(info.download_url, "https://orvelle.test/download");
    // 0.4.0 is the version this program sends in its requests, so a manifest announcing it is not
    // newer.
    m.version = "0.4.0";
    EXPECT_FALSE(updates::info_from(m, sites).is_newer);
}

TEST(UpdateRules, DismissalComparesTextWhileVersionsCompareAsNumbers) {
    updates::Manifest m;
    m.version = "v0.5";
    const auto info = updates::info_from(m, sites);
    ASSERT_TRUE(info.is_newer);
    // A dismissal matches by exact text: "v0.5" silences "v0.5", but "0.5.0", numerically equal,
    // is still announced. With nothing dismissed, the update is announced.
    EXPECT_FALSE(updates::announce(info, std::string("v0.5")));
    EXPECT_TRUE(updates::announce(info, std::string("0.5.0")));
    EXPECT_TRUE(updates::announce(info, std::nullopt));
}

TEST(UpdateRules, FileNames) {
    struct Case {
        const char* link;
        const char* version;
        const char* name;  // null: refused
    };
    // The name is the last path segment with any query or fragment cut off. An empty segment falls
    // back to "Orvelle-{version}", and only for a version made of digits and single dots. Names
    // that are "." or "..", start with a dot, hold a percent escape, space or backslash, or use
    // non-ASCII bytes are refused.
    const Case cases[] = {
        {"https://h/Orvelle-0.5.0.AppImage", "0.5.0", "Orvelle-0.5.0.AppImage"},
        {"https://h/x.AppImage?sig=1", "1", "x.AppImage"},
        {"https://h/x.deb#frag", "1", "x.deb"},
        {"https://h/dir/", "0.5.0", "Orvelle-0.5.0"},
        {"https://h/dir/", "1.0/../x", nullptr},
        {"https://h/dir/", "v1.0", nullptr},
        {"https://h/dir/", "", nullptr},
        {"https://h/dir/", "1..0", nullptr},
        {"https://h/.", "1", nullptr},
        {"https://h/..", "1", nullptr},
        {"https://h/.hidden", "1", nullptr},
        {"https://h/a%2Fb", "1", nullptr},
        {"https://h/a b", "1", nullptr},
        {"https://h/a\\b", "1", nullptr},
        {"https://h/\xc3\xa9.deb", "1", nullptr},
    };
    for (const Case& c : cases) {
        auto got = updates::file_name(c.link, c.version);
        if (c.name) {
            ASSERT_TRUE(got) << c.link << ": " << got.error();
            EXPECT_EQ(*got, c.name);
        } else {
            EXPECT_FALSE(got) << c.link << " -> " << *got;
        }
    }
    // "a/b" as a link keeps only "b"; the name never holds a slash.
    EXPECT_EQ(updates::file_name("a/b", "1").value(), "b");
    // The segment may be at most 100 characters: 100 passes and 101 is refused.
    EXPECT_TRUE(updates::file_name("https://h/" + std::string(100, 'a'), "1"));
    EXPECT_FALSE(updates::file_name("https://h/" + std::string(101, 'a'), "1"));
}

// ---- the slot and the settings -----------------------------------------------------------

TEST(UpdateSlot, DismissSticksThroughTheProgramsStore) {
    // A scratch home keeps the saved prefs out of the real user's files.
    const orvelle_testing::TempDir home("updates");
    orvelle::paths::Environment env;
    env.home = home.path().native();
    {
        orvelle::prefs::PrefsStore store(env);
        updates::UpdateInfo info;
        info.latest = "0.5";
        info.is_newer = true;
        // remember fills the process-wide slot that update_found reads. dismiss records the
        // version through the store and clears that flag.
        updates::remember(info);
        ASSERT_TRUE(updates::update_found());
        updates::dismiss(store, "0.5");
        EXPECT_FALSE(updates::update_found());
        // A later change of the program's copy keeps the dismissal.
        store.update([](orvelle::prefs::Prefs& p) { p.fps = 60; });
    }
    // The store has gone out of scope, so loading from disk shows that the dismissal and the later
    // fps change both reached the saved file.
    const auto saved = orvelle::prefs::Prefs::load(env);
    EXPECT_EQ(saved.dismissed_update, "0.5");
    EXPECT_EQ(saved.fps, 60u);
}

TEST(UpdateSlot, AnUnconfiguredBuildTouchesNoNetwork) {
    // This test only applies to builds with no built-in primary site. fetch with no arguments uses
    // those built-in sites.
    if (!updates::built_in_sites().primary.empty())
        GTEST_SKIP() << "this build names update sites";
    const auto info = updates::fetch();
    EXPECT_EQ(info.error, "update checks are not configured in this build");
    EXPECT_FALSE(info.is_newer);
    orvelle::paths::Environment env;
    // With no sites, the startup check reports that it did not start. The callback here does
    // nothing.
    EXPECT_FALSE(updates::startup_check(env, [] {}));
}

// The same calls traced by strace in a child run of this test: no connect.
TEST(UpdateSlot, AnUnconfiguredBuildMakesNoConnection) {
    if (!updates::built_in_sites().primary.empty())
        GTEST_SKIP() << "this build names update sites";
    // This probes whether strace exists and may trace here, because tracing can be blocked in
    // containers.
    if (std::system("strace -f -e trace=connect -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const orvelle_testing::TempDir dir("strace");
    const fs::path trace = dir.path() / "trace";
    // The child reruns this same binary, filtered to the test above, so exactly its calls are
    // traced.
    const std::string self = fs::read_symlink("/proc/self/exe").native();
    const std::string command =
        // LeakSanitizer cannot run under a tracer.
        "ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=connect -o '" + trace.native() + "' '" +
        self + "' --gtest_filter=UpdateSlot.AnUnconfiguredBuildTouchesNoNetwork >/dev/null 2>&1";
    // strace exits with the traced program's status, so 0 also means the child test passed.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = read_file(trace);
    // strace logs process exits as well, so an empty log means nothing was traced at all.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("connect("), std::string::npos) << text;
}

// ---- against loopback servers -----------------------------------------------------------

struct Keys {
    // An Ed25519 key pair made for this run. public_hex, the raw public key as 64 lowercase hex
    // characters, is what test_sites hands the client for checking signatures.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    std::string public_hex;

    // An ASSERT inside this void function only returns from it. A failed key generation then
    // leaves public_hex empty.
    void make() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* k = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &k), 1);
        key.reset(k);
        // Ed25519 public keys are always 32 bytes.
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, raw, &n), 1);
        static constexpr char digits[] = "0123456789abcdef";
        // High nibble first, so the byte 0xA7 becomes "a7".
        for (unsigned char b : raw) {
            public_hex.push_back(digits[b >> 4]);
            public_hex.push_back(digits[b & 15]);
        }
    }
    // Ed25519 signs the whole message in one pass with no separate digest. That is why the digest
    // type is null and the one-shot EVP_DigestSign is used, producing a raw 64-byte signature over
    // the exact bytes given.
    std::string sign(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        std::size_t n = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return sig;
    }
};

// The lowercase 64-character hex form that publish writes into the manifest's "sha256" field.
std::string sha256_hex(std::string_view bytes) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Suite-wide state, made once in SetUpTestSuite and shared by every Loopback test. Each test's
// SetUp resets what the tests change.
fs::path work;
fs::path bin;
Server primary;
Server mirror;
Keys keys;

class Loopback : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work = orvelle_testing::make_temp_dir("loopback");
        ASSERT_FALSE(work.empty());
        const std::string w = work.native();
        // make_authority writes the certificate files. Both servers use the same server
        // certificate and differ only in the root they serve.
        make_authority(work);
        primary.start(ORVELLE_TEST_SERVER, work / "primary", work / "server.pem",
                      work / "server.key");
        mirror.start(ORVELLE_TEST_SERVER, work / "mirror", work / "server.pem",
                     work / "server.key");
        keys.make();
        bin = work / "bin";
        fs::create_directories(bin);
    }
    static void TearDownTestSuite() {
        // The servers are stopped before the directory they serve from is removed.
        primary.stop();
        mirror.stop();
        fs::remove_all(work);
    }
    void SetUp() override {
        // The servers and the work folder outlive single tests. Each test therefore starts with
        // default routes, no manifest on either server, and an empty Downloads folder.
        for (Server* s : {&primary, &mirror}) {
            s->routes("{}");
            fs::remove(s->root / "latest.json");
            fs::remove(s->root / "latest.json.sig");
        }
        downloads = work / "Downloads";
        fs::remove_all(downloads);
        fs::create_directories(downloads);
    }
    updates::Sites test_sites() const {
        // The last two fields are the signing key in hex and this run's CA file, which the client
        // checks the loopback servers against.
        return {primary.site(), mirror.site(), keys.public_hex, (work / "ca.pem").native()};
    }
    // A signed manifest on `s` announcing `installer` at /files/{name}.
    void publish(const Server& s, const std::string& name, std::string_view installer,
                 const std::string& version = "0.5.0") {
        // publish(mirror, "x.AppImage", "payload") serves the 7-byte file and a manifest whose
        // linux link is mirror.site() + "/files/x.AppImage". Its size is 7 and its sha256 is that
        // of "payload". The .sig holds a signature over the manifest's exact bytes.
        fs::create_directories(s.root / "files");
        s.put("files/" + name, installer);
        const std::string manifest =
            R"({"version":")" + version + R"(","notes":["Faster"],"page":")" + s.site() +
            R"(/release","linux":")" + s.site() + "/files/" + name + R"(","sha256":")" +
            sha256_hex(installer) + R"(","size":)" + std::to_string(installer.size()) + "}";
        s.put("latest.json", manifest);
        s.put("latest.json.sig", keys.sign(manifest));
    }
    // The Downloads folder holds exactly these names.
    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(downloads))
            out.push_back(e.path().filename().native());
        // Sorting makes comparisons independent of directory order.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path downloads;
};

TEST_F(Loopback, PrimaryDownGivesTheMirrorsResult) {
    publish(mirror, "x.AppImage", "payload");
    auto s = test_sites();
    // The primary answers 503, so fetch falls back to the mirror, which holds the only manifest.
    primary.routes(R"({"/latest.json": {"status": 503}})");
    auto info = updates::fetch(s);
    ASSERT_FALSE(info.error) << *info.error;
    EXPECT_EQ(info.latest, "0.5.0");
    EXPECT_EQ(info.download_url, mirror.site() + "/files/x.AppImage");
    // Requests carry our version.
    EXPECT_NE(read_file(mirror.root / "requests.log").find("/latest.json Orvelle/0.4.0"),
              std::string::npos);

    // Neither answers: the mirror's error.
    mirror.routes(R"({"/latest.json": {"status": 404}})");
    // With both servers failing, the reported error is the mirror's, so it names 404 rather than
    // 503.
    info = updates::fetch(s);
    ASSERT_TRUE(info.error);
    EXPECT_TRUE(info.error->starts_with("could not reach the update server: ")) << *info.error;
    EXPECT_NE(info.error->find("404"), std::string::npos) << *info.error;
}

TEST_F(Loopback, AStalledPrimaryGivesUpAfterEightSeconds) {
    publish(mirror, "x.AppImage", "payload");
    primary.routes(R"({"/latest.json": {"stall": true}})");
    const auto t0 = std::chrono::steady_clock::now();
    auto info = updates::fetch(test_sites());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(info.error) << *info.error;
    EXPECT_EQ(info.latest, "0.5.0");
    // At least 8 s shows the primary's timeout ran out before the mirror was asked. Under 20 s
    // shows that it did give up.
    EXPECT_GE(took, 8s);
    EXPECT_LT(took, 20s);
}

TEST_F(Loopback, ManifestsThatMustNotBeTrusted) {
    publish(primary, "x.AppImage", "payload");
    const std::string good = read_file(primary.root / "latest.json");
    auto s = test_sites();
    // Without a mirror, each failure below surfaces from the primary alone.
    s.mirror.clear();

    // One extra space changes the bytes, so the signature made for the original no longer
    // verifies.
    primary.put("latest.json", good + " ");  // not the signed bytes
    auto info = updates::fetch(s);
    ASSERT_TRUE(info.error);
    EXPECT_NE(info.error->find("signature does not match"), std::string::npos) << *info.error;

    // The notes alone exceed 64 KiB (65,536 bytes). The body is properly signed, so the refusal
    // rests only on its size.
    const std::string big = R"({"version":"0.5","notes":[")" + std::string(70000, 'n') + "\"]}";
    primary.put("latest.json", big);
    primary.put("latest.json.sig", keys.sign(big));
    info = updates::fetch(s);
    ASSERT_TRUE(info.error);
    EXPECT_NE(info.error->find("larger than 64 KiB"), std::string::npos) << *info.error;

    // A signed manifest that is not a manifest.
    primary.put("latest.json", "[1]");
    primary.put("latest.json.sig", keys.sign("[1]"));
    info = updates::fetch(s);
    ASSERT_TRUE(info.error);
    EXPECT_TRUE(info.error->starts_with("unreadable update information: ")) << *info.error;

    // Redirects to plain HTTP or to another host.
    primary.put("latest.json", good);
    primary.put("latest.json.sig", keys.sign(good));
    primary.routes(R"({"/latest.json": {"redirect": "http://127.0.0.1:)" +
                   std::to_string(primary.port) + R"(/latest.json"}})");
    info = updates::fetch(s);
    ASSERT_TRUE(info.error);
    EXPECT_TRUE(info.error->starts_with("could not reach the update server: ")) << *info.error;
    // The mirror serves a real, signed manifest. The refusal therefore rests on the redirect
    // leaving `s`'s sites, whose mirror was cleared.
    publish(mirror, "x.AppImage", "payload");
    primary.routes(R"({"/latest.json": {"redirect": ")" + mirror.site() + R"(/latest.json"}})");
    info = updates::fetch(s);  // the mirror is not one of `s`'s sites
    ASSERT_TRUE(info.error);
    EXPECT_NE(info.error->find("away from the Orvelle sites"), std::string::npos) << *info.error;
}

TEST_F(Loopback, DownloadFailuresLeaveNothingBehind) {
    const std::string installer(300000, 'i');
    publish(primary, "x.AppImage", installer);
    auto s = test_sites();
    s.mirror.clear();  // the second server stands for another host
    const auto info = updates::fetch(s);
    ASSERT_FALSE(info.error) << *info.error;
    orvelle::desktop::FakeOpener opener;

    struct Case {
        std::string what;
        std::string routes;
        std::string expect;
        std::function<void(updates::UpdateInfo&)> change;
    };
    // An empty `expect` matches any error text. Decreasing size by one makes the real body one
    // byte larger than announced. "/files/..?x" yields ".." once the query is cut, so the name is
    // refused.
    const std::vector<Case> cases = {
        {"one byte short", R"({"/files/x.AppImage": {"short": 1}})", "", {}},
        {"wrong hash", "{}", "SHA-256",
         [](updates::UpdateInfo& i) { i.sha256 = std::string(64, '0'); }},
        {"larger than signed", "{}", "larger than announced",
         [](updates::UpdateInfo& i) { i.size -= 1; }},
        {"redirect to http",
         R"({"/files/x.AppImage": {"redirect": "http://127.0.0.1:)" + std::to_string(primary.port) +
             R"(/files/x.AppImage"}})",
         "",
         {}},
        {"redirect to another host",
         R"({"/files/x.AppImage": {"redirect": ")" + mirror.site() + R"(/files/x.AppImage"}})",
         "away from the Orvelle sites",
         {}},
        {"off-site link", "{}", "that link is not on the Orvelle site",
         [](updates::UpdateInfo& i) { i.download_url = "https://127.0.0.2/x.AppImage"; }},
        {"unsigned", "{}", "no signed installer", [](updates::UpdateInfo& i) { i.sha256.clear(); }},
        {"name with a query only", "{}", "not acceptable",
         [&](updates::UpdateInfo& i) { i.download_url = primary.site() + "/files/..?x"; }},
    };
    // The mirror holds the same installer, so the redirect-to-another-host case fails on the host
    // and not on a missing file.
    publish(mirror, "x.AppImage", installer);
    for (const Case& c : cases) {
        primary.routes(c.routes);
        // Each case changes its own copy of the fetched info.
        updates::UpdateInfo i = info;
        if (c.change)
            c.change(i);
        auto got = updates::download(i, downloads, {}, opener, s);
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(got.error().find(c.expect), std::string::npos) << c.what << ": " << got.error();
        // No final file and no partial file may remain after any failure.
        EXPECT_TRUE(listing().empty()) << c.what;
    }
    // The opener is never asked to reveal anything when a download fails.
    EXPECT_TRUE(opener.revealed.empty());
}

TEST_F(Loopback, DownloadKeepsExistingFilesAndFollowsNoPlantedLink) {
    const std::string installer(200000, 'k');
    publish(primary, "x.AppImage", installer);
    const auto s = test_sites();
    const auto info = updates::fetch(s);
    ASSERT_FALSE(info.error) << *info.error;
    orvelle::desktop::FakeOpener opener;

    // The user's own file takes the plain name. A symlink is planted at the ".part" name and
    // points to a file outside Downloads.
    std::ofstream(downloads / "x.AppImage") << "mine";
    std::ofstream(work / "victim") << "untouched";
    fs::create_symlink(work / "victim", downloads / "x.AppImage.part");
    std::vector<float> progress;
    auto got = updates::download(
        info, downloads, [&](float p) { progress.push_back(p); }, opener, s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, downloads / "x (2).AppImage");
    EXPECT_EQ(read_file(downloads / "x.AppImage"), "mine");
    EXPECT_EQ(read_file(work / "victim"), "untouched");
    EXPECT_EQ(read_file(*got), installer);
    // Only the two names remain, so the planted ".part" link is gone. The victim's unchanged text
    // shows nothing was written through it.
    EXPECT_EQ(listing(), (std::vector<std::string>{"x (2).AppImage", "x.AppImage"}));
    ASSERT_FALSE(progress.empty());
    // Progress is in percent, never decreases, and ends at exactly 100.
    EXPECT_FLOAT_EQ(progress.back(), 100.0f);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The result is 0644: readable by all and executable by none.
    EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(opener.revealed, std::vector<fs::path>{*got});

    // Again: "(3)".
    got = updates::download(info, downloads, {}, opener, s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->filename(), "x (3).AppImage");
}

TEST_F(Loopback, WithoutALengthThereIsNoProgressAndSuccessOnlyReveals) {
    const std::string installer(100000, 'n');
    publish(primary, "x.AppImage", installer);
    // The no_length route sends the installer without a Content-Length, so no fraction can be
    // computed and the progress callback must never run.
    primary.routes(R"({"/files/x.AppImage": {"no_length": true}})");
    const auto s = test_sites();
    const auto info = updates::fetch(s);
    ASSERT_FALSE(info.error) << *info.error;

    // The real opener with stand-ins on PATH: the file manager is asked to
    // show the file; nothing opens or runs it.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Each stub is a shell script that only its owner can run. It records its arguments in a file
    // under `work`.
    const auto stub = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << body;
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    stub("dbus-send", "printf '%s\\n' \"$@\" > '" + (work / "dbus").native() + "'\n");
    stub("xdg-open", "echo \"$@\" >> '" + (work / "opened").native() + "'\n");
    ::setenv("PATH", (bin.native() + ":" + old_path).c_str(), 1);
    auto opener = orvelle::desktop::system_opener();

    int calls = 0;
    auto got = updates::download(
        info, downloads, [&](float) { ++calls; }, *opener, s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(read_file(*got), installer);
    // The shell makes the file before it writes the arguments into it: wait
    // for the arguments.
    EXPECT_TRUE(eventually([&] {
        return fs::exists(work / "dbus") &&
               read_file(work / "dbus").find("x.AppImage") != std::string::npos;
    }));
    ::setenv("PATH", old_path.c_str(), 1);
    // xdg-open was never called: the file was only revealed through dbus-send, never opened.
    EXPECT_FALSE(fs::exists(work / "opened"));
    // The downloaded installer is left without the owner's execute bit.
    EXPECT_EQ(fs::status(*got).permissions() & fs::perms::owner_exec, fs::perms::none);
}

}  // namespace
