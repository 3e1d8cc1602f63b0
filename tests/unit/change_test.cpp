#include <tarnlow/change.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using tarnlow::Change;

namespace {

struct Step {
    std::vector<std::string> ids;
    std::optional<std::string> line;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the
// object's bytes.
void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }

class ChangeSequence : public testing::TestWithParam<Sequence> {};

TEST_P(ChangeSequence, ReportsOnlyChanges) {
    // One object for the whole sequence; a new one for each step would have no earlier list to
    // compare with.
    Change change;
    int i = 0;
    for (const auto& step : GetParam().steps) {
        EXPECT_EQ(change.next(step.ids), step.line) << "step " << i;
        ++i;
    }
}

const char* const kNone = nullptr;
// A null text stands for no line at all, which is different from an empty line.
std::optional<std::string> line(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

// The ids b, a, a and "" become ["a","b"]: sorted, with the double and the empty one dropped, so a
// following a, b is no change. The very first list is reported even when it is empty. The names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeSequence,
    testing::Values(Sequence{"EmptyFirstThenQuiet", {{{}, line(R"({"inputApps":[]})")}, {{}, line(kNone)}}},
                    Sequence{"NormalisesAndRemembersLast",
                             {{{"b", "a", "a", ""}, line(R"({"inputApps":["a","b"]})")},
                              {{"a", "b"}, line(kNone)},
                              {{"a"}, line(R"({"inputApps":["a"]})")},
                              {{"a", "b"}, line(R"({"inputApps":["a","b"]})")}}},
                    Sequence{"OnlyEmptyTextsIsTheEmptyList",
                             {{{"", ""}, line(R"({"inputApps":[]})")}, {{}, line(kNone)}}},
                    Sequence{"SlashAsIsQuoteEscaped", {{{"a/b", "x\"y"}, line(R"({"inputApps":["a/b","x\"y"]})")}}},
                    // U+00E9 precomposed and e + U+0301 are the same text.
                    Sequence{"CanonicallyEquivalentTextsAreOne",
                             {{{"caf\xC3\xA9", "cafe\xCC\x81"}, line("{\"inputApps\":[\"caf\xC3\xA9\"]}")},
                              {{"cafe\xCC\x81"}, line(kNone)}}},
                    // Code-point order: U+FFFD before U+1F600 (UTF-16 order would swap them).
                    Sequence{"CodePointOrder",
                             {{{"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "z", "Z"},
                               line("{\"inputApps\":[\"Z\",\"z\",\"\xEF\xBF\xBD\",\"\xF0\x9F\x98\x80\"]}")}}},
                    // A list that cannot be written gives no line, yet counts as reported.
                    Sequence{"InvalidUtf8GivesNoLineButIsStored",
                             {{{"a"}, line(R"({"inputApps":["a"]})")},
                              {{"bad\xFF"}, line(kNone)},
                              {{"bad\xFF"}, line(kNone)},
                              {{"a"}, line(R"({"inputApps":["a"]})")}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With cameras: both sets on every line, in key order, and a line when either changes.
struct PairStep {
    std::vector<std::string> input, camera;
    std::optional<std::string> line;
};

struct PairSequence {
    const char* name;
    std::vector<PairStep> steps;
};

void PrintTo(const PairSequence& s, std::ostream* out) { *out << s.name; }

class ChangePairSequence : public testing::TestWithParam<PairSequence> {};

TEST_P(ChangePairSequence, ReportsOnlyChanges) {
    Change change;
    int i = 0;
    for (const auto& step : GetParam().steps) {
        EXPECT_EQ(change.next(step.input, step.camera), step.line) << "step " << i;
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangePairSequence,
    testing::Values(PairSequence{"EmptyFirstThenQuiet",
                                 {{{}, {}, line(R"({"cameraApps":[],"inputApps":[]})")}, {{}, {}, line(kNone)}}},
                    PairSequence{"EitherSetChanging",
                                 {{{"m"}, {}, line(R"({"cameraApps":[],"inputApps":["m"]})")},
                                  {{"m"}, {"c"}, line(R"({"cameraApps":["c"],"inputApps":["m"]})")},
                                  {{"m"}, {"c"}, line(kNone)},
                                  {{}, {"c"}, line(R"({"cameraApps":["c"],"inputApps":[]})")},
                                  {{}, {}, line(R"({"cameraApps":[],"inputApps":[]})")}}},
                    // The same id moving from one set to the other is a change.
                    PairSequence{"SetsAreApart",
                                 {{{"a"}, {}, line(R"({"cameraApps":[],"inputApps":["a"]})")},
                                  {{}, {"a"}, line(R"({"cameraApps":["a"],"inputApps":[]})")}}},
                    PairSequence{"EachSetNormalised",
                                 {{{"b", "a", "a", ""},
                                   {"cafe\xCC\x81", "", "Z", "caf\xC3\xA9"},
                                   line("{\"cameraApps\":[\"Z\",\"caf\xC3\xA9\"],\"inputApps\":[\"a\",\"b\"]}")},
                                  {{"a", "b"}, {"caf\xC3\xA9", "Z"}, line(kNone)}}},
                    PairSequence{"InvalidUtf8GivesNoLineButIsStored",
                                 {{{}, {"bad\xFF"}, line(kNone)},
                                  {{}, {"bad\xFF"}, line(kNone)},
                                  {{}, {"c"}, line(R"({"cameraApps":["c"],"inputApps":[]})")}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeErrorLine, Shapes) {
    struct Case {
        std::string message;
        std::string line;
    };
    // Quotes, backslashes and control characters are escaped, slashes are not. In the last case C3
    // opens a two-byte sequence that never ends, so the message is not valid UTF-8 and "unknown"
    // takes its place.
    const std::vector<Case> cases = {
        {"cannot read the audio process list", R"({"error":"cannot read the audio process list"})"},
        {"", R"({"error":""})"},
        {"a/b \"q\" \\", R"({"error":"a/b \"q\" \\"})"},
        {"line\nbreak\x01", R"({"error":"line\nbreak\u0001"})"},
        {"caf\xC3\xA9", "{\"error\":\"caf\xC3\xA9\"}"},
        {"bad\xC3", R"({"error":"unknown"})"},
    };
    for (const auto& c : cases) {
        const auto line = Change::errorLine(c.message);
        EXPECT_EQ(line, c.line);
        // A raw newline would split the object in two for a reader that takes one line at a time.
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

} // namespace
