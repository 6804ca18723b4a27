// The host of the Windows build: the Win32 file system and the process environment.
#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <iostream>

#include "os_error.h"
#include "os_file.h"
#include "os_path.h"
#include "utf8.h"
#include "win32/host.h"
#include "win32/path_rules.h"
#include "win32/replace_file.h"
#include "win_handle.h"
#include "win_path.h"

namespace sandbox {

namespace {

std::wstring wide(std::string_view utf8) { return common::wtf8_to_wstring(utf8); }
std::string narrow(std::wstring_view utf16) { return common::utf16_to_wtf8(utf16); }

common::Error last_error() { return common::Error(common::os_error_text(GetLastError())); }

// For paths that workspace content may name (a ".git" file's pointer, say): should one lead to a pipe server,
// it may identify the launcher but not act as it.
constexpr DWORD kNamedByContent = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

EntryInfo info_from_attributes(DWORD attributes, DWORD reparse_tag) {
  EntryInfo info;
  info.is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.reparse_tag = info.is_reparse_point ? reparse_tag : 0;
  return info;
}

class WinFileSystem : public FileSystem {
 public:
  std::optional<EntryInfo> metadata(const std::string& path, bool follow_links) override {
    std::wstring w = wide(path);
    if (follow_links) {
      // Opening the entry resolves every link on the way, as the system does for any other use of the path.
      common::UniqueHandle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | kNamedByContent, nullptr));
      if (!h) return std::nullopt;
      BY_HANDLE_FILE_INFORMATION fi{};
      if (!GetFileInformationByHandle(h.get(), &fi)) return std::nullopt;
      return info_from_attributes(fi.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0);
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    DWORD tag = 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // The tag is only reported by a listing; the entry itself is not opened.
      WIN32_FIND_DATAW fd{};
      HANDLE find = FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
      if (find == INVALID_HANDLE_VALUE) return std::nullopt;
      FindClose(find);
      tag = fd.dwReserved0;
    }
    return info_from_attributes(data.dwFileAttributes, tag);
  }

  common::Status list_dir(const std::string& path, const std::function<bool(const DirEntry&)>& visit) override {
    std::wstring pattern = wide(join_path(path, "*"));
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return common::fail(last_error());
    struct Closer {
      HANDLE h;
      ~Closer() { FindClose(h); }
    } closer{find};
    do {
      std::wstring_view name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::string utf8 = narrow(name);
      DirEntry entry{utf8, common::is_valid_utf8(utf8), info_from_attributes(fd.dwFileAttributes, fd.dwReserved0)};
      if (!visit(entry)) break;
    } while (FindNextFileW(find, &fd));
    return {};
  }

  // The path may come from workspace content (a ".git" file's pointer, say).
  common::Result<std::string> read_file(const std::string& path) override {
    return common::read_file(common::os_path(path), common::PathChosenBy::kContent);
  }

  common::Result<std::string> read_file_head(const std::string& path, std::size_t max_bytes) override {
    return common::read_regular_file_head(common::os_path(path), max_bytes, common::PathChosenBy::kContent);
  }

  common::Result<std::string> canonicalize(const std::string& path) override {
    auto canonical = common::canonicalize(common::os_path(path));
    if (!canonical) return common::fail(std::move(canonical.error()));
    return narrow(canonical->native());
  }

  common::Status create_dir_all(const std::string& path) override {
    std::wstring w = wide(path);
    if (CreateDirectoryW(w.c_str(), nullptr)) return {};
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
      return common::fail(common::os_error_text(err));
    }
    if (err != ERROR_PATH_NOT_FOUND) return common::fail(common::os_error_text(err));
    // Make the parent first, then retry this level once.
    common::WindowsPath p = common::parse_windows_path(path);
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut < p.prefix.size() + (p.has_root ? 1 : 0)) {
      return common::fail(common::os_error_text(err));
    }
    if (auto parent = create_dir_all(path.substr(0, cut)); !parent) return parent;
    if (CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
    return common::fail(last_error());
  }

  common::Status write_file(const std::string& path, std::string_view bytes) override {
    return common::write_file(common::os_path(path), common::FileMode::kCreateTruncate, bytes);
  }

  common::Status append_file(const std::string& path, std::string_view bytes) override {
    return common::write_file(common::os_path(path), common::FileMode::kAppend, bytes);
  }

  common::Status replace_file(const std::string& path, std::string_view bytes) override {
    return replace_file_contents(path, bytes);
  }

  common::Status remove_file(const std::string& path) override { return common::remove_file(common::os_path(path)); }

  common::Status remove_link(const std::string& path) override {
    // The entry itself is opened and judged through the handle that deletes it: what is removed is the link that
    // was looked at, even if the name is swapped meanwhile, and never what it leads to.
    common::UniqueHandle h(CreateFileW(wide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return common::fail(last_error());
    FILE_ATTRIBUTE_TAG_INFO kind{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &kind, sizeof kind)) {
      return common::fail(last_error());
    }
    if ((kind.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || !IsReparseTagNameSurrogate(kind.ReparseTag)) {
      return common::fail("not a link");
    }
    FILE_DISPOSITION_INFO disposition{.DeleteFile = TRUE};
    if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
      return common::fail(last_error());
    }
    return {};
  }
};

class WinEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override {
    std::wstring w = wide(name);
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    SetLastError(ERROR_SUCCESS);  // an empty value also returns 0
    DWORD got = GetEnvironmentVariableW(w.c_str(), value.data(), n);
    if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (got >= n) return std::nullopt;  // changed between the two calls
    value.resize(got);
    std::string text = narrow(value);
    if (!common::is_valid_utf8(text)) return std::nullopt;
    return text;
  }

  bool present(const std::string& name) override {
    const std::wstring w = wide(name);
    SetLastError(ERROR_SUCCESS);
    // An empty value reports a size of 1 (its terminator); only an absent variable reports 0 with this error.
    return GetEnvironmentVariableW(w.c_str(), nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  }

  std::vector<std::string> entries() override {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* p = block; *p != L'\0';) {
      std::wstring_view entry(p);
      std::string text = narrow(entry);
      if (common::is_valid_utf8(text)) out.push_back(std::move(text));
      p += entry.size() + 1;
    }
    FreeEnvironmentStringsW(block);
    return out;
  }

  std::optional<std::string> profile_folder() override {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
    if (hr != S_OK) {
      CoTaskMemFree(path);
      return std::nullopt;
    }
    std::string out = narrow(std::wstring_view(path, static_cast<size_t>(lstrlenW(path))));
    CoTaskMemFree(path);
    return out;
  }
};

}  // namespace

Host& system_host() {
  static WinFileSystem fs;
  static WinEnvironment env;
  static Host host{fs, env, std::cerr};
  return host;
}

}  // namespace sandbox
