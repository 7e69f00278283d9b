/*
 * Finds region, credentials and endpoint for the parameter store, then reads parameters from it
 * page by page. Resolution tries each source in turn and goes on only while a value is missing or
 * incomplete, with the instance metadata service last. The resulting settings feed a client that
 * signs and posts one JSON request per page, and ReadPrefixes loops over pages and prefixes to
 * build one map. Errors travel back as results, and JSON is parsed without exceptions so that a
 * malformed reply becomes an error too.
 */
#include "config/param_store.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/http.h"
#include "kit/fmt.h"

namespace bm::config {

namespace {

using Env = std::map<std::string, std::string>;

// Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries without "=" are dropped,
// and a later duplicate replaces an earlier one.
Env ToMap(const std::vector<std::string>& environment) {
  Env env;
  for (const auto& e : environment) {
    size_t eq = e.find('=');
    if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return env;
}

// An unset variable and an empty one look the same to callers, so both fall through to the next
// source.
std::string Get(const Env& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Stripping "\r" lets shared files with CRLF line ends parse the same way; a text of blanks alone
// gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The keys of one section of an INI-style shared file; empty when the file or
// the section is missing.
std::map<std::string, std::string> ReadSection(const std::string& path, const std::string& section) {
  std::map<std::string, std::string> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      // "[profile dev]" yields "profile dev". The test for "]" comes first, so a lone "[" never
      // reaches size() - 2, which would wrap around. A header that doesn't match ends the section,
      // and a repeated one resumes it, with later keys replacing earlier ones.
      inside = t.back() == ']' && Trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!inside) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[Trim(std::string_view(t).substr(0, eq))] = Trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

// Returns an empty path when neither the override nor HOME is set, which ReadSection treats as a
// missing file.
std::string HomeFile(const Env& env, const std::string& override_var, const std::string& rel) {
  std::string p = Get(env, override_var);
  if (!p.empty()) return p;
  std::string home = Get(env, "HOME");
  return home.empty() ? std::string() : home + "/.aws/" + rel;
}

// The region becomes part of the default host name, so characters such as "." or "/" that would
// change the URL's structure are refused.
bool ValidRegion(const std::string& r) {
  if (r.empty()) return false;
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// IMDSv2: a session token first; a service that refuses tokens is asked without one.
class InstanceMetadata {
 public:
  // Request paths begin with "/", so trailing slashes are removed to avoid a double one when the
  // two are joined.
  explicit InstanceMetadata(std::string endpoint) : endpoint_(std::move(endpoint)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }

  kit::Result<std::string> Fetch(const std::string& path) {
    if (!token_tried_) {
      // Set before the request, so each object asks for a token at most once, whatever the
      // outcome. A status other than 200 leaves token_ empty and the GET below goes out without
      // the header.
      token_tried_ = true;
      http::Request req = Base("PUT", "/latest/api/token");
      req.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
      auto r = http::Do(req);
      if (!r.ok()) return r.error();  // nothing answers: no point asking again
      if (r->status == 200) token_ = r->body;
    }
    http::Request req = Base("GET", path);
    if (!token_.empty()) req.headers.emplace_back("X-aws-ec2-metadata-token", token_);
    auto r = http::Do(req);
    if (!r.ok()) return r.error();
    if (r->status != 200) return kit::Errorf("instance metadata %s: HTTP %d", path, r->status);
    return std::move(r->body);
  }

 private:
  http::Request Base(const char* method, const std::string& path) const {
    http::Request req;
    req.method = method;
    req.url = endpoint_ + path;
    // Off an instance nothing answers; do not hold start-up for long.
    req.connect_timeout = std::chrono::milliseconds(1000);
    req.timeout = std::chrono::milliseconds(2000);
    req.max_reply_bytes = 64 << 10;
    return req;
  }

  std::string endpoint_;
  bool token_tried_ = false;
  std::string token_;
};

// Two steps: the first line of the listing names the role, and a second fetch under that name
// gives its keys as JSON. A role containing "/" would address another path, so it is refused.
kit::Result<AwsCredentials> InstanceRoleCredentials(InstanceMetadata& imds) {
  auto roles = imds.Fetch("/latest/meta-data/iam/security-credentials/");
  if (!roles.ok()) return roles.error();
  std::string role = Trim(roles->substr(0, roles->find('\n')));
  if (role.empty() || role.find('/') != std::string::npos) return kit::Error("instance metadata: no instance role");
  auto doc = imds.Fetch("/latest/meta-data/iam/security-credentials/" + role);
  if (!doc.ok()) return doc.error();
  auto j = nlohmann::json::parse(*doc, nullptr, false);
  AwsCredentials c;
  // A failed parse gives a discarded value, which is not an object. That test must come first
  // because value() throws on anything else; missing or non-text keys leave the fields empty and
  // end in the error below.
  if (j.is_object() && j.value("AccessKeyId", nlohmann::json()).is_string() &&
      j.value("SecretAccessKey", nlohmann::json()).is_string()) {
    c.access_key_id = j["AccessKeyId"].get<std::string>();
    c.secret_access_key = j["SecretAccessKey"].get<std::string>();
    if (j.value("Token", nlohmann::json()).is_string()) c.session_token = j["Token"].get<std::string>();
  }
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return kit::Errorf("instance metadata: malformed credentials of role %s", role);
  }
  return c;
}

AwsCredentials FromSection(const std::map<std::string, std::string>& s) {
  AwsCredentials c;
  if (auto it = s.find("aws_access_key_id"); it != s.end()) c.access_key_id = it->second;
  if (auto it = s.find("aws_secret_access_key"); it != s.end()) c.secret_access_key = it->second;
  if (auto it = s.find("aws_session_token"); it != s.end()) c.session_token = it->second;
  return c;
}

// The session token doesn't count, since long-lived keys have none.
bool Complete(const AwsCredentials& c) { return !c.access_key_id.empty() && !c.secret_access_key.empty(); }

// "host[:port]" and the path ("/" at least) of a base URL.
struct Endpoint {
  std::string url;
  std::string authority;
  std::string path;
};

kit::Result<Endpoint> SplitEndpoint(const std::string& base) {
  size_t scheme = base.find("://");
  if (scheme == std::string::npos || (base.compare(0, scheme, "http") != 0 && base.compare(0, scheme, "https") != 0)) {
    return kit::Errorf("parameter store endpoint %q: not an http or https URL", base);
  }
  size_t start = scheme + 3;
  size_t slash = base.find('/', start);
  Endpoint ep;
  ep.authority = base.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  ep.path = slash == std::string::npos ? "/" : base.substr(slash);
  // The request is signed from just a host and a path, so a base URL with user info, a query or a
  // fragment is refused.
  if (ep.authority.empty() || ep.authority.find_first_of("@?# ") != std::string::npos ||
      ep.path.find_first_of("?# ") != std::string::npos) {
    return kit::Errorf("parameter store endpoint %q: not a plain base URL", base);
  }
  ep.url = base.substr(0, start) + ep.authority + ep.path;
  return ep;
}

}  // namespace

kit::Result<ParamStoreSettings> ResolveParamStoreSettings(const std::vector<std::string>& environment) {
  const Env env = ToMap(environment);
  std::string profile = Get(env, "AWS_PROFILE");
  if (profile.empty()) profile = "default";
  const std::string config_file = HomeFile(env, "AWS_CONFIG_FILE", "config");
  // The config file names sections "profile dev" except for the default one, while the credentials
  // file uses the bare profile name.
  const auto config_section = ReadSection(config_file, profile == "default" ? "default" : "profile " + profile);

  // Creating the object sends nothing. Region and credentials share it, so one session token
  // serves both lookups.
  std::optional<InstanceMetadata> imds;
  if (Get(env, "AWS_EC2_METADATA_DISABLED") != "true") {
    std::string ep = Get(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
    imds.emplace(ep.empty() ? "http://169.254.169.254" : ep);
  }

  ParamStoreSettings s;
  s.region = Get(env, "AWS_REGION");
  if (s.region.empty()) s.region = Get(env, "AWS_DEFAULT_REGION");
  if (s.region.empty()) {
    if (auto it = config_section.find("region"); it != config_section.end()) s.region = it->second;
  }
  if (s.region.empty() && imds) {
    auto r = imds->Fetch("/latest/meta-data/placement/region");
    if (r.ok()) s.region = Trim(*r);
  }
  if (s.region.empty()) return kit::Error("no region configured (set AWS_REGION or a profile region)");
  // Checked even when the endpoint is overridden, because the region also goes into the signature.
  if (!ValidRegion(s.region)) return kit::Errorf("invalid region %q", s.region);

  s.credentials.access_key_id = Get(env, "AWS_ACCESS_KEY_ID");
  s.credentials.secret_access_key = Get(env, "AWS_SECRET_ACCESS_KEY");
  s.credentials.session_token = Get(env, "AWS_SESSION_TOKEN");
  // Each source replaces all three fields together, so a key from one source is never paired with
  // a secret or session token from another. An access key alone in the environment is therefore
  // discarded here.
  if (!Complete(s.credentials)) {
    s.credentials = FromSection(ReadSection(HomeFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"), profile));
  }
  if (!Complete(s.credentials)) s.credentials = FromSection(config_section);
  if (!Complete(s.credentials) && imds) {
    auto c = InstanceRoleCredentials(*imds);
    if (!c.ok()) return kit::Errorf("no credentials: %v", c.error());
    s.credentials = std::move(c.value());
  }
  if (!Complete(s.credentials)) return kit::Error("no credentials configured");

  s.endpoint = Get(env, "AWS_ENDPOINT_URL_SSM");
  if (s.endpoint.empty()) s.endpoint = Get(env, "AWS_ENDPOINT_URL");
  if (s.endpoint.empty()) {
    s.endpoint = "https://ssm." + s.region + ".amazonaws.com";
    if (s.region.starts_with("cn-")) s.endpoint += ".cn";
  }
  return s;
}

// The clock is held by reference and must outlive the client.
ParamStoreClient::ParamStoreClient(ParamStoreSettings settings, kit::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

// Signs and sends one request, then checks the reply's shape strictly: a single malformed
// parameter fails the whole page. An empty next_token asks for the first page.
kit::Result<ParameterPage> ParamStoreClient::GetParametersByPath(const std::string& path,
                                                                 const std::string& next_token) const {
  auto ep = SplitEndpoint(settings_.endpoint);
  if (!ep.ok()) return ep.error();

  nlohmann::json body = {{"Path", path}, {"WithDecryption", true}};
  if (!next_token.empty()) body["NextToken"] = next_token;

  SigV4Request sr;
  sr.method = "POST";
  sr.path = ep->path;
  // Invalid UTF-8 in the path is replaced rather than making dump() throw. These exact bytes are
  // both signed and sent, so the body must not be serialised again.
  sr.payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Taken once, since the X-Amz-Date header and the signature must carry the same time.
  const std::string date = AmzDate(clock_.Now());
  sr.headers = {
      {"Content-Type", "application/x-amz-json-1.1"},
      {"Host", ep->authority},
      {"X-Amz-Date", date},
      {"X-Amz-Target", "AmazonSSM.GetParametersByPath"},
  };
  if (!settings_.credentials.session_token.empty()) {
    sr.headers.emplace_back("X-Amz-Security-Token", settings_.credentials.session_token);
  }

  http::Request req;
  req.method = "POST";
  req.url = ep->url;
  // The signed headers are sent as they are, and Authorization is added afterwards because it is
  // computed from them.
  req.headers = sr.headers;
  req.headers.emplace_back("Authorization", SignV4(sr, settings_.credentials, settings_.region, "ssm", date));
  req.body = sr.payload;
  auto reply = http::Do(req);
  if (!reply.ok()) return kit::Errorf("parameter store: %v", reply.error());

  // Parsed before the status check because error replies carry JSON details as well; an unreadable
  // body still gives an error with the HTTP status.
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (reply->status != 200) {
    std::string kind = "error";
    std::string message;
    if (doc.is_object()) {
      if (auto t = doc.value("__type", nlohmann::json()); t.is_string()) {
        kind = t.get<std::string>();
        // Keeps what follows the last "#": "a.b#ParameterNotFound" becomes "ParameterNotFound".
        if (size_t hash = kind.rfind('#'); hash != std::string::npos) kind.erase(0, hash + 1);
      }
      for (const char* key : {"message", "Message"}) {
        if (auto m = doc.value(key, nlohmann::json()); m.is_string()) message = m.get<std::string>();
      }
    }
    return kit::Errorf("parameter store GetParametersByPath %s: %s: %s (HTTP %d)", path, kind, message,
                       reply->status);
  }

  const auto malformed = [&](const char* what) {
    return kit::Errorf("parameter store GetParametersByPath %s: malformed reply: %s", path, what);
  };
  if (!doc.is_object()) return malformed("not a JSON object");
  ParameterPage page;
  // A missing or null list counts as an empty page, and its NextToken is still read, so paging can
  // continue past it.
  if (auto it = doc.find("Parameters"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return malformed("Parameters is not a list");
    for (const auto& p : *it) {
      if (!p.is_object()) return malformed("a parameter is not an object");
      auto name = p.find("Name");
      auto value = p.find("Value");
      if (name == p.end() || !name->is_string() || value == p.end() || !value->is_string()) {
        return malformed("a parameter lacks a text Name or Value");
      }
      StoredParameter sp{name->get<std::string>(), value->get<std::string>(), {}};
      // Without a text Type the field stays empty, and IsSecure() is then false.
      if (auto type = p.find("Type"); type != p.end() && type->is_string()) sp.type = type->get<std::string>();
      page.parameters.push_back(std::move(sp));
    }
  }
  if (auto it = doc.find("NextToken"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return malformed("NextToken is not a text");
    page.next_token = it->get<std::string>();
  }
  return page;
}

kit::Result<std::map<std::string, StoredParameter>> ParamStoreClient::ReadPrefixes(
    const std::vector<std::string>& prefixes) const {
  std::map<std::string, StoredParameter> out;
  for (std::string prefix : prefixes) {
    // With the slash, "/bm/prod" strips "/bm/prod/log-level" to "log-level" rather than
    // "/log-level".
    if (!prefix.ends_with('/')) prefix += '/';
    std::string token;
    for (;;) {
      auto page = GetParametersByPath(prefix, token);
      if (!page.ok()) return page.error();
      for (auto& p : page->parameters) {
        std::string name = p.name.starts_with(prefix) ? p.name.substr(prefix.size()) : p.name;
        // emplace leaves an existing entry alone, which is what makes earlier prefixes win. The
        // stored parameter keeps its full name; only the key is shortened.
        out.emplace(std::move(name), std::move(p));
      }
      if (page->next_token.empty()) break;
      // A service that hands back the token it was given would never end.
      if (page->next_token == token) {
        return kit::Errorf("parameter store GetParametersByPath %s: the same page token came back", prefix);
      }
      token = std::move(page->next_token);
    }
  }
  return out;
}

}  // namespace bm::config
