#pragma once
// Words of a text as a listener compares them, and the word error rate of
// what a recogniser heard against what was said.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvelle_captions_test {

// Lower-case letters and apostrophes of each word.
inline std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        std::string clean;
        for (char c : w)
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'')
                clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!clean.empty())
            out.push_back(clean);
    }
    return out;
}

// Word error rate of `heard` against `said`, and the pairs (said index,
// heard index) of the words an edit-distance alignment matches.
struct Score {
    double wer;
    std::vector<std::pair<std::size_t, std::size_t>> matched;
};
inline Score score(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
    const std::size_t n = said.size(), m = heard.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (said[i - 1] == heard[j - 1] ? 0 : 1)});
    Score s{static_cast<double>(d[n][m]) / static_cast<double>(n), {}};
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        if (d[i][j] == d[i - 1][j - 1] + (said[i - 1] == heard[j - 1] ? 0 : 1)) {
            if (said[i - 1] == heard[j - 1])
                s.matched.emplace_back(i - 1, j - 1);
            --i, --j;
        } else if (d[i][j] == d[i - 1][j] + 1) {
            --i;
        } else {
            --j;
        }
    }
    return s;
}

}  // namespace orvelle_captions_test
