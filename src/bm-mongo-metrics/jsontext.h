// JSON text of the records the agent writes itself (replica-set records,
// explain plans), in the form the service reads: BSON documents as maps with
// their keys in byte order, records with their fields in the order written,
// and text HTML-safe (<, > and & as \u003c, \u003e and \u0026).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "mongoclient/document.h"

namespace bm::bm_mongo_metrics {

// The hex text of a 12-byte object id value; "" for anything else.
std::string ObjectIdHex(const mongoclient::Value& v);

// A JSON text under construction; the first failure (a non-finite number) is
// kept and the rest of the writing goes on harmlessly.
class JsonWriter {
 public:
  JsonWriter& Key(std::string_view key) {
    Comma();
    Quoted(key);
    out_.push_back(':');
    after_key_ = true;
    return *this;
  }
  // Made valid UTF-8 by kit::ValidUtf8 (one U+FFFD per byte that begins no
  // valid sequence), as every JSON text the agent writes.
  JsonWriter& String(std::string_view s) {
    Comma();
    Quoted(s);
    return *this;
  }
  JsonWriter& Int(int64_t v) { return Raw(std::to_string(v)); }
  JsonWriter& Bool(bool v) { return Raw(v ? "true" : "false"); }
  JsonWriter& Null() { return Raw("null"); }
  // Shortest round-trip form; a non-finite value fails the text.
  JsonWriter& Double(double v);
  JsonWriter& Open(char c) {
    Comma();
    out_.push_back(c);
    first_ = true;
    return *this;
  }
  JsonWriter& Close(char c) {
    out_.push_back(c);
    first_ = false;
    return *this;
  }
  // Any BSON value: documents as maps (keys in byte order, the last of
  // duplicate keys wins), object ids as hex text, dates as RFC 3339 text,
  // time stamps as their 64-bit number; kinds without a JSON form as null.
  JsonWriter& Any(const mongoclient::Value& v);
  JsonWriter& Strings(const std::vector<std::string>& items) {
    Open('[');
    for (const auto& s : items) String(s);
    return Close(']');
  }
  // A list of records as objects whose fields `fields` writes; null when
  // there is no list.
  template <class T, class F>
  JsonWriter& Objects(const std::optional<std::vector<T>>& items, F&& fields) {
    if (!items) return Null();
    Open('[');
    for (const T& item : *items) {
      Open('{');
      fields(item);
      Close('}');
    }
    return Close(']');
  }
  JsonWriter& OptionalDoc(const std::optional<mongoclient::Document>& d) {
    if (!d) return Null();
    return Any(d->AsValue());
  }

  kit::Result<std::string> Finish() {
    if (err_) return err_;
    return std::move(out_);
  }

 private:
  void Quoted(std::string_view s);
  JsonWriter& Raw(std::string_view text) {
    Comma();
    out_ += text;
    return *this;
  }
  void Comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_ && !out_.empty()) out_.push_back(',');
    first_ = false;
  }

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
  kit::Error err_;
};

}  // namespace bm::bm_mongo_metrics
