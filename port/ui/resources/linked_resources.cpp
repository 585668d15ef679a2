// The compiled resource script, assembled into this object so that any program
// calling LinkedResources() pulls the bytes in with it, static library or not.
#include "port/base/log.h"
#include "port/ui/resources/resources.h"

#ifndef KORVANE_RES_INCBIN
#error "KORVANE_RES_INCBIN must name the compiled .res file"
#endif

asm(".pushsection .rodata.korvane_res,\"a\",@progbits\n"
    ".balign 16\n"
    ".hidden korvane_res_begin\n"
    "korvane_res_begin:\n"
    ".incbin \"" KORVANE_RES_INCBIN
    "\"\n"
    ".hidden korvane_res_end\n"
    "korvane_res_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t korvane_res_begin[];
extern "C" const std::uint8_t korvane_res_end[];

namespace korvane::res {

std::span<const std::uint8_t> LinkedResourceImage() {
    return {korvane_res_begin, static_cast<std::size_t>(korvane_res_end - korvane_res_begin)};
}

const std::vector<Resource>& LinkedResources() {
    static const std::vector<Resource> resources = [] {
        auto parsed = ParseResFile(LinkedResourceImage());
        if (!parsed) {
            base::Log(base::Level::Error, "linked resources", "are broken: %s", parsed.error().c_str());
            return std::vector<Resource>{};
        }
        return std::move(*parsed);
    }();
    return resources;
}

}  // namespace korvane::res
