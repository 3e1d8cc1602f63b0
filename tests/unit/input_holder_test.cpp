/*
 * Checks how a list of input holders becomes a sorted list of application ids without repeats.
 * Each table row is passed through inputBundleIds and compared with the exact ids expected, order
 * included, while a separate test covers the holder's fields and equality.
 */
#include <tarnlow/input_holder.hpp>

#include <gtest/gtest.h>

using tarnlow::inputBundleIds;
using tarnlow::InputHolder;
using Ids = std::vector<std::string>;

namespace {

TEST(InputHolder, FieldsAndEquality) {
    InputHolder a(10, 20, "own", "responsible");
    EXPECT_EQ(a.pid, 10);
    EXPECT_EQ(a.responsiblePid, 20);
    EXPECT_EQ(a.ownId, "own");
    EXPECT_EQ(a.responsibleId, "responsible");
    EXPECT_EQ(a, InputHolder(10, 20, "own", "responsible"));
    // Each of these differs from a in one argument, so an equality that skipped a field would
    // fail; "owN" shows that case counts.
    for (const auto& other : {InputHolder(11, 20, "own", "responsible"), InputHolder(10, 21, "own", "responsible"),
                              InputHolder(10, 20, "owN", "responsible"), InputHolder(10, 20, "own", "")})
        EXPECT_FALSE(a == other);
}

struct Case {
    const char* name;
    std::vector<InputHolder> holders;
    // Matched against both pid and responsiblePid: excluding 3 drops {7, 3} and keeps {8, 8}. The
    // rows use -1 to exclude nobody.
    pid_t excluding;
    Ids ids;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Selection : public testing::TestWithParam<Case> {};

TEST_P(Selection, ChoosesFiltersAndSorts) {
    EXPECT_EQ(inputBundleIds(GetParam().holders, GetParam().excluding), GetParam().ids);
}

// The conferencing daemon's id drops a holder from either position: as own id it does so even when
// the responsible id is "x.app". Row names become test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    testing::Values(
        Case{"Empty", {}, -1, {}}, Case{"ResponsibleWinsOverOwn", {{7, 3, "x.helper", "x.two"}}, -1, {"x.two"}},
        Case{"OwnWhenNoResponsible", {{7, 7, "y.app", ""}}, -1, {"y.app"}},
        Case{"NeitherIdIsNotReported", {{7, 7, "", ""}}, -1, {}},
        Case{"SameApplicationOnce",
             {{7, 3, "", "x.one"}, {8, 3, "x.h", "x.one"}, {3, 3, "x.one", "x.one"}},
             -1,
             {"x.one"}},
        Case{"SortedWithoutRepeats",
             {{1, 1, "c", ""}, {2, 2, "a", ""}, {3, 3, "b", ""}, {4, 4, "a", ""}},
             -1,
             {"a", "b", "c"}},
        Case{"ExcludedByPid", {{7, 7, "x", ""}, {8, 8, "y", ""}}, 7, {"y"}},
        Case{"ExcludedByResponsiblePid", {{7, 3, "x.helper", "x.app"}, {8, 8, "y", ""}}, 3, {"y"}},
        Case{"MinusOneExcludesNothing", {{7, 7, "x", ""}}, -1, {"x"}},
        Case{"ConferencingDaemonByOwnId", {{7, 3, "com.apple.avconferenced", "x.app"}, {8, 8, "y", ""}}, -1, {"y"}},
        Case{"ConferencingDaemonChosen", {{7, 3, "x.helper", "com.apple.avconferenced"}}, -1, {}},
        Case{"ConferencingDaemonAsOwnWithoutResponsible", {{7, 7, "com.apple.avconferenced", ""}}, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
