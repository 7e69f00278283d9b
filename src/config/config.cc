/*
 * Fills declared options from four kinds of source in falling priority: arguments, environment,
 * JSON files, then the parameter store. Declare binds names to values and applies defaults;
 * ParseFrom then runs the sources in that order. The map sources_ records who set each name, and
 * everything after the arguments skips names already in it, so the first source wins. Bad
 * arguments and bad file contents stop the parse, while a bad value from the environment or the
 * store is logged and passed over. Options must be declared before parsing, since an unknown
 * argument is an error and an unknown name elsewhere is ignored.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "config/param_store.h"
#include "kit/exit.h"
#include "kit/fmt.h"
#include "kit/panic.h"
#include "log/log.h"

extern char** environ;

namespace bm::config {

// What is kept for one declared option. The default is stored as text because the value itself
// changes once a source sets it.
struct Config::Entry {
  std::string name;
  std::shared_ptr<Value> value;
  std::string usage;
  std::string def;  // the default's text, as declared
  unsigned flags = 0;
};

namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. The
// callers skip the empty ones.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <= rather than <, a trailing comma still yields its last empty piece: for "a," the start
  // reaches 2, the size, and one more round runs.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  return env;
}

// Ends the process with status 0, so a parse that was asked for the version or help does not
// return to its caller.
[[noreturn]] void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  kit::Exit(0);
}

// Deeper values are refused rather than walked: no option takes them.
constexpr int kMaxJsonDepth = 64;
// A configuration file is a few hundred bytes; anything near this is a mistake
// (a device, a log file) that must not eat the memory of the host.
constexpr size_t kMaxConfigFileBytes = 16 << 20;

// The text a JSON value gives an option: strings unchanged, integers in
// decimal, other numbers as 64-bit floats in their shortest form (exponent
// form from 1e+06 on), arrays as "[a b]", objects as "map[k:v]".
kit::Error AppendJsonText(std::string& out, const nlohmann::json& v, int depth) {
  // The depth starts at 0 for the option's value and grows by one per array or object, which
  // bounds the recursion: depth 64 is accepted, 65 refused. On an error, out may already hold part
  // of the text.
  if (depth > kMaxJsonDepth) return kit::Error("value nested too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    // An integer keeps its digits, so that a host id of a million or more
    // reaches its option intact; other numbers take the float form.
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    // The parser stores non-negative integers as unsigned, so this case covers values above the
    // signed 64-bit range.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      out += kit::FormatFloatShortest(v.get<double>(), 6);
      return {};
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      // Nested strings are not quoted, so ["a b"] and ["a","b"] both become "[a b]".
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        if (auto err = AppendJsonText(out, e, depth + 1)) return err;
      }
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      // This JSON type keeps its keys sorted, so {"b":1,"a":2} becomes "map[a:2 b:1]" whatever the
      // order in the file.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        if (auto err = AppendJsonText(out, e, depth + 1)) return err;
      }
      out += ']';
      return {};
    }
    // Reached for a null inside an array or object; ReadJson refuses a null that is the option's
    // whole value.
    default:
      out += "<nil>";
      return {};
  }
}

}  // namespace

// Allocated on first use and never deleted, so it can still be used by destructors that run at
// exit.
Config& Global() {
  static Config* c = new Config();
  return *c;
}

std::string MaskUrlCredentials(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // The last "@" ends the user part even when an unescaped password holds
  // "/" or "@": masking too much is harmless, leaking is not.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += kMasked;
  out += text.substr(at);
  return out;
}

Config::Config() = default;
Config::~Config() = default;

Config::Entry* Config::Find(std::string_view name) {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

const Config::Entry* Config::Find(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

// Called from several entry points, whichever comes first; the flag makes later calls do nothing,
// as declaring these names twice would throw. Both "help" and its hidden short form "h" set the
// same variable.
void Config::Init() {
  if (initialized_) return;
  initialized_ = true;
  Declare({
      {"config-file", Binding(&ConfigFile, ConfigFile), "Read configuration from this array of files"},
      {"parameter-store-prefix", Binding(&ParameterStorePrefix, ParameterStorePrefix),
       "Parameter store prefixes comma separated"},
      {"version", Binding(&version_, false), "Show version and exit"},
      {"help", Binding(&help_, false), "Show this usage message"},
      {"h", Binding(&help_, false), "Show this usage message", kHidden},
      {"help-json", Binding(&help_json_, false), "Show this usage message as JSON"},
  });
}

void Config::Declare(std::span<const Option> rows) {
  for (const auto& row : rows) DeclareOne(row);
}

// A name can be declared once; a second declaration throws before anything of the first is
// changed.
void Config::DeclareOne(const Option& row) {
  if (options_.contains(row.name)) throw kit::Panic("option redefined: " + row.name);
  // The default must be applied before its text is read back from the value a few lines below.
  if (row.value.apply_default_) row.value.apply_default_();
  Entry e;
  e.name = row.name;
  e.value = row.value.value_;
  e.usage = row.usage;
  e.def = e.value->String();
  e.flags = row.flags;
  if (row.flags & kHidden) hidden_.insert(row.name);
  if (row.flags & kSensitive) sensitive_.insert(row.name);
  options_.emplace(row.name, std::move(e));
}

// Works by name alone, so the names may be hidden before or after they are declared.
void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace(n);
}

void Config::MarkSensitive(std::initializer_list<std::string_view> names) {
  for (auto n : names) sensitive_.emplace(n);
}

// False for an option that still has its default, as only a source that set the value is recorded.
bool Config::WasSet(std::string_view name) const { return sources_.contains(name); }

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

bool Config::IsSecret(const Entry& e) const { return sensitive_.contains(e.name); }

// An empty secret stays empty, which shows that it is not set. A sensitive option is masked whole,
// even when it is also flagged as a URL with credentials.
std::string Config::Mask(const Entry& e, const std::string& text) const {
  if (IsSecret(e)) return text.empty() ? text : std::string(kMasked);
  if (e.flags & kUrlCredentials) return MaskUrlCredentials(text);
  return text;
}

// No value means the name is not declared, as opposed to a declared option whose text is empty.
std::optional<std::string> Config::Shown(std::string_view name) const {
  const Entry* e = Find(name);
  if (!e) return std::nullopt;
  return Mask(*e, e->value->String());
}

kit::Error Config::Parse() { return ParseFrom(Args, kSourceCmdline); }

kit::Error Config::Parse(const std::vector<std::string>& args) { return ParseFrom(args, kSourceArgs); }

kit::Error Config::ParseFrom(const std::vector<std::string>& args, std::string_view source) {
  Init();
  // Forgets who set what, so that an earlier parse does not block this one. The values themselves
  // are not reset here, as defaults are applied at declaration.
  sources_.clear();
  // Normalize splits an entry at its first "=", which must lie after the prefix for its length
  // arithmetic to hold.
  if (EnvPrefix.find('=') != std::string::npos) {
    return kit::Error("invalid character in environment prefix: '='");
  }
  if (auto err = ParseArgs(args, source)) return err;

  const std::vector<std::string> env = Environment ? *Environment : ProcessEnvironment();
  for (const auto& [name, text] : Normalize(env)) SetLenient(kSourceEnviron, name, text, false);

  // Read after the arguments and the environment because either may set the list. The list is
  // split once, so a file that itself sets config-file does not change which files this loop
  // reads. Among the files, the first to set an option wins.
  for (const auto& file : SplitList(ConfigFile)) {
    if (file.empty()) continue;
    if (auto err = ReadFile(file)) return err;
  }

  // Acts before the parameter store is asked, so that "version" works on a
  // host that cannot reach it.
  if (version_) PrintAndExit(kit::Sprintf("%s version %v\n", Name, Version));

  if (auto err = ReadParameterStore(env)) return err;

  // Comes after all sources, so that the usage text shows the values finally in force. The JSON
  // form wins when both are asked for.
  if (help_json_) PrintAndExit(UsageJSONText(false, false));
  if (help_) PrintAndExit(UsageText(false));
  return {};
}

// Takes -name, --name, -name=value and -name value. Whatever follows the first non-option is left
// unread without an error, and a lone "-" counts as a non-option. A repeated option is set again,
// so its last value stays.
kit::Error Config::ParseArgs(const std::vector<std::string>& args, std::string_view source) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--"
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return kit::Errorf("bad flag syntax: %s", arg);
    std::optional<std::string> value;
    // Only the first "=" splits: "-uri=a=b" gives the name "uri" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Entry* e = Find(name);
    if (!e) return kit::Errorf("flag provided but not defined: -%s", name);
    // A boolean option never takes the next argument: in "-help false" the option is set to true,
    // and "false" then ends the options.
    if (e->value->IsBoolFlag()) {
      if (value) {
        if (auto err = e->value->Set(*value)) {
          return kit::Errorf("invalid boolean value %q for -%s: %v", Mask(*e, *value), name, err);
        }
      } else if (auto err = e->value->Set("true")) {
        return kit::Errorf("invalid boolean flag %s: %v", name, err);
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return kit::Errorf("flag needs an argument: -%s", name);
        // The next argument is taken as it stands, even with a leading dash, so "-name -5" gives
        // "-5".
        value = args[++i];
      }
      if (auto err = e->value->Set(*value)) {
        return kit::Errorf("invalid value %q for flag -%s: %v", Mask(*e, *value), name, err);
      }
    }
    sources_[name] = std::string(source);
  }
  return {};
}

// Sets an option unless it is unknown or already has a source. A refused value is logged and no
// source is recorded, which leaves the option open to a later source.
void Config::SetLenient(std::string_view source, const std::string& name, const std::string& text, bool secret) {
  Entry* e = Find(name);
  if (!e || sources_.contains(name)) return;
  if (auto err = e->value->Set(text)) {
    // A value marked secret by its source is masked even when the option was not declared
    // sensitive.
    std::string shown = secret ? std::string(kMasked) : Mask(*e, text);
    log::Warnf("option %s: ignoring value %q from %s: %v", name, shown, source, err);
    return;
  }
  sources_[name] = std::string(source);
  // From here on the option is masked wherever it is shown, since its current value came from a
  // secret.
  if (secret) sensitive_.insert(name);
}

// Fills only options that have no source yet. ParseFrom clears that record, so values given before
// a parse do not hold their place against its sources.
void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  Init();
  for (const auto& [name, text] : values) SetLenient(source, name, text, false);
}

// Turns environment entries into option names. With the prefix "APP", "APP_LOG_LEVEL=a=b" becomes
// "log-level" with the value "a=b". Option names holding an underscore or a capital letter cannot
// be reached this way. When two entries give the same name, the later one stays.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& environment) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : environment) {
    if (!entry.starts_with(prefix)) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// A file that opens but cannot be read, such as a directory, is logged and skipped; one that is
// too large or holds bad contents stops the parse.
kit::Error Config::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The default list may name files that do not exist; a list the user
    // gave must not be ignored.
    if (WasSet("config-file")) return kit::ErrnoError("open " + path, errno);
    return {};
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which may change errno.
      auto err = kit::ErrnoError("read " + path, errno);
      ::close(fd);
      log::Warnf("skipping configuration file: %v", err);
      return {};
    }
    bytes.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so an endless input is cut off at no more than one 65536-byte
    // buffer past the limit of 16777216 bytes. A file of exactly the limit is accepted.
    if (bytes.size() > kMaxConfigFileBytes) {
      ::close(fd);
      return kit::Errorf("configuration file %s: larger than %d bytes", path, kMaxConfigFileBytes);
    }
  }
  ::close(fd);
  return ReadJson(path, bytes);
}

// Applies the options one by one, so those set before a failing one stay set. Names that are
// unknown or already have a source are skipped before their values are looked at, so even a null
// passes there.
kit::Error Config::ReadJson(const std::string& path, std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at line 1, ..."
    std::string what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return kit::Errorf("configuration file %s: %s", path, what);
  }
  if (!doc.is_object()) return kit::Errorf("configuration file %s: not a JSON object", path);
  for (const auto& [name, v] : doc.items()) {
    Entry* e = Find(name);
    if (!e || sources_.contains(name)) continue;
    // Without this check the option would be given the text "<nil>".
    if (v.is_null()) {
      return kit::Errorf("configuration file %s: option %s is null; give it a value or leave it out", path, name);
    }
    std::string text;
    if (auto err = AppendJsonText(text, v, 0)) {
      return kit::Errorf("configuration file %s: option %s: %v", path, name, err);
    }
    if (auto err = e->value->Set(text)) {
      return kit::Errorf("configuration file %s: invalid value %q for option %s: %v", path, Mask(*e, text), name,
                         err);
    }
    sources_[name] = std::string(kSourceCfgFile);
  }
  return {};
}

// With no prefix left after dropping empty ones, returns before any settings are resolved or a
// client is made. Failing to reach the store is an error, while a single unusable parameter is
// only logged by SetLenient.
kit::Error Config::ReadParameterStore(const std::vector<std::string>& environment) {
  std::vector<std::string> prefixes;
  for (auto& p : SplitList(ParameterStorePrefix)) {
    if (!p.empty()) prefixes.push_back(std::move(p));
  }
  if (prefixes.empty()) return {};
  auto settings = ResolveParamStoreSettings(environment);
  if (!settings.ok()) return kit::Errorf("Failed to create ssm client: %v", settings.error());
  ParamStoreClient client(std::move(settings.value()));
  auto params = client.ReadPrefixes(prefixes);
  if (!params.ok()) return params.error();
  for (const auto& [name, p] : params.value()) SetLenient(kSourceParamStore, name, p.value, p.IsSecure());
  return {};
}

// Covers hidden options too. An empty Source means that the option still has no recorded source,
// as with a default.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, e] : options_) {
    CurrentOption& o = out[name];
    o.Value = Mask(e, e.value->String());
    o.Source = SourceOf(name);
    o.Sensitive = sensitive_.contains(name);
  }
  return out;
}

// Writes two tables, the defaults with their descriptions and then the current values. Hidden
// options appear only when all is true.
std::string Config::UsageText(bool all) {
  Init();
  std::string out = kit::Sprintf("%s is %s\n\n", Name, Synopsis);
  for (const auto& [name, e] : options_) {
    if (!all && hidden_.contains(name)) continue;
    std::string head = kit::Sprintf("  -%s=%q", name, Mask(e, e.def));
    // Aligns the descriptions: a head of 18 characters gets 12 spaces, while one of 31 keeps its
    // own line and the description starts below it, after 30 spaces and the separator.
    if (head.size() <= 30) {
      head.resize(30, ' ');
    } else {
      head += '\n';
      head.append(30, ' ');
    }
    out += head;
    out += ' ';
    out += e.usage;
    out += '\n';
  }
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  for (const auto& [name, e] : options_) {
    if (!all && hidden_.contains(name)) continue;
    std::string shown;
    // Masked even when empty, unlike in Mask, so this table does not tell whether a secret is set.
    if (sensitive_.contains(name)) {
      shown = kMasked;
    } else {
      shown = Mask(e, e.value->String());
    }
    out += kit::Sprintf("  -%-27s %q\n", name, shown);
  }
  return out;
}

// The ordered type keeps the keys in the order they are added here. An indent of -1 puts the
// document on one line; the scope is given only when hidden options are listed as well.
std::string Config::UsageJSONBytes(bool all, int indent) {
  Init();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  // This reference points into doc, whose ordered keys live in a vector; adding another key to doc
  // while opts is in use could leave it dangling.
  auto& opts = doc["options"] = nlohmann::ordered_json::array();
  for (const auto& [name, e] : options_) {
    bool hidden = hidden_.contains(name);
    if (!all && hidden) continue;
    nlohmann::ordered_json o;
    o["name"] = name;
    o["description"] = e.usage;
    o["default"] = Mask(e, e.def);
    if (all) o["scope"] = hidden ? "hidden" : "public";
    opts.push_back(std::move(o));
  }
  // Invalid UTF-8 in a usage or value text becomes U+FFFD rather than an error.
  return doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string Config::UsageJSONText(bool all, bool indent) { return UsageJSONBytes(all, indent ? 2 : -1); }

std::string Config::MarshalJSON() { return UsageJSONBytes(true, -1); }

// Returns to the caller, unlike the help option during a parse. The flush gets the text out before
// anything written past stdio.
void Config::Usage(bool all) {
  std::string text = UsageText(all);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Config::UsageJSON(bool all, bool indent) {
  std::string text = UsageJSONText(all, indent);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace bm::config
