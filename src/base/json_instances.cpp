/*
 * The empty macro argument turns the header's extern declarations into the instantiation
 * definitions that other objects link against.
 */
#include "base/json_instances.h"

NORVIX_JSON_INSTANCES()
