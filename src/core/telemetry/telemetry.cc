#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "kit/panic.h"

namespace bm::core::telemetry {

namespace {

// What each byte turns into: itself, its lower-case letter, or 0 for "replace
// by '_'". One table per form, built at compile time, keeps the scrub to one
// load and one branch per byte.
constexpr std::array<char, 256> MakeTable(bool keep_dot) {
  std::array<char, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; c++) t[c] = static_cast<char>(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<char>(c);
  t['?'] = '?';
  if (keep_dot) t['.'] = '.';
  return t;
}

constexpr std::array<char, 256> kNameTable = MakeTable(true);
constexpr std::array<char, 256> kComponentTable = MakeTable(false);

std::string Scrub(std::string_view text, const std::array<char, 256>& table) {
  std::string out(text.size(), '\0');
  size_t n = 0;
  for (unsigned char c : text) {
    char m = table[c];
    if (m != 0) {
      out[n++] = m;
    } else if (n != 0 && out[n - 1] != '_') {
      out[n++] = '_';
    }
  }
  out.resize(n);
  return out;
}

}  // namespace

namespace {

void PutBlockValue(char* p, double value, uint8_t type) {
  const auto bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(bits >> (56 - 8 * i));
  p[8] = static_cast<char>(type);
}

}  // namespace

Specimen PointSet::Decode(const char* block, uint32_t name_len) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits = bits << 8 | static_cast<uint8_t>(block[i]);
  return {std::string_view(block + kBlockHeaderLen, name_len), std::bit_cast<double>(bits),
          static_cast<uint8_t>(block[8])};
}

void PointSet::Put(std::string_view name, double value, uint8_t type) {
  const size_t off = blocks_.size();
  if (off + kBlockHeaderLen + name.size() > UINT32_MAX) throw kit::Panic("sample points exceed 4 GiB");
  if (finished_) {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [this](const Entry& x, std::string_view n) { return NameOf(x) < n; });
    if (at != entries_.end() && NameOf(*at) == name) {
      PutBlockValue(blocks_.data() + at->off, value, type);
      return;
    }
    // The block goes in at its place, so that the blocks stay back to back.
    std::string block(kBlockHeaderLen, '\0');
    PutBlockValue(block.data(), value, type);
    block[9] = static_cast<char>(name.size());
    block.append(name);
    const size_t pos = at != entries_.end() ? at->off : blocks_.size();
    blocks_.insert(pos, block);
    for (auto e = at; e != entries_.end(); ++e) e->off += static_cast<uint32_t>(block.size());
    entries_.insert(at, Entry{static_cast<uint32_t>(pos), static_cast<uint32_t>(name.size())});
    return;
  }
  entries_.push_back(Entry{static_cast<uint32_t>(off), static_cast<uint32_t>(name.size())});
  std::string own;
  if (!blocks_.empty() && name.data() >= blocks_.data() && name.data() < blocks_.data() + blocks_.size()) {
    own = name;  // a name taken from this set would move as the buffer grows
    name = own;
  }
  blocks_.resize(off + kBlockHeaderLen);
  blocks_.append(name);
  PutBlockValue(blocks_.data() + off, value, type);
  blocks_[off + 9] = static_cast<char>(name.size());
}

template <class Before>
void PointSet::SortNames(Before before) {
  // Names share long beginnings ("mongo.status."): each is keyed by its next
  // 8 bytes after what all names share, as one big-endian integer, so that
  // most comparisons are one integer's; equal keys compare the whole names.
  std::string_view common = NameOf(entries_.front());
  for (const Entry& e : entries_) {
    const std::string_view n = NameOf(e);
    size_t k = 0;
    while (k < common.size() && k < n.size() && common[k] == n[k]) k++;
    common = common.substr(0, k);
  }
  struct Keyed {
    uint64_t key;
    Entry e;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries_.size());
  for (const Entry& e : entries_) {
    const std::string_view rest = NameOf(e).substr(common.size());
    uint64_t key = 0;
    for (size_t i = 0; i < 8; i++) {
      key = key << 8 | (i < rest.size() ? static_cast<uint8_t>(rest[i]) : 0);
    }
    keyed.push_back({key, e});
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return before(a.e, b.e);
  });
  for (size_t i = 0; i < keyed.size(); i++) entries_[i] = keyed[i].e;
}

void PointSet::Finish() {
  if (finished_) return;
  finished_ = true;
  // Blocks are appended while building, so a later write has the larger
  // offset: ordering equal names by offset puts the write that wins last.
  const auto before = [this](const Entry& a, const Entry& b) {
    const int c = NameOf(a).compare(NameOf(b));
    return c < 0 || (c == 0 && a.off < b.off);
  };
  const bool strictly_ascending =
      std::adjacent_find(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
        return NameOf(a) >= NameOf(b);
      }) == entries_.end();
  if (strictly_ascending) return;  // the blocks already lie in order, once each
  SortNames(before);
  size_t kept = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < entries_.size(); i++) {
    if (i + 1 < entries_.size() && NameOf(entries_[i]) == NameOf(entries_[i + 1])) continue;
    bytes += kBlockHeaderLen + entries_[i].name_len;
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
  std::string laid_out;
  laid_out.reserve(bytes);
  for (Entry& e : entries_) {
    const auto off = static_cast<uint32_t>(laid_out.size());
    laid_out.append(blocks_, e.off, kBlockHeaderLen + e.name_len);
    e.off = off;
  }
  blocks_.swap(laid_out);
}

void PointSet::Reserve(size_t points, size_t name_bytes) {
  entries_.reserve(points);
  blocks_.reserve(points * kBlockHeaderLen + name_bytes);
}

const PointSet::Entry* PointSet::FindEntry(std::string_view name) const {
  if (finished_) {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [this](const Entry& x, std::string_view n) { return NameOf(x) < n; });
    return at != entries_.end() && NameOf(*at) == name ? &*at : nullptr;
  }
  // While building, the latest write of a name is the last one.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (NameOf(*it) == name) return &*it;
  }
  return nullptr;
}

Specimen PointSet::Find(std::string_view name) const {
  const Entry* e = FindEntry(name);
  if (e == nullptr) return {};
  return Decode(blocks_.data() + e->off, e->name_len);
}

void PointSet::RequireFinished() const {
  if (!finished_ && !entries_.empty()) throw kit::Panic("a sample's points were read before Finish");
}

size_t PointSet::size() const {
  RequireFinished();
  return entries_.size();
}

PointSet::const_iterator PointSet::begin() const {
  RequireFinished();
  return {entries_.data(), blocks_.data()};
}

PointSet::const_iterator PointSet::end() const {
  RequireFinished();
  return {entries_.data() + entries_.size(), blocks_.data()};
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const Specimen sp : Points) {
    out.push_back(Observation{Host, std::string(sp.Name), sp.Value, sp.Type, Timestamp, 0});
  }
  return out;
}

std::string ScrubMetricName(std::string_view text) { return Scrub(text, kNameTable); }

std::string ScrubMetricNameComponent(std::string_view text) { return Scrub(text, kComponentTable); }

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_digits = false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!in_digits) {
      out += '?';
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace bm::core::telemetry
