// The privileges line: who the session is logged in as, with which roles.
#include <memory>
#include <string>
#include <vector>

#include "bm-mongo-metrics/driver.h"
#include "common/prettyprint.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics {

namespace {

struct AuthUsersData {
  std::string User;
  std::string Db;
};
// The registered type and field names become part of the logged text. The type names are also
// listed in logPrivileges, so a rename has to be made there too.
BM_PRETTY_RECORD("driver", AuthUsersData, User, Db)

struct AuthUserRolesData {
  std::string Role;
  std::string Db;
};
BM_PRETTY_RECORD("driver", AuthUserRolesData, Role, Db)

struct AuthInfoData {
  std::vector<std::shared_ptr<AuthUsersData>> AuthUsers;
  std::vector<std::shared_ptr<AuthUserRolesData>> AuthUserRoles;
};
BM_PRETTY_RECORD("driver", AuthInfoData, AuthUsers, AuthUserRoles)

struct ConnStatusData {
  // Stays 0 when the reply has no usable "ok", which logPrivileges then treats as a failure.
  int64_t Ok = 0;
  AuthInfoData AuthInfo;
};

// Entries that are no documents are skipped, like fields of another type.
template <class T, class Fill>
std::vector<std::shared_ptr<T>> DecodeList(const mongoclient::Value& v, Fill fill) {
  std::vector<std::shared_ptr<T>> out;
  auto list = v.AsArray();
  // A missing field or one that is no array gives an empty list, not an error.
  if (!list) return out;
  for (const auto& e : *list) {
    auto doc = e.value.AsDoc();
    if (!doc) continue;
    auto item = std::make_shared<T>();
    fill(*item, *doc);
    out.push_back(std::move(item));
  }
  return out;
}

ConnStatusData DecodeConnStatus(const mongoclient::Document& reply) {
  ConnStatusData d;
  d.Ok = reply["ok"].Int64Or(0);
  // Without "authInfo" an empty document stands in, so both lists come out empty and the line is
  // still logged.
  auto info = reply["authInfo"].AsDoc().value_or(mongoclient::DocView());
  d.AuthInfo.AuthUsers = DecodeList<AuthUsersData>(info["authenticatedUsers"], [](auto& u, const auto& doc) {
    u.User = doc["user"].StringOr();
    u.Db = doc["db"].StringOr();
  });
  d.AuthInfo.AuthUserRoles =
      DecodeList<AuthUserRolesData>(info["authenticatedUserRoles"], [](auto& r, const auto& doc) {
        r.Role = doc["role"].StringOr();
        r.Db = doc["db"].StringOr();
      });
  return d;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not itself searched again. An
  // empty `from` would match at every position and never end, so callers must pass some text.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// Asks the server for connectionStatus on a copy of the session and logs the decoded answer. A
// failure is only a warning, and the caller is not told of it.
void logPrivileges(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  auto reply = copy.RunAdmin(mongoclient::DocBuilder().Int32("connectionStatus", 1).Int32("showPrivileges", 0).Finish());
  // Closed before the reply is checked, so the early returns below need no clean-up of their own.
  copy.Close();
  if (!reply.ok()) {
    log::Warnln("connectionStatus failed:", reply.error());
    return;
  }
  ConnStatusData status = DecodeConnStatus(*reply);
  // The command can come back without a transport error and still not report success, so the
  // reply's own "ok" is checked as well.
  if (status.Ok != 1) {
    log::Warnln("connectionStatus failed:");
    return;
  }
  std::string text = common::PrettyPrint(false, status.AuthInfo);
  // The line names the records without their module, and lists without the
  // placeholder of their unnamed element type.
  for (std::string_view name : {"AuthInfoData", "AuthUsersData", "AuthUserRolesData"}) {
    // For example, "driver.AuthUsersData" becomes "AuthUsersData".
    ReplaceAll(text, "driver." + std::string(name), name);
  }
  ReplaceAll(text, std::string("[]") + std::string(common::kPrettyUnnamed) + "{", "[]{");
  log::Println("privileges:", text);
}

}  // namespace bm::bm_mongo_metrics
