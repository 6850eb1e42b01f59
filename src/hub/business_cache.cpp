/*
 * Hands out one process-wide disk cache, built on first use.
 */
#include "hub/business_cache.h"

#include "cache/l3_cache.h"

namespace norvix {

BusinessCache& business_cache() {
  static DiskBusinessCache cache;
  return cache;
}

}  // namespace norvix
