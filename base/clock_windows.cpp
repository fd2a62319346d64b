#include <windows.h>

#include "base/clock.h"

namespace quellmark {

namespace {

using ReadInterruptTime = VOID(WINAPI*)(PULONGLONG);

// The interrupt-time functions (Windows 10 and later), or null where the system lacks them.
ReadInterruptTime interruptTime(const char* name) {
    for (const wchar_t* dll : {L"kernel32.dll", L"kernelbase.dll"}) {
        if (HMODULE m = ::GetModuleHandleW(dll)) {
            if (FARPROC f = ::GetProcAddress(m, name)) {
                return reinterpret_cast<ReadInterruptTime>(reinterpret_cast<void*>(f));
            }
        }
    }
    return nullptr;
}

// Both readings, or neither: they must share one base. Resolved on first use, so every reading
// of the process, also one made during static initialisation, comes from the same clock.
struct InterruptTime {
    ReadInterruptTime precise = interruptTime("QueryInterruptTimePrecise");
    ReadInterruptTime coarse = interruptTime("QueryInterruptTime");
    bool available() const { return precise != nullptr && coarse != nullptr; }
};

const InterruptTime& interrupt() {
    static const InterruptTime t;
    return t;
}

// The interrupt time counts in 100 ns units since boot, sleep included.
Duration read(ReadInterruptTime fn) {
    ULONGLONG t = 0;
    fn(&t);
    return std::chrono::duration<int64_t, std::ratio<1, 10000000>>(static_cast<int64_t>(t));
}

Duration steadyNow() {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

Duration systemNow() {
    const InterruptTime& t = interrupt();
    return t.available() ? read(t.precise) : steadyNow();
}

Duration systemCoarseNow() {
    const InterruptTime& t = interrupt();
    return t.available() ? read(t.coarse) : steadyNow();
}

}  // namespace quellmark
