// The debug printer: renders a record, list, map, reference or plain value as
// one line or as indented text, e.g.
//   PrettyPrint(false, m)  ->  map[string]float64{"a": 1.5, "b": 2}
//
// Kinds and their forms:
//   record     a type declared with BM_PRETTY_RECORD: "mod.Name{Field: v, ...}",
//              or "mod.Name{"<String()>"}" when it has a String() member
//   map        std::map / std::unordered_map: "map[K]V{"key": v, ...}" in byte
//              order of the keys; std::optional<map> empty: "map[K]V(nil)"
//   list       std::vector: "[]E{v, ...}"; std::optional<vector> empty: "[]E(nil)"
//   reference  pointers, shared_ptr, unique_ptr: "&" + target, or "nil"
//   any value  std::variant: the value it holds; std::monostate and nullptr: "<nil>";
//              a type with an ADL `PrettyUnwrap(const T&)` renders as what that
//              returns (how a recursive dynamic value, e.g. a decoded document
//              node holding a variant, takes part)
//   plain      text quoted (%q), signed decimal, unsigned "0x" hex, floats in
//              the shortest form ("1e+06", "1e-05"), true/false
// Types without a name (pointers, lists, maps and variants used as element or
// value types) show as kPrettyUnnamed. With indentation each level of nesting
// opens with "{\n" and two more blanks; no line break precedes a closing "}".
// Pure; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kit/fmt.h"

namespace bm::common {

// The name shown for types that have none of their own.
inline constexpr std::string_view kPrettyUnnamed = "<unnamed>";

// Declares a plain record for PrettyPrint, in the record's own namespace, with
// every data member in declaration order (a wrong count does not compile):
//   struct AuthUsersData { std::string User; std::string Db; };
//   BM_PRETTY_RECORD("mongo", AuthUsersData, User, Db)
// A record with a String() member may list no members.
#define BM_PRETTY_RECORD(Module, Type, ...)                                                   \
  [[maybe_unused]] inline std::string_view PrettyRecordName(const Type*) { return Module "." #Type; } \
  [[maybe_unused]] inline std::string_view PrettyRecordFieldNames(const Type*) { return #__VA_ARGS__; } \
  [[maybe_unused]] inline auto PrettyRecordFields([[maybe_unused]] const Type& bm_pretty_self_) { \
    __VA_OPT__(const auto& [__VA_ARGS__] = bm_pretty_self_;)                                  \
    return std::forward_as_tuple(__VA_ARGS__);                                                \
  }

namespace pretty {

template <class T>
concept Record = requires(const T& t) {
  { PrettyRecordName(static_cast<const T*>(nullptr)) } -> std::convertible_to<std::string_view>;
  PrettyRecordFields(t);
};

template <class T>
concept Unwrappable = requires(const T& t) { PrettyUnwrap(t); };

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T> struct IsVariant : std::false_type {};
template <class... T> struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T> struct IsSmartPtr : std::false_type {};
template <class T> struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D> struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// The field names of a record, split from the macro's text once per type.
std::vector<std::string> SplitFieldNames(std::string_view names);

std::string QuoteText(std::string_view s);
std::string FloatText(double v);
std::string UnsignedText(unsigned long long v);

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (kIsText<U>) {
    return "string";
  } else if constexpr (std::is_integral_v<U>) {
    std::string n = std::is_signed_v<U> ? "int" : "uint";
    return n + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (Record<U>) {
    return std::string(PrettyRecordName(static_cast<const U*>(nullptr)));
  } else {
    return std::string(kPrettyUnnamed);
  }
}

struct Frame {
  bool indent;
  std::string prefix;   // the grown prefix of this level
  std::string opening;  // "{" or "{\n" + prefix
  std::string sep;      // ", " or ",\n" + prefix
  Frame(bool ind, const std::string& outer)
      : indent(ind),
        prefix(ind ? outer + "  " : outer),
        opening(ind ? "{\n" + prefix : "{"),
        sep(ind ? ",\n" + prefix : ", ") {}
};

template <class T>
void Render(std::string& out, const T& v, bool indent, const std::string& prefix);

template <class M>
std::string MapHeader() {
  return "map[" + TypeName<typename M::key_type>() + "]" + TypeName<typename M::mapped_type>();
}
template <class V>
std::string ListHeader() {
  return "[]" + TypeName<typename V::value_type>();
}

template <class T>
void Render(std::string& out, const T& v, bool indent, const std::string& prefix) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) {
    out += "<nil>";
  } else if constexpr (IsVariant<U>::value) {
    std::visit([&](const auto& held) { Render(out, held, indent, prefix); }, v);
  } else if constexpr (Unwrappable<U>) {
    Render(out, PrettyUnwrap(v), indent, prefix);
  } else if constexpr (IsOptional<U>::value) {
    using E = typename U::value_type;
    if (v) {
      Render(out, *v, indent, prefix);
    } else if constexpr (IsMap<E>::value) {
      out += MapHeader<E>() + "(nil)";
    } else if constexpr (IsVector<E>::value) {
      out += ListHeader<E>() + "(nil)";
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsText<U>) {
    if constexpr (std::is_pointer_v<U>) {
      out += v == nullptr ? "nil" : QuoteText(v);
    } else {
      out += QuoteText(v);
    }
  } else if constexpr (std::is_enum_v<U>) {
    out += std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    out += std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<U>) {
    out += UnsignedText(static_cast<unsigned long long>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    out += FloatText(static_cast<double>(v));
  } else if constexpr (std::is_pointer_v<U> || IsSmartPtr<U>::value) {
    if (v == nullptr) {
      out += "nil";
    } else {
      Frame f(indent, prefix);
      out += '&';
      Render(out, *v, indent, f.prefix);
    }
  } else if constexpr (IsMap<U>::value) {
    Frame f(indent, prefix);
    out += MapHeader<U>();
    out += f.opening;
    using K = typename U::key_type;
    std::vector<const typename U::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    if constexpr (kIsText<K>) {
      std::sort(entries.begin(), entries.end(),
                [](auto* a, auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
    }
    bool first = true;
    for (const auto* e : entries) {
      if (!first) out += f.sep;
      first = false;
      if constexpr (kIsText<K>) {
        out += '"';
        out += std::string_view(e->first);
        out += '"';
      } else {
        out += "<" + TypeName<K>() + " Value>";
      }
      out += ": ";
      Render(out, e->second, indent, f.prefix);
    }
    out += '}';
  } else if constexpr (IsVector<U>::value) {
    Frame f(indent, prefix);
    out += ListHeader<U>();
    out += f.opening;
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += f.sep;
      first = false;
      Render(out, e, indent, f.prefix);
    }
    out += '}';
  } else if constexpr (Record<U>) {
    Frame f(indent, prefix);
    out += TypeName<U>();
    out += f.opening;
    if constexpr (kit::detail::HasString<U>) {
      std::string text = v.String();
      if (!indent) std::replace(text.begin(), text.end(), '\n', ' ');
      out += QuoteText(text);
    } else {
      static const std::vector<std::string> names =
          SplitFieldNames(PrettyRecordFieldNames(static_cast<const U*>(nullptr)));
      auto fields = PrettyRecordFields(v);
      size_t i = 0;
      std::apply(
          [&](const auto&... field) {
            ((out += (i == 0 ? std::string() : f.sep) + names[i] + ": ", Render(out, field, indent, f.prefix), i++),
             ...);
          },
          fields);
    }
    out += '}';
  } else {
    static_assert(sizeof(U) == 0, "PrettyPrint: declare the type with BM_PRETTY_RECORD");
  }
}

}  // namespace pretty

template <class T>
std::string PrettyPrint(bool indent, const T& value) {
  std::string out;
  pretty::Render(out, value, indent, std::string());
  return out;
}

}  // namespace bm::common
