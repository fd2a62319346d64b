#include "platform/windows/divert_windows.h"

#include "platform/windows/dll_windows.h"
#include "platform/windows/windivert_windows.h"

namespace quellmark {

Result<std::unique_ptr<DivertHandle>> WinDivert::open(const std::string& filter, DivertLayer layer,
                                                      int16_t priority, uint64_t flags) {
    std::shared_ptr<WinDivertLib> lib;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!lib_) {
            Result<HMODULE> module = loadDriverLibrary("WinDivert.dll");
            if (!module.ok()) return module.error();
            auto bound = WinDivertLib::bind(*module);
            if (!bound.ok()) return bound.error();
            lib_ = *bound;
        }
        lib = lib_;
    }
    return lib->open(filter, layer, priority, flags);
}

}  // namespace quellmark
