// A small client of the cloud parameter store: GetParametersByPath over
// HTTPS, signed with AWS Signature Version 4.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/sigv4.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace bm::config {

struct ParamStoreSettings {
  std::string region;
  std::string endpoint;  // base URL, "https://ssm.<region>.amazonaws.com" unless overridden
  AwsCredentials credentials;
};

// The standard resolution, from NAME=value environment entries and the
// shared files (the process's own environment is never read here):
//   profile      AWS_PROFILE, else "default";
//   region       AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the
//                shared config file (AWS_CONFIG_FILE, else $HOME/.aws/config),
//                then the instance metadata service;
//   credentials  AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN),
//                the profile in the shared credentials file
//                (AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials),
//                the profile in the shared config file, then the instance
//                role from the instance metadata service;
//   endpoint     AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, else the region's.
// The instance metadata service (AWS_EC2_METADATA_SERVICE_ENDPOINT, default
// http://169.254.169.254) is not asked when AWS_EC2_METADATA_DISABLED is "true".
[[nodiscard]] kit::Result<ParamStoreSettings> ResolveParamStoreSettings(const std::vector<std::string>& environment);

struct StoredParameter {
  std::string name;
  std::string value;
  std::string type;  // "String", "StringList" or "SecureString"
  bool IsSecure() const { return type == "SecureString"; }
};

struct ParameterPage {
  std::vector<StoredParameter> parameters;
  std::string next_token;  // empty on the last page
};

// Each call is one blocking request; the client holds no connection.
class ParamStoreClient {
 public:
  explicit ParamStoreClient(ParamStoreSettings settings, kit::Clock& clock = kit::SystemClock());

  // One page of the parameters directly under `path`, values decrypted.
  [[nodiscard]] kit::Result<ParameterPage> GetParametersByPath(const std::string& path,
                                                               const std::string& next_token) const;

  // The parameters directly under each prefix (a "/" is added to a prefix
  // that lacks one), all pages, keyed by name less the prefix; the first
  // value for a name wins across pages and prefixes. Any failed request
  // fails the whole read.
  [[nodiscard]] kit::Result<std::map<std::string, StoredParameter>> ReadPrefixes(
      const std::vector<std::string>& prefixes) const;

 private:
  ParamStoreSettings settings_;
  kit::Clock& clock_;
};

}  // namespace bm::config
