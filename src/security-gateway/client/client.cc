/*
 * Posts query samples to the gateway as one JSON array and decodes the reply into typed fields.
 * The client's pipeline gets its base URL through a callback over a process-wide setting, not as a
 * fixed string. SaveSamples finishes the whole body before it makes the request, so a sample that
 * cannot be encoded returns an error with nothing sent.
 */
#include "security-gateway/client/client.h"

#include "api-client/json_codec.h"
#include "xnet/http.h"

namespace bm::security_gateway::client {
namespace {

api_client::SharedText g_base_url(kDefaultBaseURL);

}  // namespace

void SetBaseURL(std::string url) { g_base_url.Set(std::move(url)); }
std::string BaseURL() { return g_base_url.Get(); }

Client::Client(std::string token, kit::Clock& clock)
    : pipeline_(api_client::Pipeline::Profile{std::string(kVersionPath), std::string(kUserAgent),
                                              std::string(kRedirectRefusal), false, false},
                std::move(token), [] { return BaseURL(); },
                [&clock] {
                  // The lambda is called on the spot, so that the default HTTP client can be
                  // adjusted inside the initialiser list. It stores the clock's address, so the
                  // clock must outlive this client.
                  xnet::HttpClient http = xnet::DefaultClient();
                  http.redirect_refusal = std::string(kRedirectRefusal);
                  http.clock = &clock;
                  return http;
                }()) {}

std::shared_ptr<Client> NewClient(std::string token, kit::Clock& clock) {
  return std::make_shared<Client>(std::move(token), clock);
}

ApiResultOf<SaveSamplesResponse> QueriesService::SaveSamples(const std::vector<QuerySample>& samples) {
  namespace codec = api_client::codec;
  ApiResultOf<SaveSamplesResponse> out;
  codec::ojson list;  // null when empty
  for (const QuerySample& s : samples) {
    codec::ojson j;
    j["text"] = s.text;
    if (s.plan.json.empty()) {
      j["plan"] = nullptr;
    } else {
      // The last argument turns exceptions off: bad text yields a discarded value, and one such
      // plan fails the whole batch.
      codec::ojson plan = codec::ojson::parse(s.plan.json, nullptr, false);
      if (plan.is_discarded()) {
        out.error = kit::Error("json: error calling MarshalJSON for type RawJsonString: invalid JSON in \"plan\"");
        return out;
      }
      // Embeds the plan as a JSON value, not as a quoted string.
      j["plan"] = std::move(plan);
    }
    j["planErrMsg"] = s.plan_err_msg;
    if (!s.bmsg_id.empty()) j["bmsgId"] = s.bmsg_id;
    list.push_back(std::move(j));
  }
  auto body = codec::Dump(list);
  if (!body) {
    out.error = body.error();
    return out;
  }
  SaveSamplesResponse& reply = out.value;
  api_client::Decoder decode = [&reply](std::string_view text) -> kit::Error {
    auto v = codec::ParseOne(text);
    if (!v) return v.error();
    codec::Reader r;
    if (!v->is_object()) {
      // A null reply is accepted and leaves the fields untouched, while an array or a number is an
      // error.
      if (!v->is_null()) r.Fail("json: cannot unmarshal a non-object into the gateway reply");
      return r.error();
    }
    r.Get(*v, "hashes", reply.sample_ids);
    r.Get(*v, "known", reply.known);
    r.Get(*v, "queued", reply.queued);
    r.Get(*v, "overload", reply.overload);
    return r.error();
  };
  // Assigns only the base part of the result, so the value that decode filled in through `reply`
  // is kept.
  static_cast<ApiResult&>(out) = client_.pipeline().MakeRequest("POST", "/queries/samples", {}, *body, decode);
  return out;
}

}  // namespace bm::security_gateway::client
