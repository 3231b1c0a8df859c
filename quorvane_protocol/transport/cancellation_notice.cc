#include "quorvane_protocol/transport/cancellation_notice.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/runtime/utf8.h"

namespace quorvane_protocol::transport {
namespace {

namespace api = quorvane::api;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Wire types.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

// The record library's limits: records and groups nest at most 100 levels deep (its default
// recursion limit), and a length is at most INT_MAX less the 16 bytes its parse buffers keep
// beyond their end.
constexpr int kMaxDepth = 100;
constexpr std::uint32_t kMaxLength = INT_MAX - 16;

// What the record library does with a field of a known number and wire type.
struct Field {
  enum class Kind : std::uint8_t { kVarint, kFixed64, kFixed32, kBytes, kText, kRecord };
  std::uint32_t number = 0;
  Kind kind = Kind::kBytes;
  // A repeated number: a delimited run of them (packed) is taken too.
  bool packable = false;
  // kRecord: the index of the nested record's fields.
  int record = -1;

  std::uint32_t wire_type() const noexcept {
    switch (kind) {
      case Kind::kVarint:
        return kVarint;
      case Kind::kFixed64:
        return kFixed64;
      case Kind::kFixed32:
        return kFixed32;
      case Kind::kBytes:
      case Kind::kText:
      case Kind::kRecord:
        break;
    }
    return kDelimited;
  }
};

// The known fields of every record a response may hold, taken from the generated descriptors once.
// Read-only after construction.
class Schemas {
 public:
  // Made on first use and never destroyed: gRPC's threads may still read a response while the
  // process exits.
  static const Schemas& instance() {
    static const Schemas* const schemas = new Schemas();
    return *schemas;
  }

  // The index of the response's fields.
  int response() const noexcept { return 0; }

  // The field `number` of record `record`, or null when the record does not know it.
  const Field* find(int record, std::uint32_t number) const noexcept {
    const Record& known = table_[static_cast<std::size_t>(record)];
    if (number < known.direct.size()) {
      const std::int16_t at = known.direct[number];
      return at < 0 ? nullptr : &known.fields[static_cast<std::size_t>(at)];
    }
    const std::vector<Field>& fields = known.fields;
    const auto at = std::lower_bound(fields.begin(), fields.end(), number,
                                     [](const Field& field, std::uint32_t n) { return field.number < n; });
    return at != fields.end() && at->number == number ? &*at : nullptr;
  }

 private:
  Schemas() {
    add(*api::MultiRunnerItemResponse::descriptor());
    for (std::size_t i = 0; i < records_.size(); ++i) table_.push_back(Record{std::move(records_[i]), std::move(by_number_[i])});
    records_.clear();
    by_number_.clear();
  }

  int add(const Descriptor& type) {
    if (const auto known = index_.find(&type); known != index_.end()) return known->second;
    const int index = static_cast<int>(records_.size());
    index_.emplace(&type, index);
    records_.emplace_back();
    by_number_.emplace_back();
    std::vector<Field> fields;
    for (int i = 0; i < type.field_count(); ++i) {
      // Groups exist in proto2 records only; one would be walked as an unknown field, which checks
      // its framing but not its fields.
      if (type.field(i)->type() == FieldDescriptor::TYPE_GROUP) continue;
      fields.push_back(field_of(*type.field(i)));
    }
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.number < b.number; });
    // The small numbers, which records mostly use, are looked up directly.
    std::vector<std::int16_t> direct;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].number >= kDirectNumbers) break;
      direct.resize(fields[i].number + 1, -1);
      direct[fields[i].number] = static_cast<std::int16_t>(i);
    }
    records_[static_cast<std::size_t>(index)] = std::move(fields);
    by_number_[static_cast<std::size_t>(index)] = std::move(direct);
    return index;
  }

  Field field_of(const FieldDescriptor& descriptor) {
    Field field;
    field.number = static_cast<std::uint32_t>(descriptor.number());
    switch (descriptor.type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_SINT32:
      case FieldDescriptor::TYPE_SINT64:
      case FieldDescriptor::TYPE_BOOL:
      case FieldDescriptor::TYPE_ENUM:
        field.kind = Field::Kind::kVarint;
        break;
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
      case FieldDescriptor::TYPE_DOUBLE:
        field.kind = Field::Kind::kFixed64;
        break;
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_FLOAT:
        field.kind = Field::Kind::kFixed32;
        break;
      case FieldDescriptor::TYPE_STRING:
        // Only proto3 strings must be UTF-8 for the parse to succeed.
        field.kind = descriptor.file()->syntax() == FileDescriptor::SYNTAX_PROTO3 ? Field::Kind::kText
                                                                                 : Field::Kind::kBytes;
        break;
      case FieldDescriptor::TYPE_BYTES:
        field.kind = Field::Kind::kBytes;
        break;
      case FieldDescriptor::TYPE_MESSAGE:
        field.kind = Field::Kind::kRecord;
        field.record = add(*descriptor.message_type());
        break;
      case FieldDescriptor::TYPE_GROUP:
        break;
    }
    field.packable = descriptor.is_repeated() && field.kind != Field::Kind::kRecord &&
                     field.kind != Field::Kind::kBytes && field.kind != Field::Kind::kText;
    return field;
  }

  static constexpr std::uint32_t kDirectNumbers = 64;
  // One record's fields, by number, and the index of each field numbered below kDirectNumbers (-1
  // for none).
  struct Record {
    std::vector<Field> fields;
    std::vector<std::int16_t> direct;
  };
  std::vector<Record> table_;
  // While the table is made.
  std::deque<std::vector<Field>> records_;
  std::deque<std::vector<std::int16_t>> by_number_;
  std::map<const Descriptor*, int> index_;
};

// The bytes of a response read in place, slice by slice, within a limit: the end of the record
// being read (none at first: the response ends with its bytes, which are not counted beforehand, as
// that would take a pass over the slices). Reads past the limit or the bytes fail.
class Cursor {
 public:
  explicit Cursor(grpc::ByteBuffer& bytes) : reader_(&bytes) {}

  // The bytes left before the limit; more than there are before the first push().
  std::uint64_t left() const noexcept { return left_; }
  // Whether a byte is there before the limit.
  bool more() { return left_ > 0 && ensure(); }

  bool byte(std::uint8_t& out) {
    if (left_ == 0 || !ensure()) return false;
    --left_;
    out = *at_++;
    return true;
  }

  // Calls `piece(data, size)` on each piece of the next `count` bytes, in order; false when they
  // are not all there or `piece` returns false.
  template <typename Piece>
  bool each(std::uint64_t count, const Piece& piece) {
    if (count > left_) return false;
    left_ -= count;
    while (count > 0) {
      if (!ensure()) return false;
      const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(end_ - at_)));
      if (!piece(at_, here)) return false;
      at_ += here;
      count -= here;
    }
    return true;
  }

  bool skip(std::uint64_t count) {
    return each(count, [](const std::uint8_t*, std::size_t) { return true; });
  }

  // Narrows the limit to the next `count` bytes (which the caller found within it); returns what
  // lies beyond, for pop().
  std::uint64_t push(std::uint64_t count) noexcept {
    const std::uint64_t beyond = left_ - count;
    left_ = count;
    return beyond;
  }
  // Back to the outer limit; false unless the inner one was reached exactly.
  bool pop(std::uint64_t beyond) noexcept {
    if (left_ != 0) return false;
    left_ = beyond;
    return true;
  }

 private:
  bool ensure() {
    while (at_ == end_) {
      const void* data = nullptr;
      int size = 0;
      if (!reader_.Next(&data, &size)) return false;
      at_ = static_cast<const std::uint8_t*>(data);
      end_ = at_ + size;
    }
    return true;
  }

  grpc::ProtoBufferReader reader_;
  const std::uint8_t* at_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t left_ = UINT64_MAX;
};

// The same over bytes in one piece (a response in one slice, as most are): the limit is known from
// the start, and nothing is fetched.
class FlatCursor {
 public:
  FlatCursor(const std::uint8_t* begin, const std::uint8_t* end) noexcept : at_(begin), limit_(end) {}

  std::uint64_t left() const noexcept { return static_cast<std::uint64_t>(limit_ - at_); }
  bool more() const noexcept { return at_ < limit_; }

  bool byte(std::uint8_t& out) noexcept {
    if (at_ >= limit_) return false;
    out = *at_++;
    return true;
  }

  template <typename Piece>
  bool each(std::uint64_t count, const Piece& piece) {
    if (count > left()) return false;
    if (!piece(at_, static_cast<std::size_t>(count))) return false;
    at_ += count;
    return true;
  }

  bool skip(std::uint64_t count) noexcept {
    if (count > left()) return false;
    at_ += count;
    return true;
  }

  std::uint64_t push(std::uint64_t count) noexcept {
    const std::uint64_t beyond = left() - count;
    limit_ = at_ + count;
    return beyond;
  }
  bool pop(std::uint64_t beyond) noexcept {
    if (at_ != limit_) return false;
    limit_ += beyond;
    return true;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* limit_;
};

// A tag as the record library reads one: at most 5 bytes, the low 32 bits of their value.
template <typename In>
bool read_tag(In& in, std::uint32_t& tag) {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    std::uint8_t b = 0;
    if (!in.byte(b)) return false;
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      tag = value;
      return true;
    }
  }
  return false;
}

// A varint: at most 10 bytes, the low 64 bits of their value (a 32-bit field keeps the low 32).
template <typename In>
bool read_varint(In& in, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t b = 0;
    if (!in.byte(b)) return false;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = value;
      return true;
    }
  }
  return false;
}

// A length: at most 5 bytes, nothing above kMaxLength (the fifth byte below 8), and no more than
// the bytes left before the limit.
template <typename In>
bool read_length(In& in, std::uint32_t& length) {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    std::uint8_t b = 0;
    if (!in.byte(b)) return false;
    if (i == 4 && b >= 8) return false;
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (value > kMaxLength || value > in.left()) return false;
      length = value;
      return true;
    }
  }
  return false;
}

// Where a record lies on the path to the item's id and processing status.
enum class Place { kElsewhere, kResponse, kItem, kInfo, kStatus };

Place place_of(Place outer, std::uint32_t number) noexcept {
  if (outer == Place::kResponse && number == api::MultiRunnerItemResponse::kRunnerItemsFieldNumber) return Place::kItem;
  if (outer == Place::kItem && number == api::RunnerItem::kProcessingInfoFieldNumber) return Place::kInfo;
  if (outer == Place::kInfo && number == api::ProcessingInfo::kStatusFieldNumber) return Place::kStatus;
  return Place::kElsewhere;
}

// What the receive side's test reads of a response.
struct Found {
  int items = 0;
  std::string id;
  bool id_too_long = false;
  std::int32_t code = 0;
};

// How much of the record library's checks a walk makes.
enum class Checks {
  kAll,     // everything: framing, lengths, nesting and the UTF-8 of strings
  kFraming  // all but the UTF-8 of strings, whose bytes are stepped over
};

// One walk of a response's wire data. Without `found` it checks what `checks` says; with it, it
// reads the item's path alone (every other field stepped over by its length) and stops at a second
// item. Either way a false return means the record library would not take the bytes (or, with
// `found`, that they hold no cancellation).
template <typename In>
class Walk {
 public:
  Walk(In& in, Found* found, Checks checks = Checks::kAll)
      : in_(in), found_(found), checks_(checks), schemas_(Schemas::instance()) {}

  bool response() { return record(schemas_.response(), Place::kResponse, 0); }

 private:
  // The fields of one record, up to the limit (the end of the bytes for the response itself; a
  // nested record that they end first fails in pop()).
  bool record(int type, Place place, int depth) {
    while (in_.more()) {
      std::uint32_t tag = 0;
      if (!read_tag(in_, tag)) return false;
      const std::uint32_t number = tag >> 3;
      const std::uint32_t wire = tag & 7;
      // Tag 0, and the end of a group no group opened, end the parse in failure.
      if (number == 0 || wire == kEndGroup) return false;
      const Field* field = schemas_.find(type, number);
      if (field != nullptr && wire == field->wire_type()) {
        if (!known(*field, place, depth)) return false;
      } else if (field != nullptr && field->packable && wire == kDelimited) {
        if (!packed(*field)) return false;
      } else if (!unknown(tag, depth)) {
        return false;
      }
    }
    return true;
  }

  bool known(const Field& field, Place place, int depth) {
    std::uint32_t length = 0;
    switch (field.kind) {
      case Field::Kind::kVarint: {
        std::uint64_t value = 0;
        if (!read_varint(in_, value)) return false;
        if (found_ && place == Place::kStatus && field.number == api::Status::kCodeFieldNumber) {
          // An enum field keeps the low 32 bits.
          found_->code = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        }
        return true;
      }
      case Field::Kind::kFixed64:
        return in_.skip(8);
      case Field::Kind::kFixed32:
        return in_.skip(4);
      case Field::Kind::kBytes:
        return read_length(in_, length) && in_.skip(length);
      case Field::Kind::kText:
        if (!read_length(in_, length)) return false;
        if (found_) {
          if (place == Place::kItem && field.number == api::RunnerItem::kIdFieldNumber) return take_id(length);
          return in_.skip(length);
        }
        return checks_ == Checks::kFraming ? in_.skip(length) : text(length);
      case Field::Kind::kRecord: {
        if (!read_length(in_, length)) return false;
        const Place inner = place_of(place, field.number);
        if (found_ && inner == Place::kItem && ++found_->items > 1) return false;
        if (found_ && inner == Place::kElsewhere) return in_.skip(length);
        if (depth + 1 > kMaxDepth) return false;
        const std::uint64_t beyond = in_.push(length);
        return record(field.record, inner, depth + 1) && in_.pop(beyond);
      }
    }
    return false;
  }

  // A delimited run of numbers: whole varints, or whole fixed-size values.
  bool packed(const Field& field) {
    std::uint32_t length = 0;
    if (!read_length(in_, length)) return false;
    if (field.kind == Field::Kind::kFixed64) return length % 8 == 0 && in_.skip(length);
    if (field.kind == Field::Kind::kFixed32) return length % 4 == 0 && in_.skip(length);
    const std::uint64_t beyond = in_.push(length);
    while (in_.more()) {
      std::uint64_t value = 0;
      if (!read_varint(in_, value)) return false;
    }
    return in_.pop(beyond);
  }

  // A field the record does not know (or a known number with another wire type), kept as the
  // record library keeps one: checked for framing only.
  bool unknown(std::uint32_t tag, int depth) {
    std::uint64_t value = 0;
    std::uint32_t length = 0;
    switch (tag & 7) {
      case kVarint:
        return read_varint(in_, value);
      case kFixed64:
        return in_.skip(8);
      case kDelimited:
        return read_length(in_, length) && in_.skip(length);
      case kStartGroup:
        return group(tag >> 3, depth + 1);
      case kFixed32:
        return in_.skip(4);
      default:
        return false;
    }
  }

  // The fields of a group up to its end, which must be the end of the same field.
  bool group(std::uint32_t number, int depth) {
    if (depth > kMaxDepth) return false;
    const std::uint32_t end = (number << 3) | kEndGroup;
    for (;;) {
      std::uint32_t tag = 0;
      if (!read_tag(in_, tag)) return false;
      if (tag == end) return true;
      if ((tag >> 3) == 0 || (tag & 7) == kEndGroup) return false;
      if (!unknown(tag, depth)) return false;
    }
  }

  bool text(std::uint32_t length) {
    runtime::Utf8Validator utf8;
    return in_.each(length, [&utf8](const std::uint8_t* at, std::size_t size) { return utf8.feed(at, size); }) &&
           utf8.complete();
  }

  // The item's id; a later one replaces it.
  bool take_id(std::uint32_t length) {
    found_->id.clear();
    found_->id_too_long = length > kMaxCancelledItemIdBytes;
    if (found_->id_too_long) return in_.skip(length);
    // Grown as the bytes come, not reserved by the length they declare.
    return in_.each(length, [this](const std::uint8_t* at, std::size_t size) {
      found_->id.append(reinterpret_cast<const char*>(at), size);
      return true;
    });
  }

  In& in_;
  Found* const found_;
  const Checks checks_;
  const Schemas& schemas_;
};

// Runs `walk` (given a cursor) over `bytes`: in place when they are one slice, else slice by slice.
template <typename Walker>
bool walk_over(grpc::ByteBuffer& bytes, const Walker& walk) {
  grpc::Slice slice;
  if (bytes.TrySingleSlice(&slice).ok()) {
    FlatCursor in(slice.begin(), slice.end());
    return walk(in);
  }
  Cursor in(bytes);
  return walk(in);
}

// A varint of at most `most` bytes at `at`, before `end`; null when it runs past either.
inline const std::uint8_t* varint_at(const std::uint8_t* at, const std::uint8_t* end, int most,
                                     std::uint64_t& value) noexcept {
  // Most are one byte: tags of small numbers, short lengths.
  if (at < end && *at < 0x80) {
    value = *at;
    return at + 1;
  }
  value = 0;
  for (int i = 0; i < most && at < end; ++i) {
    const std::uint8_t b = *at++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return at;
  }
  return nullptr;
}

// The framing check of bytes in one piece, as Walk's with Checks::kFraming, without the packed
// runs' contents, and made lean: it runs before every parse. Returns none where it cannot judge (a
// group, which it leaves to Walk).
std::optional<bool> lengths_fit_flat(const std::uint8_t* at, const std::uint8_t* end) noexcept {
  const Schemas& schemas = Schemas::instance();
  struct Outer {
    const std::uint8_t* end;
    int record;
  };
  Outer outer[kMaxDepth];
  int depth = 0;
  int record = schemas.response();
  for (;;) {
    if (at == end) {
      if (depth == 0) return true;
      --depth;
      end = outer[depth].end;
      record = outer[depth].record;
      continue;
    }
    // A tag of at most 5 bytes, the low 32 bits of their value, as read_tag().
    std::uint64_t tag = 0;
    at = varint_at(at, end, 5, tag);
    if (at == nullptr) return false;
    const std::uint32_t number = static_cast<std::uint32_t>(tag) >> 3;
    const std::uint32_t wire = static_cast<std::uint32_t>(tag) & 7;
    if (number == 0) return false;
    std::uint64_t value = 0;
    switch (wire) {
      case kVarint:
        at = varint_at(at, end, 10, value);
        if (at == nullptr) return false;
        break;
      case kFixed64:
        if (end - at < 8) return false;
        at += 8;
        break;
      case kFixed32:
        if (end - at < 4) return false;
        at += 4;
        break;
      case kDelimited: {
        const std::uint8_t* length_at = at;
        at = varint_at(at, end, 5, value);
        if (at == nullptr || (at - length_at == 5 && length_at[4] >= 8) || value > kMaxLength ||
            value > static_cast<std::uint64_t>(end - at)) {
          return false;
        }
        const Field* field = schemas.find(record, number);
        if (field != nullptr && field->kind == Field::Kind::kRecord) {
          if (depth + 1 > kMaxDepth) return false;
          outer[depth++] = Outer{end, record};
          end = at + value;
          record = field->record;
        } else {
          at += value;
        }
        break;
      }
      case kStartGroup:
        return std::nullopt;
      default:
        return false;
    }
  }
}

}  // namespace

std::optional<std::string> cancelled_item(grpc::ByteBuffer& bytes, bool* id_too_long) {
  if (id_too_long != nullptr) *id_too_long = false;
  Found found;
  if (!walk_over(bytes, [&found](auto& in) { return Walk(in, &found).response(); })) return std::nullopt;
  if (found.items != 1 || found.code != api::RUNNER_ITEM_CANCELLED) return std::nullopt;
  // A cancellation, if the record library would take the response: the whole of it is checked.
  if (!walk_over(bytes, [](auto& in) { return Walk(in, nullptr).response(); })) return std::nullopt;
  if (found.id_too_long) {
    if (id_too_long != nullptr) *id_too_long = true;
    return std::nullopt;
  }
  return std::move(found.id);
}

bool lengths_fit(const std::uint8_t* data, std::size_t size) {
  if (std::optional<bool> fit = lengths_fit_flat(data, data + size)) return *fit;
  FlatCursor in(data, data + size);
  return Walk(in, nullptr, Checks::kFraming).response();
}

bool lengths_fit(grpc::ByteBuffer& bytes) {
  grpc::Slice slice;
  if (bytes.TrySingleSlice(&slice).ok()) return lengths_fit(slice.begin(), slice.size());
  Cursor in(bytes);
  return Walk(in, nullptr, Checks::kFraming).response();
}

}  // namespace quorvane_protocol::transport
