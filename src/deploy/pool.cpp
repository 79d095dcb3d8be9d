// One pool of pushes for every experiment due at once: each launches as its own pushes end.
#include "deploy/pool.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "deploy/batch.h"
#include "deploy/runner.h"

namespace {

constexpr size_t NONE = SIZE_MAX;

bool takes_part(const pool_entry& e) {
  return e.d.result == outcome::pushed;
}

// The pool's commands, entry after entry: owner[k] is the entry of command k; entry e has
// count[e] commands from first[e] on, of which left[e] have not ended.
struct pooled_pushes {
  push_batch batch;
  std::vector<size_t> owner;
  std::vector<size_t> first;
  std::vector<size_t> count;
  std::vector<size_t> left;
  std::vector<command_end> ends;
};

pooled_pushes gather(const std::vector<pool_entry>& entries, const site& where) {
  pooled_pushes p;
  p.first.resize(entries.size());
  p.count.resize(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    p.first[e] = p.batch.cmds.size();
    if (!takes_part(entries[e]) || !entries[e].pushes) continue;
    push_batch one = push_commands(*entries[e].plan, *entries[e].record, where);
    p.count[e] = one.cmds.size();
    for (size_t k = 0; k < one.cmds.size(); ++k) {
      p.batch.cmds.push_back(std::move(one.cmds[k]));
      p.batch.keys.push_back(std::move(one.keys[k]));
      p.owner.push_back(e);
    }
  }
  p.left = p.count;
  p.ends.resize(p.batch.cmds.size());
  return p;
}

std::span<const command_end> ends_of(const pooled_pushes& p, size_t e) {
  return std::span<const command_end>(p.ends).subspan(p.first[e], p.count[e]);
}

// Whose pushes run, for the service manager: the one experiment, or how many.
std::string pool_label(const std::vector<pool_entry>& entries, const pooled_pushes& p) {
  size_t pushing = 0;
  const pool_entry* one = nullptr;
  for (size_t e = 0; e < entries.size(); ++e) {
    if (p.count[e] == 0) continue;
    ++pushing;
    one = &entries[e];
  }
  if (pushing == 1) return status_label(*one->record);
  return std::to_string(pushing) + " experiments";
}

}  // namespace

int run_pool(std::vector<pool_entry>& entries, const site& where,
             const std::function<void(size_t)>& launch, const pool_watch* watch) {
  pooled_pushes p = gather(entries, where);
  std::vector<bool> launched(entries.size());
  const int64_t start = monotonic_ms();
  const auto ready = [&](size_t e) {
    pool_entry& entry = entries[e];
    entry.d.pushes_ms = monotonic_ms() - start;
    launched[e] = true;
    if (entry.cancelled) {
      entry.d.result = outcome::cancelled;
      return;
    }
    end_pushes(*entry.plan, *entry.record, ends_of(p, e), 0, where, entry.d);
    launch(e);
  };
  batch_watch listened;
  if (watch) {
    listened.fd = watch->fd;
    listened.heard = watch->heard;
    listened.held = [&](size_t k) { return entries[p.owner[k]].cancelled; };
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    if (takes_part(entries[e]) && p.count[e] == 0) ready(e);
  }
  size_t unended = p.batch.cmds.size();
  if (unended > 0) notify_pushes(pool_label(entries, p), unended, where);
  size_t last = NONE;
  batch_result run;
  if (unended > 0) {
    run = run_batch(
        p.batch.cmds, p.batch.keys, push_limits(where),
        [&](size_t k, const command_end& end, int stop) {
          p.ends[k] = end;
          --unended;
          const size_t e = p.owner[k];
          if (--p.left[e] != 0 || stop != 0) return;
          // The batch ends with it: launched once the stops are given back.
          if (unended == 0) {
            last = e;
            return;
          }
          ready(e);
        },
        watch ? &listened : nullptr);
  }
  if (last != NONE && run.stop_signal == 0) ready(last);
  if (run.stop_signal == 0) return 0;
  p.ends = run.ends;  // with those a stop left unstarted
  for (size_t e = 0; e < entries.size(); ++e) {
    if (!takes_part(entries[e]) || launched[e]) continue;
    // Asked for before the stop: the file goes, as the cancel said.
    if (entries[e].cancelled) {
      entries[e].d.result = outcome::cancelled;
      continue;
    }
    entries[e].d.pushes_ms = monotonic_ms() - start;
    end_pushes(*entries[e].plan, *entries[e].record, ends_of(p, e), run.stop_signal, where,
               entries[e].d);
  }
  return run.stop_signal;
}
