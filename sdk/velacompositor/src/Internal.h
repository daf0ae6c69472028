#pragma once

namespace velacompositor {

// True when VELACOMPOSITOR_HIDE names the feature (see GLContext.cpp).
bool featureHidden(const char* name);

}  // namespace velacompositor
