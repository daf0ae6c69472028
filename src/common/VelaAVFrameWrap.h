#pragma once

// The frame wrapper is part of the public surface (the type of sigCacheFrame); the engine
// reaches it under this name too.
#include <VelaAVFrameWrap.h>
