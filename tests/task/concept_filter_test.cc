/*
 * Tests the time-of-day schedule arithmetic, how ConceptFilter checks its concept configs when it
 * is built, how filter() prunes and rewrites a tree of api::Data, and that Zone refuses
 * coordinates that are not finite. Helpers in the anonymous namespace build the protobuf inputs:
 * make() turns a ConceptCase into a TaskConcept, predicted() makes a scored model concept, and
 * add_region() nests data under a bounding box. ManualWallClock hands the filter a clock that
 * tests move by hand. The filter tests show that the filter works out its active set when it is
 * built and again on each refresh_active_configs(), while time_until_active() reads the clock at
 * the moment it is called.
 */
#include "quorvane_protocol/task/concept_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/zone.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace aat = quorvane_protocol::task;
namespace api = quorvane::api;
using aat::ConceptFilter;
using aat::Duration;
using aat::TimePoint;
using quorvane_protocol::runtime::NotImplementedError;
using quorvane_protocol::runtime::ValueError;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Values go into the message unchecked, so the negative-field test can pass a negative minute or
// nanosecond through this helper.
api::TimeOfDay tod(int h, int m = 0, int s = 0, int nanos = 0) {
  api::TimeOfDay t;
  t.set_hours(h);
  t.set_minutes(m);
  t.set_seconds(s);
  t.set_nanos(nanos);
  return t;
}

// Copies both ends into the range, so the same TimeOfDay can serve as the start of one range and
// the end of another.
api::TimeOfDayRange range(api::TimeOfDay start, api::TimeOfDay end, bool start_incl, bool end_incl) {
  api::TimeOfDayRange r;
  *r.mutable_start() = start;
  *r.mutable_end() = end;
  r.set_is_start_inclusive(start_incl);
  r.set_is_end_inclusive(end_incl);
  return r;
}

// A UTC wall clock that tests set by hand; copies share the reading.
struct ManualWallClock {
  // The atomic sits behind a shared_ptr, so copies of this struct and every clock made by fn()
  // read one shared value.
  std::shared_ptr<std::atomic<int64_t>> micros = std::make_shared<std::atomic<int64_t>>(0);
  // Some day, at the given time of day.
  void set(Duration since_midnight) {
    // Adds whole days in front of since_midnight, so the time of day read back from the clock
    // equals since_midnight and the date has no effect.
    micros->store((std::chrono::days(19000) + since_midnight).count());
  }
  aat::WallClock fn() const {
    // The lambda holds its own copy of the shared_ptr, so the returned clock stays valid after
    // this struct is gone and still sees later set() calls.
    return [m = micros] { return TimePoint(Duration(m->load())); };
  }
};

// Brace initialisation fills the fields in this order (id, types, lower, upper, lower_incl,
// upper_incl), which the tables below use, for example {"excl", api::TAG, 0.5f, 0.75f, false,
// false}.
struct ConceptCase {
  std::string id;
  // By default a case accepts both tags and boxes, keeps any score from 0 to 1 inclusive, has no
  // zone and no schedule, and carries a status the filter accepts.
  uint32_t types = api::TAG | api::BOUNDING_BOX;
  float lower = 0.0f;
  float upper = 1.0f;
  bool lower_incl = true;
  bool upper_incl = true;
  float value = 1.0f;
  std::vector<std::pair<float, float>> points = {};  // (row, col)
  std::optional<api::TimeOfDayRange> schedule = {};
  api::StatusCode status = api::ANNOTATION_SUCCESS;
};

// Copies every ConceptCase field into the concept and its auto-annotation config; the value set
// here is what a kept prediction is rewritten to.
api::TaskConcept make(const ConceptCase& c) {
  api::TaskConcept tc;
  tc.mutable_concept_()->set_id(c.id);
  tc.mutable_concept_()->set_value(c.value);
  auto* cfg = tc.mutable_auto_annotation_config();
  cfg->set_annotation_data_types(c.types);
  cfg->set_status_code(c.status);
  auto* th = cfg->mutable_threshold_range();
  th->set_lower(c.lower);
  th->set_upper(c.upper);
  th->set_is_lower_inclusive(c.lower_incl);
  th->set_is_upper_inclusive(c.upper_incl);
  // The polygon message is only created when at least one point is added, so an empty points list
  // leaves the config with no polygon at all.
  for (auto [row, col] : c.points) {
    auto* p = cfg->mutable_polygon()->add_points();
    p->set_row(row);
    p->set_col(col);
  }
  // The schedule is copied only when one was given; without it the config has no
  // time_of_day_range.
  if (c.schedule) *cfg->mutable_time_of_day_range() = *c.schedule;
  return tc;
}

// A model output as filter() receives it, with the raw score in value.
api::Concept predicted(const std::string& id, float score) {
  api::Concept c;
  c.set_id(id);
  c.set_value(score);
  return c;
}

// The arguments run left, top, right, bottom and map to left_col, top_row, right_col, bottom_row;
// the returned region's data is where nested concepts go.
api::Region* add_region(api::Data& data, double left, double top, double right, double bottom) {
  api::Region* region = data.add_regions();
  auto* box = region->mutable_region_info()->mutable_bounding_box();
  box->set_left_col(left);
  box->set_top_row(top);
  box->set_right_col(right);
  box->set_bottom_row(bottom);
  return region;
}

// Concept ids of the top level only, in order, so the tests can check order and duplicates.
std::vector<std::string> ids(const api::Data& data) {
  std::vector<std::string> out;
  for (const auto& c : data.concepts()) out.push_back(c.id());
  return out;
}

}  // namespace

// --- schedule arithmetic ---------------------------------------------------------------------

TEST(TimeOfDayTest, RangeActivityAndWaitTable) {
  struct Case {
    const char* name;
    api::TimeOfDayRange r;
    api::TimeOfDay at;
    bool active;
    Duration wait;
  };
  // Runs from 08:00 inclusive to 17:00 exclusive. At 17:00 the wait is 24 - 17 + 8 = 15 hours, and
  // at 23:30 it is 0.5 + 8 = 8.5 hours, which is 30600 seconds.
  const auto day_range = range(tod(8), tod(17), true, false);
  // Crosses midnight: 22:00 to 06:00, so 23:00, 00:00 and 03:00 fall inside, and at noon the wait
  // to 22:00 is 10 hours, which is 36000 seconds.
  const auto wrap = range(tod(22), tod(6), true, true);
  // When the current time equals an excluded start, the range is inactive yet the wait is zero, so
  // the wait counts to the start instant itself. The last row waits from 10:00:00.500001 to 09:00
  // the next day, which is 23 hours less 0.500001 seconds.
  const Case cases[] = {
      {"all zero, no flags", range(tod(0), tod(0), false, false), tod(13, 7), true, Duration(0)},
      {"all zero, flags", range(tod(0), tod(0), true, true), tod(0), true, Duration(0)},
      {"start edge", day_range, tod(8), true, Duration(0)},
      {"just before end", day_range, tod(16, 59, 59, 999'999'000), true, Duration(0)},
      {"end excluded", day_range, tod(17), false, hours(15)},
      {"just before start", day_range, tod(7, 59, 59, 999'999'000), false, microseconds(1)},
      {"exclusive start at start", range(tod(8), tod(17), false, false), tod(8), false, Duration(0)},
      {"wrap 23:00", wrap, tod(23), true, Duration(0)},
      {"wrap 00:00", wrap, tod(0), true, Duration(0)},
      {"wrap 03:00", wrap, tod(3), true, Duration(0)},
      {"wrap noon", wrap, tod(12), false, seconds(36000)},
      {"tomorrow's start", day_range, tod(23, 30), false, seconds(30600)},
      {"half a second early", day_range, tod(7, 59, 59, 500'000'000), false, microseconds(500'000)},
      {"start 0 is ordinary", range(tod(0), tod(5), true, true), tod(6), false, hours(18)},
      {"to midnight, 23:59", range(tod(20), tod(0), true, false), tod(23, 59), true, Duration(0)},
      {"to midnight, 00:00 excl", range(tod(20), tod(0), true, false), tod(0), false, hours(20)},
      {"to midnight, 00:00 incl", range(tod(20), tod(0), true, true), tod(0), true, Duration(0)},
      {"point range, both incl", range(tod(9), tod(9), true, true), tod(9), true, Duration(0)},
      {"point range, one excl", range(tod(9), tod(9), true, false), tod(9), false, Duration(0)},
      {"point range, later", range(tod(9), tod(9), true, true), tod(9, 0, 1), false,
       hours(24) - seconds(1)},
      {"nanos in end, inside", range(tod(9), tod(10, 0, 0, 500'000'000), true, true),
       tod(10, 0, 0, 500'000'000), true, Duration(0)},
      {"nanos in end, after", range(tod(9), tod(10, 0, 0, 500'000'000), true, true),
       tod(10, 0, 0, 500'001'000), false, hours(23)-microseconds(500'001)},
  };
  // SCOPED_TRACE puts the case name on any failure, because one test runs every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aat::is_time_of_day_range_active_at(&c.r, c.at), c.active);
    EXPECT_EQ(aat::time_until_time_of_day_range_active(c.r, c.at), c.wait);
  }
  // A null range means no schedule, and that counts as always active.
  EXPECT_TRUE(aat::is_time_of_day_range_active_at(nullptr, tod(5)));
}

TEST(TimeOfDayTest, ConversionsKeepMicroseconds) {
  // 1 h 2 min 3.5 s gives 3600 + 120 + 3.5 = 3723.5. Hour 24 gives 86400 and is not wrapped to
  // zero.
  EXPECT_DOUBLE_EQ(aat::time_of_day_to_seconds(tod(1, 2, 3, 500'000'000)), 3723.5);
  EXPECT_DOUBLE_EQ(aat::time_of_day_to_seconds(tod(24)), 86400.0);
  // Whole days are dropped and the 123456 microseconds come back as 123456000 nanos, so sub-second
  // precision survives the conversion.
  const auto t = aat::time_of_day_at(TimePoint(std::chrono::days(20000) + hours(23) + minutes(59) +
                                               seconds(58) + microseconds(123456)));
  EXPECT_EQ(t.hours(), 23);
  EXPECT_EQ(t.minutes(), 59);
  EXPECT_EQ(t.seconds(), 58);
  EXPECT_EQ(t.nanos(), 123'456'000);
}

// --- construction ----------------------------------------------------------------------------

TEST(ConceptFilterTest, ValidationTable) {
  // error holds the exact expected message, or nullptr when the concept list must be accepted.
  struct Case {
    const char* name;
    std::vector<ConceptCase> cases;
    const char* error;  // nullptr: accepted
  };
  // A concept that differs from the defaults only by having no status code, which the filter
  // refuses.
  ConceptCase no_status{"a"};
  no_status.status = api::STATUS_CODE_UNSPECIFIED;
  // Has both a data type and a status the filter refuses; the expected message names the data
  // types, so that check runs before the status check.
  ConceptCase both_bad{"a", api::TAG | api::POLYGON};
  both_bad.status = api::SUCCESS;
  // Only TAG, BOUNDING_BOX, their union and no bits at all are accepted. The last row shows that
  // one bad concept after good ones still makes the whole build fail.
  const Case cases[] = {
      {"tag", {{"a", api::TAG}}, nullptr},
      {"box", {{"a", api::BOUNDING_BOX}}, nullptr},
      {"both", {{"a", api::TAG | api::BOUNDING_BOX}}, nullptr},
      {"none", {{"a", 0}}, nullptr},
      {"polygon bit", {{"a", api::TAG | api::POLYGON}}, "Unsupported annotation data types: 4"},
      {"several bits", {{"a", api::MASK | api::POINT | api::BOUNDING_BOX}},
       "Unsupported annotation data types: 40"},
      {"unset status", {no_status}, "Unsupported status code: 0"},
      {"data type wins", {both_bad}, "Unsupported annotation data types: 4"},
      {"bad after good", {{"a"}, {"b"}, {"c", 1u << 10}}, "Unsupported annotation data types: 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<api::TaskConcept> concepts;
    for (const auto& s : c.cases) concepts.push_back(make(s));
    if (c.error == nullptr) {
      EXPECT_NO_THROW(ConceptFilter{concepts});
    } else {
      // Only NotImplementedError is caught here, so any other exception type escapes and fails the
      // test with its own message.
      try {
        ConceptFilter f(concepts);
        ADD_FAILURE() << "accepted";
      } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

// One or two points cannot form a ring, and the geometry library's error reaches the caller as a
// ValueError.
TEST(ConceptFilterTest, ZoneOfTooFewPointsFailsWithTheGeometryError) {
  for (auto points : {std::vector<std::pair<float, float>>{{0.1f, 0.1f}},
                      std::vector<std::pair<float, float>>{{0.1f, 0.1f}, {0.5f, 0.5f}}}) {
    ConceptCase s{"a"};
    s.points = points;
    try {
      ConceptFilter f(std::vector{make(s)});
      ADD_FAILURE() << "accepted " << points.size() << " points";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "A linearring requires at least 4 coordinates.");
    }
  }
  ConceptCase no_points{"a"};
  auto tc = make(no_points);
  // Creates an empty polygon field. The filter then builds no zone, so the config's polygon() is
  // null.
  tc.mutable_auto_annotation_config()->mutable_polygon();  // set but empty: no zone
  ConceptFilter f(std::vector{tc});
  EXPECT_EQ(f.all_configs()[0]->polygon(), nullptr);
}

// The message names the concept and the point's zero-based index within that concept, so the valid
// "dog" concept placed first does not shift the index of 2.
TEST(ConceptFilterTest, ZonePointThatIsNotFiniteIsRefusedNamingTheConcept) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    // The third of four points, so the message must say point 2.
    std::pair<float, float> bad_point;  // (row, col), third of four
    const char* error;
  };
  for (const Case& c : {Case{{nan, 0.5f}, "Polygon point 2 of concept 'cat' is not finite: row nan, col 0.5"},
                        Case{{0.5f, inf}, "Polygon point 2 of concept 'cat' is not finite: row 0.5, col inf"},
                        Case{{-inf, nan}, "Polygon point 2 of concept 'cat' is not finite: row -inf, col nan"}}) {
    SCOPED_TRACE(c.error);
    ConceptCase s{"cat"};
    s.points = {{0.0f, 0.0f}, {0.0f, 0.5f}, c.bad_point, {0.5f, 0.0f}};
    try {
      ConceptFilter f(std::vector{make(ConceptCase{"dog"}), make(s)});
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Checked when the filter is built, not when the schedule is first evaluated; the message gives
// the field path and the bad value.
TEST(ConceptFilterTest, NegativeTimeOfDayFieldIsRefused) {
  ConceptCase s{"a"};
  s.schedule = range(tod(8, -5), tod(9), true, true);
  EXPECT_THROW(ConceptFilter(std::vector{make(s)}), ValueError);
  s.schedule = range(tod(8), tod(9, 0, 0, -1), true, true);
  try {
    ConceptFilter f(std::vector{make(s)});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "time_of_day_range.end.nanos must not be negative: -1");
  }
}

// A repeated id keeps the place of its first occurrence but takes the config of the later one, and
// leaves two entries, not three.
TEST(ConceptFilterTest, DuplicateIdKeepsFirstPlaceWithLaterConfig) {
  ConceptFilter f(std::vector{make({"a", api::TAG}), make({"b"}), make({"a", api::BOUNDING_BOX})});
  ASSERT_EQ(f.all_configs().size(), 2u);
  EXPECT_EQ(f.all_configs()[0]->task_concept().concept_().id(), "a");
  EXPECT_EQ(f.all_configs()[0]->task_concept().auto_annotation_config().annotation_data_types(),
            static_cast<uint32_t>(api::BOUNDING_BOX));
  EXPECT_EQ(f.all_configs()[1]->task_concept().concept_().id(), "b");
}

// With no configs, nothing can become active, so both next-activation queries return nullopt
// rather than zero.
TEST(ConceptFilterTest, EmptyFilterHasNoActivation) {
  ConceptFilter f(std::vector<api::TaskConcept>{});
  EXPECT_TRUE(f.is_empty());
  EXPECT_FALSE(f.is_active());
  EXPECT_EQ(f.time_until_active(), std::nullopt);
  EXPECT_EQ(f.next_active_time_of_day(), std::nullopt);
}

// The clock starts at 07:00 against an 08:00 to 17:00 schedule, so the filter starts inactive with
// one hour to wait.
TEST(ConceptFilterTest, ActiveSetChangesOnlyOnRefresh) {
  ManualWallClock clock;
  clock.set(hours(7));
  ConceptCase s{"a"};
  s.schedule = range(tod(8), tod(17), true, false);
  ConceptFilter f(std::vector{make(s)}, clock.fn());
  EXPECT_FALSE(f.is_empty());
  EXPECT_FALSE(f.is_active());
  EXPECT_EQ(f.time_until_active(), hours(1));

  clock.set(hours(9));
  EXPECT_FALSE(f.is_active());  // the state of the last refresh
  // time_until_active reads the clock on each call, while is_active keeps the state of the last
  // refresh until refresh_active_configs runs.
  EXPECT_EQ(f.time_until_active(), Duration(0));
  f.refresh_active_configs();
  EXPECT_TRUE(f.is_active());

  clock.set(hours(18));
  EXPECT_TRUE(f.is_active());
  f.refresh_active_configs();
  EXPECT_FALSE(f.is_active());
}

// At 12:00, b and c both start at 13:00 and a at 14:00. The soonest start wins and gives a 1 hour
// wait, and b, the first of the tied pair, supplies 13:00.
TEST(ConceptFilterTest, NextActivationPicksSoonestFirstOnTie) {
  ManualWallClock clock;
  clock.set(hours(12));
  ConceptCase a{"a"}, b{"b"}, c{"c"};
  a.schedule = range(tod(14), tod(15), true, true);
  b.schedule = range(tod(13, 0, 0), tod(13, 30), true, true);
  c.schedule = range(tod(13, 0, 0), tod(20), true, true);
  ConceptFilter f(std::vector{make(a), make(b), make(c)}, clock.fn());
  EXPECT_EQ(f.time_until_active(), hours(1));
  EXPECT_EQ(f.next_active_time_of_day()->hours(), 13);
  EXPECT_EQ(f.next_active_time_of_day()->minutes(), 0);

  // Only the second is active: its start is the answer whatever the others' starts are.
  clock.set(hours(13) + minutes(10));
  // The same ConceptCase objects are reused; make() copies them into protobuf messages, so
  // changing them here does not affect f.
  c.schedule = range(tod(22), tod(23), true, true);
  a.schedule = range(tod(13, 5), tod(13, 6), true, true);
  b.schedule = range(tod(13), tod(14), true, true);
  // At 13:10 only b is active, since a ended at 13:06 and c starts at 22:00. The wait is zero and
  // the reported time is b's own start, 13:00.
  ConceptFilter g(std::vector{make(a), make(b), make(c)}, clock.fn());
  EXPECT_EQ(g.time_until_active(), Duration(0));
  EXPECT_EQ(g.next_active_time_of_day()->hours(), 13);
  EXPECT_EQ(g.next_active_time_of_day()->minutes(), 0);
}

// --- filtering -------------------------------------------------------------------------------

TEST(ConceptFilterTest, ConceptTestsTable) {
  ManualWallClock clock;
  // At noon every unscheduled concept is active and "later" (13:00 to 14:00) is not, which the
  // "inactive schedule" row depends on.
  clock.set(hours(12));
  ConceptCase tag_only{"tag", api::TAG};
  ConceptCase box_only{"box", api::BOUNDING_BOX};
  ConceptCase exclusive{"excl", api::TAG, 0.5f, 0.75f, false, false};
  ConceptCase inclusive{"incl", api::TAG, 0.5f, 0.75f, true, true};
  ConceptCase unset{"unset", api::TAG};
  ConceptCase later{"later", api::TAG};
  later.schedule = range(tod(13), tod(14), true, true);
  ConceptCase zoned{"zoned", api::TAG | api::BOUNDING_BOX};
  // The zone is the square from (0, 0) to (0.5, 0.5) in row and column units; boxes are compared
  // against it.
  zoned.points = {{0.0f, 0.0f}, {0.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.0f}};  // (row, col)
  auto unset_tc = make(unset);
  // Clears the whole threshold range. The "unset" row then shows that such a config keeps nothing,
  // not even a score of 0.0.
  unset_tc.mutable_auto_annotation_config()->clear_threshold_range();
  ConceptFilter f(std::vector{make(tag_only), make(box_only), make(exclusive), make(inclusive),
                              unset_tc, make(later), make(zoned)},
                  clock.fn());

  struct Case {
    const char* name;
    const char* id;
    float score;
    bool in_region;  // region box given below
    double l, t, r, b;
    bool kept;
  };
  // Tag-only concepts are kept only at the top level and box-only ones only inside a region. A
  // zoned concept needs a region whose box meets the zone: touching an edge or a corner counts,
  // and the inverted box 0.3 to 0.1 still counts as meeting it.
  const Case cases[] = {
      {"unknown id", "nope", 0.9f, false, 0, 0, 0, 0, false},
      {"inactive schedule", "later", 0.9f, false, 0, 0, 0, 0, false},
      {"tag at top level", "tag", 0.9f, false, 0, 0, 0, 0, true},
      {"tag-only in a region", "tag", 0.9f, true, 0, 0, 1, 1, false},
      {"box-only at top level", "box", 0.9f, false, 0, 0, 0, 0, false},
      {"box-only in a region", "box", 0.9f, true, 0.8, 0.8, 0.9, 0.9, true},
      {"lower bound exclusive", "excl", 0.5f, false, 0, 0, 0, 0, false},
      {"upper bound exclusive", "excl", 0.75f, false, 0, 0, 0, 0, false},
      {"inside exclusive", "excl", 0.6f, false, 0, 0, 0, 0, true},
      {"lower bound inclusive", "incl", 0.5f, false, 0, 0, 0, 0, true},
      {"upper bound inclusive", "incl", 0.75f, false, 0, 0, 0, 0, true},
      {"above upper", "incl", 0.76f, false, 0, 0, 0, 0, false},
      {"unset range admits nothing", "unset", 0.0f, false, 0, 0, 0, 0, false},
      {"zone never at top level", "zoned", 0.9f, false, 0, 0, 0, 0, false},
      {"box inside zone", "zoned", 0.9f, true, 0.1, 0.1, 0.2, 0.2, true},
      {"box touching zone edge", "zoned", 0.9f, true, 0.5, 0.1, 0.7, 0.2, true},
      {"box touching zone corner", "zoned", 0.9f, true, 0.5, 0.5, 0.6, 0.6, true},
      {"box outside zone", "zoned", 0.9f, true, 0.51, 0.1, 0.7, 0.2, false},
      {"inverted box over zone", "zoned", 0.9f, true, 0.3, 0.3, 0.1, 0.1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Data data;
    api::Data* target = &data;
    // For region cases the prediction goes into the region's own data instead of the top level.
    if (c.in_region) target = add_region(data, c.l, c.t, c.r, c.b)->mutable_data();
    *target->add_concepts() = predicted(c.id, c.score);
    // filter() returns whether anything in the tree was kept.
    EXPECT_EQ(f.filter(data), c.kept);
    if (c.kept) {
      const api::Concept& kept = target->concepts(0);
      // A kept concept's value becomes the config's value (1.0 by default here), and its original
      // score moves to the prediction_score metadata field.
      EXPECT_FLOAT_EQ(kept.value(), 1.0f);
      EXPECT_DOUBLE_EQ(kept.metadata().fields().at("prediction_score").number_value(),
                       static_cast<double>(c.score));
    } else {
      // When nothing is kept the region goes as well, so the top level ends with no concepts and
      // no regions.
      EXPECT_EQ(data.concepts_size() + data.regions_size(), 0);
    }
  }
}

TEST(ConceptFilterTest, RewritesKeptConceptsAndClearsEverythingElse) {
  ConceptCase cat{"cat", api::TAG | api::BOUNDING_BOX, 0.5f, 1.0f};
  // Kept "cat" predictions have their value rewritten to 0.25, whatever their score.
  cat.value = 0.25f;
  ConceptFilter f(std::vector{make(cat), make({"dog"})});

  api::Data data;
  // The image, metadata and frames are all cleared by filter(), even though concepts are kept.
  data.mutable_image()->set_base64("jpeg");
  (*data.mutable_metadata())["k"] = "v";
  data.add_frames();
  *data.add_concepts() = predicted("dog", 0.9f);
  *data.add_concepts() = predicted("cat", 0.1f);  // below range: dropped unchanged
  *data.add_concepts() = predicted("cat", 0.8f);
  *data.add_concepts() = predicted("bird", 0.9f);
  // A region with no concepts anywhere below it is removed.
  add_region(data, 0, 0, 1, 1);                  // its data keeps nothing
  // The cat here is dropped because the region has no bounding box, and the emptied region is
  // removed.
  data.add_regions()->mutable_data()->add_concepts()->CopyFrom(predicted("cat", 0.9f));  // no box
  // Its own bird fails, but the inner region keeps a cat, so this outer region stays with no
  // concepts of its own.
  api::Region* outer = add_region(data, 0, 0, 1, 1);
  *outer->mutable_data()->add_concepts() = predicted("bird", 0.9f);  // fails
  api::Region* inner = add_region(*outer->mutable_data(), 0.2, 0.2, 0.4, 0.4);
  *inner->mutable_data()->add_concepts() = predicted("cat", 0.7f);

  EXPECT_TRUE(f.filter(data));
  EXPECT_FALSE(data.has_image());
  EXPECT_TRUE(data.metadata().empty());
  EXPECT_EQ(data.frames_size(), 0);
  // The cat at 0.1 (below the 0.5 lower bound) and the unknown bird are removed; the survivors
  // keep their order.
  EXPECT_THAT(ids(data), testing::ElementsAre("dog", "cat"));
  EXPECT_FLOAT_EQ(data.concepts(1).value(), 0.25f);
  EXPECT_DOUBLE_EQ(data.concepts(1).metadata().fields().at("prediction_score").number_value(),
                   static_cast<double>(0.8f));
  ASSERT_EQ(data.regions_size(), 1);
  const api::Region& kept = data.regions(0);
  EXPECT_EQ(kept.data().concepts_size(), 0);  // its own concept failed; the nested one stays
  ASSERT_EQ(kept.data().regions_size(), 1);
  EXPECT_THAT(ids(kept.data().regions(0).data()), testing::ElementsAre("cat"));
}

TEST(ConceptFilterTest, AllPassingKeepsOrderAndOtherOnlyDataIsEmptied) {
  ConceptFilter f(std::vector{make({"a"}), make({"b"})});
  api::Data data;
  *data.add_concepts() = predicted("b", 0.3f);
  *data.add_concepts() = predicted("a", 0.4f);
  *data.add_concepts() = predicted("b", 0.5f);
  // Every prediction passes, so order and the repeated "b" are kept exactly as given.
  EXPECT_TRUE(f.filter(data));
  EXPECT_THAT(ids(data), testing::ElementsAre("b", "a", "b"));
  EXPECT_DOUBLE_EQ(data.concepts(2).metadata().fields().at("prediction_score").number_value(),
                   static_cast<double>(0.5f));

  api::Data other;
  other.mutable_image()->set_base64("x");
  other.set_string_value("text");
  other.add_frames();
  // With no concepts, nothing is kept: filter returns false and clears every field, so the
  // message's serialised size is zero.
  EXPECT_FALSE(f.filter(other));
  EXPECT_EQ(other.ByteSizeLong(), 0u);

  api::Data concepts_only;
  *concepts_only.add_concepts() = predicted("a", 0.4f);
  // The only concept in this region has an unknown id, so the region is removed while the
  // top-level "a" stays.
  add_region(concepts_only, 0, 0, 1, 1)->mutable_data()->add_concepts()->set_id("zzz");
  EXPECT_TRUE(f.filter(concepts_only));
  EXPECT_EQ(concepts_only.concepts_size(), 1);
  EXPECT_EQ(concepts_only.regions_size(), 0);
}

// GEOS builds a ring through a NaN or infinite point, and then every box test against it fails
// inside GEOS and leaks: the zone refuses such a point when it is built, naming the first one, and
// the refused zones leave nothing behind.
TEST(ZoneTest, NonFinitePointIsRefusedWhenBuilt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::pair<float, float>> points;  // (row, col)
    const char* error;
  };
  // The message names the first bad point by zero-based index. In the last row, two points are too
  // few for a ring, yet the non-finite point is reported first.
  const Case cases[] = {
      {{{nan, 0.0f}, {0.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.0f}}, "Polygon point 0 is not finite: row nan, col 0.0"},
      {{{0.0f, 0.0f}, {0.0f, inf}, {0.5f, 0.5f}, {0.5f, 0.0f}}, "Polygon point 1 is not finite: row 0.0, col inf"},
      {{{0.0f, 0.0f}, {0.0f, 0.5f}, {-inf, nan}, {nan, 0.0f}}, "Polygon point 2 is not finite: row -inf, col nan"},
      {{{0.0f, 0.0f}, {0.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, -inf}}, "Polygon point 3 is not finite: row 0.5, col -inf"},
      // Too few points and a bad one: the bad point is named, before any geometry is tried.
      {{{0.0f, 0.0f}, {nan, nan}}, "Polygon point 1 is not finite: row nan, col nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    google::protobuf::RepeatedPtrField<api::Point> points;
    for (const auto& [row, col] : c.points) {
      api::Point* p = points.Add();
      p->set_row(row);
      p->set_col(col);
    }
    try {
      const aat::Zone zone(points);
      ADD_FAILURE() << "built a zone through a point that is not finite";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  // Only in AddressSanitizer builds: a nonzero count means the refused zones left memory behind.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked";
#endif
}

// A box with a coordinate that is not a finite number has no place on the plane: the zone refuses
// it without building any geometry, and a thousand refusals leave nothing behind.
TEST(ZoneTest, NonFiniteBoxIsRefusedWithoutLeaking) {
  // The same half-unit square as the filter table, built from four finite points so the zone
  // itself is valid.
  google::protobuf::RepeatedPtrField<api::Point> points;
  for (auto [row, col] : std::vector<std::pair<float, float>>{{0.0f, 0.0f}, {0.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.0f}}) {
    api::Point* p = points.Add();
    p->set_row(row);
    p->set_col(col);
  }
  const aat::Zone zone(points);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 250 rounds times 4 coordinates gives 1000 refusals. round % 3 cycles the bad value through
  // NaN, +inf and -inf.
  for (int round = 0; round < 250; ++round) {
    for (int at = 0; at < 4; ++at) {
      double box[4] = {0.1, 0.1, 0.2, 0.2};  // left, top, right, bottom
      box[at] = round % 3 == 0 ? nan : round % 3 == 1 ? inf : -inf;
      try {
        zone.intersects_box(box[0], box[1], box[2], box[3]);
        ADD_FAILURE() << "accepted a box with " << box[at] << " at " << at;
      } catch (const std::exception& e) {
        EXPECT_NE(dynamic_cast<const ValueError*>(&e), nullptr) << e.what();
        EXPECT_THAT(e.what(), testing::StartsWith("bounding box coordinates must be finite numbers: "));
      }
    }
  }
  // After all the refusals the zone still answers finite boxes correctly: one inside the square
  // and one wholly outside it.
  EXPECT_TRUE(zone.intersects_box(0.1, 0.1, 0.2, 0.2));
  EXPECT_FALSE(zone.intersects_box(0.6, 0.6, 0.7, 0.7));
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked";
#endif
}
