//   common::UniqueHandle file(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
//   if (!file) return common::fail("cannot open: " + common::last_os_error_text());  // close kept the error
//   common::LocalMemory<wchar_t> text;  FormatMessageW(..., reinterpret_cast<LPWSTR>(text.receive()), ...);
//
// Move-only owners of Windows resources. Releasing them never changes GetLastError(), so an owner going out
// of scope on an error path cannot overwrite the code that the error message is about to report.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <utility>

namespace common {

// Keeps GetLastError() as it was when constructed, whatever happens in between.
class LastErrorPreserver {
 public:
  LastErrorPreserver() : saved_(GetLastError()) {}
  ~LastErrorPreserver() { SetLastError(saved_); }
  LastErrorPreserver(const LastErrorPreserver&) = delete;
  LastErrorPreserver& operator=(const LastErrorPreserver&) = delete;

 private:
  DWORD saved_;
};

// Owns a kernel handle. Windows APIs report failure with NULL or with INVALID_HANDLE_VALUE depending on the
// function, so both count as "no handle".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  static bool is_valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

  HANDLE get() const { return handle_; }
  bool valid() const { return is_valid(handle_); }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  HANDLE release() { return std::exchange(handle_, nullptr); }

  // Closes the owned handle, if any, and takes `handle` instead.
  void reset(HANDLE handle = nullptr) {
    HANDLE old = std::exchange(handle_, handle);
    if (is_valid(old) && old != handle) {
      LastErrorPreserver keep;
      CloseHandle(old);
    }
  }

  // For APIs that return a handle through an out-parameter: closes the current one and hands out its slot.
  HANDLE* receive() {
    reset();
    return &handle_;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Owns memory that a Windows API allocated with LocalAlloc and that the caller must LocalFree
// (FormatMessageW with FORMAT_MESSAGE_ALLOCATE_BUFFER, ConvertStringSidToSidW, security descriptors, ...).
template <class T>
class LocalMemory {
 public:
  LocalMemory() = default;
  explicit LocalMemory(T* memory) : memory_(memory) {}
  LocalMemory(LocalMemory&& other) noexcept : memory_(other.release()) {}
  LocalMemory& operator=(LocalMemory&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() { reset(); }

  T* get() const { return memory_; }
  T* operator->() const { return memory_; }
  explicit operator bool() const { return memory_ != nullptr; }

  T* release() { return std::exchange(memory_, nullptr); }

  void reset(T* memory = nullptr) {
    T* old = std::exchange(memory_, memory);
    if (old != nullptr && old != memory) {
      LastErrorPreserver keep;
      LocalFree(reinterpret_cast<HLOCAL>(old));
    }
  }

  // For APIs that return the allocation through an out-parameter: frees the current one and hands out its
  // slot.
  T** receive() {
    reset();
    return &memory_;
  }

 private:
  T* memory_ = nullptr;
};

}  // namespace common

#endif  // _WIN32
