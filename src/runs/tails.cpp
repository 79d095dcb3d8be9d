// The output tails in a run's folder: what each step's keeper kept of its command's output.
#include "runs/tails.h"

#include <algorithm>

namespace {

// Turns a push's place into a file name, and file names back into steps. The listing keeps only
// the names that tail_step recognises, then sorts them by rank and name.
constexpr std::string_view LOG = ".log";
constexpr std::string_view PUSH = "push-";

bool is_push_step(std::string_view step) {
  if (!step.starts_with(PUSH)) return false;
  const std::string_view digits = step.substr(PUSH.size());
  return digits.size() == 3 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Anything unknown ranks last, so callers filter with tail_step first; only stop-playbook then
// reaches 3.
int rank(std::string_view step) {
  if (step == "build") return 0;
  if (is_push_step(step)) return 1;
  if (step == "playbook") return 2;
  return 3;
}

}  // namespace

std::string push_tail_name(int place) {
  std::string digits = std::to_string(place);
  // 7 becomes "007"; 1000 stays four digits, a name tail_step then rejects.
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return std::string(PUSH) + digits + std::string(LOG);
}

std::string tail_step(std::string_view file_name) {
  if (!file_name.ends_with(LOG)) return {};
  const std::string_view step = file_name.substr(0, file_name.size() - LOG.size());
  if (step == "build" || step == "playbook" || step == "stop-playbook" || is_push_step(step))
    return std::string(step);
  return {};
}

std::vector<std::string> tails_in_order(const std::vector<std::string>& names) {
  std::vector<std::string> tails;
  for (const std::string& n : names) {
    if (!tail_step(n).empty()) tails.push_back(n);
  }
  std::sort(tails.begin(), tails.end(), [](const std::string& a, const std::string& b) {
    const int ra = rank(tail_step(a)), rb = rank(tail_step(b));
    // Differing names tie only among pushes, where the fixed three digits make text order numeric:
    // push-009.log sorts before push-010.log.
    return ra != rb ? ra < rb : a < b;
  });
  return tails;
}
