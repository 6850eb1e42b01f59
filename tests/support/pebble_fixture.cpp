/*
 * Starts the script server on a folder of its own and copies the URL and paths it reports. Members
 * initialise in declaration order, so the folder precedes the server, and the server its info.
 */
#include "support/pebble_fixture.h"

namespace norvix::test {

PebbleFixture::PebbleFixture(const PebbleOptions& options)
    : server_("tests/support/pebble_fixture.py",
              {(dir_.path() / "pebble").string(), std::to_string(options.http_port), "--nonce-reject",
               std::to_string(options.nonce_reject_pct), "--authz-reuse", std::to_string(options.authz_reuse_pct)},
              "directory"),
      directory_(server_.info()["directory"].get<std::string>()),
      ca_file_(server_.info()["ca_file"].get<std::string>()),
      root_file_(server_.info()["root_file"].get<std::string>()) {}

}  // namespace norvix::test
