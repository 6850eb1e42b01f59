// Where admission reads the machine's memory and the model's size.
#include <unistd.h>

#include "server/admission.h"

namespace norvix {

AdmissionMemoryInputs current_admission_memory_inputs() {
  AdmissionMemoryInputs in;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  in.total_mib = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * page / 1048576;
  in.available_mib = static_cast<std::uint64_t>(sysconf(_SC_AVPHYS_PAGES)) * page / 1048576;
  return in;
}

std::optional<std::uint32_t> current_kv_bits_preference() { return std::nullopt; }

}  // namespace norvix
