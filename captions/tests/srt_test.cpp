/*
 * Tests the SubRip module. srt::ts turns a timestamp into milliseconds or nothing. srt::parse
 * reads SRT and WebVTT text into cues, dropping markup, blank lines and broken cues. srt::write
 * renders cues, clamping times and escaping text that could pass for a timing line with joiners.
 * The tables pin each rule. Other tests run FFmpeg's ffprobe and two Python SRT libraries on
 * written text to check they see the same cues and times. A seeded random round trip checks that
 * parse(write(x)) matches a model of the reader's cleanup.
 */
#include "orvelle_captions/srt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orvelle_support/utf8.hpp"
#include "run_program.hpp"

namespace orvelle_captions::srt {

// Lets googletest print an Item as its text and times when a comparison fails.
void PrintTo(const Item& item, std::ostream* os) {
    *os << '"' << item.text << "\" " << item.start_ms << ".." << item.end_ms;
}

}  // namespace orvelle_captions::srt

namespace {

namespace srt = orvelle_captions::srt;
namespace fs = std::filesystem;
using orvelle_encode_test::run_program;
using namespace std::string_literals;
using srt::Item;

// A double NaN for the writer cases, where a non-finite time must still give a valid timestamp.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Each row pins how a timestamp reads. 62.5 s from "00:01:02,5" shows a lone fraction digit counts
// as tenths. 3723456 from ",4567" shows the fraction is cut to three digits. A piece with no
// number is left out rather than failing the whole timestamp. Minutes and seconds may pass 59:
// 99*60 + 99 s gives 6039000. Anything above 10^9 ms (277:46:40) is rejected.
TEST(SrtTs, Table) {
    const struct {
        std::string in;
        // nullopt means the text is not accepted as a timestamp.
        std::optional<double> ms;
    } cases[] = {
        {"00:01:02,5", 62500},
        {"01:02.003", 62003},
        {"1:02:03,4567", 3723456},
        {"00:00:01", std::nullopt},
        {"1:2:3:4,000", std::nullopt},
        {"x:01:02,000", 62000},
        {"00:00:01,000", 1000},
        {"00:00,", 0},
        {"  00:00:02,000\t", 2000},
        {" 01 : 02 , 5 ", 62000},  // no digit right after the comma
        {"00:00:01,5x", 1500},
        {"01:00:00.1234", 3600123},
        {"00:99:99,000", 6039000},
        {"nan,000", std::nullopt},
        {"nan:00:00,000", 0},  // a piece that is no number is left out
        {"inf:00,000", std::nullopt},
        {"1e3:00,000", std::nullopt},
        {"-1:00,000", std::nullopt},
        {"0x10:00,000", std::nullopt},
        {"1 0:00,000", std::nullopt},       // a blank inside a piece
        {"99999:00:00,000", std::nullopt},  // above 10^9 ms
        {"277:46:40,000", 1e9},
        {"277:46:40,001", std::nullopt},
        {"00000000000000000000000000001:00,000", 60000},
        {"99999999999999999999999999999:00,000", std::nullopt},
        {"00:00:0"s + '\0' + "1,000", 0},  // the piece "0\01" is left out
        {"00:01\0,000"s, std::nullopt},
        {"", std::nullopt},
        {",", std::nullopt},
        {":,", std::nullopt},
        {"\u00A000:01,000\u3000", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(srt::ts(c.in), c.ms);
    }
}

TEST(SrtParse, Table) {
    // A WebVTT sample with a header, a Kind line, a NOTE block, cue identifiers, cue settings
    // after the end time, and a voice span. Only the two cues' cleaned text and times may come
    // out.
    const std::string webvtt =
        "WEBVTT\n"
        "Kind: captions\n"
        "\n"
        "NOTE a note block\n"
        "\n"
        "intro\n"
        "00:01.000 --> 00:04.500 align:start position:10%\n"
        "<b>Hello</b> there\n"
        "\n"
        "second-cue\n"
        "00:00:05.000 --> 00:00:07.250\n"
        "<v Roger>Good <i>morning</i>\n"
        "second line\n";
    // Each case gives the whole input and the full cue list expected, so it checks that whole cues
    // are dropped and where cues end.
    const struct {
        const char* name;
        std::string in;
        std::vector<Item> out;
    } cases[] = {
        {"empty", "", {}},
        {"two cues",
         "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> "
         "00:00:04,000\nTwo\nlines\n",
         {{"Hello", 1000, 2500}, {"Two\nlines", 3000, 4000}}},
        {"CRLF line ends",
         "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n\r\n2\r\n00:00:03,000 --> "
         "00:00:04,000\r\nTwo\r\nlines\r\n",
         {{"Hello", 1000, 2500}, {"Two\nlines", 3000, 4000}}},
        {"WebVTT",
         webvtt,
         {{"Hello there", 1000, 4500}, {"Good morning\nsecond line", 5000, 7250}}},
        {"three line feeds between cues",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{"A", 1000, 2000}, {"B", 3000, 4000}}},
        {"cue of markup only",
         "1\n00:00:01,000 --> 00:00:02,000\n<i></i>\n\n2\n00:00:03,000 --> 00:00:04,000\nB",
         {{"B", 3000, 4000}}},
        {"cue without text lines", "1\n00:00:01,000 --> 00:00:02,000\n", {}},
        {"unreadable start",
         "1\n00:00:01 --> 00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000\nB",
         {{"B", 3000, 4000}}},
        {"unreadable end", "1\n00:00:01,000 --> soon\nA\n\n2\n00:00:03,000 -->\nB", {}},
        {"NUL in cue text", "1\n00:00:01,000 --> 00:00:02,000\nA\0B\n"s, {{"A\0B"s, 1000, 2000}}},
        {"invalid UTF-8 replaced",
         "00:00:01,000 --> 00:00:02,000\nbad \xC3 \xFF byte",
         {{"bad \uFFFD \uFFFD byte", 1000, 2000}}},
        {"first arrow line is the timing line",
         "00:00:01,000 --> 00:00:02,000\n00:00:00,000 --> 99:00:00,000\n",
         {{"00:00:00,000 -- 99:00:00,000", 1000, 2000}}},
        {"lines before the timing line ignored",
         "x\n  \n7\n00:01,000-->00:02,000 \nA",
         {{"A", 1000, 2000}}},
        {"end before start kept", "00:00:05,000 --> 00:00:01,000\nA", {{"A", 5000, 1000}}},
        {"tag across lines, lone >, ends trimmed",
         "00:00:01,000 --> 00:00:02,000\n  a <font\ncolor=red>b</font> c > d  ",
         {{"a b c  d", 1000, 2000}}},
        {"lines left blank by markup dropped",
         "00:00:01,000 --> 00:00:02,000\none\n<i> </i>\ntwo\n<b></b>\n   \nthree",
         {{"one\ntwo", 1000, 2000}}},
        {"an unclosed tag runs to the end of the block",
         "00:00:01,000 --> 00:00:02,000\nA <b\nB\n\n00:00:03,000 --> 00:00:04,000\nC",
         {{"A", 1000, 2000}, {"C", 3000, 4000}}},
        // Where cues end: a line of white space, or a cue number right
        // before a timing line, as FFmpeg, python-srt and pysrt read them.
        {"line of spaces between cues",
         "1\n00:00:01,000 --> 00:00:02,000\nFirst cue\n   \n2\n00:00:03,000 --> "
         "00:00:04,000\nSecond cue\n",
         {{"First cue", 1000, 2000}, {"Second cue", 3000, 4000}}},
        {"tab and no-break space lines between cues",
         "00:00:01,000 --> 00:00:02,000\nA\n\t\n00:00:03,000 --> 00:00:04,000\nB\n\u00A0\n"
         "00:00:05,000 --> 00:00:06,000\nC",
         {{"A", 1000, 2000}, {"B", 3000, 4000}, {"C", 5000, 6000}}},
        {"no blank line before a cue number and timing line",
         "1\n00:00:01,000 --> 00:00:02,000\nFirst cue\n2\n00:00:03,000 --> "
         "00:00:04,000\nSecond cue\n",
         {{"First cue", 1000, 2000}, {"Second cue", 3000, 4000}}},
        {"a number line not followed by a readable timing line is text",
         "00:00:01,000 --> 00:00:02,000\nRoom\n101\nis here\n3\nsoon --> later\n42\n",
         {{"Room\n101\nis here\n3\nsoon -- later\n42", 1000, 2000}}},
        {"a bad cue ends at the next cue number and timing line",
         "1\n00:00:01 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB",
         {{"B", 3000, 4000}}},
        {"CR line ends",
         "1\r00:00:01,000 --> 00:00:02,000\rFirst\rcue\r\r2\r00:00:03,000 --> "
         "00:00:04,000\rSecond cue\r",
         {{"First\ncue", 1000, 2000}, {"Second cue", 3000, 4000}}},
        {"mixed line ends",
         "00:00:01,000 --> 00:00:02,000\r\nA\rB\n\r00:00:03,000 --> 00:00:04,000\r\nC",
         {{"A\nB", 1000, 2000}, {"C", 3000, 4000}}},
        {"byte order mark before a timing line",
         "\xEF\xBB\xBF"
         "01:00:01,000 --> 01:00:02,000\nHour one\n",
         {{"Hour one", 3601000, 3602000}}},
        {"byte order mark before WebVTT",
         "\xEF\xBB\xBFWEBVTT\n\n00:01.000 --> 00:02.000\nfish &amp; chips",
         {{"fish & chips", 1000, 2000}}},
        {"WebVTT references and tags",
         "WEBVTT - a title\n\n00:01.000 --> 00:02.000\n"
         "&lt;b&gt; &amp;amp; &quot;q&quot; &apos;s&apos; &nbsp;&lrm;&rlm; &copy; & x\n"
         "<c.loud>says</c> <00:00:01.500>next <b>bold</b>",
         {{"<b> &amp; \"q\" 's' \u00A0\u200E\u200F &copy; & x\nsays next bold", 1000, 2000}}},
        {"references stay in SRT",
         "00:00:01,000 --> 00:00:02,000\nfish &amp; chips",
         {{"fish &amp; chips", 1000, 2000}}},
        {"the writer's joiners removed",
         "00:00:01,000 --> 00:00:02,000\n\u200D00:00:03,000 --\u200D> 00:00:04,000\n"
         "a --\u200D> b -\u200D> c\u200D",
         {{"00:00:03,000 -- 00:00:04,000\na -- b -\u200D c\u200D", 1000, 2000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(srt::parse(c.in), c.out);
    }
}

// Big inputs read in one pass: a 10 MB line, a cue of many lines and tags,
// and many cues. A reader that re-scanned what it joined would not finish.
TEST(SrtParse, BigInputsStayLinear) {
    // The input joins three shapes: one 10 MB text line, one cue of 200000 tagged lines, then
    // 100000 small cues. A pass that rescanned its output would not finish in time.
    std::string text = "00:00:01,000 --> 00:00:02,000\n" + std::string(10'000'000, 'x') + "\n\n";
    std::string many_lines = "00:00:03,000 --> 00:00:04,000\n";
    for (int i = 0; i < 200'000; ++i)
        many_lines += "<i>a</i> \n";
    text += many_lines + "\n";
    for (int i = 0; i < 100'000; ++i)
        text += "00:00:05,000 --> 00:00:06,000\nc\n\n";
    const auto items = srt::parse(text);
    // The two big cues plus the 100000 small ones make 100002.
    ASSERT_EQ(items.size(), 100'002u);
    EXPECT_EQ(items[0].text.size(), 10'000'000u);
    EXPECT_EQ(items[1].text.size(), 200'000u * 3 - 2);  // "a \n" per line, last one trimmed
    EXPECT_EQ(items.back(), (Item{"c", 5000, 6000}));
}

// Each row pins the exact text written and how many cues parse reads back. Half a millisecond
// rounds up (1234.5 gives 01,235). Negative and NaN starts become zero. Times are held to
// 359999999 ms (99:59:59,999). An end before its start is raised to the start. Any line that reads
// as a timing line gets a joiner in front and inside each "-->", so no reader can take it for one.
TEST(SrtWrite, Table) {
    const struct {
        const char* name;
        std::vector<Item> in;
        std::string out;
        std::size_t cues_read;  // when the text is read back
    } cases[] = {
        {"no items", {}, "", 0},
        {"rounding", {{"A", 1234.5, 3725000.4}}, "1\n00:00:01,235 --> 01:02:05,000\nA\n", 1},
        {"negative start", {{"A", -20.0, 1.0}}, "1\n00:00:00,000 --> 00:00:00,001\nA\n", 1},
        // Times held to what two hour digits can say.
        {"last millisecond", {{"A", 0, 359999999.4}}, "1\n00:00:00,000 --> 99:59:59,999\nA\n", 1},
        {"100 hours",
         {{"A", 100 * 3600e3, 100 * 3600e3 + 61001}},
         "1\n99:59:59,999 --> 99:59:59,999\nA\n",
         1},
        {"NaN and 1e300", {{"A", nan, 1e300}}, "1\n00:00:00,000 --> 99:59:59,999\nA\n", 1},
        {"-infinity to NaN",
         {{"A", -std::numeric_limits<double>::infinity(), nan}},
         "1\n00:00:00,000 --> 00:00:00,000\nA\n",
         1},
        {"end before start", {{"A", 5000, 1000}}, "1\n00:00:05,000 --> 00:00:05,000\nA\n", 1},
        {"two cues",
         {{"One", 0, 1000}, {"Two\nlines", 2000, 3000}},
         "1\n00:00:00,000 --> 00:00:01,000\nOne\n\n2\n00:00:02,000 --> 00:00:03,000\nTwo\nlines\n",
         2},
        {"carriage returns removed",
         {{"a\r\nb\r", 0, 1}},
         "1\n00:00:00,000 --> 00:00:00,001\na\nb\n",
         1},
        {"empty and blank lines dropped",
         {{"\na\n\n \t\u00A0\nb\n", 0, 1}},
         "1\n00:00:00,000 --> 00:00:00,001\na\nb\n",
         1},
        {"arrow line after an empty line",
         {{"hi\n\n00:00:00,000 --> 99:00:00,000\nx", 0, 1}},
         "1\n00:00:00,000 --> 00:00:00,001\nhi\n\u200D00:00:00,000 --\u200D> "
         "99:00:00,000\nx\n",
         1},
        {"cue number and timing line inside a text",
         {{"First cue\n2\n00:00:03,000 --> 00:00:04,000\nSecond cue", 0, 1}},
         "1\n00:00:00,000 --> 00:00:00,001\nFirst cue\n2\n\u200D00:00:03,000 --\u200D> "
         "00:00:04,000\nSecond cue\n",
         1},
        {"every arrow of a line",
         {{"a--->b -->-->", 0, 1}},
         "1\n00:00:00,000 --> 00:00:00,001\n\u200Da---\u200D>b --\u200D>--\u200D>\n",
         1},
        // The text's own joiners at the start of a line stay its own.
        {"joiners at the start of lines",
         {{"\u200Dx\n\u200D\u200Dy --> z\n\u200D", 0, 1}},
         "1\n00:00:00,000 --> 00:00:00,001\n\u200D\u200Dx\n\u200D\u200D\u200Dy --\u200D> "
         "z\n\u200D\u200D\n",
         1},
        {"nothing but blank lines",
         {{" \n\r\n", 0, 1}, {"B", 2, 3}},
         "1\n00:00:00,000 --> 00:00:00,001\n\n\n2\n00:00:00,002 --> 00:00:00,003\nB\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = srt::write(c.in);
        EXPECT_EQ(text, c.out);
        // A cue whose text is all blank is written with an empty body and is not read back, so
        // cues_read can be lower than the items written.
        EXPECT_EQ(srt::parse(text).size(), c.cues_read);
    }
    // After the round trip, the blank line inside the text is gone. The joiners write added are
    // removed, and the now lone ">" goes with them, leaving "--" in the text. The next cue is not
    // swallowed.
    EXPECT_EQ(srt::parse(srt::write(std::vector<Item>{
                  {"hi\n\n00:00:00,000 --> 99:00:00,000\nx", 0, 1}, {"Two", 2, 3}})),
              (std::vector<Item>{{"hi\n00:00:00,000 -- 99:00:00,000\nx", 0, 1}, {"Two", 2, 3}}));
    const std::vector<Item> joiners{{"\u200Dx\n\u200D\u200Dy\n\u200D", 0, 1}};
    // write adds one joiner in front of each line that already starts with one, and parse removes
    // one, so text with its own leading joiners comes back exactly.
    EXPECT_EQ(srt::parse(srt::write(joiners)), joiners);
}

// What other programs read from our text: FFmpeg (ffprobe's packets),
// python-srt and pysrt (Debian's Python) see the cues we wrote, with their
// times, and take no text line for a timing line.
TEST(SrtWrite, OtherReadersReadTheSameCues) {
    // Each text is built to mislead a reader: a cue number and timing line inside a text, a text
    // that is only a timing line, a blank line inside a cue, an arrow among non-ASCII letters, an
    // end before the start, and an end of 1e300.
    const std::vector<Item> items = {
        {"First cue\n2\n00:00:03,000 --> 00:00:04,000\nSecond cue", 1000, 2000},
        {"00:00:05,000 --> 00:00:06,000", 3000, 4000},
        {"line one\n\n \t\nline two", 5000, 6000},
        {"caf\u00e9 --> \u65e5\u672c\n7", 7000, 8000},
        {"ends before it starts", 9000, 8500},
        {"never ends", 10000, 1e300},
    };
    // Our texts as the readers should give them, and the times written.
    const std::vector<std::string> texts = {
        "First cue\n2\n00:00:03,000 --> 00:00:04,000\nSecond cue",
        "00:00:05,000 --> 00:00:06,000",
        "line one\nline two",
        "caf\u00e9 --> \u65e5\u672c\n7",
        "ends before it starts",
        "never ends"};
    // The fifth cue's end is raised to its start, 9000. The last cue's 1e300 is held to 359999999,
    // the largest time the writer can express.
    const std::vector<std::pair<long, long>> times = {
        {1000, 2000}, {3000, 4000}, {5000, 6000}, {7000, 8000}, {9000, 9000}, {10000, 359999999}};
    // The process id in the name keeps parallel test runs from sharing the file.
    const fs::path dir = fs::temp_directory_path() / ("orvelle-srt-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "ours.srt";
    // Binary mode keeps the written line feeds as they are on every platform.
    std::ofstream(file, std::ios::binary) << srt::write(items);

    // ffprobe: one packet per cue, "pts_time,duration_time" in seconds.
    const auto probed = run_program({"ffprobe", "-v", "error", "-of", "csv=p=0", "-show_entries",
                                     "packet=pts_time,duration_time", file.string()});
    ASSERT_EQ(probed.status, 0) << probed.err;
    std::vector<std::pair<long, long>> ffmpeg_times;
    std::istringstream packets(probed.out);
    for (std::string line; std::getline(packets, line);) {
        const auto comma = line.find(',');
        ASSERT_NE(comma, std::string::npos) << line;
        const double pts = std::stod(line.substr(0, comma));
        // A cue of no length has no duration ("N/A").
        const std::string d = line.substr(comma + 1);
        const double duration = d == "N/A" ? 0.0 : std::stod(d);
        // Seconds are turned back into whole milliseconds by rounding, so the text printed by
        // ffprobe does not cause off-by-one failures.
        ffmpeg_times.emplace_back(std::lround(pts * 1000), std::lround((pts + duration) * 1000));
    }
    EXPECT_EQ(ffmpeg_times, times);

    // python-srt (strict) and pysrt: "start end text" per cue, the text's
    // line feeds as "\n" and the joiners left out.
    const char* script =
        "import sys, srt, pysrt\n"
        "sys.stdout.reconfigure(encoding='utf-8')\n"
        "text = open(sys.argv[1], encoding='utf-8').read()\n"
        "def show(s, e, t): print(s, e, t.replace('\\u200d', '').replace('\\n', '\\\\n'))\n"
        "for c in srt.parse(text):\n"
        "    show(round(c.start.total_seconds() * 1000), round(c.end.total_seconds() * 1000),"
        " c.content)\n"
        "print('--')\n"
        "for c in pysrt.from_string(text, error_handling=pysrt.ERROR_RAISE):\n"
        "    show(c.start.ordinal, c.end.ordinal, c.text)\n";
    const auto read = run_program({"/usr/bin/python3", "-c", script, file.string()});
    ASSERT_EQ(read.status, 0) << read.err;
    std::string expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string line = texts[i];
        for (std::size_t at; (at = line.find('\n')) != std::string::npos;)
            line.replace(at, 1, "\\n");
        expected += fmt::format("{} {} {}\n", times[i].first, times[i].second, line);
    }
    // Both libraries must give the same lines, and the same as the expected texts and times.
    EXPECT_EQ(read.out, expected + "--\n" + expected);
    fs::remove_all(dir);
}

// Random cue lists read back as written, with times to the millisecond and
// texts as the reader gives them: without carriage returns, empty and blank
// lines, markup and ">", and trimmed.
TEST(SrtWrite, RoundTrip) {
    // The same fixed seed as the speech tests, so a failing round can be replayed.
    std::mt19937 rng(36);
    // The pieces include whatever the writer must escape or the reader must strip: arrows, a
    // complete timing line, a lone number, CR and blank lines, tabs and no-break spaces, tags, a
    // stray ">" and a joiner.
    const std::vector<std::string> pieces = {"word",
                                             " ",
                                             "é",
                                             "日本語",
                                             "\xF0\x9F\x98\x80",
                                             "\n",
                                             "\n\n",
                                             "\r\n",
                                             " \n ",
                                             "-->",
                                             "00:00:01,000 --> 00:00:02,000",
                                             "1",
                                             ",",
                                             ".",
                                             "\t",
                                             "\u00A0",
                                             "'",
                                             "\"",
                                             "<i>x</i>",
                                             "a>b",
                                             "\u200D"};
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    // Times from -100 ms to 1e7 ms test clamping at zero. They stay far below the 359999999 ms
    // limit, so the model needs no upper clamp.
    std::uniform_real_distribution<double> time(-100.0, 1e7);
    for (int round = 0; round < 200; ++round) {
        // Zero to seven items per round, so an empty list is also written and read.
        std::vector<Item> items(pick(8));
        for (auto& item : items) {
            for (std::size_t k = 0, n = 1 + pick(8); k < n; ++k)
                item.text += pieces[pick(pieces.size())];
            item.start_ms = time(rng);
            item.end_ms = time(rng);
        }
        std::vector<Item> expected;
        for (const auto& item : items) {
            // What the reader makes of the text: markup and ">" gone, then
            // no empty or blank lines, the ends trimmed.
            std::string plain;
            // A tag runs from "<" to the next ">" even across line feeds. Outside tags, a lone ">"
            // and every CR are dropped.
            bool in_tag = false;
            for (const char ch : item.text) {
                if (in_tag)
                    in_tag = ch != '>';
                else if (ch == '<')
                    in_tag = true;
                else if (ch != '>' && ch != '\r')
                    plain += ch;
            }
            std::string text;
            // The bound pos <= size visits the last line even when the text ends with a line feed.
            // Lines that are empty or blank after trimming are skipped, and the rest are joined
            // with single line feeds.
            for (std::size_t pos = 0; pos <= plain.size();) {
                const std::size_t end = std::min(plain.find('\n', pos), plain.size());
                const std::string_view line = std::string_view(plain).substr(pos, end - pos);
                pos = end + 1;
                if (orvelle_support::utf8::trim_white_space(line).empty())
                    continue;
                text += (text.empty() ? "" : "\n") + std::string(line);
            }
            text = std::string(orvelle_support::utf8::trim_white_space(text));
            // A cue left with no text is not expected back, matching the parse case where markup
            // alone drops the cue.
            if (text.empty())
                continue;
            // Times are rounded to whole milliseconds and clamped at zero, and the end is raised
            // to at least the start. For example, start -40.2 and end -3 both become 0.
            const auto ms = [](double t) { return std::max(std::round(t), 0.0); };
            const double start = ms(item.start_ms);
            expected.push_back({text, start, std::max(ms(item.end_ms), start)});
        }
        const std::string written = srt::write(items);
        // The written text is printed on failure, so the failing round can be read without
        // rerunning it.
        ASSERT_EQ(srt::parse(written), expected) << written;
    }
}

}  // namespace
