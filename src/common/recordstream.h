// The self-describing record stream of the local agent link.
//
// A stream is a sequence of messages: an unsigned length, a signed type id,
// then either the description of a type (negative id) or one value (positive
// id). Every type is described once per stream before its first value, so a
// reader needs nothing but the field names of its own records. Integers are
// big-endian with a length byte; see WireWriter for the exact forms.
//
// This header holds the pure codec, with no I/O:
//   - RecordStreamEncoder turns a record into the messages that put it on a
//     stream (descriptions first, the first time a type is written);
//   - RecordStreamDecoder takes message payloads one by one, keeps the
//     descriptions and decodes values into a record.
// A record type takes part through a StreamRecord<T> specialisation that
// lists its stream name and fields (see the end of this file).
//
// The decoder trusts nothing it reads: every length, count and nesting level
// is checked against what is left of the message and against StreamLimits
// before it allocates or recurses, and it never reads past the message. An
// error names what was wrong and the byte of the message where it stopped.
#pragma once

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kit/error.h"

namespace bm::common {

using Bytes = std::vector<std::uint8_t>;

// An interface value: a value of any basic kind, or a list of one, tagged
// with its type name: "bool", "string", "int", "int8" ... "int64", "uint",
// "uint8" ... "uint64", "uintptr", "float32", "float64", "complex64",
// "complex128", or "[]" and one of these ("[]uint8" is a byte list). Signed
// kinds are held as int64_t, unsigned ones as uint64_t, floats as double; the
// name keeps the width. An empty name means no value.
struct AnyValue {
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::complex<double>,
                             std::string, Bytes, std::vector<bool>, std::vector<std::int64_t>,
                             std::vector<std::uint64_t>, std::vector<double>, std::vector<std::complex<double>>,
                             std::vector<std::string>>;
  std::string type_name;
  Value value;

  bool empty() const { return type_name.empty(); }
  bool operator==(const AnyValue&) const = default;
};

// The JSON text of an interface value: a string's text itself, anything else
// as JSON (numbers, true/false, lists as arrays, byte lists as base64
// strings, complex numbers as [real, imaginary], non-finite floats as null).
std::string AnyValueText(const AnyValue& v);

// Fixed type ids; ids below 64 are never described on a stream, and a
// writer numbers its own types from 65.
enum StreamTypeId : std::int64_t {
  kBoolId = 1,
  kIntId = 2,
  kUintId = 3,
  kFloatId = 4,
  kBytesId = 5,
  kStringId = 6,
  kComplexId = 7,
  kInterfaceId = 8,
  kFirstDescribedId = 64,
  kFirstWriterId = 65,
};

// What a peer may make a reader hold. Lengths and counts it announces beyond
// these end the stream with an error. The defaults fit the largest record
// the link carries, a query text up to MongoDB's 16 MiB document limit with
// its plan and internal values, while bounding what a hostile peer can make
// one reader hold (message, decoded copy and entries) to under 100 MiB.
struct StreamLimits {
  size_t max_message_bytes = size_t{32} << 20;  // one message, after its length
  size_t max_elements = size_t{1} << 18;        // list, array and map entries kept per message
  int max_depth = 32;                           // nesting of records, lists and maps in a value
  size_t max_types = 1024;                      // descriptions per stream
  size_t max_fields = 1024;                     // fields of one record description
  size_t max_description_bytes = size_t{256} << 10;  // all description messages of a stream
};

// The largest message length the format allows at all (2^30 - 1).
inline constexpr std::uint64_t kMaxFormatMessageBytes = (std::uint64_t{1} << 30) - 1;

// ---- primitive encodings ----

// Appends the stream's primitive forms to a byte buffer.
class WireWriter {
 public:
  // u < 128: one byte; otherwise the negated byte count (0xFF for 1 ...
  // 0xF8 for 8) and u big-endian without leading zero bytes.
  void Uint(std::uint64_t u);
  // Bit 0 holds the sign: i >= 0 is 2i, i < 0 is 2(-i-1)+1.
  void Int(std::int64_t i);
  // The IEEE-754 bits with their bytes reversed, as an unsigned integer.
  void Float(double f);
  void Bool(bool b) { Uint(b ? 1 : 0); }
  // A count then the bytes (strings and byte lists alike).
  void Text(std::string_view s);
  void Raw(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  Bytes& bytes() { return buf_; }
  const Bytes& bytes() const { return buf_; }

 private:
  Bytes buf_;
};

// Reads primitive forms from one message (or a part of one). Never reads
// past its range; the first failure is kept and every later call fails.
class WireReader {
 public:
  // `base` is the offset of data[0] within the message, for error texts.
  explicit WireReader(std::span<const std::uint8_t> data, size_t base = 0) : data_(data), base_(base) {}

  bool Uint(std::uint64_t* v);
  bool Int(std::int64_t* v);
  bool Float(double* v);
  // A count of things that take at least one byte each, so it cannot exceed
  // what is left.
  bool Count(std::uint64_t* n, std::string_view what);
  bool Text(std::string_view* s);
  // Takes the next n bytes as a reader of their own.
  bool Sub(size_t n, WireReader* sub);

  // Records "record stream: <what> at byte <offset>" (the first one only); false.
  bool Fail(std::string_view what);
  // Takes over the error of a sub-reader; false.
  bool Fail(const WireReader& sub);

  size_t left() const { return data_.size() - pos_; }
  size_t offset() const { return base_ + pos_; }
  bool ok() const { return err_.ok(); }
  const kit::Error& error() const { return err_; }

 private:
  std::span<const std::uint8_t> data_;
  size_t base_;
  size_t pos_ = 0;
  kit::Error err_;
};

// The length prefix at the start of `data`: how many bytes it takes and the
// length it announces. nullopt while `data` is too short to tell; an error
// for a prefix of more than 8 bytes, or a length of 2^30 or more, above
// limits.max_message_bytes, or 0.
struct MessageHeader {
  size_t header_bytes = 0;
  size_t length = 0;
};
kit::Result<std::optional<MessageHeader>> ParseMessageHeader(std::span<const std::uint8_t> data,
                                                             const StreamLimits& limits);

// ---- record declarations ----

namespace detail {
template <class M>
struct Codec;
template <class MapT, class KC, class VC>
struct MapCodec;
}  // namespace detail

// One field of a record on the stream: its name, its member, and how the
// member travels (by default, as its C++ type says; see FieldAs).
template <class T, class M, template <class> class C = detail::Codec>
struct StreamField {
  std::string_view name;
  M T::*member;
};
template <class T, class M>
constexpr StreamField<T, M> Field(std::string_view name, M T::*member) {
  return {name, member};
}
// A field whose member travels as codec C says, e.g.
// FieldAs<BytesCodec>("Text", &Sample::text) for bytes kept in a string.
template <template <class> class C, class T, class M>
constexpr StreamField<T, M, C> FieldAs(std::string_view name, M T::*member) {
  return {name, member};
}

// Specialise for each record type that travels on a stream:
//   template <> struct StreamRecord<X> {
//     static constexpr std::string_view kName = "X";
//     static constexpr auto kFields = std::make_tuple(Field("A", &X::a), ...);
//   };
// Fields are sent in this order, which fixes their field numbers. Supported
// member types: bool, integers, float, double, std::string, Bytes, AnyValue,
// std::vector of any of these or of records, std::map, records, and
// std::optional of a record (a reference that may be absent); others
// through FieldAs and the codecs at the end of this file.
template <class T>
struct StreamRecord;

template <class T>
concept StreamRecordType = requires {
  StreamRecord<T>::kName;
  StreamRecord<T>::kFields;
};

// ---- writer side ----

// Numbers the writer's types: 65, 66, ... in the order their descriptions
// are first built, once per process and not per stream. Thread-safe.
class TypeRegistry {
 public:
  // The id of the type `key`, numbering it now if it has none.
  std::int64_t IdOf(const std::string& key);
  // The id of `key`, or 0 while it has none.
  std::int64_t Find(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> ids_;
  std::int64_t next_ = kFirstWriterId;
};

// The process's numbering, which every writer of the agent uses.
TypeRegistry& ProcessTypes();

class RecordStreamEncoder;

namespace detail {

// What encoding one value needs besides its bytes: the registry, the
// descriptions still to be sent, and the first error.
struct EncodeCtx {
  TypeRegistry& types;
  RecordStreamEncoder& stream;
  std::vector<Bytes>* messages;  // descriptions are appended here
  kit::Error err;
};

// Frames a payload as a message: its length, then the payload.
Bytes Frame(const WireWriter& payload);
// Appends a description message for a list (elem) or map (key, elem).
void DescribeList(EncodeCtx& ctx, std::int64_t id, const std::string& name, std::int64_t elem);
void DescribeMap(EncodeCtx& ctx, std::int64_t id, const std::string& name, std::int64_t key, std::int64_t elem);
struct FieldEntry {
  std::string_view name;
  std::int64_t id;
};
void DescribeRecord(EncodeCtx& ctx, std::int64_t id, std::string_view name, std::span<const FieldEntry> fields);
// Writes an interface value (AnyValue) in full: name, type id, byte count, value.
void EncodeAny(EncodeCtx& ctx, WireWriter& w, const AnyValue& v);

}  // namespace detail

// Turns records into messages for one stream. Not thread-safe: one per
// direction and connection.
class RecordStreamEncoder {
 public:
  explicit RecordStreamEncoder(TypeRegistry& types = ProcessTypes()) : types_(types) {}

  // The messages (each with its length) that put `v` on this stream: the
  // descriptions its type needs when they were not sent before, then the
  // value. An error (a value the stream cannot carry) leaves the stream as
  // it was.
  template <StreamRecordType T>
  kit::Result<std::vector<Bytes>> Encode(const T& v);

 private:
  friend struct detail::EncodeCtx;
  friend void detail::DescribeList(detail::EncodeCtx&, std::int64_t, const std::string&, std::int64_t);
  friend void detail::DescribeMap(detail::EncodeCtx&, std::int64_t, const std::string&, std::int64_t,
                                  std::int64_t);
  friend void detail::DescribeRecord(detail::EncodeCtx&, std::int64_t, std::string_view,
                                     std::span<const detail::FieldEntry>);
  friend void detail::EncodeAny(detail::EncodeCtx&, WireWriter&, const AnyValue&);
  template <class M>
  friend struct detail::Codec;

  TypeRegistry& types_;
  std::set<std::int64_t> described_;
};

// ---- reader side ----

// A type as a peer described it.
enum class WireKind : std::uint8_t { kArray, kList, kRecord, kMap, kSelfEncoded };
struct WireField {
  std::string name;
  std::int64_t id = 0;
};
struct WireType {
  WireKind kind = WireKind::kRecord;
  std::string name;  // informational only
  std::int64_t elem = 0;  // arrays, lists, maps
  std::int64_t key = 0;   // maps
  std::int64_t len = 0;   // arrays
  std::vector<WireField> fields;  // records
};

// Decodes the messages of one stream. Not thread-safe: one per direction and
// connection; it forgets everything when it is destroyed.
class RecordStreamDecoder {
 public:
  explicit RecordStreamDecoder(StreamLimits limits = {}) : limits_(limits) {}

  // Takes one message payload (the bytes after its length). A description is
  // checked and kept: false. A value is decoded into `dest`, which is first
  // reset to its zero value: true. Errors leave `dest` incomplete; the
  // stream should then be dropped.
  template <StreamRecordType T>
  kit::Result<bool> Message(std::span<const std::uint8_t> payload, T& dest);

  const StreamLimits& limits() const { return limits_; }
  size_t described_types() const { return types_.size(); }

 private:
  template <class M>
  friend struct detail::Codec;
  template <class MapT, class KC, class VC>
  friend struct detail::MapCodec;
  friend bool DecodeAny(RecordStreamDecoder&, WireReader&, AnyValue&);

  // How the fields of a described record map onto a destination record:
  // for each described field, the destination field's index or -1.
  using FieldMap = std::vector<int>;

  // The description of `id`, or null (and the reader fails) when there is
  // none of the wanted kind.
  const WireType* Need(WireReader& r, std::int64_t id, WireKind kind, std::string_view dest) const;
  bool ReadDescription(WireReader& r, std::int64_t id);
  // Reads over a value of type `id`.
  bool Skip(WireReader& r, std::int64_t id, int depth);
  bool SkipAny(WireReader& r);
  // Charges n kept elements to this message's budget.
  bool Charge(WireReader& r, std::uint64_t n);
  bool Deeper(WireReader& r, int depth) const;

  // A cached field map, or null.
  const FieldMap* CachedMap(std::int64_t id, const void* dest_type) const;
  const FieldMap& StoreMap(std::int64_t id, const void* dest_type, FieldMap m);

  StreamLimits limits_;
  std::unordered_map<std::int64_t, WireType> types_;
  size_t description_bytes_ = 0;
  size_t elements_ = 0;
  struct MapKey {
    std::int64_t id;
    const void* dest;
    bool operator==(const MapKey&) const = default;
  };
  struct MapKeyHash {
    size_t operator()(const MapKey& k) const {
      return std::hash<std::int64_t>()(k.id) ^ (std::hash<const void*>()(k.dest) << 1);
    }
  };
  std::unordered_map<MapKey, FieldMap, MapKeyHash> maps_;
};

bool DecodeAny(RecordStreamDecoder& d, WireReader& r, AnyValue& out);

// ======================================================================
// Implementation of the templates.

namespace detail {

template <class M>
inline constexpr bool kIsVector = false;
template <class E, class A>
inline constexpr bool kIsVector<std::vector<E, A>> = true;
template <class M>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;
template <class M>
inline constexpr bool kIsOptional = false;
template <class R>
inline constexpr bool kIsOptional<std::optional<R>> = true;

template <class M>
concept UnsignedInt = std::is_integral_v<M> && std::is_unsigned_v<M> && !std::is_same_v<M, bool>;
template <class M>
concept SignedInt = std::is_integral_v<M> && std::is_signed_v<M>;

std::string TypeMismatch(std::int64_t id, std::string_view dest);

// A kind with a fixed id: no description, compatible with exactly that id.
template <std::int64_t Id>
struct FixedCodec {
  static std::int64_t IdIn(TypeRegistry&) { return Id; }
  static void Describe(EncodeCtx&) {}
  static bool Compatible(RecordStreamDecoder&, WireReader& r, std::int64_t id, std::string_view dest, int) {
    return id == Id || r.Fail(TypeMismatch(id, dest));
  }
};

template <>
struct Codec<bool> : FixedCodec<kBoolId> {
  static std::string Name() { return "bool"; }
  static bool IsZero(bool v) { return !v; }
  static void Encode(EncodeCtx&, WireWriter& w, bool v) { w.Bool(v); }
  static bool Decode(RecordStreamDecoder&, WireReader& r, std::int64_t, bool& out, int) {
    std::uint64_t u;
    if (!r.Uint(&u)) return false;
    out = u != 0;
    return true;
  }
};

template <UnsignedInt M>
struct Codec<M> : FixedCodec<kUintId> {
  static std::string Name() { return "uint" + std::to_string(8 * sizeof(M)); }
  static bool IsZero(M v) { return v == 0; }
  static void Encode(EncodeCtx&, WireWriter& w, M v) { w.Uint(v); }
  static bool Decode(RecordStreamDecoder&, WireReader& r, std::int64_t, M& out, int) {
    std::uint64_t u;
    if (!r.Uint(&u)) return false;
    if (u > std::numeric_limits<M>::max()) return r.Fail("value " + std::to_string(u) + " overflows " + Name());
    out = static_cast<M>(u);
    return true;
  }
};

template <SignedInt M>
struct Codec<M> : FixedCodec<kIntId> {
  static std::string Name() { return "int" + std::to_string(8 * sizeof(M)); }
  static bool IsZero(M v) { return v == 0; }
  static void Encode(EncodeCtx&, WireWriter& w, M v) { w.Int(v); }
  static bool Decode(RecordStreamDecoder&, WireReader& r, std::int64_t, M& out, int) {
    std::int64_t i;
    if (!r.Int(&i)) return false;
    if (i < std::numeric_limits<M>::min() || i > std::numeric_limits<M>::max()) {
      return r.Fail("value " + std::to_string(i) + " overflows " + Name());
    }
    out = static_cast<M>(i);
    return true;
  }
};

template <std::floating_point M>
struct Codec<M> : FixedCodec<kFloatId> {
  static std::string Name() { return sizeof(M) == 4 ? "float32" : "float64"; }
  static bool IsZero(M v) { return v == 0; }
  static void Encode(EncodeCtx&, WireWriter& w, M v) { w.Float(v); }
  static bool Decode(RecordStreamDecoder&, WireReader& r, std::int64_t, M& out, int) {
    double f;
    if (!r.Float(&f)) return false;
    if constexpr (sizeof(M) < sizeof(double)) {
      double a = f < 0 ? -f : f;
      if (a > std::numeric_limits<M>::max() && a <= std::numeric_limits<double>::max()) {
        return r.Fail("value overflows " + Name());
      }
    }
    out = static_cast<M>(f);
    return true;
  }
};

template <>
struct Codec<std::string> : FixedCodec<kStringId> {
  static std::string Name() { return "string"; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Encode(EncodeCtx&, WireWriter& w, const std::string& v) { w.Text(v); }
  static bool Decode(RecordStreamDecoder&, WireReader& r, std::int64_t, std::string& out, int) {
    std::string_view s;
    if (!r.Text(&s)) return false;
    out.assign(s);
    return true;
  }
};

template <>
struct Codec<Bytes> : FixedCodec<kBytesId> {
  static std::string Name() { return "[]uint8"; }
  static bool IsZero(const Bytes& v) { return v.empty(); }
  static void Encode(EncodeCtx&, WireWriter& w, const Bytes& v) {
    w.Text(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  static bool Decode(RecordStreamDecoder&, WireReader& r, std::int64_t, Bytes& out, int) {
    std::string_view s;
    if (!r.Text(&s)) return false;
    out.assign(s.begin(), s.end());
    return true;
  }
};

template <>
struct Codec<AnyValue> : FixedCodec<kInterfaceId> {
  static std::string Name() { return "interface"; }
  static bool IsZero(const AnyValue& v) { return v.empty(); }
  static void Encode(EncodeCtx& ctx, WireWriter& w, const AnyValue& v) { EncodeAny(ctx, w, v); }
  static bool Decode(RecordStreamDecoder& d, WireReader& r, std::int64_t, AnyValue& out, int) {
    return DecodeAny(d, r, out);
  }
};

// Lists (other than byte lists).
template <class E, class A>
  requires(!std::is_same_v<E, std::uint8_t>)
struct Codec<std::vector<E, A>> {
  static std::string Name() { return "[]" + Codec<E>::Name(); }
  static std::int64_t IdIn(TypeRegistry& t) {
    if (std::int64_t id = t.Find(Name())) return id;
    Codec<E>::IdIn(t);  // the parts are numbered first
    return t.IdOf(Name());
  }
  static void Describe(EncodeCtx& ctx) {
    DescribeList(ctx, IdIn(ctx.types), Name(), Codec<E>::IdIn(ctx.types));
    Codec<E>::Describe(ctx);
  }
  static bool IsZero(const std::vector<E, A>& v) { return v.empty(); }
  static void Encode(EncodeCtx& ctx, WireWriter& w, const std::vector<E, A>& v) {
    w.Uint(v.size());
    for (const auto& e : v) Codec<E>::Encode(ctx, w, e);
  }
  static bool Compatible(RecordStreamDecoder& d, WireReader& r, std::int64_t id, std::string_view dest, int depth) {
    const WireType* wt = d.Need(r, id, WireKind::kList, dest);
    return wt && d.Deeper(r, depth) && Codec<E>::Compatible(d, r, wt->elem, dest, depth + 1);
  }
  static bool Decode(RecordStreamDecoder& d, WireReader& r, std::int64_t id, std::vector<E, A>& out, int depth) {
    std::int64_t elem = d.types_.at(id).elem;
    std::uint64_t n;
    if (!r.Count(&n, "list length") || !d.Charge(r, n)) return false;
    out.clear();
    out.resize(static_cast<size_t>(n));
    for (auto& e : out) {
      if (!Codec<E>::Decode(d, r, elem, e, depth + 1)) return false;
    }
    return true;
  }
};

// Maps, with the codecs of their keys and values.
template <class MapT, class KC, class VC>
struct MapCodec {
  using K = typename MapT::key_type;
  using V = typename MapT::mapped_type;
  static std::string Name() { return "map[" + KC::Name() + "]" + VC::Name(); }
  static std::int64_t IdIn(TypeRegistry& t) {
    if (std::int64_t id = t.Find(Name())) return id;
    KC::IdIn(t);
    VC::IdIn(t);
    return t.IdOf(Name());
  }
  static void Describe(EncodeCtx& ctx) {
    DescribeMap(ctx, IdIn(ctx.types), Name(), KC::IdIn(ctx.types), VC::IdIn(ctx.types));
    KC::Describe(ctx);
    VC::Describe(ctx);
  }
  static bool IsZero(const MapT& v) { return v.empty(); }
  static void Encode(EncodeCtx& ctx, WireWriter& w, const MapT& v) {
    w.Uint(v.size());
    for (const auto& [k, e] : v) {
      KC::Encode(ctx, w, k);
      VC::Encode(ctx, w, e);
    }
  }
  static bool Compatible(RecordStreamDecoder& d, WireReader& r, std::int64_t id, std::string_view dest, int depth) {
    const WireType* wt = d.Need(r, id, WireKind::kMap, dest);
    return wt && d.Deeper(r, depth) && KC::Compatible(d, r, wt->key, dest, depth + 1) &&
           VC::Compatible(d, r, wt->elem, dest, depth + 1);
  }
  static bool Decode(RecordStreamDecoder& d, WireReader& r, std::int64_t id, MapT& out, int depth) {
    const WireType& wt = d.types_.at(id);
    std::uint64_t n;
    if (!r.Count(&n, "map size") || !d.Charge(r, n)) return false;
    out.clear();
    for (std::uint64_t i = 0; i < n; i++) {
      K k{};
      V v{};
      if (!KC::Decode(d, r, wt.key, k, depth + 1) || !VC::Decode(d, r, wt.elem, v, depth + 1)) return false;
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> : MapCodec<std::map<K, V, C, A>, Codec<K>, Codec<V>> {};

// Records: fields matched by name.
template <StreamRecordType T>
struct Codec<T> {
  using Fields = std::remove_cvref_t<decltype(StreamRecord<T>::kFields)>;
  static constexpr size_t kCount = std::tuple_size_v<Fields>;
  template <size_t I>
  using FieldType = std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(StreamRecord<T>::kFields).member))>;
  // How field I travels: its codec applied to its member type.
  template <class F, class M>
  struct CodecOf;
  template <class R, class M, template <class> class C>
  struct CodecOf<StreamField<R, M, C>, M> {
    using type = C<M>;
  };
  template <size_t I>
  using FC = typename CodecOf<std::tuple_element_t<I, Fields>, FieldType<I>>::type;
  using Indexes = std::make_index_sequence<kCount>;

  struct Ops {
    std::string_view name;
    bool (*compatible)(RecordStreamDecoder&, WireReader&, std::int64_t, std::string_view, int);
    bool (*decode)(RecordStreamDecoder&, WireReader&, std::int64_t, T&, int);
  };
  template <size_t I>
  static bool DecodeField(RecordStreamDecoder& d, WireReader& r, std::int64_t id, T& obj, int depth) {
    return FC<I>::Decode(d, r, id, obj.*(std::get<I>(StreamRecord<T>::kFields).member), depth);
  }
  template <size_t... I>
  static constexpr std::array<Ops, kCount> MakeOps(std::index_sequence<I...>) {
    return {Ops{std::get<I>(StreamRecord<T>::kFields).name, &FC<I>::Compatible, &DecodeField<I>}...};
  }
  static constexpr std::array<Ops, kCount> kOps = MakeOps(Indexes());

  template <size_t... I>
  static void FieldIdsIn(TypeRegistry& t, std::index_sequence<I...>) {
    (FC<I>::IdIn(t), ...);
  }
  template <size_t... I>
  static std::array<FieldEntry, kCount> Entries(TypeRegistry& t, std::index_sequence<I...>) {
    return {FieldEntry{std::get<I>(StreamRecord<T>::kFields).name, FC<I>::IdIn(t)}...};
  }
  template <size_t... I>
  static void DescribeFields(EncodeCtx& ctx, std::index_sequence<I...>) {
    (FC<I>::Describe(ctx), ...);
  }
  template <size_t I>
  static void EncodeField(EncodeCtx& ctx, WireWriter& w, const T& v, int& last) {
    const auto& m = v.*(std::get<I>(StreamRecord<T>::kFields).member);
    if (FC<I>::IsZero(m)) return;
    w.Uint(static_cast<std::uint64_t>(static_cast<int>(I) - last));
    last = static_cast<int>(I);
    FC<I>::Encode(ctx, w, m);
  }
  template <size_t... I>
  static void EncodeFields(EncodeCtx& ctx, WireWriter& w, const T& v, std::index_sequence<I...>) {
    int last = -1;
    (EncodeField<I>(ctx, w, v, last), ...);
  }

  static std::string Name() { return std::string(StreamRecord<T>::kName); }
  static std::int64_t IdIn(TypeRegistry& t) {
    if (std::int64_t id = t.Find(Name())) return id;
    std::int64_t id = t.IdOf(Name());  // a record is numbered before its fields
    FieldIdsIn(t, Indexes());
    return id;
  }
  static void Describe(EncodeCtx& ctx) {
    std::int64_t id = IdIn(ctx.types);
    if (!ctx.stream.described_.insert(id).second) return;
    std::array<FieldEntry, kCount> entries = Entries(ctx.types, Indexes());
    DescribeRecord(ctx, id, StreamRecord<T>::kName, entries);
    DescribeFields(ctx, Indexes());
  }
  // A field that is itself a record is always sent.
  static bool IsZero(const T&) { return false; }
  static void Encode(EncodeCtx& ctx, WireWriter& w, const T& v) {
    EncodeFields(ctx, w, v, Indexes());
    w.Uint(0);
  }

  // Any record description whose matching fields are compatible, and that
  // matches at least one field when it lists any.
  static const RecordStreamDecoder::FieldMap* Map(RecordStreamDecoder& d, WireReader& r, std::int64_t id,
                                                  int depth) {
    if (const auto* m = d.CachedMap(id, &kOps)) return m;
    const WireType* wt = d.Need(r, id, WireKind::kRecord, StreamRecord<T>::kName);
    if (!wt || !d.Deeper(r, depth)) return nullptr;
    RecordStreamDecoder::FieldMap m(wt->fields.size(), -1);
    bool any = false;
    for (size_t j = 0; j < wt->fields.size(); j++) {
      for (size_t i = 0; i < kCount; i++) {
        if (kOps[i].name != wt->fields[j].name) continue;
        if (!kOps[i].compatible(d, r, wt->fields[j].id, kOps[i].name, depth + 1)) return nullptr;
        m[j] = static_cast<int>(i);
        any = true;
        break;
      }
    }
    if (!wt->fields.empty() && !any) {
      r.Fail("no field of type id " + std::to_string(id) + " matches record " + Name());
      return nullptr;
    }
    return &d.StoreMap(id, &kOps, std::move(m));
  }
  static bool Compatible(RecordStreamDecoder& d, WireReader& r, std::int64_t id, std::string_view, int depth) {
    return Map(d, r, id, depth) != nullptr;
  }
  // `top`: the record of a value message, which also ends with the message.
  static bool Decode(RecordStreamDecoder& d, WireReader& r, std::int64_t id, T& out, int depth, bool top = false) {
    const RecordStreamDecoder::FieldMap* m = Map(d, r, id, depth);
    if (!m) return false;
    const WireType& wt = d.types_.at(id);
    size_t field = 0;  // the next field number that may follow
    for (;;) {
      if (top && r.left() == 0) return true;
      std::uint64_t delta;
      if (!r.Uint(&delta)) return false;
      if (delta == 0) return true;
      if (delta > wt.fields.size() - field) {
        return r.Fail("field number beyond the " + std::to_string(wt.fields.size()) + " fields of type id " +
                      std::to_string(id));
      }
      size_t f = field + static_cast<size_t>(delta) - 1;
      field = f + 1;
      int i = (*m)[f];
      bool ok = i < 0 ? d.Skip(r, wt.fields[f].id, depth + 1)
                      : kOps[static_cast<size_t>(i)].decode(d, r, wt.fields[f].id, out, depth + 1);
      if (!ok) return false;
    }
  }
};

// A reference to a record that may be absent.
template <StreamRecordType R>
struct Codec<std::optional<R>> {
  static std::string Name() { return Codec<R>::Name(); }
  static std::int64_t IdIn(TypeRegistry& t) { return Codec<R>::IdIn(t); }
  static void Describe(EncodeCtx& ctx) { Codec<R>::Describe(ctx); }
  static bool IsZero(const std::optional<R>& v) { return !v.has_value(); }
  static void Encode(EncodeCtx& ctx, WireWriter& w, const std::optional<R>& v) { Codec<R>::Encode(ctx, w, *v); }
  static bool Compatible(RecordStreamDecoder& d, WireReader& r, std::int64_t id, std::string_view dest, int depth) {
    return Codec<R>::Compatible(d, r, id, dest, depth);
  }
  static bool Decode(RecordStreamDecoder& d, WireReader& r, std::int64_t id, std::optional<R>& out, int depth) {
    out.emplace();
    return Codec<R>::Decode(d, r, id, *out, depth);
  }
};

}  // namespace detail

template <StreamRecordType T>
kit::Result<std::vector<Bytes>> RecordStreamEncoder::Encode(const T& v) {
  using C = detail::Codec<T>;
  std::vector<Bytes> messages;
  std::set<std::int64_t> before = described_;
  detail::EncodeCtx ctx{types_, *this, &messages, {}};
  C::Describe(ctx);
  WireWriter w;
  w.Int(C::IdIn(types_));
  C::Encode(ctx, w, v);  // interface values may add descriptions of their own
  if (ctx.err) {
    described_ = std::move(before);
    return ctx.err;
  }
  messages.push_back(detail::Frame(w));
  return messages;
}

template <StreamRecordType T>
kit::Result<bool> RecordStreamDecoder::Message(std::span<const std::uint8_t> payload, T& dest) {
  WireReader r(payload);
  elements_ = 0;
  std::int64_t id;
  if (!r.Int(&id)) return r.error();
  if (id < 0) {
    if (!ReadDescription(r, id)) return r.error();
    return false;
  }
  dest = T{};
  if (!detail::Codec<T>::Decode(*this, r, id, dest, 0, true)) return r.error();
  return true;
}

// ---- codecs for members whose C++ type does not say how they travel ----

namespace detail {

// Bytes kept in a std::string, or in a std::optional<std::string> that is
// empty while there are none: a byte list on the stream.
template <class M>
struct BytesCodec : FixedCodec<kBytesId> {
  static constexpr bool kOptional = kIsOptional<M>;
  static std::string Name() { return "[]uint8"; }
  static bool IsZero(const M& v) {
    if constexpr (kOptional) {
      return !v || v->empty();
    } else {
      return v.empty();
    }
  }
  static void Encode(EncodeCtx&, WireWriter& w, const M& v) {
    if constexpr (kOptional) {
      w.Text(*v);
    } else {
      w.Text(v);
    }
  }
  static bool Decode(RecordStreamDecoder&, WireReader& r, std::int64_t, M& out, int) {
    std::string_view s;
    if (!r.Text(&s)) return false;
    if constexpr (kOptional) {
      out.emplace(s);
    } else {
      out.assign(s);
    }
    return true;
  }
};

// A std::optional<std::string> that carries an interface value: a text is
// sent as a "string" value; a value received keeps its text when it is a
// string and becomes its JSON text (AnyValueText) otherwise.
template <class M>
struct InterfaceTextCodec : FixedCodec<kInterfaceId> {
  static std::string Name() { return "interface"; }
  static bool IsZero(const M& v) { return !v.has_value(); }
  static void Encode(EncodeCtx& ctx, WireWriter& w, const M& v) { EncodeAny(ctx, w, AnyValue{"string", *v}); }
  static bool Decode(RecordStreamDecoder& d, WireReader& r, std::int64_t, M& out, int) {
    AnyValue v;
    if (!DecodeAny(d, r, v)) return false;
    if (v.empty()) {
      out.reset();
    } else if (v.type_name == "string") {
      out = std::get<std::string>(std::move(v.value));
    } else {
      out = AnyValueText(v);
    }
    return true;
  }
};

// A map of texts to bytes kept in strings.
template <class M>
struct BytesMapCodec : MapCodec<M, Codec<typename M::key_type>, BytesCodec<typename M::mapped_type>> {};

}  // namespace detail

using detail::BytesCodec;
using detail::BytesMapCodec;
using detail::InterfaceTextCodec;

}  // namespace bm::common
