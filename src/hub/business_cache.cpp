#include "hub/business_cache.h"

namespace norvix {

BusinessCache& business_cache() {
  static SwitchedOffBusinessCache cache;
  return cache;
}

}  // namespace norvix
