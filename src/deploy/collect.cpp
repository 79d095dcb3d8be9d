// A node's results brought back: the files they go into below a run's folder.
#include "deploy/collect.h"

std::string results_file(size_t place, std::string_view suffix) {
  std::string name = std::to_string(place);
  if (name.size() < 3) name.insert(0, 3 - name.size(), '0');
  return name + std::string(suffix);
}
