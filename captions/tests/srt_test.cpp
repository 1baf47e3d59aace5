#include "orvelle_captions/srt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "orvelle_support/utf8.hpp"

namespace orvelle_captions::srt {

void PrintTo(const Item& item, std::ostream* os) {
    *os << '"' << item.text << "\" " << item.start_ms << ".." << item.end_ms;
}

}  // namespace orvelle_captions::srt

namespace {

namespace srt = orvelle_captions::srt;
using namespace std::string_literals;
using srt::Item;

const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(SrtTs, Table) {
    const struct {
        std::string in;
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
         "00:00:01,000 --> 00:00:02,000\none\n<i> </i>\n   \ntwo\n<b></b>",
         {{"one\ntwo", 1000, 2000}}},
        {"an unclosed tag runs to the end of the block",
         "00:00:01,000 --> 00:00:02,000\nA <b\nB\n\n00:00:03,000 --> 00:00:04,000\nC",
         {{"A", 1000, 2000}, {"C", 3000, 4000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(srt::parse(c.in), c.out);
    }
}

// Big inputs read in one pass: a 10 MB line, a cue of many lines and tags,
// and many cues. A reader that re-scanned what it joined would not finish.
TEST(SrtParse, BigInputsStayLinear) {
    std::string text = "00:00:01,000 --> 00:00:02,000\n" + std::string(10'000'000, 'x') + "\n\n";
    std::string many_lines = "00:00:03,000 --> 00:00:04,000\n";
    for (int i = 0; i < 200'000; ++i)
        many_lines += "<i>a</i> \n";
    text += many_lines + "\n";
    for (int i = 0; i < 100'000; ++i)
        text += "00:00:05,000 --> 00:00:06,000\nc\n\n";
    const auto items = srt::parse(text);
    ASSERT_EQ(items.size(), 100'002u);
    EXPECT_EQ(items[0].text.size(), 10'000'000u);
    EXPECT_EQ(items[1].text.size(), 200'000u * 3 - 2);  // "a \n" per line, last one trimmed
    EXPECT_EQ(items.back(), (Item{"c", 5000, 6000}));
}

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
        {"100 hours",
         {{"A", 100 * 3600e3, 100 * 3600e3 + 61001}},
         "1\n100:00:00,000 --> 100:01:01,001\nA\n",
         1},
        // Above the reader's bound of 10^9 ms.
        {"1000 hours", {{"A", 0, 1000 * 3600e3}}, "1\n00:00:00,000 --> 1000:00:00,000\nA\n", 0},
        {"NaN and 1e300",
         {{"A", nan, 1e300}},
         "1\n00:00:00,000 --> 2562047788015:12:55,807\nA\n",
         0},
        {"end before start", {{"A", 5000, 1000}}, "1\n00:00:05,000 --> 00:00:01,000\nA\n", 1},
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
         "1\n00:00:00,000 --> 00:00:00,001\nhi\n00:00:00,000 --> 99:00:00,000\nx\n",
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
        EXPECT_EQ(srt::parse(text).size(), c.cues_read);
    }
    EXPECT_EQ(srt::parse(srt::write(std::vector<Item>{
                  {"hi\n\n00:00:00,000 --> 99:00:00,000\nx", 0, 1}, {"Two", 2, 3}})),
              (std::vector<Item>{{"hi\n00:00:00,000 -- 99:00:00,000\nx", 0, 1}, {"Two", 2, 3}}));
}

// Random cue lists read back as written, with times to the millisecond and
// texts as the reader gives them: without carriage returns, empty and blank
// lines, markup and ">", and trimmed.
TEST(SrtWrite, RoundTrip) {
    std::mt19937 rng(36);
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
                                             "a>b"};
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    std::uniform_real_distribution<double> time(-100.0, 1e7);
    for (int round = 0; round < 200; ++round) {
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
            for (std::size_t pos = 0; pos <= plain.size();) {
                const std::size_t end = std::min(plain.find('\n', pos), plain.size());
                const std::string_view line = std::string_view(plain).substr(pos, end - pos);
                pos = end + 1;
                if (orvelle_support::utf8::trim_white_space(line).empty())
                    continue;
                text += (text.empty() ? "" : "\n") + std::string(line);
            }
            text = std::string(orvelle_support::utf8::trim_white_space(text));
            if (text.empty())
                continue;
            const auto ms = [](double t) { return std::max(std::round(t), 0.0); };
            expected.push_back({text, ms(item.start_ms), ms(item.end_ms)});
        }
        const std::string written = srt::write(items);
        ASSERT_EQ(srt::parse(written), expected) << written;
    }
}

}  // namespace
