/*
 * Lowers only the soft limit, so the destructor can raise it again. SIGXFSZ is ignored before the
 * limit drops and restored after it is lifted, because its default action ends the process.
 */
#include "support/resource_limits.h"

#include <gtest/gtest.h>

namespace norvix::test {

FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &saved_action_), 0);
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
  rlimit lowered = saved_;
  lowered.rlim_cur = static_cast<rlim_t>(bytes);
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
}

FileSizeLimit::~FileSizeLimit() {
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved_), 0);
  EXPECT_EQ(sigaction(SIGXFSZ, &saved_action_, nullptr), 0);
}

}  // namespace norvix::test
