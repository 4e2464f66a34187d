// The body of the core module (orvane-core.so, see app/bridge/core_link.h):
// the core's library, of which the module exports VoStart and VoRequest only
// (core_module.map). The program loads it when it first starts or asks the
// core, so that a start that never does (a demo run) does not load the
// core's libraries.
#include "core/vo.h"
