#include "common/variations.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "common/hosts.h"
#include "kit/fmt.h"
#include "log/log.h"
#include "xnet/addr.h"

namespace bm::common {

namespace {

const std::string kHost = "host";
const std::string kPort = "port";
const std::string kUser = "user";
const std::string kPass = "pass";
const std::string kDb = "db";
const std::string kSource = "source";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// Step 3.2 of the variations for one host list: each host not yet seen, on
// the credentials' port and, when it differs, on the binding entry's port.
void AddHosts(std::vector<Credentials>& out, std::set<std::string>& seen, const Credentials& c,
              const std::vector<std::string>& hosts, const std::string& bport) {
  const std::string& cport = CredValue(c, kPort);
  for (const auto& h : hosts) {
    if (!seen.insert(h).second) continue;
    if (!cport.empty()) out.push_back(Variation(c, {{kHost, h}}));
    if (bport != cport) out.push_back(Variation(c, {{kHost, h}, {kPort, bport}}));
  }
}

std::string MaskValue(const std::string& v) { return v.empty() ? "***" : "****"; }

}  // namespace

const std::string& CredValue(const Credentials& c, const std::string& key) {
  static const std::string kEmpty;
  auto it = c.find(key);
  return it == c.end() ? kEmpty : it->second;
}

std::vector<BindingHostPort> parseBindings(std::string_view binding) {
  std::vector<BindingHostPort> out;
  for (std::string_view piece : SplitCommas(binding)) {
    if (auto m = MatchHostPort(piece)) out.push_back({std::move(m->host), std::move(m->port)});
  }
  return out;
}

std::vector<std::string> hostVariations(std::string_view host) {
  if (host.empty()) return {};
  if (!IsWildcardHost(host)) return {std::string(host)};
  if (IsLoopbackHost(host)) {
    std::vector<std::string> out{std::string(host)};
    for (const auto& h : LoopbackList()) {
      if (h != host) out.push_back(h);
    }
    return out;
  }
  return LoopbackList();
}

Credentials Variation(const Credentials& c, const Credentials& replacements) {
  Credentials out = c;
  for (const auto& [k, v] : replacements) out[k] = v;
  return out;
}

std::vector<Credentials> EndpointVariations(const Credentials& c, std::string_view binding) {
  std::vector<Credentials> out;
  std::set<std::string> seen{""};
  const std::string& chost = CredValue(c, kHost);
  const std::string& cport = CredValue(c, kPort);
  if (!chost.empty() && !cport.empty()) {
    out.push_back(c);
    seen.insert(chost);
  }
  bool several = binding.find(',') != std::string_view::npos;
  for (const auto& [bhost, bport] : parseBindings(binding)) {
    // Beside other entries, one on port 4567 carries no client traffic.
    if (bport == "4567" && several) continue;
    AddHosts(out, seen, c, hostVariations(chost), bport);
    if (bport != cport && !chost.empty()) out.push_back(Variation(c, {{kPort, bport}}));
    if (bhost != chost) AddHosts(out, seen, c, hostVariations(bhost), bport);
  }
  return out;
}

std::vector<Credentials> credentialVariations(const Credentials& v, const std::vector<std::string>& extra_users,
                                              const std::vector<std::string>& extra_passwords) {
  const std::string& user = CredValue(v, kUser);
  const std::string& pass = CredValue(v, kPass);
  bool own = !user.empty() || !pass.empty();
  std::vector<std::string> users, passwords;
  if (own) {
    users.push_back(user);
    passwords.push_back(pass);
  }
  for (const auto& u : extra_users) {
    if (!(own && u == user)) users.push_back(u);
  }
  for (const auto& p : extra_passwords) {
    if (!(own && p == pass)) passwords.push_back(p);
  }
  std::vector<Credentials> out;
  out.reserve(users.size() * passwords.size());
  for (const auto& u : users) {
    for (const auto& p : passwords) out.push_back(Variation(v, {{kUser, u}, {kPass, p}}));
  }
  return out;
}

uint32_t endpointScoreAPI(const Credentials& c, const Credentials& v) {
  const std::string& chost = CredValue(c, kHost);
  const std::string& vhost = CredValue(v, kHost);
  uint32_t a = IsWildcardHost(chost) ? 8 : 256;
  uint32_t p = CredValue(v, kPort) == CredValue(c, kPort) ? 1 : 0;
  uint32_t score;
  if (vhost == chost) {
    score = a + p;
  } else {
    score = p;
    bool colon = vhost.find(':') != std::string::npos;
    bool point = vhost.find('.') != std::string::npos;
    if (!colon) score += a / 4;
    if (!colon && !point) score += a / 2;
  }
  if (CredValue(v, kUser) == CredValue(c, kUser)) {
    score += CredValue(v, kPass) == CredValue(c, kPass) ? 48 : 32;
  } else if (CredValue(v, kPass).empty()) {
    score += 16;
  }
  return score;
}

BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host, std::string_view port) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  bool valid = !port.empty() && ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
  std::string_view h = IsLoopbackHost(host) ? std::string_view("127.0.0.1") : host;
  BindingMatch m;
  for (std::string_view piece : SplitCommas(binding)) {
    piece = Trim(piece);
    if (piece.empty()) continue;
    xnet::IPPortStr e = xnet::GetIPandPortStr(piece);
    std::string_view addr = IsWildcardHost(e.ip) ? std::string_view("127.0.0.1") : std::string_view(e.ip);
    bool hm = addr == h;
    bool pm = e.port == static_cast<uint16_t>(n);
    m.host = m.host || hm;
    m.port = m.port || pm;
    if (hm && pm) {
      m.both = true;
      break;
    }
  }
  m.port = m.port && valid;
  m.both = m.both && valid;
  return m;
}

uint32_t endpointScoreBinding(std::string_view binding, const Credentials& v) {
  const std::string& host = CredValue(v, kHost);
  BindingMatch m = hostPortMatchesBinding(binding, host, CredValue(v, kPort));
  uint32_t score = m.port ? 1 : 0;
  if (!m.host) return score;
  if (host == "127.0.0.1") {
    score += 16;
  } else if (host == "::1") {
    score += 8;
  } else if (host == "localhost") {
    score += 4;
  } else {
    score += 2;
  }
  if (m.both) score += 32;
  return score;
}

std::vector<Credentials> PrioritizedEndpointVariations(const Credentials& c, std::string_view binding,
                                                       const std::vector<std::string>& extra_users,
                                                       const std::vector<std::string>& extra_passwords) {
  const std::string& source = CredValue(c, kSource);
  static const std::vector<std::string> kNone;
  // A credentials file says exactly what to use.
  bool from_file = source == "file";
  const auto& users = from_file ? kNone : extra_users;
  const auto& passwords = from_file ? kNone : extra_passwords;
  bool by_binding = source == "environment" && !binding.empty();

  struct Endpoint {
    Credentials creds;
    uint32_t score;
  };
  std::vector<Endpoint> endpoints;
  for (const auto& v : EndpointVariations(c, binding)) {
    for (auto& w : credentialVariations(v, users, passwords)) {
      uint32_t score = endpointScoreAPI(c, w);
      if (by_binding) score += endpointScoreBinding(binding, w) * 65536;
      endpoints.push_back({std::move(w), score});
    }
  }
  bool anything = !CredValue(c, kHost).empty() || !CredValue(c, kPort).empty() || !CredValue(c, kUser).empty() ||
                  !CredValue(c, kPass).empty();
  if (anything) {
    std::stable_sort(endpoints.begin(), endpoints.end(),
                     [](const Endpoint& a, const Endpoint& b) { return a.score > b.score; });
  }
  std::vector<Credentials> out;
  out.reserve(endpoints.size());
  for (auto& e : endpoints) out.push_back(std::move(e.creds));
  return out;
}

void RemoveLaterEntries(VariationList& list, size_t i, bool same_port) {
  if (i >= list.size() || !list[i]) return;
  const std::string host = CredValue(*list[i], kHost);
  const std::string port = CredValue(*list[i], kPort);
  for (size_t j = i + 1; j < list.size(); ++j) {
    if (!list[j] || CredValue(*list[j], kHost) != host) continue;
    if (same_port && CredValue(*list[j], kPort) != port) continue;
    list[j].reset();
  }
}

void PruneEndpoints(VariationList& list, size_t i, ConnFailure why) {
  if (i >= list.size() || !list[i] || why == ConnFailure::kOther) return;
  const Credentials& failed = *list[i];
  if (why == ConnFailure::kNameResolution) {
    log::Debugf("DNS error trying to connect to %s", CredValue(failed, kHost));
    RemoveLaterEntries(list, i, false);
  } else {
    log::Debugf("Connection refused trying to connect to %s:%s", CredValue(failed, kHost), CredValue(failed, kPort));
    RemoveLaterEntries(list, i, true);
  }
}

bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view part : {"pass", "pwd", "secret", "token", "key"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

Credentials MaskPass(const Credentials& c) {
  Credentials out = c;
  for (auto& [k, v] : out) {
    if (IsSecretKey(k)) v = MaskValue(v);
  }
  return out;
}

std::string MaskedLiteral(const Credentials& c) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : MaskPass(c)) {
    if (!first) out += ", ";
    first = false;
    out += kit::Quote(k) + ":" + kit::Quote(v);
  }
  return out + "}";
}

std::string LoggingDSN(const Credentials& c) {
  return kit::Sprintf("%s:%s@%s:%s/%s", CredValue(c, kUser), MaskValue(CredValue(c, kPass)), CredValue(c, kHost),
                      CredValue(c, kPort), CredValue(c, kDb));
}

void LogConnSuccess(const Credentials& v, size_t i, std::string_view db0, std::string_view suffix) {
  std::string tail(suffix);
  if (db0 != CredValue(v, kDb)) {
    tail = " (original db was " + (db0.empty() ? std::string("<empty>") : std::string(db0)) + ")" + tail;
  }
  if (i > 0) {
    log::Printf("(variation %d) authenticated with creds %s%s", i, LoggingDSN(v), tail);
  } else {
    log::Printf("authenticated with creds %s%s", LoggingDSN(v), tail);
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Credentials& v, std::string_view kind,
                    const kit::Error& err) {
  log::Warnf("%s%s with %s: %s%s", prefix, LoggingDSN(v), kind, err.message(), suffix);
}

}  // namespace bm::common
