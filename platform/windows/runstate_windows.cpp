#include "platform/windows/runstate_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/windows/system_windows.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

namespace {

constexpr const wchar_t* suffix = L".run";

// Full control for SYSTEM and the Administrators, inherited by the files; nothing for others;
// nothing inherited from ProgramData, whose entries let every user create files.
constexpr const wchar_t* dirSDDL = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Only SYSTEM or the Administrators could have made an object with this owner.
bool trustedOwner(PSID owner) {
    return owner != nullptr && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                                ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "unknown";
    std::string out = wideToUtf8(text);
    ::LocalFree(text);
    return out;
}

// Opens path itself, never what a junction or symbolic link there points to, and refuses a
// reparse point and an object of the wrong kind. id receives the object's identity.
Result<OwnedHandle> openNoReparse(const std::string& path, DWORD access, DWORD share,
                                  bool directory, WindowsRunState::FileId& id) {
    OwnedHandle h(::CreateFileW(
        utf8ToWide(path).c_str(), access | READ_CONTROL, share, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr));
    if (!h.valid()) {
        const DWORD err = ::GetLastError();
        return winError("open " + path, err,
                        err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND
                            ? ErrKind::notFound
                            : ErrKind::generic);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) {
        return winError("open " + path, ::GetLastError());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Error(path + " is a junction or link", ErrKind::permission);
    }
    if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory) {
        return Error(path + (directory ? " is not a folder" : " is a folder"), ErrKind::permission);
    }
    id = {info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return h;
}

// An error unless the object's owner is trusted.
Error checkOwner(HANDLE h, const std::string& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                 nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return winError("owner of " + path, rc);
    const bool trusted = trustedOwner(owner);
    const std::string who = trusted ? std::string() : sidText(owner);
    ::LocalFree(sd);
    if (trusted) return Error();
    return Error(path + " is owned by " + who + ", not by SYSTEM or the Administrators",
                 ErrKind::permission);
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

uint64_t WindowsRunState::processStarted(uint32_t pid) {
    OwnedHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME created, exited, kernel, user;
    if (!h.valid() || !::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return 0;
    return (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

Result<WindowsRunState::Folder> WindowsRunState::openDir(bool create) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(dirSDDL, SDDL_REVISION_1, &sd,
                                                                nullptr)) {
        return winError("security descriptor", ::GetLastError());
    }
    std::unique_ptr<void, decltype(&::LocalFree)> sdOwned(sd, &::LocalFree);
    bool made = false;
    if (create) {
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        made = ::CreateDirectoryW(utf8ToWide(dir_).c_str(), &sa);
        if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return winError("create " + dir_, ::GetLastError());
        }
    }
    // Without FILE_SHARE_DELETE nobody can move or remove the folder while the handle is open.
    FileId id;
    Result<OwnedHandle> h =
        openNoReparse(dir_, WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, true, id);
    if (!h.ok()) return h.error();
    // A folder this process made, protected from its first moment, is known by its identity;
    // any other must have a trusted owner.
    if (made) made_ = id;
    const bool ours = made_ && *made_ == id;
    if (!ours) {
        if (Error e = checkOwner(h->get(), dir_)) return e;
    }
    // The protected access list, every time: a folder made by an administrator's tool may have
    // inherited ProgramData's "users may create files".
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
        return winError("security descriptor", ::GetLastError());
    }
    DWORD rc = ::SetSecurityInfo(h->get(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return winError("protect " + dir_, rc);
    return Folder{std::move(*h), ours};
}

Result<std::vector<std::string>> WindowsRunState::listRecords() {
    std::vector<std::string> out;
    Result<Folder> dir = openDir(false);
    if (!dir.ok()) {
        if (dir.error().is(ErrKind::notFound)) return out;
        return dir.error();
    }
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
    Result<Folder> dir = openDir(false);
    if (!dir.ok()) return dir.error();
    FileId id;
    Result<OwnedHandle> f = openNoReparse(path(name), GENERIC_READ, FILE_SHARE_READ, false, id);
    if (!f.ok()) return f.error();
    // In a folder of another run (or made by an administrator's tool) a file may have been
    // planted before the access list was set.
    if (!dir->ours) {
        if (Error e = checkOwner(f->get(), path(name))) return e;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f->get(), buf, sizeof buf, &n, nullptr)) {
            return winError("read " + path(name), ::GetLastError());
        }
        if (n == 0) return out;
        out.append(buf, n);
    }
}

Error WindowsRunState::writeRecord(const std::string& name, const std::string& data) {
    Result<Folder> dir = openDir(true);
    if (!dir.ok()) return dir.error();
    const std::wstring final = utf8ToWide(path(name));
    const std::wstring tmp = final + L".tmp";
    // Whatever is in the way (what a killed writer left) goes, a link itself and not what it
    // points to; the file is then made anew and never opened through a link.
    if (!::DeleteFileW(tmp.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return winError("remove " + path(name) + ".tmp", ::GetLastError());
    }
    {
        OwnedHandle f(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
    Result<Folder> dir = openDir(false);
    if (!dir.ok()) return dir.error().is(ErrKind::notFound) ? Error() : dir.error();
    if (!::DeleteFileW(utf8ToWide(path(name)).c_str())) {
        DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
            return winError("remove " + path(name), err);
        }
    }
    return Error();
}

}  // namespace quellmark
