// Endpoint and credential variations: the credentials the agent is given do
// not always work as they stand from where it runs (a wildcard host such as
// 0.0.0.0 or "%", a name where only an address answers, a port other than the
// one the server listens on, a missing user). These functions turn one
// credential set and the binding list into alternative sets, best first,
// drop those a failure shows to be hopeless, and format credentials for the
// log with every secret masked.
//
// Pure functions on the values they are given (the log functions write one
// line); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace bm::common {

// Credential keys: "host", "port", "user", "pass", "db", "source",
// "source_db", "root", "timeoutFast" and any other the service or the file
// gives. An absent key reads as "".
using Credentials = std::map<std::string, std::string>;

// The value under `key`, "" when absent.
const std::string& CredValue(const Credentials& c, const std::string& key);

// ---- Making the variations

// The best-first list to try: every host/port variation crossed with every
// user/password variation, scored and stably sorted by descending score
// (kept in the order of making when host, port, user and password are all
// empty). With "source" "file" the extra names and passwords are dropped; with
// "source" "environment" and a binding list the fit to the binding list
// outranks everything else.
std::vector<Credentials> PrioritizedEndpointVariations(const Credentials& c, std::string_view binding,
                                                       const std::vector<std::string>& extra_users,
                                                       const std::vector<std::string>& extra_passwords);

// The variations that differ in host and port, in the order of making.
std::vector<Credentials> EndpointVariations(const Credentials& c, std::string_view binding);

// The steps of the above, exposed for reading and testing.
struct BindingHostPort {
  std::string host;  // as written in the entry
  std::string port;  // decimal digits
};
// Entries of "address:port,..." (the first match of "(.*):(\d+)" in each
// comma-separated piece; pieces without one are skipped).
std::vector<BindingHostPort> parseBindings(std::string_view binding);
// The hosts to try for one host: none for "", the host alone outside the
// wildcard set, the loopback hosts (the host first) for a loopback host, and
// 127.0.0.1, ::1, localhost for any other wildcard host.
std::vector<std::string> hostVariations(std::string_view host);
// The credentials with the replacements applied.
Credentials Variation(const Credentials& c, const Credentials& replacements);
// The variations of v that differ in user and password.
std::vector<Credentials> credentialVariations(const Credentials& v, const std::vector<std::string>& extra_users,
                                              const std::vector<std::string>& extra_passwords);
// How well variation v fits the given credentials c (at most 305).
uint32_t endpointScoreAPI(const Credentials& c, const Credentials& v);
struct BindingMatch {
  bool host = false;  // some entry has the host
  bool port = false;  // some entry has the port (and the port is valid)
  bool both = false;  // one entry has both (and the port is valid)
};
BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host, std::string_view port);
// How well variation v fits the binding list (at most 49).
uint32_t endpointScoreBinding(std::string_view binding, const Credentials& v);

// ---- Pruning

// The list being tried; a removed entry stays as an empty slot to skip.
using VariationList = std::vector<std::optional<Credentials>>;

// What a failed attempt says about the later entries.
enum class ConnFailure {
  kOther,              // nothing
  kNameResolution,     // the host does not resolve: no later entry on it can work
  kConnectionRefused,  // nothing listens there: no later entry on that host and port can work
};

// Removes, after index i, the entries that the failure of entry i shows to be
// hopeless (logged at DEBUG). Nothing for kOther or an empty slot at i.
void PruneEndpoints(VariationList& list, size_t i, ConnFailure why);
// Removes, after index i, every entry with the host (and, when given, the
// port) of entry i.
void RemoveLaterEntries(VariationList& list, size_t i, bool same_port);

// ---- Log forms

// True for keys whose values are secrets: those holding "pass", "pwd",
// "secret", "token" or "key", in any case.
bool IsSecretKey(std::string_view key);
// A copy with every secret value masked: "****" when it was non-empty, "***"
// when empty. Keys are neither added nor removed.
Credentials MaskPass(const Credentials& c);
// The map as a literal: map[string]string{"db":"admin", "pass":"****"},
// masked, in key order.
std::string MaskedLiteral(const Credentials& c);
// "user:****@host:port/db" ("***" for an empty password).
std::string LoggingDSN(const Credentials& c);
// INFO "authenticated with creds <dsn><suffix>", or with "(variation i) " in
// front for i > 0; " (original db was <db0>)" precedes the suffix when the
// variation's database differs from db0 ("<empty>" for an empty db0).
void LogConnSuccess(const Credentials& v, size_t i, std::string_view db0, std::string_view suffix);
// WARN "<prefix><dsn> with <kind>: <error><suffix>".
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Credentials& v,
                    std::string_view kind, const kit::Error& err);

}  // namespace bm::common
