// scripted_peer.cpp: a line peer that plays back a fixed script of replies, each ready a given
// virtual time after the write that triggers it.

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>

#include "tests/fakes/fakes.h"

namespace {

struct Pending {
  std::uint64_t ready_at;
  std::vector<std::uint8_t> bytes;
};

struct Script {
  std::vector<ScriptedReply> entries;
  int writes = 0;
  std::deque<Pending> pending;  // in order of ready time; the front group may be partly delivered
  std::size_t front_taken = 0;
};

std::vector<std::unique_ptr<Script>> scripts;

void schedule(Script &s, int after_write, std::uint64_t now) {
  for (const ScriptedReply &entry : s.entries) {
    if (entry.after_write != after_write) continue;
    Pending p{now + entry.delay_ms, entry.bytes};
    auto at = std::upper_bound(s.pending.begin(), s.pending.end(), p.ready_at,
                               [](std::uint64_t t, const Pending &q) { return t < q.ready_at; });
    if (at == s.pending.begin() && s.front_taken > 0) ++at;  // never ahead of a partly read group
    s.pending.insert(at, std::move(p));
  }
}

std::uint32_t count_ready(const Script &s, std::uint64_t now) {
  std::uint32_t n = 0;
  std::size_t skip = s.front_taken;
  for (const Pending &p : s.pending) {
    if (p.ready_at > now) break;
    n += static_cast<std::uint32_t>(p.bytes.size() - skip);
    skip = 0;
  }
  return n;
}

LinePeer make_peer(Script *s) {
  LinePeer peer{};
  peer.context = s;
  peer.opened = [](void *c, std::uint64_t now) { schedule(*static_cast<Script *>(c), 0, now); };
  peer.purged = [](void *c, std::uint64_t now) {
    Script &s = *static_cast<Script *>(c);
    while (!s.pending.empty() && s.pending.front().ready_at <= now) {
      s.pending.pop_front();
      s.front_taken = 0;
    }
  };
  peer.written = [](void *c, const std::uint8_t *, std::uint32_t, std::uint64_t now) {
    Script &s = *static_cast<Script *>(c);
    schedule(s, ++s.writes, now);
  };
  peer.deliver = [](void *c, std::uint8_t *into, std::uint32_t room, std::uint64_t now) {
    Script &s = *static_cast<Script *>(c);
    std::uint32_t got = 0;
    while (got < room && !s.pending.empty() && s.pending.front().ready_at <= now) {
      Pending &p = s.pending.front();
      const std::size_t take = std::min<std::size_t>(room - got, p.bytes.size() - s.front_taken);
      std::copy_n(p.bytes.begin() + static_cast<std::ptrdiff_t>(s.front_taken), take, into + got);
      got += static_cast<std::uint32_t>(take);
      s.front_taken += take;
      if (s.front_taken == p.bytes.size()) {
        s.pending.pop_front();
        s.front_taken = 0;
      }
    }
    return got;
  };
  peer.ready_count = [](void *c, std::uint64_t now) { return count_ready(*static_cast<Script *>(c), now); };
  peer.next_ready_ms = [](void *c, std::uint64_t now) {
    for (const Pending &p : static_cast<Script *>(c)->pending)
      if (p.ready_at > now) return p.ready_at;
    return std::numeric_limits<std::uint64_t>::max();
  };
  return peer;
}

}  // namespace

LinePeer scripted_peer(const std::vector<ScriptedReply> &script) {
  scripts.push_back(std::make_unique<Script>());
  scripts.back()->entries = script;
  return make_peer(scripts.back().get());
}

void scripted_peers_reset() { scripts.clear(); }
