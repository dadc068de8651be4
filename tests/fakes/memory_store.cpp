// memory_store.cpp: the per-user store kept in memory, with the same results as the registry:
// a read fails when the value is missing or larger than its room; writes create or replace.

#include <cstring>

#include "control/store/store.h"
#include "tests/fakes/fakes.h"

namespace {

std::map<std::string, StoredValue> values;
std::vector<StoreCall> calls;
bool fail_open = false;
bool open = false;
int commits = 0;
std::size_t calls_at_commit = 0;
int key_token = 0;  // the key handle's target: any non-null address

constexpr std::uint32_t TYPE_BINARY = 3;
constexpr std::uint32_t TYPE_DWORD = 4;

}  // namespace

std::map<std::string, StoredValue> &memory_store_values() { return values; }
const std::vector<StoreCall> &memory_store_calls() { return calls; }
void memory_store_fail_open(bool fail) { fail_open = fail; }
bool memory_store_is_open() { return open; }
int memory_store_commits() { return commits; }
std::size_t memory_store_calls_at_last_commit() { return calls_at_commit; }

void memory_store_reset() {
  values.clear();
  calls.clear();
  commits = 0;
  calls_at_commit = 0;
  fail_open = false;
  open = false;
}

void memory_store_put_dword(const std::string &name, std::int32_t value) {
  std::vector<std::uint8_t> data(4);
  std::memcpy(data.data(), &value, 4);
  values[name] = {TYPE_DWORD, data};
}

void memory_store_put_binary(const std::string &name, std::vector<std::uint8_t> data) {
  values[name] = {TYPE_BINARY, std::move(data)};
}

ResumeRecord memory_store_record() {
  ResumeRecord r{-1, -1, -1, 0xFF};
  auto dword = [](const char *name, std::int32_t &field) {
    auto it = values.find(name);
    if (it != values.end() && it->second.data.size() == 4) std::memcpy(&field, it->second.data.data(), 4);
  };
  dword("err", r.err);
  dword("model", r.model);
  dword("Last_type", r.Last_type);
  auto dest = values.find("dest");
  if (dest != values.end() && dest->second.data.size() == 1) r.dest = dest->second.data[0];
  return r;
}

StoreKey store_open(const char *) {
  if (fail_open) return NO_STORE_KEY;
  open = true;
  return &key_token;
}

bool store_read(StoreKey key, const char *name, void *field, std::uint32_t room) {
  if (key == NO_STORE_KEY || !open) return false;
  calls.push_back({false, name});
  auto it = values.find(name);
  if (it == values.end() || it->second.data.size() > room) return false;
  std::memcpy(field, it->second.data.data(), it->second.data.size());
  return true;
}

void store_write_dword(StoreKey key, const char *name, std::int32_t value) {
  if (key == NO_STORE_KEY || !open) return;
  calls.push_back({true, name});
  memory_store_put_dword(name, value);
}

void store_write_binary(StoreKey key, const char *name, const std::uint8_t *data, std::uint32_t size) {
  if (key == NO_STORE_KEY || !open) return;
  calls.push_back({true, name});
  memory_store_put_binary(name, std::vector<std::uint8_t>(data, data + size));
}

// The values already stand; the fake only notes where the group ended.
void store_commit(StoreKey key) {
  if (key == NO_STORE_KEY || !open) return;
  ++commits;
  calls_at_commit = calls.size();
}

void store_close(StoreKey key) {
  if (key != NO_STORE_KEY) open = false;
}
