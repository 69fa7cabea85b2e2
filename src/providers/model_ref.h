// A model reference "provider/model" split into its two parts.
#pragma once

#include <string>

namespace orvex {

struct ModelRef {
    std::string provider;  // empty when the reference has no "/"
    std::string model;
};

// Splits at the first "/": later slashes stay in the model part, and either
// part may be empty. Without a "/", the whole reference is the model.
inline ModelRef parse_model_ref(const std::string& reference) {
    const size_t slash = reference.find('/');
    if (slash == std::string::npos) return ModelRef{std::string(), reference};
    return ModelRef{reference.substr(0, slash), reference.substr(slash + 1)};
}

}  // namespace orvex
