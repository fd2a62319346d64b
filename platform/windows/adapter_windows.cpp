#include "platform/windows/adapter_windows.h"

#include "platform/windows/dll_windows.h"
#include "platform/windows/wintun_windows.h"

namespace quellmark {

Result<Adapter> WintunAdapters::createAdapter(const std::string& name, int mtu) {
    Result<HMODULE> lib = loadDriverLibrary("wintun.dll");
    if (!lib.ok()) return lib.error();
    Result<WintunApi> api = resolveWintun(*lib);
    if (!api.ok()) return api.error();
    return createWintunAdapter(*api, name, mtu);
}

}  // namespace quellmark
