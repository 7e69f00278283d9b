// The decoded reply of serverStatus, as far as the agent core reads it: the
// server's version, its host name and the name of its replica set. The status
// poller extends this record with the sections it turns into metrics.
//
// Plain values; any thread.
#pragma once

#include <string>

#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics {

struct ServerStatus {
  std::string Version;  // "version"
  std::string Host;     // "host"
  struct {
    std::string SetName;  // "repl"."setName"
  } Repl;
};

// Reads the fields above from a reply. Fields of another type read as empty.
// A version whose text before any "-" is not of the form x.y.z is refused
// with "bad version: <text>" (the layout of later sections depends on it); an
// empty or absent version is accepted.
[[nodiscard]] kit::Result<ServerStatus> DecodeServerStatus(const mongoclient::Document& reply);

// Runs serverStatus on the copy and decodes the reply; the command's own
// error when the server refused it.
[[nodiscard]] kit::Result<ServerStatus> RunServerStatus(mongoclient::SessionCopy& copy);

}  // namespace bm::bm_mongo_metrics
