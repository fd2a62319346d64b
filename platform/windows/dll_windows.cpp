#include "platform/windows/dll_windows.h"

namespace quellmark {

Result<HMODULE> loadDriverLibrary(const std::string& name) {
    HMODULE h =
        ::LoadLibraryExW(utf8ToWide(name).c_str(), nullptr,
                         LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (h == nullptr) {
        DWORD err = ::GetLastError();
        return Error("Failed to load " + name + ": " + winErrorText(err), ErrKind::notFound,
                     static_cast<int>(err));
    }
    return h;
}

FARPROC systemProcedure(const wchar_t* library, const char* procedure) {
    HMODULE h = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (h == nullptr) return nullptr;
    // The reference is kept: the procedure must stay valid for the process's life.
    return ::GetProcAddress(h, procedure);
}

Error missingProcedure(const char* fn) {
    return errorf("%s is not available on this system", fn);
}

}  // namespace quellmark
