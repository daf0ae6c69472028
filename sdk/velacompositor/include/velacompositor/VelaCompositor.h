#pragma once

#include "velacompositor/Export.h"

class VELACOMPOSITOR_API VelaCompositor {
public:
    // True when the platform can hand rendered GL images to another API or context: EGL offers
    // the surfaceless platform on which the compositor's contexts and shared images are made.
    static bool isNoRedirectionBitmapSupported();
};
