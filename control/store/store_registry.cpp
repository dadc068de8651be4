// store_registry.cpp: the store of store.h in the Windows registry (ADVAPI32): one key below
// HKEY_CURRENT_USER, values read into fields of a given room and written as REG_DWORD or REG_BINARY.

#include <windows.h>

#include "control/store/store.h"

namespace {

constexpr DWORD DWORD_VALUE_SIZE = sizeof(DWORD);

HKEY as_key(StoreKey key) { return static_cast<HKEY>(key); }

}  // namespace

StoreKey store_open(const char *path) {
  HKEY key = nullptr;
  DWORD disposition = 0;  // created or opened: either will do
  const LONG result = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                      nullptr, &key, &disposition);
  if (result != ERROR_SUCCESS) return NO_STORE_KEY;
  return key;
}

// The registry itself gives the contract's sizes: data shorter than the room fill its low-order bytes
// and succeed, data larger than the room fail with ERROR_MORE_DATA. The type is not asked for.
bool store_read(StoreKey key, const char *name, void *field, std::uint32_t room) {
  if (key == NO_STORE_KEY) return false;
  DWORD size = room;
  return RegQueryValueExA(as_key(key), name, nullptr, nullptr, static_cast<BYTE *>(field), &size) == ERROR_SUCCESS;
}

void store_write_dword(StoreKey key, const char *name, std::int32_t value) {
  if (key == NO_STORE_KEY) return;
  const DWORD data = static_cast<DWORD>(value);
  RegSetValueExA(as_key(key), name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&data), DWORD_VALUE_SIZE);
}

void store_write_binary(StoreKey key, const char *name, const std::uint8_t *data, std::uint32_t size) {
  if (key == NO_STORE_KEY) return;
  RegSetValueExA(as_key(key), name, 0, REG_BINARY, data, size);
}

// Every RegSetValueExA has already taken effect.
void store_commit(StoreKey) {}

void store_close(StoreKey key) {
  if (key == NO_STORE_KEY) return;
  RegCloseKey(as_key(key));
}
