/*
 * Turns calls on the agent, assert, event, host and query services into HTTP requests. A call that
 * carries data encodes its record to JSON, builds a path and hands both to the pipeline of its
 * client; an encoding error comes back before anything is sent. Where the reply is read, a decoder
 * lambda captures a local by reference and fills it while the request runs. Clients made by
 * NewClient are kept in one process-wide list, which GetStats adds up under the same lock. The
 * base URL is process-wide too, and reaches a client as a function rather than as text.
 */
#include <algorithm>
#include <cctype>
#include <mutex>

#include "api-client/api-client.h"
#include "api-client/json_codec.h"
#include "kit/fmt.h"
#include "log/log.h"
#include "xnet/netsetup.h"
#include "xnet/proxy/url.h"

namespace bm::api_client {
namespace {

// Guards g_clients only; the base URL is set and read without it.
std::mutex g_mu;
SharedText g_base_url(kDefaultBaseURL);
// Holds shared ownership and nothing here removes an entry, so a client made by NewClient lives on
// after its user drops it and its traffic stays in the totals.
std::vector<std::shared_ptr<Client>> g_clients;

// Handed over as the body by the GET calls, which have no record to encode.
const std::optional<std::string> kEmptyObject = std::string("{}");

// Sends an encoded body, or returns the encoding error without sending.
ApiResult Send(Pipeline& p, std::string_view method, const std::string& path, const Params& params,
               const kit::Result<std::string>& body, const Decoder& decode) {
  if (!body) return {std::nullopt, body.error()};
  return p.MakeRequest(method, path, params, *body, decode);
}

kit::Result<std::string> Encode(const codec::ojson& value) { return codec::Dump(value); }

// The decoder keeps a reference to `out`, so the map must outlive the request. Entries are added
// to what the map already holds, and those of the right type stay in it even when another entry
// makes the decoder return an error.
Decoder StringMapInto(StringMap& out) {
  return [&out](std::string_view body) -> kit::Error {
    auto v = codec::ParseOne(body);
    if (!v) return v.error();
    codec::Reader r;
    r.StringMap(*v, out);
    return r.error();
  };
}

std::string HostPath(uint64_t host) { return kit::Sprintf("/hosts/%d", host); }
std::string AgentPath(uint64_t host, std::string_view agent) {
  return kit::Sprintf("/hosts/%d/agents/%s", host, agent);
}

// The cast to unsigned char is needed: std::isspace is undefined for negative values, which bytes
// above 127 have where char is signed. A text of blanks only ends up empty.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void SetBaseURL(std::string url) { g_base_url.Set(std::move(url)); }
std::string BaseURL() { return g_base_url.Get(); }

// Passing BaseURL as a function lets the pipeline ask for the address when it needs it instead of
// holding a copy from construction. The HTTP client stores a pointer to `clock`, so the clock must
// outlive this object.
Client::Client(std::string token, kit::Clock& clock)
    : pipeline_(
          Pipeline::Profile{std::string(kVersionPath), std::string(kUserAgent), std::string(kRedirectRefusal), true, true},
          std::move(token), [] { return BaseURL(); },
          [&clock] {
            xnet::HttpClient http;  // own client: no transport of its own, the default one at each request
            http.timeout = std::chrono::seconds(60);
            http.redirect_refusal = std::string(kRedirectRefusal);
            http.clock = &clock;
            return http;
          }()) {}

std::shared_ptr<Client> NewClient(std::string token, kit::Clock& clock) {
  auto client = std::make_shared<Client>(std::move(token), clock);
  std::lock_guard lock(g_mu);
  g_clients.push_back(client);
  return client;
}

// Covers the clients made by NewClient; one constructed directly is not in the list. The lock is
// held across every client's own GetStats, so that call must not come back here or to NewClient. A
// segment seen for the first time starts at zero: 10 bytes in one client and 5 in another under
// the same key give 15.
TrafficStats GetStats() {
  std::lock_guard lock(g_mu);
  TrafficStats total;
  for (const auto& c : g_clients) {
    TrafficStats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_per_segment) total.bytes_per_segment[k] += v;
  }
  return total;
}

// ---- Agents ----

ApiResult AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  return Send(client_.pipeline(), "POST", AgentPath(host, agent) + "/checkin", {}, Encode(codec::ToJson(status)), nullptr);
}

ApiResult AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                         const std::vector<AgentFeature>& features) {
  return Send(client_.pipeline(), "POST", AgentPath(host, agent) + "/features", {},
              Encode(codec::ListToJson(features)), nullptr);
}

ApiResultOf<StringMap> AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  ApiResultOf<StringMap> out;
  // The cast assigns only the base part, response and error. The decoder has already filled
  // out.value during the call on the right, and assigning the base leaves it alone.
  static_cast<ApiResult&>(out) =
      client_.pipeline().MakeRequest("GET", AgentPath(host, agent) + "/config", {}, kEmptyObject, StringMapInto(out.value));
  return out;
}

ApiResult AgentsService::ReportConfig(uint64_t host, std::string_view agent,
                                      const std::map<std::string, ConfigElem>& config) {
  // Starts as an object so that an empty configuration is written as {} and not as null.
  codec::ojson elems = codec::ojson::object();
  for (const auto& [name, elem] : config) {
    std::string value = elem.value;
    // Masks by name or by flag: "secret-token" with value "abc" is reported as "secret". An empty
    // value stays empty, so the report still shows that nothing was set.
    if (!value.empty() && ((name.size() >= 7 && name.starts_with("secret-")) || elem.sensitive)) {
      value = "secret";
    } else {
      // A password inside a URL (proxy-uri) is as secret as the token.
      value = xnet::proxy::RedactURL(value);
    }
    codec::ojson e;
    e["value"] = value;
    if (!elem.source.empty()) e["source"] = elem.source;
    if (elem.sensitive) e["sensitive"] = true;
    elems[name] = std::move(e);
  }
  codec::ojson data;
  data["Elems"] = std::move(elems);
  // The reply must still parse as a map of strings, or the decoder returns an error; its contents
  // are then thrown away.
  StringMap dropped;
  return Send(client_.pipeline(), "PUT", AgentPath(host, agent) + "/config/current?version=1", {}, Encode(data),
              StringMapInto(dropped));
}

// The body is a single JSON string holding the Base64 text, quotes included: the bytes "Man" are
// sent as "TWFu".
ApiResult AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view profile_type,
                                     std::string_view bytes) {
  return Send(client_.pipeline(), "POST", AgentPath(host, agent) + "/profiles/" + std::string(profile_type), {},
              Encode(codec::ojson(codec::Base64(bytes))), nullptr);
}

// ---- Asserts, Events ----

ApiResult AssertsService::Create(const std::vector<Assert>& asserts) {
  codec::ojson list;  // null when empty
  for (const Assert& a : asserts) {
    auto j = codec::ToJson(a);
    // One assert that cannot be encoded stops the whole batch, and nothing is sent.
    if (!j) return {std::nullopt, j.error()};
    list.push_back(std::move(*j));
  }
  return Send(client_.pipeline(), "POST", "/asserts/asserts", {}, Encode(list), nullptr);
}

ApiResult EventsService::Create(Event& event) {
  // Changes the caller's event, which still carries the group "system" after the call.
  if (event.group.empty()) event.group = "system";
  return Send(client_.pipeline(), "POST", "/events", {}, Encode(codec::ToJson(event)), nullptr);
}

// ---- Hosts ----

ApiResultOf<std::vector<Host>> HostsService::List(const std::vector<StringMap>& filters) {
  Params params;
  for (const auto& f : filters) {
    // All filters are merged into one set of parameters. When two of them name the same key the
    // later one wins: {type: a} and {type: b} ask for type b only.
    for (const auto& [k, v] : f) params[k] = v;
  }
  ApiResultOf<std::vector<Host>> out;
  Decoder decode = [&out](std::string_view body) -> kit::Error {
    auto v = codec::ParseOne(body);
    if (!v) return v.error();
    codec::Reader r;
    if (!v->is_object()) {
      // A null reply counts as an empty list; any other non-object is an error.
      if (!v->is_null()) r.Fail("json: cannot unmarshal a non-object into the host list");
      return r.error();
    }
    auto data = v->find("data");
    if (data == v->end() || data->is_null()) return {};
    if (!data->is_array()) {
      r.Fail("json: cannot unmarshal into field \"data\" of type []Host");
      return r.error();
    }
    out.value.clear();
    for (const auto& item : *data) {
      Host h;
      // A host with a bad field is still added, with that field left at its default. The reader
      // keeps the first error over all hosts, so the list can be filled although an error is
      // returned.
      codec::Read(r, item, h);
      out.value.push_back(std::move(h));
    }
    return r.error();
  };
  static_cast<ApiResult&>(out) = client_.pipeline().MakeRequest("GET", "/hosts", params, kEmptyObject, decode);
  return out;
}

ApiResult HostsService::PutConfig(uint64_t host, const StringMap& config) {
  return Send(client_.pipeline(), "PUT", HostPath(host) + "/config", {}, Encode(codec::ToJson(config)), nullptr);
}

ApiResultOf<StringMap> HostsService::GetCredentials(uint64_t host, std::string_view host_type) {
  ApiResultOf<StringMap> out;
  if (host_type.empty()) {
    out.error = kit::Error(std::string(kErrEmptyHostType));
    return out;
  }
  static_cast<ApiResult&>(out) = client_.pipeline().MakeRequest(
      "GET", HostPath(host) + "/credentials?type=" + std::string(host_type), {}, kEmptyObject, StringMapInto(out.value));
  return out;
}

ApiResult HostsService::SetCredentials(uint64_t host, std::string_view host_type, const StringMap& credentials) {
  if (host_type.empty()) return {std::nullopt, kit::Error(std::string(kErrEmptyHostType))};
  ApiResult r = Send(client_.pipeline(), "PUT", HostPath(host) + "/credentials?type=" + std::string(host_type), {},
                     Encode(codec::ToJson(credentials)), nullptr);
  if (r.response && r.response->dry_run) {
    // The new secret exists only in this process now; say so rather than
    // pretend it was kept.
    log::Warnf("dry-run: monitoring user credentials for host %d were NOT stored in the API; "
               "they are lost when the agent stops",
               host);
  }
  return r;
}

ApiResult HostsService::ModifyProperties(uint64_t host, const HostProperties& properties) {
  codec::ojson j = codec::ojson::object();
  // An absent property is left out of the body, while one that is present but empty is sent: an
  // empty tag list gives {"Tags":[]}, no properties at all give {}.
  if (properties.tags) {
    codec::ojson tags = codec::ojson::array();
    for (const auto& t : *properties.tags) tags.push_back(t);
    j["Tags"] = std::move(tags);
  }
  if (properties.description) j["Description"] = *properties.description;
  return Send(client_.pipeline(), "PUT", HostPath(host), {}, Encode(j), nullptr);
}

ApiResult HostsService::ReportVariables(uint64_t host, const StringMap& variables) {
  return Send(client_.pipeline(), "PUT", HostPath(host) + "/variables", {}, Encode(codec::ToJson(variables)), nullptr);
}

ApiResultOf<int64_t> HostsService::SetCluster(uint64_t host, std::string_view name) {
  codec::ojson body;
  body["name"] = std::string(TrimSpace(name));
  std::map<std::string, int64_t> reply;
  Decoder decode = [&reply](std::string_view text) -> kit::Error {
    auto v = codec::ParseOne(text);
    if (!v) return v.error();
    codec::Reader r;
    r.IntMap(*v, reply);
    return r.error();
  };
  ApiResultOf<int64_t> out;
  static_cast<ApiResult&>(out) = Send(client_.pipeline(), "PUT", HostPath(host) + "/cluster", {}, Encode(body), decode);
  // The order matters: the response may be absent, so it is tested before its status is read, and
  // the reply is looked at only after a 200. A reply of {"cluster": 12} returns 12, -1 or a
  // missing field is an error, and null is accepted as 0 because IntMap stores null as 0.
  if (out.error) return out;
  if (!out.response) {
    out.error = kit::Error("no payload");
  } else if (out.response->status_code != 200) {
    out.error = kit::Error("unexpected http status");
  } else if (auto it = reply.find("cluster"); it != reply.end() && it->second >= 0) {
    out.value = it->second;
  } else {
    out.error = kit::Error("cluster field invalid or not present");
  }
  return out;
}

// ---- Queries ----

ApiResult QueriesService::BulkCreate(const std::vector<Query>& queries) {
  // With no queries ListToJson gives null, so the request is still made and its body is the text
  // null.
  return Send(client_.pipeline(), "PUT", "/queries", {}, Encode(codec::ListToJson(queries)), nullptr);
}

ApiResult QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return Send(client_.pipeline(), "POST", "/queries/samples", {}, Encode(codec::ListToJson(samples)), nullptr);
}

}  // namespace bm::api_client
