// A batch whose output is kept: the last bytes of each command's standard output and error.
#include "deploy/capture.h"

#include <utility>

// Output goes through pipes into bounded memory: nothing is written on the host's disks,
// and no command can make it grow past its bound.
captured_batch run_captured(std::vector<command> cmds, batch_limits limits) {
  // An empty input: a probe must never read the operator's terminal.
  for (command& c : cmds) c.input = "";
  limits.keep_output = CAPTURE_KEEP;
  batch_result r = run_batch(cmds, {}, limits);
  captured_batch batch;
  batch.stop_signal = r.stop_signal;
  for (size_t i = 0; i < cmds.size(); ++i)
    batch.got.push_back({std::move(r.ends[i]), std::move(r.outputs[i])});
  return batch;
}

bool succeeded(const captured& c) {
  return c.end.kind == end_kind::exited && c.end.value == 0;
}
