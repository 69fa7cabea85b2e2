// Reading the model-configuration document of orvex_set_model_config.
#pragma once

#include <nlohmann/json.hpp>

#include "providers/provider_entry.h"
#include "providers/provider_settings.h"

namespace orvex {

// Reads one provider object. Returns an entry with an empty id (and nothing
// else read) when neither "id" nor "provider" names one. A value that is not
// an object, or a member of the wrong type, raises nlohmann's type_error.
// `reading` says which spellings of the API key count.
ProviderEntry ParseProviderEntry(const nlohmann::json& document, const ModelConfigReading& reading = {});

// Reads one element of "models"; it must be an object.
ModelEntry ParseModelEntry(const nlohmann::json& model);

}  // namespace orvex
