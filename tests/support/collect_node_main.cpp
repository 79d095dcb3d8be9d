// collect-node RESULTS_DIR PLACE EXP_ID ADDRESS CAP DEADLINE: one node's transfer as the
// service's primitives make it, for the testbed: one more try after ssh's own failure, then
// the outcome's words on standard output. Exits 0 once it has an outcome, 2 on bad arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "deploy/collect.h"
#include "fd.h"
#include "site.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: collect-node RESULTS_DIR PLACE EXP_ID ADDRESS CAP DEADLINE\n", stderr);
    return 2;
  }
  const unique_fd dir(::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    std::perror(argv[1]);
    return 2;
  }
  site where;
  where.collect_deadline = std::atoi(argv[6]);
  const size_t place = std::strtoul(argv[2], nullptr, 10);
  const auto exp_id = static_cast<int32_t>(std::atoi(argv[3]));
  const int64_t cap = std::strtoll(argv[5], nullptr, 10);
  transfer_outcome o;
  for (int tries = 1;; ++tries) {
    node_transfer t;
    if (const int err = start_transfer(dir.fd, place, exp_id, argv[4], cap, where, t)) {
      std::printf("cannot start: %d\n", err);
      return 1;
    }
    kept_end end;
    if (!collect_keeper(t.k, true, end)) return 1;
    o = finish_transfer(dir.fd, t, end, tries);
    if (!try_again(o, tries)) break;
  }
  std::printf("%s\n", o.text.c_str());
  return 0;
}
