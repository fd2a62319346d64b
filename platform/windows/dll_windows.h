// Loading libraries at run time, never from the working directory or PATH.
//
// The process restricts its default library search to the system directory at start
// (hostPlatform()). The driver libraries (wintun.dll, WinDivert.dll) load from the executable's
// directory or the system directory only; system libraries whose procedures this build may lack
// (or that older Windows releases lack) are resolved from the system directory by name, so a
// missing procedure is an error at the call instead of a process that cannot start.
#pragma once

#include "platform/windows/winapi_windows.h"

namespace quellmark {

// Loads a driver library from the executable's directory or the system directory. The library
// stays loaded for the life of the process. Error: "Failed to load <name>: <system message>".
Result<HMODULE> loadDriverLibrary(const std::string& name);

// A procedure of a library in the system directory, or null when the library or the procedure
// is not there. The library is loaded on first use and stays loaded.
FARPROC systemProcedure(const wchar_t* library, const char* procedure);

// systemProcedure cast to the procedure's declared type: systemProc<decltype(&F)>(L"x.dll", "F").
template <class Fn>
Fn systemProc(const wchar_t* library, const char* procedure) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(systemProcedure(library, procedure)));
}

// The error of a call to a procedure systemProc did not find: "<fn> is not available on this
// system".
Error missingProcedure(const char* fn);

}  // namespace quellmark
