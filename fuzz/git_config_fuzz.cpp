// git's configuration syntax on any text, as a file an earlier command may
// have written: the parser refuses what it cannot read, never crashes, and
// every key it reports has git's shape (a lower-case section and name); an
// alias splits into at least one word or is refused.
#include <cctype>
#include <string>

#include "fuzz_support.h"
#include "gate/git_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(orvex::fuzz::AsText(data, size));
    if (const auto entries = orvex::ParseGitConfig(text)) {
        for (const orvex::GitConfigEntry& entry : *entries) {
            FUZZ_CHECK(!entry.key.empty());
            const std::string name = entry.key.substr(entry.key.rfind('.') + 1);
            FUZZ_CHECK(!name.empty() && std::isalpha(static_cast<unsigned char>(name[0])));
            for (const char c : name) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
            FUZZ_CHECK(orvex::GitConfigKey(entry.key) == entry.key);
        }
    }
    if (const auto words = orvex::SplitGitAlias(text)) FUZZ_CHECK(!words->empty());
    return 0;
}
