// Metric samples as pollers build them and the aggregator sender encodes them,
// and the rules that make outside names safe inside metric names.
//
// A Sample belongs to one task at a time: the producer builds a fresh one per
// poll and moves it onto a sample channel; the receiver owns it from then on.
// The name functions are pure and may run on any thread.
//
// A sample's life:
//   1. Building. The producer calls Put once per point, in any order; a
//      name written twice keeps its later value. Has and Find already see
//      the latest write.
//   2. Finish. The producer calls Finish once the sample is complete, before
//      it hands the sample on: the points are sorted by name, the earlier
//      writes of a name dropped and the points laid out once, in that
//      order, in one buffer. Finish on a finished sample does nothing, so a
//      consumer may call it on whatever it receives (the aggregator sender
//      does).
//   3. Finished. Iteration (name order) and GetNumMetrics need a finished
//      sample: on an unfinished one that holds points they panic, since a
//      producer that forgot Finish would otherwise send duplicates. Put keeps
//      working: it replaces the point of the same name or inserts the new one
//      at its place, so the sample stays finished. An insert moves every
//      point after it: it is meant for the one or two points a stage adds
//      on the way (the fault stage's fault count, the sender's self-count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"

namespace bm::core::telemetry {

// The type byte of a point.
inline constexpr uint8_t kGauge = 'g';    // the value as observed
inline constexpr uint8_t kCounter = 'd';  // a running total; the aggregator derives the rate
inline constexpr uint8_t kCount = 'c';    // events within the interval
inline constexpr uint8_t kTiming = 't';   // a timing (no poller here makes one)

// One metric point. Inside a sample, Name views the sample's own storage: it
// is valid until the sample is changed (Put, Finish) or destroyed.
struct Specimen {
  std::string_view Name;  // the full dotted name, e.g. "mongo.status.connections.current"
  double Value = 0;
  uint8_t Type = kGauge;
};

// The flat form of one point as the aggregator sender encodes it.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = kGauge;
  ts::Ts Timestamp = 0;
  double Rate = 0;  // never filled: counters leave the agent as running totals
};

// The points of one sample, kept flat: one array of small entries in name
// order and one buffer holding each point once as a block laid out as the
// aggregator's records carry an observation: the value's IEEE-754 bits (8
// bytes, big-endian), the type byte, the name's length (its low byte: a name
// over 255 bytes cannot be sent) and the name. On a finished set the blocks
// lie in name order, back to back, so the encoder copies whole runs of them.
class PointSet {
  struct Entry {
    uint32_t off;       // of the block
    uint32_t name_len;  // the whole length, even over 255
  };

 public:
  static constexpr size_t kBlockHeaderLen = 10;  // value, type, name length

  class const_iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using value_type = Specimen;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    Specimen operator*() const { return Decode(blocks_ + e_->off, e_->name_len); }
    // The point's block (see above).
    const char* block() const { return blocks_ + e_->off; }
    size_t block_size() const { return kBlockHeaderLen + e_->name_len; }
    const_iterator& operator++() {
      ++e_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++e_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return e_ == o.e_; }

   private:
    friend class PointSet;
    const_iterator(const Entry* e, const char* blocks) : e_(e), blocks_(blocks) {}
    const Entry* e_ = nullptr;
    const char* blocks_ = nullptr;
  };

  // Stores a point; see the life of a sample above.
  void Put(std::string_view name, double value, uint8_t type);
  // Sorts by name and keeps the latest write of each name.
  void Finish();
  bool finished() const { return finished_; }
  // Room for `points` points whose names take `name_bytes` in all, so that a
  // producer that knows its sample's size builds it without regrowing.
  void Reserve(size_t points, size_t name_bytes);

  bool Has(std::string_view name) const { return FindEntry(name) != nullptr; }
  // The point of that name, or a specimen with an empty name when there is
  // none (how presence is tested).
  Specimen Find(std::string_view name) const;
  bool empty() const { return entries_.empty(); }
  // The bytes of all names held (of every write while building).
  size_t name_bytes() const { return blocks_.size() - entries_.size() * kBlockHeaderLen; }
  // These three panic on an unfinished set that holds points.
  size_t size() const;
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

 private:
  static Specimen Decode(const char* block, uint32_t name_len);
  std::string_view NameOf(const Entry& e) const { return {blocks_.data() + e.off + kBlockHeaderLen, e.name_len}; }
  const Entry* FindEntry(std::string_view name) const;
  void RequireFinished() const;
  template <class Before>
  void SortNames(Before before);

  std::string blocks_;
  std::vector<Entry> entries_;
  bool finished_ = false;
};

// One poll's result.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  PointSet Points;

  void Put(std::string_view name, double value, uint8_t type) { Points.Put(name, value, type); }
  void Finish() { Points.Finish(); }
  bool Has(std::string_view name) const { return Points.Has(name); }
  Specimen Find(std::string_view name) const { return Points.Find(name); }
  // Distinct names; the sample must be finished.
  size_t GetNumMetrics() const { return Points.size(); }
  // One observation per point (in name order), each with the sample's host
  // and time stamp and Rate 0; the sample must be finished.
  std::vector<Observation> GetObservations() const;
};

// Makes a text safe as a dotted metric name, byte by byte: a-z, 0-9, '.' and
// '?' stay, A-Z are lowered, every other byte (each byte of a multi-byte
// character too) becomes '_', except at the start or right after a '_'. The
// result may end with '_'. "Foo Bar-1" -> "foo_bar_1".
std::string ScrubMetricName(std::string_view text);
// The same for one component of a name: '.' is replaced like any other byte.
std::string ScrubMetricNameComponent(std::string_view text);
// Each maximal run of ASCII digits becomes one '?'. "db2024_07x12" -> "db?_?x?".
std::string DigestNumbers(std::string_view text);

}  // namespace bm::core::telemetry
