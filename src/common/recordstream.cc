/*
 * Turns records into self-describing byte messages and reads them back. Going out, a payload is
 * built in a WireWriter, Frame puts its length in front, and descriptions of lists, maps and
 * records are queued as messages of their own, under the type's id. Coming in, ParseMessageHeader
 * finds where a message ends and a WireReader walks its payload. A description is kept in the
 * decoder's types_ and must arrive before the first value that needs it; later values are checked
 * against it, or skipped with its help. The first error in a WireReader is kept and stops the
 * reads that follow.
 */
#include "common/recordstream.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "kit/fmt.h"

namespace bm::common {

// ---- primitives ----

void WireWriter::Uint(std::uint64_t u) {
  // Values below 128 are sent as they are. Larger ones start with the negated count of the bytes
  // that follow, 0xFF for one down to 0xF8 for eight, so the first byte tells the reader which
  // form it has.
  if (u < 128) {
    buf_.push_back(static_cast<std::uint8_t>(u));
    return;
  }
  // The bits in use, rounded up to whole bytes: 300 needs 9 bits, so n is (9 + 7) / 8 = 2 and the
  // output is 0xFE 0x01 0x2C, high byte first.
  int n = (64 - std::countl_zero(u) + 7) / 8;
  buf_.push_back(static_cast<std::uint8_t>(-n));
  for (int i = n - 1; i >= 0; i--) buf_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

void WireWriter::Int(std::int64_t i) {
  // The sign goes into the lowest bit and a negative number is complemented, so small magnitudes
  // stay short: 3 becomes 6 and -3 becomes 5. The complement, unlike a negation, also works for
  // the smallest int64.
  std::uint64_t u = i < 0 ? (~static_cast<std::uint64_t>(i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
  Uint(u);
}

void WireWriter::Float(double f) {
  // Many floats end in zero bytes; reversed, these become leading zeros, which Uint drops. 1.0 has
  // the bits 0x3FF0000000000000, which turn into 0xF03F and take three bytes instead of nine.
  Uint(__builtin_bswap64(std::bit_cast<std::uint64_t>(f)));
}

void WireWriter::Text(std::string_view s) {
  Uint(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

// Keeps the first error only, so the text names the place where reading first went wrong. The
// constant false lets a check end in `return Fail(...)` or `condition || Fail(...)`.
bool WireReader::Fail(std::string_view what) {
  if (err_.ok()) err_ = kit::Error(kit::Sprintf("record stream: %s at byte %d", what, offset()));
  return false;
}

// Carries the error of a nested reader up into this one; the general text is for a nested reader
// that holds no error of its own.
bool WireReader::Fail(const WireReader& sub) {
  if (err_.ok()) err_ = sub.ok() ? kit::Error("record stream: bad value") : sub.error();
  return false;
}

bool WireReader::Uint(std::uint64_t* v) {
  if (!ok()) return false;
  if (left() == 0) return Fail("unexpected end of message");
  std::uint8_t b = data_[pos_];
  if (b < 0x80) {
    pos_++;
    *v = b;
    return true;
  }
  // Undoes the negated count: 0xFE gives 2. A first byte from 0x80 to 0xF7 would announce 9 to 128
  // bytes, more than a uint64 holds, and is refused.
  size_t n = static_cast<std::uint8_t>(-b);
  if (n > 8) return Fail(kit::Sprintf("integer announcing %d bytes", n));
  if (left() < 1 + n) return Fail("unexpected end of message");
  std::uint64_t u = 0;
  for (size_t i = 1; i <= n; i++) u = (u << 8) | data_[pos_ + i];
  pos_ += 1 + n;
  *v = u;
  return true;
}

// Reverses WireWriter::Int: the low bit selects the complement, so 5 gives ~2 = -3 and 6 gives 3.
bool WireReader::Int(std::int64_t* v) {
  std::uint64_t u;
  if (!Uint(&u)) return false;
  *v = (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
  return true;
}

bool WireReader::Float(double* v) {
  std::uint64_t u;
  if (!Uint(&u)) return false;
  *v = std::bit_cast<double>(__builtin_bswap64(u));
  return true;
}

// Reads a length and refuses one above the bytes left. An element takes at least one byte on the
// wire, so a container can be sized by the result without a short message causing a huge
// allocation.
bool WireReader::Count(std::uint64_t* n, std::string_view what) {
  if (!Uint(n)) return false;
  if (*n > left()) return Fail(kit::Sprintf("%s %d exceeds the %d bytes left", what, *n, left()));
  return true;
}

// The view points into the message bytes and is no copy; whatever must outlive the message has to
// be copied by the caller.
bool WireReader::Text(std::string_view* s) {
  std::uint64_t n;
  if (!Count(&n, "byte count")) return false;
  *s = std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return true;
}

// Gives the next n bytes to a reader of their own and moves past them, however many that reader
// then consumes. It starts from the current offset, so its errors still give positions in the
// outer data.
bool WireReader::Sub(size_t n, WireReader* sub) {
  if (!ok()) return false;
  if (n > left()) return Fail("unexpected end of message");
  *sub = WireReader(data_.subspan(pos_, n), offset());
  pos_ += n;
  return true;
}

kit::Result<std::optional<MessageHeader>> ParseMessageHeader(std::span<const std::uint8_t> data,
                                                             const StreamLimits& limits) {
  // An empty optional means that the length itself is still incomplete and more bytes are needed,
  // while an error means malformed or refused. The bytes 0xFE 0x03 0xE8 give header_bytes 3 and
  // length 1000.
  if (data.empty()) return std::optional<MessageHeader>();
  std::uint8_t b = data[0];
  MessageHeader h;
  std::uint64_t len = b;
  h.header_bytes = 1;
  if (b >= 0x80) {
    size_t n = static_cast<std::uint8_t>(-b);
    if (n > 8) return kit::Error(kit::Sprintf("record stream: message length announcing %d bytes", n));
    if (data.size() < 1 + n) return std::optional<MessageHeader>();
    len = 0;
    for (size_t i = 1; i <= n; i++) len = (len << 8) | data[i];
    h.header_bytes = 1 + n;
  }
  // These checks need the length alone, so an oversized message is refused before its payload has
  // to be buffered.
  if (len == 0) return kit::Error("record stream: empty message");
  if (len > kMaxFormatMessageBytes) {
    return kit::Error(kit::Sprintf("record stream: message length %d is not below 2^30", len));
  }
  if (len > limits.max_message_bytes) {
    return kit::Error(kit::Sprintf("record stream: message of %d bytes exceeds the limit of %d bytes", len,
                                   limits.max_message_bytes));
  }
  h.length = static_cast<size_t>(len);
  return std::optional<MessageHeader>(h);
}

// ---- writer side ----

std::int64_t TypeRegistry::IdOf(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  // A number is used up only when the key is new; a known key keeps the id it got first. Lookup
  // and increment share one lock, so two threads cannot get the same id for different keys.
  auto [it, added] = ids_.try_emplace(key, next_);
  if (added) next_++;
  return it->second;
}

// Unlike IdOf this assigns nothing; 0 means that the key has no id.
std::int64_t TypeRegistry::Find(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ids_.find(key);
  return it == ids_.end() ? 0 : it->second;
}

TypeRegistry& ProcessTypes() {
  static TypeRegistry* types = new TypeRegistry();  // lives as long as the process
  return *types;
}

namespace {

// Members of the description record, by field number.
enum DescriptionMember : std::uint64_t { kArrayMember, kListMember, kRecordMember, kMapMember, kSelfMember };
constexpr size_t kDescriptionMembers = 7;  // 4, 5, 6: three self-encoded forms

// The common part of a description: name (0) and id (1).
void WriteCommon(WireWriter& p, std::string_view name, std::int64_t id) {
  // Absent parts are left out and the distance between field numbers shows it: after a name the id
  // follows at distance 1, without one at 1 - (-1) = 2. The final 0 ends the record.
  int last = -1;
  if (!name.empty()) {
    p.Uint(1);
    p.Text(name);
    last = 0;
  }
  if (id != 0) {
    p.Uint(static_cast<std::uint64_t>(1 - last));
    p.Int(id);
  }
  p.Uint(0);
}

// Starts a description message: the negated id and the member's field number.
WireWriter StartDescription(std::int64_t id, DescriptionMember member) {
  WireWriter p;
  // ReadDescription turns the negated id back. For a list with id 70 this writes -70 as 139 (0xFF
  // 0x8B), then 2 for kListMember, then 1.
  p.Int(-id);
  p.Uint(member + 1);  // counted from -1
  p.Uint(1);           // the member's common part
  return p;
}

}  // namespace

namespace detail {

// The length counts the payload without the prefix itself, so the payload must be complete before
// it is framed.
Bytes Frame(const WireWriter& payload) {
  WireWriter m;
  m.Uint(payload.bytes().size());
  m.Raw(payload.bytes());
  return std::move(m.bytes());
}

namespace {

// The description message of a list (parts: element) or map (parts: key, element).
Bytes ContainerDescription(std::int64_t id, const std::string& name, DescriptionMember member,
                           std::initializer_list<std::int64_t> parts) {
  WireWriter p = StartDescription(id, member);
  WriteCommon(p, name, id);
  for (std::int64_t part : parts) {
    p.Uint(1);
    p.Int(part);
  }
  // The first 0 ends the member's record, the second the description around it.
  p.Uint(0);
  p.Uint(0);
  return Frame(p);
}

}  // namespace

void DescribeList(EncodeCtx& ctx, std::int64_t id, const std::string& name, std::int64_t elem) {
  // described_ belongs to the stream, so each stream gets the description once, at first use. A
  // repeat would be refused by ReadDescription.
  if (ctx.stream.described_.insert(id).second) {
    ctx.messages->push_back(ContainerDescription(id, name, kListMember, {elem}));
  }
}

void DescribeMap(EncodeCtx& ctx, std::int64_t id, const std::string& name, std::int64_t key, std::int64_t elem) {
  if (ctx.stream.described_.insert(id).second) {
    ctx.messages->push_back(ContainerDescription(id, name, kMapMember, {key, elem}));
  }
}

// Unlike the list and map forms this does not consult described_. The caller must see to it that a
// record type goes out once per stream, because the decoder refuses an id it already knows.
void DescribeRecord(EncodeCtx& ctx, std::int64_t id, std::string_view name, std::span<const FieldEntry> fields) {
  WireWriter p = StartDescription(id, kRecordMember);
  WriteCommon(p, name, id);
  // A record without fields leaves the field list out altogether; the reader's field vector then
  // stays empty.
  if (!fields.empty()) {
    p.Uint(1);
    p.Uint(fields.size());
    for (const FieldEntry& f : fields) WriteCommon(p, f.name, f.id);  // same layout: name, id
  }
  p.Uint(0);
  p.Uint(0);
  ctx.messages->push_back(Frame(p));
}

std::string TypeMismatch(std::int64_t id, std::string_view dest) {
  return kit::Sprintf("type id %d does not fit %s", id, dest);
}

}  // namespace detail

// ---- interface values ----

namespace {

enum class Basic : std::uint8_t { kBool, kInt, kUint, kFloat, kComplex, kString };

// Ties a type name to its wire id and its limits. All widths of a kind share one wire id, so only
// the name tells an int8 from an int64, and the range checks depend on it.
struct BasicKind {
  std::string_view name;
  Basic basic;
  std::int64_t id;
  std::int64_t min;  // kInt
  std::uint64_t max;  // kInt, kUint
  bool single;       // float32, complex64
};

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// EncodeAny and DecodeAny both look names up here, so a row added with an existing Basic works in
// both directions. The limits matter to integers only, `single` to float and complex kinds only.
constexpr BasicKind kBasicKinds[] = {
    {"bool", Basic::kBool, kBoolId, 0, 0, false},
    {"string", Basic::kString, kStringId, 0, 0, false},
    {"int", Basic::kInt, kIntId, kI64Min, kI64Max, false},
    {"int8", Basic::kInt, kIntId, -128, 127, false},
    {"int16", Basic::kInt, kIntId, -32768, 32767, false},
    {"int32", Basic::kInt, kIntId, -2147483648LL, 2147483647, false},
    {"int64", Basic::kInt, kIntId, kI64Min, kI64Max, false},
    {"uint", Basic::kUint, kUintId, 0, kU64Max, false},
    {"uint8", Basic::kUint, kUintId, 0, 255, false},
    {"uint16", Basic::kUint, kUintId, 0, 65535, false},
    {"uint32", Basic::kUint, kUintId, 0, 4294967295ULL, false},
    {"uint64", Basic::kUint, kUintId, 0, kU64Max, false},
    {"uintptr", Basic::kUint, kUintId, 0, kU64Max, false},
    {"float32", Basic::kFloat, kFloatId, 0, 0, true},
    {"float64", Basic::kFloat, kFloatId, 0, 0, false},
    {"complex64", Basic::kComplex, kComplexId, 0, 0, true},
    {"complex128", Basic::kComplex, kComplexId, 0, 0, false},
};

const BasicKind* FindBasic(std::string_view name) {
  for (const BasicKind& k : kBasicKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Tests the range, not the precision: 1e39 is refused, while 0.1 passes although a float would
// round it. Infinity and NaN pass too, since one of the two comparisons is false for them.
bool FitsSingle(double f) {
  double a = f < 0 ? -f : f;
  return !(a > std::numeric_limits<float>::max() && a <= std::numeric_limits<double>::max());
}

// A negative value is tested against min alone; cast to unsigned it would exceed the kind's max
// and be refused.
bool InRange(const BasicKind& k, std::int64_t i) {
  return i >= k.min && (i < 0 || static_cast<std::uint64_t>(i) <= k.max);
}

using Scalar = std::variant<bool, std::int64_t, std::uint64_t, double, std::complex<double>, std::string>;

// One element of a basic kind, checked against the kind's width.
bool ReadBasic(WireReader& r, const BasicKind& k, Scalar* out) {
  // The result is stored before the range check, so `*out` counts only when true is returned.
  switch (k.basic) {
    case Basic::kBool: {
      std::uint64_t u;
      if (!r.Uint(&u)) return false;
      *out = u != 0;
      return true;
    }
    case Basic::kInt: {
      std::int64_t i;
      if (!r.Int(&i)) return false;
      *out = i;
      return InRange(k, i) || r.Fail(kit::Sprintf("value %d overflows %s", i, k.name));
    }
    case Basic::kUint: {
      std::uint64_t u;
      if (!r.Uint(&u)) return false;
      *out = u;
      return u <= k.max || r.Fail(kit::Sprintf("value %d overflows %s", u, k.name));
    }
    case Basic::kFloat: {
      double f;
      if (!r.Float(&f)) return false;
      *out = f;
      return !k.single || FitsSingle(f) || r.Fail(kit::Sprintf("value overflows %s", k.name));
    }
    case Basic::kComplex: {
      double re, im;
      if (!r.Float(&re) || !r.Float(&im)) return false;
      *out = std::complex<double>(re, im);
      return !k.single || (FitsSingle(re) && FitsSingle(im)) || r.Fail(kit::Sprintf("value overflows %s", k.name));
    }
    case Basic::kString: {
      std::string_view v;
      if (!r.Text(&v)) return false;
      *out = std::string(v);
      return true;
    }
  }
  return false;
}

// Allocates the whole list at once, so n must have passed Count and Charge. E must be the
// alternative ReadBasic stores for this kind, or std::get throws; the switch in DecodeAny pairs
// them. On failure `out` stays untouched.
template <class E>
bool ReadBasicList(WireReader& r, const BasicKind& k, std::uint64_t n, AnyValue::Value& out) {
  std::vector<E> v(static_cast<size_t>(n));
  Scalar x;
  for (size_t j = 0; j < v.size(); j++) {
    if (!ReadBasic(r, k, &x)) return false;
    v[j] = std::get<E>(std::move(x));
  }
  out = std::move(v);
  return true;
}

// Writes one element of a basic kind from the alternative the kind uses; false
// when the value holds another alternative or does not fit the width.
template <class E>
bool WriteBasic(WireWriter& w, const BasicKind& k, const E& e) {
  if constexpr (std::is_same_v<E, bool>) {
    if (k.basic != Basic::kBool) return false;
    w.Bool(e);
  } else if constexpr (std::is_same_v<E, std::int64_t>) {
    if (k.basic != Basic::kInt || !InRange(k, e)) return false;
    w.Int(e);
  } else if constexpr (std::is_same_v<E, std::uint64_t>) {
    if (k.basic != Basic::kUint || e > k.max) return false;
    w.Uint(e);
  } else if constexpr (std::is_same_v<E, double>) {
    if (k.basic != Basic::kFloat || (k.single && !FitsSingle(e))) return false;
    w.Float(e);
  } else if constexpr (std::is_same_v<E, std::complex<double>>) {
    if (k.basic != Basic::kComplex || (k.single && !(FitsSingle(e.real()) && FitsSingle(e.imag())))) return false;
    w.Float(e.real());
    w.Float(e.imag());
  } else if constexpr (std::is_same_v<E, std::string>) {
    if (k.basic != Basic::kString) return false;
    w.Text(e);
  } else {
    return false;
  }
  return true;
}


void AppendBase64(std::string& out, const Bytes& b) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  for (size_t i = 0; i < b.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(b[i]) << 16;
    if (i + 1 < b.size()) n |= static_cast<std::uint32_t>(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    for (size_t j = 0; j < 4; j++) {
      // With r bytes left, r + 1 characters carry data and the rest is padding; from three bytes
      // on all four do. The single byte 0x4D gives n = 0x4D0000 and the text "TQ==".
      out.push_back(j <= b.size() - i ? kAlphabet[(n >> (18 - 6 * j)) & 63] : '=');
    }
  }
  out.push_back('"');
}

// JSON has no form for infinity or NaN, hence the null.
void AppendJsonFloat(std::string& out, double f) {
  out += std::isfinite(f) ? kit::FormatFloatShortest(f, 21) : "null";
}

void AppendJson(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendJson(std::string& out, std::int64_t v) { out += std::to_string(v); }
void AppendJson(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void AppendJson(std::string& out, double v) { AppendJsonFloat(out, v); }
// JSON has no complex numbers either, so one becomes an array of its real and imaginary parts.
void AppendJson(std::string& out, const std::complex<double>& v) {
  out.push_back('[');
  AppendJsonFloat(out, v.real());
  out.push_back(',');
  AppendJsonFloat(out, v.imag());
  out.push_back(']');
}
void AppendJson(std::string& out, const std::string& v) { kit::AppendJsonQuoted(out, v); }

}  // namespace

// A lone text comes back bare, without quotes; everything else becomes JSON, including texts
// inside a list, which are quoted. The held alternative decides and type_name is not consulted: no
// value gives null, bytes give a quoted base64 text, and the integers 1 and 2 give [1,2].
std::string AnyValueText(const AnyValue& v) {
  if (const std::string* s = std::get_if<std::string>(&v.value)) return *s;
  std::string out;
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, std::monostate>) {
          out = "null";
        } else if constexpr (std::is_same_v<A, Bytes>) {
          AppendBase64(out, alt);
        } else if constexpr (detail::kIsVector<A>) {
          out.push_back('[');
          for (size_t i = 0; i < alt.size(); i++) {
            if (i > 0) out.push_back(',');
            // The cast turns the proxy object of std::vector<bool> into a plain bool, so that the
            // bool overload is chosen.
            AppendJson(out, static_cast<typename A::value_type>(alt[i]));
          }
          out.push_back(']');
        } else {
          AppendJson(out, alt);
        }
      },
      v.value);
  return out;
}

namespace detail {

// Writes name, type id, size and value, the order in which DecodeAny reads them; an empty name
// alone stands for no value. On an error nothing is added to `w` and the first error is kept in
// ctx.err, which the caller has to check.
void EncodeAny(EncodeCtx& ctx, WireWriter& w, const AnyValue& v) {
  if (v.empty()) {
    w.Uint(0);
    return;
  }
  std::string_view name = v.type_name;
  bool list = name.starts_with("[]");
  const BasicKind* k = FindBasic(list ? name.substr(2) : name);
  if (!k) {
    if (ctx.err.ok()) ctx.err = kit::Error(kit::Sprintf("cannot send a value of type %q", name));
    return;
  }
  // Built apart because its size must be written ahead of it: an "int" of 3 becomes the bytes 0
  // and 6, size 2.
  WireWriter val;
  val.Uint(0);  // a value that is not a record starts with field difference 0
  bool ok = false;
  std::int64_t id = k->id;
  // A byte list has a predefined id and travels as one counted block, so it needs no description.
  if (list && k->name == "uint8") {
    id = kBytesId;
    if (const Bytes* b = std::get_if<Bytes>(&v.value)) {
      val.Text(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
      ok = true;
    }
  } else if (list) {
    id = ctx.types.IdOf(v.type_name);
    // Queued before the value is finished, because the reader must know the list type before it
    // meets a value of it.
    DescribeList(ctx, id, v.type_name, k->id);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (detail::kIsVector<A> && !std::is_same_v<A, Bytes>) {
            val.Uint(alt.size());
            ok = true;
            // After the first element that fails, ok stays false and the remaining ones are not
            // written.
            for (const auto& e : alt) ok = ok && WriteBasic(val, *k, static_cast<typename A::value_type>(e));
          }
        },
        v.value);
  } else {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          // A list or an absent value leaves ok false here, since the type name promised a single
          // value.
          if constexpr (!detail::kIsVector<A> && !std::is_same_v<A, std::monostate>) ok = WriteBasic(val, *k, alt);
        },
        v.value);
  }
  if (!ok) {
    if (ctx.err.ok()) ctx.err = kit::Error(kit::Sprintf("value of type %q holds another kind or overflows it", name));
    return;
  }
  w.Text(name);
  w.Int(id);
  w.Uint(val.bytes().size());
  w.Raw(val.bytes());
}

}  // namespace detail

// `out` is cleared first, so an empty name leaves it without a value and nothing old shows
// through. After a failure it may hold a type name without its value; callers must go by the
// result.
bool DecodeAny(RecordStreamDecoder& d, WireReader& r, AnyValue& out) {
  std::string_view name;
  if (!r.Text(&name)) return false;
  out = AnyValue{};
  if (name.empty()) return true;
  bool list = name.starts_with("[]");
  const BasicKind* k = FindBasic(list ? name.substr(2) : name);
  if (!k) return r.Fail(kit::Sprintf("unregistered interface type %q", name));
  std::int64_t id;
  std::uint64_t n;
  // The stated size confines the value: a wrong length inside it cannot reach into the data that
  // follows.
  WireReader sub({});
  if (!r.Int(&id) || !r.Count(&n, "interface value size") || !r.Sub(static_cast<size_t>(n), &sub)) return false;
  std::uint64_t lead;
  if (!sub.Uint(&lead)) return r.Fail(sub);
  if (lead != 0) {
    sub.Fail("interface value without its leading 0");
    return r.Fail(sub);
  }
  out.type_name.assign(name);
  bool ok;
  if (list && k->name == "uint8") {
    std::string_view b;
    ok = (id == kBytesId || sub.Fail(detail::TypeMismatch(id, name))) && sub.Text(&b);
    if (ok) out.value = Bytes(b.begin(), b.end());
  } else if (list) {
    // The sender describes the list type, so its kind and its element id must both agree with the
    // name. When Need returns null it has already recorded the reason in `sub`.
    const WireType* wt = d.Need(sub, id, WireKind::kList, name);
    std::uint64_t count = 0;
    ok = wt && (wt->elem == k->id || sub.Fail(detail::TypeMismatch(wt->elem, name))) &&
         sub.Count(&count, "list length") && d.Charge(sub, count);
    if (ok) {
      switch (k->basic) {
        case Basic::kBool: ok = ReadBasicList<bool>(sub, *k, count, out.value); break;
        case Basic::kInt: ok = ReadBasicList<std::int64_t>(sub, *k, count, out.value); break;
        case Basic::kUint: ok = ReadBasicList<std::uint64_t>(sub, *k, count, out.value); break;
        case Basic::kFloat: ok = ReadBasicList<double>(sub, *k, count, out.value); break;
        case Basic::kComplex: ok = ReadBasicList<std::complex<double>>(sub, *k, count, out.value); break;
        case Basic::kString: ok = ReadBasicList<std::string>(sub, *k, count, out.value); break;
      }
    }
  } else {
    Scalar x;
    ok = (id == k->id || sub.Fail(detail::TypeMismatch(id, name))) && ReadBasic(sub, *k, &x);
    // Each alternative of Scalar is also one of AnyValue::Value, so the held one can be moved
    // across as it is.
    if (ok) out.value = std::visit([](auto&& v) -> AnyValue::Value { return std::move(v); }, std::move(x));
  }
  // Errors of the value were recorded in `sub`; `r` must fail as well, or its caller would find no
  // error to report.
  return ok || r.Fail(sub);
}

// ---- reader side ----

namespace {

// Reads a record of `count` known fields: on_field(field number) for each
// field present. A record at the top of a message may also end with it.
template <class F>
bool ReadFields(WireReader& r, size_t count, bool top, F&& on_field) {
  // Fields are sent as distances: with a count of 3, the numbers 1, 2, 0 report fields 0 and 2 and
  // then end the record. `next` never passes count, so the subtraction below cannot wrap. Fields
  // come in rising order, each at most once, and absent ones are not reported.
  size_t next = 0;
  for (;;) {
    if (top && r.left() == 0) return true;
    std::uint64_t delta;
    if (!r.Uint(&delta)) return false;
    if (delta == 0) return true;
    if (delta > count - next) return r.Fail(kit::Sprintf("field number beyond the %d fields of the record", count));
    size_t f = next + static_cast<size_t>(delta) - 1;
    next = f + 1;
    if (!on_field(f)) return false;
  }
}

bool ReadCommon(WireReader& r, std::string* name) {
  return ReadFields(r, 2, false, [&](size_t f) {
    if (f == 0) {
      std::string_view s;
      if (!r.Text(&s)) return false;
      name->assign(s);
      return true;
    }
    std::int64_t ignored;  // the type's own id, informational
    return r.Int(&ignored);
  });
}

}  // namespace

bool RecordStreamDecoder::Deeper(WireReader& r, int depth) const {
  return depth <= limits_.max_depth || r.Fail(kit::Sprintf("value nested deeper than %d levels", limits_.max_depth));
}

bool RecordStreamDecoder::Charge(WireReader& r, std::uint64_t n) {
  // A charge is added only if it fits, so elements_ stays within the limit and this subtraction
  // cannot wrap, whereas elements_ + n could.
  if (n > limits_.max_elements - elements_) {
    return r.Fail(kit::Sprintf("more than %d list and map entries in one message", limits_.max_elements));
  }
  elements_ += static_cast<size_t>(n);
  return true;
}

const WireType* RecordStreamDecoder::Need(WireReader& r, std::int64_t id, WireKind kind,
                                          std::string_view dest) const {
  auto it = types_.find(id);
  if (it == types_.end()) {
    // Predefined ids have no entry in types_, so a missing entry is not yet an undefined type:
    // such an id is known but does not fit the destination.
    if (id >= kBoolId && id <= kInterfaceId) {
      r.Fail(detail::TypeMismatch(id, dest));
    } else {
      r.Fail(kit::Sprintf("undefined type id %d", id));
    }
    return nullptr;
  }
  if (it->second.kind != kind) {
    r.Fail(detail::TypeMismatch(id, dest));
    return nullptr;
  }
  return &it->second;
}

// Null means that no map has been stored yet for this pair of stream type and destination.
const RecordStreamDecoder::FieldMap* RecordStreamDecoder::CachedMap(std::int64_t id, const void* dest) const {
  auto it = maps_.find(MapKey{id, dest});
  return it == maps_.end() ? nullptr : &it->second;
}

const RecordStreamDecoder::FieldMap& RecordStreamDecoder::StoreMap(std::int64_t id, const void* dest, FieldMap m) {
  // Replaces an earlier map of the same pair. The result refers to the stored map, as the argument
  // has been moved from.
  return maps_.insert_or_assign(MapKey{id, dest}, std::move(m)).first->second;
}

// Checks first and stores last, so a failed description leaves types_ as it was. Ids named inside
// the description are not looked up here: a type may contain itself or one described later, and
// Skip or Need reports an id that is still undefined when a value uses it.
bool RecordStreamDecoder::ReadDescription(WireReader& r, std::int64_t neg_id) {
  // The smallest int64 has no positive counterpart, so negating it would overflow.
  if (neg_id == std::numeric_limits<std::int64_t>::min()) return r.Fail("bad type id");
  std::int64_t id = -neg_id;
  if (id < kFirstDescribedId) return r.Fail(kit::Sprintf("description of reserved type id %d", id));
  // A stored type is never replaced, so field maps kept under its id go on matching it.
  if (types_.count(id)) return r.Fail(kit::Sprintf("type id %d described twice", id));
  if (types_.size() >= limits_.max_types) {
    return r.Fail(kit::Sprintf("more than %d type descriptions", limits_.max_types));
  }
  // The sum runs on from one description to the next, so many small ones meet the limit just as
  // one large one does.
  description_bytes_ += r.left();
  if (description_bytes_ > limits_.max_description_bytes) {
    return r.Fail(kit::Sprintf("type descriptions exceed %d bytes", limits_.max_description_bytes));
  }
  WireType wt;
  bool have = false;
  bool ok = ReadFields(r, kDescriptionMembers, true, [&](size_t member) {
    // A description has exactly one member: a second one is refused here, none at all after the
    // fields are read.
    if (have) return r.Fail("type description of more than one kind");
    have = true;
    switch (member) {
      case kArrayMember:
        wt.kind = WireKind::kArray;
        return ReadFields(r, 3, false, [&](size_t f) {
          return f == 0 ? ReadCommon(r, &wt.name) : r.Int(f == 1 ? &wt.elem : &wt.len);
        });
      case kListMember:
        wt.kind = WireKind::kList;
        return ReadFields(r, 2, false, [&](size_t f) { return f == 0 ? ReadCommon(r, &wt.name) : r.Int(&wt.elem); });
      case kRecordMember:
        wt.kind = WireKind::kRecord;
        return ReadFields(r, 2, false, [&](size_t f) {
          if (f == 0) return ReadCommon(r, &wt.name);
          std::uint64_t n;
          // The count is held against the bytes left and then max_fields before the vector is
          // resized, so an absurd count allocates nothing.
          if (!r.Count(&n, "field count")) return false;
          if (n > limits_.max_fields) return r.Fail(kit::Sprintf("record of more than %d fields", limits_.max_fields));
          wt.fields.resize(static_cast<size_t>(n));
          for (WireField& field : wt.fields) {
            bool field_ok = ReadFields(r, 2, false, [&](size_t g) {
              if (g == 1) return r.Int(&field.id);
              std::string_view s;
              if (!r.Text(&s)) return false;
              field.name.assign(s);
              return true;
            });
            if (!field_ok) return false;
          }
          return true;
        });
      case kMapMember:
        wt.kind = WireKind::kMap;
        return ReadFields(r, 3, false, [&](size_t f) {
          return f == 0 ? ReadCommon(r, &wt.name) : r.Int(f == 1 ? &wt.key : &wt.elem);
        });
      // The three self-encoded forms are laid out alike, with the common part as their one field.
      default:
        wt.kind = WireKind::kSelfEncoded;
        return ReadFields(r, 1, false, [&](size_t) { return ReadCommon(r, &wt.name); });
    }
  });
  if (!ok) return false;
  if (!have) return r.Fail("empty type description");
  types_.emplace(id, std::move(wt));
  return true;
}

// The stated size is enough to step over the value, so a name that kBasicKinds lacks is no error
// here, unlike in DecodeAny.
bool RecordStreamDecoder::SkipAny(WireReader& r) {
  std::string_view name;
  if (!r.Text(&name)) return false;
  if (name.empty()) return true;
  std::int64_t id;
  std::uint64_t n;
  WireReader ignored({});
  return r.Int(&id) && r.Count(&n, "interface value size") && r.Sub(static_cast<size_t>(n), &ignored);
}

// Steps over a value by following its type, storing nothing and so charging no entries. The loops
// cannot outrun the message, because each element takes at least one byte. The depth check bounds
// the recursion, which matters because a described type can contain itself.
bool RecordStreamDecoder::Skip(WireReader& r, std::int64_t id, int depth) {
  if (!Deeper(r, depth)) return false;
  std::uint64_t u;
  std::string_view s;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // All four travel in the integer form, so sign and float bits need no decoding to be passed
      // over.
      return r.Uint(&u);
    case kBytesId:
    case kStringId:
      return r.Text(&s);
    case kComplexId:
      return r.Uint(&u) && r.Uint(&u);
    case kInterfaceId:
      return SkipAny(r);
    default:
      break;
  }
  auto it = types_.find(id);
  if (it == types_.end()) return r.Fail(kit::Sprintf("undefined type id %d", id));
  const WireType& wt = it->second;
  std::uint64_t n;
  switch (wt.kind) {
    case WireKind::kArray:
    case WireKind::kList:
      if (!r.Count(&n, "list length")) return false;
      for (std::uint64_t i = 0; i < n; i++) {
        if (!Skip(r, wt.elem, depth + 1)) return false;
      }
      return true;
    case WireKind::kMap:
      if (!r.Count(&n, "map size")) return false;
      for (std::uint64_t i = 0; i < n; i++) {
        if (!Skip(r, wt.key, depth + 1) || !Skip(r, wt.elem, depth + 1)) return false;
      }
      return true;
    case WireKind::kRecord:
      // A nested record must end with its 0, hence the false: more data may follow it, so the end
      // of the message cannot stand in for it.
      return ReadFields(r, wt.fields.size(), false,
                        [&](size_t f) { return Skip(r, wt.fields[f].id, depth + 1); });
    case WireKind::kSelfEncoded:
      // The bytes carry their own count, so they can be passed over without knowing their format.
      return r.Text(&s);
  }
  return false;
}

}  // namespace bm::common
