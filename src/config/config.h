// The process-wide option set.
//
// Every layer of the agent declares its options once, in a table of Option
// rows (name, bound variable with its default, usage text, hidden/secret
// flags). That one table drives every source and every view:
//
//   1. the command line (Config::Args, or an argument list handed to Parse),
//   2. environment entries "<EnvPrefix>_<NAME>" (BM_LOG_LEVEL -> log-level),
//   3. the JSON configuration files listed in `config-file`, first file wins,
//   4. the cloud parameter store under `parameter-store-prefix`,
//   5. the declared default;
//
// the first source that sets an option wins, and each option remembers the
// source that set it. SetMultipleWithSource later fills options that no
// source set (values fetched from the service).
//
// A value refused by its option ends start-up when it comes from the command
// line or a configuration file; from any other source it is skipped with a
// warning and the option keeps what a lower source or the default gives it.
// A refused text never changes an option's value.
//
// Secrets: an option flagged kSensitive is shown as "<sensitive>", and one
// flagged kUrlCredentials has the password of a user:password@ part masked,
// in the usage, CurrentConfig and every log line or error of this module.
// Options set from an encrypted parameter-store value count as sensitive.
//
// Threads: only the main task declares and parses, before any worker starts;
// afterwards option variables are read freely without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/error.h"

namespace bm::config {

// Source names as recorded per option and reported by CurrentConfig.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgFile = "cfgfile";
inline constexpr std::string_view kSourceParamStore = "awsps";
inline constexpr std::string_view kSourceApi = "api";

// What the usage and the reports show in place of a secret.
inline constexpr std::string_view kMasked = "<sensitive>";

// The operations of an option's value.
class Value {
 public:
  virtual ~Value() = default;
  // Replaces the state with what the text gives; a refused text leaves the
  // state as it was and returns why.
  [[nodiscard]] virtual kit::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Options for which "-name" alone on the command line means "-name=true".
  virtual bool IsBoolFlag() const { return false; }
};

// The variable types an option can be bound to. "Integer" options of the
// agent are int64_t; durations are std::chrono::nanoseconds.
template <class T>
concept Bindable = std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, int64_t> ||
                   std::is_same_v<T, unsigned> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double> ||
                   std::is_same_v<T, std::chrono::nanoseconds> || std::is_same_v<T, std::string>;

namespace detail {
std::shared_ptr<Value> BindVariable(bool* v);
std::shared_ptr<Value> BindVariable(int* v);
std::shared_ptr<Value> BindVariable(int64_t* v);
std::shared_ptr<Value> BindVariable(unsigned* v);
std::shared_ptr<Value> BindVariable(uint64_t* v);
std::shared_ptr<Value> BindVariable(double* v);
std::shared_ptr<Value> BindVariable(std::chrono::nanoseconds* v);
std::shared_ptr<Value> BindVariable(std::string* v);
}  // namespace detail

// The value side of an Option row: a variable of a Bindable type with its
// default (written into the variable when the row is declared), or a custom
// Value (StringChoose, StringSlice, ...) whose current text is its default.
// The variable or custom value must outlive the Config (process-wide ones do).
class Binding {
 public:
  template <Bindable T>
  Binding(T* variable, std::type_identity_t<T> def)  // NOLINT(implicit)
      : value_(detail::BindVariable(variable)), apply_default_([variable, def] { *variable = def; }) {}
  Binding(Value* custom)  // NOLINT(implicit)
      : value_(custom, [](Value*) {}) {}

 private:
  friend class Config;
  std::shared_ptr<Value> value_;
  std::function<void()> apply_default_;
};

enum OptionFlags : unsigned {
  kHidden = 1u << 0,          // left out of the usage views unless all options are asked for
  kSensitive = 1u << 1,       // the whole value is a secret
  kUrlCredentials = 1u << 2,  // a URL whose user:password@ part may hold a secret
};

// One row of a declaring layer's option table.
struct Option {
  std::string name;
  Binding value;
  std::string usage;
  unsigned flags = 0;
};

// One option's state as CurrentConfig reports it. Value is masked for
// secrets ("<sensitive>" when not empty, or the URL with its password masked).
struct CurrentOption {
  std::string Value;
  std::string Source;  // empty: the option holds its default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// A one-of-a-set text option: each allowed text maps to a number.
class StringChoose : public Value {
 public:
  // The default and every allowed text map to 0.
  static StringChoose New(std::string def, std::initializer_list<std::string> allowed);
  // Takes the map as given; a default that is not one of its keys is a
  // programming error (panic "Invalid StringChoose map default option [<def>]").
  static StringChoose FromMap(std::map<std::string, int> choices, std::string def);

  // Refuses texts outside the set with "value not allowed" (choice unchanged).
  kit::Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  int Int() const;
  bool Is(std::string_view text) const { return choice_ == text; }

 private:
  std::map<std::string, int, std::less<>> choices_;
  std::string choice_;
};

// A list of texts, set from a comma-separated text: empty items are dropped,
// blanks are kept. A text with no items is refused with "empty list".
class StringSlice : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  kit::Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

class Config {
 public:
  // Identity, filled by the program before Init.
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            // variable of `config-file`: comma-separated JSON files
  std::string EnvPrefix;             // without its "_"
  std::string ParameterStorePrefix;  // variable of `parameter-store-prefix`: comma-separated paths

  // Inputs of Parse: the process's arguments after the program name, and its
  // environment as NAME=value entries (unset: read from the process). The
  // parameter-store client resolves region and credentials from the same
  // environment.
  std::vector<std::string> Args;
  std::optional<std::vector<std::string>> Environment;

  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Declares the built-in options (config-file, parameter-store-prefix,
  // version, help, h, help-json) on the first call; later calls do nothing.
  void Init();

  // Declares the rows in order. A name declared twice is a programming error (panic).
  void Declare(std::span<const Option> rows);
  void Declare(std::initializer_list<Option> rows) { Declare(std::span<const Option>(rows.begin(), rows.size())); }
  // Declares an option bound to `variable` whose current value is its default.
  template <Bindable T>
  void Add(T* variable, std::string name, std::string usage, unsigned flags = 0) {
    Declare({Option{std::move(name), Binding(variable, *variable), std::move(usage), flags}});
  }
  void Add(Value* custom, std::string name, std::string usage, unsigned flags = 0) {
    Declare({Option{std::move(name), Binding(custom), std::move(usage), flags}});
  }
  // Marks names (declared or not yet) hidden, or as holding a whole secret.
  void Hide(std::initializer_list<std::string_view> names);
  void MarkSensitive(std::initializer_list<std::string_view> names);

  // Fills every option from its sources (see the top of this file) from
  // Args with the source "cmdline". Acts on `version` once the local sources
  // are read, and on `help-json`, then `help`/`h`, at the end: each prints to
  // standard output and exits with status 0. Any other failure is returned.
  [[nodiscard]] kit::Error Parse();
  // The same with an argument list of its own, recorded as "args".
  [[nodiscard]] kit::Error Parse(const std::vector<std::string>& args);

  // Sets each named option that no source has set yet and records `source`.
  // Unknown names are ignored; refused values are skipped with a warning.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // Environment entries with our prefix, as option name -> text
  // ("BM_LOG_MAX_SIZE=20" -> "log-max-size": "20"); later entries win.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environment) const;

  // Every declared option, hidden ones included.
  CurrentOptions CurrentConfig() const;
  // Whether any source set the option, and which one ("" when none did).
  bool WasSet(std::string_view name) const;
  std::string SourceOf(std::string_view name) const;
  // The option's current text as shown (masked when it holds a secret); nullopt if undeclared.
  std::optional<std::string> Shown(std::string_view name) const;

  // The usage text ("help", "help-secret"), the JSON usage ("help-json") and
  // the option set's own JSON form (all options, with their scope).
  // They declare the built-in options first when Init has not run yet.
  std::string UsageText(bool all);
  std::string UsageJSONText(bool all, bool indent);
  std::string MarshalJSON();
  void Usage(bool all);
  void UsageJSON(bool all, bool indent);

 private:
  struct Entry;
  Entry* Find(std::string_view name);
  const Entry* Find(std::string_view name) const;
  void DeclareOne(const Option& row);
  kit::Error ParseFrom(const std::vector<std::string>& args, std::string_view source);
  kit::Error ParseArgs(const std::vector<std::string>& args, std::string_view source);
  kit::Error ReadFile(const std::string& path);
  kit::Error ReadJson(const std::string& path, std::string_view bytes);
  kit::Error ReadParameterStore(const std::vector<std::string>& environment);
  // Sets an unset option from a lenient source; a refusal is logged.
  void SetLenient(std::string_view source, const std::string& name, const std::string& text, bool secret);
  bool IsSecret(const Entry& e) const;
  std::string Mask(const Entry& e, const std::string& text) const;
  std::string UsageJSONBytes(bool all, int indent);

  std::map<std::string, Entry, std::less<>> options_;
  std::set<std::string, std::less<>> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::string, std::less<>> sources_;  // presence: set by a source
  bool initialized_ = false;
  bool version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

// The one option set of the process.
Config& Global();

// The text with the password of a "user:password@" part replaced by
// "<sensitive>"; text without one is returned unchanged.
std::string MaskUrlCredentials(std::string_view text);

}  // namespace bm::config
