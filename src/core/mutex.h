// The annotated mutex lives in platform/, where the lowest layer can use it
// too; the engine's files name it here as they always did.
#pragma once

#include "platform/mutex.h"
