// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The concept filter of an auto-annotation task: which predicted concepts of a frame become
// annotations (data type, score range, time-of-day range in UTC, polygon zone).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvane/api/auto_annotation.pb.h"
#include "quorvane/api/resources.pb.h"
#include "quorvane_protocol/task/time_of_day.h"
#include "quorvane_protocol/task/time_types.h"
#include "quorvane_protocol/task/zone.h"

namespace quorvane_protocol::task {

// The annotation data types a task concept may ask for (bit flags).
inline constexpr uint32_t SUPPORTED_ANNOTATION_DATA_TYPES =
    quorvane::api::TAG | quorvane::api::BOUNDING_BOX;

// The configuration of one task concept: the task concept as given and its zone. Immutable after
// construction, so safe to share between threads.
class ConceptFilterConfig {
 public:
  // Builds the zone when the task concept has polygon points. Throws the zone's ValueError, naming
  // the concept, when a point is NaN or infinite (before any geometry is built), and ValueError with
  // the geometry library's text when the points make no polygon (one or two points).
  explicit ConceptFilterConfig(quorvane::api::TaskConcept task_concept);

  const quorvane::api::TaskConcept& task_concept() const noexcept { return task_concept_; }
  // The zone, or nullptr when the task concept has none.
  const Zone* polygon() const noexcept { return polygon_.get(); }

 private:
  quorvane::api::TaskConcept task_concept_;
  std::unique_ptr<Zone> polygon_;
};

// Holds the task concepts of one task keyed by concept id, the set of them whose time-of-day range
// was active at the last refresh, and filters prediction data with that set. Safe to use from
// several threads: refreshes publish a new, immutable active set under a lock that is held only to
// swap or copy its reference; everything else is fixed at construction.
class ConceptFilter {
 public:
  using ConfigPtr = std::shared_ptr<const ConceptFilterConfig>;

  // Validates and stores the task concepts (possibly none) and performs the first refresh.
  // Throws NotImplementedError "Unsupported annotation data types: N" (only the unsupported bits)
  // or "Unsupported status code: N" for the first unsupported task concept, ValueError for a
  // negative time-of-day field, a zone point that is NaN or infinite (naming the concept) or a zone
  // that is no polygon. A later task concept with an id seen before replaces the earlier one's
  // configuration at the earlier one's place. `clock` gives the UTC time for every refresh and
  // look-ahead.
  explicit ConceptFilter(const google::protobuf::RepeatedPtrField<quorvane::api::TaskConcept>& task_concepts,
                         WallClock clock = utc_now);
  explicit ConceptFilter(const std::vector<quorvane::api::TaskConcept>& task_concepts,
                         WallClock clock = utc_now);

  ConceptFilter(const ConceptFilter&) = delete;
  ConceptFilter& operator=(const ConceptFilter&) = delete;

  // Recomputes the active set for the current UTC time of day (one clock reading for all).
  void refresh_active_configs();
  // Whether at least one task concept was active at the last refresh.
  bool is_active() const;
  // Whether the filter holds no task concept at all.
  bool is_empty() const noexcept { return all_configs_.empty(); }

  // Reduces `data` in place to the concepts and regions that the active task concepts admit: a kept
  // concept takes its task concept's value and keeps the model's score under "prediction_score" in
  // its metadata; every other field is cleared. Concepts directly in `data` stand as `data_type`,
  // concepts in a region's data as BOUNDING_BOX, tested against that region's box. Returns true when
  // a concept or region is left. Throws ValueError when a zone is tested against a box with a NaN or
  // infinite coordinate, and RuntimeError when the geometry library fails a zone test; `data` is
  // then left partly filtered.
  bool filter(quorvane::api::Data& data,
              quorvane::api::AnnotationDataType data_type = quorvane::api::TAG,
              const quorvane::api::Region* parent_region = nullptr) const;

  // Whether `predicted` passes `filter_config` (nullptr: no active task concept for its id). On a
  // pass it is rewritten as `filter` describes; on a failure it is left unchanged.
  static bool filter_concept(const ConceptFilterConfig* filter_config,
                             quorvane::api::Concept& predicted,
                             quorvane::api::AnnotationDataType data_type,
                             const quorvane::api::Region* parent_region);

  // Zero when a task concept is active now, else the time until the soonest start; nullopt only
  // for a filter without task concepts. Looks at all task concepts, not at the active set.
  std::optional<Duration> time_until_active() const;
  // The start of the range that gives time_until_active() (the first in task order on a tie);
  // nullopt only for a filter without task concepts.
  std::optional<quorvane::api::TimeOfDay> next_active_time_of_day() const;
  // Both of the above from one clock reading.
  std::pair<std::optional<Duration>, std::optional<quorvane::api::TimeOfDay>> next_activation() const;

  // The configurations in task order (one per distinct concept id).
  const std::vector<ConfigPtr>& all_configs() const noexcept { return all_configs_; }

 private:
  using ActiveMap = std::unordered_map<std::string, ConfigPtr>;

  void add(const quorvane::api::TaskConcept& task_concept);
  bool filter_region(quorvane::api::Region& region) const;
  std::shared_ptr<const ActiveMap> active_snapshot() const;

  WallClock clock_;
  std::vector<ConfigPtr> all_configs_;
  std::unordered_map<std::string, size_t> index_by_id_;
  mutable std::mutex active_configs_lock_;
  std::shared_ptr<const ActiveMap> active_configs_;
};

// Score range tests; a range never set (both bounds 0, both flags false) admits nothing.
bool is_above(double value, const quorvane::api::ThresholdRange& threshold);
bool is_below(double value, const quorvane::api::ThresholdRange& threshold);
bool in_range(double value, const quorvane::api::ThresholdRange& threshold);

// True when there is no zone; false for a concept outside any region; otherwise whether the
// region's box touches the zone. Throws ValueError for a box with a NaN or infinite coordinate and
// RuntimeError when the geometry library fails the test (Zone::intersects_box).
bool is_region_in_polygon(const quorvane::api::Region* region, const Zone* polygon);

}  // namespace quorvane_protocol::task
