/*
 * Answers through std::filesystem::space, with one shared instance made on first use.
 */
#include "FreeSpace.h"

#include <system_error>

namespace {

class SystemSpace : public FreeSpace {
public:
    std::optional<std::uint64_t> Available(const std::filesystem::path& folder) const override {
        std::error_code error;
        const std::filesystem::space_info info = std::filesystem::space(folder, error);
        // An error, or all ones in `available` (space's mark for unknown), gives nothing.
        if (error || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
        return static_cast<std::uint64_t>(info.available);
    }
};

}  // namespace

FreeSpace& FreeSpace::System() {
    static SystemSpace space;
    return space;
}
