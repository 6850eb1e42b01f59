// The live dependencies of remote access: the system resolver, the
// configured public-IP service, and an ACME issuance for each configuration.
#include "remote/acme_issue.h"
#include "remote/remote_access.h"

namespace norvix {

RemoteAccessDeps live_remote_access_deps(const RemoteSettings& settings, const std::filesystem::path& data_dir) {
  RemoteAccessDeps deps;
  deps.lookups = system_remote_lookups(settings);
  deps.issue_certificate = [settings, data_dir](const RemoteAccessConfig& config) -> Status<> {
    return acme_issue_certificate(settings, data_dir,
                                  AcmeIssueRequest{config.domain, config.acme_email, config.use_staging});
  };
  return deps;
}

}  // namespace norvix
