#include "platform/windows/runstate_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include "platform/windows/system_windows.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

namespace {

constexpr const wchar_t* suffix = L".run";

// Full control for SYSTEM and the Administrators, inherited by the files; nothing for others.
constexpr const wchar_t* dirSDDL = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

bool trustedOwner(PSID owner) {
    return owner != nullptr && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                                ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

}  // namespace

WindowsRunState::WindowsRunState(std::string dir) : dir_(std::move(dir)) {
    if (!dir_.empty()) return;
    std::optional<std::string> base = WindowsSystem().getEnv("ProgramData");
    dir_ = (base && !base->empty() ? *base : std::string("C:\\ProgramData")) + "\\quellmark";
}

uint32_t WindowsRunState::selfPid() {
    return ::GetCurrentProcessId();
}

bool WindowsRunState::processAlive(uint32_t pid) {
    OwnedHandle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) {
        // No such process; any other refusal (access denied) means one runs.
        return ::GetLastError() != ERROR_INVALID_PARAMETER;
    }
    return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

Error WindowsRunState::trustedDir() {
    const std::wstring wdir = utf8ToWide(dir_);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(dirSDDL, SDDL_REVISION_1, &sd,
                                                                nullptr)) {
        return winError("security descriptor", ::GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    BOOL made = ::CreateDirectoryW(wdir.c_str(), &sa);
    DWORD err = made ? ERROR_SUCCESS : ::GetLastError();
    ::LocalFree(sd);
    if (made) {
        ownerChecked_ = true;
        return Error();
    }
    if (err != ERROR_ALREADY_EXISTS) return winError("create " + dir_, err);
    // Once seen with a trusted owner, only SYSTEM and the Administrators can change the folder.
    if (ownerChecked_) return Error();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    DWORD rc = ::GetNamedSecurityInfoW(wdir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                       &owner, nullptr, nullptr, nullptr, &found);
    if (rc != ERROR_SUCCESS) return winError("owner of " + dir_, rc);
    if (trustedOwner(owner)) {
        ::LocalFree(found);
        ownerChecked_ = true;
        return Error();
    }
    wchar_t* sid = nullptr;
    std::string who = owner != nullptr && ::ConvertSidToStringSidW(owner, &sid)
                          ? wideToUtf8(sid)
                          : std::string("unknown");
    ::LocalFree(sid);
    ::LocalFree(found);
    return Error(dir_ + " is owned by " + who + ", not by SYSTEM or the Administrators",
                 ErrKind::permission);
}

Result<std::vector<std::string>> WindowsRunState::listRecords() {
    std::vector<std::string> out;
    if (::GetFileAttributesW(utf8ToWide(dir_).c_str()) == INVALID_FILE_ATTRIBUTES) return out;
    if (Error e = trustedDir()) return e;
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW((utf8ToWide(dir_) + L"\\*" + suffix).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return out;
        return winError("list " + dir_, err);
    }
    const std::wstring_view suf(suffix);
    do {
        std::wstring_view n(fd.cFileName);
        // The pattern also matches longer extensions by their short names: check the suffix.
        if (n.size() > suf.size() && n.substr(n.size() - suf.size()) == suf) {
            out.push_back(wideToUtf8(n.substr(0, n.size() - suf.size())));
        }
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return out;
}

Result<std::string> WindowsRunState::readRecord(const std::string& name) {
    return WindowsSystem().readFile(path(name));
}

Error WindowsRunState::writeRecord(const std::string& name, const std::string& data) {
    if (Error e = trustedDir()) return e;
    const std::wstring final = utf8ToWide(path(name));
    const std::wstring tmp = final + L".tmp";
    {
        OwnedHandle f(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f.valid()) return winError("create " + path(name) + ".tmp", ::GetLastError());
        DWORD n = 0;
        if (!::WriteFile(f.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr) ||
            n != data.size() || !::FlushFileBuffers(f.get())) {
            DWORD err = ::GetLastError();
            f.reset();
            ::DeleteFileW(tmp.c_str());
            return winError("write " + path(name) + ".tmp", err);
        }
    }
    if (!::MoveFileExW(tmp.c_str(), final.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        return winError("rename " + path(name) + ".tmp", err);
    }
    return Error();
}

Error WindowsRunState::removeRecord(const std::string& name) {
    if (!::DeleteFileW(utf8ToWide(path(name)).c_str())) {
        DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
            return winError("remove " + path(name), err);
        }
    }
    return Error();
}

}  // namespace quellmark
