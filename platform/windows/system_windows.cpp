#include "platform/windows/system_windows.h"

#include "base/format.h"
#include "platform/sockaddr.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

namespace {

// The error text of a file operation in the form the rest of the engine expects
// ("open <path>: no such file or directory"), with the system's message for other codes.
Error fileError(const char* op, const std::string& path, DWORD code) {
    std::string why;
    ErrKind kind = ErrKind::generic;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            why = "no such file or directory";
            kind = ErrKind::notFound;
            break;
        case ERROR_ACCESS_DENIED:
            why = "permission denied";
            kind = ErrKind::permission;
            break;
        default:
            why = winErrorText(code);
    }
    return Error(strprintf("%s %s: %s", op, path.c_str(), why.c_str()), kind,
                 static_cast<int>(code));
}

}  // namespace

Result<std::string> WindowsSystem::executablePath() {
    // Long paths: grow the buffer until the whole path fits.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return winError("GetModuleFileNameW", ::GetLastError());
        if (n < buf.size()) {
            buf.resize(n);
            return wideToUtf8(buf);
        }
        if (buf.size() >= 32768) return errorf("GetModuleFileNameW: path too long");
        buf.resize(buf.size() * 2);
    }
}

Error WindowsSystem::changeDir(const std::string& dir) {
    if (!::SetCurrentDirectoryW(utf8ToWide(dir).c_str())) {
        return fileError("chdir", dir, ::GetLastError());
    }
    return Error();
}

std::optional<std::string> WindowsSystem::getEnv(const std::string& name) {
    std::wstring wname = utf8ToWide(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();  // set, but empty
    }
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return wideToUtf8(value);
}

bool WindowsSystem::pathExists(const std::string& path) {
    return ::GetFileAttributesW(utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> WindowsSystem::readFile(const std::string& path) {
    OwnedHandle f(::CreateFileW(utf8ToWide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return fileError("open", path, ::GetLastError());
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) {
            return fileError("read", path, ::GetLastError());
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

Result<std::vector<IPAddr>> WindowsSystem::resolveHost(const std::string& host) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOW* res = nullptr;
    int rc = ::GetAddrInfoW(utf8ToWide(host).c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        std::string why = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA
                              ? std::string("no such host")
                              : winErrorText(static_cast<DWORD>(rc));
        return errorf("lookup %s: %s", host.c_str(), why.c_str());
    }
    std::vector<IPAddr> out;
    for (ADDRINFOW* p = res; p != nullptr; p = p->ai_next) {
        IPAddr a = addrFromSockaddr(p->ai_addr);
        if (!a.valid()) continue;
        bool dup = false;
        for (const auto& o : out) dup = dup || o == a;
        if (!dup) out.push_back(a);
    }
    ::FreeAddrInfoW(res);
    if (out.empty()) return errorf("lookup %s: no such host", host.c_str());
    return out;
}

void WindowsSystem::consoleWrite(Stream s, std::string_view text) {
    HANDLE h = ::GetStdHandle(s == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    // The bytes as they are (no text-mode translation); a short write goes on with the rest.
    while (!text.empty()) {
        DWORD n = 0;
        DWORD len = text.size() > 0x7fffffff ? 0x7fffffffu : static_cast<DWORD>(text.size());
        if (!::WriteFile(h, text.data(), len, &n, nullptr) || n == 0) return;
        text.remove_prefix(n);
    }
}

}  // namespace quellmark
