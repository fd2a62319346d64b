#include "platform/windows/adapter_windows.h"

#include "platform/windows/dll_windows.h"

namespace quellmark {

Result<Adapter> WintunAdapters::createAdapter(const std::string&, int) {
    Result<HMODULE> lib = loadDriverLibrary("wintun.dll");
    if (!lib.ok()) return lib.error();
    return Error("Error creating interface: the Wintun binding is not available in this build");
}

}  // namespace quellmark
