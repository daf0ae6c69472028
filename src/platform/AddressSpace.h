#pragma once

#include <cstddef>

namespace platform {

// The address space the process may still map under its soft RLIMIT_AS (ulimit -v): the limit
// less what is mapped now (reserved but untouched memory counts too: thread stacks, the heap's
// arenas). SIZE_MAX when there is no limit. Any thread; a read of /proc/self/statm when limited.
size_t AddressSpaceLeft();

// Whether `bytes` more could be mapped now: always without a limit. For the calls into
// libraries that do not survive an allocation failing inside them (Qt's logging, Mesa's shader
// compiler), made only with room to spare.
bool AddressSpaceRoom(size_t bytes);

// Whether RLIMIT_AS is finite.
bool AddressSpaceLimited();

// The soft limit in bytes, SIZE_MAX when there is none.
size_t AddressSpaceLimit();

}  // namespace platform
