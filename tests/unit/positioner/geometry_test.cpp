/*
 * Checks the window geometry of the positioner, from pixel conversions and default places to
 * remembered ones, their JSON form, and the compact, keyboard and caption sizes. A remembered
 * geometry is used when it passes on one of the monitors; otherwise a default is laid out in
 * logical pixels, scaled, and moved to the monitor's origin. The expanded view is also fitted to a
 * work area. Tables of rows compare whole values, so being one pixel off fails a row. Window sizes
 * and positions in the rows are physical pixels, which is why many carry a scale beside them.
 */
#include "positioner/geometry.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace positioner;

// Size and origin are physical pixels. The origin defaults to that of the primary monitor, and no
// work area is set here.
shell::Monitor monitor(int width, int height, double scale, int x = 0, int y = 0) {
  return shell::Monitor{"m", {x, y}, {width, height}, scale};
}

// The halves are picked to tell rounding away from zero from rounding to even, which would give 62
// and 242. Results outside the target type stop at its limits instead of wrapping: a length below
// zero becomes 0, and 1e12 becomes the largest 32-bit value.
TEST(Conversions, NearestWithHalvesAwayFromZeroAndClamped) {
  EXPECT_EQ(physical_length(50, 1.25), 63u); // 62.5
  EXPECT_EQ(physical_coordinate(-50, 1.25), -63);
  EXPECT_EQ(physical_length(194, 1.25), 243u); // 242.5
  EXPECT_EQ(physical_length(-5, 1), 0u);
  EXPECT_EQ(physical_length(1e12, 1), 4294967295u);
  EXPECT_EQ(physical_coordinate(-1e12, 1), std::numeric_limits<std::int32_t>::min());
  // 451 / 1.5 is 300.67 and so rounds up to 301, while 450 / 1.5 is exactly 300. The validation
  // rows below use this pair at the minimum width.
  EXPECT_EQ(logical_i32(451, 1.5), 301);
  EXPECT_EQ(logical_i32(450, 1.5), 300);
  EXPECT_EQ(logical_u32(-3, 1), 0u);
  // A scale that cannot be divided by sensibly counts as 1. The smallest denormal is positive, so
  // a test for "above zero" alone would let it through.
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::denorm_min()})
    EXPECT_EQ(usable_scale(bad), 1.0) << bad;
  EXPECT_EQ(usable_scale(1.75), 1.75);
}

// One monitor with the geometry each of the two views gets on it when nothing is remembered.
struct DefaultCase {
  shell::Monitor monitor;
  bool v2;
  WindowState expanded;
  WindowState conversation;
};

// The expanded view is 1060 x 700 logical at 50, 50. The conversation view is 800 wide, centred,
// with its top 440 logical pixels above the screen's bottom edge, also where v2 makes it 360 high
// instead of 220. At 1.75 on 2736 x 1824 the screen is 1563 x 1042 logical: (1563 - 800) / 2
// truncates to 381, which scales to 667, and 1042 - 440 = 602 scales to 1054. The monitor's origin
// is physical and is added after scaling: 840 - 2880 = -2040.
TEST(Defaults, ExpandedAndConversationAtEachScale) {
  const DefaultCase cases[] = {
      {monitor(1920, 1080, 1),
       false,
       {Size{1060, 700}, Position{50, 50}},
       {Size{800, 220}, Position{560, 640}}},
      {monitor(1920, 1080, 1),
       true,
       {Size{1060, 700}, Position{50, 50}},
       {Size{800, 360}, Position{560, 640}}},
      {monitor(2400, 1350, 1.25),
       false,
       {Size{1325, 875}, Position{63, 63}},
       {Size{1000, 275}, Position{700, 800}}},
      {monitor(2880, 1620, 1.5),
       false,
       {Size{1590, 1050}, Position{75, 75}},
       {Size{1200, 330}, Position{840, 960}}},
      // Screen 1563 x 1042 logical.
      {monitor(2736, 1824, 1.75),
       false,
       {Size{1855, 1225}, Position{88, 88}},
       {Size{1400, 385}, Position{667, 1054}}},
      {monitor(3840, 2160, 2),
       true,
       {Size{2120, 1400}, Position{100, 100}},
       {Size{1600, 720}, Position{1120, 1280}}},
      // Centring truncates toward zero: 799 wide gives 0, not -1.
      {monitor(1365, 1080, 1),
       false,
       {Size{1060, 700}, Position{50, 50}},
       {Size{800, 220}, Position{282, 640}}},
      // The expanded view is no wider than the screen (see Fit below).
      {monitor(799, 1080, 1),
       false,
       {Size{799, 700}, Position{0, 50}},
       {Size{800, 220}, Position{0, 640}}},
      {monitor(700, 1080, 1),
       false,
       {Size{700, 700}, Position{0, 50}},
       {Size{800, 220}, Position{-50, 640}}},
      // A monitor left of the primary one: the defaults lie on it.
      {monitor(1920, 1080, 1, -1920, 0),
       false,
       {Size{1060, 700}, Position{-1870, 50}},
       {Size{800, 220}, Position{-1360, 640}}},
      {monitor(2880, 1620, 1.5, -2880, -200),
       false,
       {Size{1590, 1050}, Position{-2805, -125}},
       {Size{1200, 330}, Position{-2040, 760}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.monitor.size.width << "x" << c.monitor.size.height << "@"
                 << c.monitor.scale_factor << " at " << c.monitor.position.x << " v2 " << c.v2);
    // No monitors and no saved record are passed, so both views must fall back to their defaults.
    EXPECT_EQ(expanded_window_state(c.monitor, {}, std::nullopt, c.v2), c.expanded);
    EXPECT_EQ(conversation_window_state(c.monitor, {}, std::nullopt, c.v2), c.conversation);
  }
}

// A remembered geometry, the one monitor it is judged against, and the verdict.
struct ValidateCase {
  WindowState state;
  shell::Monitor monitor;
  bool v2;
  bool valid;
};

// The bounds are strict, and rows come in pairs on either side of them. With a width of 1060, x =
// 859 ends at 1919 and passes, while 860 ends at 1920 and is refused. On the left -49 passes and
// -50 does not. Width must exceed 300 and height 150, both in logical pixels; v2 asks for more
// width and refuses 301. A geometry lacking its size or its position is refused too.
TEST(Validate, RememberedGeometryMustFitTheScreen) {
  const auto m1 = monitor(1920, 1080, 1);
  const auto m15 = monitor(2880, 1620, 1.5);
  const ValidateCase cases[] = {
      {{Size{1060, 700}, Position{50, 50}}, m1, false, true},
      {{Size{1060, 700}, Position{859, 50}}, m1, false, true},
      {{Size{1060, 700}, Position{860, 50}}, m1, false, false}, // right edge on the screen's
      {{Size{1060, 700}, Position{-49, 50}}, m1, false, true},
      {{Size{1060, 700}, Position{-50, 50}}, m1, false, false},
      {{Size{1060, 700}, Position{50, 380}}, m1, false, false},
      {{Size{301, 700}, Position{50, 50}}, m1, false, true},
      {{Size{301, 700}, Position{50, 50}}, m1, true, false},
      {{Size{300, 700}, Position{50, 50}}, m1, false, false},
      {{Size{1060, 151}, Position{50, 50}}, m1, false, true},
      {{Size{1060, 150}, Position{50, 50}}, m1, false, false},
      {{Size{451, 700}, Position{75, 75}}, m15, false, true}, // 301 logical
      {{Size{450, 700}, Position{75, 75}}, m15, false, false},
      {{Size{1060, 700}, std::nullopt}, m1, false, false},
      {{std::nullopt, Position{50, 50}}, m1, false, false},
      // Values of a damaged store: refused, no overflow.
      {{Size{4294967295u, 4294967295u}, Position{50, 50}}, m1, false, false},
      {{Size{1060, 700}, Position{std::numeric_limits<std::int32_t>::min(), 50}}, m1, false, false},
      {{Size{1060, 700}, Position{std::numeric_limits<std::int32_t>::max(), 50}}, m1, false, false},
      {{Size{1060, 700}, Position{50, 50}}, monitor(1920, 1080, 1e-9), false, false},
      // Judged against the monitor's own origin.
      {{Size{1060, 700}, Position{-1870, 50}}, monitor(1920, 1080, 1, -1920, 0), false, true},
      {{Size{1060, 700}, Position{50, 50}}, monitor(1920, 1080, 1, -1920, 0), false, false},
  };
  int row = 0;
  for (const auto& c : cases)
    EXPECT_EQ(validate_window_state(c.state, c.monitor, c.v2), c.valid)
        << "row " << row++ << ": " << debug_text(c.state);
}

// A remembered place need not be on the current monitor: the saved expanded view lies on the left
// one and is returned as it is, although the first monitor is passed as current.
TEST(Validate, GeometryRememberedOnAnyMonitorIsUsed) {
  const std::vector<shell::Monitor> two = {monitor(2560, 1440, 1.25),
                                           monitor(1920, 1080, 1, -1920, 0)};
  SavedPositionerState saved;
  saved.expanded_view_state = {Size{1060, 700}, Position{-1870, 50}};
  saved.cc_mode_state = {Size{800, 220}, Position{3000, 3000}}; // on neither
  EXPECT_TRUE(validate_on_monitors(saved.expanded_view_state, two, false));
  EXPECT_FALSE(validate_on_monitors(saved.cc_mode_state, two, false));
  EXPECT_EQ(expanded_window_state(two[0], two, saved, false), saved.expanded_view_state);
  // Without the left monitor the default on the current one is used.
  EXPECT_EQ(expanded_window_state(two[0], {two[0]}, saved, false),
            (WindowState{Size{1325, 875}, Position{63, 63}}));
  // The saved conversation place is on no monitor, so the default applies: 2560 x 1440 at 1.25 is
  // 2048 x 1152 logical, which gives x = 624 and y = 712, or 780 and 890 physical.
  EXPECT_EQ(conversation_window_state(two[0], two, saved, false),
            (WindowState{Size{1000, 275}, Position{780, 890}}));
}

// A monitor's own tests let a view hang up to 49 pixels past it; a remembered size still never
// exceeds the box of all monitors, though it may exceed one monitor of several.
TEST(Validate, RememberedSizeStaysWithinTheScreens) {
  // Both views slip past the edge tests by starting at -49: 1300 wide ends at 1251, inside 1280,
  // and 840 high ends at 791, inside 800. Only the comparison with the box of all monitors refuses
  // them.
  const auto laptop = monitor(1280, 800, 1);
  const WindowState wide{Size{1300, 700}, Position{-49, 50}};
  const WindowState tall{Size{1060, 840}, Position{50, -49}};
  for (const auto& state : {wide, tall}) {
    SCOPED_TRACE(debug_text(state));
    ASSERT_TRUE(validate_window_state(state, laptop, false)) << "passes the monitor's own tests";
    EXPECT_FALSE(validate_on_monitors(state, {laptop}, false));
    SavedPositionerState saved{state, state};
    EXPECT_EQ(expanded_window_state(laptop, {laptop}, saved, false),
              (WindowState{Size{1060, 700}, Position{50, 50}}));
  }
  // Beside a second monitor the same view fits the box of both.
  const std::vector<shell::Monitor> pair = {laptop, monitor(1280, 800, 1, 1280, 0)};
  EXPECT_TRUE(validate_on_monitors(wide, pair, false));
  const std::vector<shell::Monitor> stacked = {laptop, monitor(1280, 800, 1, 0, 800)};
  EXPECT_TRUE(validate_on_monitors(tall, stacked, false));
}

// Takes the monitor by value, so the caller's copy keeps its own work area and can serve several
// rows. The rectangle is physical and in desktop coordinates, like the monitor's position.
shell::Monitor with_work_area(shell::Monitor m, int x, int y, int width, int height) {
  m.work_area = shell::PhysicalRect{{x, y}, {width, height}};
  return m;
}

// The expanded view, remembered or default, lies within the work area of the monitor it opens
// on: moved in where it fits, shrunk only where it is larger.
TEST(Fit, ExpandedViewStaysInTheWorkAreaOfItsMonitor) {
  // An empty remembered state stands for a first start without a record, where the default is what
  // gets fitted.
  struct Case {
    std::string name;
    shell::Monitor monitor;
    std::optional<WindowState> remembered;
    WindowState expect;
  };
  const auto laptop15 = monitor(1920, 1080, 1.5); // 1280 x 720 logical
  // At 150 % the default is 1050 high from y = 75 and would end at 1125, so it moves up to 1080 -
  // 1050 = 30. Below a 54 pixel panel only 1026 are left, so the height shrinks and the top sits
  // at 54. Beside the dock the right limit is 1820, which puts a width of 1060 at x = 760.
  const Case cases[] = {
      {"default at 150 % on 1080p moves up",
       laptop15,
       std::nullopt,
       {Size{1590, 1050}, Position{75, 30}}},
      {"default below a top panel shrinks to the area",
       with_work_area(laptop15, 0, 54, 1920, 1026),
       std::nullopt,
       {Size{1590, 1026}, Position{75, 54}}},
      {"default that fits stays",
       monitor(1920, 1080, 1),
       std::nullopt,
       {Size{1060, 700}, Position{50, 50}}},
      {"default on a monitor left of the primary",
       monitor(1280, 720, 1, -1280, 0),
       std::nullopt,
       {Size{1060, 700}, Position{-1230, 20}}},
      {"remembered beside a right dock moves left",
       with_work_area(monitor(1920, 1080, 1), 0, 0, 1820, 1080),
       WindowState{Size{1060, 700}, Position{859, 50}},
       {Size{1060, 700}, Position{760, 50}}},
      {"remembered hanging off the left edge moves in",
       monitor(1920, 1080, 1),
       WindowState{Size{1060, 700}, Position{-49, 50}},
       {Size{1060, 700}, Position{0, 50}}},
      {"remembered that fits stays",
       monitor(1920, 1080, 1),
       WindowState{Size{900, 600}, Position{300, 200}},
       {Size{900, 600}, Position{300, 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SavedPositionerState> saved;
    // Only the expanded half is filled in; the other stays empty, as this view does not depend on
    // it.
    if (c.remembered) saved = SavedPositionerState{*c.remembered, {}};
    EXPECT_EQ(expanded_window_state(c.monitor, {c.monitor}, saved, false), c.expect)
        << debug_text(expanded_window_state(c.monitor, {c.monitor}, saved, false));
  }
  // Nothing to fit without a size or a position.
  const WindowState partial{Size{5000, 5000}, std::nullopt};
  // The size is far larger than the monitor, yet it comes back unshrunk because the position is
  // missing.
  EXPECT_EQ(fit_to_work_area(partial, laptop15), partial);
}

// A stored text with either the record it reads as or the exact error; the record is not looked at
// when an error is expected.
struct ReadCase {
  const char* json;
  const char* error; // nullptr: reads as `expect`
  SavedPositionerState expect;
};

// Each level may be an object or an array; in an array the order decides: width before height, x
// before y, size before position, expanded view before conversation. Unknown members are ignored.
// Both views must be present, but an empty object will do and leaves size and position unset. A
// null is accepted for a size or a position, not for a whole view. The integers 4294967296 and
// 2147483648 are one past the limits of u32 and i32.
TEST(SavedRecord, ReadsTheObjectAndArrayFormsAndRefusesTheRest) {
  const SavedPositionerState full{{Size{1060, 700}, Position{-5, 50}},
                                  {std::nullopt, std::nullopt}};
  const ReadCase cases[] = {
      {R"({"expanded_view_state":{"size":{"width":1060,"height":700},"position":{"x":-5,"y":50}},
          "cc_mode_state":{"size":null,"position":null},"other":1})",
       nullptr, full},
      {R"({"expanded_view_state":[[1060,700],[-5,50]],"cc_mode_state":{}})", nullptr, full},
      {R"([{"size":{"width":1060,"height":700,"depth":3},"position":{"x":-5,"y":50}},[null,null]])",
       nullptr, full},
      {R"({"expanded_view_state":{}})", "missing field `cc_mode_state`", {}},
      {R"({"expanded_view_state":null,"cc_mode_state":{}})",
       "invalid type: null, expected struct WindowState",
       {}},
      {R"({"expanded_view_state":{"size":{"width":-1,"height":1}},"cc_mode_state":{}})",
       "invalid value: integer `-1`, expected u32",
       {}},
      {R"({"expanded_view_state":{"size":{"width":4294967296,"height":1}},"cc_mode_state":{}})",
       "invalid value: integer `4294967296`, expected u32",
       {}},
      {R"({"expanded_view_state":{"size":{"width":1.5,"height":1}},"cc_mode_state":{}})",
       "invalid type: floating point `1.5`, expected u32",
       {}},
      {R"({"expanded_view_state":{"position":{"x":2147483648,"y":1}},"cc_mode_state":{}})",
       "invalid value: integer `2147483648`, expected i32",
       {}},
      {R"({"expanded_view_state":{"size":{"width":1}},"cc_mode_state":{}})",
       "missing field `height`",
       {}},
      {R"({"expanded_view_state":[[1,2]],"cc_mode_state":{}})",
       "invalid length 1, expected struct WindowState with 2 elements",
       {}},
      {R"("positioner")",
       R"(invalid type: string "positioner", expected struct SavedPositionerState)",
       {}},
  };
  for (const auto& c : cases) {
    auto r = read_saved_positioner_state(Json::parse(c.json));
    if (!c.error) {
      // Fatal, because the next line reads the value.
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, c.expect) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// The text is compared whole, so member order counts at each level, and an unset size must appear
// as null instead of being left out. Reading the text back has to give the same record.
TEST(SavedRecord, WrittenWithEveryMemberInAlphabeticalOrder) {
  SavedPositionerState s{{Size{1060, 700}, Position{-5, 50}}, {std::nullopt, Position{1, 2}}};
  EXPECT_EQ(
      to_json(s).dump(),
      R"({"cc_mode_state":{"position":{"x":1,"y":2},"size":null},)"
      R"("expanded_view_state":{"position":{"x":-5,"y":50},"size":{"height":700,"width":1060}}})");
  EXPECT_EQ(*read_saved_positioner_state(to_json(s)), s);
}

// Mode names match only exactly: a capital or a trailing blank is refused. The compact sizes are
// logical and are scaled here, so the 134 x 72 of the v2 home mode becomes 201 x 108 at 1.5.
TEST(Modes, NamesAreExactAndCompactSizesScale) {
  EXPECT_EQ(parse_mode("home"), Mode::Home);
  EXPECT_EQ(parse_mode("home_join_conversation"), Mode::HomeJoinConversation);
  for (const char* not_a_mode : {"Home", "", "home ", "expanded"})
    EXPECT_FALSE(parse_mode(not_a_mode).has_value()) << not_a_mode;
  const std::tuple<Mode, bool, double, Size> sizes[] = {
      {Mode::Home, false, 1.25, {95, 243}},
      {Mode::Home, true, 1, {134, 72}},
      {Mode::Home, true, 1.5, {201, 108}},
      {Mode::HomeSettings, false, 1.75, {700, 700}},
      {Mode::HomeJoinConversation, false, 2, {1050, 774}},
      {Mode::Rating, false, 1, {348, 250}},
      {Mode::Rating, true, 1.25, {500, 213}},
  };
  for (const auto& [mode, v2, scale, expect] : sizes) {
    auto l = compact_size(mode, v2);
    EXPECT_EQ((Size{physical_length(l.width, scale), physical_length(l.height, scale)}), expect)
        << int(mode) << " v2 " << v2 << " at " << scale;
  }
}

// The window's present size and the one it should take when the keyboard opens or closes.
struct KeyboardCase {
  Size current;
  double scale;
  bool open;
  Size expect;
};

// The size goes to whole logical pixels, changes there and is scaled back: 330 / 1.5 = 220, plus
// 86 is 306, times 1.5 is 459. The trip through logical pixels can shift the width by one: 100 /
// 1.5 rounds to 67, and 67 x 1.5 = 100.5 rounds to 101. Height stops at 0 and at the largest
// 32-bit value.
TEST(Keyboard, HeightChangesBy86LogicalAndNeverWraps) {
  const KeyboardCase cases[] = {
      {{1200, 330}, 1.5, true, {1200, 459}},
      {{1200, 459}, 1.5, false, {1200, 330}},
      {{800, 220}, 1, true, {800, 306}},
      {{1000, 275}, 1.25, true, {1000, 383}}, // 220 + 86 = 306 logical, 382.5 rounds up
      {{1600, 440}, 2, false, {1600, 268}},
      {{100, 50}, 1, false, {100, 0}},    // below the keyboard's height: saturates
      {{100, 129}, 1.5, false, {101, 0}}, // 86 logical exactly; 67 wide
      {{100, 4294967295u}, 1, true, {100, 4294967295u}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keyboard_size(c.current, c.scale, c.open), c.expect)
        << c.current.width << "x" << c.current.height << "@" << c.scale << " open " << c.open;
}

// An empty remembered size means that the reported one must not be stored.
struct CaptionCase {
  Size reported;
  double scale;
  bool keyboard_open;
  std::optional<Size> remembered;
};

TEST(Keyboard, RememberedCaptionSizeTakesTheKeyboardOff) {
  const CaptionCase cases[] = {
      {{800, 306}, 1, true, Size{800, 220}},      {{1200, 459}, 1.5, true, Size{1200, 330}},
      {{1000, 130}, 1.5, true, Size{1001, 2}}, // 667 x 87 logical
      {{800, 87}, 1, true, Size{800, 1}},         {{800, 86}, 1, true, std::nullopt},
      {{800, 10}, 2, true, std::nullopt},         {{800, 306}, 1, false, Size{800, 306}},
      {{1000, 130}, 1.5, false, Size{1000, 130}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remembered_caption_size(c.reported, c.scale, c.keyboard_open), c.remembered)
        << c.reported.width << "x" << c.reported.height << "@" << c.scale;
}

} // namespace
