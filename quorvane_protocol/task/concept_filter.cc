/*
 * Builds filter settings from task concepts, keeps the subset whose time-of-day range is active
 * now, and prunes predicted Data against it. add() checks each concept and stores its config in
 * all_configs_. refresh_active_configs() rebuilds an id-keyed map of the configs active at the
 * clock's current time and swaps it in under a lock. filter() works on a snapshot of that map, so
 * it can run while a refresh happens. It drops concepts and regions that fail the checks and
 * descends into each bounding-box region's data with that region as parent. next_activation()
 * scans every config for the shortest wait until one becomes active.
 */
#include "quorvane_protocol/task/concept_filter.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <string>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::task {

namespace api = quorvane::api;

namespace {

constexpr char kPredictionScoreKey[] = "prediction_score";

// Time-of-day fields come from requests; a negative one would make every wait for activation
// negative, so it is refused when the filter is built.
void check_time_of_day(const api::TimeOfDay& tod, const char* which) {
  // All four fields are checked in this order, and the first negative one is reported; minutes of
  // -5 in the start gives "time_of_day_range.start.minutes must not be negative: -5".
  const std::pair<const char*, int32_t> fields[] = {
      {"hours", tod.hours()}, {"minutes", tod.minutes()}, {"seconds", tod.seconds()}, {"nanos", tod.nanos()}};
  for (const auto& [name, value] : fields) {
    if (value < 0) {
      throw runtime::ValueError("time_of_day_range." + std::string(which) + "." + name +
                                " must not be negative: " + std::to_string(value));
    }
  }
}

// Keeps, in order, the elements for which `keep` is true; every element is tested. Returns the
// number kept. The field is rebuilt only when something was dropped.
template <typename T, typename Keep>
int keep_in_order(google::protobuf::RepeatedPtrField<T>& field, Keep keep) {
  // Compacts in place: with keep results T,F,T,F, element 2 is swapped into slot 1, kept ends at
  // 2, and slots 2 and 3 are deleted.
  int kept = 0;
  const int size = field.size();
  for (int i = 0; i < size; ++i) {
    if (!keep(*field.Mutable(i))) continue;
    if (kept != i) field.SwapElements(kept, i);
    ++kept;
  }
  // When nothing is kept the elements stay here; filter() then clears the whole field instead.
  if (kept > 0 && kept < size) field.DeleteSubrange(kept, size - kept);
  return kept;
}

}  // namespace

ConceptFilterConfig::ConceptFilterConfig(api::TaskConcept task_concept)
    : task_concept_(std::move(task_concept)) {
  const auto& config = task_concept_.auto_annotation_config();
  // Without points no Zone is built, and a null polygon puts no limit on position in
  // is_region_in_polygon().
  if (config.has_polygon() && config.polygon().points_size() > 0) {
    polygon_ =
        std::make_unique<Zone>(config.polygon().points(), "concept '" + task_concept_.concept_().id() + "'");
  }
}

ConceptFilter::ConceptFilter(const google::protobuf::RepeatedPtrField<api::TaskConcept>& task_concepts,
                             WallClock clock)
    : clock_(std::move(clock)) {
  for (const auto& task_concept : task_concepts) add(task_concept);
  active_configs_ = std::make_shared<const ActiveMap>();
  refresh_active_configs();
}

ConceptFilter::ConceptFilter(const std::vector<api::TaskConcept>& task_concepts, WallClock clock)
    : clock_(std::move(clock)) {
  for (const auto& task_concept : task_concepts) add(task_concept);
  active_configs_ = std::make_shared<const ActiveMap>();
  refresh_active_configs();
}

void ConceptFilter::add(const api::TaskConcept& task_concept) {
  const auto& config = task_concept.auto_annotation_config();
  // Any requested bit outside the supported mask rejects the concept, and the error shows only
  // those extra bits as a number.
  const uint32_t unsupported_types = config.annotation_data_types() & ~SUPPORTED_ANNOTATION_DATA_TYPES;
  if (unsupported_types != 0) {
    throw runtime::NotImplementedError("Unsupported annotation data types: " +
                                       std::to_string(unsupported_types));
  }
  if (config.status_code() != api::ANNOTATION_SUCCESS) {
    throw runtime::NotImplementedError("Unsupported status code: " +
                                       std::to_string(static_cast<int>(config.status_code())));
  }
  check_time_of_day(config.time_of_day_range().start(), "start");
  check_time_of_day(config.time_of_day_range().end(), "end");

  auto built = std::make_shared<const ConceptFilterConfig>(task_concept);
  const std::string& id = task_concept.concept_().id();
  // A repeated concept id replaces the earlier config but keeps its place in all_configs_.
  if (auto it = index_by_id_.find(id); it != index_by_id_.end()) {
    all_configs_[it->second] = std::move(built);
  } else {
    index_by_id_.emplace(id, all_configs_.size());
    all_configs_.push_back(std::move(built));
  }
}

void ConceptFilter::refresh_active_configs() {
  // Only configs active at this moment enter the map, so it stays as built until the next refresh,
  // whatever the time does meanwhile.
  const api::TimeOfDay now_tod = time_of_day_at(clock_());
  auto fresh = std::make_shared<ActiveMap>();
  for (const auto& config : all_configs_) {
    const auto& range = config->task_concept().auto_annotation_config().time_of_day_range();
    if (is_time_of_day_range_active_at(&range, now_tod)) {
      fresh->emplace(config->task_concept().concept_().id(), config);
    }
  }
  // The map is built outside the lock; only the pointer swap is guarded, so readers wait only for
  // the swap.
  std::shared_ptr<const ActiveMap> published = std::move(fresh);
  std::lock_guard lock(active_configs_lock_);
  active_configs_.swap(published);
  // The previous map is released after the lock, by `published`'s destructor.
}

std::shared_ptr<const ConceptFilter::ActiveMap> ConceptFilter::active_snapshot() const {
  std::lock_guard lock(active_configs_lock_);
  return active_configs_;
}

bool ConceptFilter::is_active() const {
  std::lock_guard lock(active_configs_lock_);
  return !active_configs_->empty();
}

bool ConceptFilter::filter(api::Data& data, api::AnnotationDataType data_type,
                           const api::Region* parent_region) const {
  // One snapshot serves the whole call, so a concurrent refresh cannot change mid-message which
  // configs apply.
  const std::shared_ptr<const ActiveMap> filter_configs = active_snapshot();
  bool has_concepts = false;

  const google::protobuf::Reflection* reflection = data.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> set_fields;
  reflection->ListFields(data, &set_fields);  // field-number order
  // Concepts and regions keep their field only when at least one element survives; every other set
  // field, and either of those left empty, is cleared. The result is true only when some concept
  // or region survived.
  for (const auto* field : set_fields) {
    if (field->number() == api::Data::kConceptsFieldNumber) {
      const int kept = keep_in_order(*data.mutable_concepts(), [&](api::Concept& predicted) {
        auto it = filter_configs->find(predicted.id());
        const ConceptFilterConfig* config = it == filter_configs->end() ? nullptr : it->second.get();
        // A concept whose id is not in the active map gets a null config and is dropped.
        return filter_concept(config, predicted, data_type, parent_region);
      });
      if (kept > 0) {
        has_concepts = true;
        continue;
      }
    } else if (field->number() == api::Data::kRegionsFieldNumber) {
      const int kept = keep_in_order(*data.mutable_regions(),
                                     [&](api::Region& region) { return filter_region(region); });
      if (kept > 0) {
        has_concepts = true;
        continue;
      }
    }
    reflection->ClearField(&data, field);
  }
  return has_concepts;
}

bool ConceptFilter::filter_concept(const ConceptFilterConfig* filter_config, api::Concept& predicted,
                                   api::AnnotationDataType data_type,
                                   const api::Region* parent_region) {
  // Checks run in order: known and active, data type allowed by the mask, score inside the
  // threshold range, region inside the polygon.
  if (filter_config == nullptr) return false;
  const auto& aa_config = filter_config->task_concept().auto_annotation_config();
  if ((static_cast<uint32_t>(data_type) & aa_config.annotation_data_types()) == 0) return false;
  if (!in_range(predicted.value(), aa_config.threshold_range())) return false;
  if (!is_region_in_polygon(parent_region, filter_config->polygon())) return false;
  (*predicted.mutable_metadata()->mutable_fields())[kPredictionScoreKey].set_number_value(
      predicted.value());
  predicted.set_value(filter_config->task_concept().concept_().value());
  return true;
}

bool ConceptFilter::filter_region(api::Region& region) const {
  // Regions without a bounding box are dropped. The others have their data filtered as
  // BOUNDING_BOX with this region as parent, so the polygon check applies to their concepts.
  if (!region.region_info().has_bounding_box()) return false;
  return filter(*region.mutable_data(), api::BOUNDING_BOX, &region);
}

std::pair<std::optional<Duration>, std::optional<api::TimeOfDay>> ConceptFilter::next_activation()
    const {
  const api::TimeOfDay now_tod = time_of_day_at(clock_());
  std::optional<Duration> min_wait;
  std::optional<api::TimeOfDay> next_tod;
  for (const auto& config : all_configs_) {
    const auto& tod_range = config->task_concept().auto_annotation_config().time_of_day_range();
    const Duration wait = time_until_time_of_day_range_active(tod_range, now_tod);
    // The strict comparison keeps the first config on a tie, and next_tod is that config's start;
    // with no configs both results stay empty.
    if (!min_wait || wait < *min_wait) {
      min_wait = wait;
      next_tod = tod_range.start();
    }
  }
  return {min_wait, next_tod};
}

std::optional<Duration> ConceptFilter::time_until_active() const { return next_activation().first; }

std::optional<api::TimeOfDay> ConceptFilter::next_active_time_of_day() const {
  return next_activation().second;
}

bool is_above(double value, const api::ThresholdRange& threshold) {
  // With lower 0.5, a value of exactly 0.5 passes only when the bound is inclusive.
  return threshold.is_lower_inclusive() ? value >= threshold.lower() : value > threshold.lower();
}

bool is_below(double value, const api::ThresholdRange& threshold) {
  return threshold.is_upper_inclusive() ? value <= threshold.upper() : value < threshold.upper();
}

bool in_range(double value, const api::ThresholdRange& threshold) {
  return is_above(value, threshold) && is_below(value, threshold);
}

bool is_region_in_polygon(const api::Region* region, const Zone* polygon) {
  if (polygon == nullptr) return true;
  // A concept whose config has a polygon is never kept at the top level, only inside a region.
  if (region == nullptr) return false;
  const auto& box = region->region_info().bounding_box();
  return polygon->intersects_box(box.left_col(), box.top_row(), box.right_col(), box.bottom_row());
}

}  // namespace quorvane_protocol::task
