#include "fake_acme_ca.h"

namespace norvix::test {

std::vector<std::string> FakeAcmeCa::arguments(const TempDir& dir, const std::vector<std::string>& options) {
  std::vector<std::string> args = {(dir.path() / "ca").string()};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

FakeAcmeCa::FakeAcmeCa(const std::vector<std::string>& options)
    : server_("tests/support/fake_acme_ca.py", arguments(dir_, options), "directory") {}

}  // namespace norvix::test
