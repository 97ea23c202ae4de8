// The grant list of the window "main".
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using namespace dalvern::shell::permissions;

// The window label, then whether its content is local: with false the same call is refused as
// remote content.
const Caller kMain{"main", true};

// Tallies the catalogue by group and compares it with fixed numbers, so that a command or a grant
// added or dropped elsewhere shows up here and has to be entered on purpose.
TEST(Permissions, CatalogueAndGrantsPerGroup) {
    struct Counts {
        int commands = 0;
        int granted = 0;
    };
    std::map<std::string, Counts> counts;
    std::set<std::string> names;
    for (const Command& c : catalogue()) {
        auto& n = counts[std::string(c.group)];
        ++n.commands;
        n.granted += c.granted ? 1 : 0;
        // insert reports false for an entry already in the set, so a command listed twice in one
        // group fails. The same name in two groups is allowed.
        EXPECT_TRUE(names.insert(std::string(c.group) + ":" + std::string(c.name)).second) << c.name;
    }
    // Each pair is the number of commands, then how many of them are granted.
    const std::map<std::string, std::pair<int, int>> expected = {
        {"app", {7, 3}},      {"event", {4, 4}},    {"image", {5, 5}},      {"menu", {22, 22}},
        {"path", {8, 8}},     {"resources", {1, 1}}, {"tray", {11, 11}},    {"webview", {16, 4}},
        {"window", {69, 25}}, {"dialog", {5, 2}},    {"os", {8, 7}},        {"process", {2, 1}},
        {"updater", {4, 4}},  {"clipboard", {6, 0}},
    };
    // Has to come before the loop: counts[group] adds an empty entry for a group that is absent,
    // and a group in excess would not be visited at all.
    ASSERT_EQ(counts.size(), expected.size());
    int all = 0, granted = 0;
    for (const auto& [group, pair] : expected) {
        EXPECT_EQ(counts[group].commands, pair.first) << group;
        EXPECT_EQ(counts[group].granted, pair.second) << group;
        all += counts[group].commands;
        granted += counts[group].granted;
    }
    // The totals are summed from the catalogue's own counts, not from the table, and must agree
    // with it: the first numbers of the pairs add up to 168, the second to 97.
    EXPECT_EQ(all, 168);
    EXPECT_EQ(granted, 97);
    EXPECT_EQ(groups().size(), expected.size());
}

struct GrantCase {
    const char* command;
    bool allowed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GrantCase. A failing case is then shown by its command.
void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.command; }

class GrantTest : public ::testing::TestWithParam<GrantCase> {};

// refusal answers nothing for a permitted call and otherwise the complete error text, which names
// both the command and the window.
TEST_P(GrantTest, WindowMainMayCallOnlyItsGrants) {
    const auto& c = GetParam();
    auto refused = refusal(c.command, kMain);
    if (c.allowed) {
        EXPECT_FALSE(refused.has_value()) << *refused;
    } else {
        // Ends the test before the empty optional is read below.
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(*refused, std::string("Command ") + c.command + " is not allowed for window `main`");
    }
}

// A case with false must name a command that is in the catalogue: an unknown one is refused with
// "not found", not with "is not allowed", and would fail the comparison of the text.
INSTANTIATE_TEST_SUITE_P(
    Operations, GrantTest,
    ::testing::Values(
        // The UI's own calls.
        GrantCase{"app:version", true}, GrantCase{"app:name", true}, GrantCase{"dialog:open", true},
        GrantCase{"dialog:save", true}, GrantCase{"event:listen", true}, GrantCase{"event:unlisten", true},
        GrantCase{"updater:check", true}, GrantCase{"updater:download_and_install", true},
        GrantCase{"process:restart", true},
        // Open and save, but no other dialog.
        GrantCase{"dialog:ask", false}, GrantCase{"dialog:confirm", false}, GrantCase{"dialog:message", false},
        // Reading the window, never changing it.
        GrantCase{"window:is_maximized", true}, GrantCase{"window:inner_size", true},
        GrantCase{"window:maximize", false}, GrantCase{"window:minimize", false},
        GrantCase{"window:set_position", false}, GrantCase{"window:set_size", false},
        GrantCase{"window:close", false}, GrantCase{"window:start_dragging", false},
        // Every OS fact but the host name.
        GrantCase{"os:os_type", true}, GrantCase{"os:platform", true}, GrantCase{"os:version", true},
        GrantCase{"os:arch", true}, GrantCase{"os:family", true}, GrantCase{"os:locale", true},
        GrantCase{"os:exe_extension", true}, GrantCase{"os:hostname", false},
        // Restart but not exit.
        GrantCase{"process:exit", false},
        // No clipboard operation at all.
        GrantCase{"clipboard:read_text", false}, GrantCase{"clipboard:read_image", false},
        GrantCase{"clipboard:write_text", false}, GrantCase{"clipboard:write_html", false},
        GrantCase{"clipboard:write_image", false}, GrantCase{"clipboard:clear", false},
        // Application facts: reading only.
        GrantCase{"app:hide", false}, GrantCase{"app:default_window_icon", false}, GrantCase{"app:set_theme", false},
        GrantCase{"webview:size", true}, GrantCase{"webview:set_zoom", false}, GrantCase{"webview:print", false}));

// A name counts only as a whole "group:name". A longer name, a group without a command and a
// command without a group are all unknown, and the text repeats what was asked, even when that is
// empty.
TEST(Permissions, UnknownCommandsAreRefused) {
    for (const char* name : {"dialog:openx", "fs:read_file", "shell:execute", "dialog", "", ":open", "dialog:"}) {
        auto refused = refusal(name, kMain);
        ASSERT_TRUE(refused.has_value()) << name;
        EXPECT_EQ(*refused, std::string("Command ") + name + " not found");
    }
}

// app:version is granted to "main", so here it is the caller alone that decides.
TEST(Permissions, OtherWindowsAndRemoteContentAreRefused) {
    EXPECT_EQ(refusal("app:version", Caller{"settings", true}),
              std::optional<std::string>("Command app:version is not allowed for window `settings`"));
    // The grant's pattern is the exact label, not a prefix.
    EXPECT_TRUE(refusal("app:version", Caller{"main2", true}).has_value());
    // The right label does not help: content from elsewhere is refused with a reason of its own.
    EXPECT_EQ(refusal("app:version", Caller{"main", false}),
              std::optional<std::string>("Command app:version is not allowed from remote content"));
}

}  // namespace
