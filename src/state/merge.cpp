#include "state/state.h"

namespace tf {

// Filled in with the record merge.
void State::handle(std::span<const rr> records) { (void)records; }

}  // namespace tf
