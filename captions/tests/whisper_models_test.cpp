// The whisper model files: the table, the percentages, and the checked
// download against two loopback HTTPS servers (Python's ssl) with a
// certificate authority made by openssl for this run. Nothing here talks to
// any address but 127.0.0.1 and localhost.

#include "orvelle_captions/whisper_models.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop_testing.hpp"
#include "loopback_https.hpp"
#include "orvelle_captions/whisper.hpp"
#include "orvelle_support/https.hpp"
#include "orvelle_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace whisper = orvelle_captions::whisper;
namespace speech = orvelle_captions::speech;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::read_file;
using orvelle_desktop_testing::Server;

// Hashes the bytes with the support library's Sha256 and returns hex text; the fixture puts this
// digest of the served model into its catalog, so ensure_model has a checksum to check each
// download against.
std::string sha256_hex(std::string_view bytes) {
    orvelle_support::https::Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

// ---- the table and the percentages ----------------------------------------------------------

TEST(WhisperModels, TheBuiltInTable) {
    // Pins the built-in table row by row in its own order, which is not sorted by size, so adding,
    // removing or reordering a model fails here.
    const auto& catalog = whisper::built_in_catalog();
    struct Row {
        const char* id;
        std::uint64_t size;
    };
    const Row rows[] = {{"small.en", 487614201},
                        {"large-v3-turbo-q5_0", 574041195},
                        {"base.en", 147964211},
                        {"tiny.en", 77704715},
                        {"base", 147951465}};
    // Checked first so that a table of another length stops the test before the loop indexes past
    // either array.
    ASSERT_EQ(catalog.models.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& m = catalog.models[i];
        EXPECT_EQ(m.id, rows[i].id);
        // Each file name follows from its id: "base.en" must be stored as "ggml-base.en.bin".
        EXPECT_EQ(m.file, "ggml-" + m.id + ".bin");
        EXPECT_EQ(m.size, rows[i].size) << m.id;
        // The address compare holds only if find_model returns a pointer into this catalog's own
        // vector, not to a copy.
        EXPECT_EQ(whisper::find_model(catalog, m.id), &m);
    }
    EXPECT_EQ(whisper::find_model(catalog, "medium"), nullptr);
    EXPECT_EQ(whisper::find_model(catalog, "Base"), nullptr);  // ids compare byte for byte
}

// Shows when PercentSteps reports: a value comes out only when the whole-number part of
// received/total changes, and the shown value is rounded. Traced: 126 of 1000 is 12.6, whole 12
// differs from 0, shows 13; 129 is 12.9, still 12, nothing; 132 is 13.2, whole 13 is new, shows 13
// again; 995 is 99.5, rounds to 100; 1000 gives whole 100 and shows 100; 2000 gives nothing.
TEST(WhisperModels, PercentsOncePerWholeNumberRounded) {
    struct Step {
        std::uint64_t received;
        std::uint64_t total;
        std::optional<int> shown;
    };
    const Step steps[] = {
        {0, 1000, 0},
        {5, 1000, std::nullopt},  // 0.5: still whole 0
        {126, 1000, 13},          // 12.6 shows 13
        {129, 1000, std::nullopt},
        {132, 1000, 13},  // whole 13 changed; 13.2 shows 13
        {995, 1000, 100},
        {1000, 1000, 100},
        {2000, 1000, std::nullopt},  // never past 100
    };
    whisper::PercentSteps p;
    for (const Step& s : steps)
        EXPECT_EQ(p.next(s.received, s.total), s.shown) << s.received << " of " << s.total;
    // A zero total reports 100 on the first call instead of dividing by zero.
    whisper::PercentSteps empty;
    EXPECT_EQ(empty.next(0, 0), 100);
}

// ---- files and downloads ---------------------------------------------------------------------

class ModelStore : public ::testing::Test {
  protected:
    // Runs once for the suite: make_authority writes ca.pem and the server.pem/server.key pair
    // into work, and both loopback servers share that certificate, so the client trusts either one
    // through ca.pem alone.
    static void SetUpTestSuite() {
        work = orvelle_testing::make_temp_dir("models");
        ASSERT_FALSE(work.empty());
        orvelle_desktop_testing::make_authority(work);
        repo.start(ORVELLE_TEST_SERVER, work / "repo", work / "server.pem", work / "server.key");
        other.start(ORVELLE_TEST_SERVER, work / "other", work / "server.pem", work / "server.key");
        // Bytes that do not compress, several pieces long.
        std::mt19937_64 rng(61);
        model_bytes.resize(3'000'000);
        for (char& c : model_bytes)
            c = static_cast<char>(rng());
        fs::create_directories(repo.root / "m");
        fs::create_directories(other.root / "m");
        // Both servers hold the same bytes at the same path, so a redirect from repo to other
        // still delivers the right model.
        repo.put("m/ggml-fake.en.bin", model_bytes);
        other.put("m/ggml-fake.en.bin", model_bytes);
    }
    static void TearDownTestSuite() {
        repo.stop();
        other.stop();
        fs::remove_all(work);
    }
    // Resets both servers and removes the whole data folder; loops in the tests call it again by
    // hand so each pass starts with no model, no request log, plain routes and no "go" file, which
    // held routes wait for.
    void SetUp() override {
        for (Server* s : {&repo, &other}) {
            s->routes("{}");
            fs::remove(s->root / "requests.log");
            fs::remove(s->root / "go");
        }
        // The models folder lies three levels under work/data; removing work/data means
        // ensure_model must create every level itself.
        models = work / "data" / "Orvelle" / "models";
        fs::remove_all(work / "data");
    }

    // One model whose size and sha256 are those of model_bytes, fetched from the repo server's /m/
    // folder and trusted through the run's own certificate authority file.
    whisper::Catalog catalog() const {
        return {repo.site() + "/m/",
                (work / "ca.pem").native(),
                {{"fake.en", "Fake", "ggml-fake.en.bin", model_bytes.size(),
                  sha256_hex(model_bytes), whisper::Heads::TinyEn}}};
    }

    struct Run {
        std::expected<fs::path, std::string> result;
        std::vector<std::string> statuses;
    };
    // Calls ensure_model and collects every status it sends; the callback appends under a mutex,
    // so calls from any thread land one at a time. A null use means the fixture's catalog; either
    // one is copied into c, which lives through the call.
    Run prepare(std::stop_token stop = {}, const whisper::Catalog* use = nullptr) {
        Run run;
        std::mutex mutex;
        const whisper::Catalog c = use ? *use : catalog();
        run.result = whisper::ensure_model(
            models, c, "fake.en",
            [&](std::string s) {
                std::lock_guard lock(mutex);
                run.statuses.push_back(std::move(s));
            },
            stop);
        return run;
    }

    // One line per request in the server's log; SetUp removes the log, so the count covers only
    // the current test or loop pass.
    static int requests(const Server& s) {
        const std::string log = read_file(s.root / "requests.log");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }
    // The models folder holds exactly these names.
    std::vector<std::string> listing() const {
        // A missing folder lists as empty; sorting makes comparisons independent of directory
        // order.
        std::vector<std::string> out;
        if (fs::exists(models))
            for (const auto& e : fs::directory_iterator(models))
                out.push_back(e.path().filename().native());
        std::sort(out.begin(), out.end());
        return out;
    }
    // After a failed run: no model, no ".part" (the lock file may stay).
    void expect_nothing_left(const std::string& what) const {
        // Any name but the lock file fails, and an empty or missing folder passes.
        for (const std::string& name : listing())
            EXPECT_EQ(name, "ggml-fake.en.bin.lock") << what;
    }

    static inline fs::path work;
    static inline Server repo;
    static inline Server other;
    static inline std::string model_bytes;
    fs::path models;
};

// The numbers of "Downloading model {}%" statuses, which must be all there is.
std::vector<int> percents(const std::vector<std::string>& statuses) {
    // The offset 17 lands on the space before the number, which atoi skips; it stops at the "%". A
    // status of any other shape fails the check but is still parsed.
    std::vector<int> out;
    for (const std::string& s : statuses) {
        EXPECT_TRUE(s.starts_with("Downloading model ") && s.ends_with("%")) << s;
        out.push_back(std::atoi(s.c_str() + 17));
    }
    return out;
}

// The same download with and without a Content-Length header must give the same file, percentages
// and single request.
TEST_F(ModelStore, DownloadsWithAndWithoutALength) {
    for (const bool length : {true, false}) {
        SetUp();
        if (!length)
            repo.routes(R"({"/m/ggml-fake.en.bin": {"no_length": true}})");
        auto run = prepare();
        ASSERT_TRUE(run.result) << run.result.error();
        EXPECT_EQ(*run.result, models / "ggml-fake.en.bin");
        EXPECT_EQ(read_file(*run.result), model_bytes);
        EXPECT_EQ(listing(),
                  (std::vector<std::string>{"ggml-fake.en.bin", "ggml-fake.en.bin.lock"}));
        const auto p = percents(run.statuses);
        // Percentages rise, end at 100, and number at most 101, one for each whole value from 0 to
        // 100.
        ASSERT_GE(p.size(), 2u) << "a 3 MB body comes in several pieces";
        EXPECT_LE(p.size(), 101u);
        EXPECT_TRUE(std::ranges::is_sorted(p));
        EXPECT_EQ(p.back(), 100);
        EXPECT_EQ(requests(repo), 1);
        EXPECT_TRUE(whisper::model_present(models, catalog().models[0]));
        // The folders it made are private, as the data folder is.
        EXPECT_EQ(fs::status(models.parent_path()).permissions(), fs::perms::owner_all);
    }
}

// Each case serves other bytes or takes another route, and every failure must leave the folder
// with nothing but the lock file. Cases whose expected text ends in ": " or "(" match only as a
// prefix, since the rest comes from the transport or from how far an unsized body ran.
TEST_F(ModelStore, BadDownloadsLeaveNothing) {
    const std::string name = "/m/ggml-fake.en.bin";
    const std::uint64_t n = model_bytes.size();
    std::string changed = model_bytes;
    // Flipping the lowest bit of the middle byte keeps the size at 3000000, so only the checksum
    // can reject it.
    changed[n / 2] ^= 1;
    struct Case {
        std::string what;
        std::string routes;
        std::string served;  // the file on the server; empty: the model
        std::string expect;  // the error text, or its start when it ends in ": "
    };
    const std::vector<Case> cases = {
        {"404", R"({"/m/ggml-fake.en.bin": {"status": 404}})", "", "download failed: "},
        {"an error page with 200", "{}", "<html>Not here</html>",
         "the model download has the wrong size (21 of 3000000 bytes)"},
        {"one byte short", "{}", model_bytes.substr(0, n - 1),
         "the model download has the wrong size (2999999 of 3000000 bytes)"},
        {"one byte long", "{}", model_bytes + "x",
         "the model download has the wrong size (3000001 of 3000000 bytes)"},
        {"one byte long, no length", R"({"/m/ggml-fake.en.bin": {"no_length": true}})",
         model_bytes + "x", "the model download has the wrong size ("},
        {"wrong bytes", "{}", changed, "the model download does not match its checksum"},
        {"hang-up mid-body", R"({"/m/ggml-fake.en.bin": {"cut": 1000000}})", "",
         "download interrupted: "},
        {"redirect to http",
         R"({"/m/ggml-fake.en.bin": {"redirect": "http://127.0.0.1:)" + std::to_string(other.port) +
             R"(/m/ggml-fake.en.bin"}})",
         "", "download failed: "},
    };
    for (const Case& c : cases) {
        SetUp();
        repo.routes(c.routes);
        // An empty served string means the real model.
        repo.put("m/ggml-fake.en.bin", c.served.empty() ? model_bytes : c.served);
        auto run = prepare();
        ASSERT_FALSE(run.result) << c.what;
        if (c.expect.ends_with(": ") || c.expect.ends_with("("))
            EXPECT_TRUE(run.result.error().starts_with(c.expect))
                << c.what << ": " << run.result.error();
        else
            EXPECT_EQ(run.result.error(), c.expect) << c.what;
        expect_nothing_left(c.what);
    }
    // Files put on the server outlast SetUp, so the model is put back for later tests.
    repo.put("m/ggml-fake.en.bin", model_bytes);
}

// The redirect goes to another host name and port over https, and the download must follow it.
TEST_F(ModelStore, RedirectToAnotherHttpsHost) {
    // The hash is the guard, not the host: model hosts hand out storage links.
    repo.routes(R"({"/m/ggml-fake.en.bin": {"redirect": "https://localhost:)" +
                std::to_string(other.port) + R"(/m/ggml-fake.en.bin"}})");
    auto run = prepare();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(read_file(*run.result), model_bytes);
    // The body came from the second server: repo answered only with the redirect.
    EXPECT_EQ(requests(other), 1);
}

// A symbolic link at the ".part" name points outside the models folder; the download must neither
// write through it nor leave it in place.
TEST_F(ModelStore, APlantedLinkAtThePartNameIsNotFollowed) {
    fs::create_directories(models);
    const fs::path target = work / "precious";
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, models / "ggml-fake.en.bin.part");
    auto run = prepare();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(read_file(*run.result), model_bytes);
    EXPECT_FALSE(fs::is_symlink(models / "ggml-fake.en.bin.part"));
}

// A correct file already in place is used with no status and no request.
TEST_F(ModelStore, AGoodModelIsUsedWithoutAnyRequest) {
    fs::create_directories(models);
    std::ofstream(models / "ggml-fake.en.bin", std::ios::binary) << model_bytes;
    for (int i = 0; i < 2; ++i) {  // the second run finds it checked already
        auto run = prepare();
        ASSERT_TRUE(run.result) << run.result.error();
        EXPECT_TRUE(run.statuses.empty());
    }
    EXPECT_EQ(requests(repo), 0);
}

// Two wrong files, one too short and one of full size with a flipped bit; each must be renamed to
// ".bad" and a fresh copy fetched, and the full-size case shows the content is hashed, not only
// measured.
TEST_F(ModelStore, AWrongFileIsSetAsideAndFetched) {
    std::string same_size = model_bytes;
    same_size[0] ^= 1;
    for (const std::string& wrong : {model_bytes.substr(0, 1000), same_size}) {
        SetUp();
        fs::create_directories(models);
        std::ofstream(models / "ggml-fake.en.bin", std::ios::binary) << wrong;
        auto run = prepare();
        ASSERT_TRUE(run.result) << run.result.error();
        EXPECT_EQ(read_file(*run.result), model_bytes);
        EXPECT_EQ(read_file(models / "ggml-fake.en.bin.bad"), wrong);
        EXPECT_EQ(requests(repo), 1);
    }
}

// The server holds the body after 100000 bytes until "go" exists, so the first run stays
// mid-download while the second tries.
TEST_F(ModelStore, TwoRunsMakeOneDownload) {
    repo.routes(R"({"/m/ggml-fake.en.bin": {"hold": "go", "after": 100000}})");
    Run first, second;
    std::jthread a([&] { first = prepare(); });
    // Waits until the first run's request is logged, so b starts while a holds the lock.
    ASSERT_TRUE(eventually([&] { return requests(repo) == 1; }));
    std::mutex mutex;
    std::vector<std::string> seen;
    std::jthread b([&] {
        auto result = whisper::ensure_model(models, catalog(), "fake.en",
                                            [&](std::string s) {
                                                std::lock_guard lock(mutex);
                                                seen.push_back(std::move(s));
                                            },
                                            {});
        std::lock_guard lock(mutex);
        second.result = std::move(result);
    });
    // Only once b has reported is it known to be waiting, rather than racing a before the hold is
    // released.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !seen.empty();
    }));
    repo.put("go", "");
    a.join();
    b.join();
    ASSERT_TRUE(first.result) << first.result.error();
    ASSERT_TRUE(second.result) << second.result.error();
    // The waiting message is b's only status: no percentages, because b never downloads; it
    // returns the file a wrote.
    EXPECT_EQ(seen, std::vector<std::string>{"Waiting for another download…"});
    EXPECT_EQ(read_file(*second.result), model_bytes);
    EXPECT_EQ(requests(repo), 1);
}

// A non-empty ".part" shows the first run holds the lock and is mid-body when the second starts.
TEST_F(ModelStore, AStopEndsTheDownloadAndItsWaiter) {
    repo.routes(R"({"/m/ggml-fake.en.bin": {"hold": "go", "after": 100000}})");
    std::stop_source stop_first, stop_second;
    Run first, second;
    std::jthread a([&] { first = prepare(stop_first.get_token()); });
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(models / "ggml-fake.en.bin.part", ec) > 0 && !ec;
    }));
    std::jthread b([&] { second = prepare(stop_second.get_token()); });
    // Stopping only the waiter must end it while the first run is still held, so its stop does not
    // depend on the lock.
    stop_second.request_stop();
    b.join();  // a run waiting for the lock ends on its stop
    EXPECT_FALSE(second.result);
    stop_first.request_stop();
    a.join();
    EXPECT_FALSE(first.result);
    expect_nothing_left("stopped");
    // Releases the held response on the server after both runs have ended.
    repo.put("go", "");
}

// With no base URL nothing may be requested; the error names the file and the folder where it
// belongs.
TEST_F(ModelStore, WithoutARepositoryNothingIsFetched) {
    auto none = catalog();
    none.base_url.clear();
    auto run = prepare({}, &none);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(),
              "model downloads are not configured in this build; put ggml-fake.en.bin into " +
                  models.native());
    EXPECT_EQ(requests(repo), 0);
    // A file of the wrong size placed by hand (a copy cut short) is set
    // aside with a message that says so; a complete one is used.
    std::ofstream(models / "ggml-fake.en.bin", std::ios::binary) << model_bytes.substr(0, 10);
    run = prepare({}, &none);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(),
              fmt::format("the model file ggml-fake.en.bin in {} is damaged or incomplete (it has "
                          "10 bytes, not {}); it was set aside as ggml-fake.en.bin.bad, and model "
                          "downloads are not configured in this build: put a complete copy there",
                          models.native(), model_bytes.size()));
    EXPECT_TRUE(fs::exists(models / "ggml-fake.en.bin.bad"));
    // A complete copy placed by hand is accepted without any download.
    std::ofstream(models / "ggml-fake.en.bin", std::ios::binary) << model_bytes;
    run = prepare({}, &none);
    EXPECT_TRUE(run.result) << run.result.error();

    // This test build names no repository: the built-in table fetches nothing.
    const auto& built = whisper::built_in_catalog();
    // Only checked when the build's own table has no base URL.
    if (built.base_url.empty()) {
        auto got = whisper::ensure_model(models, built, "base.en", {}, {});
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().starts_with("model downloads are not configured")) << got.error();
    }
}

// Failures that come before any download: an unknown id, an empty folder path, and a plain file
// where the "Orvelle" folder must be created, whose text comes from the filesystem and so is only
// checked to be non-empty.
TEST_F(ModelStore, ErrorsBeforeAnyFile) {
    auto got = whisper::ensure_model(models, catalog(), "medium", {}, {});
    EXPECT_EQ(got.error(), "unknown model medium");
    got = whisper::ensure_model({}, catalog(), "fake.en", {}, {});
    EXPECT_EQ(got.error(), "no data folder");
    fs::create_directories(work / "data");
    std::ofstream(work / "data" / "Orvelle") << "a file where a folder belongs";
    got = whisper::ensure_model(models, catalog(), "fake.en", {}, {});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
}

// The engine itself, where the build has the library. No real model is at
// hand, but a file that is no model fails to load with the library's text.
TEST_F(ModelStore, TheEnginePreparesThenReportsTheLibrarysText) {
    // A null engine means this build lacks the library, and the test is skipped.
    auto engine = whisper::whisper_engine(models, catalog());
    if (!engine)
        GTEST_SKIP() << "this build has no whisper library";
    ASSERT_EQ(engine->models().size(), 1u);
    // Not available until prepare has downloaded and checked the file.
    EXPECT_FALSE(engine->models()[0].available);
    ASSERT_TRUE(engine->prepare("fake.en", {}, {}));
    EXPECT_TRUE(engine->models()[0].available);
    const std::vector<float> second(16000, 0.0f);
    // The random bytes pass the checksum but are no model, so loading fails, and the library's own
    // text must follow the prefix.
    auto words = engine->recognize("fake.en", second, {"en", 2}, {}, {});
    ASSERT_FALSE(words);
    EXPECT_TRUE(words.error().starts_with("could not load the model: ")) << words.error();
    EXPECT_GT(words.error().size(), std::string_view("could not load the model: ").size());
}

// The model list shows the ids of the engines this build has.
TEST(WhisperModels, TheModelListHasTheBuiltEnginesIds) {
    // The expected order: the whisper ids from the built-in table when the engine exists, then
    // "en-us" last.
    std::vector<std::string> want;
    if (whisper::whisper_engine("/nonexistent"))
        for (const auto& m : whisper::built_in_catalog().models)
            want.push_back(m.id);
    want.push_back("en-us");
    std::vector<std::string> ids;
    for (const auto& m : speech::all_models(speech::built_engines("/nonexistent")))
        ids.push_back(m.id);
    EXPECT_EQ(ids, want);
}

}  // namespace
