#include "platform/windows/divert_windows.h"

#include "platform/windows/dll_windows.h"

namespace quellmark {

Result<std::unique_ptr<DivertHandle>> WinDivert::open(const std::string&, DivertLayer, int16_t,
                                                      uint64_t) {
    Result<HMODULE> lib = loadDriverLibrary("WinDivert.dll");
    if (!lib.ok()) return lib.error();
    return Error("the WinDivert binding is not available in this build");
}

}  // namespace quellmark
