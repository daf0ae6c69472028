#pragma once

#include <QString>

// One effect's parameters, as the host gives them: handed to the filter library as the
// effect JSON text (EffectRenderer::effectJson).
struct EffectParams {
    QString effectPath;  // where the effect is found; passed on unchanged
    int beginTime = 0;   // programme time, milliseconds
    int endTime = 0;     // programme time, milliseconds
    int type = 0;        // effect type; the manager gives 1
    QString paramText;   // JSON text of the effect's own parameters; the manager gives "{}"
};
