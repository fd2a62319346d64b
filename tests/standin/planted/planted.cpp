/* A library of our own that announces itself on standard error when a process loads it. Tests
 * plant it under a driver library's name where the process must never look (the working
 * directory, PATH) and check that it stays silent; beside the executable it must speak. */
#include <winsock2.h>
// (the order matters)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
        const char prefix[] = "planted library loaded: ";
        DWORD w;
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        WriteFile(err, prefix, sizeof prefix - 1, &w, NULL);
        WriteFile(err, path, n, &w, NULL);
        WriteFile(err, "\n", 1, &w, NULL);
    }
    return TRUE;
}

/* Tells a test that loaded it on purpose that this is the planted library. */
extern "C" __declspec(dllexport) int quellmarkPlanted(void) {
    return 42;
}
