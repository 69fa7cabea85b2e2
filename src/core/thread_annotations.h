// The lock annotations live in platform/, where the lowest layer can use
// them too; the engine's files name them here as they always did.
#pragma once

#include "platform/thread_annotations.h"
