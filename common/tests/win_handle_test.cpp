/*
 * Windows-only tests of the UniqueHandle and LocalMemory owners. They cover null and
 * INVALID_HANDLE_VALUE both meaning empty, closing on destruction, reset and move assignment, the
 * release and receive hand-offs, and that closing or freeing leaves the thread's last error as it
 * was. Manual-reset events serve as cheap handles, and GetHandleInformation shows whether a handle
 * value is still open.
 */
#ifdef _WIN32

#include "win_handle.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

constexpr DWORD kSentinelError = 0x20001234;  // customer bit: no API sets this by accident

// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions returning
// void.
HANDLE new_event() {
  HANDLE event = CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  return event;
}

// GetHandleInformation fails on a handle value that is no longer open, which is all this probe
// relies on.
bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != 0;
}

TEST(UniqueHandleTest, NullAndInvalidHandleValueAreBothInvalid) {
  EXPECT_FALSE(UniqueHandle());
  EXPECT_FALSE(UniqueHandle(nullptr).valid());
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE).valid());
  UniqueHandle event(new_event());
  EXPECT_TRUE(event);
}

TEST(UniqueHandleTest, ClosesOnDestructionAndReset) {
  HANDLE first = new_event();
  HANDLE second = new_event();
  {
    UniqueHandle owner(first);
    owner.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    EXPECT_EQ(owner.get(), second);
  }
  EXPECT_FALSE(is_open(second));
}

TEST(UniqueHandleTest, MoveTransfersOwnership) {
  HANDLE a = new_event();
  HANDLE b = new_event();
  UniqueHandle x(a);
  UniqueHandle y(b);
  // Move assignment closes the handle the target held before taking over the source's, and it
  // leaves the source empty.
  x = std::move(y);  // closes a, takes b
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(x.get(), b);
  EXPECT_FALSE(y);
  UniqueHandle z(std::move(x));
  EXPECT_EQ(z.get(), b);
  EXPECT_FALSE(x);
  EXPECT_TRUE(is_open(b));
}

TEST(UniqueHandleTest, ReleaseAndReceive) {
  UniqueHandle owner(new_event());
  HANDLE raw = owner.release();
  EXPECT_FALSE(owner);
  EXPECT_TRUE(is_open(raw));

  // receive() hands DuplicateHandle the owner's slot to write the new handle into. After release
  // the owner is empty, so nothing it held is overwritten.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), raw, GetCurrentProcess(), owner.receive(), 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(owner);
  EXPECT_NE(owner.get(), raw);
  // The duplicate is a separate handle, so it stays open after the original raw handle is closed.
  EXPECT_TRUE(CloseHandle(raw));
  EXPECT_TRUE(is_open(owner.get()));
}

TEST(UniqueHandleTest, CloseKeepsLastError) {
  struct Case {
    const char* name;
    bool stale;  // already closed, so CloseHandle fails and would set ERROR_INVALID_HANDLE
  };
  // In the stale case the event is already closed, so the owner's own close fails. In both cases
  // the error set inside the scope must outlast the destructor.
  for (const Case c : {Case{"successful close", false}, Case{"failing close", true}}) {
    HANDLE event = new_event();
    if (c.stale) CloseHandle(event);
    {
      UniqueHandle owner(event);
      SetLastError(kSentinelError);
    }
    EXPECT_EQ(GetLastError(), kSentinelError) << c.name;
  }
}

TEST(LocalMemoryTest, FreesAndKeepsLastError) {
  LocalMemory<wchar_t> text;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageW allocates the text with LocalAlloc and
  // stores its address through the buffer argument. That is why receive()'s pointer slot is cast
  // to LPWSTR.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPWSTR>(text.receive()), 0, nullptr);
  ASSERT_GT(length, 0u);
  ASSERT_TRUE(text);
  EXPECT_GT(LocalSize(text.get()), 0u);

  LocalMemory<wchar_t> moved(std::move(text));
  EXPECT_FALSE(text);
  EXPECT_TRUE(moved);

  SetLastError(kSentinelError);
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(GetLastError(), kSentinelError);

  auto* block = static_cast<int*>(LocalAlloc(LMEM_FIXED, sizeof(int)));
  ASSERT_NE(block, nullptr);
  LocalMemory<int> owner(block);
  *owner.get() = 7;
  // release hands back the block without freeing it, and LocalFree returns null when it succeeds.
  EXPECT_EQ(owner.release(), block);
  EXPECT_EQ(LocalFree(block), nullptr);
}

}  // namespace
}  // namespace common

#endif  // _WIN32
