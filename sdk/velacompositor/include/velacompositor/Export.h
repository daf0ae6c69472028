#pragma once

// Symbols of the compositor library that its users may call; everything else stays hidden.
#define VELACOMPOSITOR_API __attribute__((visibility("default")))
